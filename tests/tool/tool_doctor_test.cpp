// corvida doctor run as users run it, against virtual buses that show what
// hosts get wrong: boards sharing a controller, a USB 3 board on a USB 2
// link, a usbfs limit too small, a board without access. Each fixture
// gives its verdicts in the text and JSON forms and its exit status; a
// stream start that the usbfs limit refuses is named in the tool too.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "run_process.h"
#include "temp_file.h"

using namespace corvida::sim;

namespace {

ProcessResult runTool(const Testbed& bed, std::vector<std::string> args, int timeout = 60)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args, timeout, child_environment(bed.root_dir()));
}

// 1280x720 one-byte frames at 30 fps: 27.6 MB/s, two boards 55 MB/s, more
// than a USB 2 bus carries; a 4 MiB transfer ring (TRANS_LVL 64).
const char kHd30[] = "[camera parameter]\n"
                     "SIZE = 1280, 720\n"
                     "BIT_WIDTH = 8\n"
                     "FORMAT = 0, 0\n"
                     "I2C_MODE = 3\n"
                     "I2C_ADDR = 0x10\n"
                     "TRANS_LVL = 64\n"
                     "FRAME_RATE = 30\n";

BoardConfig on(const char* controller, uint8_t bus, uint16_t product = 0x52CB)
{
    BoardConfig config;
    config.controller = controller;
    config.bus = bus;
    config.product_id = product;
    config.vendor_id = product == 0x52CB ? 0x52CB : 0x04B4;
    return config;
}

struct Fixture {
    const char* name;
    std::vector<BoardConfig> boards;
    int usbfs_memory_mb; // negative: no such attribute
    int exit_status;
    const char* text_line; // a line of the text form that decides the verdict
    const char* json_part; // a piece of the JSON form
};

} // namespace

TEST(ToolDoctor, FixturesGiveTheirVerdicts)
{
    const std::vector<Fixture> fixtures = {
        {"two boards on separate controllers",
         {on("pci-a", 1), on("pci-b", 2)},
         -1,
         0,
         "ok       bandwidth  controller pci-a bus 1: 1 board on a USB 2 high speed (480 Mbit/s) bus ask 27.6 MB/s",
         "\"controller\": \"pci-b\", \"bus\": 2, \"speed\": 3, \"boards\": 1, \"bytes_per_second\": 27648000"},
        {"two boards sharing one controller's bus",
         {on("pci-a", 1), on("pci-a", 1)},
         -1,
         2,
         "FAIL     bandwidth  controller pci-a bus 1: 2 boards on a USB 2 high speed (480 Mbit/s) bus ask 55.3 MB/s",
         "\"controller\": \"pci-a\", \"bus\": 1, \"speed\": 3, \"boards\": 2, \"bytes_per_second\": 55296000"},
        {"a USB 3 board fallen back to a USB 2 link",
         {on("xhci", 1, 0x03F1)},
         -1,
         1,
         "warning  link       board 0 (1-99, VB00000000000001): a USB 3 board on a USB 2 high speed",
         "\"verdict\": \"warning\", \"exit_status\": 1"},
        {"a 16 MiB usbfs limit too small for four rings",
         {on("a", 1), on("b", 2), on("c", 3), on("d", 4)},
         16,
         2,
         "FAIL     memory     host: 4 cameras will pin 16.0 MiB of transfer buffers of the usbfs limit of 16 MiB",
         "\"usbfs_memory_mb\": 16, \"ring_bytes\": 16777216"},
    };
    TempFile config(kHd30, "hd30.cfg");
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        Testbed bed;
        for (const BoardConfig& board : f.boards)
            bed.add_board(board);
        bed.set_usbfs_memory_mb(f.usbfs_memory_mb);
        ProcessResult text = runTool(bed, {"doctor", config.path});
        EXPECT_EQ(text.exit_status, f.exit_status) << text.out << text.err;
        EXPECT_NE(text.out.find(std::string("\n") + f.text_line), std::string::npos) << text.out;
        ProcessResult json = runTool(bed, {"doctor", "--json", config.path});
        EXPECT_EQ(json.exit_status, f.exit_status) << json.out << json.err;
        EXPECT_NE(json.out.find(f.json_part), std::string::npos) << json.out;
    }
}

TEST(ToolDoctor, BoardWithoutAccessGetsTheUdevRule)
{
    // Through the launcher, which runs the tool without root's override of
    // file permissions, as a user without the udev rule.
    TempFile config(kHd30, "hd30.cfg");
    for (const char* form : {"--text", "--json"}) {
        std::vector<std::string> args = {VBOARD_LAUNCHER, "--no-access", "--", CORVIDA_TOOL_PATH, "doctor"};
        if (std::string(form) == "--json")
            args.push_back("--json");
        args.push_back(config.path);
        ProcessResult r = runProcess(args, 60);
        EXPECT_EQ(r.exit_status, 2) << r.out << r.err;
        EXPECT_NE(r.out.find("60-corvida.rules"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string(form) == "--json"
                                 ? "\"area\": \"access\", \"subject\": \"board 0 (1-99)\""
                                 : "FAIL     access     board 0 (1-99): this user may not open it"),
                  std::string::npos)
            << r.out;
    }
}

TEST(ToolDoctor, StreamRefusedByTheUsbfsLimitIsNamedAtOnce)
{
    // The virtual bus allows 2 MiB of transfers in flight; the configuration's
    // ring needs 4 MiB: the kernel refuses the submissions with ENOMEM.
    Testbed bed;
    bed.add_board();
    bed.set_usbfs_memory_mb(2);
    TempFile config(kHd30, "hd30.cfg");
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = runTool(bed, {"capture", "-n", "2", "-o", config.folder + "/frames", config.path});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("CORVIDA_USBFS_MEMORY_LIMIT"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usbfs_memory_mb"), std::string::npos) << r.err;
    EXPECT_LT(seconds, 10) << "named at the start, not after a frame time-out";

    // The doctor says the same before streaming, with the sums.
    ProcessResult doctor = runTool(bed, {"doctor", config.path});
    EXPECT_EQ(doctor.exit_status, 2) << doctor.out;
    EXPECT_NE(doctor.out.find("FAIL     memory     host: 1 camera will pin 4.0 MiB of transfer buffers of the usbfs "
                              "limit of 2 MiB"),
              std::string::npos)
        << doctor.out;
}
