// What `corvida config` finds wrong in a configuration file, all of it from
// the SDK: the parser's diagnostics (unknown sections and keys, values it
// cannot read as written, lines in error), the bring-up's item and geometry
// checks, the frame-size rule and the script compiler, plus advice on
// controls (no name, contradicting limits, a script that never names its
// function).
#ifndef CORVIDA_TOOL_CONFIG_CHECK_H
#define CORVIDA_TOOL_CONFIG_CHECK_H

#include <string>
#include <vector>

#include "config_file.h"
#include "corvida/config_parser.h"

namespace corvida_tool {

struct ConfigFinding {
    int line = 0;       // line in the file as the parser counts it, 0 = the whole file
    bool error = false; // what would make the bring-up fail or the file mean something else; else a warning
    std::string text;
};

// The physical lines of a file as the parser counts them, one each however
// long. Line ends (LF or CR LF) are removed.
std::vector<std::string> readConfigLines(const std::string& path, bool& readable);

// Everything found in the loaded file, in line order.
std::vector<ConfigFinding> checkConfigFile(const LoadedConfig& loaded);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_CONFIG_CHECK_H
