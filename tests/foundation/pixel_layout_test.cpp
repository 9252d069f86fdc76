// Pixel layouts of a camera without a board: the choice is checked against
// the configuration, follows it through setCamCfg, and a frame is described
// by its own bytes; the names read back.
#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/pixel_layout.h"

namespace {

CorvidaCfg geometry(uint32_t width, uint32_t height, uint8_t bytes_per_pixel, uint32_t format_mode)
{
    CorvidaCfg cfg{};
    cfg.width = width;
    cfg.height = height;
    cfg.bytes_per_pixel = bytes_per_pixel;
    cfg.format_mode = format_mode;
    return cfg;
}

TEST(PixelLayout, CameraChoiceFollowsTheConfiguration)
{
    VxUsbCameraLib camera;
    CorvidaCfg cfg = geometry(64, 32, 2, CORVIDA_FORMAT_RAW);
    ASSERT_EQ(USB_CAMERA_OK, camera.setCamCfg(&cfg)); // no board: only the parameters and buffers
    CorvidaPixelLayout layout;
    ASSERT_EQ(USB_CAMERA_OK, Corvida_getPixelLayout(&camera, &layout));
    EXPECT_EQ(CORVIDA_LAYOUT_GREY, layout.layout);
    EXPECT_EQ(2u, layout.sample_bytes);

    EXPECT_EQ(USB_CAMERA_OK, Corvida_setPixelLayout(&camera, CORVIDA_LAYOUT_YUYV)); // 2 bytes a pixel: 4:2:2
    EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_setPixelLayout(&camera, CORVIDA_LAYOUT_JPEG)); // raw frames
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_setPixelLayout(&camera, CORVIDA_LAYOUT_COUNT));
    ASSERT_EQ(USB_CAMERA_OK, Corvida_getPixelLayout(&camera, &layout));
    EXPECT_EQ(CORVIDA_LAYOUT_YUYV, layout.layout); // the refused choices changed nothing

    // One byte a pixel is no 4:2:2: the kept choice no longer fits.
    cfg = geometry(64, 32, 1, CORVIDA_FORMAT_RAW);
    ASSERT_EQ(USB_CAMERA_OK, camera.setCamCfg(&cfg));
    EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_getPixelLayout(&camera, &layout));
    EXPECT_EQ(USB_CAMERA_OK, Corvida_setPixelLayout(&camera, CORVIDA_LAYOUT_DEFAULT));

    // A frame is a picture with all of its bytes; flagged frames never.
    ASSERT_EQ(USB_CAMERA_OK, Corvida_setPixelLayout(&camera, CORVIDA_LAYOUT_BAYER_BGGR));
    CorvidaOutData frame{};
    frame.cfg = cfg;
    frame.cfg.image_size = 64 * 32;
    ASSERT_EQ(USB_CAMERA_OK, Corvida_frameLayout(&camera, &frame, &layout));
    EXPECT_EQ(CORVIDA_LAYOUT_BAYER_BGGR, layout.layout);
    frame.cfg.image_size = 64 * 32 - 1;
    EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_frameLayout(&camera, &frame, &layout));
    frame.cfg.image_size = 64 * 32;
    frame.cfg.format_mode = CORVIDA_FORMAT_FLAGGED;
    EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_frameLayout(&camera, &frame, &layout));
    frame.cfg.format_mode = CORVIDA_FORMAT_JPEG;
    frame.cfg.image_size = 0; // a JPEG frame queued without an image
    EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_frameLayout(&camera, &frame, &layout));

    uint32_t num = 7, den = 7;
    ASSERT_EQ(USB_CAMERA_OK, Corvida_getFrameRate(&camera, &num, &den));
    EXPECT_EQ(0u, num);
    EXPECT_EQ(1u, den);
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_setFrameRate(&camera, 30, 0));
    ASSERT_EQ(USB_CAMERA_OK, Corvida_setFrameRate(&camera, 30000, 1001));
    ASSERT_EQ(USB_CAMERA_OK, Corvida_getFrameRate(&camera, &num, &den));
    EXPECT_EQ(30000u, num);
    EXPECT_EQ(1001u, den);
    EXPECT_EQ(USB_CAMERA_USB_ERROR, Corvida_setPixelLayout(nullptr, CORVIDA_LAYOUT_GREY));
}

// Sizes never wrap: a pair of 65535 x 65535 16-bit images (16 GiB) is
// refused, not described by a wrapped size; one that fits is described.
TEST(PixelLayout, DescriptionsOfLargeFramesAndNames)
{
    CorvidaCfg big = geometry(65535, 65535, 2, CORVIDA_FORMAT_DOUBLE_B);
    CorvidaPixelLayout layout;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_describeLayout(&big, CORVIDA_LAYOUT_DEFAULT, &layout));
    EXPECT_EQ(0u, layout.frame_bytes);
    big.height = 16000;
    ASSERT_EQ(USB_CAMERA_OK, Corvida_describeLayout(&big, CORVIDA_LAYOUT_DEFAULT, &layout));
    EXPECT_EQ(uint64_t(65535) * 16000 * 4, layout.frame_bytes);
    EXPECT_EQ(32000u, layout.frame_height);

    for (uint32_t code = 0; code < CORVIDA_LAYOUT_COUNT; ++code)
        EXPECT_EQ(int(code), corvida_layout_from_name(corvida_layout_name(code)));
    EXPECT_EQ(CORVIDA_LAYOUT_GREY, corvida_layout_from_name("GRAY"));
    EXPECT_EQ(CORVIDA_LAYOUT_YUYV, corvida_layout_from_name("yuy2"));
    EXPECT_EQ(-1, corvida_layout_from_name("bayer"));
    EXPECT_EQ(-1, corvida_layout_from_name("grey2"));
    EXPECT_EQ(-1, corvida_layout_from_name(nullptr));
    EXPECT_EQ(nullptr, corvida_layout_name(CORVIDA_LAYOUT_COUNT));
}

} // namespace
