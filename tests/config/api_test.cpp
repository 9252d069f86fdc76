// The shipped library through its public header: parse a file, use the
// records, release them either way the header allows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "corvida/config_parser.h"
#include "temp_file.h"

namespace {

// Runs configuration texts through the parser's public functions and checks the records,
// diagnostics and errors that come back. A test writes its text to a temporary file, parses it
// into zeroed records, compares them and then releases them, since the parser allocates the
// arrays. The diagnosing variant also reports problems through a callback, whose data is copied
// into a vector for comparison. The same files go through the parse of the optional camera
// parameters, which needs its record's size set beforehand.
const char kFile[] = "[camera parameter]\nSIZE = 1280, 720\nI2C_ADDR = 0x20\n"
                     "[board parameter][dev2]\nVRCMD = 0xD7, 0x4600\n"
                     "[control parameter]\nFUNC_NAME = set_gain\n"
                     "======CODE_BLOCK_START======\nfunction set_gain(v) end\n======CODE_BLOCK_END======\n";

TEST(ConfigParserApi, ParseUseAndRelease)
{
    TempFile file(kFile);
    const std::string& path = file.path;
    CameraConfig config{};
    ASSERT_EQ(corvida_parse_config(path.c_str(), &config), 0);
    EXPECT_EQ(config.camera_param.width, 1280u);
    EXPECT_EQ(config.camera_param.i2c_addr, 0x20);
    ASSERT_EQ(config.item_count, 1u);
    // One word carries both section and key, and the macros take it apart. The section itself
    // splits into a kind, here board, and a variant, here dev2.
    uint32_t type = config.param_items[0].item_type;
    EXPECT_EQ(CORVIDA_ITEM_SECTION(type), CORVIDA_SECTION_BOARD_DEV2);
    EXPECT_EQ(CORVIDA_ITEM_KIND(type), CORVIDA_KIND_BOARD);
    EXPECT_EQ(CORVIDA_ITEM_VARIANT(type), CORVIDA_VARIANT_DEV2);
    EXPECT_EQ(CORVIDA_ITEM_KEY(type), CORVIDA_ITEM_VRCMD);
    ASSERT_EQ(config.control_count, 1u);
    // The script is the text between the two marker lines. The markers are dropped and the last
    // line break is kept.
    EXPECT_STREQ(config.controls[0].code, "function set_gain(v) end\n");
    // Releasing clears the array pointers and the counts but keeps the camera parameters, which
    // own no memory. That is why the second release further down is harmless.
    corvida_free_config(&config);
    EXPECT_EQ(config.controls, nullptr);
    EXPECT_EQ(config.param_items, nullptr);
    EXPECT_EQ(config.item_count + config.control_count, 0u);
    EXPECT_EQ(config.camera_param.width, 1280u);
    corvida_free_config(&config);
    corvida_free_config(nullptr);

    // Releasing with free() is equally valid.
    ASSERT_EQ(corvida_parse_config(path.c_str(), &config), 0);
    // Each script is an allocation of its own, so it has to be freed before the array that holds
    // the pointer to it.
    for (uint32_t i = 0; i < config.control_count; ++i) {
        std::free(config.controls[i].code);
    }
    // Unlike corvida_free_config, free() leaves the old pointers and counts in the record, so the
    // two ways must not be mixed on one result.
    std::free(config.controls);
    std::free(config.param_items);
    unlink(path.c_str());

    // The file was just unlinked, so this is the result for a path that cannot be opened.
    EXPECT_EQ(corvida_parse_config(path.c_str(), &config), -1);
    EXPECT_STREQ(corvida_config_parser_version(), CORVIDA_CONFIG_PARSER_VERSION);
}

} // namespace

namespace {

// An owning copy of one diagnostic. The strings are copied, so they stay valid after the callback
// has returned.
struct Seen {
    uint32_t line;
    int severity;
    int kind;
    std::string key, text, message;
};

void collect(void* user, const CorvidaConfigDiagnostic* d)
{
    // The strings are built straight from the pointers, so the parser has to pass an empty text,
    // not null, where a diagnostic has no key or text.
    static_cast<std::vector<Seen>*>(user)->push_back({d->line, d->severity, d->kind, d->key, d->text, d->message});
}

// Parses the text and returns the diagnostics in the order they were reported. The parser's own
// return value goes to result when the caller asks for it.
std::vector<Seen> diagnose(const std::string& text, int* result = nullptr)
{
    TempFile file(text);
    CameraConfig config{};
    CorvidaConfigLines lines{};
    std::vector<Seen> seen;
    const int parsed = corvida_parse_config_diagnose(file.path.c_str(), &config, &lines, collect, &seen);
    if (result != nullptr)
        *result = parsed;
    // Both records are released whatever the parse returned, because a file with problems still
    // leaves behind what could be read.
    corvida_free_config(&config);
    corvida_free_config_lines(&lines);
    return seen;
}

} // namespace

// Each problem is reported once, at its line, with the text as written.
TEST(ConfigParserApi, DiagnosticsNameEveryProblemWithItsLine)
{
    const std::string camera = "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\n";
    const int E = CORVIDA_DIAG_ERROR, W = CORVIDA_DIAG_WARNING;
    const struct {
        std::string text;
        uint32_t line;
        int severity, kind;
        const char* key;
        const char* value;   // the text as written
        const char* message; // part of the message
    } cases[] = {
        {"[camera parameter]\nSIZE = 640, abc\n", 2, E, CORVIDA_DIAG_NOT_A_NUMBER, "SIZE", "abc", "is not a number"},
        {camera + "[register parameter]\nREG = 0x3012, 0x1OO\n", 5, E, CORVIDA_DIAG_NOT_A_NUMBER, "REG", "0x1OO",
         "only 1 is read"},
        {camera + "TRANS_LVL = 99999999999\n", 4, E, CORVIDA_DIAG_OUT_OF_RANGE, "TRANS_LVL", "99999999999",
         "does not fit 32 bits"},
        {camera + "I2C_ADDR = 0x12345\n", 4, W, CORVIDA_DIAG_OUT_OF_RANGE, "I2C_ADDR", "0x12345", "only 9029"},
        {camera + "FORMAT = 0, 0, 1\n", 4, E, CORVIDA_DIAG_VALUE_COUNT, "FORMAT", "0, 0, 1", "this line is ignored"},
        {"[camera parameter]\nSIZE = 64\n", 2, E, CORVIDA_DIAG_VALUE_COUNT, "SIZE", "64", "two numbers"},
        {camera + "BIT_WIDTH =\n", 4, E, CORVIDA_DIAG_EMPTY_VALUE, "BIT_WIDTH", "", "missing"},
        {camera + "[board parameter]\nDELAY = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n", 5, E,
         CORVIDA_DIAG_VALUE_COUNT, "DELAY", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17", "more than 16"},
        {camera + "[register parameters]\nREG = 1, 2\n", 4, W, CORVIDA_DIAG_UNKNOWN_SECTION, "", "",
         "unknown section [register parameters]"},
        {camera + "[Camera Parameter]\n", 4, W, CORVIDA_DIAG_UNKNOWN_SECTION, "", "", "case-sensitive"},
        {camera + "I2C_ADRESS = 0x10\n", 4, W, CORVIDA_DIAG_UNKNOWN_KEY, "I2C_ADRESS", "", "unknown key 'I2C_ADRESS'"},
        {camera + "REG = 1, 2\n", 4, W, CORVIDA_DIAG_UNKNOWN_KEY, "REG", "", "belongs in another section"},
        {camera + "[camera parameter][dev3][inf2]\nSIZE = 32, 32\n", 5, W, CORVIDA_DIAG_UNKNOWN_KEY, "SIZE", "",
         "holds only FRAME_RATE"},
        {camera + "TYPE = x\n  I2C_MODE = 3\n", 5, W, CORVIDA_DIAG_UNKNOWN_KEY, "I2C_MODE", "I2C_MODE = 3",
         "another value of TYPE"},
        {"REG = 1, 2\n" + camera, 1, W, CORVIDA_DIAG_NO_SECTION, "REG", "1, 2", "before any section"},
        {camera + "======CODE_BLOCK_START======\nx = 1\n======CODE_BLOCK_END======\n", 4, W, CORVIDA_DIAG_CODE_IGNORED,
         "", "", "outside a [control parameter]"},
        {"[board parameter]\nDELAY = 5\n", 0, W, CORVIDA_DIAG_NO_CAMERA, "", "", "no [camera parameter]"},
        {camera + "[board parameter\n", 4, E, CORVIDA_DIAG_LINE_ERROR, "", "[board parameter", "closing ']'"},
        {camera + "just words\n", 4, E, CORVIDA_DIAG_LINE_ERROR, "", "just words", "KEY = VALUE"},
        {camera + "[control parameter]\nFUNC_NAME = " + std::string(200, 'f') + "\n", 5, W, CORVIDA_DIAG_TEXT_CUT,
         "FUNC_NAME", "", "cut"},
    };
    for (const auto& c : cases) {
        const std::vector<Seen> seen = diagnose(c.text);
        // Exactly one diagnostic is wanted: a mistake must not set off a second report further on.
        // On failure the output shows the message of the second one.
        ASSERT_EQ(1u, seen.size()) << c.text << (seen.size() > 1 ? seen[1].message : "");
        const Seen& d = seen[0];
        EXPECT_EQ(c.line, d.line) << c.text;
        EXPECT_EQ(c.severity, d.severity) << c.text;
        EXPECT_EQ(c.kind, d.kind) << c.text << d.message;
        EXPECT_EQ(c.key, d.key) << c.text;
        // An empty value in the table means that the text is not compared for this case.
        if (c.value[0] != '\0') {
            EXPECT_EQ(c.value, d.text) << c.text;
        }
        EXPECT_NE(d.message.find(c.message), std::string::npos) << d.message;
    }
}

// Reporting changes nothing the parse gives, and the sample files are clean.
TEST(ConfigParserApi, DiagnosticsLeaveTheResultsAsTheyAre)
{
    for (const char* name : {"vga-raw8.cfg", "fhd-raw16.cfg", "hd-jpeg.cfg"}) {
        const std::string path = std::string(CORVIDA_CONFIG_DIR "/") + name;
        // The records are compared byte for byte below, so both start out from the same empty
        // state.
        CameraConfig plain{}, diagnosed{};
        CorvidaConfigLines lines{};
        std::vector<Seen> seen;
        ASSERT_EQ(0, corvida_parse_config(path.c_str(), &plain));
        ASSERT_EQ(0, corvida_parse_config_diagnose(path.c_str(), &diagnosed, &lines, collect, &seen));
        EXPECT_TRUE(seen.empty()) << name << ": " << (seen.empty() ? "" : seen[0].message);
        EXPECT_EQ(0, std::memcmp(&plain.camera_param, &diagnosed.camera_param, sizeof plain.camera_param));
        // The counts must agree before the arrays are compared, as the length of that comparison
        // comes from only one of them.
        ASSERT_EQ(plain.item_count, diagnosed.item_count);
        EXPECT_EQ(0, std::memcmp(plain.param_items, diagnosed.param_items, plain.item_count * sizeof(ParamItem)));
        EXPECT_EQ(plain.item_count, lines.item_count);
        corvida_free_config(&plain);
        corvida_free_config(&diagnosed);
        corvida_free_config_lines(&lines);
    }
    // The keys of the camera extras are keys of the camera section.
    EXPECT_TRUE(diagnose("[camera parameter]\nSIZE = 64, 48\nPIXEL_LAYOUT = yuyv\nFRAME_RATE = 30000/1001\n").empty());
    // A file with problems keeps what it could read, and so the same result.
    int result = 0;
    EXPECT_EQ(2u, diagnose("[camera parameter]\nSIZE = 640, abc\n[x\n", &result).size());
    EXPECT_EQ(3, result);
}

// The optional camera parameters: what each FRAME_RATE text reads as, the
// layout name as written, their lines, and a file without them; the main
// parse of the same file does not change.
TEST(ConfigParserApi, CameraExtras)
{
    // A decimal rate becomes its digits over a power of ten and is not reduced: 29.97 gives
    // 2997/100 and 7.5 gives 75/10. A text that cannot be used gives 0/1 with valid at 0. The
    // denominator is then still 1, even for 30/0, so dividing by it stays defined.
    const struct {
        const char* text;
        uint32_t num, den, valid;
    } rates[] = {
        {"30", 30, 1, 1},
        {"29.97", 2997, 100, 1},
        {"30000/1001", 30000, 1001, 1},
        {"30000, 1001", 30000, 1001, 1},
        {" 7.5 ; comment", 75, 10, 1},
        {"0", 0, 1, 0},
        {"30/0", 0, 1, 0},
        {"fast", 0, 1, 0},
        {"1.1234567", 0, 1, 0},
        {"9999999999", 0, 1, 0},
        {"30 fps", 0, 1, 0},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(r.text);
        TempFile file(std::string("[camera parameter]\nSIZE = 64, 32\nPIXEL_LAYOUT =  Bayer_RGGB  \nFRAME_RATE = ") +
                      r.text + "\n");
        CorvidaCameraExtras extras{};
        // The caller has to state the size of its record before the call. The parse refuses a
        // record that is too small, as the end of this test shows.
        extras.size = sizeof extras;
        ASSERT_EQ(corvida_parse_camera_extras(file.path.c_str(), &extras), 0);
        EXPECT_EQ(extras.frame_rate_num, r.num);
        EXPECT_EQ(extras.frame_rate_den, r.den);
        EXPECT_EQ(extras.frame_rate_valid, r.valid);
        EXPECT_EQ(extras.frame_rate_line, 4u);
        // Spaces around the name are removed, and its upper and lower case is kept.
        EXPECT_STREQ(extras.pixel_layout, "Bayer_RGGB");
        EXPECT_EQ(extras.pixel_layout_line, 3u);
        CameraConfig config{};
        EXPECT_EQ(corvida_parse_config(file.path.c_str(), &config), 0);
        EXPECT_EQ(config.camera_param.width, 64u);
        corvida_free_config(&config);
    }

    TempFile plain(kFile);
    CorvidaCameraExtras extras{};
    extras.size = sizeof extras;
    ASSERT_EQ(corvida_parse_camera_extras(plain.path.c_str(), &extras), 0);
    // The three numbers are unsigned and expected to be zero together, so one sum checks them all.
    EXPECT_EQ(extras.pixel_layout_line + extras.frame_rate_line + extras.frame_rate_valid, 0u);
    EXPECT_STREQ(extras.pixel_layout, "");
    EXPECT_EQ(extras.frame_rate_den, 1u);
    // In other sections the keys mean nothing.
    TempFile elsewhere("[board parameter]\nFRAME_RATE = 30\n");
    ASSERT_EQ(corvida_parse_camera_extras(elsewhere.path.c_str(), &extras), 0);
    EXPECT_EQ(extras.frame_rate_line, 0u);
    // A board variant's camera section: its FRAME_RATE only; the camera
    // parameters stay those of the common section.
    TempFile variants("[camera parameter]\nSIZE = 64, 32\nFRAME_RATE = 30\n[camera parameter][dev3][inf2]\n"
                      "FRAME_RATE = 15\nSIZE = 8, 8\nPIXEL_LAYOUT = grey\n[camera parameter][dev2]\nFRAME_RATE = x\n");
    ASSERT_EQ(corvida_parse_camera_extras(variants.path.c_str(), &extras), 0);
    EXPECT_EQ(extras.frame_rate_num, 30u);
    EXPECT_EQ(extras.pixel_layout_line, 0u);
    const CorvidaRateEntry& usb2 = extras.variant_rate[CORVIDA_VARIANT_DEV3_INF2 - 2];
    EXPECT_EQ(usb2.num, 15u);
    EXPECT_EQ(usb2.den, 1u);
    EXPECT_EQ(usb2.line, 5u);
    EXPECT_EQ(usb2.valid, 1u);
    const CorvidaRateEntry& dev2 = extras.variant_rate[CORVIDA_VARIANT_DEV2 - 2];
    EXPECT_EQ(dev2.line, 9u);
    EXPECT_EQ(dev2.valid, 0u);
    EXPECT_EQ(extras.variant_rate[CORVIDA_VARIANT_DEV3_INF3 - 2].line, 0u);
    CameraConfig config{};
    EXPECT_EQ(corvida_parse_config(variants.path.c_str(), &config), 0);
    // The SIZE = 8, 8 of the variant's section must not replace the common one, and such a section
    // produces no items either.
    EXPECT_EQ(config.camera_param.width, 64u);
    EXPECT_EQ(config.item_count, 0u);
    corvida_free_config(&config);

    extras.size = 8; // an older, smaller record
    // The path is good here, so the refusal can only come from the size.
    EXPECT_EQ(corvida_parse_camera_extras(plain.path.c_str(), &extras), -1);
    EXPECT_EQ(corvida_parse_camera_extras(plain.path.c_str(), nullptr), -1);
    // The size is put right again, so that the last failure is due to the missing file.
    extras.size = sizeof extras;
    EXPECT_EQ(corvida_parse_camera_extras("/nonexistent/camera.cfg", &extras), -1);
}

// Only regular files are read: the others are refused at once (a device
// that never ends, a FIFO without a writer, a folder), and named.
TEST(ConfigParserApi, PathsThatAreNotRegularFilesAreRefusedAtOnce)
{
    // A regular file that serves twice: its folder takes the FIFO and is itself one of the refused
    // paths, and the file is the accepted counterpart at the end.
    TempFile holder("[camera parameter]\nSIZE = 64, 48\n");
    const std::string fifo = holder.folder + "/fifo.cfg";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const struct {
        std::string path;
        const char* kind;
        int error;
    } cases[] = {
        {"/dev/zero", "a character device", EINVAL},
        {"/dev/urandom", "a character device", EINVAL},
        {fifo, "a FIFO", EINVAL},
        {holder.folder, "a directory", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CameraConfig config{};
        CorvidaConfigLines lines{};
        // Cleared first, so that a value left by an earlier call cannot pass for the one expected.
        // It is compared right after the parse, before other calls could change it.
        errno = 0;
        EXPECT_EQ(-1, corvida_parse_config_lines(c.path.c_str(), &config, &lines));
        EXPECT_EQ(c.error, errno);
        // Releasing after a failed parse has to work, so callers need no separate path for errors.
        corvida_free_config(&config);
        corvida_free_config_lines(&lines);
        CorvidaCameraExtras extras{};
        extras.size = sizeof extras;
        EXPECT_EQ(-1, corvida_parse_camera_extras(c.path.c_str(), &extras));
        EXPECT_STREQ(c.kind, corvida_config_file_kind(c.path.c_str()));
    }
    // Null means that there is no objection to the kind of the path. It is also the answer for a
    // path that does not exist, so it does not prove that the file is there.
    EXPECT_EQ(nullptr, corvida_config_file_kind(holder.path.c_str()));
    EXPECT_EQ(nullptr, corvida_config_file_kind("/no/such/file.cfg"));
    unlink(fifo.c_str());
}
