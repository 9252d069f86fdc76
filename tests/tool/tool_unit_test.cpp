// The tool's pieces that need no board: items sent per board variant, image
// files, number and serial formatting.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "config_file.h"
#include "image_files.h"
#include "image_writer.h"
#include "run_process.h"

using namespace corvida_tool;

namespace {

// Records what sendItems asks for, one line per call.
class RecordingTarget : public ItemTarget {
  public:
    std::vector<std::string> calls;
    int fail_at = -1; // index of the call that fails

    int vendorRequest(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data) override
    {
        std::string call = format("VR %02X %04X %04X %u", request, value, index, length);
        for (uint32_t i = 0; i < length; ++i) {
            call += format(" %02X", data[i]);
        }
        return record(call);
    }
    int sensorWrite(uint32_t reg, uint32_t value) override { return record(format("SENSOR %X=%X", reg, value)); }
    int deviceWrite(uint32_t i2c, uint32_t reg, uint32_t value) override
    {
        return record(format("DEV %X:%X=%X", i2c, reg, value));
    }
    void delay(uint32_t ms) override { record(format("DELAY %u", ms)); }

  private:
    int record(const std::string& call)
    {
        calls.push_back(call);
        return static_cast<int>(calls.size()) - 1 == fail_at ? USB_CAMERA_CONTROL_TRANSFER_ERROR : 0;
    }
    static std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)))
    {
        char text[256];
        va_list args;
        va_start(args, f);
        std::vsnprintf(text, sizeof text, f, args);
        va_end(args);
        return text;
    }
};

ParamItem item(uint32_t type, std::vector<uint32_t> values)
{
    ParamItem p = {};
    p.item_type = type;
    for (size_t i = 0; i < values.size(); ++i) {
        p.values[i] = values[i];
    }
    p.value_count = static_cast<uint8_t>(values.size());
    return p;
}

struct ConfigHolder {
    std::vector<ParamItem> items;
    CameraConfig config = {};
    const CameraConfig& get()
    {
        config.param_items = items.data();
        config.item_count = static_cast<uint32_t>(items.size());
        return config;
    }
};

} // namespace

TEST(SendItems, SendsTheVariantOfTheBoardInFileOrder)
{
    ConfigHolder holder;
    holder.items = {
        item(0x03000001, {0x3012, 0x10}),                  // register, every board
        item(0x02000002, {0xF6, 0x1234, 0x5678, 3, 0xAA}), // board, every board
        item(0x02020002, {0xF5, 1, 0}),                    // dev2
        item(0x02030003, {7}),                             // dev3 inf3
        item(0x02040001, {0x30, 0x01, 0x02}),              // dev3 inf2: other device
        item(0x03030001, {0x3028, 1}),                     // register dev3 inf3
        item(0x03040001, {0x3028, 0}),                     // register dev3 inf2
        item(0x03000003, {20}),                            // every board
    };
    struct Case {
        uint8_t type, speed;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {1, 2, {"SENSOR 3012=10", "VR F6 1234 5678 3 AA 00 00", "DELAY 20"}},
        {2, 2, {"SENSOR 3012=10", "VR F6 1234 5678 3 AA 00 00", "VR F5 0001 0000 0", "DELAY 20"}},
        {3, 3, {"SENSOR 3012=10", "VR F6 1234 5678 3 AA 00 00", "DELAY 7", "SENSOR 3028=1", "DELAY 20"}},
        {3, 2, {"SENSOR 3012=10", "VR F6 1234 5678 3 AA 00 00", "DEV 30:1=2", "SENSOR 3028=0", "DELAY 20"}},
    };
    for (const Case& c : cases) {
        RecordingTarget target;
        unsigned sent = 0;
        EXPECT_EQ(sendItems(holder.get(), c.type, c.speed, target, sent), kExitOk);
        EXPECT_EQ(target.calls, c.expected) << "generation " << int(c.type) << " speed " << int(c.speed);
        EXPECT_EQ(sent, c.expected.size());
    }
}

TEST(SendItems, MalformedItemStopsBeforeAnythingIsSent)
{
    const std::vector<ParamItem> bad = {
        item(0x02000002, {0xF6, 0, 0, 13}),      // LENGTH above 12
        item(0x02000002, {0xF6, 0, 0, 1, 1, 2}), // more data than LENGTH
        item(0x02000002, {0x1F6, 0, 0}),         // request above 0xFF
        item(0x02000002, {0xF6, 0}),             // too few values
        item(0x03000001, {0x3012}),              // REG with one value
        item(0x03000001, {0x100, 1, 2}),         // I2C address above 0xFF
        item(0x03000003, {60001}),               // DELAY too long
    };
    for (const ParamItem& b : bad) {
        ConfigHolder holder;
        holder.items = {item(0x03000001, {0x3012, 0x10}), b};
        RecordingTarget target;
        unsigned sent = 0;
        EXPECT_EQ(sendItems(holder.get(), 2, 2, target, sent), kExitConfigSyntax) << describeItem(b);
        EXPECT_TRUE(target.calls.empty()) << describeItem(b);
    }
    // Items of another variant are not checked: they are never sent.
    ConfigHolder holder;
    holder.items = {item(0x03030001, {1}), item(0x03000001, {0x3012, 0x10})};
    RecordingTarget target;
    unsigned sent = 0;
    EXPECT_EQ(sendItems(holder.get(), 2, 2, target, sent), kExitOk);
}

TEST(SendItems, StopsAtTheFirstFailure)
{
    ConfigHolder holder;
    holder.items = {item(0x03000001, {1, 1}), item(0x03000001, {2, 2}), item(0x03000001, {3, 3})};
    RecordingTarget target;
    target.fail_at = 1;
    unsigned sent = 0;
    EXPECT_EQ(sendItems(holder.get(), 2, 2, target, sent), kExitStatus);
    EXPECT_EQ(target.calls.size(), 2u);
    EXPECT_EQ(sent, 1u);
}

TEST(CameraCfg, FromCameraParameters)
{
    CameraParam p = {};
    p.cfg_mode = 7;
    p.width = 1920;
    p.height = 1080;
    p.bit_width = 12;
    p.format = 0x0301;
    p.i2c_mode = 3;
    p.i2c_addr = 0x10;
    p.trans_lvl = 128;
    CorvidaCfg cfg = cameraCfgFromConfig(p);
    EXPECT_EQ(cfg.camera_type, 7u);
    EXPECT_EQ(cfg.width, 1920u);
    EXPECT_EQ(cfg.height, 1080u);
    EXPECT_EQ(cfg.bytes_per_pixel, 2);
    EXPECT_EQ(cfg.bits_per_pixel, 12);
    EXPECT_EQ(cfg.format_mode, 3u);
    EXPECT_EQ(cfg.i2c_mode, 3u);
    EXPECT_EQ(cfg.i2c_address, 0x10u);
    EXPECT_EQ(cfg.transfer_level, 128u);
    p.bit_width = 8;
    EXPECT_EQ(cameraCfgFromConfig(p).bytes_per_pixel, 1);
}

namespace {

std::string tempPath(const char* name) { return scratchDir() + name; }

} // namespace

TEST(ImageWriter, PngKeepsEverySample)
{
    // 8-bit: 5 x 3; 16-bit: 4 x 2 with little-endian samples in the frame.
    std::vector<uint8_t> gray8(15);
    for (size_t i = 0; i < gray8.size(); ++i) {
        gray8[i] = static_cast<uint8_t>(i * 17);
    }
    std::string path8 = tempPath("gray8.png");
    ASSERT_EQ(writePng(path8, RawPicture{gray8.data(), 5, 3, 1}), "");
    DecodedImage png8;
    ASSERT_TRUE(readPng(path8, png8));
    EXPECT_EQ(png8.width, 5u);
    EXPECT_EQ(png8.height, 3u);
    EXPECT_EQ(png8.depth, 8);
    EXPECT_EQ(png8.components, 1);
    EXPECT_EQ(std::vector<uint16_t>(gray8.begin(), gray8.end()), png8.samples);

    const std::vector<uint16_t> values = {0x0000, 0x0001, 0x0100, 0xFFFF, 0x1234, 0xABCD, 0x8000, 0x00FF};
    std::vector<uint8_t> gray16;
    for (uint16_t v : values) {
        gray16.push_back(static_cast<uint8_t>(v));
        gray16.push_back(static_cast<uint8_t>(v >> 8));
    }
    std::string path16 = tempPath("gray16.png");
    ASSERT_EQ(writePng(path16, RawPicture{gray16.data(), 4, 2, 2}), "");
    DecodedImage png16;
    ASSERT_TRUE(readPng(path16, png16));
    EXPECT_EQ(png16.depth, 16);
    EXPECT_EQ(png16.samples, values);
}

TEST(ImageWriter, PgmStoresSixteenBitSamplesBigEndian)
{
    const uint8_t frame[] = {0x34, 0x12, 0xCD, 0xAB};
    std::string path = tempPath("gray16.pgm");
    ASSERT_EQ(writePgm(path, RawPicture{frame, 2, 1, 2}), "");
    std::vector<uint8_t> bytes = readFileBytes(path);
    const std::string header = "P5\n2 1\n65535\n";
    ASSERT_EQ(bytes.size(), header.size() + 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + header.size(), bytes.end()),
              (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
}

TEST(ImageWriter, FailureLeavesNoFile)
{
    const uint8_t byte = 1;
    std::string error = writeBytes("/nonexistent-folder/frame.raw", &byte, 1);
    EXPECT_NE(error.find("/nonexistent-folder/frame.raw"), std::string::npos) << error;
    EXPECT_NE(writePng(tempPath("empty.png"), RawPicture{&byte, 0, 1, 1}), "");
    EXPECT_TRUE(readFileBytes(tempPath("empty.png")).empty());
}

TEST(ImageWriter, RawPictureGeometry)
{
    struct Case {
        uint32_t size, height, sample_bytes;
        bool ok;
        uint32_t samples;
    };
    const Case cases[] = {
        {640 * 480, 480, 1, true, 640},
        {640 * 480 * 2, 480, 2, true, 640},
        {640 * 480 * 2, 480, 1, true, 1280},
        {640 * 480 - 1, 480, 1, false, 0},
        {0, 480, 1, false, 0},
        {640 * 480, 0, 1, false, 0},
        {3 * 480, 480, 2, false, 0},
        {640, 480, 1, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t samples = 0;
        EXPECT_EQ(rawPictureGeometry(c.size, c.height, c.sample_bytes, samples), c.ok) << c.size << " " << c.height;
        if (c.ok) {
            EXPECT_EQ(samples, c.samples);
        }
    }
}

TEST(Formatting, Numbers)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {{"0", true, 0},
                          {"42", true, 42},
                          {"0x1F", true, 31},
                          {"0XfF", true, 255},
                          {"4294967295", true, 0xFFFFFFFF},
                          {"4294967296", false, 0},
                          {"0x100000000", false, 0},
                          {"", false, 0},
                          {"0x", false, 0},
                          {"-1", false, 0},
                          {"12a", false, 0},
                          {" 1", false, 0}};
    for (const Case& c : cases) {
        uint32_t value = 0;
        EXPECT_EQ(parseU32(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    int64_t v = 0;
    EXPECT_TRUE(parseI64("-9223372036854775808", v));
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_TRUE(parseI64("-0x10", v));
    EXPECT_EQ(v, -16);
    EXPECT_FALSE(parseI64("9223372036854775808", v));
}

TEST(Formatting, SerialNumber)
{
    const uint8_t text[16] = {'V', 'B', '0', '1'};
    const uint8_t full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    const uint8_t binary[16] = {0x01, 0xFF};
    const uint8_t empty[16] = {};
    EXPECT_EQ(formatSerial(text, 16), "VB01");
    EXPECT_EQ(formatSerial(full, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(formatSerial(binary, 16), "01ff0000000000000000000000000000");
    EXPECT_EQ(formatSerial(empty, 16), "00000000000000000000000000000000");
    EXPECT_EQ(printable("a\x1b[2Jb"), "a\\x1B[2Jb");
}

TEST(ConfigLineText, CountsLongLinesAsTheParserDoes)
{
    std::string path = tempPath("lines.cfg");
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    std::fprintf(file, "\xEF\xBB\xBF[camera parameter]\n%s\nSIZE = 1\x07\r\n", std::string(250, 'x').c_str());
    std::fclose(file);
    EXPECT_EQ(configLineText(path, 1), "[camera parameter]");
    EXPECT_EQ(configLineText(path, 2, 300), std::string(199, 'x'));
    EXPECT_EQ(configLineText(path, 3, 300), std::string(51, 'x'));
    EXPECT_EQ(configLineText(path, 4), "SIZE = 1\\x07");
    EXPECT_EQ(configLineText(path, 2, 10), "xxxxxxxxxx...");
    EXPECT_EQ(configLineText(path, 9), "");
}
