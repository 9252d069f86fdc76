// Time stamps from marker blocks and the description of frames.
#include <gtest/gtest.h>

#include "camera_fixture.h"
#include "marker_stream.h"

namespace {

TEST(FrameStamp, MarkerTimeOnlyFromBoardsThatSupplyIt)
{
    struct Case {
        uint32_t firmware, year, month, day;
        bool device_time;
    };
    // Firmware 0x0314 and 0x03FF pass while 0x0313, 0x0400 and 0x0214 fail, so both ends of the
    // accepted range are pinned. The date 21-5-106 counts as late enough because 21 * 10000 + 5 *
    // 100 + 106 = 210606, the same sum as for 21-6-6; comparing field by field would reject it.
    const Case cases[] = {
        {0x0314, 21, 6, 6, true},  {0x03FF, 30, 1, 1, true},  {0x0314, 21, 6, 5, false},  {0x0313, 21, 6, 6, false},
        {0x0400, 21, 6, 6, false}, {0x0214, 22, 1, 1, false}, {0x0314, 21, 5, 106, true}, {0x0314, 0, 0, 0, false},
    };
    const Bytes marker = markerBlock(0, {0, 0, 0x0102030405060708ULL});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "firmware " << c.firmware << std::dec << ", CPLD " << c.year
                                        << "-" << c.month << "-" << c.day);
        VxUsbCameraLib cam;
        CorvidaDeviceInfo& info = Access::deviceInfo(cam);
        info.firmware_version = c.firmware, info.cpld_year = c.year, info.cpld_month = c.month, info.cpld_day = c.day;
        Access::setIndices(cam, 0, 3);
        // A stale value in the fill slot makes the rejecting rows prove that 0 is written there,
        // not that the slot is left alone.
        Access::slot(cam, 3).timestamp = 99;
        cam.AssignTimeStamp(const_cast<uint8_t*>(marker.data()));
        EXPECT_EQ(c.device_time ? 0x0102030405060708ULL : 0u, Access::slot(cam, 3).timestamp);
        EXPECT_EQ(0u, Access::slot(cam, 0).timestamp); // only the fill slot
    }
}

TEST(FrameStamp, MarkerTimeIsLittleEndian)
{
    VxUsbCameraLib cam;
    CorvidaDeviceInfo& info = Access::deviceInfo(cam);
    info.firmware_version = 0x0314, info.cpld_year = 22, info.cpld_month = 1, info.cpld_day = 1;
    Bytes marker = markerBlock(0, {0, 0, 1});
    cam.AssignTimeStamp(marker.data());
    EXPECT_EQ(1u, Access::fillSlot(cam).timestamp);
    // The top bit of the 64-bit time belongs in the last of marker bytes 16 to 23, so a reader
    // with reversed byte order or 32-bit shifts fails here.
    marker = markerBlock(0, {0, 0, 1ULL << 63});
    EXPECT_EQ(0x80, marker[23]);
    cam.AssignTimeStamp(marker.data());
    EXPECT_EQ(1ULL << 63, Access::fillSlot(cam).timestamp);
}

TEST(FrameStamp, DescriptionCopiesTheStoredParametersButNotTheSize)
{
    VxUsbCameraLib cam;
    const CorvidaCfg stored = {7, 0x52CB, 1920, 1080, 2, 12, 0x36, 0, 0, 3, 5, 64};
    Access::setIdentity(cam, stored, 4);
    CorvidaCfg out = {};
    // No stored field holds 12345, so finding it afterwards shows that the size was left
    // untouched.
    out.image_size = 12345;
    cam.FillImagePara(&out, nullptr);
    EXPECT_EQ(7u, out.camera_type);
    EXPECT_EQ(0x52CB, out.vendor_id);
    EXPECT_EQ(1920u, out.width);
    EXPECT_EQ(1080u, out.height);
    EXPECT_EQ(2, out.bytes_per_pixel);
    EXPECT_EQ(12, out.bits_per_pixel);
    EXPECT_EQ(0x36u, out.i2c_address);
    EXPECT_EQ(12345u, out.image_size);
    // The 4 comes from the separate argument of setIdentity; no field of the stored parameters has
    // that value.
    EXPECT_EQ(4, out.usb_type);
    EXPECT_EQ(3u, out.i2c_mode);
    EXPECT_EQ(5u, out.format_mode);
    EXPECT_EQ(64u, out.transfer_level);
}

} // namespace
