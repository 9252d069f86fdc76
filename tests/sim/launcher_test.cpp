// corvida-vboard runs an ordinary libusb program against virtual boards in
// another process and writes the trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
    int status;
    std::string out;
};

Outcome run(const std::string& args)
{
    std::string command = std::string(VBOARD_LAUNCHER) + " " + args;
    FILE* p = popen(command.c_str(), "r");
    Outcome r{-1, {}};
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int w = pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(VirtualBoardLauncher, RunsAProgramAgainstTheBoardsAndWritesTheTrace)
{
    std::string trace = testing::TempDir() + "vboard_trace.jsonl";
    Outcome r = run("--vendor 0x04b4 --release 0x18 --firmware 3.21 --serial SERIAL0123456789 --fps 0 --size 64x32 "
                    "--bpp 1 --first-counter 7 --board --foreign 1234:5678 --board --speed super --product 0x03f2 "
                    "--trace " +
                    trace + " -- " VBOARD_PROBE " 3");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "device 04b4:52cb release 0018 speed 3\n"
                                "device 1234:5678 release 0100 speed 3\n"
                                "device 52cb:03f2 release 0100 speed 4\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "firmware 3.21\nserial SERIAL0123456789\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "frame 0 counter 7\nframe 1 counter 8\nframe 2 counter 9\n")) << r.out;

    auto events = lines(trace);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(contains(events.front(), "\"board\":0,\"event\":\"open\""));
    int firmware = 0, reaps = 0;
    for (const std::string& e : events) {
        firmware += contains(e, "\"event\":\"control\",\"bmRequestType\":192,\"bRequest\":128,") &&
                    contains(e, "\"data\":\"0315\"");
        reaps += contains(e, "\"event\":\"reap\",\"endpoint\":130");
    }
    EXPECT_EQ(firmware, 1);
    EXPECT_GE(reaps, 1);
}

TEST(VirtualBoardLauncher, ExitsWithTheProgramsStatus)
{
    EXPECT_EQ(run("--board -- sh -c 'exit 7'").status, 7);
    EXPECT_EQ(run("--no-such-option -- true 2>/dev/null").status, 2);
    Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* knob : {"--trace", "--speed", "--unopenable", "--format", "--fps", "--format-mode", "--bpp",
                             "--jpeg-lead", "--missing-eof", "--stall-at", "--unplug-at", "--hang-at", "--burst"})
        EXPECT_TRUE(contains(help.out, knob)) << knob;
}

TEST(VirtualBoardLauncher, UnplugInTheMiddleOfAFrameReachesTheProgram)
{
    std::string trace = testing::TempDir() + "vboard_unplug.jsonl";
    // Frames of 2560 bytes (with marker): the probe's first 64 KiB transfer
    // completes with 25 of them, the next one ends with the board gone.
    Outcome r = run("--fps 0 --size 64x32 --bpp 1 --unplug-at 50:100 --trace " + trace + " -- " VBOARD_PROBE " 100");
    EXPECT_EQ(r.status, 12) << r.out; // the probe saw a transfer fail
    EXPECT_TRUE(contains(r.out, "frame 24 counter 24\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "frame 25 ")) << r.out;
    int unplugs = 0;
    for (const std::string& e : lines(trace))
        unplugs += contains(e, "\"event\":\"unplug\"");
    EXPECT_EQ(unplugs, 1);
}
