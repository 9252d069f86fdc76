// Camera groups on virtual boards: sets matched across drifting clocks,
// the group trigger, a member unplugged, and what opening refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvida/group.h"
#include "corvida_sim/virtual_board.hpp"

using corvida::sim::BoardConfig;
using corvida::sim::StreamConfig;
using corvida::sim::StreamFault;
using corvida::sim::Testbed;

namespace {

const std::string kConfigs = CORVIDA_CONFIG_DIR;
constexpr int64_t kTicksPerSecond = 10000000;

// Trace positions of one board's writes to the CPLD's stream register (3):
// the trigger pulses (0x60) and the write just before each (the arming).
struct TriggerWrites {
    std::vector<uint64_t> armed;
    std::vector<uint64_t> pulsed;
};

TriggerWrites triggerWrites(const Testbed& bed, int board)
{
    TriggerWrites writes;
    uint64_t previous = 0;
    for (const corvida::sim::TraceEvent& ev : bed.trace(board, corvida::sim::TraceEvent::Kind::Control)) {
        if (ev.request != 0xD7 || ev.value != 0x4600 || ev.index != 0x0300 || ev.data.size() != 1)
            continue;
        if (ev.data[0] == 0x60) {
            writes.armed.push_back(previous);
            writes.pulsed.push_back(ev.seq);
        }
        previous = ev.seq;
    }
    return writes;
}

// A 320x240 8-bit camera: the vga-raw8 sample at a quarter of the size.
std::string smallConfig()
{
    std::string path = testing::TempDir() + std::to_string(getpid()) + "-group-small.cfg";
    FILE* in = std::fopen((kConfigs + "/vga-raw8.cfg").c_str(), "r");
    FILE* out = std::fopen(path.c_str(), "w");
    char line[512];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        if (std::strncmp(line, "SIZE", 4) == 0)
            std::fputs("SIZE      = 320, 240\n", out);
        else
            std::fputs(line, out);
    }
    std::fclose(in);
    std::fclose(out);
    return path;
}

BoardConfig board(const std::string& serial, double fps = 30)
{
    BoardConfig c;
    c.serial = serial;
    c.stream.generate = true;
    c.stream.width = 320;
    c.stream.height = 240;
    c.stream.fps = fps;
    return c;
}

struct Group {
    CorvidaGroup* group = nullptr;
    ~Group() { Corvida_groupClose(group); }
};

CorvidaGroupSetup indexSetup(const uint32_t* indexes, uint32_t count, const char* const* configs)
{
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    setup.select = CORVIDA_GROUP_SELECT_INDEXES;
    setup.indexes = indexes;
    setup.count = count;
    setup.configs = configs;
    setup.config_count = 1;
    return setup;
}

// Every attached board the configuration fits.
CorvidaGroupSetup allSetup(const char* const* configs)
{
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    setup.select = CORVIDA_GROUP_SELECT_ALL;
    setup.configs = configs;
    setup.config_count = 1;
    return setup;
}

// A group of `count` small boards, serials PREFIX0, PREFIX1, ...
void openBoards(Testbed& bed, Group& g, int count, const std::string& prefix)
{
    for (int i = 0; i < count; ++i)
        bed.add_board(board(prefix + std::to_string(i)));
    const std::string config = smallConfig();
    const char* configs[] = {config.c_str()};
    CorvidaGroupSetup setup = allSetup(configs);
    CorvidaGroupError error;
    ASSERT_EQ(0, Corvida_groupOpen(&g.group, &setup, &error)) << error.message;
    ASSERT_EQ(uint32_t(count), Corvida_groupSize(g.group));
}

// The frame's bytes are those the board sent for its counter.
bool intact(void* camera, const CorvidaOutData* frame, const StreamConfig& stream)
{
    uint32_t counter = 0;
    if (Corvida_getFrameCounter(camera, frame, &counter) != 0)
        return false;
    const std::vector<uint8_t> expected = corvida::sim::frame_image(stream, uint16_t(counter));
    return frame->cfg.image_size == expected.size() && std::memcmp(frame->data, expected.data(), expected.size()) == 0;
}

// What each camera's stream did, for a failure message.
std::string streamStates(CorvidaGroup* group)
{
    std::string text;
    for (uint32_t c = 0; c < Corvida_groupSize(group); ++c) {
        void* camera = Corvida_groupCamera(group, c);
        CorvidaStats stats{};
        stats.size = sizeof stats;
        Corvida_getStats(camera, &stats);
        char line[256];
        std::snprintf(line, sizeof line,
                      "\n  camera %u: %d queued, %llu delivered, %llu dropped, %llu transfers (%llu timed out, "
                      "%llu failed), last error %d",
                      c, Corvida_availableImage(camera), (unsigned long long)stats.frames_delivered,
                      (unsigned long long)stats.frames_dropped, (unsigned long long)stats.transfers_completed,
                      (unsigned long long)stats.transfers_timed_out, (unsigned long long)stats.transfers_failed,
                      stats.last_device_error);
        text += line;
        // Where the camera's clock model puts its oldest frame.
        CorvidaClockModel model{};
        model.size = sizeof model;
        CorvidaOutData* head = nullptr;
        int64_t head_ns = 0;
        if (Corvida_getClockModel(camera, &model) == 0 && Corvida_peekImage(camera, 0, &head) == 0 &&
            Corvida_frameHostTimeNs(camera, head, &head_ns) == 0) {
            std::snprintf(line, sizeof line, "; model: %u syncs, %s, offset %.1f ms, drift %.0f ppm; oldest at %lld ms",
                          model.syncs, model.free_running ? "free" : "steps", model.offset_ns / 1e6, model.drift_ppm,
                          (long long)(head_ns / 1000000 % 100000));
            text += line;
        }
    }
    return text;
}

// The quickest of `requests` control requests to the board (register reads).
double quickestRequestSeconds(void* camera, int requests)
{
    double quickest = 1.0;
    for (int i = 0; i < requests; ++i) {
        uint32_t value = 0;
        const auto start = std::chrono::steady_clock::now();
        Corvida_readReg_8_8(camera, 0x46, 0, &value);
        quickest = std::min(quickest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return quickest;
}

// Crystals ten times worse than real ones over a tenth of the sets: the
// frames slide by the same fraction of a period against each other (0.2 at
// the most) and the drifts stand out of the clock readings' noise by as much
// as real drifts over a thousand sets, in a few seconds.
TEST(Group, SetsAcrossDriftingClocks)
{
    constexpr int kSets = 100;
    Testbed bed;
    bed.set_trace_keep(false);
    const auto boards_made = std::chrono::steady_clock::now();
    const double drifts[] = {-1000, 0, 500, 1000};
    const double offsets_s[] = {3, -2, 0.5, -7};
    for (int i = 0; i < 4; ++i) {
        BoardConfig c = board("DRIFT" + std::to_string(i));
        c.clock_drift_ppm = drifts[i];
        c.clock_offset = int64_t(offsets_s[i] * kTicksPerSecond);
        c.clock_follows_sync = false;
        // Phases set by the boards' own crystals, not by when a busy host
        // happened to start each stream: three or more boards whose frames
        // spread over more than the tolerance form no sets.
        c.stream.sensor_runs_free = true;
        bed.add_board(c);
    }
    const std::string config = smallConfig();
    const char* configs[] = {config.c_str()};
    const uint32_t indexes[] = {0, 1, 2, 3};
    CorvidaGroupSetup setup = indexSetup(indexes, 4, configs);
    Group g;
    CorvidaGroupError error;
    ASSERT_EQ(0, Corvida_groupOpen(&g.group, &setup, &error)) << error.message;
    ASSERT_EQ(4u, Corvida_groupSize(g.group));
    ASSERT_EQ(0, Corvida_groupStart(g.group, &error)) << error.message;

    const StreamConfig stream = bed.board(0).config().stream;
    const int64_t half_period = 1000000000 / 30 / 2;
    int64_t largest_tolerance = 0;
    int damaged = 0;
    double round_trip_s = 0;
    for (int n = 0; n < kSets; ++n) {
        CorvidaFrameSet set;
        ASSERT_EQ(0, Corvida_groupNextSet(g.group, &set, 10000, &error))
            << n << ": " << error.message << streamStates(g.group);
        ASSERT_EQ(4u, set.count);
        EXPECT_EQ(uint64_t(n), set.number);
        // Within the tolerance the set was matched under: half the period
        // measured on the stream, which a slow (emulated) host measures with
        // a few milliseconds of jitter.
        CorvidaGroupStats now{};
        now.size = sizeof now;
        ASSERT_EQ(0, Corvida_groupGetStats(g.group, &now));
        EXPECT_LE(set.skew_ns, now.tolerance_ns) << n;
        largest_tolerance = std::max(largest_tolerance, now.tolerance_ns);
        for (uint32_t c = 0; c < 4; ++c)
            damaged += intact(Corvida_groupCamera(g.group, c), set.frames[c], stream) ? 0 : 1;
        Corvida_groupReleaseSet(g.group);
        // How quickly the board answers while the clock readings are taken
        // (a busy host's worst stretch), for what the model can tell.
        if (n % 20 == 10)
            round_trip_s = std::max(round_trip_s, quickestRequestSeconds(Corvida_groupCamera(g.group, 0), 5));
    }
    EXPECT_EQ(0, damaged);
    CorvidaGroupStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(0, Corvida_groupGetStats(g.group, &stats));
    // The tolerance follows the measured period, so a set may have been
    // matched under a slightly larger one than the last.
    EXPECT_LE(stats.max_skew_ns, largest_tolerance);
    EXPECT_NEAR(double(half_period), double(stats.tolerance_ns), 2e6);
    // A clock reading is placed within its request's round trip, so the
    // drift fitted over the model's one-second readings is as good as the
    // quickest round trip (in the run's slowest stretch) over the readings'
    // spread allows: 40 ppm over 31 s
    // on a host that answers in a few hundred microseconds, less on a slow
    // (emulated) one.
    round_trip_s = std::max(round_trip_s, quickestRequestSeconds(Corvida_groupCamera(g.group, 0), 20));
    // Each board's offset grows by its drift from the moment it was made.
    const double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - boards_made).count();
    const double spread_s = std::max(1.0, run_s - 1);
    const double drift_ppm_allowed = std::max(40.0 * 31 / spread_s, 1e6 * 8 * round_trip_s / spread_s);
    const double offset_ns_allowed = 10e6 + 4e9 * round_trip_s;
    Corvida_groupStop(g.group);

    for (uint32_t c = 0; c < 4; ++c) {
        CorvidaGroupCameraStats cam{};
        cam.size = sizeof cam;
        ASSERT_EQ(0, Corvida_groupGetCameraStats(g.group, c, &cam));
        CorvidaStats own{};
        own.size = sizeof own;
        ASSERT_EQ(0, Corvida_getStats(Corvida_groupCamera(g.group, c), &own));
        // Every frame queued was matched or counted unmatched; the rest are
        // counted by cause.
        EXPECT_EQ(own.frames_delivered, cam.frames_matched + cam.frames_unmatched) << c;
        EXPECT_EQ(uint64_t(kSets), cam.frames_matched) << c;
        EXPECT_EQ(own.frames_dropped,
                  own.dropped_queue_full + own.dropped_sequence_gap + own.dropped_wrong_length + own.dropped_no_start)
            << c;
        EXPECT_EQ(0u, own.dropped_wrong_length) << c;
        // The clock model found each board's offset and drift.
        EXPECT_NEAR(drifts[c], cam.clock_drift_ppm, drift_ppm_allowed) << c << ", round trip " << round_trip_s << " s";
        EXPECT_NEAR((offsets_s[c] + drifts[c] * 1e-6 * run_s) * 1e9, double(cam.clock_offset_ns), offset_ns_allowed)
            << c << ", round trip " << round_trip_s << " s";
        EXPECT_NEAR(1e9 / 30 / (1 + drifts[c] * 1e-6), double(cam.frame_period_ns), 1e6) << c;
    }
}

TEST(Group, TriggersGiveOneSetEach)
{
    Testbed bed;
    Group g;
    ASSERT_NO_FATAL_FAILURE(openBoards(bed, g, 4, "TRIG"));
    CorvidaGroupError error;
    EXPECT_EQ(CORVIDA_GROUP_STATE_ERROR, Corvida_groupTrigger(g.group, nullptr, &error));
    ASSERT_EQ(0, Corvida_groupSetTriggerMode(g.group, 1, &error)) << error.message;
    ASSERT_EQ(0, Corvida_groupStart(g.group, &error)) << error.message;
    EXPECT_EQ(CORVIDA_GROUP_STATE_ERROR, Corvida_groupSetTriggerMode(g.group, 0, &error));

    const StreamConfig stream = bed.board(0).config().stream;
    constexpr int kTriggers = 30;
    for (int n = 0; n < kTriggers; ++n) {
        int64_t spread = -1;
        ASSERT_EQ(0, Corvida_groupTrigger(g.group, &spread, &error)) << error.message;
        EXPECT_GE(spread, 0);
        // A burst of three triggers before the sets are read, then one at a time.
        if (n < 3)
            continue;
        const int pending = n == 3 ? 4 : 1;
        for (int k = 0; k < pending; ++k) {
            CorvidaFrameSet set;
            ASSERT_EQ(0, Corvida_groupNextSet(g.group, &set, 3000, &error)) << n << ": " << error.message;
            EXPECT_EQ(uint64_t(n - pending + 1 + k), set.trigger);
            for (uint32_t c = 0; c < 4; ++c)
                EXPECT_TRUE(intact(Corvida_groupCamera(g.group, c), set.frames[c], stream)) << n << " " << c;
        }
    }
    CorvidaFrameSet extra;
    EXPECT_EQ(CORVIDA_GROUP_TIMEOUT, Corvida_groupNextSet(g.group, &extra, 300, &error));
    // The boards are triggered together, not one after the other: in every
    // round each board was armed before any board got its pulse.
    std::vector<TriggerWrites> writes;
    for (int b = 0; b < 4; ++b) {
        writes.push_back(triggerWrites(bed, b));
        ASSERT_EQ(size_t(kTriggers), writes.back().pulsed.size()) << b;
    }
    for (int n = 0; n < kTriggers; ++n) {
        uint64_t last_armed = 0, first_pulse = UINT64_MAX;
        for (const TriggerWrites& w : writes) {
            last_armed = std::max(last_armed, w.armed[n]);
            first_pulse = std::min(first_pulse, w.pulsed[n]);
        }
        EXPECT_LT(last_armed, first_pulse) << "trigger " << n;
    }
    CorvidaGroupStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(0, Corvida_groupGetStats(g.group, &stats));
    EXPECT_EQ(uint64_t(kTriggers), stats.sets);
    EXPECT_EQ(uint64_t(kTriggers), stats.triggers);
    for (uint32_t c = 0; c < 4; ++c) {
        CorvidaGroupCameraStats cam{};
        cam.size = sizeof cam;
        ASSERT_EQ(0, Corvida_groupGetCameraStats(g.group, c, &cam));
        EXPECT_EQ(0u, cam.frames_unmatched) << c;
    }
}

TEST(Group, TriggerRequestRefusedNamesTheBoardAndTheOthersFire)
{
    Testbed bed;
    Group g;
    ASSERT_NO_FATAL_FAILURE(openBoards(bed, g, 3, "TREF"));
    CorvidaGroupError error;
    ASSERT_EQ(0, Corvida_groupSetTriggerMode(g.group, 1, &error)) << error.message;
    ASSERT_EQ(0, Corvida_groupStart(g.group, &error)) << error.message;
    // The middle board stalls its next write to the stream register.
    bed.board(1).add_control_fault(
        {0xD7, corvida::sim::ControlFault::Kind::Stall, uint16_t(0x4600), uint16_t(0x0300), 1});
    bed.clear_trace();
    ASSERT_NE(0, Corvida_groupTrigger(g.group, nullptr, &error));
    EXPECT_EQ(1, error.camera);
    EXPECT_NE(std::string::npos, std::string(error.message).find(Corvida_groupCameraName(g.group, 1))) << error.message;
    EXPECT_EQ(0u, triggerWrites(bed, 1).pulsed.size());
    for (int b : {0, 2})
        EXPECT_EQ(1u, triggerWrites(bed, b).pulsed.size()) << b;
    // The next trigger reaches every board.
    ASSERT_EQ(0, Corvida_groupTrigger(g.group, nullptr, &error)) << error.message;
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(b == 1 ? 1u : 2u, triggerWrites(bed, b).pulsed.size()) << b;
}

// A board unplugged in trigger mode refuses the trigger's request too: the
// call names the unplug, not the request.
TEST(Group, TriggerOfAnUnpluggedMemberNamesTheUnplug)
{
    Testbed bed;
    Group g;
    ASSERT_NO_FATAL_FAILURE(openBoards(bed, g, 2, "TUNP"));
    CorvidaGroupError error;
    ASSERT_EQ(0, Corvida_groupSetTriggerMode(g.group, 1, &error)) << error.message;
    ASSERT_EQ(0, Corvida_groupStart(g.group, &error)) << error.message;
    ASSERT_EQ(0, Corvida_groupTrigger(g.group, nullptr, &error)) << error.message;
    bed.board(1).unplug();
    EXPECT_EQ(USB_CAMERA_UNPLUGGED_ERROR, Corvida_groupTrigger(g.group, nullptr, &error)) << error.message;
    EXPECT_EQ(1, error.camera);
    EXPECT_NE(nullptr, std::strstr(error.message, "was unplugged")) << error.message;
    EXPECT_EQ(nullptr, std::strstr(error.message, "trigger failed")) << error.message;
}

TEST(Group, UnpluggedMemberEndsTheSetCallWithItsName)
{
    Testbed bed;
    bed.add_board(board("KEEP"));
    BoardConfig lost = board("LOST");
    lost.stream.faults.push_back({StreamFault::Kind::Unplug, 20, 1000});
    bed.add_board(lost);
    const std::string config = smallConfig();
    const char* configs[] = {config.c_str()};
    const char* serials[] = {"KEEP", "LOST"};
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    setup.select = CORVIDA_GROUP_SELECT_SERIALS;
    setup.serials = serials;
    setup.count = 2;
    setup.configs = configs;
    setup.config_count = 1;
    Group g;
    CorvidaGroupError error;
    ASSERT_EQ(0, Corvida_groupOpen(&g.group, &setup, &error)) << error.message;
    EXPECT_STREQ("camera 1 (serial LOST)", Corvida_groupCameraName(g.group, 1));
    ASSERT_EQ(0, Corvida_groupStart(g.group, &error)) << error.message;
    int status = 0;
    int sets = 0;
    for (; sets < 100; ++sets) {
        CorvidaFrameSet set;
        status = Corvida_groupNextSet(g.group, &set, 3000, &error);
        if (status != 0)
            break;
    }
    EXPECT_EQ(USB_CAMERA_UNPLUGGED_ERROR, status) << error.message;
    EXPECT_EQ(1, error.camera);
    EXPECT_NE(nullptr, std::strstr(error.message, "camera 1 (serial LOST): the board was unplugged")) << error.message;
    // The board sent 20 frames first; a slow host may lose some of them.
    EXPECT_LE(sets, 20);
    CorvidaGroupCameraStats cam{};
    cam.size = sizeof cam;
    ASSERT_EQ(0, Corvida_groupGetCameraStats(g.group, 1, &cam));
    EXPECT_EQ(1u, cam.stopped);
    // Closing stops the other camera and frees everything (the sanitizer
    // build checks the leaks).
}

TEST(Group, OpenRefusesBadSetupsAndLeavesNothingOpen)
{
    Testbed bed;
    bed.add_board(board("A"));
    bed.add_board(BoardConfig::foreign(0x1234, 0x0001));
    BoardConfig closed = board("B");
    closed.openable = false;
    bed.add_board(closed);
    bed.add_board(board("C"));
    const std::string config = smallConfig();
    const char* one[] = {config.c_str()};
    const char* two[] = {config.c_str(), config.c_str()};
    const uint32_t boards[] = {0, 1};
    const uint32_t twice[] = {0, 0};

    struct Case {
        const char* what;
        CorvidaGroupSetup setup;
        int status;
    };
    std::vector<Case> cases;
    CorvidaGroupSetup base = indexSetup(boards, 2, one);
    cases.push_back({"short record", base, CORVIDA_GROUP_SETUP_ERROR});
    cases.back().setup.size = 8;
    cases.push_back({"no boards asked for", base, CORVIDA_GROUP_SETUP_ERROR});
    cases.back().setup.count = 0;
    cases.push_back({"too many boards", base, CORVIDA_GROUP_SETUP_ERROR});
    cases.back().setup.count = CORVIDA_GROUP_MAX_CAMERAS + 1;
    cases.push_back({"a board twice", indexSetup(twice, 2, one), CORVIDA_GROUP_SETUP_ERROR});
    cases.push_back(
        {"configurations neither one nor one per board", indexSetup(boards, 1, two), CORVIDA_GROUP_SETUP_ERROR});
    cases.back().setup.config_count = 2;
    cases.push_back({"unknown selection", base, CORVIDA_GROUP_SETUP_ERROR});
    cases.back().setup.select = 7;
    for (const Case& c : cases) {
        CorvidaGroup* group = reinterpret_cast<CorvidaGroup*>(&bed);
        CorvidaGroupError error;
        EXPECT_EQ(c.status, Corvida_groupOpen(&group, &c.setup, &error)) << c.what;
        EXPECT_EQ(nullptr, group) << c.what;
        EXPECT_NE('\0', error.message[0]) << c.what;
    }

    // Board 1 cannot be opened: the one that opened is closed again, and
    // the message names the camera.
    const uint32_t missing[] = {0, 1};
    CorvidaGroupSetup setup = indexSetup(missing, 2, two);
    setup.config_count = 2;
    CorvidaGroup* group = nullptr;
    CorvidaGroupError error;
    EXPECT_NE(0, Corvida_groupOpen(&group, &setup, &error));
    EXPECT_EQ(nullptr, group);
    EXPECT_EQ(1, error.camera);
    EXPECT_EQ(0, std::strncmp(error.message, "camera 1 (board 1)", 18)) << error.message;
    for (int i = 0; i < 200 && bed.board(0).is_open(); ++i)
        usleep(10000);
    EXPECT_FALSE(bed.board(0).is_open());

    // Every board the configuration fits: the foreign device and the board
    // that cannot be opened are left out.
    CorvidaGroupSetup all = allSetup(one);
    Group g;
    ASSERT_EQ(0, Corvida_groupOpen(&g.group, &all, &error)) << error.message;
    EXPECT_EQ(2u, Corvida_groupSize(g.group));
    EXPECT_STREQ("camera 1 (board 2)", Corvida_groupCameraName(g.group, 1));
    EXPECT_EQ(nullptr, Corvida_groupCamera(g.group, 2));
    CorvidaFrameSet set;
    EXPECT_EQ(CORVIDA_GROUP_STATE_ERROR, Corvida_groupNextSet(g.group, &set, 0, &error));
}

} // namespace

namespace {

// The exposure loop for a group: one loop per camera, or one leader whose
// values the others take. The second board's scene is twice as bright.
TEST(Group, ExposureLoopPerCameraOrFromALeader)
{
    for (const int32_t leader : {int32_t(CORVIDA_GROUP_EACH_OWN), int32_t(0)}) {
        SCOPED_TRACE(leader == 0 ? "leader 0" : "each its own");
        Testbed bed;
        for (int i = 0; i < 2; ++i) {
            BoardConfig c = board("AE" + std::to_string(i), 60);
            c.stream.scene = true;
            c.stream.scene_config.illumination = 0.2 * (i + 1);
            bed.add_board(c);
        }
        const std::string config = smallConfig();
        const char* configs[] = {config.c_str()};
        CorvidaGroupSetup setup = allSetup(configs);
        Group g;
        CorvidaGroupError error;
        ASSERT_EQ(0, Corvida_groupOpen(&g.group, &setup, &error)) << error.message;
        EXPECT_EQ(CORVIDA_GROUP_SETUP_ERROR,
                  Corvida_groupSetAutoExposure(g.group, CORVIDA_AE_CONTINUOUS, 0.4, 2, &error));
        ASSERT_EQ(0, Corvida_groupSetAutoExposure(g.group, CORVIDA_AE_CONTINUOUS, 0.4, leader, &error))
            << error.message;
        ASSERT_EQ(0, Corvida_groupStart(g.group, &error)) << error.message;
        for (int n = 0; n < 40; ++n) {
            CorvidaFrameSet set{};
            ASSERT_EQ(0, Corvida_groupNextSet(g.group, &set, 5000, &error)) << error.message;
        }
        Corvida_groupStop(g.group);
        CorvidaExposureState state[2]{};
        for (int i = 0; i < 2; ++i) {
            state[i].size = sizeof state[i];
            ASSERT_EQ(USB_CAMERA_OK, Corvida_getExposureState(Corvida_groupCamera(g.group, uint32_t(i)), &state[i]));
        }
        const uint32_t exposure[2] = {bed.board(0).reg(0x10, 0x3012), bed.board(1).reg(0x10, 0x3012)};
        const uint32_t gain[2] = {bed.board(0).reg(0x10, 0x305E), bed.board(1).reg(0x10, 0x305E)};
        EXPECT_TRUE(state[0].flags & CORVIDA_AE_CONVERGED);
        if (leader == 0) {
            // The follower runs no loop of its own and holds the leader's values.
            EXPECT_EQ(state[1].mode, uint32_t(CORVIDA_AE_OFF));
            EXPECT_EQ(exposure[1], exposure[0]);
            EXPECT_EQ(gain[1], gain[0]);
        } else {
            // Each reaches the target on its own: the brighter scene with half the product.
            EXPECT_TRUE(state[1].flags & CORVIDA_AE_CONVERGED);
            EXPECT_NEAR(double(exposure[1]) * gain[1] * 2, double(exposure[0]) * gain[0],
                        0.1 * double(exposure[0]) * gain[0]);
        }
    }
}

} // namespace
