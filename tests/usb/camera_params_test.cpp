// Camera parameters: validation, storage, frame buffer sizes and
// reconfiguration of an open camera.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::Testbed;

class CameraParamsOnBoard : public ::testing::Test {
  protected:
    void SetUp() override
    {
        BoardConfig first;
        first.firmware_minor = 19;
        bed.add_board(first);
        BoardConfig second;
        second.firmware_major = 4;
        second.firmware_minor = 20;
        bed.add_board(second);
        bed.add_board(); // 3.20
    }
    Testbed bed;
};

TEST_F(CameraParamsOnBoard, Mode4NeedsFirmware320AndKeepsTheStoredValuesOnRefusal)
{
    for (uint32_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        Camera camera(defaultCfg(), index);
        ASSERT_EQ(0, camera.status());
        const uint32_t old_size = Access::bufferSize(camera.object());
        CorvidaCfg cfg = defaultCfg();
        cfg.width = 1280;
        cfg.height = 720;
        cfg.i2c_mode = 4;
        EXPECT_EQ(USB_CAMERA_UNSUPPORTED_ERROR, Corvida_setCamCfg(camera.handle(), &cfg));
        CorvidaCfg stored{};
        Corvida_getSensorCfg(camera.handle(), &stored);
        EXPECT_EQ(4u, stored.i2c_mode);
        EXPECT_EQ(1280u, stored.width);
        EXPECT_EQ(old_size, Access::bufferSize(camera.object()));
    }
    CorvidaCfg cfg = defaultCfg();
    cfg.i2c_mode = 4;
    Camera camera(cfg, 2);
    EXPECT_EQ(0, camera.status());
}

TEST_F(CameraParamsOnBoard, SetCamCfgReplacesBuffersEmptiesTheRingAndPausesTheStream)
{
    Camera camera(defaultCfg(), 2);
    ASSERT_EQ(0, camera.status());
    bed.clear_trace();
    CorvidaCfg cfg = defaultCfg();
    cfg.camera_type = 9;
    cfg.width = 641;
    cfg.bytes_per_pixel = 2;
    cfg.bits_per_pixel = 12;
    cfg.i2c_address = 0x36;
    cfg.i2c_mode = 3;
    cfg.format_mode = 1;
    cfg.transfer_level = 64;
    cfg.vendor_id = 0x1111;
    ASSERT_EQ(0, Corvida_setCamCfg(camera.handle(), &cfg));
    EXPECT_EQ(615424u, Access::bufferSize(camera.object()));
    EXPECT_EQ(0, Corvida_availableImage(camera.handle()));
    EXPECT_EQ(0x40u, bed.board(2).reg(0x46, 3));
    const auto events = controls(bed, 2);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(0xD7, events[0].request); // CPLD register 3 first, then identification
    EXPECT_EQ(0x0300, events[0].index);
    EXPECT_EQ(std::vector<uint8_t>{0x40}, events[0].data);
    EXPECT_EQ(1u, controlsWithRequest(bed, 0x80, 2).size());

    // getSensorCfg writes everything but camera_type and image_size.
    CorvidaCfg out{};
    out.camera_type = 77;
    out.image_size = 88;
    ASSERT_EQ(0, Corvida_getSensorCfg(camera.handle(), &out));
    EXPECT_EQ(77u, out.camera_type);
    EXPECT_EQ(88u, out.image_size);
    EXPECT_EQ(641u, out.width);
    EXPECT_EQ(480u, out.height);
    EXPECT_EQ(2, out.bytes_per_pixel);
    EXPECT_EQ(12, out.bits_per_pixel);
    EXPECT_EQ(0x36u, out.i2c_address);
    EXPECT_EQ(3u, out.i2c_mode);
    EXPECT_EQ(1u, out.format_mode);
    EXPECT_EQ(64u, out.transfer_level);
    EXPECT_EQ(0x1111, out.vendor_id);
    EXPECT_EQ(2, out.usb_type);

    // A rejected record changes nothing.
    cfg.height = 0;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_setCamCfg(camera.handle(), &cfg));
    Corvida_getSensorCfg(camera.handle(), &out);
    EXPECT_EQ(480u, out.height);
    EXPECT_EQ(615424u, Access::bufferSize(camera.object()));
}

// Reconfiguring while another thread captures: the decoder keeps writing
// stream bytes into the frame slots while setCamCfg replaces them. Neither
// side may stall the other for good, and the sanitizer build sees any write
// into a buffer that was already replaced.
TEST(CameraParamsWhileCapturing, SetCamCfgAndDecodeDoNotOverlap)
{
    Testbed bed;
    bed.add_board();
    CorvidaCfg small = defaultCfg();
    small.width = 64;
    small.height = 64;
    CorvidaCfg large = small;
    large.width = 128;
    Camera camera(small);
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    std::atomic<bool> stop{false};
    std::atomic<int> returns{0};
    std::thread capturing([&] {
        while (!stop.load()) {
            Corvida_captureImage(camera.handle());
            returns.fetch_add(1);
        }
    });
    // Frames far longer than any slot: the decoder writes until the slot is
    // full, then the marker ends each one with a length error.
    std::vector<uint8_t> burst(12288, 0x5A);
    const uint8_t signature[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    burst.resize(burst.size() + 512, 0);
    std::copy(std::begin(signature), std::end(signature), burst.end() - 512);
    for (int i = 0; i < 20; ++i) {
        bed.board(0).send(burst, true);
        CorvidaCfg cfg = i % 2 ? small : large;
        EXPECT_EQ(0, Corvida_setCamCfg(camera.handle(), &cfg));
    }
    for (int i = 0; i < 200 && returns.load() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true);
    Corvida_endCaptureImage(camera.handle()); // wakes the capture thread
    capturing.join();

    EXPECT_GE(returns.load(), 5);
    CorvidaCfg out{};
    Corvida_getSensorCfg(camera.handle(), &out);
    EXPECT_EQ(64u, out.width);
    EXPECT_EQ(4096u, Access::bufferSize(camera.object()));
}

namespace {

struct GeometryCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }
    uint32_t width, height;
    uint8_t bytes_per_pixel;
    uint32_t format_mode;
    bool fits;
};

// At each frame-size rule: the largest geometry that fits and the first that
// does not (45568 x 47127 x 2 is exactly 0xFFFFFC00 bytes, the largest size
// whose buffer, rounded up to 1024 bytes, still fits 32 bits).
const GeometryCase kGeometryCases[] = {
    {"largest_one_byte", 65535, 65535, 1, 0, true},
    {"exact_limit", 45568, 47127, 2, 0, true},
    {"one_line_past_the_limit", 45568, 47128, 2, 0, false},
    {"two_bytes_largest", 65535, 32768, 2, 0, true},
    {"two_bytes_wraps_to_65534", 65535, 32769, 2, 0, false},
    {"format_1_counts_two_bytes", 65535, 32769, 1, 1, false},
    {"format_5_largest", 65535, 16384, 2, 5, true},
    {"format_5_wraps_to_0", 32768, 32768, 2, 5, false},
    {"width_0", 0, 480, 1, 0, false},
    {"bytes_per_pixel_3", 640, 480, 3, 0, false},
};

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

} // namespace

TEST_P(Geometry, FramesThatDoNotFitTheLibrarysSizesAreRefusedAtOpenAndSetCamCfg)
{
    const GeometryCase& c = GetParam();
    CorvidaCfg cfg = defaultCfg();
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.bytes_per_pixel = c.bytes_per_pixel;
    cfg.format_mode = c.format_mode;
    EXPECT_EQ(c.fits ? USB_CAMERA_OK : USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_frameSize(&cfg, nullptr, nullptr));

    Testbed bed;
    bed.add_board();
    {
        // Six buffers of up to 4 GiB: a 32-bit system cannot allocate them.
        Camera camera(cfg);
        if (c.fits)
            EXPECT_TRUE(camera.status() == USB_CAMERA_OK || camera.status() == USB_CAMERA_OUT_OF_MEMORY_ERROR)
                << std::hex << camera.status();
        else
            EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, camera.status());
    }
    if (c.fits)
        return;
    Camera camera;
    ASSERT_EQ(0, camera.status());
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_setCamCfg(camera.handle(), &cfg));
    CorvidaCfg out{};
    Corvida_getSensorCfg(camera.handle(), &out);
    EXPECT_EQ(640u, out.width); // nothing stored
    EXPECT_EQ(480u, out.height);
    EXPECT_EQ(307200u, Access::bufferSize(camera.object()));
}

INSTANTIATE_TEST_SUITE_P(CameraParams, Geometry, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<GeometryCase>& info) { return info.param.name; });
