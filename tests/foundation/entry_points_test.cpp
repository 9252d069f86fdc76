// Entry points and the camera object without a board.
#include <cstring>
#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/bringup.h"
#include "corvida/image_file.h"
#include "corvida/status.h"

TEST(EntryPoints, CloseOfNullHandleIsNoOp) { EXPECT_EQ(0, Corvida_close(nullptr)); }

TEST(EntryPoints, StatusCodesArePositiveIntegers)
{
    EXPECT_EQ(65316, USB_CAMERA_DATA_LEN_ERROR);
    EXPECT_GT(USB_CAMERA_USB_ERROR, 0);
    EXPECT_STREQ("USB_CAMERA_CONFIG_INVALID_ERROR", Corvida_statusName(USB_CAMERA_CONFIG_INVALID_ERROR));
    EXPECT_STREQ("USB_CAMERA_OK", Corvida_statusName(0));
    EXPECT_EQ(nullptr, Corvida_statusName(0xFF02));
}

// The library's lookups and the header-only ones come from one table that
// names the codes of every library.
TEST(EntryPoints, StatusNamesAndTextsCoverEveryLibrarysCodes)
{
    const struct {
        int code;
        const char* name;
    } cases[] = {{USB_CAMERA_DATA_LEN_ERROR, "USB_CAMERA_DATA_LEN_ERROR"},
                 {CORVIDA_BRINGUP_ITEM_ERROR, "CORVIDA_BRINGUP_ITEM_ERROR"},
                 {CORVIDA_IMAGE_WRITE_ERROR, "CORVIDA_IMAGE_WRITE_ERROR"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, Corvida_statusName(c.code));
        EXPECT_STREQ(c.name, corvida_status_name(c.code));
        EXPECT_STREQ(corvida_status_text(c.code), Corvida_statusText(c.code));
        EXPECT_STRNE("unknown status code", Corvida_statusText(c.code));
    }
    EXPECT_STREQ("unknown status code", Corvida_statusText(0xFF02));
    EXPECT_EQ(nullptr, corvida_status_name(-1));
    int rows = 0;
#define COUNT_ROW(name, code, text) ++rows;
    CORVIDA_STATUS_TABLE(COUNT_ROW)
#undef COUNT_ROW
    EXPECT_EQ(CORVIDA_STATUS_COUNT, rows);
}

// One rule for the frame sizes of every format mode, in 64 bits.
TEST(EntryPoints, FrameSizesFollowTheFormatMode)
{
    const struct {
        uint32_t width, height;
        uint8_t bytes_per_pixel;
        uint32_t format_mode;
        int status;
        uint64_t frame_bytes, buffer_bytes;
    } cases[] = {
        {640, 480, 1, CORVIDA_FORMAT_RAW, USB_CAMERA_OK, 307200, 307200},
        {100, 10, 1, CORVIDA_FORMAT_RAW16_A, USB_CAMERA_OK, 2000, 2048}, // always two bytes a pixel
        {10, 10, 2, CORVIDA_FORMAT_DOUBLE_B, USB_CAMERA_OK, 400, 1024},  // two images
        {10, 10, 1, CORVIDA_FORMAT_RAW_ALT, USB_CAMERA_OK, 100, 1024},
        {1280, 720, 1, CORVIDA_FORMAT_JPEG, USB_CAMERA_OK, 0, 921600}, // any length up to the buffer
        {16, 16, 1, 7, USB_CAMERA_UNSUPPORTED_ERROR, 0, 1024},         // no frame format
        {16, 16, 1, CORVIDA_FORMAT_FLAGGED, USB_CAMERA_UNSUPPORTED_ERROR, 0, 1024},
        // The largest one-byte frame does not wrap; twice that does not fit.
        {65535, 65535, 1, CORVIDA_FORMAT_RAW, USB_CAMERA_OK, 4294836225u, 4294837248u},
        {65535, 65535, 2, CORVIDA_FORMAT_RAW, USB_CAMERA_CONFIG_INVALID_ERROR, 0, 0},
        {65535, 65535, 1, CORVIDA_FORMAT_RAW16_B, USB_CAMERA_CONFIG_INVALID_ERROR, 0, 0},
        {0, 480, 1, CORVIDA_FORMAT_RAW, USB_CAMERA_CONFIG_INVALID_ERROR, 0, 0},
        {640, 65536, 1, CORVIDA_FORMAT_RAW, USB_CAMERA_CONFIG_INVALID_ERROR, 0, 0},
        {640, 480, 3, CORVIDA_FORMAT_RAW, USB_CAMERA_CONFIG_INVALID_ERROR, 0, 0},
    };
    for (const auto& c : cases) {
        CorvidaCfg cfg{};
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.bytes_per_pixel = c.bytes_per_pixel;
        cfg.format_mode = c.format_mode;
        uint64_t frame_bytes = 1, buffer_bytes = 1;
        EXPECT_EQ(c.status, Corvida_frameSize(&cfg, &frame_bytes, &buffer_bytes)) << c.width << "x" << c.height;
        EXPECT_EQ(c.frame_bytes, frame_bytes) << c.width << "x" << c.height << " mode " << c.format_mode;
        EXPECT_EQ(c.buffer_bytes, buffer_bytes) << c.width << "x" << c.height << " mode " << c.format_mode;
    }
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_frameSize(nullptr, nullptr, nullptr));
}

namespace {
int released = 0;
void release(void* data) { released += *static_cast<int*>(data); }
void otherRelease(void*) {}
} // namespace

// What an owner attaches is found only by its own release function and is
// released once, by the close that destroys the camera.
TEST(EntryPoints, AttachedDataIsReleasedByClose)
{
    void* handle = nullptr;
    CorvidaCfg cfg{};
    Corvida_open(&handle, &cfg, 0); // no board: the object stays for close
    ASSERT_NE(nullptr, handle);
    int weight = 5;
    EXPECT_EQ(USB_CAMERA_USB_ERROR, Corvida_attachData(nullptr, &weight, release));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_attachData(handle, &weight, nullptr));
    EXPECT_EQ(nullptr, Corvida_attachedData(handle, release));
    ASSERT_EQ(USB_CAMERA_OK, Corvida_attachData(handle, &weight, release));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_attachData(handle, &weight, otherRelease));
    EXPECT_EQ(&weight, Corvida_attachedData(handle, release));
    EXPECT_EQ(nullptr, Corvida_attachedData(handle, otherRelease));
    EXPECT_EQ(0, released);
    Corvida_close(handle);
    EXPECT_EQ(5, released);
}

TEST(EntryPoints, VersionMatchesHeader)
{
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", CORVIDA_VERSION_MAJOR, CORVIDA_VERSION_MINOR,
                  CORVIDA_VERSION_PATCH);
    EXPECT_STREQ(expected, Corvida_version());
}
