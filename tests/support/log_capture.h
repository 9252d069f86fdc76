// Collects the camera library's messages while it lives, instead of their
// going to standard error.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corvida/log.h"

class LogCapture {
  public:
    LogCapture() { Corvida_setLogHandler(&LogCapture::record, this); }
    ~LogCapture() { Corvida_setLogHandler(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every message so far, each followed by a line break (a folded run's
    // count included), and forgets them.
    std::string take()
    {
        Corvida_setLogHandler(&LogCapture::record, this); // passes on a pending count
        std::string text;
        for (const auto& message : messages)
            text += message.second + "\n";
        messages.clear();
        return text;
    }

    std::vector<std::pair<int, std::string>> messages;

  private:
    static void record(int level, const char* message, void* user)
    {
        static_cast<LogCapture*>(user)->messages.emplace_back(level, message);
    }
};
