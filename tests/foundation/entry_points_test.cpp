// Entry points and the camera object without a board.
#include <cstring>
#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"

TEST(EntryPoints, CloseOfNullHandleIsNoOp) { EXPECT_EQ(0, Corvida_close(nullptr)); }

TEST(EntryPoints, StatusCodesArePositiveIntegers)
{
    EXPECT_EQ(65316, USB_CAMERA_DATA_LEN_ERROR);
    EXPECT_GT(USB_CAMERA_USB_ERROR, 0);
    EXPECT_STREQ("USB_CAMERA_CONFIG_INVALID_ERROR", Corvida_statusName(USB_CAMERA_CONFIG_INVALID_ERROR));
    EXPECT_STREQ("USB_CAMERA_OK", Corvida_statusName(0));
    EXPECT_EQ(nullptr, Corvida_statusName(0xFF02));
}

TEST(EntryPoints, VersionMatchesHeader)
{
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d.%d.%d", CORVIDA_VERSION_MAJOR, CORVIDA_VERSION_MINOR,
                  CORVIDA_VERSION_PATCH);
    EXPECT_STREQ(expected, Corvida_version());
}
