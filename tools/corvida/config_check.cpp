#include "config_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common.h"
#include "corvida/bringup.h"

namespace corvida_tool {

namespace {

const char kCodeStart[] = "======CODE_BLOCK_START======";
const char kCodeEnd[] = "======CODE_BLOCK_END======";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Where the parser's reading of a name, value or section stops: a character
// of `stops`, or an inline comment (";" or "//" after a blank).
size_t delimiter(const std::string& text, size_t from, const char* stops)
{
    for (size_t p = from; p < text.size(); ++p) {
        if (stops && std::strchr(stops, text[p])) {
            return p;
        }
        if (p > from && isBlank(text[p - 1]) && (text[p] == ';' || text.compare(p, 2, "//") == 0)) {
            return p;
        }
    }
    return text.size();
}

enum class Kind { None, Unknown, Camera, Items, Control };

Kind sectionKind(const std::string& name)
{
    static const char* const item_sections[] = {"board parameter",
                                                "board parameter||dev2",
                                                "board parameter||dev3||inf3",
                                                "board parameter||dev3||inf2",
                                                "register parameter",
                                                "register parameter||dev3||inf3",
                                                "register parameter||dev3||inf2"};
    if (name == "camera parameter") {
        return Kind::Camera;
    }
    if (name == "control parameter") {
        return Kind::Control;
    }
    for (const char* known : item_sections) {
        if (name == known) {
            return Kind::Items;
        }
    }
    return Kind::Unknown;
}

// "[a][b]" as the parser names it: "a||b".
std::string sectionLabel(const std::string& name)
{
    std::string label = "[";
    for (size_t i = 0; i < name.size(); ++i) {
        if (name.compare(i, 2, "||") == 0) {
            label += "][";
            ++i;
        } else {
            label += name[i];
        }
    }
    return label + "]";
}

bool isKnownKey(Kind kind, const std::string& key)
{
    static const char* const camera[] = {"CFG_MODE", "TYPE",     "SIZE",     "BIT_WIDTH",
                                         "FORMAT",   "I2C_MODE", "I2C_ADDR", "TRANS_LVL"};
    static const char* const items[] = {"REG", "VRCMD", "DELAY"};
    static const char* const control[] = {"MIN_VALUE", "MAX_VALUE", "STEP", "DEF", "CTRL_NAME", "FUNC_NAME"};
    auto in = [&](const char* const* list, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (key == list[i]) {
                return true;
            }
        }
        return false;
    };
    switch (kind) {
    case Kind::Camera:
        return in(camera, sizeof camera / sizeof *camera);
    case Kind::Items:
        return in(items, sizeof items / sizeof *items);
    case Kind::Control:
        return in(control, sizeof control / sizeof *control);
    default:
        return false;
    }
}

// How the parser reads one number: decimal, or hexadecimal after 0x, with
// everything after the digits ignored and values beyond 32 bits saturated.
// Returns a problem, or an empty text; `value` is what the parser gets.
std::string numberProblem(const std::string& raw, long long& value)
{
    std::string text = trim(raw);
    value = 0;
    if (text.empty()) {
        return "an empty value reads as 0";
    }
    size_t pos = 0;
    bool sign = text[0] == '-' || text[0] == '+';
    pos += sign;
    bool hex = text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0;
    if (sign && hex) {
        return "'" + printable(text) + "' reads as 0 (no sign before 0x)";
    }
    pos += hex ? 2 : 0;
    size_t digits = pos;
    while (digits < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[digits]))
                                        : std::isdigit(static_cast<unsigned char>(text[digits])))) {
        ++digits;
    }
    if (digits == pos) {
        return "'" + printable(text) + "' is not a number; it reads as 0";
    }
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        value = value < 0 ? INT_MIN : INT_MAX;
        return "'" + printable(text) + "' does not fit 32 bits; it reads as " + std::to_string(value);
    }
    if (digits != text.size()) {
        return "'" + printable(text) + "': only " + std::to_string(value) + " is read";
    }
    return std::string();
}

// The comma-separated numbers of a value as the parser splits them (empty
// pieces skipped).
std::vector<std::string> valuePieces(const std::string& value)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) {
            comma = value.size();
        }
        std::string piece = value.substr(start, comma - start);
        if (!piece.empty()) {
            pieces.push_back(piece);
        }
        start = comma + 1;
    }
    return pieces;
}

struct ControlSource {
    int header_line = 0;
    int code_line = 0; // first line of the script, 0 when it has none
    int code_blocks = 0;
};

class Checker;

// One control's script problems, on their way to the checker's findings.
struct ScriptProblems {
    Checker* checker;
    std::string label;
    bool full_libraries; // what the host takes away is there after all
};

// CORVIDA_TRUSTED_SCRIPTS=1 gives scripts the full libraries (see
// trustScriptsFromEnvironment), so their use is no problem then.
bool fullScriptLibraries()
{
    CorvidaScriptLimits limits;
    Corvida_getDefaultScriptLimits(&limits);
    return (limits.flags & CORVIDA_SCRIPT_FULL_LIBRARIES) != 0;
}

void reportScriptProblem(int line, int severity, const char* message, void* user);

class Checker {
  public:
    explicit Checker(std::vector<ConfigFinding>& findings) : findings_(findings) {}

    void warn(int line, const std::string& text) { findings_.push_back({line, false, text}); }
    void error(int line, const std::string& text) { findings_.push_back({line, true, text}); }

    void scan(const std::vector<std::string>& lines);
    void checkCamera();
    void checkGeometry(const CameraConfig& config);
    void checkControls(const CameraConfig& config);

  private:
    void header(int number, const std::string& text);
    void nameValue(int number, const std::string& key, const std::string& value, bool continuation);
    void cameraValue(int number, const std::string& key, const std::string& value);
    void numbers(int number, const std::string& key, const std::string& value);

    std::vector<ConfigFinding>& findings_;
    std::string section_;
    bool in_section_ = false;
    Kind kind_ = Kind::None;
    std::string remembered_;
    int camera_line_ = 0;
    std::map<std::string, int> camera_keys_;
    std::vector<ControlSource> controls_;
};

void Checker::scan(const std::vector<std::string>& lines)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        int number = static_cast<int>(i + 1);
        std::string line = lines[i];
        if (i == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);
        }
        std::string text = trim(line);
        if (text.empty() || text[0] == ';' || text[0] == '#' || text.compare(0, 2, "//") == 0) {
            continue;
        }
        if (!remembered_.empty() && isBlank(line[0])) {
            // An indented line repeats the key above with a new value; an
            // indented "KEY = value" is therefore no key of its own.
            size_t equals = text.find('=');
            std::string key = equals == std::string::npos ? std::string() : trim(text.substr(0, equals));
            if (!key.empty() && key != remembered_ && isKnownKey(kind_, key)) {
                warn(number, "this indented line is another value of " + remembered_ + ", not a " + key +
                                 " line: remove the indentation");
                continue;
            }
            nameValue(number, remembered_, text.substr(0, delimiter(text, 0, nullptr)), true);
        } else if (text[0] == '[') {
            header(number, text);
        } else if (equalsIgnoringCase(text, kCodeStart)) {
            int start = number;
            size_t j = i + 1;
            for (; j < lines.size(); ++j) {
                std::string inner = trim(lines[j]);
                if (equalsIgnoringCase(inner, kCodeEnd) ||
                    (!inner.empty() && inner[0] == '[' && delimiter(inner, 1, "]") < inner.size())) {
                    break;
                }
            }
            if (kind_ == Kind::Control && !controls_.empty()) {
                ControlSource& control = controls_.back();
                control.code_line = start + 1;
                if (++control.code_blocks == 2) {
                    warn(start, "a second code block in one control section replaces the first");
                }
            } else if (kind_ != Kind::Unknown) {
                warn(start, "a code block outside a [control parameter] section is ignored");
            }
            i = j; // the end marker, or the header that cut the block short (an error line)
        } else {
            size_t separator = delimiter(text, 0, "=:");
            if (separator >= text.size() || (text[separator] != '=' && text[separator] != ':')) {
                continue; // a line in error: the parser reports it
            }
            std::string key = trim(text.substr(0, separator));
            std::string value =
                trim(text.substr(separator + 1, delimiter(text, separator + 1, nullptr) - separator - 1));
            remembered_ = key.substr(0, 49);
            nameValue(number, key, value, false);
        }
    }
}

void Checker::header(int number, const std::string& text)
{
    size_t end = delimiter(text, 1, "]");
    if (end >= text.size()) {
        return; // a line in error: the parser reports it
    }
    std::string name = text.substr(1, end - 1);
    while (end + 1 < text.size() && text[end + 1] == '[') {
        size_t next = delimiter(text, end + 2, "]");
        name += "||" + text.substr(end + 2, next - end - 2);
        end = next;
        if (end >= text.size()) {
            break;
        }
    }
    section_ = name.substr(0, 49);
    in_section_ = true;
    remembered_.clear();
    kind_ = sectionKind(section_);
    if (kind_ == Kind::Unknown) {
        std::string hint;
        for (const char* known : {"camera parameter", "board parameter", "register parameter", "control parameter"}) {
            if (equalsIgnoringCase(section_.substr(0, std::strlen(known)), known) &&
                section_.compare(0, std::strlen(known), known) != 0) {
                hint = " (section names are case-sensitive)";
            }
        }
        if (hint.empty() &&
            (section_.rfind("board parameter||", 0) == 0 || section_.rfind("register parameter||", 0) == 0)) {
            hint = " (variants are [dev2], [dev3][inf3] and [dev3][inf2]; registers have no [dev2])";
        }
        warn(number, "unknown section " + printable(sectionLabel(section_)) + "; its lines are ignored" + hint);
    } else if (kind_ == Kind::Camera) {
        camera_line_ = camera_line_ ? camera_line_ : number;
    } else if (kind_ == Kind::Control) {
        ControlSource control;
        control.header_line = number;
        controls_.push_back(control);
    }
}

void Checker::nameValue(int number, const std::string& key, const std::string& value, bool continuation)
{
    if (!in_section_) {
        warn(number, "'" + printable(key) + "' comes before any section; it is ignored");
        return;
    }
    if (kind_ == Kind::Unknown) {
        return; // said once at the section header
    }
    if (!isKnownKey(kind_, key)) {
        std::string hint;
        for (Kind other : {Kind::Camera, Kind::Items, Kind::Control}) {
            if (other != kind_ && isKnownKey(other, key)) {
                hint = " (it belongs in another section)";
            }
        }
        if (hint.empty()) {
            std::string upper = key;
            for (char& c : upper) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            if (upper != key && isKnownKey(kind_, upper)) {
                hint = " (keys are case-sensitive: " + upper + ")";
            }
        }
        if (!continuation) {
            warn(number, "unknown key '" + printable(key) + "' in " + printable(sectionLabel(section_)) +
                             "; the line is ignored" + hint);
        }
        return;
    }
    if (kind_ == Kind::Camera) {
        cameraValue(number, key, value);
    } else if (kind_ == Kind::Items) {
        numbers(number, key, value);
    } else if (key != "CTRL_NAME" && key != "FUNC_NAME") {
        long long parsed;
        std::string problem = numberProblem(value, parsed);
        if (!problem.empty()) {
            warn(number, key + ": " + problem);
        }
    }
}

void Checker::numbers(int number, const std::string& key, const std::string& value)
{
    std::vector<std::string> pieces = valuePieces(value);
    if (pieces.empty()) {
        warn(number, key + " has no values");
    }
    for (const std::string& piece : pieces) {
        long long parsed;
        std::string problem = numberProblem(piece, parsed);
        if (!problem.empty()) {
            warn(number, key + ": " + problem);
        }
    }
}

void Checker::cameraValue(int number, const std::string& key, const std::string& value)
{
    camera_keys_[key] = number;
    if (key == "TYPE") {
        if (value.size() >= CORVIDA_CAMERA_TYPE_SIZE) {
            warn(number, "TYPE is cut to its first 50 characters");
        }
        return;
    }
    std::vector<std::string> pieces = valuePieces(value);
    std::vector<long long> values;
    for (const std::string& piece : pieces) {
        long long parsed;
        std::string problem = numberProblem(piece, parsed);
        if (!problem.empty()) {
            warn(number, key + ": " + problem);
        }
        values.push_back(parsed);
    }
    if (key == "SIZE") {
        if (values.size() != 2) {
            warn(number, "SIZE needs two numbers (width, height); this line is ignored");
        } else if (values[0] < 1 || values[0] > 65535 || values[1] < 1 || values[1] > 65535) {
            warn(number, "SIZE: width and height must be 1..65535 each; the board cannot be opened with it");
        }
        return;
    }
    if (key == "FORMAT") {
        if (values.size() != 1 && values.size() != 2) {
            warn(number, "FORMAT needs MODE or MODE, SUBTYPE; this line is ignored");
        } else if (values[0] < 0 || values[0] > 255 || (values.size() == 2 && (values[1] < 0 || values[1] > 255))) {
            warn(number, "FORMAT: MODE and SUBTYPE must be 0..255 each; only their low 8 bits are kept");
        }
        return;
    }
    if (values.size() > 1) {
        warn(number, key + " takes one number; only the first is read");
    }
    long long v = values.empty() ? 0 : values[0];
    if (key == "BIT_WIDTH" && (v < 1 || v > 16)) {
        warn(number, "BIT_WIDTH " + std::to_string(v) + ": sensors have 1 to 16 bits per pixel");
    } else if (key == "I2C_MODE" && (v < 0 || v > 4)) {
        warn(number, "I2C_MODE " + std::to_string(v) + " is not a mode (0..4)");
    } else if (key == "I2C_ADDR" && (v < 0 || v > 0xFF)) {
        warn(number, "I2C_ADDR " + std::to_string(v) + " is no I2C device address (0..0xFF)");
    } else if (key == "TRANS_LVL" && (v < 0 || v > 128)) {
        warn(number, "TRANS_LVL " + std::to_string(v) + " is outside 0..128; the board cannot be opened with it");
    }
}

void Checker::checkCamera()
{
    if (!camera_line_) {
        warn(0, "no [camera parameter] section: the camera geometry (SIZE, BIT_WIDTH) is missing");
        return;
    }
    for (const char* key : {"SIZE", "BIT_WIDTH"}) {
        if (!camera_keys_.count(key)) {
            warn(camera_line_, std::string("the camera geometry is incomplete: ") + key + " is missing");
        }
    }
}

// Sides the camera takes but a frame too large for the library's sizes:
// the library's own geometry check names it, at the SIZE line.
void Checker::checkGeometry(const CameraConfig& config)
{
    const auto size = camera_keys_.find("SIZE");
    const CameraParam& param = config.camera_param;
    if (size == camera_keys_.end() || param.width < 1 || param.width > 65535 || param.height < 1 ||
        param.height > 65535) {
        return; // missing or out of range: said already
    }
    CameraConfig geometry = config;
    geometry.item_count = 0;
    geometry.param_items = nullptr;
    geometry.control_count = 0;
    geometry.controls = nullptr;
    CorvidaBringupError problem;
    if (Corvida_checkConfig(&geometry, nullptr, nullptr, &problem) == CORVIDA_BRINGUP_GEOMETRY_ERROR) {
        error(size->second, printable(problem.message));
    }
}

void reportScriptProblem(int line, int severity, const char* message, void* user)
{
    auto* problems = static_cast<ScriptProblems*>(user);
    if (severity == CORVIDA_SCRIPT_PROBLEM_ERROR) {
        problems->checker->error(line, problems->label + ": " + printable(message));
    } else if (!problems->full_libraries) {
        problems->checker->warn(line, problems->label + ": the script " + printable(message));
    }
}

void Checker::checkControls(const CameraConfig& config)
{
    std::map<std::string, int> names;
    for (uint32_t i = 0; i < config.control_count; ++i) {
        const Control& control = config.controls[i];
        ControlSource source = i < controls_.size() ? controls_[i] : ControlSource();
        int line = source.header_line;
        std::string name(control.func_name, strnlen(control.func_name, sizeof control.func_name));
        std::string label = name.empty() ? "control " + std::to_string(i + 1) : printable(name);
        if (name.empty()) {
            warn(line, label + " has no FUNC_NAME: it cannot be set");
        } else if (names.count(name)) {
            warn(line, label + " repeats the FUNC_NAME of the control at line " + std::to_string(names[name]) +
                           "; setting it by name reaches the first");
        } else {
            names[name] = line;
        }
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
        if (!name.empty() && !std::strstr(control.code, name.c_str())) {
            warn(source.code_line, label + ": the script never names its function " + printable(name));
        }
        // Compile only (running the chunk could reach the board), and name
        // what the script host takes away from scripts.
        ScriptProblems problems{this, label, fullScriptLibraries()};
        Corvida_checkScript(control.code, source.code_line > 0 ? source.code_line : 1, reportScriptProblem, &problems);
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
    // One physical line is one line, however long.
    std::string line;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) {
        if (line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::fclose(file);
    return lines;
}

// The library's item check, item by item so that every problem is named:
// a copy holding one item (and a usable geometry, which is checked apart)
// goes to Corvida_checkConfig.
void checkItems(const CameraConfig& config, const CorvidaConfigLines& lines, std::vector<ConfigFinding>& findings)
{
    CameraConfig one = config;
    one.camera_param.width = 1;
    one.camera_param.height = 1;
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
            std::string text = error.message;
            std::string place = "line " + std::to_string(line) + ": ";
            if (text.compare(0, place.size(), place) == 0) {
                text.erase(0, place.size());
            }
            findings.push_back({static_cast<int>(line), true, printable(text)});
        }
    }
}

std::vector<ConfigFinding> checkConfigFile(const std::string& path, const CameraConfig& config,
                                           const CorvidaConfigLines& lines)
{
    std::vector<ConfigFinding> findings;
    bool readable = false;
    std::vector<std::string> text = readConfigLines(path, readable);
    Checker checker(findings);
    checker.scan(text);
    checker.checkCamera();
    checker.checkGeometry(config);
    checker.checkControls(config);
    checkItems(config, lines, findings);
    std::stable_sort(findings.begin(), findings.end(),
                     [](const ConfigFinding& a, const ConfigFinding& b) { return a.line < b.line; });
    return findings;
}

} // namespace corvida_tool
