// The four script bindings: argument conversion, the vendor-request buffer,
// results, and what they do without a controller.
#include "corvida/corvida.h"
#include "log_capture.h"
#include "recording.h"

using Bindings = RecordingController;

namespace {

// Lets tests write bytes as plain ints. The braces pick the iterator-range constructor, since
// pointers to int cannot become uint8_t elements, and that constructor converts each int.
std::vector<uint8_t> bytes(std::initializer_list<int> list) { return {list.begin(), list.end()}; }

} // namespace

// Numbers and numeric strings lose their fraction and are clamped to 0 to 4294967295, so "-5"
// gives 0 and "1e300" the maximum. NaN, a missing argument and other types give 0. None of them
// raises a script error.
TEST_F(Bindings, NumericArgumentsConvertToUnsigned32)
{
    const struct {
        const char* argument;
        uint32_t address;
    } cases[] = {
        {"", 0},
        {"-5", 0},
        {"'0x35'", 0x35},
        {"' 12 '", 12},
        {"3.99", 3},
        {"-0.5", 0},
        {"0/0", 0},
        {"1/0", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"1e300", 4294967295u},
        {"math.mininteger", 0},
        {"nil", 0},
        {"true", 0},
        {"{}", 0},
        {"'abc'", 0},
        {"print", 0},
    };
    for (const auto& c : cases) {
        // The board keeps adding calls, so without this calls[0] would belong to the first case.
        board.calls.clear();
        EXPECT_EQ(0, run(std::string("readReg(") + c.argument + ")")) << c.argument;
        ASSERT_EQ(1u, board.calls.size()) << c.argument;
        EXPECT_EQ(c.address, board.calls[0].address) << c.argument;
    }
}

TEST_F(Bindings, RegisterResultsAreFloats)
{
    // The largest value shows that results are not squeezed through a signed type: it must read
    // 4294967295.0, not -1. The error status shows that the value is handed over even when the
    // transfer failed.
    board.read_value = 0xFFFFFFFF;
    board.status = USB_CAMERA_CONTROL_TRANSFER_ERROR;
    // The script leaves its results in globals, which number() and text() read back afterwards.
    EXPECT_EQ(0, run("s, v = readReg(0x3012); st, vt = math.type(s), math.type(v)"
                     "; w = writeReg('0x10', 0x1FF); wt = math.type(w)"));
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, number("s"));
    EXPECT_EQ(4294967295.0, number("v"));
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, number("w"));
    EXPECT_EQ("float", text("st"));
    EXPECT_EQ("float", text("vt"));
    EXPECT_EQ("float", text("wt"));
    ASSERT_EQ(2u, board.calls.size());
    EXPECT_EQ('r', board.calls[0].kind);
    EXPECT_EQ(0x3012u, board.calls[0].address);
    EXPECT_EQ('w', board.calls[1].kind);
    EXPECT_EQ(0x10u, board.calls[1].address);
    EXPECT_EQ(0x1FFu, board.calls[1].value);

    // Statuses are signed 32-bit numbers.
    board.status = -7;
    EXPECT_EQ(0, run("s = readReg(1)"));
    EXPECT_EQ(-7, number("s"));
}

TEST_F(Bindings, SendVRNarrowsArgumentsAndZeroFillsTheBuffer)
{
    board.status = 3;
    // The first argument keeps its low 8 bits, 0x1A1 becoming 0xA1; the next two keep 16, giving
    // 0x2345 and 0x0002, which the recording shows packed as 0x23450002. The table has one element
    // for a length of 4, so the other three bytes are zero.
    EXPECT_EQ(0, run("s = SendVR(0x1A1, 0x12345, '0x10002', 4, {1}); kind = math.type(s)"));
    EXPECT_EQ(3, number("s"));
    EXPECT_EQ("float", text("kind"));
    ASSERT_EQ(1u, board.calls.size());
    const Call& call = board.calls[0];
    EXPECT_EQ('S', call.kind);
    EXPECT_EQ(0xA1u, call.address);
    EXPECT_EQ(0x23450002u, call.value);
    EXPECT_EQ(4u, call.length);
    EXPECT_EQ(bytes({1, 0, 0, 0}), call.data);

    board.calls.clear();
    // Elements are converted like arguments first and then cut to 8 bits: 257 gives 1, -3 is
    // clamped to 0, '0x10' gives 16, and 1e20 is clamped to 4294967295, whose low byte is 255. 'x'
    // and true count as 0.
    EXPECT_EQ(0, run("SendVR(0xB0, 0, 0, 8, {257, -3, 'x', '0x10', 2.9, 255.5, true, 1e20})"));
    ASSERT_EQ(1u, board.calls.size());
    EXPECT_EQ(bytes({1, 0, 0, 16, 2, 255, 0, 255}), board.calls[0].data);
}

TEST_F(Bindings, TableElementsAreReadRaw)
{
    // If the metamethods were honoured, the missing elements would read as 9 and the data would be
    // 5, 9, 9, 9. Raw access also means that no script code runs while the buffer is filled.
    EXPECT_EQ(0, run("local t = setmetatable({}, {__index = function() return 9 end, __len = function() return 4 end})"
                     "; t[1] = 5; SendVR(1, 0, 0, 4, t)"));
    ASSERT_EQ(1u, board.calls.size());
    EXPECT_EQ(bytes({5, 0, 0, 0}), board.calls[0].data);
}

TEST_F(Bindings, FifthArgumentMustBeATable)
{
    // A missing argument, nil and a string are treated alike, and GetVR logs the same text as
    // SendVR. The script goes on with status -1, so run still returns 0.
    for (const char* call : {"SendVR(1, 2, 3, 4)", "GetVR(1, 2, 3, 4, 'table')", "SendVR(1, 2, 3, 4, nil)"}) {
        LogCapture log;
        EXPECT_EQ(0, run(std::string("s = ") + call)) << call;
        EXPECT_EQ("SensorVR: The fifth parameter is not a table.\n", log.take());
        EXPECT_EQ(-1, number("s")) << call;
    }
    EXPECT_TRUE(board.calls.empty());
}

TEST_F(Bindings, GetVRReturnsReplyBytesIntoTheTable)
{
    board.reply = {0xDE, 0xAD, 0xBE, 0xEF};
    // The reply replaces the elements of the script's own table, and they come back as floats like
    // the other results.
    EXPECT_EQ(0, run("t = {0, 0, 0, 0}; s = GetVR(0xA2, 1, 2, 4, t)"
                     "; a, b, c, d = t[1], t[2], t[3], t[4]; kind = math.type(t[1])"));
    EXPECT_EQ(0, number("s"));
    EXPECT_EQ((std::vector<double>{0xDE, 0xAD, 0xBE, 0xEF}), numbers({"a", "b", "c", "d"}));
    EXPECT_EQ("float", text("kind"));
    ASSERT_EQ(1u, board.calls.size());
    EXPECT_EQ('G', board.calls[0].kind);
    EXPECT_EQ(0x00010002u, board.calls[0].value);

    // A shorter request leaves the rest as the table had it, cut to 8 bits.
    EXPECT_EQ(0, run("t = {7, 7, 300, 4.7}; GetVR(0xA2, 1, 2, 2, t); a, b, c, d = t[1], t[2], t[3], t[4]"));
    EXPECT_EQ((std::vector<double>{0xDE, 0xAD, 44, 4}), numbers({"a", "b", "c", "d"}));
}

TEST_F(Bindings, StatusOfAFailedRequestStillRewritesTheTable)
{
    board.status = USB_CAMERA_USB_ERROR;
    // The table is written back whatever the status, so 513 becomes its low byte 1 although no
    // reply came.
    EXPECT_EQ(0, run("t = {513}; s = GetVR(1, 0, 0, 1, t); a = t[1]"));
    EXPECT_EQ(USB_CAMERA_USB_ERROR, number("s"));
    EXPECT_EQ(1, number("a"));
}

TEST_F(Bindings, NoByteOutsideTheSixteenByteBuffer)
{
    // Tables longer than 16: only the first 16 elements take part.
    board.reply.assign(16, 0xAA);
    // Element 16 is the last to receive a reply byte; 17 and 40 keep their numbers, so the
    // write-back stops at the buffer size and not at the table length.
    EXPECT_EQ(0, run("t = {}; for i = 1, 40 do t[i] = i end"
                     "; s = GetVR(1, 0, 0, 16, t); a, b, c = t[16], t[17], t[40]"));
    EXPECT_EQ((std::vector<double>{0, 0xAA, 17, 40}), numbers({"s", "a", "b", "c"}));
    ASSERT_EQ(1u, board.calls.size());
    EXPECT_EQ(16u, board.calls[0].length);

    board.calls.clear();
    EXPECT_EQ(0, run("t = {}; for i = 1, 20 do t[i] = i end; SendVR(1, 0, 0, 16, t)"));
    ASSERT_EQ(1u, board.calls.size());
    EXPECT_EQ(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), board.calls[0].data);

    // Lengths above 16 are refused: nothing sent, the table untouched.
    board.calls.clear();
    // The length is checked before the table is touched. Had the buffer been written back, 300
    // would read 44.
    EXPECT_EQ(0, run("t = {300}; s1 = SendVR(1, 0, 0, 17, t); s2 = GetVR(1, 0, 0, 4096, t); a = t[1]"));
    EXPECT_TRUE(board.calls.empty());
    EXPECT_EQ((std::vector<double>{-1, -1, 300}), numbers({"s1", "s2", "a"}));
}

TEST_F(Bindings, WithoutControllerNothingIsSentAndResultsAreZero)
{
    // Top-level code at registration runs before any set_ctrl: no "ctrl_state".
    EXPECT_EQ(0, register_code("s1, v1 = readReg(5); s2 = writeReg(1, 2); s3 = SendVR(1, 2, 3, 1, {1})"
                               "; t = {257, -1, 2.5}; s4 = GetVR(1, 2, 3, 3, t); a, b, c = t[1], t[2], t[3]"));
    EXPECT_TRUE(board.calls.empty());
    for (const char* name : {"s1", "v1", "s2", "s3", "s4"})
        EXPECT_EQ("0.0", text(name)) << name;
    EXPECT_EQ((std::vector<double>{1, 0, 2}), numbers({"a", "b", "c"}));
}

TEST_F(Bindings, MissingCallbacksOrForeignCtrlStateSendNothing)
{
    // The controller is found here but has nothing to call, which must look to the script like
    // having no controller: results of 0 and no error.
    controller->read_reg = nullptr;
    controller->write_reg = nullptr;
    controller->vr_read = nullptr;
    controller->vr_write = nullptr;
    EXPECT_EQ(0, run("s1, v1 = readReg(5); s2 = writeReg(1, 2); s3 = SendVR(1, 2, 3, 1, {1})"
                     "; s4 = GetVR(1, 2, 3, 1, {1})"));
    for (const char* name : {"s1", "v1", "s2", "s3", "s4"})
        EXPECT_EQ(0, number(name)) << name;

    // Only the light userdata set_ctrl stores counts as the controller. The
    // full libraries give the scripts io and debug to try with.
    const CorvidaScriptLimits full = {CORVIDA_SCRIPT_FULL_LIBRARIES, 0, 0, 0};
    ASSERT_EQ(0, set_script_limits(controller, &full));
    // Only the read callback is put back, so a wrongly accepted ctrl_state would either leave a
    // call in board.calls or crash.
    controller->read_reg = record_read;
    // io.stdout is a full userdata and 'x' a string, so both fail on type alone. The light
    // userdata below has the right type and can be told apart only by its value.
    EXPECT_EQ(0, run("ctrl_state = io.stdout; s, v = readReg(1)"));
    EXPECT_EQ(0, run("ctrl_state = 'x'; s, v = readReg(1)"));
    // A script can make a light userdata of its own (debug.upvalueid): it is
    // not taken for the controller either, so it cannot crash the host.
    EXPECT_EQ(0, run("local x = 1; local function g() return x end"
                     "; ctrl_state = debug.upvalueid(g, 1); s, v = readReg(1); w = writeReg(1, 2)"
                     "; q = GetVR(1, 2, 3, 1, {1})"));
    // Each run overwrites the globals, so these zeros come from the last script; board.calls
    // covers the earlier two as well.
    EXPECT_EQ((std::vector<double>{0, 0, 0, 0}), numbers({"s", "v", "w", "q"}));
    EXPECT_TRUE(board.calls.empty());
}
