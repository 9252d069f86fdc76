// The tool's pieces that need no board: number and serial formatting,
// configuration lines.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common.h"
#include "config_file.h"
#include "run_process.h"

using namespace corvida_tool;

namespace {

// Feeds literal inputs to the number, serial and escaping functions and compares exact results,
// then writes one small file and reads single lines of it back through configLineText. The tests
// share no state, so their order does not matter. The file name is joined straight onto
// scratchDir(), which therefore has to end in a path separator.
std::string tempPath(const char* name) { return scratchDir() + name; }

} // namespace

TEST(Formatting, Numbers)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // 4294967295 is 2^32 - 1, the largest value that fits; 2^32 must be refused in decimal and in
    // hex instead of wrapping to 0.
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
    // No terminating zero in these 16 bytes, so formatSerial has to stop at the length it is
    // given.
    const uint8_t full[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    const uint8_t binary[16] = {0x01, 0xFF};
    const uint8_t empty[16] = {};
    EXPECT_EQ(formatSerial(text, 16), "VB01");
    EXPECT_EQ(formatSerial(full, 16), "ABCDEFGHIJKLMNOP");
    // Bytes that are not text switch the whole serial to hex, padding zeros included: 16 bytes
    // give 32 digits.
    EXPECT_EQ(formatSerial(binary, 16), "01ff0000000000000000000000000000");
    EXPECT_EQ(formatSerial(empty, 16), "00000000000000000000000000000000");
    EXPECT_EQ(printable("a\x1b[2Jb"), "a\\x1B[2Jb");
}

TEST(ConfigLineText, CountsLinesAsTheParserDoes)
{
    std::string path = tempPath("lines.cfg");
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(file);
    std::fprintf(file, "\xEF\xBB\xBF[camera parameter]\n%s\nSIZE = 1\x07\r\n", std::string(250, 'x').c_str());
    std::fclose(file);
    EXPECT_EQ(configLineText(path, 1), "[camera parameter]");
    EXPECT_EQ(configLineText(path, 2, 300), std::string(250, 'x'));
    EXPECT_EQ(configLineText(path, 3), "SIZE = 1\\x07");
    // The limit counts the kept characters, not the dots: 10 + 3 = 13 come back.
    EXPECT_EQ(configLineText(path, 2, 10), "xxxxxxxxxx...");
    EXPECT_EQ(configLineText(path, 4), "");
}
