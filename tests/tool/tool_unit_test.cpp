// The tool's pieces that need no board: image files, number and serial
// formatting, configuration lines.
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
