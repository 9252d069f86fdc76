// Item rules, the CorvidaCfg of a file, status texts and the board-free
// check of a configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "corvida/bringup.h"
#include "corvida/image_file.h"

namespace {

// Checks the bring-up rules without a camera attached, by handing configurations to the library
// and comparing its status codes, records and messages. The configurations come from two sources:
// records built in memory by small helpers, and text files written to the scratch folder and
// parsed back, which also gives the line numbers that messages quote. A configuration built in
// memory borrows arrays of the test and must not go to corvida_free_config, while a parsed one
// owns its arrays and is released at the end of its test. The tests share no state except the
// constants for item types.
ParamItem item(uint32_t type, std::initializer_list<uint32_t> values)
{
    // Zero initialisation matters twice: value_count has to start at 0 for the append below, and
    // values that were not given stay 0. The list must fit into the array, as the loop appends
    // without a bound.
    ParamItem it{};
    it.item_type = type;
    for (uint32_t v : values)
        it.values[it.value_count++] = v;
    return it;
}

// An item type is one word, the section combined with the key by OR. The three constants use
// different sections, and kDelay goes to one kind of board only, which the test of the warnings
// relies on.
constexpr uint32_t kReg = CORVIDA_SECTION_REGISTER | CORVIDA_ITEM_REG;
constexpr uint32_t kVr = CORVIDA_SECTION_BOARD_DEV2 | CORVIDA_ITEM_VRCMD;
constexpr uint32_t kDelay = CORVIDA_SECTION_REGISTER_DEV3_INF2 | CORVIDA_ITEM_DELAY;

// Checks one item in a configuration with I2C mode `mode`; the message.
int check(uint32_t mode, ParamItem it, std::string& message)
{
    CameraConfig config{};
    // The size has to be valid, because a wrong one ends the check with a geometry error before
    // the item is looked at. The fields left at zero are accepted too, so the item alone decides
    // the result.
    config.camera_param.width = 64;
    config.camera_param.height = 48;
    config.camera_param.i2c_mode = static_cast<uint8_t>(mode);
    // The configuration borrows the by-value parameter, which lives until this function returns.
    // Nothing here was allocated, so nothing is released.
    config.param_items = &it;
    config.item_count = 1;
    CorvidaBringupError error;
    const int status = Corvida_checkConfig(&config, nullptr, nullptr, &error);
    // This is compared on success as well, so the check has to fill the error record in both
    // cases: status 0 and an empty message when it accepts.
    EXPECT_EQ(status, error.status);
    message = error.message;
    return status;
}

// Gives the type and the values in plain decimal for the trace of a failing case. It does not use
// Corvida_describeItem, so the trace stays readable even when that function is what broke.
std::string describe(const ParamItem& it)
{
    std::string text = std::to_string(it.item_type) + ":";
    for (unsigned i = 0; i < it.value_count; ++i)
        text += " " + std::to_string(it.values[i]);
    return text;
}

// A configuration file in the test's scratch directory.
std::string writeFile(const std::string& name, const std::string& text)
{
    // Unique per process: other runs of these tests may share the folder.
    std::string path = testing::TempDir() + std::to_string(getpid()) + "-" + name;
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    // The file stays on disk after the return, and the calling test unlinks it when it is done.
    return path;
}

} // namespace

TEST(BringupItems, RegisterItemsMustFitTheWidthsOfTheI2cMode)
{
    // The cases pin the widths by their limits: mode 0 takes an 8-bit register and an 8-bit value,
    // mode 1 has 8 and 16 bits, mode 2 has 16 and 8, mode 3 has 16 and 16, mode 4 has 16 and 32.
    // Two numbers are register and value; with three, the I2C address comes first and must fit 8
    // bits. One number or four are refused.
    const struct {
        uint32_t mode;
        ParamItem item;
        bool accepted;
    } cases[] = {
        {0, item(kReg, {0xFF, 0xFF}), true},
        {0, item(kReg, {0x100, 0x01}), false},
        {0, item(kReg, {0x12, 0x100}), false},
        {1, item(kReg, {0xFF, 0xFFFF}), true},
        {1, item(kReg, {0x1FF, 0x1}), false},
        {2, item(kReg, {0xFFFF, 0xFF}), true},
        {2, item(kReg, {0x3012, 0x100}), false},
        {3, item(kReg, {0x3012, 0x0100}), true},
        {3, item(kReg, {0x13012, 0x10100}), false},       // would go out as 0x3012 = 0x0100
        {3, item(kReg, {0xFFFFFFFF, 0xFFFFFFFF}), false}, // REG = -1, -1
        {3, item(kReg, {0x3012, 0x10000}), false},
        {4, item(kReg, {0xFFFF, 0xFFFFFFFF}), true},
        {4, item(kReg, {0x10000, 0x1}), false},
        {5, item(kReg, {0x10, 0x1}), false}, // no widths at all
        {3, item(kReg, {0x20, 0x3012, 0x1234}), true},
        {3, item(kReg, {0x100, 0x3012, 0x1234}), false}, // I2C address
        {2, item(kReg, {0x20, 0x3012, 0x1FF}), false},   // another device, the sensor's widths
        {3, item(kReg, {0x3012}), false},
        {3, item(kReg, {1, 2, 3, 4}), false},
    };
    for (const auto& c : cases) {
        std::string message;
        SCOPED_TRACE(describe(c.item) + " in mode " + std::to_string(c.mode));
        EXPECT_EQ(c.accepted ? 0 : CORVIDA_BRINGUP_ITEM_ERROR, check(c.mode, c.item, message)) << message;
        // A message must be there exactly when the item is refused, so a caller may show it
        // without looking at the status again.
        EXPECT_EQ(c.accepted, message.empty()) << message;
    }
}

TEST(BringupItems, VendorRequestAndDelayLimits)
{
    // The first three numbers have the widths of a USB setup packet: request 8 bits, value and
    // index 16 bits each. An optional fourth number is the data length, at most 12, and the data
    // bytes follow it. Fewer bytes than the length are accepted, more are not. The longest request
    // therefore has 4 + 12 = 16 numbers, which is just what an item can hold.
    const struct {
        ParamItem item;
        bool accepted;
    } cases[] = {
        {item(kVr, {0xF5, 0x1, 0x0}), true},
        {item(kVr, {0xF5, 0x1, 0x0, 0}), true},
        {item(kVr, {0xF6, 0, 0, 3, 0x03, 0x04, 0x0C}), true},
        {item(kVr, {0xF6, 0, 0, 12, 1}), true}, // missing data bytes are zeros
        {item(kVr, {0xF5, 0x1}), false},
        {item(kVr, {0x1F5, 0, 0}), false},
        {item(kVr, {0xF5, 0x10000, 0}), false},
        {item(kVr, {0xF5, 0, 0x10000}), false},
        {item(kVr, {0xF6, 0, 0, 13}), false},
        {item(kVr, {0xF6, 0, 0, 1, 1, 2}), false},
        {item(kVr, {0xF6, 0, 0, 1, 0x100}), false},
        {item(kDelay, {60000}), true},
        {item(kDelay, {60001}), false},
        {item(kDelay, {}), false},
        {item(kDelay, {1, 2}), false},
    };
    for (const auto& c : cases) {
        std::string message;
        SCOPED_TRACE(describe(c.item));
        // None of these cases is a REG item, so a single I2C mode serves them all.
        EXPECT_EQ(c.accepted ? 0 : CORVIDA_BRINGUP_ITEM_ERROR, check(3, c.item, message)) << message;
    }
}

// Items as a file writes them, for messages and the tool's listing: the
// key by its code, milliseconds in decimal, other values in hexadecimal.
TEST(BringupItems, ItemsAreDescribedAsAFileWritesThem)
{
    // Hexadecimal values lose their leading zeros, so 0x0C comes out as 0xC. Key code 7 in the
    // last case belongs to no known key and is written as a question mark, with its value still in
    // hexadecimal.
    const struct {
        ParamItem item;
        const char* text;
    } cases[] = {
        {item(kReg, {0x3012, 0x1F}), "REG = 0x3012, 0x1F"},
        {item(kVr, {0xF6, 0, 0, 1, 0x0C}), "VRCMD = 0xF6, 0x0, 0x0, 0x1, 0xC"},
        {item(kDelay, {250}), "DELAY = 250"},
        {item(CORVIDA_SECTION_REGISTER | 7u, {1}), "? = 0x1"},
    };
    for (const auto& c : cases) {
        char text[64];
        // The returned length does not count the terminating zero, as with snprintf.
        EXPECT_EQ(std::strlen(c.text), Corvida_describeItem(&c.item, text, sizeof text));
        EXPECT_STREQ(c.text, text);
    }
    // Sixteen values of eight digits fit whole; a short buffer gets the text cut.
    ParamItem wide = item(kVr, {});
    // The count is set by hand and the loop below fills the whole array, which gives the longest
    // text that an item of this key can have.
    wide.value_count = CORVIDA_ITEM_MAX_VALUES;
    for (uint32_t& v : wide.values)
        v = 0xFFFFFFFF;
    // A null buffer of size 0 only measures, so a caller can ask for the length first and allocate
    // afterwards.
    const size_t length = Corvida_describeItem(&wide, nullptr, 0);
    // The text starts with 7 characters, and a value after a comma takes 12. The first value
    // follows a space instead of a comma and a space, hence the 1 taken off: 7 + 16 * 12 - 1 =
    // 198.
    EXPECT_EQ(std::strlen("VRCMD =") + 16 * std::strlen(", 0xFFFFFFFF") - 1, length);
    // Eight bytes hold seven characters and the terminating zero. The call still returns the full
    // 198, so a result of at least the buffer size tells the caller that the text was cut.
    char small[8];
    EXPECT_EQ(length, Corvida_describeItem(&wide, small, sizeof small));
    EXPECT_STREQ("VRCMD =", small);
}

TEST(BringupItems, CfgFromCameraParameters)
{
    CameraParam param{};
    param.cfg_mode = 3;
    param.width = 1280;
    param.height = 720;
    param.bit_width = 12;
    // The frame format mode is the high byte, so 0x0302 has to arrive as format_mode 3 below.
    param.format = 0x0302;
    param.i2c_mode = 2;
    param.i2c_addr = 0x36;
    param.trans_lvl = 64;
    CorvidaCfg cfg;
    // The record is filled with a pattern first, so that a field the call forgets to write shows
    // up. The zeros expected for vendor_id, image_size and usb_type would otherwise prove nothing.
    std::memset(&cfg, 0xAB, sizeof cfg);
    ASSERT_EQ(0, Corvida_cfgFromConfig(&param, &cfg));
    EXPECT_EQ(3u, cfg.camera_type);
    EXPECT_EQ(0u, cfg.vendor_id);
    EXPECT_EQ(1280u, cfg.width);
    EXPECT_EQ(720u, cfg.height);
    // Pixels take whole bytes: 12 bits need two, and the 8 bits tried further down need one.
    EXPECT_EQ(2, cfg.bytes_per_pixel);
    EXPECT_EQ(12, cfg.bits_per_pixel);
    EXPECT_EQ(0x36u, cfg.i2c_address);
    EXPECT_EQ(0u, cfg.image_size);
    EXPECT_EQ(0, cfg.usb_type);
    EXPECT_EQ(2u, cfg.i2c_mode);
    EXPECT_EQ(3u, cfg.format_mode);
    EXPECT_EQ(64u, cfg.transfer_level);

    param.bit_width = 8;
    ASSERT_EQ(0, Corvida_cfgFromConfig(&param, &cfg));
    EXPECT_EQ(1, cfg.bytes_per_pixel);
    // Either side being zero is refused, and so is 0x10000, the first width that no longer fits 16
    // bits.
    for (auto size : {std::make_pair(0u, 480u), std::make_pair(640u, 0u), std::make_pair(0x10000u, 480u)}) {
        param.width = size.first;
        param.height = size.second;
        EXPECT_EQ(CORVIDA_BRINGUP_GEOMETRY_ERROR, Corvida_cfgFromConfig(&param, &cfg));
        // The size is copied even when the call refuses it, so the caller can still name the wrong
        // value in a message.
        EXPECT_EQ(size.first, cfg.width);
    }
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_cfgFromConfig(nullptr, &cfg));
}

TEST(BringupItems, EveryStatusHasItsOwnSentence)
{
    // The list is kept by hand. A status code added to the headers is covered here only after it
    // is added to this array.
    const int codes[] = {
        USB_CAMERA_OK,
        USB_CAMERA_USB_ERROR,
        USB_CAMERA_CONTROL_TRANSFER_ERROR,
        USB_CAMERA_OUT_OF_MEMORY_ERROR,
        USB_CAMERA_NO_DEVICE_LIST_ERROR,
        USB_CAMERA_I2C_STATUS_6_ERROR,
        USB_CAMERA_I2C_STATUS_7_ERROR,
        USB_CAMERA_I2C_STATUS_10_ERROR,
        USB_CAMERA_STREAM_STATE_ERROR,
        USB_CAMERA_JPEG_MARKER_ERROR,
        USB_CAMERA_DATA_LEN_ERROR,
        USB_CAMERA_FRAME_SEQUENCE_ERROR,
        USB_CAMERA_TRANSFER_FAILED_ERROR,
        USB_CAMERA_QUEUE_EMPTY_ERROR,
        USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR,
        USB_CAMERA_CONFIG_INVALID_ERROR,
        USB_CAMERA_USERDATA_RANGE_ERROR,
        USB_CAMERA_USERDATA_SIZE_ERROR,
        USB_CAMERA_UNSUPPORTED_ERROR,
        CORVIDA_BRINGUP_FILE_ERROR,
        CORVIDA_BRINGUP_SYNTAX_ERROR,
        CORVIDA_BRINGUP_ITEM_ERROR,
        CORVIDA_BRINGUP_NO_BOARD,
        CORVIDA_BRINGUP_NO_CONTROL,
        CORVIDA_BRINGUP_GEOMETRY_ERROR,
        CORVIDA_BRINGUP_SCRIPT_ERROR,
        CORVIDA_IMAGE_WRITE_ERROR,
        CORVIDA_IMAGE_EMPTY_FRAME,
        CORVIDA_IMAGE_FORMAT_ERROR,
        CORVIDA_IMAGE_ENCODE_ERROR,
    };
    // 0x1234 stands for a code that has no sentence of its own. Its text is the fallback that the
    // listed codes must not return.
    const std::string unknown = Corvida_statusText(0x1234);
    std::set<std::string> texts;
    for (int code : codes) {
        // This one must stop the test, because building a std::string from a null pointer below
        // would be undefined.
        ASSERT_NE(nullptr, Corvida_statusText(code));
        EXPECT_NE(unknown, Corvida_statusText(code)) << std::hex << code;
        texts.insert(Corvida_statusText(code));
    }
    // The set merges equal texts, so two codes sharing a sentence would make it smaller than the
    // array.
    EXPECT_EQ(sizeof codes / sizeof codes[0], texts.size());
    EXPECT_NE(nullptr, Corvida_statusText(-7));
}

TEST(BringupItems, CheckingAFileNamesTheLineAndItemOfTheFirstProblem)
{
    std::string path = writeFile("check.cfg", "[camera parameter]\n"
                                              "SIZE = 640, 480\n"
                                              "I2C_MODE = 3\n"
                                              "[board parameter][dev3][inf2]\n"
                                              "VRCMD = 0xF5, 0x0002, 0x0000, 0\n"
                                              "[register parameter]\n"
                                              "REG = 0x301A, 0x0001\n"
                                              "REG = 0x13012, 0x10100 ; out of range\n"
                                              "REG = -1, -1\n");
    CameraConfig config{};
    CorvidaConfigLines lines{};
    ASSERT_EQ(0, corvida_parse_config_lines(path.c_str(), &config, &lines));
    // The count has to be right before the line array is indexed. It holds one entry for each
    // item, in the order of the file.
    ASSERT_EQ(4u, lines.item_count);
    EXPECT_EQ(5u, lines.item_lines[0]);
    EXPECT_EQ(9u, lines.item_lines[3]);

    CorvidaBringupError error;
    EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, Corvida_checkConfig(&config, &lines, path.c_str(), &error));
    EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, error.status);
    EXPECT_EQ(8, error.line);
    EXPECT_EQ(CORVIDA_SECTION_REGISTER, error.section);
    EXPECT_STREQ("REG", error.key);
    // The message joins path, line, section and the item as Corvida_describeItem writes it,
    // followed by the rule that was broken. Both numbers are too wide for mode 3, and the register
    // is the one named.
    EXPECT_EQ(path + ":8: [register parameter] REG = 0x13012, 0x10100: REGISTER must be 0..0xFFFF for I2C_MODE 3 "
                     "(16-bit register, 16-bit value)",
              error.message);

    // Without lines the item is named by its position.
    EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, Corvida_checkConfig(&config, nullptr, nullptr, &error));
    EXPECT_EQ(0, error.line);
    EXPECT_EQ(0u, std::string(error.message).rfind("item 3: [register parameter] REG", 0)) << error.message;

    // The bad items are still in the configuration, so getting a geometry error here shows that
    // the size is judged before the items.
    config.camera_param.width = 0;
    EXPECT_EQ(CORVIDA_BRINGUP_GEOMETRY_ERROR, Corvida_checkConfig(&config, &lines, path.c_str(), &error));
    EXPECT_NE(std::string::npos, std::string(error.message).find("SIZE = 0, 480")) << error.message;
    // The configuration and its line record own separate memory, and each has its own release
    // function.
    corvida_free_config(&config);
    corvida_free_config_lines(&lines);
    unlink(path.c_str());
}

TEST(BringupItems, LinesOfControlsAndTheirScripts)
{
    std::string path = writeFile("controls.cfg", "[control parameter]\n"
                                                 "FUNC_NAME = a\n"
                                                 "======CODE_BLOCK_START======\n"
                                                 "function a(v) end\n"
                                                 "======CODE_BLOCK_END======\n"
                                                 "\n"
                                                 "[control parameter]\n"
                                                 "FUNC_NAME = b\n");
    CameraConfig config{};
    CorvidaConfigLines lines{};
    ASSERT_EQ(0, corvida_parse_config_lines(path.c_str(), &config, &lines));
    ASSERT_EQ(2u, lines.control_count);
    EXPECT_EQ(1u, lines.control_lines[0]);
    EXPECT_EQ(3u, lines.code_lines[0]);
    EXPECT_EQ(7u, lines.control_lines[1]);
    EXPECT_EQ(0u, lines.code_lines[1]);
    corvida_free_config(&config);
    corvida_free_config_lines(&lines);
    corvida_free_config_lines(nullptr);
    unlink(path.c_str());
}

TEST(BringupItems, ControlsOfAFileAreFoundByTheRuleOfSettingByName)
{
    // The array lives on the stack and is only lent to the configuration below, so that one is
    // never released.
    Control controls[4] = {};
    // Each pair is FUNC_NAME and CTRL_NAME. The names overlap on purpose in case and between the
    // two fields, so the cases tell apart which rule found a control.
    const char* names[4][2] = {{"Exposure", "speed"}, {"exposure", "Gain"}, {"Speed", ""}, {"", "Focus"}};
    for (int i = 0; i < 4; ++i) {
        std::snprintf(controls[i].func_name, sizeof controls[i].func_name, "%s", names[i][0]);
        std::snprintf(controls[i].ctrl_name, sizeof controls[i].ctrl_name, "%s", names[i][1]);
    }
    CameraConfig config{};
    config.controls = controls;
    config.control_count = 4;

    const struct {
        const char* name;
        int found; // index into controls, -1 = none
    } cases[] = {
        {"exposure", 1}, // an exact FUNC_NAME beats an earlier one differing in case
        {"EXPOSURE", 0}, // else the first FUNC_NAME ignoring case
        {"SPEED", 2},    // a FUNC_NAME ignoring case beats an earlier CTRL_NAME
        {"gain", 1},     // then CTRL_NAME ignoring case
        {"focus", 3},    // a control without FUNC_NAME by its CTRL_NAME
        {"", -1},        // an empty FUNC_NAME is no name
        {"exposur", -1}, // no prefix matches
        {"iris", -1},
    };
    // Pointers are compared, not contents: the result has to point into the configuration's own
    // array, so it is valid only as long as that array is.
    for (const auto& c : cases)
        EXPECT_EQ(c.found < 0 ? nullptr : &controls[c.found], Corvida_findConfigControl(&config, c.name)) << c.name;
    EXPECT_EQ(nullptr, Corvida_findConfigControl(&config, nullptr));
    EXPECT_EQ(nullptr, Corvida_findConfigControl(nullptr, "gain"));
    // The array pointer is still set, so the count alone must keep the search from reading it.
    config.control_count = 0;
    EXPECT_EQ(nullptr, Corvida_findConfigControl(&config, "gain"));
}

// A path that is no regular file is refused before any board is looked for,
// with what it is.
TEST(BringupItems, PathsThatAreNotRegularFilesAreRefusedWithWhatTheyAre)
{
    const std::string fifo = testing::TempDir() + std::to_string(getpid()) + "-fifo.cfg";
    // Nobody writes to this FIFO, and a plain open for reading would wait for a writer. If the
    // path were opened before its kind is looked at, the test would hang here.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::pair<std::string, const char*> cases[] = {
        {"/dev/zero", "it is a character device, not a regular file"},
        {fifo, "it is a FIFO, not a regular file"},
        {testing::TempDir(), "it is a directory, not a regular file"},
    };
    for (const auto& c : cases) {
        // The handle starts as a value that is not null, so the check below proves that a failed
        // open clears it.
        void* camera = reinterpret_cast<void*>(1);
        CorvidaBringupError error;
        EXPECT_EQ(CORVIDA_BRINGUP_FILE_ERROR, Corvida_openConfigFile(&camera, c.first.c_str(), 0, &error));
        EXPECT_EQ(nullptr, camera);
        EXPECT_NE(std::string::npos, std::string(error.message)
                                         .find(c.first +
                                               ": cannot read the configuration "
                                               "file: " +
                                               c.second))
            << error.message;
    }
    unlink(fifo.c_str());
}

// The waits of each kind of board are added by the items that board gets;
// the longest is named when it passes the limit, and so are transfers too
// small for header streams.
TEST(BringupItems, WarningsNameLongWaitsAndTransfersTooSmallForHeaderStreams)
{
    // Items in the plain section go to every board, while those in a variant's section go only to
    // that kind. The waits are therefore summed separately for each kind of board.
    constexpr uint32_t kAll = CORVIDA_SECTION_REGISTER | CORVIDA_ITEM_DELAY;
    constexpr uint32_t kUsb3 = CORVIDA_SECTION_REGISTER_DEV3_INF3 | CORVIDA_ITEM_DELAY;
    // Waits of 6000 + 4000 = 10000 ms give no warning, while 6000 + 6000 = 12000 ms do. In the
    // third case the other generation-3 boards wait only 6001 ms, so just the longest sum is
    // reported. A transfer level counts 2048 bytes: level 7 gives 14336, less than a packet, and
    // level 8 gives exactly 16384 and passes.
    const struct {
        const char* what;
        std::vector<ParamItem> items;
        int32_t trans_lvl;
        std::vector<std::string> says; // parts of each warning, in order
    } cases[] = {
        {"short waits, big transfers", {item(kAll, {6000}), item(kUsb3, {4000})}, 0, {}},
        {"waits of every board",
         {item(kAll, {60000}), item(kAll, {60000})},
         8,
         {"the DELAY items add up to 120000 ms (0h 02m 00s) for every board"}},
        {"waits of one kind",
         {item(kAll, {6000}), item(kUsb3, {6000}), item(kDelay, {1})},
         128,
         {"add up to 12000 ms (0h 00m 12s) for generation-3 boards on USB 3"}},
        {"small transfers",
         {},
         7,
         {"TRANS_LVL = 7 makes bulk transfers of 14336 bytes, smaller than one 16384-byte packet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases are const, but the configuration wants a pointer to mutable items, so it
        // borrows a copy.
        std::vector<ParamItem> items = c.items;
        CameraConfig config{};
        config.camera_param.width = 64;
        config.camera_param.height = 48;
        config.camera_param.trans_lvl = c.trans_lvl;
        config.param_items = items.data();
        config.item_count = static_cast<uint32_t>(items.size());
        std::vector<std::string> said;
        const int count = Corvida_checkConfigWarnings(
            &config, nullptr,
            [](int, const char*, const char* message, void* user) {
                // The callback is a plain function pointer and cannot capture, so the vector comes
                // in through the user argument. The message is copied into a string and may go
                // away after the call.
                static_cast<std::vector<std::string>*>(user)->emplace_back(message);
            },
            &said);
        // The returned count must agree with the number of calls made. The next check stops the
        // test, as the loop indexes both lists together.
        EXPECT_EQ(static_cast<int>(c.says.size()), count);
        ASSERT_EQ(c.says.size(), said.size());
        for (size_t i = 0; i < said.size(); ++i)
            EXPECT_NE(std::string::npos, said[i].find(c.says[i])) << said[i];
    }
    // A missing configuration gives -1, which differs from 0 for a configuration without warnings.
    EXPECT_EQ(-1, Corvida_checkConfigWarnings(nullptr, nullptr, nullptr, nullptr));
}

// A FORMAT without frames and a TRANS_LVL that open refuses are refused by
// the check, before a board is touched.
TEST(BringupItems, TheCheckRefusesWhatOpenRefuses)
{
    // The mode sits in the high byte of the format, hence the shift by 8. Apart from the named
    // field the configuration is valid, so the refusal can have no other reason.
    const struct {
        uint16_t format;
        int32_t trans_lvl;
        const char* key;
        const char* says;
    } cases[] = {
        {99 << 8, 0, "FORMAT", "FORMAT mode 99 is not a frame format (the formats are 0, 1, 2, 3, 4, 5, 6:"},
        {0, 65535, "TRANS_LVL", "TRANS_LVL = 65535 is out of range: 0..128"},
        {0, -1, "TRANS_LVL", "TRANS_LVL = -1 is out of range"},
    };
    for (const auto& c : cases) {
        CameraConfig config{};
        config.camera_param.width = 640;
        config.camera_param.height = 480;
        config.camera_param.format = c.format;
        config.camera_param.trans_lvl = c.trans_lvl;
        CorvidaBringupError error;
        // A path without line records gives a message that starts with the path alone and carries
        // no line number. These errors have the status of an item error although the configuration
        // holds no items.
        EXPECT_EQ(CORVIDA_BRINGUP_ITEM_ERROR, Corvida_checkConfig(&config, nullptr, "x.cfg", &error));
        EXPECT_STREQ(c.key, error.key);
        EXPECT_EQ(0u, std::string(error.message).find(std::string("x.cfg: ") + c.says)) << error.message;
    }
}
