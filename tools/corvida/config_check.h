// Likely mistakes in a configuration file that the parser reads without an
// error line: the parser ignores unknown sections and keys, values it cannot
// use and control scripts it does not run, so a typing error there goes
// unnoticed until the camera misbehaves.
#ifndef CORVIDA_TOOL_CONFIG_CHECK_H
#define CORVIDA_TOOL_CONFIG_CHECK_H

#include <string>
#include <vector>

#include "corvida/config_parser.h"

namespace corvida_tool {

struct ConfigFinding {
    int line = 0;       // line in the file as the parser counts it, 0 = the whole file
    bool error = false; // a control script that does not compile; otherwise a warning
    std::string text;
};

// The physical lines of a file as the parser counts them, one each however
// long. Line ends (LF or CR LF) are removed.
std::vector<std::string> readConfigLines(const std::string& path, bool& readable);

// Reads the file at `path` again line by line, as the parser does, and lists
// what it ignores or cannot use: unknown sections and keys, keys outside a
// section, values that are not numbers or do not fit, SIZE and FORMAT lines
// with the wrong number of values, code blocks outside a control section,
// missing camera geometry, controls without a name or with contradicting
// limits, and control scripts that Lua cannot compile (with the file line
// of the error). Every board and register item is checked as a bring-up
// checks it (values and their ranges for the file's I2C mode), for every
// board variant. `config` and `lines` are what the parser read from the
// same file.
std::vector<ConfigFinding> checkConfigFile(const std::string& path, const CameraConfig& config,
                                           const CorvidaConfigLines& lines);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_CONFIG_CHECK_H
