// The library's log: handler, level, folding of repeats, default
// destination. Messages come from the library's own sources of them.
#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"
#include "log_capture.h"

namespace {

// Restores the level a test changed.
struct LevelGuard {
    // Read when the guard is created, so the guard has to come before the first level change in a
    // test.
    int level = Corvida_getLogLevel();
    ~LevelGuard() { Corvida_setLogLevel(level); }
};

// An error message: a control function that does not exist.
void logError(VxUsbCameraLib& camera, const char* name) { Corvida_setCtrl(&camera, name, 1); }

} // namespace

TEST(BringupLog, RepeatedMessagesAreFoldedWithACount)
{
    LevelGuard guard;
    Corvida_setLogLevel(CORVIDA_LOG_INFO);
    VxUsbCameraLib camera;
    LogCapture log;
    // Five equal calls give one plain line and a count of four. The count is expected ahead of the
    // 3.0 line, so the order of events is kept.
    for (int i = 0; i < 5; ++i)
        VxUsbCameraLib::printUSBVersion(0x0210);
    VxUsbCameraLib::printUSBVersion(0x0300);
    logError(camera, "missing");
    logError(camera, "missing");
    // No other message follows the second "missing", so its count of one must already be out by
    // the time take() returns.
    EXPECT_EQ("usb version:2.1\n"
              "usb version:2.1 (4 more times)\n"
              "usb version:3.0\n"
              "missing not a function\n"
              "missing not a function (1 more time)\n",
              log.take());
}

TEST(BringupLog, LevelFiltersAndIsClamped)
{
    LevelGuard guard;
    VxUsbCameraLib camera;
    LogCapture log;
    Corvida_setLogLevel(CORVIDA_LOG_ERROR);
    VxUsbCameraLib::printUSBVersion(0x0210); // info: dropped
    logError(camera, "kept");
    Corvida_setLogLevel(CORVIDA_LOG_QUIET);
    logError(camera, "quiet");
    Corvida_setLogLevel(CORVIDA_LOG_DEBUG);
    VxUsbCameraLib::printUSBVersion(0x0300);
    // Four messages were sent. The info line at level error and the error at level quiet are
    // dropped, which leaves the error at index 0 and the later info line at index 1.
    ASSERT_EQ(2u, log.messages.size());
    EXPECT_EQ(CORVIDA_LOG_ERROR, log.messages[0].first);
    EXPECT_EQ("kept not a function", log.messages[0].second);
    EXPECT_EQ(CORVIDA_LOG_INFO, log.messages[1].first);
    // A level out of range settles at the nearest end: 99 becomes debug and -3 becomes quiet.
    Corvida_setLogLevel(99);
    EXPECT_EQ(CORVIDA_LOG_DEBUG, Corvida_getLogLevel());
    Corvida_setLogLevel(-3);
    EXPECT_EQ(CORVIDA_LOG_QUIET, Corvida_getLogLevel());
}

TEST(BringupLog, DefaultDestinationIsStandardErrorNeverStandardOutput)
{
    LevelGuard guard;
    Corvida_setLogLevel(CORVIDA_LOG_WARN);
    VxUsbCameraLib camera;
    Corvida_setLogHandler(nullptr, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logError(camera, "gone");
    logError(camera, "gone");
    Corvida_setLogHandler(nullptr, nullptr); // passes on the folded count
    // Read only after the handler call above, because the count for the second "gone" is written
    // there.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ("gone not a function\ngone not a function (1 more time)\n", err);
}
