// Control scripts driving virtual boards through the real libusb: register
// access with the camera's I2C settings, vendor requests with their data, and
// each camera's scripts kept to its own board.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <corvida_sim/virtual_board.hpp>

#include "corvida/config_parser.h"
#include "corvida/corvida.h"

using corvida::sim::BoardConfig;
using corvida::sim::Testbed;
using corvida::sim::TraceEvent;

namespace {

// The configuration text in the last test spells this address out as I2C_ADDR = 0x20, so the two
// have to change together.
constexpr uint8_t kSensor = 0x20;

BoardConfig sensor_board()
{
    BoardConfig config;
    // The device at 0x10 is a bystander: a write that ignores the camera's configured address
    // could land there, and the first test checks that it does not.
    config.i2c_devices = {0x10, kSensor};
    return config;
}

// A small raw-format camera whose sensor sits at `i2c_address`.
void* open_camera(uint32_t index, uint32_t i2c_mode, uint32_t i2c_address = kSensor)
{
    CorvidaCfg cfg{};
    cfg.width = 64;
    cfg.height = 4;
    cfg.bytes_per_pixel = 1;
    cfg.bits_per_pixel = 8;
    cfg.i2c_address = i2c_address;
    cfg.i2c_mode = i2c_mode;
    void* handle = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a failed open the test still goes on with whatever the handle holds.
    EXPECT_EQ(USB_CAMERA_OK, Corvida_open(&handle, &cfg, index));
    return handle;
}

// Stores the `code` pointer without copying the text, so the caller's string must outlive the
// Control. A null `code` is allowed for a control whose function is defined by another control's
// script.
Control control(const char* func_name, const char* code, int64_t min_value, int64_t max_value)
{
    Control c{};
    std::snprintf(c.func_name, sizeof c.func_name, "%s", func_name);
    c.code = const_cast<char*>(code);
    c.min_value = min_value;
    c.max_value = max_value;
    return c;
}

std::vector<TraceEvent> vendor_requests(Testbed& bed, int board)
{
    std::vector<TraceEvent> requests;
    // Bits 5 and 6 of a USB request type tell its class, and 0x40 there means vendor. The
    // direction bit is masked out, so both 0x40 (to the device) and 0xC0 (from it) are kept, while
    // a standard request such as 0x80 gives 0 and is skipped.
    for (const TraceEvent& event : bed.trace(board, TraceEvent::Kind::Control))
        if ((event.request_type & 0x60) == 0x40)
            requests.push_back(event);
    return requests;
}

} // namespace

TEST(ScriptsOnBoard, WriteRegUsesTheCamerasI2cModeAndAddress)
{
    // Rows that share a register expect different values, 0xFF and then 0xFFFF for 0x12, so a
    // value left by an earlier row cannot pass for a new write.
    const struct {
        uint32_t i2c_mode;
        uint8_t write_request;
        uint16_t reg;
        int64_t max_value; // the control's upper limit, also the widest value
    } cases[] = {
        {0, 0xD7, 0x12, 0xFF},     {1, 0xD5, 0x12, 0xFFFF},         {2, 0xE0, 0x3012, 0xFF},
        {3, 0xE1, 0x3012, 0xFFFF}, {4, 0xE5, 0x3012, 0xFFFFFFFFLL},
    };
    Testbed bed;
    bed.add_board(sensor_board());
    // `register` and `status` are Lua globals shared with the "check" script: that one sets
    // `register`, this one leaves `status` for it to test. "apply" must therefore run before
    // "check".
    Control controls[] = {control("apply", "function apply(v) status = writeReg(register, v) end", 0, 0)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.i2c_mode);
        void* camera = open_camera(0, c.i2c_mode);
        controls[0].max_value = c.max_value;
        // The register goes in as a decimal number, so 0x12 becomes "register = 18". This string
        // has to live until the camera is closed, since the Control below only points into it.
        std::string code = "register = " + std::to_string(c.reg) +
                           "\nfunction check(v) local s, r = readReg(register)"
                           " if s ~= 0 or r ~= v or status ~= 0 then error(s .. ' ' .. r) end end";
        // The wide range keeps the expected value from being clamped, even 0xFFFFFFFF in mode 4.
        Control check = control("check", code.c_str(), 0, INT64_MAX);
        EXPECT_EQ(0, Corvida_registerCtrls(camera, &check, 1));
        EXPECT_EQ(0, Corvida_registerCtrls(camera, controls, 1));
        // Drops the traffic of opening and registering, so that the count below covers the one
        // write alone.
        bed.clear_trace();

        // Clamped to the control's limit, then written with the camera's form.
        EXPECT_EQ(0, Corvida_setCtrl(camera, "apply", c.max_value + 1000));
        EXPECT_EQ(uint32_t(c.max_value), bed.board(0).reg(kSensor, c.reg));
        EXPECT_EQ(0u, bed.board(0).reg(0x10, c.reg));
        auto requests = vendor_requests(bed, 0);
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(0x40, requests[0].request_type);
        EXPECT_EQ(c.write_request, requests[0].request);
        // The high byte of the request's value field carries the I2C address, here 0x2000. The low
        // byte is left unchecked.
        EXPECT_EQ(kSensor << 8, requests[0].value & 0xFF00);

        // The script reads the register back in Lua and calls error() on a mismatch; the test
        // counts on that giving a nonzero result here.
        EXPECT_EQ(0, Corvida_setCtrl(camera, "check", c.max_value));
        Corvida_close(camera);
    }
}

TEST(ScriptsOnBoard, VendorRequestsCarryTheScriptsBytes)
{
    Testbed bed;
    BoardConfig config = sensor_board();
    // Two bytes longer than the script asks for, so a reply copied without regard to the requested
    // length would overwrite t[4].
    config.vendor_replies[0xC5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    bed.add_board(config);
    void* camera = open_camera(0, 1);
    // GetVR fills the caller's table in place from index 1, so t[1] to t[3] change and t[4] keeps
    // its 9. SendVR is asked for 4 bytes but given 3.
    Control controls[] = {control("query",
                                  "function query(v)"
                                  "  local t = {0, 0, 0, 9}"
                                  "  local s = GetVR(0xC5, 0x1234, 0x5678, 3, t)"
                                  "  if s ~= 0 or t[1] ~= 0x11 or t[2] ~= 0x22 or t[3] ~= 0x33"
                                  "     or t[4] ~= 9 then error('reply ' .. table.concat(t, ' ')) end"
                                  "  if SendVR(0xC6, 1, 2, 4, {9, 8, 7}) ~= 0 then error('send') end "
                                  "end",
                                  0, 0)};
    EXPECT_EQ(0, Corvida_registerCtrls(camera, controls, 1));
    bed.clear_trace();
    EXPECT_EQ(0, Corvida_setCtrl(camera, "query", 0));

    auto requests = vendor_requests(bed, 0);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0xC0, requests[0].request_type);
    EXPECT_EQ(0xC5, requests[0].request);
    EXPECT_EQ(0x1234, requests[0].value);
    EXPECT_EQ(0x5678, requests[0].index);
    EXPECT_EQ(3, requests[0].length);
    EXPECT_EQ(0x40, requests[1].request_type);
    EXPECT_EQ(0xC6, requests[1].request);
    // The missing fourth byte is sent as zero.
    EXPECT_EQ((std::vector<uint8_t>{9, 8, 7, 0}), requests[1].data);
    Corvida_close(camera);
}

TEST(ScriptsOnBoard, TwoCamerasNeverReachEachOthersBoard)
{
    Testbed bed;
    BoardConfig first = sensor_board(), second = sensor_board();
    // The same request gets a different answer on each board, so "ask" can tell which one replied.
    first.vendor_replies[0xC5] = {1};
    second.vendor_replies[0xC5] = {2};
    bed.add_board(first);
    bed.add_board(second);
    void* a = open_camera(0, 0);
    void* b = open_camera(1, 0);
    const char* code = "function apply(v) writeReg(0x40, v) end\n"
                       "function ask(v) local t = {0}; GetVR(0xC5, 0, 0, 1, t)"
                       "  if t[1] ~= v then error('reply from board ' .. t[1]) end end";
    // "ask" brings no code of its own, as the script of "apply" defines both functions.
    Control controls[] = {control("apply", code, 0, 255), control("ask", nullptr, 0, 255)};
    EXPECT_EQ(0, Corvida_registerCtrls(a, controls, 2));
    EXPECT_EQ(0, Corvida_setCtrl(a, "apply", 0xA));
    bed.clear_trace();

    // b's scripts run before any setCtrl on b: nothing reaches either board.
    Control early[] = {control("apply", "writeReg(0x40, 0xEE); SendVR(0xC6, 0, 0, 1, {1})", 0, 255)};
    EXPECT_EQ(0, Corvida_registerCtrls(b, early, 1));
    EXPECT_TRUE(vendor_requests(bed, 0).empty());
    EXPECT_TRUE(vendor_requests(bed, 1).empty());

    // Registering "apply" again replaces the early script, so the next setCtrl calls the function.
    EXPECT_EQ(0, Corvida_registerCtrls(b, controls, 2));
    EXPECT_EQ(0, Corvida_setCtrl(b, "apply", 0xB));
    EXPECT_EQ(0, Corvida_setCtrl(a, "ask", 1));
    EXPECT_EQ(0, Corvida_setCtrl(b, "ask", 2));
    EXPECT_EQ(0xAu, bed.board(0).reg(kSensor, 0x40));
    EXPECT_EQ(0xBu, bed.board(1).reg(kSensor, 0x40));
    // Counted since the trace was cleared, after a's "apply": board 0 saw only a's "ask", board 1
    // saw b's "apply" and "ask".
    EXPECT_EQ(1u, vendor_requests(bed, 0).size());
    EXPECT_EQ(2u, vendor_requests(bed, 1).size());
    Corvida_close(a);
    Corvida_close(b);
}

TEST(ScriptsOnBoard, ControlsOfAConfigurationFileDriveTheSensor)
{
    // The second control has no code block: its function comes from the first.
    const char* text = "[camera parameter]\nSIZE = 64, 4\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x20\n"
                       "[control parameter]\nMIN_VALUE = 16\nMAX_VALUE = 1023\nDEF = 64\n"
                       "CTRL_NAME = Exposure\nFUNC_NAME = set_exposure\n"
                       "======CODE_BLOCK_START======\n"
                       "function set_exposure(val)\n    writeReg(0x3012, val)\nend\n"
                       "function set_gain(val)\n    local t = {0, 0}\n    GetVR(0xC5, 0, 0, 2, t)\n"
                       "    writeReg(0x305E, val + t[2])\nend\n"
                       "======CODE_BLOCK_END======\n"
                       "[control parameter]\nMIN_VALUE = 0\nMAX_VALUE = 100\nCTRL_NAME = Gain\nFUNC_NAME = set_gain\n";
    // The process id keeps test processes running at the same time from sharing a file.
    std::string path = testing::TempDir() + "corvida_controls_" + std::to_string(::getpid()) + ".cfg";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fputs(text, file);
    std::fclose(file);
    CameraConfig config{};
    ASSERT_EQ(0, corvida_parse_config(path.c_str(), &config));
    std::remove(path.c_str());
    ASSERT_EQ(2u, config.control_count);

    Testbed bed;
    BoardConfig board = sensor_board();
    // Lua counts from 1, so the script's t[2] is the 7.
    board.vendor_replies[0xC5] = {0, 7};
    bed.add_board(board);
    void* camera = open_camera(0, config.camera_param.i2c_mode, config.camera_param.i2c_addr);
    EXPECT_EQ(0, Corvida_registerCtrls(camera, config.controls, config.control_count));
    EXPECT_EQ(0, Corvida_setCtrl(camera, "set_exposure", 5000));
    EXPECT_EQ(0, Corvida_setCtrl(camera, "set_gain", 500));
    EXPECT_EQ(1023u, bed.board(0).reg(kSensor, 0x3012));
    // The value is clamped before the script runs: 500 becomes 100, and the script adds 7. Adding
    // first would give another result.
    EXPECT_EQ(107u, bed.board(0).reg(kSensor, 0x305E));
    Corvida_close(camera);
    // Freed only after the close, because the camera was given controls that belong to this
    // configuration.
    corvida_free_config(&config);
}
