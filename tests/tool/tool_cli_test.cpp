// The corvida command line without a board: help, argument errors and
// configuration files, each with its documented exit status.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.h"

namespace {

// The tool's path goes in front, so args starts with the command and an empty list runs the tool
// with no arguments. args is a copy: the insertion leaves a caller's list as it was, which lets
// the loops below print it afterwards.
ProcessResult corvida(std::vector<std::string> args)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args);
}

// Returns the path so that a test can pass it to the tool and also look for it in the messages.
// The name is appended as it stands, so scratchDir() has to end in a separator. Mode "w" empties
// an existing file of the same name: files needed side by side need different names.
std::string writeTemp(const char* name, const std::string& text)
{
    std::string path = scratchDir() + name;
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    // Closing flushes the buffered text; the tool is a separate process and would otherwise find
    // the file empty or cut short.
    std::fclose(file);
    return path;
}

// Counts newline characters, not pieces of text: "a\nb" gives 1, and so does "a\n". A message
// counts as one line only when it ends in a newline.
int lineCount(const std::string& text)
{
    int lines = 0;
    for (char c : text) {
        lines += c == '\n';
    }
    return lines;
}

} // namespace

TEST(ToolCli, HelpForEveryCommand)
{
    for (const char* command : {"list", "info", "config", "capture", "ctrl", "reg", "userdata"}) {
        ProcessResult r = corvida({command, "--help"});
        EXPECT_EQ(r.exit_status, 0) << command << "\n" << r.err;
        // Help that was asked for goes to standard output; the usage lines after a wrong call are
        // looked for on standard error in the next test.
        EXPECT_NE(r.out.find(std::string("usage: corvida ") + command), std::string::npos) << command;
    }
    ProcessResult r = corvida({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
}

TEST(ToolCli, InvalidArgumentsGiveOneLineAndStatus64)
{
    std::string config = CORVIDA_CONFIG_DIR "/vga-raw8.cfg";
    // Each row is one wrong call; the empty first row gives no command at all. Rows that need a
    // file name a real sample, so that a file that cannot be opened, which has status 3, is not
    // what stops them.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"info", "--board", "x"},
        {"info", "--board", "256"},
        {"config"},
        {"config", "--which", config},
        {"capture", config, config},
        {"capture", "--count", "-3", config},
        {"capture", "--format", "tiff", config},
        {"capture", "--duration", "0", config},
        {"capture", "--trigger", "--single", config},
        {"capture", "--ctrl", "setGain", config},
        {"capture", "--ctrl", "setGain=high", config},
        {"capture", "--no-such-option", config},
        {"capture", config, "-n"},
        {"info", "-z"},
        {"capture", "--prefix", "a/b", config},
        {"ctrl", "set", config},
        {"ctrl", "frob", config},
        {"reg", "read", "0x3012"},
        {"reg", "read", "--cpld", "--i2c", "0x10", "1"},
        {"reg", "write", "--cpld", "3", "0x100"},
        {"reg", "read", "--i2c", "0x10", "--mode", "8_8", "0x100"},
        {"reg", "read", "--i2c", "0x10", "--mode", "9_9", "1"},
        {"userdata", "read", "0x3F0"},
        {"userdata", "read", "1000", "25"},
        {"userdata", "write", "0", "0x100"},
        {"userdata", "write", "--text", "abc", "0", "1"},
    };
    for (const auto& args : cases) {
        ProcessResult r = corvida(args);
        // The arguments joined by spaces, to tell in a failure message which row it was.
        std::string shown;
        for (const std::string& a : args) {
            shown += a + " ";
        }
        EXPECT_EQ(r.exit_status, 64) << shown << "\n" << r.err;
        // The reason, then the command's usage line(s), never the whole help.
        EXPECT_EQ(r.err.rfind("corvida: ", 0), 0u) << shown << "\n" << r.err;
        // The leading newline requires the usage to start on a line of its own after the reason.
        EXPECT_NE(r.err.find("\nusage: corvida "), std::string::npos) << shown << "\n" << r.err;
        // A line indented by two spaces that starts with a dash is an entry of an option list,
        // which belongs to the full help.
        EXPECT_EQ(r.err.find("\n  -"), std::string::npos) << shown << "\n" << r.err;
        // One line for the reason leaves room for at most three of usage.
        EXPECT_LE(lineCount(r.err), 4) << shown << "\n" << r.err;
        // The C++ runtime prints "terminate called..." when an exception leaves main, for example
        // from a number conversion that nobody caught.
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << shown;
    }
    // A name the file does not have: the file's fault, not the syntax's.
    ProcessResult r = corvida({"capture", "--ctrl", "noSuchControl=1", config});
    EXPECT_EQ(r.exit_status, 64);
    // Compared whole, unlike the rows above: the status is still 64, but no usage line may follow.
    EXPECT_EQ(r.err, "corvida: the configuration file has no control 'noSuchControl' (see 'corvida ctrl list')\n");
}

TEST(ToolCli, MalformedConfigurationNamesItsFirstLineInError)
{
    std::string path = writeTemp("bad.cfg", "[camera parameter]\n"
                                            "SIZE = 640, 480\n"
                                            "this line has no separator\n"
                                            "[register parameter\n"
                                            "BIT_WIDTH = 8\n");
    ProcessResult capture = corvida({"capture", path});
    EXPECT_EQ(capture.exit_status, 2) << capture.err;
    EXPECT_NE(capture.err.find(path + ":3: first line in error: this line has no separator"), std::string::npos)
        << capture.err;
    EXPECT_EQ(lineCount(capture.err), 1) << capture.err;
    // config names every line in error, and still shows what it could read.
    ProcessResult r = corvida({"config", path});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(path + ":3: error: line in error: neither a section, nor KEY = VALUE, nor a code block: "
                                "this line has no separator"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(path + ":4: error: line in error: a section header without its closing ']': "
                                "[register parameter"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lineCount(r.err), 2) << r.err;
    EXPECT_NE(r.out.find("SIZE       640 x 480"), std::string::npos) << r.out;

    // A value that does not read, above it, is the first line in error.
    std::string value = writeTemp("value.cfg", "[camera parameter]\n"
                                               "SIZE = 640, abc\n"
                                               "this line has no separator\n");
    capture = corvida({"capture", value});
    EXPECT_EQ(capture.exit_status, 2) << capture.err;
    EXPECT_NE(capture.err.find(value + ":2: first line in error: SIZE = 640, abc"), std::string::npos) << capture.err;
    // In the dump on standard output the line number follows the phrase, without the path;
    // capture's message has path and number in front.
    r = corvida({"config", value});
    EXPECT_NE(r.out.find("first line in error: 2: SIZE = 640, abc"), std::string::npos) << r.out;
}

// The dump shows the optional keys as read.
TEST(ToolCli, ConfigShowsTheOptionalKeys)
{
    std::string path = writeTemp("extras.cfg", "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\n"
                                               "PIXEL_LAYOUT = bayer_grbg\nFRAME_RATE = 30000/1001\n");
    ProcessResult r = corvida({"config", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("  PIXEL_LAYOUT bayer_grbg\n"), std::string::npos) << r.out;
    // 30000/1001 is 29.97003, shown to three places beside the fraction as written. The two
    // leading spaces and the newline pin the whole line, so extra text after it fails too.
    EXPECT_NE(r.out.find("  FRAME_RATE 30000/1001 (29.970 frames per second)\n"), std::string::npos) << r.out;
    // A file without the keys must not show their names, not even with a default value.
    ProcessResult plain = corvida({"config", writeTemp("plain.cfg", "[camera parameter]\nSIZE = 64, 48\n")});
    EXPECT_EQ(plain.out.find("PIXEL_LAYOUT"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find("FRAME_RATE"), std::string::npos) << plain.out;
}

TEST(ToolCli, ConfigCheckNamesWhatTheParserIgnores)
{
    const std::string camera = "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\n";
    const std::string control = "[control parameter]\nFUNC_NAME = setX\nMAX_VALUE = 9\n"
                                "======CODE_BLOCK_START======\n";
    const std::string end = "======CODE_BLOCK_END======\n";
    // finding is joined directly to the path, so one about a line starts with ":4:" and one about
    // the whole file with ": ". exit_status also selects the expected totals: 0 stands for one
    // warning, anything else for one error.
    struct Case {
        std::string text;
        std::string finding; // FILE:finding on standard error
        int exit_status;
    };
    const Case cases[] = {
        {camera + "[register parameters]\nREG = 1, 2\n", ":4: warning: unknown section [register parameters]", 0},
        {camera + "[Camera Parameter]\n",
         ":4: warning: unknown section [Camera Parameter]; its lines are ignored "
         "(section names are case-sensitive)",
         0},
        {camera + "I2C_ADRESS = 0x10\n", ":4: warning: unknown key 'I2C_ADRESS' in [camera parameter]", 0},
        // Values that do not read as written are errors: the board would get
        // something else.
        {camera + "I2C_MODE = 3\n[register parameter]\nREG = 0x3012, 0x1OO\n",
         ":6: error: REG: '0x1OO': only 1 is read", 2},
        {camera + "[camera parameter]\nSIZE = 640, abc\n", ":5: error: SIZE: 'abc' is not a number; it reads as 0", 2},
        // Items are checked as a bring-up checks them, whatever the variant.
        {camera + "[register parameter][dev3][inf2]\nREG = 0x13012, 0x10\n",
         ":5: error: [register parameter][dev3][inf2] REG = 0x13012, 0x10: REGISTER must be 0..0xFF", 2},
        {camera + "FORMAT = 0, 0, 1\n", ":4: error: FORMAT needs MODE or MODE, SUBTYPE; this line is ignored", 2},
        // Frames too large for the library's sizes: the camera refuses them.
        {"[camera parameter]\nSIZE = 65535, 32769\nBIT_WIDTH = 16\n",
         ": error: no valid camera geometry: SIZE = 65535, 32769 with 2 bytes per pixel and FORMAT mode 0 makes "
         "frames of 4295032830 bytes (at most 4294966272 fit)",
         2},
        {"[board parameter]\nDELAY = 5\n", ": warning: no [camera parameter] section: the camera geometry", 0},
        {"REG = 1, 2\n" + camera, ":1: warning: 'REG' comes before any section", 0},
        {camera + "TYPE = x\n  I2C_MODE = 3\n", ":5: warning: this indented line is another value of TYPE", 0},
        // Lua compiles every script; the error names the file's line.
        {camera + control + "function setX(v)\n  writeReg(0x10, v\nend\n" + end,
         ":10: error: setX: the script does not compile: ')' expected (to close '(' at line 9) near 'end'", 2},
        {camera + control + "function setY(v) end\n" + end, ":8: warning: setX: the script never names its function",
         0},
        // The optional camera keys, as a bring-up reads them.
        {camera + "PIXEL_LAYOUT = purple\n", ":4: error: PIXEL_LAYOUT = purple is not a pixel layout (grey, ", 2},
        {camera + "PIXEL_LAYOUT =\n", ":4: error: PIXEL_LAYOUT without a value is not a pixel layout", 2},
        {camera + "PIXEL_LAYOUT = yuyv\n",
         ":4: error: PIXEL_LAYOUT = yuyv does not fit the frames of SIZE and FORMAT: ", 2},
        {camera + "FRAME_RATE = 30 fps\n", ":4: error: FRAME_RATE is not a frame rate above 0", 2},
        {camera + "FRAME_RATE = 0\n", ":4: error: FRAME_RATE is not a frame rate above 0", 2},
        {camera + "FRAME_RATE = 30\nPIXEL_LAYOUT = bayer_grbg\nPIXEL_LAYOUT_X = 1\n",
         ":6: warning: unknown key 'PIXEL_LAYOUT_X'", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives every row its own file, check1.cfg onwards, and the path in a failure
        // message then tells the row.
        std::string path = writeTemp(("check" + std::to_string(++n) + ".cfg").c_str(), c.text);
        ProcessResult r = corvida({"config", "--check", path});
        EXPECT_EQ(r.exit_status, c.exit_status) << c.text << r.err;
        EXPECT_NE(r.err.find("corvida: " + path + c.finding), std::string::npos) << c.text << r.err;
        EXPECT_EQ(lineCount(r.err), 1) << c.text << r.err;
        // With one finding per row, the status alone settles both totals: 2 means one error and no
        // warnings, 0 the reverse.
        EXPECT_NE(r.out.find(c.exit_status ? ": 1 error, 0 warnings" : ": 0 errors, 1 warning"), std::string::npos)
            << r.out;
        // Plain config warns the same way after printing the file.
        ProcessResult plain = corvida({"config", path});
        EXPECT_EQ(plain.exit_status, c.exit_status) << c.text;
        EXPECT_NE(plain.err.find(c.finding), std::string::npos) << c.text << plain.err;
    }
    // The counterpart to the rows above: a shipped sample has to give exactly this one line, so a
    // check that warns too eagerly fails here.
    ProcessResult r = corvida({"config", "--check", CORVIDA_CONFIG_DIR "/vga-raw8.cfg"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, CORVIDA_CONFIG_DIR "/vga-raw8.cfg: no problems found\n");
    // Both optional keys wrong: each named at its own line.
    std::string path = writeTemp("check-extras.cfg", camera + "FRAME_RATE = fast\nPIXEL_LAYOUT = yuyv\n");
    r = corvida({"config", "--check", path});
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find(path + ":4: error: FRAME_RATE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path + ":5: error: PIXEL_LAYOUT = yuyv"), std::string::npos) << r.err;
    EXPECT_EQ(lineCount(r.err), 2) << r.err;
}

TEST(ToolCli, VersionIsTheSdkVersion)
{
    ProcessResult r = corvida({"--version"});
    EXPECT_EQ(r.exit_status, 0);
    // rfind from position 0 can match only at the start, so this is a prefix test. Tool and
    // library must report the same version; what follows the second one is left open.
    EXPECT_EQ(r.out.rfind(std::string("corvida ") + CORVIDA_SDK_VERSION + " (camera library " CORVIDA_SDK_VERSION, 0),
              0u)
        << r.out;
}

TEST(ToolCli, MissingConfigurationFileGivesStatus3)
{
    // Status 3 keeps a file that cannot be opened apart from one with errors in it (2) and from a
    // wrong call (64). The system's own reason has to appear in the message.
    for (const char* command : {"config", "capture"}) {
        ProcessResult r = corvida({command, "/nonexistent/camera.cfg"});
        EXPECT_EQ(r.exit_status, 3) << command;
        EXPECT_NE(r.err.find("cannot open configuration file '/nonexistent/camera.cfg': No such file or directory"),
                  std::string::npos)
            << r.err;
    }
    ProcessResult r = corvida({"ctrl", "list", "/nonexistent/camera.cfg"});
    EXPECT_EQ(r.exit_status, 3);
}

TEST(ToolCli, SampleConfigurationsParseCleanly)
{
    // Nothing at all may appear on standard error, so a warning fails as well as an error. The
    // sections for particular dev and inf variants must show up although no board is there to
    // select them, and "controls (3)" agrees with the three names looked for in the list below.
    for (const char* name : {"vga-raw8.cfg", "fhd-raw16.cfg", "hd-jpeg.cfg"}) {
        std::string path = std::string(CORVIDA_CONFIG_DIR "/") + name;
        ProcessResult r = corvida({"config", "--code", path});
        EXPECT_EQ(r.exit_status, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_NE(r.out.find("controls (3)"), std::string::npos) << name;
        EXPECT_NE(r.out.find("[board parameter][dev3][inf2]"), std::string::npos) << name;
        EXPECT_NE(r.out.find("[register parameter][dev3][inf3]"), std::string::npos) << name;
        EXPECT_NE(r.out.find("DELAY"), std::string::npos) << name;
        ProcessResult list = corvida({"ctrl", "list", path});
        EXPECT_EQ(list.exit_status, 0) << name;
        for (const char* control : {"setExposure", "setGain", "setTestPattern"}) {
            EXPECT_NE(list.out.find(control), std::string::npos) << name << " " << control;
        }
    }
}
