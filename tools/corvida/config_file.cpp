/*
 * Loads camera configuration files through the SDK's parser and turns files, items and control
 * settings into text for messages. loadConfig fills a LoadedConfig and prints nothing;
 * loadConfigOrReport wraps it and builds its error lines from cannotOpenText or configLineText.
 * Control settings are parsed from NAME=VALUE, can be compared with a loaded file by
 * checkControlNames, and reach an open camera through applyControlSettings. Paths and control
 * names go through printable before they are put in a message.
 */
#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common.h"
#include "config_check.h"
#include "corvida/bringup.h"

namespace corvida_tool {

// Frees what the parser allocated for the items, the controls and their line numbers. LoadedConfig
// cannot be copied because two owners would free the same memory twice.
LoadedConfig::~LoadedConfig()
{
    corvida_free_config(&data);
    corvida_free_config_lines(&lines);
}

int loadConfig(const std::string& path, LoadedConfig& config)
{
    config.path = path;
    // errno is cleared so that a value left by an earlier call cannot pass for the reason of this
    // failure.
    errno = 0;
    // The first line in error may be a value that does not read as written,
    // above the first line the parser cannot read at all.
    uint32_t first_value_error = 0;
    int result = corvida_parse_config_diagnose(
        path.c_str(), &config.data, &config.lines,
        [](void* user, const CorvidaConfigDiagnostic* d) {
            auto* first = static_cast<uint32_t*>(user);
            if (d->severity == CORVIDA_DIAG_ERROR && d->line != 0 && (*first == 0 || d->line < *first))
                *first = d->line;
        },
        &first_value_error);
    if (result < 0) {
        // EIO stands in when the parser fails without setting errno, so os_error is never 0 after
        // a failure and strerror has a reason to give.
        config.os_error = errno != 0 ? errno : EIO;
        return kExitFile;
    }
    if (result > 0 && first_value_error != 0 && first_value_error < static_cast<uint32_t>(result))
        result = static_cast<int>(first_value_error);
    config.error_line = result;
    config.extras.size = sizeof config.extras;
    // The extras come from a second pass over the file; failing there only leaves extras_read
    // false and does not change the exit code.
    config.extras_read = corvida_parse_camera_extras(path.c_str(), &config.extras) >= 0;
    return result == 0 ? kExitOk : kExitConfigSyntax;
}

int loadConfigOrReport(const std::string& path, LoadedConfig& config)
{
    int code = loadConfig(path, config);
    if (code == kExitFile) {
        printError("%s", cannotOpenText(config).c_str());
    } else if (code == kExitConfigSyntax) {
        std::string text = configLineText(path, config.error_line);
        printError("%s:%d: first line in error: %s", printable(path).c_str(), config.error_line, text.c_str());
    }
    return code;
}

std::string cannotOpenText(const LoadedConfig& config)
{
    const std::string start = "cannot open configuration file '" + printable(config.path) + "': ";
    // The parser reads regular files only: say what the path is instead.
    const char* kind = corvida_config_file_kind(config.path.c_str());
    if (kind != nullptr) {
        return start + "it is " + kind + ", not a regular file";
    }
    return start + std::strerror(config.os_error);
}

std::string configLineText(const std::string& path, int line, size_t limit)
{
    bool readable = false;
    std::vector<std::string> lines = readConfigLines(path, readable);
    // Also covers an unreadable file, whose list of lines is empty.
    if (line < 1 || static_cast<size_t>(line) > lines.size()) {
        return std::string();
    }
    std::string text = lines[static_cast<size_t>(line) - 1];
    if (line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    text = printable(text);
    // The limit counts the text after printable, and the dots come on top: with 100, a longer line
    // ends up 103 long.
    if (text.size() > limit) {
        text = text.substr(0, limit) + "...";
    }
    return text;
}

std::string sectionLabel(uint32_t section)
{
    if (const char* label = Corvida_sectionLabel(section)) {
        return label;
    }
    char text[32];
    std::snprintf(text, sizeof text, "[section 0x%08X]", static_cast<unsigned>(section));
    return text;
}

std::string describeItem(const ParamItem& item)
{
    std::string text(Corvida_describeItem(&item, nullptr, 0), '\0');
    Corvida_describeItem(&item, &text[0], text.size() + 1);
    return text;
}

bool parseControlSetting(const std::string& text, ControlSetting& setting, std::string& problem)
{
    // The first equals sign splits the text, so A=B=3 gives the name A and the value B=3, which is
    // refused as no integer.
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        problem = "control setting '" + printable(text) + "' is not NAME=VALUE";
        return false;
    }
    setting.name = text.substr(0, equals);
    if (!parseI64(text.substr(equals + 1), setting.value)) {
        problem =
            "control setting '" + printable(text) + "': '" + printable(text.substr(equals + 1)) + "' is not an integer";
        return false;
    }
    return true;
}

namespace {

void reportNoControl(const std::string& name)
{
    printError("the configuration file has no control '%s' (see 'corvida ctrl list')", printable(name).c_str());
}

} // namespace

int checkControlNames(const CameraConfig& config, const std::vector<ControlSetting>& settings)
{
    for (const ControlSetting& setting : settings) {
        if (!Corvida_findConfigControl(&config, setting.name.c_str())) {
            reportNoControl(setting.name);
            return kExitUsage;
        }
    }
    return kExitOk;
}

bool parseControlOption(const char* text, std::vector<ControlSetting>& settings, const char* usage)
{
    // A local setting keeps a half-parsed one out of the list: parseControlSetting stores the name
    // before it checks the value.
    ControlSetting setting;
    std::string problem;
    if (!parseControlSetting(text, setting, problem)) {
        usageError(usage, "%s", problem.c_str());
        return false;
    }
    settings.push_back(setting);
    return true;
}

int applyControlSettings(void* handle, const std::vector<ControlSetting>& settings, bool verbose,
                         std::vector<int64_t>* applied_values)
{
    // Settings before a failed one stay applied, and applied_values then holds just those.
    for (const ControlSetting& setting : settings) {
        int64_t applied = setting.value;
        int status = Corvida_setCtrlByName(handle, setting.name.c_str(), setting.value, &applied);
        if (status == CORVIDA_BRINGUP_NO_CONTROL) {
            reportNoControl(setting.name);
            return kExitUsage;
        }
        if (status == CORVIDA_BRINGUP_SCRIPT_ERROR) {
            printError("setting control %s failed (the script error is logged above)", printable(setting.name).c_str());
            return kExitStatus;
        }
        if (status != USB_CAMERA_OK) {
            printError("setting control %s failed: %s", printable(setting.name).c_str(), statusText(status).c_str());
            return kExitStatus;
        }
        if (applied != setting.value) {
            printWarning("%s: %lld is outside the control's limits; it uses %lld", printable(setting.name).c_str(),
                         static_cast<long long>(setting.value), static_cast<long long>(applied));
        }
        if (applied_values) {
            applied_values->push_back(applied);
        }
        if (verbose) {
            if (applied != setting.value) {
                std::printf("%s = %lld (clamped from %lld)\n", printable(setting.name).c_str(),
                            static_cast<long long>(applied), static_cast<long long>(setting.value));
            } else {
                std::printf("%s = %lld\n", printable(setting.name).c_str(), static_cast<long long>(applied));
            }
        }
    }
    return kExitOk;
}

} // namespace corvida_tool
