// Register access: request layouts on the wire, value widths, status bytes,
// the firmware gate of the 32-bit forms and the sensor-register dispatch.
#include <cstring>
#include <gtest/gtest.h>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::Testbed;

namespace {

// Starts from the fixture's configuration and overrides the release number, which decides how
// readReg() asks: in these tests release 0x18 leads to a 3-byte read with a status byte, 0x17 to a
// 2-byte one.
BoardConfig boardWithRelease(uint16_t product_id, uint16_t release)
{
    BoardConfig config = boardWith(0x52CB, product_id);
    config.release = release;
    return config;
}

} // namespace

class RegistersOnBoard : public ::testing::Test {
  protected:
    void SetUp() override
    {
        BoardConfig config = boardWithRelease(0x52CB, 0x18);
        // 0x40 is present beside 0x10 because readReg(0x10, 0x3012) ends up addressing it, and the
        // checked-access cases use it directly.
        config.i2c_devices = {0x10, 0x40};
        bed.add_board(config);
        camera = std::make_unique<Camera>();
        // A fatal failure here makes gtest skip the test body, so no test runs on a camera that
        // did not open.
        ASSERT_EQ(0, camera->status());
        // Drops the requests made while the camera opened, so that each test counts its own alone.
        bed.clear_trace();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
    // request it returns an empty event, so the caller's checks fail instead of reading past the
    // end; with several it returns the last.
    TraceEvent onlyRequest()
    {
        const auto events = controls(bed);
        EXPECT_EQ(1u, events.size());
        return events.empty() ? TraceEvent{} : events.back();
    }
    // Declared before camera and so destroyed after it: members go in reverse order, and the
    // camera closes while its bed still exists.
    Testbed bed;
    std::unique_ptr<Camera> camera;
};

TEST_F(RegistersOnBoard, WritesSendTheirLayout)
{
    using Write = int (*)(void*, uint32_t, uint32_t, uint32_t);
    // The I2C address goes in the high byte of wValue and an 8-bit register in the high byte of
    // wIndex, while a 16-bit register fills wIndex. For "8_16", 0x10 becomes 0x1000, 0x12 becomes
    // 0x1200, and 0x2ABCD loses its upper bits and is sent high byte first as AB CD.
    struct Case {
        const char* name;
        Write write;
        uint32_t i2c, reg, value;
        uint8_t request;
        uint16_t w_value, w_index;
        std::vector<uint8_t> data;
    } cases[] = {
        {"8_8", Corvida_writeReg_8_8, 0x46, 3, 0xC0, 0xD7, 0x4600, 0x0300, {0xC0}},
        {"8_8 truncated", Corvida_writeReg_8_8, 0x146, 0x1234, 0x1FF, 0xD7, 0x4600, 0x3400, {0xFF}},
        {"8_16", Corvida_writeReg_8_16, 0x10, 0x12, 0x2ABCD, 0xD5, 0x1000, 0x1200, {0xAB, 0xCD}},
        {"16_8", Corvida_writeReg_16_8, 0x10, 0x3012, 0x5A, 0xE0, 0x1000, 0x3012, {0x5A}},
        {"16_16", Corvida_writeReg_16_16, 0x10, 0x3012, 0x1234, 0xE1, 0x1000, 0x3012, {0x12, 0x34}},
        {"16_32", Corvida_writeReg_16_32, 0x10, 0x1ABCD, 0x3A5C7E91, 0xE5, 0x1000, 0xABCD, {0x3A, 0x5C, 0x7E, 0x91}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // onlyRequest() expects exactly one request, so those of the previous case have to go
        // first.
        bed.clear_trace();
        ASSERT_EQ(0, c.write(camera->handle(), c.i2c, c.reg, c.value));
        const TraceEvent event = onlyRequest();
        // 0x40 is a vendor request from host to device; the reads below carry the device-to-host
        // bit as well and show 0xC0.
        EXPECT_EQ(0x40, event.request_type);
        EXPECT_EQ(c.request, event.request);
        EXPECT_EQ(c.w_value, event.value);
        EXPECT_EQ(c.w_index, event.index);
        EXPECT_EQ(c.data, event.data);
    }
    // Register 0x3012 was written by two cases, and the 16_16 one came last, so 0x1234 has
    // replaced 0x5A. The next check finds the value passed for 0x1ABCD at 0xABCD, the low 16 bits.
    EXPECT_EQ(0x1234u, bed.board(0).reg(0x10, 0x3012));
    EXPECT_EQ(0x3A5C7E91u, bed.board(0).reg(0x10, 0xABCD));
}

// Each request asks for one byte more than the value has: 2, 3 or 5 bytes for 8, 16 or 32 bits. On
// this board only the 16_32 form returns that status to the caller; the others return 0 even when
// the board reports 5 or 7.
TEST_F(RegistersOnBoard, ReadsAssembleValuesAndIgnoreOrReturnTheStatusByte)
{
    using Read = int (*)(void*, uint32_t, uint32_t, uint32_t*);
    struct Case {
        const char* name;
        Read read;
        uint16_t reg;     // register as the board stores it
        uint32_t reg_arg; // register as passed
        uint32_t stored;  // board register content
        uint8_t status;   // board's I2C status byte
        uint8_t request;
        uint16_t w_index;
        uint16_t length;
        uint32_t value;
        int result;
    } cases[] = {
        {"8_16", Corvida_readReg_8_16, 0x12, 0x112, 0xABCD, 5, 0xD4, 0x1200, 3, 0xABCD, 0},
        {"16_8", Corvida_readReg_16_8, 0x3012, 0x3012, 0x5A, 7, 0xDF, 0x3012, 2, 0x5A, 0},
        {"16_16", Corvida_readReg_16_16, 0x3013, 0x3013, 0xBEEF, 7, 0xE2, 0x3013, 3, 0xBEEF, 0},
        {"16_32", Corvida_readReg_16_32, 0x2000, 0x2000, 0x3A5C7E91, 0, 0xE6, 0x2000, 5, 0x3A5C7E91, 0},
        {"16_32 status", Corvida_readReg_16_32, 0x2001, 0x2001, 0x01020304, 7, 0xE6, 0x2001, 5, 0x01020304, 7},
        {"8_8 generation 2", Corvida_readReg_8_8, 0x21, 0x21, 0x5A, 7, 0xD6, 0x2100, 2, 0x5A, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.board(0).set_reg(0x10, c.reg, c.stored);
        bed.board(0).set_i2c_status(0x10, c.reg, c.status);
        bed.clear_trace();
        uint32_t value = 0;
        EXPECT_EQ(c.result, c.read(camera->handle(), 0x10, c.reg_arg, &value));
        // The value is delivered even when the status is not 0: "16_32 status" returns 7 and still
        // yields 0x01020304.
        EXPECT_EQ(c.value, value);
        const TraceEvent event = onlyRequest();
        EXPECT_EQ(0xC0, event.request_type);
        EXPECT_EQ(c.request, event.request);
        EXPECT_EQ(0x1000, event.value);
        EXPECT_EQ(c.w_index, event.index);
        EXPECT_EQ(c.length, event.length);
    }
}

// The high byte is the major version and the low byte the minor one, so 0x0314 is 3.20 and 0x0313
// is 3.19. A plain "at least 0x0314" would not do, because 0x0400 must be refused too.
TEST_F(RegistersOnBoard, ThirtyTwoBitFormsNeedFirmware320InMajorVersion3)
{
    struct Case {
        uint32_t firmware;
        bool allowed;
    } cases[] = {{0x0313, false}, {0x0314, true}, {0x03FF, true}, {0x0400, false}, {0x0214, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firmware);
        // Changes the version the open camera holds, so one camera can go through all the cases
        // without being opened again.
        Access::deviceInfo(camera->object()).firmware_version = c.firmware;
        bed.clear_trace();
        uint32_t value = 0xDEAD;
        const int expected = c.allowed ? 0 : USB_CAMERA_UNSUPPORTED_ERROR;
        EXPECT_EQ(expected, Corvida_writeReg_16_32(camera->handle(), 0x10, 0x40, 1));
        EXPECT_EQ(expected, Corvida_readReg_16_32(camera->handle(), 0x10, 0x40, &value));
        // A refused call must stop before the bus: one write and one read give two requests when
        // allowed, and none otherwise.
        EXPECT_EQ(c.allowed ? 2u : 0u, controls(bed).size());
        if (!c.allowed) {
            // The marker proves that a refused read leaves the caller's variable alone.
            EXPECT_EQ(0xDEADu, value);
        }
    }
}

TEST_F(RegistersOnBoard, FailedTransferReturnsItsStatus)
{
    bed.board(0).add_control_fault(stallOf(0xD6));
    bed.board(0).add_control_fault(stallOf(0xE6));
    uint32_t value = 0xDEAD;
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_readReg_8_8(camera->handle(), 0x46, 0, &value));
    // The failed 8_8 read may have changed the variable, which is not checked, so the marker is
    // set again for the 32-bit read.
    value = 0xDEAD;
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_readReg_16_32(camera->handle(), 0x10, 0, &value));
    EXPECT_EQ(0xDEADu, value); // untouched after a failed 32-bit read
}

TEST_F(RegistersOnBoard, SensorRegistersFollowI2cMode)
{
    // Both tables are indexed by I2C mode, in the order 8_8, 8_16, 16_8, 16_16, 16_32.
    const uint8_t writes[] = {0xD7, 0xD5, 0xE0, 0xE1, 0xE5};
    const uint8_t reads[] = {0xD6, 0xD4, 0xDF, 0xE2, 0xE6};
    for (uint32_t mode = 0; mode < 5; ++mode) {
        SCOPED_TRACE(mode);
        Access::i2cMode(camera->object()) = mode;
        bed.clear_trace();
        uint32_t value = 0;
        // Register 0x30 and value 0x12 fit in 8 bits, so the same pair makes the round trip in all
        // five modes.
        EXPECT_EQ(0, Corvida_writeSensorReg(camera->handle(), 0x30, 0x12));
        EXPECT_EQ(0, Corvida_readSensorReg(camera->handle(), 0x30, &value));
        EXPECT_EQ(0x12u, value);
        const auto events = controls(bed);
        // Fatal, because the lines below index both events.
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(writes[mode], events[0].request);
        EXPECT_EQ(reads[mode], events[1].request);
        EXPECT_EQ(0x1000, events[0].value); // the configured sensor address
    }
    // 5 is one past the last mode. Both calls must fail without a transfer, although the error
    // they return is the one for a failed transfer.
    Access::i2cMode(camera->object()) = 5;
    bed.clear_trace();
    uint32_t value = 0;
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_writeSensorReg(camera->handle(), 0x30, 0x12));
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_readSensorReg(camera->handle(), 0x30, &value));
    EXPECT_TRUE(controls(bed).empty());
}

// The checked access by width: what fits goes out as the mode's request,
// what does not is refused and sends nothing (never the low bits).
TEST_F(RegistersOnBoard, CheckedAccessRefusesWhatDoesNotFitTheWidths)
{
    constexpr int kConfigured = CORVIDA_I2C_CONFIGURED;
    const struct Case {
        // The name is more than a label: the loop searches it for "value too wide" to decide
        // whether the matching read should succeed, so a new case of that kind needs those words.
        const char* name;
        int mode, i2c;
        uint32_t reg, value;
        int result;
        uint8_t request; // of the write, when sent
    } cases[] = {
        {"8_8 at its limits", CORVIDA_I2C_MODE_8_8, 0x40, 0xFF, 0xFF, 0, 0xD7},
        {"8_8 register too wide", CORVIDA_I2C_MODE_8_8, 0x40, 0x100, 1, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
        {"8_8 value too wide", CORVIDA_I2C_MODE_8_8, 0x40, 1, 0x100, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
        {"8_16 value too wide", CORVIDA_I2C_MODE_8_16, 0x40, 1, 0x10000, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
        {"16_8 at its limits", CORVIDA_I2C_MODE_16_8, 0x40, 0xFFFF, 0xFF, 0, 0xE0},
        {"16_16 register too wide", CORVIDA_I2C_MODE_16_16, 0x40, 0x10000, 1, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
        {"16_32 any value", CORVIDA_I2C_MODE_16_32, 0x10, 0x3012, 0xFFFFFFFF, 0, 0xE5},
        {"I2C address too wide", CORVIDA_I2C_MODE_8_8, 0x140, 1, 1, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
        {"no such mode", 5, 0x40, 1, 1, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
        {"configured 16_16", kConfigured, kConfigured, 0x3012, 0xFFFF, 0, 0xE1},
        {"configured value too wide", kConfigured, kConfigured, 0x3012, 0x10000, USB_CAMERA_REGISTER_RANGE_ERROR, 0},
    };
    // Reads the current configuration and changes one field, so that the "configured" cases run in
    // 16_16 mode with the sensor address left as it was.
    CorvidaCfg cfg = {};
    ASSERT_EQ(0, Corvida_getSensorCfg(camera->handle(), &cfg));
    cfg.i2c_mode = CORVIDA_I2C_MODE_16_16;
    ASSERT_EQ(0, Corvida_setCamCfg(camera->handle(), &cfg));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.clear_trace();
        EXPECT_EQ(c.result, Corvida_writeRegister(camera->handle(), c.mode, c.i2c, c.reg, c.value));
        const auto writes = controls(bed);
        ASSERT_EQ(c.result == 0 ? 1u : 0u, writes.size());
        if (c.result != 0) {
            // A read has no value to check: refused only for the address.
            const bool value_only = std::strstr(c.name, "value too wide") != nullptr;
            uint32_t value = 0xDEAD;
            EXPECT_EQ(value_only ? 0 : c.result, Corvida_readRegister(camera->handle(), c.mode, c.i2c, c.reg, &value));
            if (!value_only) {
                // A refused checked read sets the value to 0, unlike the refused 16_32 read above,
                // which keeps it.
                EXPECT_EQ(0u, value);
            }
            continue;
        }
        EXPECT_EQ(c.request, writes[0].request);
        uint32_t value = 0;
        EXPECT_EQ(0, Corvida_readRegister(camera->handle(), c.mode, c.i2c, c.reg, &value));
        EXPECT_EQ(c.value, value);
    }
    uint32_t address_bits = 0;
    uint32_t value_bits = 0;
    EXPECT_EQ(0, Corvida_registerWidths(CORVIDA_I2C_MODE_16_8, &address_bits, &value_bits));
    EXPECT_EQ(16u, address_bits);
    EXPECT_EQ(8u, value_bits);
    EXPECT_EQ(USB_CAMERA_REGISTER_RANGE_ERROR, Corvida_registerWidths(5, &address_bits, nullptr));
}

// The two methods address differently: writeReg() puts only the I2C address into wValue, giving
// 0x1000, while readReg() adds the register and gives 0x4012.
TEST_F(RegistersOnBoard, WriteRegSendsTheValueAndReadRegMapsTheStatus)
{
    ASSERT_EQ(0, camera->object().writeReg(0x10, 0x3012, 0xBEEF));
    TraceEvent event = onlyRequest();
    EXPECT_EQ(0xE1, event.request);
    EXPECT_EQ(0x1000, event.value);
    EXPECT_EQ(0x3012, event.index);
    EXPECT_EQ((std::vector<uint8_t>{0xBE, 0xEF}), event.data);
    EXPECT_EQ(0xBEEFu, bed.board(0).reg(0x10, 0x3012));

    // The register is added into wValue, so the board addresses device
    // 0x10 + 0x30 = 0x40.
    bed.board(0).set_reg(0x40, 0x3012, 0x4321);
    // Status 6 comes back as its own error code instead of the raw number, and the value read is
    // still delivered.
    bed.board(0).set_i2c_status(0x40, 0x3012, 6);
    bed.clear_trace();
    uint32_t value = 0;
    EXPECT_EQ(USB_CAMERA_I2C_STATUS_6_ERROR, camera->object().readReg(0x10, 0x3012, &value));
    EXPECT_EQ(0x4321u, value);
    event = onlyRequest();
    EXPECT_EQ(0xE2, event.request);
    EXPECT_EQ(0x4012, event.value); // register added into wValue
    EXPECT_EQ(0x3012, event.index);
    EXPECT_EQ(3, event.length);
}

TEST(Registers, OlderBoardsAreAskedForNoStatusByte)
{
    Testbed bed;
    BoardConfig config = boardWithRelease(0x52CB, 0x17);
    config.i2c_devices = {0x10, 0x40};
    config.registers.push_back({0x40, 0x3012, 0x4321});
    bed.add_board(config);
    Camera camera;
    ASSERT_EQ(0, camera.status());
    // The planted status would turn the result into an error if it were asked for, so a return of
    // 0 shows that it was not.
    bed.board(0).set_i2c_status(0x40, 0x3012, 6);
    bed.clear_trace();
    uint32_t value = 0;
    EXPECT_EQ(0, camera.object().readReg(0x10, 0x3012, &value));
    EXPECT_EQ(0x4321u, value);
    const auto events = controls(bed);
    ASSERT_EQ(1u, events.size());
    // Two value bytes and no third for the status, where release 0x18 asks for 3.
    EXPECT_EQ(2, events[0].length);
}

// The counterpart of the "8_8 generation 2" case: the same register, value and status 7, but with
// product 0x03F1 the call returns 7 instead of 0.
TEST(Registers, EightBitReadReturnsTheStatusOnUsb3GenerationBoards)
{
    Testbed bed;
    bed.add_board(boardWithRelease(0x03F1, 0x18));
    Camera camera;
    ASSERT_EQ(0, camera.status());
    bed.board(0).set_reg(0x10, 0x21, 0x5A);
    bed.board(0).set_i2c_status(0x10, 0x21, 7);
    uint32_t value = 0;
    EXPECT_EQ(7, Corvida_readReg_8_8(camera.handle(), 0x10, 0x21, &value));
    EXPECT_EQ(0x5Au, value);
}
