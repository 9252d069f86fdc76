// Bring-up from configuration files on virtual boards through the shipped
// libraries: the requests each board receives, item checks before anything
// is sent, a board refusing a request half-way, choosing boards by index and
// serial number, and controls by name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <libusb.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <corvida_sim/virtual_board.hpp>

#include "corvida/bringup.h"
#include "corvida/log.h"
#include "corvida/pixel_layout.h"
#include "log_capture.h"

using corvida::sim::BoardConfig;
using corvida::sim::ControlFault;
using corvida::sim::LinkSpeed;
using corvida::sim::Testbed;
using corvida::sim::TraceEvent;

namespace {

// Folder of the sample configurations, set by the build. The tests append "/" and the file name
// themselves.
const std::string kConfigs = CORVIDA_CONFIG_DIR;

// One host-to-device request as a board saw it.
struct Request {
    uint8_t request;
    uint16_t value;
    uint16_t index;
    std::vector<uint8_t> data;
    // Lets EXPECT_EQ compare whole vectors of requests, so order, count, both fields and the data
    // bytes must match.
    bool operator==(const Request& o) const
    {
        return request == o.request && value == o.value && index == o.index && data == o.data;
    }
};

// GoogleTest prints a mismatch through this. It finds the operator by the argument's namespace, so
// it has to stay in the same namespace as Request. reg16(0x3012, 0x100) prints as 0xE1(0x1000,
// 0x3012) [ 1 0 ].
std::ostream& operator<<(std::ostream& out, const Request& r)
{
    char text[64];
    std::snprintf(text, sizeof text, "0x%02X(0x%04X, 0x%04X) [", r.request, r.value, r.index);
    out << text;
    // Converted to int because a uint8_t would be printed as a character. The stream is put back
    // to decimal after each byte, so numbers printed later are not shown in hex.
    for (uint8_t b : r.data)
        out << ' ' << std::hex << int(b) << std::dec;
    return out << " ]";
}

// Sensor register writes at I2C address 0x10: 16/16 bits (0xE1) or 16/8 bits (0xE0).
Request reg16(uint16_t reg, uint16_t value) { return {0xE1, 0x1000, reg, {uint8_t(value >> 8), uint8_t(value)}}; }
// Differs from reg16 in the request number and in carrying one data byte. 0x1000 is the I2C
// address 0x10 in the high byte, as deviceField forms it.
Request reg8(uint16_t reg, uint8_t value) { return {0xE0, 0x1000, reg, {value}}; }

// Every host-to-device vendor request except those of opening and closing a
// camera (board logic device at I2C 0x46, clock synchronisation).
std::vector<Request> itemRequests(Testbed& bed, int board)
{
    std::vector<Request> requests;
    for (const TraceEvent& e : bed.trace(board, TraceEvent::Kind::Control)) {
        // Type 0x40 is vendor, host to device; reads have the direction bit set and drop out here.
        // A 0xD7 write is dropped only when its I2C address, the high byte of wValue, is 0x46, so
        // such writes to another device would still show up. A request the board refused is kept
        // as well, which the stall test relies on.
        if (e.request_type != 0x40 || e.request == 0xB1 || (e.request == 0xD7 && (e.value >> 8) == 0x46))
            continue;
        requests.push_back({e.request, e.value, e.index, e.data});
    }
    return requests;
}

// The simulator's default board. The expectations below give it variant 1, and the search-path
// test finds its file by the ids 52cb-52cb.
BoardConfig generation2() { return BoardConfig{}; }

// The link speed picks the variant whose sections apply: High takes the [dev3][inf2] sections,
// Super the [dev3][inf3] ones.
BoardConfig generation3(LinkSpeed speed)
{
    BoardConfig config;
    config.vendor_id = 0x04B4;
    config.product_id = 0x03F1;
    config.speed = speed;
    config.release = 0x0018;
    return config;
}

// Returns the full path, and the caller unlinks it. A second call with the same name in one
// process overwrites the first file, so files needed at the same time must have different names.
std::string writeFile(const std::string& name, const std::string& text)
{
    // Unique per process: other runs of these tests may share the folder.
    std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    return path;
}

// The board learns of a close asynchronously; waits up to two seconds.
bool closedSoon(const corvida::sim::Board& board)
{
    // 200 rounds of 10 ms make the two seconds. The state is read once more after the loop, so a
    // close during the last pause still counts.
    for (int i = 0; i < 200 && board.is_open(); ++i)
        usleep(10000);
    return !board.is_open();
}

const std::string kCamera = "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n";

} // namespace

// Opens each sample file on a board and compares the complete list of requests received, so a
// missing, extra or reordered item fails. The same VGA file runs on three boards to show that only
// the sections meant for each one are applied.
TEST(BringupOnBoard, SampleConfigurationsSendExactlyTheirItemsForTheBoard)
{
    const std::vector<Request> vga_common_head = {{0xF6, 0, 0, {0x03, 0x04, 0x0C}}};
    const std::vector<Request> vga_registers = {reg16(0x301A, 1),    reg16(0x301A, 0), reg16(0x3012, 0x100),
                                                reg16(0x305E, 0x10), reg16(0x0070, 0), reg16(0x301A, 4)};
    // Builds the expected list of the VGA file: the common board request, the 0xF5 request whose
    // wValue is the variant, the common registers, then the variant's own registers. The order
    // matters, as a variant's items follow the common ones of the same kind.
    auto vga = [&](uint16_t variant, std::vector<Request> tail) {
        std::vector<Request> all = vga_common_head;
        all.push_back({0xF5, variant, 0, {}});
        all.insert(all.end(), vga_registers.begin(), vga_registers.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The variant is 1 for generation 2, 2 for generation 3 on USB 2, and 3 on USB 3. The JPEG
    // file's registers take 8-bit values, hence reg8 there and reg16 in the other files.
    const struct {
        const char* file;
        BoardConfig board;
        std::vector<Request> expected;
    } cases[] = {
        {"vga-raw8.cfg", generation2(), vga(1, {})},
        {"vga-raw8.cfg", generation3(LinkSpeed::Super), vga(3, {reg16(0x3028, 1)})},
        {"vga-raw8.cfg", generation3(LinkSpeed::High), vga(2, {reg16(0x3028, 0)})},
        {"fhd-raw16.cfg",
         generation3(LinkSpeed::Super),
         {{0xF6, 0, 0, {0x03, 0x10, 0x0C}},
          {0xF5, 3, 0, {}},
          {0xF4, 0, 0, {0x00, 0x40}},
          reg16(0x301A, 1),
          reg16(0x301A, 0),
          reg16(0x3012, 0x100),
          reg16(0x305E, 0x10),
          reg16(0x0070, 0),
          reg16(0x3002, 0),
          reg16(0x3004, 0),
          reg16(0x3006, 0x437),
          reg16(0x3008, 0x77F),
          reg16(0x301A, 4),
          reg16(0x3028, 1)}},
        {"hd-jpeg.cfg",
         generation3(LinkSpeed::High),
         {{0xF6, 0, 0, {0x05, 0x08, 0x0C}},
          {0xF5, 2, 0, {}},
          reg8(0x3008, 0x82),
          reg8(0x3008, 0x02),
          reg8(0x4407, 0x04),
          reg8(0x3500, 0x00),
          reg8(0x3501, 0x40),
          reg8(0x350B, 0x10),
          reg8(0x0070, 0x00),
          reg8(0x3008, 0x00),
          reg8(0x3035, 0x21)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " on product " + std::to_string(c.board.product_id) +
                     (c.board.speed == LinkSpeed::Super ? " USB 3" : " USB 2"));
        // A new testbed for each case, so the trace starts empty and the board under test has
        // index 0.
        Testbed bed;
        bed.add_board(c.board);
        void* camera = nullptr;
        CorvidaBringupError error;
        const std::string path = kConfigs + "/" + c.file;
        // An assertion rather than an expectation, because everything after it needs an open
        // camera.
        ASSERT_EQ(0, Corvida_openConfigFile(&camera, path.c_str(), 0, &error)) << error.message;
        ASSERT_NE(nullptr, camera);
        // A successful open must also leave the error record cleared, not merely return 0; the
        // record is not initialised by the test.
        EXPECT_EQ(0, error.status);
        EXPECT_STREQ("", error.message);
        EXPECT_EQ(0u, error.failed_controls);
        EXPECT_EQ(c.expected, itemRequests(bed, 0));

        const CameraConfig* config = Corvida_getConfig(camera);
        ASSERT_NE(nullptr, config);
        CorvidaCfg cfg{};
        ASSERT_EQ(0, Corvida_getSensorCfg(camera, &cfg));
        EXPECT_EQ(config->camera_param.width, cfg.width);
        const Control* controls = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(0, Corvida_getControls(camera, &controls, &count));
        EXPECT_EQ(config->control_count, count);
        // Compares pointers, not contents: the controls handed out are the very array in the
        // camera's configuration, not a copy of it.
        EXPECT_EQ(config->controls, controls);
        Corvida_close(camera);
        // Checked inside the loop while the testbed still exists, since the board goes away with
        // it at the end of the case.
        EXPECT_TRUE(closedSoon(bed.board(0)));
    }
}

// Sets controls through either of their names and checks two results against each other: the value
// reported back, and the value that the control's script really wrote to the board's register.
TEST(BringupOnBoard, ControlsAreSetByNameClampedAndReportTheAppliedValue)
{
    Testbed bed;
    bed.add_board();
    void* camera = nullptr;
    CorvidaBringupError error;
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, (kConfigs + "/vga-raw8.cfg").c_str(), 0, &error)) << error.message;
    // Values outside the control's range are clamped instead of refused: 5000 is applied as 1000
    // and -4 as 0, and each call still returns 0.
    const struct {
        const char* name;
        int64_t value;
        int64_t applied;
        uint16_t reg;
    } cases[] = {
        {"setExposure", 300, 300, 0x3012}, // FUNC_NAME
        {"EXPOSURE", 5000, 1000, 0x3012},  // CTRL_NAME, any case; above MAX_VALUE
        {"setgain", -4, 0, 0x305E},        // FUNC_NAME, any case; below MIN_VALUE
        {"test pattern", 7, 7, 0x0070},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no case expects, so a call that forgets to report the applied
        // value is noticed.
        int64_t applied = -1;
        EXPECT_EQ(0, Corvida_setCtrlByName(camera, c.name, c.value, &applied));
        EXPECT_EQ(c.applied, applied);
        // Reads the virtual board's own register at I2C address 0x10, so the check does not depend
        // on the library's account of what it wrote.
        EXPECT_EQ(uint32_t(c.applied), bed.board(0).reg(0x10, c.reg));
    }
    // An unknown name must leave the caller's variable alone; 42 surviving the call shows it.
    int64_t applied = 42;
    EXPECT_EQ(CORVIDA_BRINGUP_NO_CONTROL, Corvida_setCtrlByName(camera, "focus", 1, &applied));
    EXPECT_EQ(42, applied);
    // The applied value is optional, so a null pointer has to be accepted.
    EXPECT_EQ(0, Corvida_setCtrlByName(camera, "Gain", 3, nullptr));
    Corvida_close(camera);
}

// Separates two kinds of script failure. One script does not compile and is counted while the file
// is opened; the other loads well and fails only when its control is set. Neither stops the open
// from succeeding.
TEST(BringupOnBoard, AControlWhoseScriptFailsIsReported)
{
    Testbed bed;
    bed.add_board();
    // setBroken raises its error when called; the level 0 keeps Lua from putting a position in
    // front of the text. setSyntax lacks the closing parenthesis of its parameter list and so
    // cannot be loaded.
    const std::string path = writeFile(
        "script.cfg", kCamera + "[control parameter]\nMIN_VALUE = 0\nMAX_VALUE = 9\nFUNC_NAME = setBroken\n"
                                "======CODE_BLOCK_START======\nfunction setBroken(v) error('sensor refused', 0) end\n"
                                "======CODE_BLOCK_END======\n"
                                "[control parameter]\nFUNC_NAME = setSyntax\n"
                                "======CODE_BLOCK_START======\nfunction setSyntax(v\n"
                                "======CODE_BLOCK_END======\n");
    // Must exist before the open, because the load failure is logged during it. The text is taken
    // only after the control was set, so it holds both messages.
    LogCapture log;
    void* camera = nullptr;
    CorvidaBringupError error;
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, path.c_str(), 0, &error)) << error.message;
    // Only setSyntax counts here: setBroken has loaded and fails later, with the script error
    // checked on the next line.
    EXPECT_EQ(1u, error.failed_controls);
    EXPECT_EQ(CORVIDA_BRINGUP_SCRIPT_ERROR, Corvida_setCtrlByName(camera, "setBroken", 3, nullptr));
    const std::string messages = log.take();
    EXPECT_NE(std::string::npos, messages.find("sensor refused")) << messages;
    EXPECT_NE(std::string::npos, messages.find(path + ": 1 control script failed to load")) << messages;
    Corvida_close(camera);
    unlink(path.c_str());
}

// The items are checked as a whole before sending starts. The bad register comes last, after a
// valid vendor request, a valid register and a delay, and yet the board must not see the valid
// ones either.
TEST(BringupOnBoard, AnInvalidItemStopsEverythingBeforeTheFirstRequest)
{
    Testbed bed;
    bed.add_board();
    const std::string path = writeFile("invalid-item.cfg", kCamera + "[board parameter]\n"
                                                                     "VRCMD = 0xF6, 0x0000, 0x0000, 1, 0x03\n"
                                                                     "[register parameter]\n"
                                                                     "REG = 0x301A, 0x0001\n"
                                                                     "DELAY = 10\n"
                                                                     "REG = 0x13012, 0x10100\n");
    // A pointer that is neither null nor a camera, so the later check proves that the failing open
    // itself wrote null.
    void* camera = reinterpret_cast<void*>(1);
    CorvidaBringupError error;
    EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, Corvida_openConfigFile(&camera, path.c_str(), 0, &error));
    EXPECT_EQ(nullptr, camera);
    EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, error.status);
    EXPECT_EQ(11, error.line);
    EXPECT_EQ(CORVIDA_SECTION_REGISTER, error.section);
    EXPECT_STREQ("REG", error.key);
    // A result of 0 from rfind means that the message begins with this text and does not repeat it
    // later on.
    EXPECT_EQ(0u, std::string(error.message).rfind(path + ":11: [register parameter] REG = 0x13012, 0x10100: "))
        << error.message;
    EXPECT_TRUE(itemRequests(bed, 0).empty());
    // The failure must also let go of the board, as the caller received no camera to close.
    EXPECT_TRUE(closedSoon(bed.board(0)));

    // Items for other boards are not checked: a generation-2 board ignores
    // a bad item of a generation-3 section.
    const std::string other = writeFile("other-variant.cfg", kCamera + "[register parameter][dev3][inf3]\n"
                                                                       "REG = -1, -1\n"
                                                                       "[register parameter]\n"
                                                                       "REG = 0x301A, 0x0001\n");
    // The bad item sits in a [dev3][inf3] section and the board is of generation 2, so the open
    // succeeds and sends the one common register.
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, other.c_str(), 0, &error)) << error.message;
    EXPECT_EQ(std::vector<Request>{reg16(0x301A, 1)}, itemRequests(bed, 0));
    Corvida_close(camera);
    unlink(path.c_str());
    unlink(other.c_str());
}

// One register write is refused by the board, first while a file is being opened and then while a
// parsed configuration is applied to an open camera. Both must stop at that write, but only the
// first closes the camera.
TEST(BringupOnBoard, ABoardRefusingARequestHalfWayGetsNothingAfterIt)
{
    Testbed bed;
    BoardConfig board;
    // The fault picks out the 16/16 write to register 0x3012: request 0xE1 with the register
    // address in wIndex. Writes with the same request to other registers still work. A stalled
    // control transfer reaches libusb users as LIBUSB_ERROR_PIPE.
    ControlFault stall;
    stall.request = 0xE1;
    stall.index = 0x3012;
    board.control_faults.push_back(stall);
    bed.add_board(board);
    const std::string path = kConfigs + "/vga-raw8.cfg";
    void* camera = nullptr;
    CorvidaBringupError error;
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_openConfigFile(&camera, path.c_str(), 0, &error));
    EXPECT_EQ(nullptr, camera);
    // The line within the sample file itself. Adding or removing lines above that item in
    // vga-raw8.cfg means changing the number here and in the message below.
    EXPECT_EQ(42, error.line); // REG = 0x3012, 0x0100 ; exposure
    EXPECT_EQ(CORVIDA_SECTION_REGISTER, error.section);
    EXPECT_STREQ("REG", error.key);
    EXPECT_EQ(LIBUSB_ERROR_PIPE, error.usb_error);
    const std::string message = error.message;
    EXPECT_EQ(0u, message.rfind(path + ":42: [register parameter] REG = 0x3012, 0x100 failed: ")) << message;
    EXPECT_NE(std::string::npos, message.find("LIBUSB_ERROR_PIPE")) << message;
    // The refused write is the last entry, since the board saw it before stalling. The file's
    // later registers 0x305E, 0x0070 and the final 0x301A must be absent.
    const std::vector<Request> sent = {
        {0xF6, 0, 0, {0x03, 0x04, 0x0C}}, {0xF5, 1, 0, {}}, reg16(0x301A, 1), reg16(0x301A, 0), reg16(0x3012, 0x100)};
    EXPECT_EQ(sent, itemRequests(bed, 0));
    EXPECT_TRUE(closedSoon(bed.board(0)));

    // Applied to a camera the application opened, the camera stays open and
    // usable.
    CameraConfig config{};
    // The parsed configuration is owned by the test and released with corvida_free_config at the
    // end, after the camera is closed.
    ASSERT_EQ(0, corvida_parse_config(path.c_str(), &config));
    CorvidaCfg cfg{};
    ASSERT_EQ(0, Corvida_cfgFromConfig(&config.camera_param, &cfg));
    ASSERT_EQ(0, Corvida_open(&camera, &cfg, 0));
    // The failed open above left the same five requests in the trace; without clearing, the
    // comparison below would see them twice.
    bed.clear_trace();
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_applyConfig(camera, &config, &error));
    // A parsed configuration is applied without a file to point to, so the line is 0 and the
    // message names the item by number. That number is not the count of requests sent: the refused
    // write is the fifth request but item 9.
    EXPECT_EQ(0, error.line);
    EXPECT_EQ(0u, std::string(error.message).rfind("item 9: [register parameter] REG = 0x3012, 0x100 failed: "))
        << error.message;
    EXPECT_EQ(sent, itemRequests(bed, 0));
    // Register 0x305E does not match the fault, so this write shows that the camera still works
    // after the refusal.
    EXPECT_EQ(0, Corvida_writeSensorReg(camera, 0x305E, 0x22));
    EXPECT_EQ(0x22u, bed.board(0).reg(0x10, 0x305E));
    int code = 0;
    const char* name = nullptr;
    const char* text = nullptr;
    EXPECT_EQ(0, Corvida_getLastUsbError(camera, &code, &name, &text));
    // The write that succeeded in between has not cleared the error, because the link stores
    // negative codes only.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, code);
    EXPECT_STREQ("LIBUSB_ERROR_PIPE", name);
    EXPECT_NE(nullptr, text);
    Corvida_close(camera);
    corvida_free_config(&config);
}

// Lines of more than 250 characters must be neither cut nor counted twice. The first file ends in
// a bad item to test the line number; the second is the same without it, to test what is sent.
TEST(BringupOnBoard, LongLinesAreReadWhole)
{
    Testbed bed;
    bed.add_board();
    // After the five camera lines come the section on 6, the long comment on 7, two long items on
    // 8 and 9, and the bad item on 10. If a long line were split, the number reported would be
    // higher.
    const std::string path =
        writeFile("long-lines.cfg", kCamera +
                                        "[register parameter]\n"
                                        // A comment whose tail would read as an item if it were cut.
                                        "; " +
                                        std::string(240, '-') +
                                        " REG = 0x301A, 0x1\n"
                                        // An item line with a long comment after its values.
                                        "REG = 0x3012, 0x0100 ; " +
                                        std::string(300, '.') +
                                        "\n"
                                        // Values far into the line.
                                        "REG = " +
                                        std::string(250, ' ') +
                                        "0x305E, 0x0010\n"
                                        "REG = 0x13012, 0x10100\n");
    void* camera = nullptr;
    CorvidaBringupError error;
    // The bad item is named by its physical line: long lines count once.
    EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, Corvida_openConfigFile(&camera, path.c_str(), 0, &error));
    EXPECT_EQ(10, error.line) << error.message;
    EXPECT_TRUE(itemRequests(bed, 0).empty());

    const std::string good = writeFile("long-lines-good.cfg", kCamera +
                                                                  "[register parameter]\n"
                                                                  "; " +
                                                                  std::string(240, '-') +
                                                                  " REG = 0x301A, 0x1\n"
                                                                  "REG = 0x3012, 0x0100 ; " +
                                                                  std::string(300, '.') +
                                                                  "\n"
                                                                  "REG = " +
                                                                  std::string(250, ' ') + "0x305E, 0x0010\n");
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, good.c_str(), 0, &error)) << error.message;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma between the two requests would otherwise split the macro's argument.
    EXPECT_EQ((std::vector<Request>{reg16(0x3012, 0x100), reg16(0x305E, 0x10)}), itemRequests(bed, 0));
    // Had the end of the comment been read as an item, this register would hold 1.
    EXPECT_EQ(0u, bed.board(0).reg(0x10, 0x301A));
    Corvida_close(camera);
    unlink(path.c_str());
    unlink(good.c_str());
}

// FRAME_RATE of a board variant's camera section: a board of that variant
// gets it, the others the common one (none without it).
TEST(BringupOnBoard, EachBoardGetsTheFrameRateOfItsLink)
{
    // The common rate is 30, and the USB 2 variant of generation 3 overrides it. The second file
    // below has no common rate, so a board of another variant is left without one.
    const std::string path =
        writeFile("rates.cfg", kCamera + "FRAME_RATE = 30\n[camera parameter][dev3][inf2]\nFRAME_RATE = 30000/2002\n");
    const std::string only_usb2 =
        writeFile("usb2-rate.cfg", kCamera + "[camera parameter][dev3][inf2]\nFRAME_RATE = 12.5\n");
    // Rates are expected as written and not reduced: 30000/2002 stays as it is and 12.5 becomes
    // 125/10. No rate reads as 0/1. `file` is a reference, so both path strings must outlive the
    // table.
    const struct {
        const char* name;
        BoardConfig board;
        const std::string& file;
        uint32_t num, den;
    } cases[] = {
        {"generation 3, USB 2", generation3(LinkSpeed::High), path, 30000, 2002},
        {"generation 3, USB 3", generation3(LinkSpeed::Super), path, 30, 1},
        {"generation 2", generation2(), path, 30, 1},
        {"USB 2 only, on USB 2", generation3(LinkSpeed::High), only_usb2, 125, 10},
        {"USB 2 only, on USB 3", generation3(LinkSpeed::Super), only_usb2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed bed;
        bed.add_board(c.board);
        void* camera = nullptr;
        CorvidaBringupError error;
        ASSERT_EQ(0, Corvida_openConfigFile(&camera, c.file.c_str(), 0, &error)) << error.message;
        // 99 is not expected in any case, so an output that was left unwritten shows up.
        uint32_t num = 99, den = 99;
        EXPECT_EQ(0, Corvida_getFrameRate(camera, &num, &den));
        EXPECT_EQ(c.num, num);
        EXPECT_EQ(c.den, den);
        Corvida_close(camera);
    }
    // Removed after the loop only, because several cases share each file.
    unlink(path.c_str());
    unlink(only_usb2.c_str());
}

// Each case is a file that cannot be used, with the status, line and part of the message it must
// give. All of them run on one board, which must receive no item and be closed again after each.
TEST(BringupOnBoard, BadFilesFailClearlyAndLeaveNothingOpen)
{
    const std::string missing = testing::TempDir() + "no-such-file.cfg";
    const struct {
        const char* name;
        std::string text; // empty: the file does not exist
        int status;
        int line;
        const char* message; // part of the message
    } cases[] = {
        {"missing", "", CORVIDA_BRINGUP_FILE_ERROR, 0, "cannot read the configuration file"},
        {"syntax", kCamera + "[register parameter\nREG = 1, 2\n", CORVIDA_BRINGUP_SYNTAX_ERROR, 6,
         ":6: a line of the configuration file could not be read (first line in error): [register parameter"},
        {"no size", "[camera parameter]\nBIT_WIDTH = 8\n", CORVIDA_BRINGUP_GEOMETRY_ERROR, 0, "SIZE = 0, 0"},
        // Values that do not read as written: named as the file has them.
        {"unreadable", "[camera parameter]\nBIT_WIDTH = 8\nSIZE = 640, abc\n", CORVIDA_BRINGUP_SYNTAX_ERROR, 3,
         ":3: SIZE: 'abc' is not a number; it reads as 0: SIZE = 640, abc"},
        {"misread", kCamera + "[register parameter]\nREG = 0x3012, 0x1OO\n", CORVIDA_BRINGUP_SYNTAX_ERROR, 7,
         "REG: '0x1OO': only 1 is read: REG = 0x3012, 0x1OO"},
        {"too few", kCamera + "[board parameter]\nVRCMD = 0xF5, 1\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "needs at least REQUEST, VALUE, INDEX"},
        {"too many", kCamera + "[register parameter]\nREG = 1, 2, 3, 4\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "needs REGISTER, VALUE"},
        {"negative", kCamera + "[register parameter]\nREG = -1, -1\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "REGISTER must be 0..0xFFFF"},
        {"wide value", kCamera + "[register parameter]\nREG = 0x3012, 0x10000\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "VALUE must be 0..0xFFFF"},
        {"long delay", kCamera + "[register parameter]\nDELAY = 70000\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "at most 60000"},
        {"long request", kCamera + "[board parameter]\nVRCMD = 0xF6, 0, 0, 13\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "LENGTH must be at most 12"},
        {"no mode", "[camera parameter]\nSIZE = 64, 48\nI2C_MODE = 9\n[register parameter]\nREG = 1, 2\n",
         CORVIDA_BRINGUP_ITEM_ERROR, 5, "I2C_MODE 9"},
        {"variant rate", kCamera + "[camera parameter][dev3][inf2]\nFRAME_RATE = fast\n", CORVIDA_BRINGUP_ITEM_ERROR, 7,
         "FRAME_RATE of [camera parameter][dev3][inf2] is not a frame rate"},
    };
    Testbed bed;
    bed.add_board();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files share one name, so each case writes its own and removes it at the end of the
        // round.
        const std::string path = c.text.empty() ? missing : writeFile("bad.cfg", c.text);
        // Starts as a non-null value, so that the null expected below must come from the call.
        void* camera = reinterpret_cast<void*>(1);
        CorvidaBringupError error;
        EXPECT_EQ(c.status, Corvida_openConfigFile(&camera, path.c_str(), 0, &error));
        EXPECT_EQ(nullptr, camera);
        EXPECT_EQ(c.status, error.status);
        EXPECT_EQ(c.line, error.line);
        EXPECT_NE(std::string::npos, std::string(error.message).find(c.message)) << error.message;
        // With position 0 given, rfind tries the start of the message only: each message has to
        // begin with the path of the file.
        EXPECT_EQ(0u, std::string(error.message).rfind(path, 0)) << error.message;
        // The trace is not cleared between cases, so a request sent by an earlier case would fail
        // the later ones as well.
        EXPECT_TRUE(itemRequests(bed, 0).empty());
        EXPECT_TRUE(closedSoon(bed.board(0)));
        // A null error record is allowed.
        EXPECT_EQ(c.status, Corvida_openConfigFile(&camera, path.c_str(), 0, nullptr));
        // The missing file was never created, so there is nothing to remove.
        if (!c.text.empty())
            unlink(path.c_str());
    }
}

// Waiting for a board: found at once when it is there, after its arrival
// when it comes later, and given up at the time-out or a stop.
TEST(BringupOnBoard, WaitingForABoardEndsWithItsArrivalATimeOutOrAStop)
{
    Testbed bed;
    BoardConfig a;
    a.serial = "WAIT-A";
    bed.add_board(a);
    // The first field is the time-out, the last two are a stop function and its argument. Both are
    // null here, so only an arrival, the time-out or an interrupt after the mark can end the wait.
    const CorvidaBoardWait brief = {100, Corvida_interruptMark(), nullptr, nullptr};
    // The result is the index of the board found, or an error code. A serial number decides alone:
    // WAIT-B, asked for below with index 0 as well, is reported at index 1 once it is plugged in.
    EXPECT_EQ(0, Corvida_waitForBoard("WAIT-A", 0, &brief));
    EXPECT_EQ(0, Corvida_waitForBoard(nullptr, CORVIDA_BRINGUP_ANY_BOARD, &brief));
    EXPECT_EQ(CORVIDA_BRINGUP_NO_BOARD, Corvida_waitForBoard("WAIT-B", 0, &brief));
    // One board is present and has index 0, so index 1 is not there yet and the wait runs out.
    EXPECT_EQ(CORVIDA_BRINGUP_NO_BOARD, Corvida_waitForBoard(nullptr, 1, &brief));

    std::atomic<bool> stop{false};
    // A time-out of -1 sets no limit, so this wait depends on the stop function. The lambda
    // captures nothing, which lets it convert to a plain function pointer; the flag reaches it
    // through the last field.
    const CorvidaBoardWait stoppable = {
        -1, Corvida_interruptMark(), [](void* user) { return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0; },
        &stop};
    // The pause makes it likely that the wait has begun before the flag changes, so the stop
    // function has to be asked again during the wait and not just at its start.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_EQ(CORVIDA_BRINGUP_INTERRUPTED, Corvida_waitForBoard("WAIT-B", 0, &stoppable));
    stopper.join();

    // A board plugged in while the open waits is brought up.
    const std::string path = writeFile("wait.cfg", kCamera);
    BoardConfig b;
    b.serial = "WAIT-B";
    // The board is added while the main thread is inside the open call, which must notice the
    // arrival by itself.
    std::thread plugger([&bed, &b] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bed.add_board(b);
    });
    void* camera = nullptr;
    CorvidaBringupError error;
    // A generous limit, so that a slow host does not run out of time. The open returns once the
    // board has arrived and is set up, not at the end of the limit.
    const CorvidaBoardWait patient = {20000, Corvida_interruptMark(), nullptr, nullptr};
    const int status = Corvida_openConfigFileWaiting(&camera, path.c_str(), 0, "WAIT-B", 0, &patient, &error);
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    plugger.join();
    ASSERT_EQ(0, status) << error.message;
    EXPECT_EQ(1, Corvida_waitForBoard("WAIT-B", 0, &brief));
    Corvida_close(camera);
    unlink(path.c_str());
}

// Three boards get the same file in turn, chosen by serial number, by index or as whichever is
// free. The trace of each board shows which one was really used.
TEST(BringupOnBoard, BoardsAreChosenByIndexOrSerialNumber)
{
    Testbed bed;
    BoardConfig a;
    a.serial = "CAM-A";
    BoardConfig b;
    // The length is given because these bytes are not meant as text. The board has to be asked for
    // by the hex form built below.
    b.serial = std::string("\x01\xFE", 2); // not text: named by its hex digits
    BoardConfig c;
    c.serial = "CAM-C";
    bed.add_board(a);
    bed.add_board(b);
    bed.add_board(c);
    const std::string path = writeFile("serial.cfg", kCamera + "[register parameter]\nREG = 0x301A, 0x0001\n");
    const std::vector<Request> sent = {reg16(0x301A, 1)};

    void* camera = nullptr;
    CorvidaBringupError error;
    ASSERT_EQ(0, Corvida_openConfigFileBySerial(&camera, path.c_str(), "CAM-C", &error)) << error.message;
    // Board 0 must have stayed untouched while board 2 was set up.
    EXPECT_TRUE(itemRequests(bed, 0).empty());
    EXPECT_EQ(sent, itemRequests(bed, 2));
    Corvida_close(camera);

    // A serial number is 16 bytes, so its hex form has 32 digits: 01fe for the two bytes set and
    // 28 zeros for the remaining 14.
    const std::string hex = "01fe" + std::string(28, '0');
    ASSERT_EQ(0, Corvida_openConfigFileBySerial(&camera, path.c_str(), hex.c_str(), &error)) << error.message;
    EXPECT_EQ(sent, itemRequests(bed, 1));
    Corvida_close(camera);

    // Serial numbers must match in full: "CAM-" begins two of the real ones and still finds no
    // board.
    for (const char* serial : {"CAM-B", "CAM-", ""}) {
        SCOPED_TRACE(serial);
        EXPECT_EQ(CORVIDA_BRINGUP_NO_BOARD, Corvida_openConfigFileBySerial(&camera, path.c_str(), serial, &error));
        EXPECT_EQ(nullptr, camera);
        EXPECT_NE(std::string::npos, std::string(error.message).find(serial)) << error.message;
    }
    // With three boards the indexes run from 0 to 2, so 3 is the first one out of range. The
    // message also says how many were found.
    EXPECT_EQ(CORVIDA_BRINGUP_NO_BOARD, Corvida_openConfigFile(&camera, path.c_str(), 3, &error));
    EXPECT_STREQ("no camera board at index 3 (3 found)", error.message);

    // Boards 1 and 2 still hold the requests of the opens by serial number, which would add to the
    // lists compared next.
    bed.clear_trace();
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, path.c_str(), 1, &error)) << error.message;
    EXPECT_EQ(sent, itemRequests(bed, 1));
    Corvida_close(camera);
    // No board is open at this point, so the free choice falls on the first, index 0.
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, path.c_str(), CORVIDA_BRINGUP_ANY_BOARD, &error)) << error.message;
    EXPECT_EQ(sent, itemRequests(bed, 0));
    Corvida_close(camera);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(closedSoon(bed.board(i))) << i;
    unlink(path.c_str());
}

// With the skip flag the file's registers and board requests are left out, while its controls can
// still be used.
TEST(BringupOnBoard, SkippingItemsStillRegistersTheControls)
{
    Testbed bed;
    bed.add_board();
    void* camera = nullptr;
    CorvidaBringupError error;
    ASSERT_EQ(0, Corvida_openConfigFileEx(&camera, (kConfigs + "/vga-raw8.cfg").c_str(), 0, nullptr,
                                          CORVIDA_BRINGUP_SKIP_ITEMS, &error))
        << error.message;
    EXPECT_TRUE(itemRequests(bed, 0).empty());
    EXPECT_EQ(0, Corvida_setCtrlByName(camera, "Exposure", 12, nullptr));
    // The control's own write is the first and only item request on the board, which shows that
    // the script was loaded although the items were not sent.
    EXPECT_EQ(std::vector<Request>{reg16(0x3012, 12)}, itemRequests(bed, 0));
    Corvida_close(camera);
}

// A board that cannot be opened is tried through both ways in. They keep the cause in different
// places: a plain open in the camera it leaves behind, an open from a file in the error record.
TEST(BringupOnBoard, TheCauseOfAFailedOpenIsKept)
{
    Testbed bed;
    BoardConfig board;
    board.openable = false;
    bed.add_board(board);

    void* camera = nullptr;
    // Only the frame size and the bytes per pixel are filled in; the other fields stay zero, as
    // the open is meant to fail at the board.
    CorvidaCfg cfg{};
    cfg.width = 64;
    cfg.height = 48;
    cfg.bytes_per_pixel = 1;
    EXPECT_NE(0, Corvida_open(&camera, &cfg, 0));
    // Starts at a positive number, which a libusb error cannot be.
    int code = 1;
    const char* name = nullptr;
    // This returns 0 although the open failed, so the camera pointer is still usable for asking
    // the cause. The text is not wanted here, and null is accepted for it.
    EXPECT_EQ(0, Corvida_getLastUsbError(camera, &code, &name, nullptr));
    EXPECT_EQ(LIBUSB_ERROR_IO, code);
    EXPECT_STREQ("LIBUSB_ERROR_IO", name);
    // The camera of a failed plain open still has to be closed by the caller, unlike below, where
    // the pointer comes back null.
    Corvida_close(camera);
    EXPECT_EQ(USB_CAMERA_USB_ERROR, Corvida_getLastUsbError(nullptr, &code, &name, nullptr));

    CorvidaBringupError error;
    EXPECT_EQ(USB_CAMERA_USB_ERROR, Corvida_openConfigFile(&camera, (kConfigs + "/vga-raw8.cfg").c_str(), 0, &error));
    EXPECT_EQ(nullptr, camera);
    EXPECT_EQ(LIBUSB_ERROR_IO, error.usb_error);
    EXPECT_NE(std::string::npos, std::string(error.message).find("LIBUSB_ERROR_IO")) << error.message;
}

// Without a file, each board gets its own from the search path: by serial
// number first, then by product id; a board without one is named with what
// was looked for.
TEST(BringupOnBoard, BoardsFindTheirFilesOnTheSearchPath)
{
    Testbed bed;
    BoardConfig a;
    a.serial = "FIND-A";
    BoardConfig b;
    b.serial = "FIND-B";
    // The third board has neither a file of its own nor one for its product, so it serves as the
    // case in which nothing is found.
    BoardConfig c = generation3(LinkSpeed::High);
    c.product_id = 0x02F1; // no sample configuration is named for it
    c.serial = "FIND-C";
    bed.add_board(a);
    bed.add_board(b);
    bed.add_board(c);
    const std::string folder = testing::TempDir() + "search-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0755);
    // Board B could use both files, its own and the product's. They write different values to
    // register 0x3000, 2 and 1, so the value received tells which file was chosen.
    const std::string own = folder + "/FIND-B.cfg";
    const std::string product = folder + "/52cb-52cb.cfg";
    FILE* f = std::fopen(own.c_str(), "w");
    std::fputs((kCamera + "[register parameter]\nREG = 0x3000, 0x0002\n").c_str(), f);
    std::fclose(f);
    f = std::fopen(product.c_str(), "w");
    std::fputs((kCamera + "[register parameter]\nREG = 0x3000, 0x0001\n").c_str(), f);
    std::fclose(f);
    // Has to be set before the first open without a file. It holds for the whole process, so it is
    // removed at the end to keep it from later tests.
    setenv("CORVIDA_CONFIG_PATH", folder.c_str(), 1);

    void* camera = nullptr;
    CorvidaBringupError error;
    ASSERT_EQ(0, Corvida_openConfigFileBySerial(&camera, nullptr, "FIND-B", &error)) << error.message;
    EXPECT_EQ(std::vector<Request>{reg16(0x3000, 2)}, itemRequests(bed, 1));
    Corvida_close(camera);
    // Board A has no file under its serial number and falls back to the one named by its vendor
    // and product ids, which writes 1.
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, nullptr, 0, &error)) << error.message;
    EXPECT_EQ(std::vector<Request>{reg16(0x3000, 1)}, itemRequests(bed, 0));
    Corvida_close(camera);

    EXPECT_EQ(CORVIDA_CONFIG_NOT_FOUND, Corvida_openConfigFile(&camera, nullptr, 2, &error));
    EXPECT_EQ(nullptr, camera);
    // The names are listed in the order in which they are tried: the serial number first, then the
    // ids as four hex digits each.
    EXPECT_NE(nullptr, std::strstr(error.message, "FIND-C.cfg, 04b4-02f1.cfg")) << error.message;
    // The board is looked up before its file, so an unknown serial number is reported as a missing
    // board and not as a missing configuration.
    EXPECT_EQ(CORVIDA_BRINGUP_NO_BOARD, Corvida_openConfigFileBySerial(&camera, nullptr, "FIND-X", &error));

    // Any board: the first free one that has a file.
    bed.clear_trace();
    // Keeps board 0 open, so the free choice below has to pass over it and take board B with its
    // own file.
    void* holder = nullptr;
    ASSERT_EQ(0, Corvida_openConfigFile(&holder, nullptr, 0, &error)) << error.message;
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, nullptr, CORVIDA_BRINGUP_ANY_BOARD, &error)) << error.message;
    EXPECT_EQ(std::vector<Request>{reg16(0x3000, 2)}, itemRequests(bed, 1));
    Corvida_close(camera);
    Corvida_close(holder);
    unsetenv("CORVIDA_CONFIG_PATH");
    // Both files go first, because rmdir removes only an empty folder.
    unlink(own.c_str());
    unlink(product.c_str());
    rmdir(folder.c_str());
}

// An interrupt (Ctrl-C in the tool, KeyboardInterrupt in Python) ends a
// bring-up within a second wherever it waits: in a file's long pauses, or
// in a control script's top level that no budget limits. Nothing after the
// interrupted item is sent and the board is closed.
TEST(BringupOnBoard, AnInterruptEndsTheBringupPromptly)
{
    std::string pauses = kCamera + "[register parameter]\nREG = 0x301A, 0x0001\n";
    for (int i = 0; i < 1000; ++i)
        pauses += "DELAY = 60000\n";
    // This register must not arrive: if it did, the interrupt would have ended a pause but not the
    // bring-up.
    pauses += "REG = 0x301A, 0x0004\n";
    const struct {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"a thousand pauses of a minute", pauses, ":8: [register parameter] DELAY = 60000: interrupted"},
        {"a script that loops at its top level",
         kCamera + "[register parameter]\nREG = 0x301A, 0x0001\n[control parameter]\nMIN_VALUE = 0\nMAX_VALUE = "
                   "1\nFUNC_NAME = spin\n"
                   "======CODE_BLOCK_START======\nwhile true do end\n======CODE_BLOCK_END======\n",
         "its controls were registered"}, // interrupted while, or (a busy host) just before
    };
    // The default limits hold for the whole process, so they are saved here and put back at the
    // end. Zeros lift them, which leaves the interrupt as the only way out of the endless loop.
    CorvidaScriptLimits saved{};
    Corvida_getDefaultScriptLimits(&saved);
    const CorvidaScriptLimits unlimited = {0, 0, 0, 0};
    Corvida_setDefaultScriptLimits(&unlimited);
    Testbed bed;
    bed.add_board();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = writeFile("interrupted.cfg", c.text);
        std::atomic<bool> done{false};
        std::atomic<int64_t> first_ns{0};
        // Once the board has the item before the long wait (a busy host may
        // take a while to get there), then again and again, in case the wait
        // had not begun at the first.
        std::thread interrupter([&] {
            // Gives up after 1000 rounds of 10 ms, about ten seconds, or as soon as the open has
            // returned, so the thread cannot hang when the register is not sent.
            for (int i = 0; i < 1000 && !done && itemRequests(bed, 0).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Taken just before the first interrupt, so the time the host needed to reach the wait
            // is not held against the bring-up.
            first_ns = std::chrono::steady_clock::now().time_since_epoch().count();
            while (!done) {
                Corvida_interruptScripts();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        void* camera = reinterpret_cast<void*>(1);
        CorvidaBringupError error;
        const int status = Corvida_openConfigFile(&camera, path.c_str(), 0, &error);
        // Taken before the join, as the other thread may sleep up to 50 ms more before it sees
        // that the open is done.
        const int64_t ended_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        // Has to be set before the join, or the interrupting thread would go on for ever.
        done = true;
        interrupter.join();
        EXPECT_EQ(CORVIDA_BRINGUP_INTERRUPTED, status) << error.message;
        EXPECT_EQ(nullptr, camera);
        // Within a second on a quiet host (the script host's own tests time
        // that); here the board's close over emulated USB counts too, and the
        // pauses alone would take 16 hours.
        EXPECT_LT(ended_ns - first_ns, int64_t{3000000000});
        EXPECT_NE(std::string::npos, std::string(error.message).find(c.message)) << error.message;
        // Checked separately because the script case's expected text does not contain the word.
        EXPECT_NE(std::string::npos, std::string(error.message).find("interrupted")) << error.message;
        EXPECT_EQ(std::vector<Request>{reg16(0x301A, 1)}, itemRequests(bed, 0));
        EXPECT_TRUE(closedSoon(bed.board(0)));
        // Without this the next case's thread would find the old request in the trace and start
        // interrupting before its own bring-up had sent anything.
        bed.clear_trace();
        unlink(path.c_str());
    }
    Corvida_setDefaultScriptLimits(&saved);
}

// Scripts that once escaped their budget, at a file's top level: the
// bring-up returns within the budget's time with the script counted as
// failed and its budget named, and the camera works.
TEST(BringupOnBoard, RunawayTopLevelScriptsEndWithTheirBudget)
{
    // The time goes into plain loops, into single library calls with counts up to 2^62, and into
    // xpcall handlers, which Lua runs after the body has been stopped and which then loop
    // themselves.
    const char* const scripts[] = {
        "local s = string.rep('', 2^62) while true do end",
        "while true do string.rep('', 2^33) end",
        "table.move({}, 1, 2^40, 1)",
        "xpcall(function() while true do end end, function() while true do end end)",
        "xpcall(function() while true do end end, function(e) for i = 1, 1e10 do end return e end)",
    };
    // A small instruction budget: a slow host (emulation, sanitizers) still
    // ends them by it, long before the time budget.
    CorvidaScriptLimits saved{};
    Corvida_getDefaultScriptLimits(&saved);
    // The third field is the instruction budget: its 2000000 is the number expected in the log
    // message below. The limits are defaults of the process, so the old ones are put back at the
    // end.
    const CorvidaScriptLimits small = {0, 20000, 2000000, 64u << 20};
    Corvida_setDefaultScriptLimits(&small);
    Testbed bed;
    bed.add_board();
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        // setGain is defined ahead of the runaway statement, so the function already exists when
        // the budget ends the script.
        const std::string path =
            writeFile("runaway.cfg", kCamera +
                                         "[control parameter]\nMIN_VALUE = 0\nMAX_VALUE = 9\nFUNC_NAME = "
                                         "setGain\n======CODE_BLOCK_START======\nfunction setGain(v) "
                                         "writeReg(0x70, v) end\n" +
                                         script + "\n======CODE_BLOCK_END======\n");
        // A new capture for each script, so the message checked below cannot come from an earlier
        // round.
        LogCapture log;
        void* camera = nullptr;
        CorvidaBringupError error;
        const auto started = std::chrono::steady_clock::now();
        // The open succeeds: a script that used up its budget counts as one failed control and
        // does not stop the bring-up.
        ASSERT_EQ(0, Corvida_openConfigFile(&camera, path.c_str(), 0, &error)) << error.message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(1u, error.failed_controls);
        const std::string messages = log.take();
        EXPECT_NE(std::string::npos, messages.find("loading its script: instruction budget spent (2000000"))
            << messages;
        // The control works although its script was counted as failed, and its call is not charged
        // for what the loading had spent.
        EXPECT_EQ(0, Corvida_setCtrlByName(camera, "setGain", 3, nullptr));
        Corvida_close(camera);
        unlink(path.c_str());
    }
    Corvida_setDefaultScriptLimits(&saved);
}
