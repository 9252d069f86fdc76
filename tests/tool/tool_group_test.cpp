// corvida capture of several boards: frame sets saved into one folder per
// camera, the summary, trigger mode, a board unplugged, bad selections.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "image_files.h"
#include "run_process.h"

using namespace corvida::sim;

namespace {

const std::string kVga = CORVIDA_CONFIG_DIR "/vga-raw8.cfg";

// The serial is what tells the boards apart in the tool's selection and messages. The frame size
// is left at its default, and the 30 frames per second are what the clock offset below is to be
// measured against.
BoardConfig vgaBoard(const std::string& serial)
{
    BoardConfig board;
    board.serial = serial;
    board.stream.generate = true;
    board.stream.fps = 30;
    return board;
}

// The environment made from the bed's root folder leads the tool to that bed's virtual boards, so
// the bed has to live until the run is over.
ProcessResult runTool(const Testbed& bed, std::vector<std::string> args)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args, 120, child_environment(bed.root_dir()));
}

// Sorted because readdir promises no order. Names starting with a dot are skipped, "." and ".."
// among them. A folder that cannot be opened gives an empty list, so the comparison fails instead
// of the program crashing.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ToolGroup, SetsGoIntoOneFolderPerCamera)
{
    Testbed bed;
    bed.add_board(vgaBoard("LEFT"));
    BoardConfig right = vgaBoard("RIGHT");
    // At 30 frames per second an offset of 3 s is 90 frames, so comparing the two clocks as they
    // are would pair the wrong frames or none.
    right.clock_drift_ppm = 80;
    right.clock_offset = 30000000; // 3 s ahead
    right.clock_follows_sync = false;
    bed.add_board(right);
    const std::string folder = scratchDir() + "group-sets";
    // The order of the serials gives the camera numbers: LEFT becomes camera0 and RIGHT camera1.
    ProcessResult r = runTool(bed, {"capture", "--serial", "LEFT,RIGHT", "-n", "4", "-o", folder, kVga});
    ASSERT_EQ(0, r.exit_status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("captured 4 sets of 2 boards")) << r.out;
    // A frame of one board may come before the other board's first: it is
    // counted, not hidden.
    EXPECT_NE(std::string::npos, r.out.find("camera1 = camera 1 (serial RIGHT): ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" unmatched, ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("largest skew")) << r.out;
    // The exact list also shows that unmatched frames leave no files behind.
    const std::vector<std::string> expected = {"set_000001.png", "set_000002.png", "set_000003.png", "set_000004.png"};
    for (const char* camera : {"/camera0", "/camera1"}) {
        EXPECT_EQ(expected, filesIn(folder + camera)) << camera;
        DecodedImage image;
        ASSERT_TRUE(readPng(folder + camera + "/set_000004.png", image)) << camera;
        EXPECT_EQ(640u, image.width);
        EXPECT_EQ(480u, image.height);
    }
}

TEST(ToolGroup, TriggerModeGivesOneSetPerTrigger)
{
    Testbed bed;
    bed.add_board(vgaBoard("A"));
    bed.add_board(vgaBoard("B"));
    ProcessResult r = runTool(bed, {"capture", "--all", "--trigger", "-n", "5", "-f", "none", kVga});
    ASSERT_EQ(0, r.exit_status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("captured 5 sets of 2 boards")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("largest trigger spread")) << r.out;
}

TEST(ToolGroup, AnUnpluggedBoardIsNamed)
{
    Testbed bed;
    bed.add_board(vgaBoard("A"));
    BoardConfig lost = vgaBoard("B");
    // The run asks for 100 sets so that the fault comes before it is done. The tool must then fail
    // with status 1 and still print its summary.
    lost.stream.faults.push_back({StreamFault::Kind::Unplug, 10, 0});
    bed.add_board(lost);
    ProcessResult r = runTool(bed, {"capture", "--board", "0,1", "-n", "100", "-f", "none", kVga});
    EXPECT_EQ(1, r.exit_status);
    EXPECT_NE(std::string::npos, r.err.find("camera 1 (board 1) was unplugged")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("(stopped)")) << r.out;
}

TEST(ToolGroup, BadSelectionsAreUsageErrors)
{
    // No board is added, so status 64 shows that a bad selection is refused before boards are
    // looked for. The well-formed --all at the end gets past that point and ends with 4.
    Testbed bed;
    const std::vector<std::vector<std::string>> cases = {
        {"--board", "0,x", kVga},
        {"--board", "0,1", "--all", kVga},
        {"--all", kVga, kVga},
        {"--board", "0,1", kVga, kVga, kVga},
        {"--serial", "A,,B", kVga},
        {"--board", "0,1"},
        {"--board", "0,1", "-o", "-", kVga},
    };
    for (const auto& args : cases) {
        std::vector<std::string> full = {"capture"};
        full.insert(full.end(), args.begin(), args.end());
        ProcessResult r = runTool(bed, full);
        // Reads the second argument, so a new row needs at least two.
        EXPECT_EQ(64, r.exit_status) << args[1] << " " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("usage: corvida capture (--board LIST")) << r.err;
    }
    ProcessResult none = runTool(bed, {"capture", "--all", kVga});
    EXPECT_EQ(4, none.exit_status) << none.err;
}

} // namespace
