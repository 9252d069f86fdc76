// The corvida command line without a board: help, argument errors and
// configuration files, each with its documented exit status.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.h"

namespace {

ProcessResult corvida(std::vector<std::string> args)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args);
}

std::string writeTemp(const char* name, const std::string& text)
{
    std::string path = scratchDir() + name;
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
    return path;
}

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
        EXPECT_NE(r.out.find(std::string("usage: corvida ") + command), std::string::npos) << command;
    }
    ProcessResult r = corvida({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("Exit status"), std::string::npos);
}

TEST(ToolCli, InvalidArgumentsGiveOneLineAndStatus64)
{
    std::string config = CORVIDA_CONFIG_DIR "/vga-raw8.cfg";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"info", "--board", "x"},
        {"info", "--board", "256"},
        {"config"},
        {"capture"},
        {"capture", "--count", "-3", config},
        {"capture", "--format", "tiff", config},
        {"capture", "--duration", "0", config},
        {"capture", "--trigger", "--single", config},
        {"capture", "--ctrl", "setGain", config},
        {"capture", "--ctrl", "setGain=high", config},
        {"capture", "--ctrl", "noSuchControl=1", config},
        {"capture", "--count", "0", config},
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
        std::string shown;
        for (const std::string& a : args) {
            shown += a + " ";
        }
        EXPECT_EQ(r.exit_status, 64) << shown << "\n" << r.err;
        EXPECT_GE(lineCount(r.err), 1) << shown;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << shown;
    }
}

TEST(ToolCli, MalformedConfigurationNamesItsFirstLineInError)
{
    std::string path = writeTemp("bad.cfg", "[camera parameter]\n"
                                            "SIZE = 640, 480\n"
                                            "this line has no separator\n"
                                            "[register parameter\n"
                                            "BIT_WIDTH = 8\n");
    for (const char* command : {"config", "capture"}) {
        ProcessResult r = corvida({command, path});
        EXPECT_EQ(r.exit_status, 2) << command << "\n" << r.err;
        EXPECT_NE(r.err.find(path + ":3: first line in error: this line has no separator"), std::string::npos)
            << command << "\n"
            << r.err;
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
    }
    // config still shows what it could read.
    ProcessResult r = corvida({"config", path});
    EXPECT_NE(r.out.find("SIZE       640 x 480"), std::string::npos) << r.out;
}

TEST(ToolCli, MissingConfigurationFileGivesStatus3)
{
    for (const char* command : {"config", "capture"}) {
        ProcessResult r = corvida({command, "/nonexistent/camera.cfg"});
        EXPECT_EQ(r.exit_status, 3) << command;
        EXPECT_NE(r.err.find("cannot open configuration file '/nonexistent/camera.cfg'"), std::string::npos) << r.err;
    }
    ProcessResult r = corvida({"ctrl", "list", "/nonexistent/camera.cfg"});
    EXPECT_EQ(r.exit_status, 3);
}

TEST(ToolCli, SampleConfigurationsParseCleanly)
{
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
