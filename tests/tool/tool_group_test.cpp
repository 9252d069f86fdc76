// corvida capture of several boards: frame sets saved into one folder per
// camera, the summary, trigger mode, a board unplugged, bad selections.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvida/record.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "image_files.h"
#include "mcap_reader.h"
#include "run_process.h"

using namespace corvida::sim;

namespace {

// The 640 x 480 expected of the saved images comes from this file's SIZE; pointing it at another
// sample changes those checks.
const std::string kVga = CORVIDA_CONFIG_DIR "/vga-raw8.cfg";

// A board that produces its own frames at 30 per second, about 33 ms apart. Tests change the
// returned copy, its clock or faults for example, before handing it to add_board.
BoardConfig vgaBoard(const std::string& serial)
{
    BoardConfig board;
    board.serial = serial;
    board.stream.generate = true;
    board.stream.fps = 30;
    return board;
}

// The environment made from the testbed's root lets the tool find that testbed's virtual boards,
// so bed has to stay alive during the call.
ProcessResult runTool(const Testbed& bed, std::vector<std::string> args)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args, 120, child_environment(bed.root_dir()));
}

// Leaves out names that start with a dot, which covers "." and "..". readdir promises no order,
// hence the sort before lists are compared. A folder that cannot be opened gives an empty list, so
// a comparison with expected names fails.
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
    // The two clocks start 3 s apart, about 90 frame periods at 30 fps, and drift by a further 80
    // microseconds every second. Pairing frames by equal raw time stamps could not give the four
    // sets.
    right.clock_drift_ppm = 80;
    right.clock_offset = 30000000; // 3 s ahead
    right.clock_follows_sync = false;
    bed.add_board(right);
    const std::string folder = scratchDir() + "group-sets";
    ProcessResult r = runTool(bed, {"capture", "--serial", "LEFT,RIGHT", "-n", "4", "-o", folder, kVga});
    ASSERT_EQ(0, r.exit_status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("captured 4 sets of 2 boards")) << r.out;
    // A frame of one board may come before the other board's first: it is
    // counted, not hidden.
    EXPECT_NE(std::string::npos, r.out.find("camera1 = camera 1 (serial RIGHT): ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(" unmatched, ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("largest skew")) << r.out;
    // Both folders must hold exactly these names, counted from 1, so the same name in each belongs
    // to the same set. The whole list is compared: an extra or missing file fails.
    const std::vector<std::string> expected = {"set_000001.png", "set_000002.png", "set_000003.png", "set_000004.png"};
    for (const char* camera : {"/camera0", "/camera1"}) {
        EXPECT_EQ(expected, filesIn(folder + camera)) << camera;
        DecodedImage image;
        // Decoding the last file shows that it is a complete image and not just a name; the sizes
        // mean nothing if it cannot be read, hence the assertion.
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
    // Sets match by trigger number: no time tolerance is claimed.
    EXPECT_NE(std::string::npos, r.out.find("(matched by trigger)")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("tolerance")) << r.out;
}

TEST(ToolGroup, AnUnpluggedBoardIsNamed)
{
    Testbed bed;
    bed.add_board(vgaBoard("A"));
    BoardConfig lost = vgaBoard("B");
    lost.stream.faults.push_back({StreamFault::Kind::Unplug, 10, 0});
    bed.add_board(lost);
    ProcessResult r = runTool(bed, {"capture", "--board", "0,1", "-n", "100", "-f", "none", kVga});
    // The 100 sets asked for are not reached, so the run counts as failed, yet the summary is
    // still printed and marked as stopped. The message gives both the position in the group and
    // the board number.
    EXPECT_EQ(1, r.exit_status);
    EXPECT_NE(std::string::npos, r.err.find("camera 1 (board 1): the board was unplugged")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("(stopped)")) << r.out;
}

TEST(ToolGroup, BadSelectionsAreUsageErrors)
{
    // No board is added. The wrong calls must still give 64, so the arguments are judged before
    // the lack of boards is reported.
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
        // args[1] is printed on failure, so every row needs at least two entries.
        EXPECT_EQ(64, r.exit_status) << args[1] << " " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("usage: corvida capture (--board LIST")) << r.err;
    }
    // The same empty testbed with a well-formed call gives 4: nothing is wrong with the arguments,
    // there is just no board.
    ProcessResult none = runTool(bed, {"capture", "--all", kVga});
    EXPECT_EQ(4, none.exit_status) << none.err;
}

} // namespace

namespace {

// corvida record of three boards: one recording per camera and the index
// of sets, whose frames are in the cameras' recordings with the sets' host
// times; the MCAP export of the folder carries the sets.
TEST(ToolGroup, RecordsAGroupAsOne)
{
    Testbed bed;
    for (const char* serial : {"A", "B", "C"})
        bed.add_board(vgaBoard(serial));
    const std::string folder = scratchDir() + "group-record";
    ProcessResult r = runTool(bed, {"record", "--serial", "A,B,C", "-n", "4", "-o", folder, "-q", kVga});
    ASSERT_EQ(0, r.exit_status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("recorded 4 sets of 3 boards")) << r.out;
    // One recording per camera plus the index of sets, and nothing else left in the folder.
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"camera0.cvr", "camera1.cvr", "camera2.cvr", "sets.cvr"}));

    CorvidaRecording* sets = nullptr;
    ASSERT_EQ(0, Corvida_recordingOpen(&sets, (folder + "/sets.cvr").c_str(), 1, nullptr, 0));
    CorvidaRecordingSummary s = {};
    // The size is filled in before the call, after the braces have zeroed the rest.
    s.size = sizeof s;
    Corvida_recordingSummary(sets, &s);
    EXPECT_EQ(4u, s.sets);
    // c is the camera's position in the group. It picks the file name, must equal the stored
    // group.position and indexes the arrays of each set.
    for (uint32_t c = 0; c < 3; ++c) {
        CorvidaRecording* cam = nullptr;
        ASSERT_EQ(
            0, Corvida_recordingOpen(&cam, (folder + "/camera" + std::to_string(c) + ".cvr").c_str(), 1, nullptr, 0));
        const uint8_t* value = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(0, Corvida_recordingInfo(cam, "group.position", &value, &size));
        // The value comes as a pointer and a length, so the string is built from both and does not
        // rely on a closing zero byte.
        EXPECT_EQ(std::to_string(c), std::string(reinterpret_cast<const char*>(value), size));
        for (uint64_t i = 0; i < s.sets; ++i) {
            CorvidaRecordingSet set;
            ASSERT_EQ(0, Corvida_recordingSet(sets, i, &set));
            EXPECT_EQ(i, set.number);
            // The entries at c, up to 2, are read below, so a set with fewer cameras has to end
            // the test here.
            ASSERT_EQ(3u, set.count);
            // Set i holds frame number i of each camera (nothing dropped),
            // recorded with the set's host time.
            CorvidaRecordingFrame f;
            ASSERT_EQ(0, Corvida_recordingFrame(cam, set.frames[c], &f)) << "set " << i;
            EXPECT_EQ(set.frames[c], f.number);
            EXPECT_EQ(set.frame_host_ns[c], f.host_time_ns);
            // Together with the next check: a set's time is no later than any of its frames, and
            // its skew reaches at least to the latest one.
            EXPECT_LE(set.time_ns, f.host_time_ns);
            EXPECT_LE(f.host_time_ns, set.time_ns + set.skew_ns);
        }
        Corvida_recordingClose(cam);
    }
    // Closed only after the loop, because every camera's pass reads the sets again.
    Corvida_recordingClose(sets);

    const std::string mcap = scratchDir() + "group-record.mcap";
    ProcessResult m = runTool(bed, {"rec", "export", "--mcap", mcap, folder});
    ASSERT_EQ(0, m.exit_status) << m.err;
    EXPECT_NE(std::string::npos, m.out.find("exported 3 cameras")) << m.out;
    // Three cameras times four sets; a frame exported twice or left out changes the sum.
    EXPECT_NE(std::string::npos, m.out.find("12 images")) << m.out;
    EXPECT_NE(std::string::npos, m.out.find("4 sets")) << m.out;
    // The reader is optional. Without it the test ends here with a note, and the checks so far
    // still count.
    if (!haveMcapReader()) {
        std::printf("the MCAP reader is not installed: %s\n", mcapReaderMissing());
        return;
    }
    // The MCAP project's reader: a valid file whose sets name, for every
    // camera, an image message of that camera with the set's time stamp.
    int code = 0;
    std::vector<std::string> lines = readMcap(mcap, code);
    // lines may be empty when the reader fails, and back() on an empty vector is undefined, hence
    // the test first.
    ASSERT_EQ(0, code) << (lines.empty() ? "no output" : lines.back());
    std::vector<std::string> images = linesOf(lines, "image");
    std::vector<std::string> set_lines = linesOf(lines, "set");
    ASSERT_EQ(12u, images.size());
    ASSERT_EQ(4u, set_lines.size());
    for (const std::string& set : set_lines) {
        // "set TOPIC LOG SEQ STAMP NUMBER SKEW TOPICS FRAMES STAMPS"
        std::vector<std::string> f;
        // Splits at single spaces. For "a b" it takes "a" from 0, moves to 2, finds no further
        // space, takes the rest and ends because at becomes npos. Two spaces in a row give an
        // empty field, so later fields keep their place.
        for (size_t at = 0, next; at != std::string::npos; at = next == std::string::npos ? next : next + 1) {
            next = set.find(' ', at);
            f.push_back(set.substr(at, next == std::string::npos ? next : next - at));
        }
        // f[9], the list of stamps, is read next, so the count has to be right first.
        ASSERT_EQ(10u, f.size()) << set;
        std::vector<std::string> stamps;
        for (size_t at = 0, next; at != std::string::npos; at = next == std::string::npos ? next : next + 1) {
            // The same split at commas gives one stamp per camera, in the order of the cameras.
            next = f[9].find(',', at);
            stamps.push_back(f[9].substr(at, next == std::string::npos ? next : next - at));
        }
        ASSERT_EQ(3u, stamps.size()) << set;
        for (size_t c = 0; c < 3; ++c) {
            // The spaces on both sides make topic and stamp match as whole fields: a stamp of 12
            // is not found in 123.
            const std::string want = " /camera" + std::to_string(c) + "/image " + stamps[c] + " ";
            EXPECT_TRUE(std::any_of(images.begin(), images.end(),
                                    [&](const std::string& l) { return l.find(want) != std::string::npos; }))
                << "no image of camera " << c << " at " << stamps[c];
        }
    }
}

} // namespace
