// Board identification: CPLD presence test, version and build date,
// firmware version.
#include <gtest/gtest.h>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::Testbed;

namespace {

// CPLD register accesses (I2C device 0x46) in the order they were sent.
std::vector<TraceEvent> cpldRequests(const Testbed& bed)
{
    std::vector<TraceEvent> found;
    for (const TraceEvent& event : controls(bed))
        if ((event.request == 0xD6 || event.request == 0xD7) && event.value == 0x4600)
            found.push_back(event);
    return found;
}

bool readsRegister(const std::vector<TraceEvent>& events, uint8_t reg)
{
    for (const TraceEvent& event : events)
        if (event.request == 0xD6 && event.index == reg << 8)
            return true;
    return false;
}

} // namespace

TEST(BoardInfo, CpldWithBuildDateAndFirmwareVersion)
{
    Testbed bed;
    BoardConfig config;
    config.cpld_version = 0x23;
    config.cpld_year = 21;
    config.cpld_month = 6;
    config.cpld_day = 6;
    config.firmware_major = 3;
    config.firmware_minor = 20;
    config.registers.push_back({0x46, 4, 0x37}); // scratch content to restore
    bed.add_board(config);
    Camera camera;
    ASSERT_EQ(0, camera.status());

    const CorvidaDeviceInfo& info = Access::deviceInfo(camera.object());
    EXPECT_EQ(1, info.has_cpld);
    EXPECT_EQ(0x23u, info.cpld_version);
    EXPECT_EQ(21u, info.cpld_year);
    EXPECT_EQ(6u, info.cpld_month);
    EXPECT_EQ(6u, info.cpld_day);
    EXPECT_EQ(0x0314u, info.firmware_version);
    EXPECT_EQ(0x52CBu, info.vendor_id);
    EXPECT_EQ(0x52CBu, info.product_id);

    // Presence test: read 4, write a different probe, read it back, restore.
    const auto cpld = cpldRequests(bed);
    ASSERT_GE(cpld.size(), 5u);
    EXPECT_EQ(0xD6, cpld[0].request);
    EXPECT_EQ(0x0400, cpld[0].index);
    EXPECT_EQ(0xD7, cpld[1].request);
    ASSERT_EQ(1u, cpld[1].data.size());
    EXPECT_NE(0x37, cpld[1].data[0]);
    EXPECT_LT(cpld[1].data[0], 255);
    EXPECT_EQ(0xD6, cpld[2].request);
    EXPECT_EQ(0xD7, cpld[3].request);
    EXPECT_EQ(std::vector<uint8_t>{0x37}, cpld[3].data);
    EXPECT_EQ(0x37u, bed.board(0).reg(0x46, 4));
    EXPECT_TRUE(readsRegister(cpld, 7));

    const auto firmware = controlsWithRequest(bed, 0x80);
    ASSERT_EQ(1u, firmware.size());
    EXPECT_EQ(0xC0, firmware[0].request_type);
    EXPECT_EQ(2, firmware[0].length);
}

TEST(BoardInfo, OlderCpldHasNoBuildDateAndSilentFirmwareReadsAsZero)
{
    Testbed bed;
    BoardConfig config;
    config.cpld_version = 0x22;
    config.firmware_answers = false;
    bed.add_board(config);
    Camera camera;
    ASSERT_EQ(0, camera.status());
    const CorvidaDeviceInfo& info = Access::deviceInfo(camera.object());
    EXPECT_EQ(0x22u, info.cpld_version);
    EXPECT_EQ(0u, info.cpld_year + info.cpld_month + info.cpld_day);
    EXPECT_EQ(0u, info.firmware_version);
    const auto cpld = cpldRequests(bed);
    EXPECT_FALSE(readsRegister(cpld, 5) || readsRegister(cpld, 6) || readsRegister(cpld, 7));
}

TEST(BoardInfo, ScratchRegisterThatForgetsMeansNoCpldAndIsNotRestored)
{
    Testbed bed;
    BoardConfig config;
    config.cpld_scratch_keeps = false;
    bed.add_board(config);
    Camera camera;
    ASSERT_EQ(0, camera.status());
    const CorvidaDeviceInfo& info = Access::deviceInfo(camera.object());
    EXPECT_EQ(0, info.has_cpld);
    EXPECT_EQ(0u, info.cpld_version);
    const auto cpld = cpldRequests(bed);
    ASSERT_GE(cpld.size(), 3u);
    // After the failed read-back only the close may write to the CPLD.
    for (size_t i = 3; i < cpld.size(); ++i)
        EXPECT_FALSE(cpld[i].request == 0xD7 && cpld[i].index == 0x0400) << i;
    EXPECT_FALSE(readsRegister(std::vector<TraceEvent>(cpld.begin() + 3, cpld.end()), 0));
}

TEST(BoardInfo, BoardWithoutCpld)
{
    Testbed bed;
    BoardConfig config;
    config.has_cpld = false;
    bed.add_board(config);
    Camera camera;
    ASSERT_EQ(0, camera.status());
    EXPECT_EQ(0, Access::deviceInfo(camera.object()).has_cpld);
    EXPECT_EQ(0u, Access::deviceInfo(camera.object()).cpld_version);
}
