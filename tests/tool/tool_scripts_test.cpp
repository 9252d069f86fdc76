// Control scripts of downloaded configuration files, run by the corvida tool
// against a virtual board: what the script host takes away stays away, an
// endless script ends within its budget, SIGINT ends a script at once, and
// CORVIDA_TRUSTED_SCRIPTS=1 gives the full libraries back.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "run_process.h"

using namespace corvida::sim;

namespace {

// A configuration with one control "Exposure" (setExposure) whose function
// has this body (line 13 of the file), and a harmless control "Gain"
// (setGain).
std::string writeConfig(const std::string& name, const std::string& body, const std::string& top_level = "")
{
    const std::string path = scratchDir() + name + ".cfg";
    FILE* file = std::fopen(path.c_str(), "w");
    std::fprintf(file,
                 "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n"
                 "[control parameter]\nCTRL_NAME = Exposure\nMIN_VALUE = 0\nMAX_VALUE = 9\n"
                 "FUNC_NAME = setExposure\n======CODE_BLOCK_START======\n"
                 "function setExposure(v)\n  %s\nend\n%s\n======CODE_BLOCK_END======\n"
                 "[control parameter]\nCTRL_NAME = Gain\nMIN_VALUE = 0\nMAX_VALUE = 9\nFUNC_NAME = setGain\n"
                 "======CODE_BLOCK_START======\nfunction setGain(v) writeReg(0x0070, v) end\n"
                 "======CODE_BLOCK_END======\n",
                 body.c_str(), top_level.c_str());
    std::fclose(file);
    return path;
}

ProcessResult runTool(const Testbed& bed, std::vector<std::string> args, std::vector<std::string> extra_env = {},
                      int interrupt_after_ms = -1)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    std::vector<std::string> environment = child_environment(bed.root_dir());
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    return runProcess(args, 60, environment, interrupt_after_ms);
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

} // namespace

TEST(ToolScripts, HostileControlScriptsFailWithTheirCauseAndDoNoHarm)
{
    Testbed bed;
    bed.add_board();
    const std::string witness = scratchDir() + "pwned";
    const struct {
        const char* name;
        std::string body;
        const char* says;
    } rows[] = {
        {"shell", "os.execute('touch " + witness + "')", "execute"},
        {"file", "io.open('" + witness + "', 'w'):close()", "io"},
        {"endless", "while true do end", "budget spent"},
        {"memory", "local t = {} while true do t[#t + 1] = {} end", "memory budget spent"},
        // Instructions or time, whichever a loaded host spends first.
        {"pattern", "string.find(string.rep('a', 300000), '.-.-.-.-b')", "budget spent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = writeConfig(row.name, row.body);
        const auto started = std::chrono::steady_clock::now();
        ProcessResult r = runTool(bed, {"ctrl", "set", path, "Exposure=1"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(1, r.exit_status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(row.says)) << r.err;
        EXPECT_FALSE(exists(witness));
        // The same file's harmless control still works.
        r = runTool(bed, {"ctrl", "set", path, "Gain=4"});
        EXPECT_EQ(0, r.exit_status) << r.err;
    }
}

TEST(ToolScripts, ConfigCheckNamesWhatScriptsCannotReachWithItsLine)
{
    Testbed bed;
    const std::string path = writeConfig("check", "os.execute('true'); local f = io.open('x')");
    ProcessResult r = runTool(bed, {"config", "--check", path});
    EXPECT_NE(std::string::npos, r.err.find(path + ":13: warning: setExposure: the script uses os.execute")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(path + ":13: warning: setExposure: the script uses io")) << r.err;

    // Trusted files may use them: nothing to report then.
    r = runTool(bed, {"config", "--check", path}, {"CORVIDA_TRUSTED_SCRIPTS=1"});
    EXPECT_EQ(std::string::npos, r.err.find("os.execute")) << r.err;
}

TEST(ToolScripts, TrustedScriptsGetTheFullLibraries)
{
    Testbed bed;
    bed.add_board();
    const std::string made = scratchDir() + "made-by-trusted-script";
    const std::string path = writeConfig("trusted", "io.open('" + made + "', 'w'):close()");
    ProcessResult r = runTool(bed, {"ctrl", "set", path, "Exposure=1"}, {"CORVIDA_TRUSTED_SCRIPTS=1"});
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_TRUE(exists(made));
}

TEST(ToolScripts, SigintEndsAScriptThatHoldsUpTheBringUp)
{
    Testbed bed;
    bed.add_board();
    // Slow per instruction, so that only the 5 s time budget would end it:
    // ended by the signal, it says "interrupted" and no budget was spent.
    // (Wall time is no measure here: under emulation the start-up alone
    // takes seconds.)
    const std::string path =
        writeConfig("slow", "writeReg(0x0070, v)", "while true do local s = string.rep('x', 1 << 20) end");
    ProcessResult r = runTool(bed, {"capture", "-n", "1", "-f", "none", path}, {}, 1500);
    EXPECT_EQ(130, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("interrupted")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("budget spent")) << r.err;
}

// A file of long pauses (1000 x DELAY = 60000, 16 hours) ends at the first
// SIGINT, inside a pause.
TEST(ToolScripts, SigintEndsABringUpInsideItsPauses)
{
    Testbed bed;
    bed.add_board();
    const std::string path = scratchDir() + "pauses.cfg";
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(
        "[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n[register parameter]\n",
        file);
    for (int i = 0; i < 1000; ++i)
        std::fputs("DELAY = 60000\n", file);
    std::fclose(file);
    ProcessResult r = runTool(bed, {"capture", "-n", "1", "-f", "none", path}, {}, 1500);
    EXPECT_EQ(130, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("DELAY = 60000: interrupted")) << r.err;
}

// config --check runs the scripts under the budget without a board and names
// what the budget will stop, and the camera parameters and waits a
// bring-up refuses or regrets.
TEST(ToolScripts, ConfigCheckNamesWhatTheBudgetStopsAndWhatABringUpRefuses)
{
    Testbed bed;
    const std::string camera = "[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n";
    std::string pauses = camera + "[register parameter]\n";
    for (int i = 0; i < 1000; ++i)
        pauses += "DELAY = 60000\n";
    const struct {
        const char* name;
        std::string text; // empty: a script with this body (setExposure) or top level
        std::string body, top_level;
        int exit_status;
        const char* says;
    } rows[] = {
        {"rep", "", "string.rep('', 2^33) while true do end", "", 0,
         // Instructions or time, whichever a slow host spends first.
         ":12: warning: the script budget stops it: setting setExposure: "},
        {"move", "", "writeReg(1, v)", "table.move({}, 1, 2^40, 1)", 0,
         ":12: warning: the script budget stops it: control \"Exposure\" (setExposure), loading its script"},
        {"xpcall", "", "xpcall(function() while true do end end, function() while true do end end)", "", 0,
         "the script budget stops it"},
        {"long handler", "", "xpcall(function() while true do end end, function(e) for i = 1, 1e10 do end end)", "", 0,
         "the script budget stops it"},
        {"top-level error", "", "writeReg(1, v)", "error('no sensor')", 0,
         "warning: its script fails while it loads: "},
        {"pauses", pauses, "", "", 0,
         ":7: warning: the DELAY items add up to 60000000 ms (16h 40m 00s) for every board"},
        {"small transfers", camera + "TRANS_LVL = 4\n", "", "", 0,
         "warning: TRANS_LVL = 4 makes bulk transfers of 8192 bytes, smaller than one 16384-byte packet"},
        {"huge transfers", camera + "TRANS_LVL = 65535\n", "", "", 2,
         "error: TRANS_LVL = 65535 is out of range: 0..128"},
        {"unknown format", camera + "FORMAT = 99\n", "", "", 2, "error: FORMAT mode 99 is not a frame format"},
        // Lines end at carriage returns too, and are counted by them.
        {"carriage returns", "[camera parameter]\rSIZE = 640, 480\rI2C_MODE = 9\r[register parameter]\rREG = 1, 2\r",
         "", "", 2, ".cfg:5: error: [register parameter] REG = 0x1, 0x2: I2C_MODE 9 has no register widths"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path;
        if (row.text.empty()) {
            path = writeConfig(row.name, row.body, row.top_level);
        } else {
            path = scratchDir() + row.name + ".cfg";
            FILE* file = std::fopen(path.c_str(), "w");
            std::fputs(row.text.c_str(), file);
            std::fclose(file);
        }
        ProcessResult r = runTool(bed, {"config", "--check", path});
        EXPECT_EQ(row.exit_status, r.exit_status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(row.says)) << r.err;
    }
}

// Paths that are no regular files are refused at once, with what they are.
TEST(ToolScripts, ConfigCheckRefusesPathsThatAreNotRegularFiles)
{
    Testbed bed;
    const std::string fifo = scratchDir() + "fifo.cfg";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::pair<std::string, const char*> rows[] = {
        {"/dev/zero", "it is a character device, not a regular file"},
        {"/dev/urandom", "it is a character device, not a regular file"},
        {fifo, "it is a FIFO, not a regular file"},
        {scratchDir(), "it is a directory, not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        ProcessResult r = runTool(bed, {"config", "--check", row.first});
        EXPECT_EQ(3, r.exit_status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(row.second)) << r.err;
        r = runTool(bed, {"capture", "-n", "1", "-f", "none", row.first});
        EXPECT_EQ(3, r.exit_status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(row.second)) << r.err;
    }
}
