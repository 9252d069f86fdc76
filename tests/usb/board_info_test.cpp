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
    // The I2C address is in the high byte of the request value, so 0x46 appears as 0x4600. Request
    // 0xD6 reads a register and 0xD7 writes one.
    std::vector<TraceEvent> found;
    for (const TraceEvent& event : controls(bed))
        if ((event.request == 0xD6 || event.request == 0xD7) && event.value == 0x4600)
            found.push_back(event);
    return found;
}

// The register number is in the high byte of the index: register 7 is matched as 0x0700. Writes to
// the same register do not count.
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
    // Major version in the high byte, minor in the low one: 3 and 20 (0x14) give 0x0314.
    EXPECT_EQ(0x0314u, info.firmware_version);
    EXPECT_EQ(0x52CBu, info.vendor_id);
    EXPECT_EQ(0x52CBu, info.product_id);

    // Presence test: read 4, write a different probe, read it back, restore.
    const auto cpld = cpldRequests(bed);
    // Stops the test here if the trace is too short, since the lines below index into it.
    ASSERT_GE(cpld.size(), 5u);
    EXPECT_EQ(0xD6, cpld[0].request);
    EXPECT_EQ(0x0400, cpld[0].index);
    EXPECT_EQ(0xD7, cpld[1].request);
    ASSERT_EQ(1u, cpld[1].data.size());
    // The probe must differ from the old content 0x37; otherwise a register that ignores writes
    // would still read back the expected value.
    EXPECT_NE(0x37, cpld[1].data[0]);
    EXPECT_LT(cpld[1].data[0], 255);
    EXPECT_EQ(0xD6, cpld[2].request);
    EXPECT_EQ(0xD7, cpld[3].request);
    EXPECT_EQ(std::vector<uint8_t>{0x37}, cpld[3].data);
    // The board itself must hold the old content again, not merely have been sent it.
    EXPECT_EQ(0x37u, bed.board(0).reg(0x46, 4));
    EXPECT_TRUE(readsRegister(cpld, 7));

    const auto firmware = controlsWithRequest(bed, 0x80);
    ASSERT_EQ(1u, firmware.size());
    // 0xC0 is a vendor request to the device that returns data; the two bytes hold the version
    // pair.
    EXPECT_EQ(0xC0, firmware[0].request_type);
    EXPECT_EQ(2, firmware[0].length);
}

TEST(BoardInfo, OlderCpldHasNoBuildDateAndSilentFirmwareReadsAsZero)
{
    Testbed bed;
    BoardConfig config;
    // One below the 0x23 of the test above, for which the build date is read.
    config.cpld_version = 0x22;
    config.firmware_answers = false;
    bed.add_board(config);
    Camera camera;
    ASSERT_EQ(0, camera.status());
    const CorvidaDeviceInfo& info = Access::deviceInfo(camera.object());
    EXPECT_EQ(0x22u, info.cpld_version);
    // None of the parts can be negative, so a zero sum means that all three are zero.
    EXPECT_EQ(0u, info.cpld_year + info.cpld_month + info.cpld_day);
    // A firmware that does not answer leaves the version at 0, and the camera still opens.
    EXPECT_EQ(0u, info.firmware_version);
    const auto cpld = cpldRequests(bed);
    // The date registers must not even be read, so the zeros above are not values that the board
    // returned.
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
    // Guards the begin() + 3 below: the first three requests are the read, the probe write and the
    // read-back of the presence test.
    ASSERT_GE(cpld.size(), 3u);
    // After the failed read-back only the close may write to the CPLD.
    for (size_t i = 3; i < cpld.size(); ++i)
        EXPECT_FALSE(cpld[i].request == 0xD7 && cpld[i].index == 0x0400) << i;
    // Once the presence test has failed, register 0 must not be read either.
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

// The board-information call and the listing report the same facts of each
// board as the library's own identification, by one rule.
TEST(BoardInfo, InfoCallAndListingNameEveryBoard)
{
    Testbed bed;
    BoardConfig with_cpld;
    with_cpld.cpld_version = 0x23;
    with_cpld.cpld_year = 21;
    with_cpld.cpld_month = 6;
    with_cpld.cpld_day = 7;
    with_cpld.serial = "CAM-A";
    BoardConfig old_logic; // a version without build date, USB 3, a serial that is no text
    old_logic.vendor_id = 0x04B4;
    old_logic.product_id = 0x03F1;
    old_logic.speed = corvida::sim::LinkSpeed::Super;
    old_logic.cpld_version = 0x22;
    // The explicit length gives exactly two bytes. Neither is printable ASCII, so the serial is
    // expected in its hex form in both fields.
    old_logic.serial = std::string("\x01\xFE", 2);
    BoardConfig no_cpld;
    no_cpld.has_cpld = false;
    // Expected as "3.7": the minor number is printed without padding.
    no_cpld.firmware_minor = 7;
    bed.add_board(with_cpld);
    bed.add_board(old_logic);
    bed.add_board(no_cpld);
    // In the order of the add_board() calls, because the row number is also the board index. The
    // hex serial covers 16 bytes filled up with zeros: "CAM-A" is 43 41 4d 2d 41 and then eleven
    // 00 bytes. Year 21 becomes 2021, and a board without a build date has an empty string.
    const struct {
        uint8_t generation, device_type, link, has_cpld;
        uint32_t cpld_version;
        const char *cpld_date, *firmware, *serial, *serial_hex;
    } expected[] = {
        {2, 2, 2, 1, 0x23, "2021-06-07", "3.20", "CAM-A", "43414d2d410000000000000000000000"},
        {3, 3, 3, 1, 0x22, "", "3.20", "01fe0000000000000000000000000000", "01fe0000000000000000000000000000"},
        {2, 2, 2, 0, 0, "", "3.7", "VB00000000000001", "56423030303030303030303030303031"},
    };
    CorvidaBoardIdentity listed[4] = {};
    // The array has room for one more entry than there are boards, so the 3 is the number found
    // and not the capacity.
    ASSERT_EQ(3, Corvida_listBoards(listed, 4));
    // The whole bus in one list the library allocates: the same boards.
    CorvidaBoardIdentity* all = nullptr;
    ASSERT_EQ(3, Corvida_listAllBoards(&all));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i, all[i].index);
        EXPECT_STREQ(listed[i].serial_hex, all[i].serial_hex);
    }
    // The library allocated this list, so it goes back through the library's own call, and only
    // after the last comparison that uses it.
    Corvida_freeBoards(all);
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_listAllBoards(nullptr));
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& e = expected[i];
        // Opens the board at the same index as the listing entry, which ties the two reports
        // together.
        Camera camera(defaultCfg(), i);
        ASSERT_EQ(0, camera.status());
        CorvidaBoardInfo info{};
        // The caller must fill in the size before the call; the end of the test shows that a size
        // of 8 is refused.
        info.size = sizeof info;
        ASSERT_EQ(0, Corvida_getBoardInfo(camera.handle(), &info));
        EXPECT_EQ(e.generation, info.generation);
        EXPECT_EQ(e.device_type, info.device_type);
        EXPECT_EQ(camera.cfg().usb_type, info.device_type);
        EXPECT_EQ(e.link, info.link);
        EXPECT_EQ(e.has_cpld, info.has_cpld);
        EXPECT_EQ(e.cpld_version, info.cpld_version);
        EXPECT_STREQ(e.cpld_date, info.cpld_date);
        EXPECT_STREQ(e.firmware, info.firmware);
        EXPECT_STREQ(e.serial, info.serial);
        EXPECT_STREQ(e.serial_hex, info.serial_hex);
        // The listing: the same facts without opening a camera.
        EXPECT_EQ(e.generation, listed[i].generation);
        EXPECT_EQ(e.device_type, listed[i].device_type);
        EXPECT_EQ(e.link, listed[i].link);
        // The info fields were checked against the table just above, so agreeing with them also
        // means agreeing with the table.
        EXPECT_STREQ(info.serial, listed[i].serial);
        EXPECT_STREQ(info.serial_hex, listed[i].serial_hex);
        EXPECT_EQ(info.vendor_id, listed[i].vendor_id);
        EXPECT_EQ(info.product_id, listed[i].product_id);
    }
    CorvidaBoardInfo small{};
    small.size = 8;
    // Both arguments are bad here, and the missing handle is reported before the short size.
    EXPECT_EQ(USB_CAMERA_USB_ERROR, Corvida_getBoardInfo(nullptr, &small));
    // With a working handle, only the size or the null pointer is left to cause the errors below.
    Camera camera(defaultCfg(), 0);
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getBoardInfo(camera.handle(), &small));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getBoardInfo(camera.handle(), nullptr));
}
