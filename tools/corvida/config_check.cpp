#include "config_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "common.h"
#include "corvida/bringup.h"
#include "corvida/controller.h"
#include "corvida/corvida.h"

namespace corvida_tool {

namespace {

// State for the parser's callback. The findings are a reference, so entries go straight into the
// vector of checkConfigFile. Each flag can change once and never back, whatever diagnostics
// follow.
struct Diagnosed {
    std::vector<ConfigFinding>& findings;
    bool camera_section = true;
    bool size_unread = false; // the geometry's fault is named at its line
};

void collectDiagnostic(void* user, const CorvidaConfigDiagnostic* d)
{
    auto* diagnosed = static_cast<Diagnosed*>(user);
    std::string text = d->message;
    if (d->kind == CORVIDA_DIAG_LINE_ERROR && d->text[0] != '\0') {
        text += ": " + std::string(d->text);
    }
    diagnosed->camera_section = diagnosed->camera_section && d->kind != CORVIDA_DIAG_NO_CAMERA;
    // A warning on SIZE does not count: the flag needs an error, and checkGeometry then keeps
    // quiet about the same fault.
    diagnosed->size_unread =
        diagnosed->size_unread || (d->severity == CORVIDA_DIAG_ERROR && !std::strcmp(d->key, "SIZE"));
    diagnosed->findings.push_back({static_cast<int>(d->line), d->severity == CORVIDA_DIAG_ERROR, printable(text)});
}

// The camera parameters as a bring-up checks them: the geometry (sides,
// and frames that fit the library's sizes), a FORMAT that has frames and a
// TRANS_LVL in range.
void checkGeometry(const CameraConfig& config, bool said, std::vector<ConfigFinding>& findings)
{
    CameraConfig geometry = config;
    geometry.item_count = 0;
    geometry.param_items = nullptr;
    geometry.control_count = 0;
    geometry.controls = nullptr;
    CorvidaBringupError problem;
    const int status = Corvida_checkConfig(&geometry, nullptr, nullptr, &problem);
    if (status != USB_CAMERA_OK && !(status == CORVIDA_BRINGUP_GEOMETRY_ERROR && said)) {
        findings.push_back({0, true, printable(problem.message)});
    }
}

struct ScriptProblems {
    std::vector<ConfigFinding>& findings;
    std::string label;
    bool full_libraries; // what the host takes away is there after all
};

bool fullScriptLibraries()
{
    CorvidaScriptLimits limits;
    Corvida_getDefaultScriptLimits(&limits);
    return (limits.flags & CORVIDA_SCRIPT_FULL_LIBRARIES) != 0;
}

// Errors are listed whatever the limits are; anything milder is a warning and is dropped when
// full_libraries is set. The line needs no shift, because checkControls tells the compiler where
// the script starts in the file.
void reportScriptProblem(int line, int severity, const char* message, void* user)
{
    auto* problems = static_cast<ScriptProblems*>(user);
    if (severity == CORVIDA_SCRIPT_PROBLEM_ERROR) {
        problems->findings.push_back({line, true, problems->label + ": " + printable(message)});
    } else if (!problems->full_libraries) {
        problems->findings.push_back({line, false, problems->label + ": the script " + printable(message)});
    }
}

// Controls: names, limits, scripts (checked by the SDK, not run).
void checkControls(const CameraConfig& config, const CorvidaConfigLines& lines, std::vector<ConfigFinding>& findings)
{
    std::map<std::string, int> names;
    for (uint32_t i = 0; i < config.control_count; ++i) {
        const Control& control = config.controls[i];
        const int line = i < lines.control_count && lines.control_lines ? static_cast<int>(lines.control_lines[i]) : 0;
        const int code_line = i < lines.control_count && lines.code_lines ? static_cast<int>(lines.code_lines[i]) : 0;
        // Bounded by the field's size, so a name that fills the array with no terminating zero is
        // still read correctly.
        std::string name(control.func_name, strnlen(control.func_name, sizeof control.func_name));
        std::string label = name.empty() ? "control " + std::to_string(i + 1) : printable(name);
        auto warn = [&](int at, const std::string& text) { findings.push_back({at, false, text}); };
        if (name.empty()) {
            warn(line, label + " has no FUNC_NAME: it cannot be set");
        } else if (names.count(name)) {
            warn(line, label + " repeats the FUNC_NAME of the control at line " + std::to_string(names[name]) +
                           "; setting it by name reaches the first");
        } else {
            names[name] = line;
        }
        // Crossed limits are reported alone, since no default could lie between them. The limits
        // are inclusive: with 0..5 a default of 5 passes and 6 is named.
        if (control.min_value > control.max_value) {
            warn(line, label + ": MIN_VALUE " + std::to_string(control.min_value) + " is above MAX_VALUE " +
                           std::to_string(control.max_value));
        } else if (control.def_value < control.min_value || control.def_value > control.max_value) {
            warn(line, label + ": DEF " + std::to_string(control.def_value) + " is outside " +
                           std::to_string(control.min_value) + ".." + std::to_string(control.max_value));
        }
        if (!control.code) {
            warn(line, label + " has no script (no code block)");
            continue;
        }
        // The script starts on the line after its start marker.
        const int first = code_line ? code_line + 1 : 0;
        if (!name.empty() && !std::strstr(control.code, name.c_str())) {
            warn(first, label + ": the script never names its function " + printable(name));
        }
        // Compile only (running the chunk could reach the board), and name
        // what the script host takes away from scripts.
        ScriptProblems problems{findings, label, fullScriptLibraries()};
        Corvida_checkScript(control.code, first > 0 ? first : 1, reportScriptProblem, &problems);
    }
}

// The scripts run as a camera would run them, without a board, to find
// those the budget will stop (and those that fail while they load). Not for
// trusted files: the check would run them with the whole libraries.
void tryScripts(const CameraConfig& config, const CorvidaConfigLines& lines, std::vector<ConfigFinding>& findings)
{
    if (config.control_count == 0 || fullScriptLibraries()) {
        return;
    }
    struct Trial {
        const CorvidaConfigLines& lines;
        std::vector<ConfigFinding>& findings;
    } trial{lines, findings};
    Corvida_tryScripts(
        config.controls, config.control_count,
        [](uint32_t control, int outcome, const char* text, void* user) {
            auto* t = static_cast<Trial*>(user);
            const CorvidaConfigLines& l = t->lines;
            // The script's first line, after its start marker.
            const int line = control < l.control_count && l.code_lines && l.code_lines[control]
                                 ? static_cast<int>(l.code_lines[control]) + 1
                                 : 0;
            const std::string why = outcome == CORVIDA_SCRIPT_BUDGET_ERROR ? "the script budget stops it"
                                    : outcome != 0                         ? "it was interrupted"
                                                                           : "its script fails while it loads";
            t->findings.push_back({line, false, why + ": " + printable(text)});
        },
        &trial);
}

// The bring-up's warnings: what it allows but will likely regret.
void checkWarnings(const CameraConfig& config, const CorvidaConfigLines& lines, std::vector<ConfigFinding>& findings)
{
    Corvida_checkConfigWarnings(
        &config, &lines,
        [](int line, const char*, const char* message, void* user) {
            static_cast<std::vector<ConfigFinding>*>(user)->push_back({line, false, printable(message)});
        },
        &findings);
}

// A bring-up message without its "line N: ", which the finding gives.
std::string withoutPlace(const std::string& message, uint32_t line)
{
    std::string text = message;
    const std::string place = "line " + std::to_string(line) + ": ";
    if (text.compare(0, place.size(), place) == 0) {
        text.erase(0, place.size());
    }
    return printable(text);
}

// The library's item check, item by item so that every problem is named:
// a copy holding one item (and a usable geometry, which is checked apart)
// goes to Corvida_checkConfig.
void checkItems(const CameraConfig& config, const CorvidaConfigLines& lines, std::vector<ConfigFinding>& findings)
{
    CameraConfig one = config;
    one.camera_param.width = 1;
    one.camera_param.height = 1;
    one.camera_param.format = 0;
    one.camera_param.trans_lvl = 0;
    one.control_count = 0;
    one.controls = nullptr;
    one.item_count = 1;
    for (uint32_t i = 0; i < config.item_count; ++i) {
        one.param_items = &config.param_items[i];
        uint32_t line = i < lines.item_count && lines.item_lines ? lines.item_lines[i] : 0;
        CorvidaConfigLines one_line = {};
        one_line.item_lines = &line;
        one_line.item_count = 1;
        CorvidaBringupError error;
        if (Corvida_checkConfig(&one, &one_line, nullptr, &error) != USB_CAMERA_OK) {
            findings.push_back({static_cast<int>(line), true, withoutPlace(error.message, line)});
        }
    }
}

// The optional camera parameters (PIXEL_LAYOUT, FRAME_RATE) as a bring-up
// checks them, one at a time so that both are named.
void checkExtras(const LoadedConfig& loaded, std::vector<ConfigFinding>& findings)
{
    if (!loaded.extras_read) {
        return; // the parse above has said why
    }
    const CameraConfig& config = loaded.data;
    CorvidaCameraExtras layout = loaded.extras;
    // Clearing a parameter's line takes it out of the check, so each copy tests the other one and
    // two bad parameters give two findings.
    layout.frame_rate_line = 0;
    CorvidaCameraExtras rate = loaded.extras;
    rate.pixel_layout_line = 0;
    for (const CorvidaCameraExtras* one : {&layout, &rate}) {
        CorvidaBringupError error;
        if (Corvida_checkCameraExtras(one, &config.camera_param, nullptr, &error) != USB_CAMERA_OK) {
            findings.push_back({error.line, true, withoutPlace(error.message, static_cast<uint32_t>(error.line))});
        }
    }
}

} // namespace

std::vector<std::string> readConfigLines(const std::string& path, bool& readable)
{
    std::vector<std::string> lines;
    FILE* file = std::fopen(path.c_str(), "r");
    readable = file != nullptr;
    if (!file) {
        return lines;
    }
    // One physical line is one line, however long; line feeds, carriage
    // returns and the pair end lines, as for the parser.
    std::string line;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c == '\r') {
            const int next = std::fgetc(file);
            if (next != '\n' && next != EOF) {
                std::ungetc(next, file);
            }
            c = '\n';
        }
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    std::fclose(file);
    return lines;
}

std::vector<ConfigFinding> checkConfigFile(const LoadedConfig& loaded)
{
    const std::string& path = loaded.path;
    const CameraConfig& config = loaded.data;
    const CorvidaConfigLines& lines = loaded.lines;
    std::vector<ConfigFinding> findings;
    Diagnosed diagnosed{findings};
    CameraConfig scratch{};
    corvida_parse_config_diagnose(path.c_str(), &scratch, nullptr, collectDiagnostic, &diagnosed);
    corvida_free_config(&scratch);
    checkGeometry(config, !diagnosed.camera_section || diagnosed.size_unread, findings);
    checkControls(config, lines, findings);
    checkItems(config, lines, findings);
    checkWarnings(config, lines, findings);
    checkExtras(loaded, findings);
    tryScripts(config, lines, findings);
    std::stable_sort(findings.begin(), findings.end(),
                     [](const ConfigFinding& a, const ConfigFinding& b) { return a.line < b.line; });
    return findings;
}

} // namespace corvida_tool
