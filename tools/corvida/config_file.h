// Configuration files as the tool shows them: loading through the parser,
// the text of a line, items for messages. Bringing a camera up from a file
// (items chosen, checked and sent, controls registered and set) is the
// library's (corvida/bringup.h).
#ifndef CORVIDA_TOOL_CONFIG_FILE_H
#define CORVIDA_TOOL_CONFIG_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "corvida/config_parser.h"
#include "corvida/corvida.h"

namespace corvida_tool {

// A parsed configuration file; owns what the parser allocated.
struct LoadedConfig {
    LoadedConfig() = default;
    ~LoadedConfig();
    LoadedConfig(const LoadedConfig&) = delete;
    LoadedConfig& operator=(const LoadedConfig&) = delete;

    std::string path;
    CameraConfig data = {};
    CorvidaConfigLines lines = {};   // the file line of each item and control
    CorvidaCameraExtras extras = {}; // PIXEL_LAYOUT and FRAME_RATE as written
    bool extras_read = false;        // false: the file could not be read for them
    int error_line = 0;              // first line in error, 0 when none
    int os_error = 0;                // why the file could not be read (errno), 0 when it was
};

// "cannot open configuration file 'PATH': REASON" for a file loadConfig
// could not read (what it is, when it is no regular file).
std::string cannotOpenText(const LoadedConfig& config);

// Parses path into config. Returns kExitOk, kExitFile when the file cannot
// be opened, or kExitConfigSyntax when a line is in error (config then holds
// every line that could be read). Prints nothing.
int loadConfig(const std::string& path, LoadedConfig& config);

// Loads and reports problems on standard error ("FILE:LINE: ...").
int loadConfigOrReport(const std::string& path, LoadedConfig& config);

// The text of line number `line` of the file, counted as the parser counts
// (one per physical line), made printable and cut to at most `limit`
// characters. Empty when there is no such line.
std::string configLineText(const std::string& path, int line, size_t limit = 100);

// "[board parameter][dev3][inf2]" for a section's bits (the library's label),
// "[section 0x...]" for others.
std::string sectionLabel(uint32_t section);

// "VRCMD = 0xF6, 0x0000, ..." for messages.
std::string describeItem(const ParamItem& item);

// One --ctrl NAME=VALUE setting.
struct ControlSetting {
    std::string name;
    int64_t value = 0;
};

// Parses "NAME=VALUE"; false with the reason in `problem` when malformed.
bool parseControlSetting(const std::string& text, ControlSetting& setting, std::string& problem);

// Parses a --ctrl NAME=VALUE option into settings; false after reporting a
// malformed one with usageError(usage, ...).
bool parseControlOption(const char* text, std::vector<ControlSetting>& settings, const char* usage);

// Checks that the configuration has a control of each setting's name, by
// the library's lookup, before the board is touched: kExitOk, or kExitUsage
// after naming the first unknown one.
int checkControlNames(const CameraConfig& config, const std::vector<ControlSetting>& settings);

// Sets each control by name in order and stops at the first failure: prints
// the value applied after clamping when `verbose`, else only a warning for a
// clamped value. Returns kExitOk, kExitUsage (no such control) or
// kExitStatus. applied_values (may be null) gets each value applied.
int applyControlSettings(void* handle, const std::vector<ControlSetting>& settings, bool verbose,
                         std::vector<int64_t>* applied_values = nullptr);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_CONFIG_FILE_H
