// Library messages: level from CORVIDA_LOG, application handler or standard
// error, identical messages in a row folded into one with a count.
#include "camera/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace corvida {
namespace {

constexpr size_t kMessageSize = 512;
// A long run of one message still shows its count now and then.
constexpr auto kRepeatReport = std::chrono::seconds(10);

int levelFromEnvironment()
{
    const char* text = std::getenv("CORVIDA_LOG");
    if (text == nullptr)
        return CORVIDA_LOG_WARN;
    static const char* const names[] = {"quiet", "error", "warn", "info", "debug"};
    for (int level = CORVIDA_LOG_QUIET; level <= CORVIDA_LOG_DEBUG; ++level) {
        if (strcasecmp(text, names[level]) == 0)
            return level;
    }
    if (text[0] >= '0' && text[0] <= '4' && text[1] == '\0')
        return text[0] - '0';
    return CORVIDA_LOG_WARN;
}

int clampLevel(int level)
{
    if (level < CORVIDA_LOG_QUIET)
        return CORVIDA_LOG_QUIET;
    return level > CORVIDA_LOG_DEBUG ? CORVIDA_LOG_DEBUG : level;
}

void writeToStandardError(int, const char* message, void*) { std::fprintf(stderr, "%s\n", message); }

struct LogState {
    // Recursive: a handler may call Corvida_setLogLevel and the like.
    std::recursive_mutex mutex;
    CorvidaLogHandler handler = writeToStandardError;
    void* user = nullptr;
    std::atomic<int> level{-1}; // -1: not read from the environment yet
    char last[kMessageSize] = {};
    int last_level = 0;
    unsigned long repeats = 0; // copies of `last` not passed on
    std::chrono::steady_clock::time_point last_report{};

    // The count of a folded run, before anything else is said.
    void flushRepeats()
    {
        if (repeats == 0)
            return;
        char text[kMessageSize + 48];
        std::snprintf(text, sizeof text, "%s (%lu more time%s)", last, repeats, repeats == 1 ? "" : "s");
        repeats = 0;
        last_report = std::chrono::steady_clock::now();
        handler(last_level, text, user);
    }
};

// Never destroyed: a camera closed by another static destructor at exit may
// still have something to say.
LogState& state()
{
    static LogState* log_state = new LogState();
    return *log_state;
}

// At exit a folded run's count goes out too, when the destination is the
// default one (an application's handler may be gone by then).
struct FlushAtExit {
    ~FlushAtExit()
    {
        LogState& s = state();
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        if (s.handler == writeToStandardError)
            s.flushRepeats();
    }
} flush_at_exit;

int currentLevel()
{
    LogState& s = state();
    int level = s.level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = levelFromEnvironment();
        int unset = -1;
        if (!s.level.compare_exchange_strong(unset, level))
            level = unset;
    }
    return level;
}

} // namespace

bool logEnabled(int level) { return level > CORVIDA_LOG_QUIET && level <= currentLevel(); }

void logMessage(int level, const char* format, ...)
{
    if (!logEnabled(level))
        return;
    char text[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';

    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (level == s.last_level && std::strcmp(text, s.last) == 0) {
        ++s.repeats;
        if (std::chrono::steady_clock::now() - s.last_report >= kRepeatReport)
            s.flushRepeats();
        return;
    }
    s.flushRepeats();
    std::memcpy(s.last, text, length + 1);
    s.last_level = level;
    s.last_report = std::chrono::steady_clock::now();
    s.handler(level, text, s.user);
}

} // namespace corvida

extern "C" {

void Corvida_logMessage(int level, const char* message)
{
    if (message == nullptr)
        return;
    // A message has a level of its own: ERROR..DEBUG.
    level = level < CORVIDA_LOG_ERROR ? CORVIDA_LOG_ERROR : level > CORVIDA_LOG_DEBUG ? CORVIDA_LOG_DEBUG : level;
    corvida::logMessage(level, "%s", message);
}

void Corvida_setLogHandler(CorvidaLogHandler handler, void* user)
{
    corvida::LogState& s = corvida::state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.flushRepeats();
    s.handler = handler != nullptr ? handler : corvida::writeToStandardError;
    s.user = handler != nullptr ? user : nullptr;
    s.last[0] = '\0';
    s.last_level = 0;
}

void Corvida_setLogLevel(int level)
{
    corvida::LogState& s = corvida::state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.flushRepeats();
    s.level.store(corvida::clampLevel(level));
}

int Corvida_getLogLevel(void) { return corvida::currentLevel(); }

} // extern "C"
