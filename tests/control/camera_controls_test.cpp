// The controls of a camera object, without a board: its controller, the
// message adapter, and no interpreter outliving its camera.
#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"
#include "log_capture.h"

namespace {

// Value initialisation leaves min_value at 0, so these controls accept 0 to 100. The code pointer
// is stored as it is, so the string must outlive the registration; the literals used here do.
Control control(const char* func_name, const char* code)
{
    Control c{};
    std::snprintf(c.func_name, sizeof c.func_name, "%s", func_name);
    c.code = const_cast<char*>(code);
    c.max_value = 100;
    return c;
}

} // namespace

// Two failures go through the C interface: a script that raises while being registered, and a name
// with no function behind it. Each yields one message, in that order, and standard output stays
// empty. Level 0 in error() keeps Lua's position prefix out, so the text can be compared exactly.
TEST(CameraControls, ScriptErrorsAreLoggedAsErrorsNotPrinted)
{
    auto* camera = new VxUsbCameraLib();
    Control controls[] = {control("ok", "function ok(v) end"), control("bad", "error('bad script', 0)")};
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Corvida_registerCtrls(camera, controls, 2));
    EXPECT_EQ(-1, Corvida_setCtrl(camera, "nothing", 1));
    EXPECT_EQ(0, Corvida_setCtrl(camera, "ok", 1));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    ASSERT_EQ(2u, log.messages.size());
    EXPECT_EQ(CORVIDA_LOG_ERROR, log.messages[0].first);
    EXPECT_EQ("bad script\nnothing not a function\n", log.take());
    delete camera;
}

TEST(CameraControls, EachCameraHasItsOwnInterpreter)
{
    auto* a = new VxUsbCameraLib();
    auto* b = new VxUsbCameraLib();
    // Each camera has its own interpreter: globals do not cross.
    Control ca[] = {control("f", "function f(v) seen = (seen or 0) + v end"
                                 "; function g() if seen ~= 3 then error('seen ' .. tostring(seen), 0) end end")};
    Control cb[] = {control("f", "function f(v) end; function g() if seen ~= nil then error('shared', 0) end end")};
    EXPECT_EQ(0, Corvida_registerCtrls(a, ca, 1));
    EXPECT_EQ(0, Corvida_registerCtrls(b, cb, 1));
    // In a, seen starts as nil, so f stores (nil or 0) + 3.0, which Lua treats as equal to the 3
    // that g checks for. Only f has a control record; g is reached as a plain global.
    EXPECT_EQ(0, Corvida_setCtrl(a, "f", 3));
    EXPECT_EQ(0, Corvida_setCtrl(b, "f", 3));
    EXPECT_EQ(0, Corvida_setCtrl(a, "g", 0));
    EXPECT_EQ(0, Corvida_setCtrl(b, "g", 0));
    delete a;
    delete b;
}

TEST(CameraControls, BindingsOfACameraWithoutDeviceReachNoBoard)
{
    // A closed camera has no device: the status comes back, nothing raises.
    auto* camera = new VxUsbCameraLib();
    Control controls[] = {control("f", "function f() s1 = readReg(1); s2 = writeReg(1, 2)"
                                       "; s3 = SendVR(1, 0, 0, 1, {1}); s4 = GetVR(1, 0, 0, 1, {1})"
                                       "; for _, s in ipairs({s1, s2, s3, s4}) do"
                                       "   if s == 0 then error('reported success', 0) end end end")};
    EXPECT_EQ(0, camera->registerCtrls(controls, 1));
    // The script turns a reported success into an error, so 0 is the passing result here, both
    // with the camera passed and with null.
    EXPECT_EQ(0, camera->setCtrl("f", 0, camera));
    EXPECT_EQ(0, camera->setCtrl("f", 0, nullptr));
    delete camera;
}

TEST(CameraControls, CreatingAndDestroyingCamerasKeepsNoInterpreter)
{
    // The sanitizer build's leak check fails this if any state outlives its camera.
    Control controls[] = {control("f", "big = {}; for i = 1, 1000 do big[i] = tostring(i) end; function f() end")};
    // Each round leaves a global table of 1000 strings alive when the camera is deleted, so an
    // interpreter left behind would hold real memory.
    for (int i = 0; i < 50; ++i) {
        auto* camera = new VxUsbCameraLib();
        EXPECT_EQ(0, camera->registerCtrls(controls, 1));
        EXPECT_EQ(0, camera->setCtrl("f", i, camera));
        delete camera;
    }
}
