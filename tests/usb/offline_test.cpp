// Camera access without a board: pure logic and the behaviour of a camera
// object that has no open device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "camera_access.h"
#include "decode/host_clock.h"
#include "log_capture.h"

namespace {

// Exercises a camera object that never had an open device, along with version printing and clock
// conversion. The tests put a VxUsbCameraLib into the state they need, through Access where an
// open would normally have set it, and compare results with tables of boundary cases. Vendor
// requests that pass their argument checks end in USB_CAMERA_USB_ERROR, which tells them apart
// from those refused for their arguments. The configuration built here is valid, so a case that
// spoils one field fails for that field alone.
CorvidaCfg defaultCfg()
{
    CorvidaCfg cfg{};
    cfg.width = 640;
    cfg.height = 480;
    cfg.bytes_per_pixel = 1;
    return cfg;
}

} // namespace

TEST(Enumeration, LogsUsbVersionAtInfoLevel)
{
    // The level applies to the whole process, so it is put back at the end for later tests.
    const int level = Corvida_getLogLevel();
    LogCapture log;
    Corvida_setLogLevel(CORVIDA_LOG_INFO);
    // The version is binary coded decimal: 0x0210 has major 2 in its high byte and minor 1 in the
    // next digit, and prints as 2.1.
    VxUsbCameraLib::printUSBVersion(0x0210);
    VxUsbCameraLib::printUSBVersion(0x0300);
    EXPECT_EQ("usb version:2.1\nusb version:3.0\n", log.take());
    Corvida_setLogLevel(CORVIDA_LOG_WARN);
    VxUsbCameraLib::printUSBVersion(0x0210);
    EXPECT_EQ("", log.take());
    Corvida_setLogLevel(level);
}

TEST(Open, NewCyUsbDeviceYieldsTheRecordsHandle)
{
    VxUsbCameraLib camera;
    EXPECT_EQ(nullptr, camera.NewCyUSBDevice(nullptr));
    USB2DriverInfo record{nullptr, 3, -1};
    EXPECT_EQ(nullptr, camera.NewCyUSBDevice(&record));
    EXPECT_EQ(0, record.reserved);
    EXPECT_EQ(3, record.device_index);
}

TEST(VendorRequest, NothingIsSentWithoutAnOpenDevice)
{
    VxUsbCameraLib camera;
    UsbCameraLib& api = camera;
    // An arbitrary non-zero mark: a request that is never sent must leave the caller's count alone
    // rather than clear it.
    uint32_t transferred = 1234;
    uint8_t buffer[32] = {};
    EXPECT_EQ(USB_CAMERA_USB_ERROR, api.SendVRCommand(0x80, 0x80, 0, 0, 2, buffer, &transferred));
    EXPECT_EQ(1234u, transferred);
    EXPECT_EQ(USB_CAMERA_USB_ERROR, api.writeUserData(0, 4, buffer));
    EXPECT_EQ(USB_CAMERA_USB_ERROR, api.writeReg_8_8(0x46, 1, 0));
}

// Range is tested before size; both before anything is sent (the accepted
// cases reach the request and fail only for want of a device).
TEST(VendorRequest, UserDataBounds)
{
    // Address plus length may reach 1024 but not pass it: 1000 + 24 fits, 1001 + 24 does not. A
    // length above 32 is a size error, but 1000 + 40 breaks both limits and reports the range.
    // 0xFFFF + 255 is 65790, which would wrap to 254 in 16 bits and look in range, so the sum
    // needs a wider type.
    struct Case {
        uint16_t address;
        uint8_t length;
        int status;
    } cases[] = {
        {1000, 24, USB_CAMERA_USB_ERROR},        {1001, 24, USB_CAMERA_USERDATA_RANGE_ERROR},
        {0, 33, USB_CAMERA_USERDATA_SIZE_ERROR}, {1000, 40, USB_CAMERA_USERDATA_RANGE_ERROR},
        {0, 32, USB_CAMERA_USB_ERROR},           {0xFFFF, 255, USB_CAMERA_USERDATA_RANGE_ERROR},
        {1024, 0, USB_CAMERA_USB_ERROR},
    };
    VxUsbCameraLib camera;
    UsbCameraLib& api = camera;
    uint8_t buffer[255] = {};
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, api.readUserData(c.address, c.length, buffer)) << c.address << "+" << int(c.length);
        EXPECT_EQ(c.status, api.writeUserData(c.address, c.length, buffer)) << c.address << "+" << int(c.length);
    }
}

TEST(VendorRequest, I2cStatusIsMappedOnlyOnNewerBoards)
{
    // From release 0x18 on, status 6, 7 and 10 have errors of their own, and these win over a
    // failed transfer result. Status 5 has none, so the transfer result passes through. Release
    // 0x0117 ends in 0x17, so a test of the low byte alone would fail the last case.
    struct Case {
        uint16_t release;
        uint8_t status;
        uint32_t result;
        int expected;
    } cases[] = {
        {0x17, 6, 0, 0},
        {0x18, 6, 0, USB_CAMERA_I2C_STATUS_6_ERROR},
        {0x18, 7, 0, USB_CAMERA_I2C_STATUS_7_ERROR},
        {0x18, 10, USB_CAMERA_CONTROL_TRANSFER_ERROR, USB_CAMERA_I2C_STATUS_10_ERROR},
        {0x18, 5, USB_CAMERA_CONTROL_TRANSFER_ERROR, USB_CAMERA_CONTROL_TRANSFER_ERROR},
        {0x18, 0, 0, 0},
        {0x0117, 7, 0, USB_CAMERA_I2C_STATUS_7_ERROR}, // the whole release number counts
    };
    VxUsbCameraLib camera;
    for (const Case& c : cases) {
        // The product id sits in the upper 16 bits and the release in the lower 16, so release
        // 0x18 gives 0x52CB0018.
        Access::deviceVersion(camera) = 0x52CB0000u | c.release;
        EXPECT_EQ(c.expected, camera.CheckI2cStatus(c.status, c.result))
            << std::hex << c.release << " " << int(c.status);
    }
}

TEST(BoardInfo, UsbTypeWithoutDeviceIsGenerationOneOverUsb2)
{
    VxUsbCameraLib camera;
    uint8_t generation = 0, link = 0;
    EXPECT_EQ(0, static_cast<UsbCameraLib&>(camera).getUsbType(&generation, &link));
    EXPECT_EQ(1, generation);
    EXPECT_EQ(2, link);
}

// 100 ns ticks, computed in 64 bits whatever the width of time_t and long.
TEST(HostClock, TicksFromTheRealTimeClock)
{
    // One second is 10,000,000 ticks, and nanoseconds are divided by 100 with the remainder
    // dropped: 99 ns gives 0, 100 ns gives 1. The last case starts from the largest signed 32-bit
    // second count.
    struct Case {
        int64_t tv_sec, tv_nsec, ticks;
    } cases[] = {
        {1700000000, 500, 17000000000000005},
        {0, 99, 0},
        {0, 100, 1},
        {0x7FFFFFFF, 999999999, 21474836479999999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ticks, corvida::ticksFromTimespec(c.tv_sec, c.tv_nsec)) << c.tv_sec << "." << c.tv_nsec;

    // File time counts from 1601: the same instant plus the epoch offset.
    const int64_t before = corvida::hostClockTicks();
    uint64_t file_time = 0;
    EXPECT_EQ(0, corvida::hostFileTime(&file_time));
    // This second reading brackets the file time, since the clock moves between calls and no exact
    // value can be expected.
    const int64_t after = corvida::hostClockTicks();
    EXPECT_GE(file_time, static_cast<uint64_t>(before) + 116444736000000000ull);
    EXPECT_LE(file_time, static_cast<uint64_t>(after) + 116444736000000000ull);
}

TEST(CameraParams, ValidationBoundsAreCheckedBeforeAnythingIsStored)
{
    // Width and height run from 1 to 65535, bytes per pixel is 1 or 2, and the transfer level ends
    // at 128. Each refused case is just one step outside a single limit.
    struct Case {
        uint32_t width, height;
        uint8_t bytes_per_pixel;
        uint32_t transfer_level;
        int status;
    } cases[] = {
        {65535, 65535, 1, 0, 0},
        {1, 1, 2, 128, 0},
        {0, 480, 1, 0, USB_CAMERA_CONFIG_INVALID_ERROR},
        {0x10000, 480, 1, 0, USB_CAMERA_CONFIG_INVALID_ERROR},
        {640, 0, 1, 0, USB_CAMERA_CONFIG_INVALID_ERROR},
        {640, 0x10000, 1, 0, USB_CAMERA_CONFIG_INVALID_ERROR},
        {640, 480, 0, 0, USB_CAMERA_CONFIG_INVALID_ERROR},
        {640, 480, 3, 0, USB_CAMERA_CONFIG_INVALID_ERROR},
        {640, 480, 1, 129, USB_CAMERA_CONFIG_INVALID_ERROR},
    };
    // Without a device the board identification finds nothing (firmware 0),
    // which is enough for modes other than 4.
    VxUsbCameraLib camera;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << int(c.bytes_per_pixel) << " level "
                                        << c.transfer_level);
        // The camera object is shared by the cases, so a valid width of 320 is stored first. A
        // refused configuration must leave that 320 in place, while an accepted one replaces it.
        CorvidaCfg before = defaultCfg();
        before.width = 320;
        ASSERT_EQ(0, camera.InitCameraPara(&before));
        CorvidaCfg cfg = defaultCfg();
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.bytes_per_pixel = c.bytes_per_pixel;
        cfg.transfer_level = c.transfer_level;
        EXPECT_EQ(c.status, camera.InitCameraPara(&cfg));
        CorvidaCfg stored{};
        static_cast<UsbCameraLib&>(camera).getSensorCfg(&stored);
        EXPECT_EQ(c.status == 0 ? c.width : 320u, stored.width);
    }
}

TEST(CameraParams, BufferSizeRoundsUpToWholePackets)
{
    VxUsbCameraLib camera;
    EXPECT_EQ(1024u, camera.USB_GetBufferSize(1));
    EXPECT_EQ(1024u, camera.USB_GetBufferSize(1024));
    EXPECT_EQ(2048u, camera.USB_GetBufferSize(1025));
    EXPECT_EQ(0u, camera.USB_GetBufferSize(0));
}

TEST(CameraParams, FrameBuffersAreSizedByFormatMode)
{
    // The buffer is width x height x bytes per pixel, doubled in modes 1, 2, 5 and 6, then rounded
    // up to 1024. 641x480x2 is 615360 bytes, a little over 600 packets, so it takes 601 and
    // becomes 615424. The frame size checked below is neither doubled nor rounded.
    struct Case {
        uint32_t width, height;
        uint8_t bytes_per_pixel;
        uint32_t format_mode;
        uint32_t buffer_size;
    } cases[] = {
        {640, 480, 2, 0, 614400}, {641, 480, 2, 0, 615424},  {640, 480, 1, 1, 614400},
        {640, 480, 1, 2, 614400}, {640, 480, 2, 5, 1228800}, {640, 480, 1, 6, 614400},
        {640, 480, 1, 3, 307200}, {640, 480, 2, 9, 614400},  {1, 1, 1, 0, 1024},
    };
    VxUsbCameraLib camera;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << int(c.bytes_per_pixel) << " mode "
                                        << c.format_mode);
        Access::setFormat(camera, c.width, c.height, c.bytes_per_pixel, c.format_mode);
        ASSERT_EQ(0, camera.InitVideoBuff());
        EXPECT_EQ(c.buffer_size, Access::bufferSize(camera));
        EXPECT_EQ(c.width * c.height * c.bytes_per_pixel, Access::frameSize(camera));
        for (int i = 0; i < VxUsbCameraLib::kFrameSlotCount; ++i)
            EXPECT_NE(nullptr, Access::slots(camera)[i].data);
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A failed allocation must not leave slots of mixed sizes: all six go and the
// ring reports no capacity until a later allocation succeeds. A child process
// limits its address space so that the third 256 MiB buffer cannot be had.
TEST(CameraParams, FailedAllocationLeavesNoMixedSlots)
{
    // The child reports by exit code, as a failed expectation there would not reach the parent's
    // results. Codes 10 to 14 each mark the step that failed.
    enum { kPassed = 0, kLimitIgnored = 9 };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VxUsbCameraLib camera;
        Access::setFormat(camera, 640, 480, 1, 0);
        if (camera.InitVideoBuff() != 0)
            _exit(10);

        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        const rlimit saved = limit;
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        // The allowance is the present address space plus 600 MiB. Frames of 16384x16384 take 256
        // MiB each, so two fit in 512 MiB and a third would need 768. Only the soft limit is
        // lowered, which lets the process raise it again for the retry.
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (600u << 20);
        setrlimit(RLIMIT_AS, &limit);
        // Emulators may not apply the limit.
        if (void* probe = std::malloc(700u << 20)) {
            // 700 MiB is more than the allowance, so getting it means the limit has no effect
            // here.
            std::free(probe);
            _exit(kLimitIgnored);
        }
        Access::setFormat(camera, 16384, 16384, 1, 0);
        const int status = camera.InitVideoBuff();
        setrlimit(RLIMIT_AS, &saved);
        if (status != USB_CAMERA_OUT_OF_MEMORY_ERROR)
            _exit(11);
        if (Access::bufferSize(camera) != 0)
            _exit(12);
        for (int i = 0; i < VxUsbCameraLib::kFrameSlotCount; ++i)
            if (Access::slots(camera)[i].data != nullptr)
                _exit(13);

        Access::setFormat(camera, 640, 480, 1, 0);
        // 640x480x1 is 307200 bytes, already a whole number of packets, and slot 5 is the last of
        // the six.
        if (camera.InitVideoBuff() != 0 || Access::bufferSize(camera) != 307200 || !Access::slots(camera)[5].data)
            _exit(14);
        _exit(kPassed);
    }
    int wait_status = 0;
    ASSERT_EQ(child, waitpid(child, &wait_status, 0));
    ASSERT_TRUE(WIFEXITED(wait_status));
    if (WEXITSTATUS(wait_status) == kLimitIgnored)
        GTEST_SKIP() << "the address-space limit is not enforced here";
    EXPECT_EQ(kPassed, WEXITSTATUS(wait_status));
}
#endif
