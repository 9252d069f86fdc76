// corvida-vboard runs an ordinary libusb program against virtual boards in
// another process and writes the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// However loaded the machine, a run that takes this long has hung.
constexpr auto kRunLimit = std::chrono::seconds(90);

// Runs the launcher with `args` (no shell, so that an emulated build can
// start it too) and collects its standard output. With a signal, the
// launcher gets it once `ready` has appeared on that output. The launcher
// runs in a process group of its own, which is killed, with everything it
// started, when the run goes over the limit (status -1).
Outcome run(std::vector<std::string> args, int signal_number = 0, const std::string& ready = "")
{
    args.insert(args.begin(), VBOARD_LAUNCHER);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome r{-1, {}};
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return r;
    }
    auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return int(std::max<long long>(0, left.count()));
    };
    bool timed_out = false;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int ready_fds = poll(&p, 1, left_ms());
        if (ready_fds < 0 && errno == EINTR)
            continue;
        if (ready_fds <= 0) {
            timed_out = true;
            break;
        }
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, size_t(n));
        if (signal_number && r.out.find(ready) != std::string::npos) {
            kill(pid, signal_number);
            signal_number = 0;
        }
    }
    close(fds[0]);
    int w = 0;
    pid_t reaped = 0;
    while (!timed_out && (reaped = waitpid(pid, &w, WNOHANG)) == 0) {
        if (left_ms() == 0)
            timed_out = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timed_out) {
        kill(-pid, SIGKILL);
        waitpid(pid, &w, 0);
        r.out += "\n[the launcher did not finish in time and was killed]\n";
        return r;
    }
    if (reaped == pid)
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

// Arguments separated by single spaces.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> lines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A file name of this process's own: test programs of several build trees
// run at the same time.
std::string scratch_file(const char* name)
{
    static std::string dir = [] {
        std::string pattern = testing::TempDir() + "vboard-XXXXXX";
        return std::string(mkdtemp(pattern.data()) ? pattern : testing::TempDir()) + "/";
    }();
    return dir + name;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(VirtualBoardLauncher, RunsAProgramAgainstTheBoardsAndWritesTheTrace)
{
    std::string trace = scratch_file("trace.jsonl");
    Outcome r =
        run(words("--vendor 0x04b4 --release 0x18 --firmware 3.21 --serial SERIAL0123456789 --fps 0 --size 64x32 "
                  "--bpp 1 --first-counter 7 --board --foreign 1234:5678 --board --speed super --product 0x03f2 "
                  "--trace " +
                  trace + " -- " VBOARD_PROBE " 3"));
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
    std::remove(trace.c_str());
}

TEST(VirtualBoardLauncher, ExitsWithTheProgramsStatus)
{
    EXPECT_EQ(run({"--board", "--", "sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(run(words("--no-such-option -- true")).status, 64); // as the corvida tool
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvida-vboard " CORVIDA_SDK_VERSION "\n");
    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* knob :
         {"--trace", "--speed", "--unopenable", "--no-access", "--format", "--fps", "--format-mode", "--bpp",
          "--jpeg-lead", "--missing-eof", "--stall-at", "--unplug-at", "--hang-at", "--burst"})
        EXPECT_TRUE(contains(help.out, knob)) << knob;
}

// Boards started alike have serial numbers of their own; a board without
// access fails to open with the permission error, an unopenable one with an
// I/O error.
TEST(VirtualBoardLauncher, DefaultSerialsDifferAndAccessFailuresAreNamed)
{
    Outcome serials = run(words("--board --board --serial MINE --board -- " VBOARD_PROBE " -1"));
    ASSERT_EQ(serials.status, 0) << serials.out;
    EXPECT_TRUE(contains(serials.out, "serial VB00000000000001\nserial VB00000000000002\nserial MINE\n"
                                      "serial VB00000000000004\n"))
        << serials.out;
    Outcome unopenable = run(words("--unopenable -- " VBOARD_PROBE));
    EXPECT_EQ(unopenable.status, 11) << unopenable.out;
    EXPECT_TRUE(contains(unopenable.out, "open LIBUSB_ERROR_IO\n")) << unopenable.out;
    // Root opens any node unless the launcher may drop that override (a
    // container without CAP_SETPCAP); tried here in a child first.
    const pid_t probe = fork();
    if (probe == 0)
        _exit(geteuid() != 0 || prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 ? 0 : 1);
    int dropped = -1;
    waitpid(probe, &dropped, 0);
    if (!WIFEXITED(dropped) || WEXITSTATUS(dropped) != 0)
        GTEST_SKIP() << "root's permission override cannot be dropped here (no CAP_SETPCAP)";
    Outcome denied = run(words("--no-access -- " VBOARD_PROBE));
    EXPECT_EQ(denied.status, 11) << denied.out;
    EXPECT_TRUE(contains(denied.out, "open LIBUSB_ERROR_ACCESS\n")) << denied.out;
}

TEST(VirtualBoardLauncher, PassesInterruptAndTerminateToTheProgram)
{
    // The program finishes in its own way, and the launcher waits for that.
    for (int signal_number : {SIGINT, SIGTERM}) {
        Outcome r =
            run({"--", "sh", "-c", "trap 'echo cleaned up; exit 7' INT TERM; echo ready; while :; do sleep 0.05; done"},
                signal_number, "ready\n");
        EXPECT_EQ(r.status, 7) << signal_number << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "cleaned up\n")) << r.out;
    }
}

TEST(VirtualBoardLauncher, UnplugInTheMiddleOfAFrameReachesTheProgram)
{
    std::string trace = scratch_file("unplug.jsonl");
    // Frames of 2560 bytes (with marker): the probe's first 64 KiB transfer
    // completes with 25 of them, the next one ends with the board gone.
    Outcome r =
        run(words("--fps 0 --size 64x32 --bpp 1 --unplug-at 50:100 --trace " + trace + " -- " VBOARD_PROBE " 100"));
    EXPECT_EQ(r.status, 12) << r.out; // the probe saw a transfer fail
    EXPECT_TRUE(contains(r.out, "frame 24 counter 24\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "frame 25 ")) << r.out;
    int unplugs = 0;
    for (const std::string& e : lines(trace))
        unplugs += contains(e, "\"event\":\"unplug\"");
    EXPECT_EQ(unplugs, 1);
    std::remove(trace.c_str());
}
