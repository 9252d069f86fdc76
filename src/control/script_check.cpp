// Checking a control script without running it: does it compile, and does it
// name what the script host takes away. The names are found by a small Lua
// lexer (comments and strings skipped), so a field that happens to be called
// "io" (t.io) is not one, but a local variable of such a name is reported too.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "control/script_budget.h"
#include "corvida/controller.h"

namespace {

struct Reporter {
    CorvidaScriptProblemFn report;
    void* user;
    int count = 0;

    void operator()(int line, int severity, const char* format, ...) __attribute__((format(printf, 4, 5)))
    {
        ++count;
        if (report == nullptr)
            return;
        char message[512];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(message, sizeof message, format, arguments);
        va_end(arguments);
        report(line, severity, message, user);
    }
};

const char* const kRemovedGlobals[] = {"io", "package", "require", "dofile", "loadfile", "debug"};
const char* const kKeptOs[] = {"time", "clock", "date", "difftime"};

bool is_one_of(const std::string& word, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (word == names[i])
            return true;
    }
    return false;
}

// Length of a long bracket's level at p ("[==[" gives 2), or -1 when p starts
// no long bracket.
int long_bracket_level(const char* p)
{
    if (*p != '[')
        return -1;
    int level = 0;
    ++p;
    while (*p == '=') {
        ++level;
        ++p;
    }
    return *p == '[' ? level : -1;
}

// Skips a long bracket body starting at p (at its opening '['); counts lines.
const char* skip_long(const char* p, int level, int& line)
{
    p += level + 2;
    for (; *p != '\0'; ++p) {
        if (*p == '\n')
            ++line;
        else if (*p == ']') {
            const char* q = p + 1;
            int closing = 0;
            while (*q == '=') {
                ++closing;
                ++q;
            }
            if (closing == level && *q == ']')
                return q + 1;
        }
    }
    return p;
}

// The uses of taken-away names, as warnings.
void find_removed_names(const char* code, int first_line, Reporter& report)
{
    int line = first_line;
    char previous = '\0'; // last significant character before a word
    bool last_was_global_os = false;
    bool last_was_global_string = false;
    const char* p = code;
    while (*p != '\0') {
        const char c = *p;
        if (c == '\n') {
            ++line;
            ++p;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++p;
            continue;
        }
        if (c == '-' && p[1] == '-') {
            p += 2;
            const int level = long_bracket_level(p);
            if (level >= 0) {
                p = skip_long(p, level, line);
            } else {
                while (*p != '\0' && *p != '\n')
                    ++p;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            ++p;
            while (*p != '\0' && *p != c && *p != '\n') {
                if (*p == '\\' && p[1] != '\0') {
                    if (p[1] == '\n')
                        ++line;
                    ++p;
                }
                ++p;
            }
            if (*p == c)
                ++p;
            previous = 's';
            last_was_global_os = last_was_global_string = false;
            continue;
        }
        if (c == '[' && long_bracket_level(p) >= 0) {
            p = skip_long(p, long_bracket_level(p), line);
            previous = 's';
            last_was_global_os = last_was_global_string = false;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            const char* start = p;
            while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')
                ++p;
            const std::string word(start, static_cast<size_t>(p - start));
            // A field (t.io, t:io), or a name being assigned or a table key
            // (io = 1, {debug = 2}): not a use of the library.
            const char* next = p;
            while (*next == ' ' || *next == '\t')
                ++next;
            const bool assigned = next[0] == '=' && next[1] != '=';
            const bool field = previous == '.' || previous == ':' || assigned;
            if (field && previous == '.' && last_was_global_os && !is_one_of(word, kKeptOs, 4)) {
                report(line, CORVIDA_SCRIPT_PROBLEM_WARNING,
                       "uses os.%s, which control scripts cannot reach (only os.time, os.clock, os.date and "
                       "os.difftime remain)",
                       word.c_str());
            } else if (field && last_was_global_string && word == "dump") {
                report(line, CORVIDA_SCRIPT_PROBLEM_WARNING, "uses string.dump, which control scripts cannot reach");
            } else if (!field && is_one_of(word, kRemovedGlobals, 6)) {
                report(line, CORVIDA_SCRIPT_PROBLEM_WARNING, "uses %s, which control scripts cannot reach",
                       word.c_str());
            }
            last_was_global_os = previous != '.' && previous != ':' && word == "os";
            last_was_global_string = previous != '.' && previous != ':' && word == "string";
            previous = 'w';
            continue;
        }
        // A number, an operator or punctuation. Only "." and ":" right after a
        // word keep the os/string context.
        if (c == '.' && p[1] == '.') {
            previous = 'o';
            last_was_global_os = last_was_global_string = false;
            p += 2;
            continue;
        }
        if (c != '.' && c != ':') {
            last_was_global_os = last_was_global_string = false;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '_')
                ++p;
            previous = 'n';
            continue;
        }
        previous = c;
        ++p;
    }
}

// "script:3: text (to close 'x' at line 2)": both line numbers become file
// lines.
void report_compile_error(const char* message, int first_line, Reporter& report)
{
    if (message == nullptr)
        message = "syntax error";
    int chunk_line = 0;
    int consumed = 0;
    if (std::sscanf(message, "script:%d:%n", &chunk_line, &consumed) != 1 || consumed == 0) {
        report(first_line, CORVIDA_SCRIPT_PROBLEM_ERROR, "the script does not compile: %s", message);
        return;
    }
    const char* text = message + consumed;
    while (*text == ' ')
        ++text;
    const char* at = std::strstr(text, "at line ");
    int other = 0;
    if (at != nullptr && std::sscanf(at, "at line %d", &other) == 1) {
        const char* digits = at + 8;
        while (std::isdigit(static_cast<unsigned char>(*digits)))
            ++digits;
        report(first_line + chunk_line - 1, CORVIDA_SCRIPT_PROBLEM_ERROR,
               "the script does not compile: %.*sat line %d%s", static_cast<int>(at - text), text,
               first_line + other - 1, digits);
        return;
    }
    report(first_line + chunk_line - 1, CORVIDA_SCRIPT_PROBLEM_ERROR, "the script does not compile: %s", text);
}

} // namespace

extern "C" int Corvida_checkScript(const char* code, int first_line, CorvidaScriptProblemFn report, void* user)
{
    if (code == nullptr)
        return -1;
    Reporter reporter{report, user};
    if (first_line < 1)
        first_line = 1;
    // Compiling runs nothing of the script; the host's own state (and its
    // memory budget) keeps a hostile text from costing more than a script.
    lua_State* L = corvida::script_state_new();
    if (L == nullptr) {
        reporter(first_line, CORVIDA_SCRIPT_PROBLEM_ERROR, "out of memory while compiling the script");
        return reporter.count;
    }
    corvida::script_budget_begin(L, "checking a script");
    if (luaL_loadbufferx(L, code, std::strlen(code), "=script", "t") != LUA_OK)
        report_compile_error(lua_tostring(L, -1), first_line, reporter);
    lua_close(L);
    find_removed_names(code, first_line, reporter);
    return reporter.count;
}

namespace {

// What the trial's host logged last; the message callback takes no user
// pointer, and a trial runs on one thread.
thread_local std::string t_trial_message;

int keep_trial_message(const char* text)
{
    t_trial_message = text != nullptr ? text : "";
    return 0;
}

} // namespace

extern "C" int Corvida_tryScripts(const Control* controls, uint32_t count, CorvidaScriptTrialFn report, void* user)
{
    Controller* host = nullptr;
    if (init_controller(&host, nullptr, nullptr, nullptr, nullptr, keep_trial_message) != 0)
        return -1;
    // Never the full libraries: a check must not reach files or the shell.
    CorvidaScriptLimits limits;
    get_script_limits(host, &limits);
    limits.flags &= ~CORVIDA_SCRIPT_FULL_LIBRARIES;
    set_script_limits(host, &limits);
    int findings = 0;
    auto found = [&](uint32_t index, int outcome) {
        ++findings;
        if (report != nullptr)
            report(index, outcome, t_trial_message.c_str(), user);
    };
    if (controls == nullptr)
        count = 0;
    // One at a time, so that each failure is the control's own; all share
    // the one interpreter, as on a camera.
    for (uint32_t i = 0; i < count; ++i) {
        if (controls[i].code == nullptr)
            continue;
        // A script that does not compile is Corvida_checkScript's to report.
        const int compiled =
            luaL_loadbufferx(host->lua, controls[i].code, std::strlen(controls[i].code), "=script", "t");
        lua_pop(host->lua, 1);
        if (compiled != LUA_OK)
            continue;
        t_trial_message.clear();
        if (register_ctrls(host, const_cast<Control*>(&controls[i]), 1) != 0)
            found(i, corvida::script_budget_outcome(host->lua, nullptr, 0));
    }
    for (uint32_t i = 0; i < count; ++i) {
        const Control& control = controls[i];
        const size_t length = strnlen(control.func_name, sizeof control.func_name);
        if (length == 0)
            continue;
        const std::string name(control.func_name, length);
        int64_t value = control.def_value;
        if (value < control.min_value)
            value = control.min_value;
        if (control.max_value < value)
            value = control.max_value;
        t_trial_message.clear();
        if (set_ctrl(host, name.c_str(), value, nullptr) != 0) {
            const int outcome = corvida::script_budget_outcome(host->lua, nullptr, 0);
            if (outcome != 0)
                found(i, outcome);
        }
    }
    deinit_controller(host);
    return findings;
}
