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
    std::fputs("[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n[register parameter]\n",
               file);
    for (int i = 0; i < 1000; ++i)
        std::fputs("DELAY = 60000\n", file);
    std::fclose(file);
    ProcessResult r = runTool(bed, {"capture", "-n", "1", "-f", "none", path}, {}, 1500);
    EXPECT_EQ(130, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("DELAY = 60000: interrupted")) << r.err;
}
