// Vendor requests, the I2C status mapping and user data.
#include <cstring>
#include <gtest/gtest.h>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::Testbed;

// Request 0x42 has a canned reply, set before the board joins the bus. The trace is cleared after
// opening, so event counts start from zero.
class VendorRequestOnBoard : public ::testing::Test {
  protected:
    void SetUp() override
    {
        BoardConfig config;
        config.vendor_replies[0x42] = {0x11, 0x22, 0x33, 0x44};
        bed.add_board(config);
        camera = std::make_unique<Camera>();
        ASSERT_EQ(0, camera->status());
        bed.clear_trace();
    }
    Testbed bed;
    std::unique_ptr<Camera> camera;
};

TEST_F(VendorRequestOnBoard, DirectionSelectsRequestTypeAndLengthIsCutTo16Bits)
{
    uint8_t reply[4] = {};
    uint32_t transferred = 0;
    ASSERT_EQ(0, Corvida_VRCMD(camera->handle(), 0x42, 0x80, 0x1234, 0x5678, 4, reply, &transferred));
    EXPECT_EQ(4u, transferred);
    EXPECT_EQ(0, std::memcmp(reply, "\x11\x22\x33\x44", 4));

    uint8_t out[2] = {0xAB, 0xCD};
    // Only the low 16 bits of the length reach the wire: 0x10001 becomes 1, so just 0xAB is sent.
    // The transferred count still repeats the full argument.
    ASSERT_EQ(0, Corvida_VRCMD(camera->handle(), 0x43, 0x00, 1, 2, 0x10001, out, &transferred));
    EXPECT_EQ(0x10001u, transferred);

    const auto events = controls(bed);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0xC0, events[0].request_type);
    EXPECT_EQ(0x42, events[0].request);
    EXPECT_EQ(0x1234, events[0].value);
    EXPECT_EQ(0x5678, events[0].index);
    EXPECT_EQ(4, events[0].length);
    EXPECT_EQ(0x40, events[1].request_type);
    EXPECT_EQ(1, events[1].length);
    EXPECT_EQ(std::vector<uint8_t>{0xAB}, events[1].data);
}

// Both calls take identical arguments, so the request type can only come from the entry point. The
// bytes written are checked in the trace, since the get call reuses the same buffer.
TEST_F(VendorRequestOnBoard, BoardConfigurationEntriesFixTheDirection)
{
    uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(0, Corvida_setboardConfig(camera->handle(), 0x55, 0x0102, 0x0304, 3, data));
    EXPECT_EQ(0, Corvida_getboardConfig(camera->handle(), 0x55, 0x0102, 0x0304, 3, data));
    const auto events = controls(bed);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0x40, events[0].request_type);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), events[0].data);
    EXPECT_EQ(0xC0, events[1].request_type);
    for (const TraceEvent& event : events) {
        EXPECT_EQ(0x55, event.request);
        EXPECT_EQ(0x0102, event.value);
        EXPECT_EQ(0x0304, event.index);
        EXPECT_EQ(3, event.length);
    }
}

TEST_F(VendorRequestOnBoard, FailedTransferIsReportedAndStillEchoesTheLength)
{
    bed.board(0).add_control_fault(stallOf(0x42));
    uint8_t reply[4];
    uint32_t transferred = 0;
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR,
              Corvida_VRCMD(camera->handle(), 0x42, 0x80, 0, 0, 4, reply, &transferred));
    // The count repeats the requested length even after a stall, so a caller has to judge success
    // by the return value.
    EXPECT_EQ(4u, transferred);

    bed.board(0).add_control_fault(stallOf(0xF8));
    EXPECT_EQ(USB_CAMERA_CONTROL_TRANSFER_ERROR, Corvida_writeUserData(camera->handle(), 0, 4, reply));
}

TEST_F(VendorRequestOnBoard, UserDataRoundTrip)
{
    uint8_t data[32];
    // The pattern runs F0 to FF and then E0 to EF. All 32 bytes differ, so a shifted or swapped
    // byte would show.
    for (int i = 0; i < 32; ++i)
        data[i] = static_cast<uint8_t>(0xF0 ^ i);
    ASSERT_EQ(0, Corvida_writeUserData(camera->handle(), 992, 32, data));
    // Looking into the board's own memory proves the write without relying on the read call tested
    // next.
    const auto stored = bed.board(0).user_data();
    EXPECT_TRUE(std::equal(data, data + 32, stored.begin() + 992));

    uint8_t back[32] = {};
    ASSERT_EQ(0, Corvida_readUserData(camera->handle(), 992, 32, back));
    EXPECT_EQ(0, std::memcmp(data, back, 32));

    const auto events = controls(bed);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0x40, events[0].request_type);
    EXPECT_EQ(0xF8, events[0].request);
    // User data offsets are sent relative to 0x1C00, so offset 992 goes out as 0x1FE0.
    EXPECT_EQ(0x1C00 + 992, events[0].value);
    EXPECT_EQ(0x2000, events[0].index);
    EXPECT_EQ(0xF7, events[1].request);
    EXPECT_EQ(0xC0, events[1].request_type);
}
