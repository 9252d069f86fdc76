// Verdicts of the host check from facts alone: the sums per bus and for
// the usbfs limit, and which facts are warnings and which failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor/judge.h"

using namespace corvida::doctor;

namespace {

// A free board on bus `bus` of `controller`, streaming width x height
// one-byte pixels at `rate` with transfer level 64 (a 4 MiB ring).
BoardFacts board(unsigned index, const char* controller, unsigned bus, int speed, double rate,
                 uint64_t frame_bytes = 640 * 480, uint8_t generation = 2)
{
    // The defaults describe a board with nothing to complain about, so a test changes just the
    // fact it is after and any finding can be traced to that change.
    BoardFacts b;
    b.identity.index = index;
    b.identity.bus = uint8_t(bus);
    b.identity.speed = speed;
    b.identity.generation = generation;
    b.identity.state = CORVIDA_BOARD_STATE_FREE;
    // Built from the bus and index + 1, so two boards on one bus still get different paths:
    // indexes 0 and 1 on bus 1 give "1-1" and "1-2".
    std::snprintf(b.identity.port_path, sizeof b.identity.port_path, "%u-%u", bus, index + 1);
    b.controller = controller;
    b.configured = true;
    b.config_path = "test.cfg";
    b.config_how = "given";
    b.cfg.width = 640;
    b.cfg.height = 480;
    b.frame_rate = rate;
    // Set apart from cfg, which stays at 640x480 even in rows that pass a larger frame; the
    // expected bandwidth verdicts follow from this value times the rate.
    b.frame_bytes = frame_bytes;
    // The same 4,194,304 bytes whatever the frame size or rate, so the memory rows depend on the
    // number of boards alone.
    b.ring_bytes = 32 * 64 * 2048;
    return b;
}

// Matches area and verdict together, because one area can hold both a failure and a warning. The
// result points into j.findings, so j must outlive it; it is null when nothing matches.
const CorvidaDoctorFinding* find(const Judgement& j, const char* area, int verdict)
{
    for (const CorvidaDoctorFinding& f : j.findings)
        if (std::strcmp(f.area, area) == 0 && f.verdict == verdict)
            return &f;
    return nullptr;
}

// The table fills this by position, so a new or moved member means changing every row.
struct Row {
    const char* name;
    std::vector<BoardFacts> boards;
    // In MiB, copied to HostFacts::usbfs_memory_mb; 0 stands for no limit.
    long usbfs_mb;
    int verdict;         // of the whole report
    const char* area;    // the area that decides it ("" for all ok)
    const char* in_text; // words its finding says
};

} // namespace

TEST(DoctorJudge, VerdictTable)
{
    constexpr int kHigh = 3, kSuper = 4;
    // 1280x720 one-byte frames at 30 fps: 27.6 MB/s, two of them 55 MB/s.
    const uint64_t hd = 1280 * 720;
    // With 4 MiB per board, three boards pin 12 MiB and get a warning against 15, while four pin
    // exactly 16 and fail against 16: reaching the limit already counts as a failure. For
    // bandwidth, one 1280x720 board at 40 fps needs 36.9 MB/s and is a warning, and two at 30 fps
    // on one bus need 55.3 and fail.
    const std::vector<Row> rows = {
        {"two boards on separate controllers",
         {board(0, "a", 1, kHigh, 30, hd), board(1, "b", 2, kHigh, 30, hd)},
         16,
         CORVIDA_DOCTOR_OK,
         "",
         ""},
        {"two boards sharing a USB 2 bus",
         {board(0, "a", 1, kHigh, 30, hd), board(1, "a", 1, kHigh, 30, hd)},
         0,
         CORVIDA_DOCTOR_FAIL,
         "bandwidth",
         "more than the link carries"},
        {"two buses of one controller are budgeted apart",
         {board(0, "xhci", 1, kHigh, 30, hd), board(1, "xhci", 2, kHigh, 30, hd)},
         0,
         CORVIDA_DOCTOR_OK,
         "",
         ""},
        {"a bus nearly full",
         {board(0, "a", 1, kHigh, 40, hd)},
         0,
         CORVIDA_DOCTOR_WARNING,
         "bandwidth",
         "little room left"},
        {"a USB 3 board on a USB 2 link",
         {board(0, "a", 1, kHigh, 30, 640 * 480, 3)},
         0,
         CORVIDA_DOCTOR_WARNING,
         "link",
         "USB 3 board on a USB 2"},
        {"a USB 3 board on its own link",
         {board(0, "a", 1, kSuper, 30, 1920 * 1080 * 2, 3)},
         16,
         CORVIDA_DOCTOR_OK,
         "",
         ""},
        {"rings beyond the 16 MiB usbfs limit",
         {board(0, "a", 1, kHigh, 5), board(1, "b", 2, kHigh, 5), board(2, "c", 3, kHigh, 5),
          board(3, "d", 4, kHigh, 5)},
         16,
         CORVIDA_DOCTOR_FAIL,
         "memory",
         "cannot all start"},
        {"rings near the usbfs limit",
         {board(0, "a", 1, kHigh, 5), board(1, "b", 2, kHigh, 5), board(2, "c", 3, kHigh, 5)},
         15,
         CORVIDA_DOCTOR_WARNING,
         "memory",
         "little left"},
        {"an unlimited usbfs",
         {board(0, "a", 1, kHigh, 5), board(1, "b", 2, kHigh, 5), board(2, "c", 3, kHigh, 5),
          board(3, "d", 4, kHigh, 5)},
         0,
         CORVIDA_DOCTOR_OK,
         "",
         ""},
        {"no boards", {}, 16, CORVIDA_DOCTOR_WARNING, "access", "no camera board"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostFacts host;
        host.usbfs_memory_mb = row.usbfs_mb;
        const Judgement j = judge(row.boards, host);
        EXPECT_EQ(j.verdict, row.verdict) << formatText(j);
        // An empty area marks an all-ok row, which has no deciding finding to look up.
        if (row.area[0]) {
            // Searching with the row's own verdict keeps a milder finding in the same area from
            // passing for the deciding one.
            const CorvidaDoctorFinding* f = find(j, row.area, row.verdict);
            // A failed ASSERT leaves the whole test, so later rows do not run; it has to stop here
            // because f is dereferenced next.
            ASSERT_NE(f, nullptr) << formatText(j);
            EXPECT_NE(std::string(f->text).find(row.in_text), std::string::npos) << f->text;
            EXPECT_NE(f->fix[0], '\0') << "a warning or failure says what to do";
        }
    }
}

TEST(DoctorJudge, AccessAndConfigurationFacts)
{
    BoardFacts no_access = board(0, "a", 1, 3, 30);
    no_access.identity.state = CORVIDA_BOARD_STATE_NO_ACCESS;
    BoardFacts busy = board(1, "a", 1, 3, 30);
    busy.identity.state = CORVIDA_BOARD_STATE_BUSY;
    // Differs from `missing` below in config_failed: a file that was found but did not load is a
    // failure, no file at all a warning.
    BoardFacts broken = board(2, "a", 1, 3, 0);
    broken.configured = false;
    broken.config_failed = true;
    broken.config_error = "x.cfg: line 3 is the first line in error";
    BoardFacts missing = board(3, "a", 1, 3, 0);
    missing.configured = false;
    missing.config_error = "no configuration file on the search path fits it";

    // Both unconfigured boards keep the ring_bytes that board() gave them, so the 8 MiB total
    // expected at the end shows that they are left out of the sum.
    const Judgement j = judge({no_access, busy, broken, missing}, HostFacts{});
    // One failure decides the report, even next to warnings.
    EXPECT_EQ(j.verdict, CORVIDA_DOCTOR_FAIL);
    const CorvidaDoctorFinding* access = find(j, "access", CORVIDA_DOCTOR_FAIL);
    ASSERT_NE(access, nullptr);
    EXPECT_NE(std::string(access->fix).find("60-corvida.rules"), std::string::npos) << access->fix;
    EXPECT_NE(find(j, "access", CORVIDA_DOCTOR_WARNING), nullptr) << "a busy board is a warning";
    const CorvidaDoctorFinding* config = find(j, "config", CORVIDA_DOCTOR_FAIL);
    ASSERT_NE(config, nullptr);
    EXPECT_NE(std::string(config->text).find("line 3"), std::string::npos);
    EXPECT_NE(find(j, "config", CORVIDA_DOCTOR_WARNING), nullptr) << "a board without a file is a warning";
    // Only configured cameras pin a ring.
    EXPECT_EQ(j.ring_bytes, 2u * 32 * 64 * 2048);
}

TEST(DoctorJudge, RecordingFolder)
{
    struct Case {
        bool exists, is_dir, writable;
        uint64_t free_bytes;
        int verdict;
    } cases[] = {
        {false, false, false, 0, CORVIDA_DOCTOR_FAIL},        {true, false, false, 0, CORVIDA_DOCTOR_FAIL},
        {true, true, false, 1ull << 40, CORVIDA_DOCTOR_FAIL}, {true, true, true, 100u << 20, CORVIDA_DOCTOR_WARNING},
        {true, true, true, 1ull << 40, CORVIDA_DOCTOR_OK},
    };
    // Each row adds one good fact to the one before, except that free space is already 1 TiB in
    // the third, so only the missing write permission can fail it. With a writable folder, 100 MiB
    // free is a warning and 1 TiB is fine.
    for (const Case& c : cases) {
        HostFacts host;
        host.record_dir = "/rec";
        host.record_exists = c.exists;
        host.record_is_dir = c.is_dir;
        host.record_writable = c.writable;
        host.record_free_bytes = c.free_bytes;
        // One board at 5 fps needs about 1.5 MB/s and raises nothing itself, so the verdict comes
        // from the folder.
        const Judgement j = judge({board(0, "a", 1, 3, 5)}, host);
        EXPECT_EQ(j.verdict, c.verdict) << formatText(j);
    }
}

TEST(DoctorJudge, JsonCarriesTheFindingsAndEscapesText)
{
    BoardFacts b = board(0, "a", 1, 3, 30);
    // The path holds two quotes and a backslash, the characters JSON must escape.
    b.config_path = "dir \"q\"\\x.cfg";
    HostFacts host;
    host.version = "1.2.3";
    const Judgement j = judge({b}, host);
    const std::string json = formatJson(j, {b}, host);
    // Matches raw text, so key order and spacing in formatJson matter here.
    EXPECT_NE(json.find("\"verdict\": \"ok\", \"exit_status\": 0"), std::string::npos) << json;
    EXPECT_NE(json.find("dir \\\"q\\\"\\\\x.cfg"), std::string::npos) << json;
    // The limit was left at its HostFacts default, which is written as null, not as a number.
    EXPECT_NE(json.find("\"usbfs_memory_mb\": null"), std::string::npos) << json;
    // 640 * 480 bytes at 30 fps is 9,216,000, printed as a whole number.
    EXPECT_NE(json.find("\"bytes_per_second\": 9216000"), std::string::npos) << json;
}
