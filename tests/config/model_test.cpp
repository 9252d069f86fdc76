// The camera configuration model: parameters, items, controls, number
// parsing, allocation failures and the diagnostic dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "config_test_support.h"

using namespace config_test;

namespace {

const char kStart[] = "======CODE_BLOCK_START======\n";
const char kEnd[] = "======CODE_BLOCK_END======\n";

// Leading blanks are skipped, reading stops at the first character that does not fit, and values
// beyond 32 bits settle at the nearest limit. The 0x prefix counts only without a sign: in -0x10
// just the 0 is read, which gives 0.
TEST(ConfigNumbers, ParseInt32)
{
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},
        {"  \t0x1f", 0x1F},
        {"0XfF", 0xFF},
        {"-5", -5},
        {"+7", 7},
        {"-0x10", 0},
        {"+0x10", 0},
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"0x", 0},
        {"0xFFFFFFFF", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_int32(c.text), c.value) << c.text;
    }
    EXPECT_EQ(parse_int32(nullptr), 0);
}

TEST(ConfigNumbers, ParseInt64)
{
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"-9000000000", -9000000000LL},     {"0x123456789", 0x123456789LL},      {"9223372036854775807", INT64_MAX},
        {"0xFFFFFFFFFFFFFFFFF", INT64_MAX}, {"-9223372036854775809", INT64_MIN}, {"-0x5", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_int64(c.text), c.value) << c.text;
    }
}

// Empty pieces are skipped, but a blank piece is a number that reads as 0, so "1,,2" gives two
// values and "1, ,2" gives three. A negative number keeps its bits: -1 becomes 0xFFFFFFFF.
TEST(ConfigNumbers, ValueLists)
{
    struct Case {
        const char* text;
        std::vector<uint32_t> values;
    } cases[] = {
        {"0x0100, 0x01", {0x100, 0x01}},
        {"1,,2", {1, 2}},
        {",,,", {}},
        {"", {}},
        {" 1 , 2 ", {1, 2}},
        {"1, ,2", {1, 0, 2}},
        {"-1", {0xFFFFFFFFu}},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const Case& c : cases) {
        ParamItem item{};
        EXPECT_EQ(parse_value_list(&item, c.text), c.values.size()) << c.text;
        EXPECT_EQ(std::vector<uint32_t>(item.values, item.values + item.value_count), c.values) << c.text;
    }

    // Beyond 16 numbers nothing is written past the array.
    struct Guarded {
        ParamItem item;
        uint32_t guard[8];
    } g;
    // Item and guard both start as 0xAB bytes, so the call has to set value_count itself, and a
    // write just past the sixteenth value would show in a guard word.
    std::memset(&g, 0xAB, sizeof g);
    // The result counts the numbers in the text, 20, while value_count counts those stored, 16.
    // The difference tells a caller that the list was too long.
    EXPECT_EQ(parse_value_list(&g.item, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20"), 20u);
    EXPECT_EQ(g.item.value_count, 16);
    EXPECT_EQ(g.item.values[15], 16u);
    for (uint32_t word : g.guard) {
        EXPECT_EQ(word, 0xABABABABu);
    }
}

TEST(ConfigModel, CameraParameters)
{
    // Width, height and format start as 7, so a 7 afterwards shows that the line was ignored, as
    // for SIZE with one number or three. FORMAT takes one or two numbers: the first is the high
    // byte, the second the low byte, so 1 alone gives 0x0100. Narrow fields keep the low bits: 266
    // for BIT_WIDTH leaves 10. CFG_MODE stops at the 32-bit limit instead.
    struct Case {
        const char* lines;
        std::function<void(const CameraParam&)> check;
    } cases[] = {
        {"SIZE = 640, 480",
         [](const CameraParam& p) {
             EXPECT_EQ(p.width, 640u);
             EXPECT_EQ(p.height, 480u);
         }},
        {"SIZE = 640",
         [](const CameraParam& p) {
             EXPECT_EQ(p.width, 7u);
             EXPECT_EQ(p.height, 7u);
         }},
        {"SIZE = 1, 2, 3", [](const CameraParam& p) { EXPECT_EQ(p.width, 7u); }},
        {"FORMAT = 1, 2", [](const CameraParam& p) { EXPECT_EQ(p.format, 0x0102); }},
        {"FORMAT = 1", [](const CameraParam& p) { EXPECT_EQ(p.format, 0x0100); }},
        {"FORMAT = 0x1FF, 0x3", [](const CameraParam& p) { EXPECT_EQ(p.format, 0xFF03); }},
        {"FORMAT = 1, 2, 3", [](const CameraParam& p) { EXPECT_EQ(p.format, 7); }},
        {"I2C_ADDR = 0x20", [](const CameraParam& p) { EXPECT_EQ(p.i2c_addr, 0x20); }},
        {"I2C_ADDR = 0x12345", [](const CameraParam& p) { EXPECT_EQ(p.i2c_addr, 0x2345); }},
        {"I2C_MODE = 0x103", [](const CameraParam& p) { EXPECT_EQ(p.i2c_mode, 0x03); }},
        {"BIT_WIDTH = 266", [](const CameraParam& p) { EXPECT_EQ(p.bit_width, 10); }},
        {"CFG_MODE = 0xFFFFFFFF", [](const CameraParam& p) { EXPECT_EQ(p.cfg_mode, 0x7FFFFFFF); }},
        {"TRANS_LVL = -3", [](const CameraParam& p) { EXPECT_EQ(p.trans_lvl, -3); }},
        {"TYPE = ab",
         [](const CameraParam& p) {
             // The array is zero after "ab", so the rest of type must be cleared as well; the
             // bytes of 7 put there before the parse may not remain.
             char expected[CORVIDA_CAMERA_TYPE_SIZE] = {'a', 'b'};
             EXPECT_EQ(std::memcmp(p.type, expected, sizeof expected), 0);
         }},
        {"TYPE = 0123456789012345678901234567890123456789012345678901234567890123456789",
         [](const CameraParam& p) {
             // Seventy characters are given and the first 50 fill the field, which leaves no
             // terminator. Code that prints type has to limit the length itself.
             EXPECT_EQ(std::memcmp(p.type, "01234567890123456789012345678901234567890123456789", 50), 0);
             EXPECT_EQ(p.width, 7u); // the field after it is untouched
         }},
        {"size = 1, 2\nSize = 3, 4\nbit_width = 1",
         [](const CameraParam& p) {
             EXPECT_EQ(p.width, 7u);
             EXPECT_EQ(p.bit_width, 7);
         }},
        {"SIZE = 1, 2\n  3, 4",
         [](const CameraParam& p) {
             // The indented line is handed on as another value of SIZE, so the last pair wins.
             EXPECT_EQ(p.width, 3u);
             EXPECT_EQ(p.height, 4u);
         }},
    };
    for (const Case& c : cases) {
        Parsed parsed;
        // A byte fill gives one-byte fields the value 7 but wider ones a repeated pattern, so the
        // three wider fields that cases compare with 7 are set one by one.
        std::memset(&parsed.config.camera_param, 7, sizeof parsed.config.camera_param);
        parsed.config.camera_param.width = 7;
        parsed.config.camera_param.height = 7;
        parsed.config.camera_param.format = 7;
        parsed.parse(std::string("[camera parameter]\n") + c.lines + "\n");
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(parsed.result, 0);
        c.check(parsed.config.camera_param);
    }
}

// The type holds the section kind in its top byte, the variant in the next and the key in the
// lowest. 0x02040001 is board, dev3 with inf2, REG. Brackets and || both select a variant. A
// register section with dev2 alone is not known, and headers and keys must match in case.
TEST(ConfigModel, ItemTypesBySectionAndKey)
{
    struct Case {
        const char* header;
        const char* key;
        uint32_t type; // 0: ignored
    } cases[] = {
        {"[board parameter]", "VRCMD", 0x02000002},
        {"[board parameter][dev2]", "VRCMD", 0x02020002},
        {"[board parameter][dev3][inf3]", "DELAY", 0x02030003},
        {"[board parameter||dev3||inf2]", "REG", 0x02040001},
        {"[register parameter]", "REG", 0x03000001},
        {"[register parameter][dev3][inf3]", "REG", 0x03030001},
        {"[register parameter][dev3][inf2]", "DELAY", 0x03040003},
        {"[register parameter][dev2]", "REG", 0},
        {"[Register Parameter]", "REG", 0},
        {"[register parameter]", "reg", 0},
        {"[register parameter]", "WRITE", 0},
        {"[camera parameter]", "REG", 0},
    };
    for (const Case& c : cases) {
        Parsed parsed(std::string(c.header) + "\n" + c.key + " = 0x0100, 0x01\n");
        SCOPED_TRACE(std::string(c.header) + c.key);
        EXPECT_EQ(parsed.result, 0);
        // An ignored line is no error: the result stays 0 and no item is left behind.
        if (c.type == 0) {
            EXPECT_EQ(parsed.config.item_count, 0u);
            continue;
        }
        ASSERT_EQ(parsed.config.item_count, 1u);
        const ParamItem& item = parsed.config.param_items[0];
        EXPECT_EQ(item.item_type, c.type);
        ASSERT_EQ(item.value_count, 2);
        EXPECT_EQ(item.values[0], 0x100u);
        EXPECT_EQ(item.values[1], 0x01u);
    }
}

TEST(ConfigModel, ItemsKeepFileOrderAndContinuations)
{
    // The indented "2, 3" becomes an item of its own with the type of the line above, and DELAY
    // without a value becomes an item with no numbers. Items are not grouped by section, so the
    // second board section comes last.
    Parsed parsed("[board parameter]\nVRCMD = 1\n  2, 3\n[register parameter]\nREG = 4\nDELAY =\nREG = 5\n"
                  "[board parameter]\nVRCMD = 6\n");
    ASSERT_EQ(parsed.config.item_count, 6u);
    struct Expected {
        uint32_t type;
        uint8_t count;
        uint32_t first;
    } expected[] = {{0x02000002, 1, 1}, {0x02000002, 2, 2}, {0x03000001, 1, 4},
                    {0x03000003, 0, 0}, {0x03000001, 1, 5}, {0x02000002, 1, 6}};
    for (size_t i = 0; i < 6; ++i) {
        const ParamItem& item = parsed.config.param_items[i];
        EXPECT_EQ(item.item_type, expected[i].type) << i;
        EXPECT_EQ(item.value_count, expected[i].count) << i;
        if (item.value_count > 0) {
            EXPECT_EQ(item.values[0], expected[i].first) << i;
        }
    }
}

TEST(ConfigModel, ItemWithTooManyNumbersIsRefused)
{
    Parsed parsed("[register parameter]\nREG = 1\nREG = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\nREG = 3\n");
    EXPECT_EQ(parsed.result, 3);
    ASSERT_EQ(parsed.config.item_count, 2u);
    EXPECT_EQ(parsed.config.param_items[1].values[0], 3u);
}

TEST(ConfigModel, ItemArrayGrowsInSteps)
{
    std::string text = "[register parameter]\n";
    for (int i = 0; i < 250; ++i) {
        text += "REG = " + std::to_string(i) + "\n";
    }
    AllocationScript script;
    Parsed parsed(text);
    ASSERT_EQ(parsed.config.item_count, 250u);
    EXPECT_EQ(parsed.config.param_items[249].values[0], 249u);
    // Room is added 100 items at a time, so 250 items take three requests. The sizes are totals,
    // not additions, because each request is for the whole block.
    std::vector<size_t> expected = {100 * sizeof(ParamItem), 200 * sizeof(ParamItem), 300 * sizeof(ParamItem)};
    EXPECT_EQ(script.sizes(), expected);

    // A record that already holds lists is appended to.
    parsed.parse("[register parameter]\nREG = 1000\n");
    ASSERT_EQ(parsed.config.item_count, 251u);
    EXPECT_EQ(parsed.config.param_items[250].values[0], 1000u);
}

TEST(ConfigModel, ControlsPerSection)
{
    Parsed parsed(std::string("[control parameter]\n"
                              "MIN_VALUE = -9000000000\nMAX_VALUE = 0x7FFFFFFFFFFF\nSTEP = 0x100000005\nDEF = 12\n"
                              "CTRL_NAME = Exposure ; shown\nFUNC_NAME = set_exposure\nmin_value = 5\n") +
                  kStart + "old\n" + kEnd + kStart + "function set_exposure(v)\n  writeReg(1, v)\nend\n" + kEnd +
                  "[control parameter]\nCTRL_NAME = " + std::string(150, 'c') + "\n" + "[control parameter]\n" +
                  "DEF = 3\n");
    EXPECT_EQ(parsed.result, 0);
    ASSERT_EQ(parsed.config.control_count, 3u);
    const Control& first = parsed.config.controls[0];
    // The later min_value = 5 is in lower case and therefore ignored.
    EXPECT_EQ(first.min_value, -9000000000LL);
    EXPECT_EQ(first.max_value, 0x7FFFFFFFFFFFLL);
    // STEP keeps the low 32 bits of the number: 0x100000005 is 2 to the power of 32 plus 5, which
    // leaves 5.
    EXPECT_EQ(first.step, 5);
    EXPECT_EQ(first.def_value, 12);
    EXPECT_STREQ(first.ctrl_name, "Exposure");
    EXPECT_STREQ(first.func_name, "set_exposure");
    ASSERT_NE(first.code, nullptr);
    // The section has two code blocks, and the later one replaces "old". Its lines keep their
    // indentation and newlines.
    EXPECT_STREQ(first.code, "function set_exposure(v)\n  writeReg(1, v)\nend\n");

    const Control& second = parsed.config.controls[1];
    EXPECT_EQ(std::string(second.ctrl_name), std::string(127, 'c'));
    // Each control header starts a fresh record, so nothing of the first control carries over.
    EXPECT_EQ(second.min_value, 0);
    EXPECT_EQ(second.func_name[0], '\0');
    EXPECT_EQ(second.code, nullptr);
    EXPECT_EQ(parsed.config.controls[2].def_value, 3);
    EXPECT_EQ(parsed.config.controls[2].code, nullptr);
}

TEST(ConfigModel, CodeBlocksOutsideControlsAreIgnored)
{
    Parsed parsed(std::string("[camera parameter]\n") + kStart + "x\n" + kEnd + "[board parameter]\n" + kStart + "y\n" +
                  kEnd + "[unknown]\n" + kStart + "z\n" + kEnd);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.config.item_count, 0u);
    EXPECT_EQ(parsed.config.control_count, 0u);

    // Control keys with no control record to act on change nothing.
    CameraConfig config{};
    ConfigBuild build{};
    build.config = &config;
    // Calling the handler directly skips the header that would create a control. It still answers
    // 1, which is not a refusal.
    EXPECT_EQ(camera_config_handler(&build, "control parameter", "DEF", "5"), 1);
    EXPECT_EQ(camera_config_handler(&build, "control parameter", nullptr, "code"), 1);
    EXPECT_EQ(config.controls, nullptr);
}

// With a null config the first call to the handler fails, and the result is the line of that call.
// Comments and blank lines make no call, while a header does, even for an unknown section. A code
// block is handed on at its end marker, so the last case gives 4, not 2. The line "bad" is wrong
// by itself and gives 1.
TEST(ConfigModel, NullRecordReportsFirstLineReachingHandler)
{
    struct Case {
        std::string text;
        int line;
    } cases[] = {
        {"; c\n\n[unknown]\n", 3},
        {"# c\nk = v\n", 2},
        {"bad\n\n  [s]\n", 1},
        {std::string("; c\n") + kStart + "x\n" + kEnd, 4},
    };
    for (const Case& c : cases) {
        ConfigBuild build{};
        EXPECT_EQ(parse_config_text(c.text.c_str(), camera_config_handler, &build), c.line) << c.text;
    }
    TempFile file("\n[camera parameter]\n");
    EXPECT_EQ(corvida_parse_config(file.path.c_str(), nullptr), 2);
}

TEST(ConfigModel, MissingFileLeavesRecordUntouched)
{
    CameraConfig config;
    // The fill is not a valid record, so it must not be passed to corvida_free_config. It only
    // serves to show that a failed open writes nothing.
    std::memset(&config, 0x5A, sizeof config);
    CameraConfig before;
    std::memcpy(&before, &config, sizeof config);
    EXPECT_EQ(corvida_parse_config("/nonexistent/dir/camera.cfg", &config), -1);
    EXPECT_EQ(std::memcmp(&config, &before, sizeof config), 0);
}

const std::string kFullConfig = std::string("[camera parameter]\nSIZE = 640, 480\nTYPE = sensor\n"
                                            "[board parameter]\nVRCMD = 0xD7, 0x4600\n"
                                            "[register parameter]\nREG = 0x3012, 0x10\nREG = 0x3013, 0x11\n"
                                            "[control parameter]\nCTRL_NAME = a\nDEF = 1\nSTEP = 7\n") +
                                kStart + "function a(v) end\n" + kEnd +
                                "[control parameter]\nCTRL_NAME = b\nDEF = 2\n" + kStart + "function b(v) end\n" +
                                kEnd + "[register parameter]\nREG = 0x3014, 0x12\n";

TEST(ConfigModel, FailedAllocationsNeverCorruptTheRecord)
{
    long total;
    {
        AllocationScript script;
        // A run without failures gives the number of allocations to go through. The inner scope
        // ends this script before the next one starts, since both use the same hook state.
        Parsed reference(kFullConfig);
        ASSERT_EQ(reference.result, 0);
        total = script.count();
    }
    for (long fail_at = 0; fail_at < total; ++fail_at) {
        AllocationScript script(fail_at);
        Parsed parsed(kFullConfig);
        SCOPED_TRACE(fail_at);
        EXPECT_GT(parsed.result, 0);
        EXPECT_EQ(parsed.config.camera_param.width, 640u);
        EXPECT_LE(parsed.config.item_count, 4u);
        EXPECT_LE(parsed.config.control_count, 2u);
        // A control section that got no record leaves the others alone.
        for (uint32_t i = 0; i < parsed.config.control_count; ++i) {
            const Control& c = parsed.config.controls[i];
            // DEF and STEP are checked against the name in the same record. If the record for b
            // could not be made, its lines must be dropped; were they to land in the record before
            // it, a would show DEF 2.
            EXPECT_EQ(c.def_value, c.ctrl_name[0] == 'a' ? 1 : 2);
            EXPECT_EQ(c.step, c.ctrl_name[0] == 'a' ? 7 : 0);
            if (c.code != nullptr) {
                // The word "function" and its blank fill indexes 0 to 8, so index 9 is the letter
                // a or b and ties the code to its control.
                EXPECT_EQ(c.code[9], c.ctrl_name[0]);
            }
        }
    }
}

TEST(ConfigDump, Formats)
{
    Parsed parsed(std::string("[camera parameter]\nCFG_MODE = 1\nTYPE = imx\nSIZE = 640, 480\nBIT_WIDTH = 8\n"
                              "FORMAT = 0, 5\nI2C_MODE = 2\nI2C_ADDR = 0x20\nTRANS_LVL = 64\n"
                              "[register parameter]\nREG = 0x3012, 0x1\nREG = 2\n[board parameter]\nVRCMD = 0xD7\n"
                              "[control parameter]\nMIN_VALUE = -9000000000\nMAX_VALUE = 9000000000\nSTEP = 2\n"
                              "DEF = -1\nCTRL_NAME = Gain\nFUNC_NAME = set_gain\n") +
                  kStart + "x = 1\n" + kEnd + "[control parameter]\n");
    ASSERT_EQ(parsed.result, 0);

    testing::internal::CaptureStderr();
    dump_camera_param(&parsed.config.camera_param);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CFG_MODE : 1\nTYPE     : imx\nWIDTH    : 640\nHEIGHT   : 480\n"
                                                      "BIT_WIDTH: 8\nFORMAT   : 0x05\nI2C_MODE : 2\nI2C_ADDR : 32\n"
                                                      "TRANS_LVL: 64\n");

    testing::internal::CaptureStderr();
    dump_controls(&parsed.config);
    // The second control was given no lines, so it prints zeros and empty names, and its missing
    // code adds no text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MIN_VALUE  = -9000000000\nMAX_VALUE  = 9000000000\nSTEP       = 2\nDEF        = -1\n"
              "CTRL_NAME\t= Gain\nFUNC_NAME\t= set_gain\nx = 1\n\n"
              "MIN_VALUE  = 0\nMAX_VALUE  = 0\nSTEP       = 0\nDEF        = 0\nCTRL_NAME\t= \nFUNC_NAME\t= \n\n");

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    dump_param_items(&parsed.config);
    // Numbers go to standard output and headings to standard error, so both are captured. A
    // heading is the upper half of item_type, 0x0300 from 0x03000001, and appears once for the two
    // REG items in a row.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x3012 0x0001 \n0x0002 \n0x00D7 \n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[0x0300]\n[0x0200]\n");

    // An unterminated TYPE prints its 50 bytes only.
    CameraParam full{};
    std::memset(full.type, 'T', sizeof full.type);
    // Width is the field after type, so its 0x41 bytes would print as letters A if the dump ran on
    // past the 50 characters.
    full.width = 0x41414141;
    testing::internal::CaptureStderr();
    dump_camera_param(&full);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("TYPE     : " + std::string(50, 'T') + "\n"), std::string::npos);
}

} // namespace
