// Stream statistics on virtual boards: every frame that ends is delivered
// or counted by its cause, the record grows by its size field, rates follow
// the stream, and time stamps convert to the real-time clock.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "stream_fixture.h"

using namespace streamtest;
using namespace std::chrono_literals;
using corvida::sim::LinkSpeed;
using corvida::sim::StreamConfig;

namespace {

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

BoardConfig smallFrames() { return pacedBoard(kWidth, kHeight); }

CorvidaCfg smallCfg(uint32_t format_mode = 0)
{
    CorvidaCfg cfg = cfgFor(kWidth, kHeight, 1, format_mode);
    cfg.transfer_level = 2; // 4 KiB transfers: a frame never shares one with two others
    return cfg;
}

// Captures until `ended` frames have ended (delivered or dropped), releasing
// delivered frames unless `keep` is set. Collects the error statuses.
void captureUntilEnded(void* handle, uint64_t ended, bool keep = false, std::vector<int>* errors = nullptr)
{
    for (int calls = 0; calls < 4000; ++calls) {
        const CorvidaStats stats = readStats(handle);
        if (stats.frames_delivered + stats.frames_dropped >= ended)
            return;
        const int result = Corvida_captureImage(handle);
        ASSERT_NE(USB_CAMERA_STREAM_STATE_ERROR, result);
        if (CORVIDA_IS_STATUS(result) && errors != nullptr)
            errors->push_back(result);
        while (!keep && Corvida_availableImage(handle) > 0)
            Corvida_del(handle);
    }
    FAIL() << "frames did not end";
}

struct CauseCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }
    std::function<void(BoardConfig&)> board;
    bool keep_frames;              // the application releases nothing
    uint64_t CorvidaStats::*cause; // the count that must grow
    uint64_t expected;             // after the first 20 frames the board sent
    uint64_t skipped = 0;          // frames the counter skipped: they end too, unsent
    std::vector<int> errors = {};  // the error statuses capture reports, in order
    uint64_t unsent = 0;           // of the board's 20 frames, those it dropped unsent
};

void headerStream(BoardConfig& b)
{
    b.product_id = 0x03F1;
    b.stream.format = StreamConfig::Format::Header;
}

void jpegStream(BoardConfig& b) { b.stream.format_mode = CORVIDA_FORMAT_JPEG; }

const CauseCase kCauseCases[] = {
    {"queue_full", [](BoardConfig&) {}, true, &CorvidaStats::dropped_queue_full, 15},
    {"counter_gap_counts_each_missing_frame",
     [](BoardConfig& b) { b.stream.counter_jumps[6] = 4; },
     false,
     &CorvidaStats::dropped_sequence_gap,
     4,
     4,
     {USB_CAMERA_FRAME_SEQUENCE_ERROR}},
    // The board restarted its count: nothing is missing.
    {"counter_step_back_loses_nothing",
     [](BoardConfig& b) { b.stream.counter_jumps[6] = -3; },
     false,
     &CorvidaStats::dropped_sequence_gap,
     0,
     0,
     {USB_CAMERA_FRAME_SEQUENCE_ERROR}},
    // A flagged frame carrying the next number is part of the sequence.
    {"flagged_frame_is_no_gap", [](BoardConfig& b) { b.stream.flagged_frames = {5}; }, false,
     &CorvidaStats::dropped_sequence_gap, 0},
    {"wrong_length",
     [](BoardConfig& b) {
         b.stream.length_delta[3] = 512;
         b.stream.length_delta[9] = -512;
     },
     false,
     &CorvidaStats::dropped_wrong_length,
     2,
     0,
     {USB_CAMERA_DATA_LEN_ERROR, USB_CAMERA_DATA_LEN_ERROR}},
    // Far longer than its slot: one drop and one status, not one per slot.
    // (32 slots long: enough for that, and quick for an emulated host.)
    {"oversized_frame_counts_once",
     [](BoardConfig& b) { b.stream.length_delta[4] = 1 << 16; },
     false,
     &CorvidaStats::dropped_wrong_length,
     1,
     0,
     {USB_CAMERA_DATA_LEN_ERROR}},
    {"header_oversized_frame_counts_once",
     [](BoardConfig& b) {
         headerStream(b);
         b.stream.length_delta[4] = 1 << 16;
     },
     false,
     &CorvidaStats::dropped_wrong_length,
     1,
     0,
     {USB_CAMERA_DATA_LEN_ERROR}},
    // A bad first header loses the frame's whole transfer; the next frame
    // repeats the identifier of the one before.
    {"header_identifier_repeated",
     [](BoardConfig& b) {
         headerStream(b);
         b.stream.bad_header = {{5, 0}, {12, 0}};
     },
     false, &CorvidaStats::dropped_sequence_gap, 2},
    // Frames the board drops (two, one, then four in a row): the presentation
    // times show each, also the even runs the identifier cannot.
    {"header_presentation_time_gaps",
     [](BoardConfig& b) {
         headerStream(b);
         b.stream.header_pts = true;
         b.stream.skipped_frames = {6, 7, 12, 15, 16, 17, 18};
     },
     false,
     &CorvidaStats::dropped_sequence_gap,
     7,
     0,
     {},
     7},
    // Cut before its end of image: dropped and reported.
    {"marker_jpeg_cut_short",
     [](BoardConfig& b) {
         jpegStream(b);
         b.stream.length_delta[7] = -64;
     },
     false,
     &CorvidaStats::dropped_wrong_length,
     1,
     0,
     {USB_CAMERA_JPEG_MARKER_ERROR}},
};

class StatsCauses : public ::testing::TestWithParam<CauseCase> {};

} // namespace

TEST_P(StatsCauses, EveryEndedFrameIsDeliveredOrCountedByItsCause)
{
    const CauseCase& c = GetParam();
    Testbed bed;
    BoardConfig config = smallFrames();
    c.board(config);
    // The board sends frames 0..19 and no more, so a capture call that ends
    // several frames at once cannot run past the count. A counter gap of 4
    // ends 4 frames more.
    config.stream.frame_limit = 20;
    bed.add_board(config);
    const bool header = config.stream.format == StreamConfig::Format::Header;
    const bool jpeg = config.stream.format_mode == CORVIDA_FORMAT_JPEG;
    Camera camera(smallCfg(config.stream.format_mode));
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    const uint64_t sent = 20 + c.skipped;
    std::vector<int> errors;
    captureUntilEnded(camera.handle(), sent, c.keep_frames, &errors);
    const CorvidaStats stats = readStats(camera.handle());
    EXPECT_EQ(c.errors, errors);
    EXPECT_EQ(c.expected, stats.*c.cause);
    EXPECT_EQ(c.expected, stats.frames_dropped);
    EXPECT_EQ(sent, stats.frames_delivered + stats.frames_dropped);
    EXPECT_EQ(header ? CORVIDA_TIME_BASE_HOST_TICKS : CORVIDA_TIME_BASE_BOARD_CLOCK, stats.time_base);
    EXPECT_EQ(0, stats.transfers_failed);
    EXPECT_EQ(0, stats.last_device_error);
    // Frames the counter skipped, or the board dropped, never crossed the bus.
    const uint64_t received = sent - c.skipped - c.unsent;
    // Frames share transfers when the host reads a backlog at once, so only
    // the bytes say how much crossed the bus.
    EXPECT_GE(stats.transfers_completed, 1u);
    EXPECT_GE(stats.bytes_received, received * ((jpeg ? 0 : kWidth * kHeight) + (header ? 16 : 512)));
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

INSTANTIATE_TEST_SUITE_P(Causes, StatsCauses, ::testing::ValuesIn(kCauseCases),
                         [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

TEST(Stats, JpegFramesWithoutTheirStartAreCounted)
{
    Testbed bed;
    BoardConfig config = smallFrames();
    config.product_id = 0x03F1; // header-delimited
    config.stream.format = StreamConfig::Format::Header;
    config.stream.format_mode = CORVIDA_FORMAT_JPEG;
    config.stream.jpeg_lead = 300; // start marker beyond the 256 bytes searched
    bed.add_board(config);
    Camera camera(cfgFor(kWidth, kHeight, 1, CORVIDA_FORMAT_JPEG));
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    captureUntilEnded(camera.handle(), 5);
    const CorvidaStats stats = readStats(camera.handle());
    EXPECT_EQ(0, stats.frames_delivered);
    EXPECT_GE(stats.dropped_no_start, 5u);
    EXPECT_EQ(stats.dropped_no_start, stats.frames_dropped);
    EXPECT_EQ(CORVIDA_TIME_BASE_HOST_TICKS, stats.time_base);
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

// Such frames hold no image: they are dropped, counted, and reported.
TEST(Stats, MarkerJpegFramesWithoutTheirStartAreDroppedAndCounted)
{
    Testbed bed;
    BoardConfig config = smallFrames();
    jpegStream(config);
    config.stream.jpeg_lead = 1;
    bed.add_board(config);
    Camera camera(smallCfg(CORVIDA_FORMAT_JPEG));
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    EXPECT_EQ(USB_CAMERA_JPEG_MARKER_ERROR, Corvida_captureImage(camera.handle()));
    captureUntilEnded(camera.handle(), 3, true);
    EXPECT_EQ(0, Corvida_availableImage(camera.handle()));
    const CorvidaStats stats = readStats(camera.handle());
    EXPECT_EQ(0, stats.frames_delivered);
    EXPECT_GE(stats.dropped_no_start, 3u);
    EXPECT_EQ(stats.dropped_no_start, stats.frames_dropped);
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

TEST(Stats, TimedOutTransfersAreCounted)
{
    Testbed bed;
    bed.add_board();
    Camera camera(cfgFor(kWidth, kHeight, 1));
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
    CorvidaOutData* frame = nullptr;
    ASSERT_EQ(USB_CAMERA_TRANSFER_FAILED_ERROR, Corvida_getSingleFrame(camera.handle(), &frame, 100));
    const CorvidaStats stats = readStats(camera.handle());
    EXPECT_GE(stats.transfers_timed_out, 1u);
    EXPECT_EQ(0, stats.transfers_failed);
    EXPECT_EQ(0, stats.frames_dropped);
}

TEST(Stats, RecordSizeDecidesWhatIsFilled)
{
    Testbed bed;
    bed.add_board();
    Camera camera(cfgFor(kWidth, kHeight, 1));
    ASSERT_EQ(0, camera.status());

    // An older, shorter record: nothing past its size is written.
    CorvidaStats stats;
    std::memset(&stats, 0xAB, sizeof stats);
    stats.size = 8;
    ASSERT_EQ(0, Corvida_getStats(camera.handle(), &stats));
    EXPECT_EQ(8u, stats.size);
    EXPECT_EQ(CORVIDA_TIME_BASE_BOARD_CLOCK, stats.time_base);
    EXPECT_EQ(0xABABABABABABABABull, stats.frames_delivered);

    // A newer, longer record gets what this library knows.
    unsigned char larger[sizeof(CorvidaStats) + 16];
    std::memset(larger, 0xCD, sizeof larger);
    const uint32_t larger_size = sizeof larger;
    std::memcpy(larger, &larger_size, sizeof larger_size);
    ASSERT_EQ(0, Corvida_getStats(camera.handle(), reinterpret_cast<CorvidaStats*>(larger)));
    uint32_t filled = 0;
    std::memcpy(&filled, larger, sizeof filled);
    EXPECT_EQ(sizeof(CorvidaStats), filled);
    EXPECT_EQ(0xCD, larger[sizeof(CorvidaStats)]);

    stats.size = 7;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getStats(camera.handle(), &stats));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getStats(camera.handle(), nullptr));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_getStats(nullptr, &stats));
}

namespace {

struct TimeBaseCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const TimeBaseCase& c, std::ostream* os) { *os << c.name; }
    uint16_t product_id;
    uint8_t firmware_minor;
    uint32_t time_base;
};

const TimeBaseCase kTimeBaseCases[] = {
    {"marker_board_clock", 0x52CB, 20, CORVIDA_TIME_BASE_BOARD_CLOCK},
    {"header_host_ticks", 0x03F1, 20, CORVIDA_TIME_BASE_HOST_TICKS},
    {"old_firmware_none", 0x52CB, 19, CORVIDA_TIME_BASE_NONE},
};

class StatsTimeBase : public ::testing::TestWithParam<TimeBaseCase> {};

int64_t realtimeNsNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

TEST_P(StatsTimeBase, FrameTimeStampsConvertToTheRealTimeClock)
{
    const TimeBaseCase& c = GetParam();
    Testbed bed;
    BoardConfig config = smallFrames();
    config.product_id = c.product_id;
    config.firmware_minor = c.firmware_minor;
    bed.add_board(config);
    Camera camera(smallCfg());
    ASSERT_EQ(0, camera.status());
    EXPECT_EQ(c.time_base, readStats(camera.handle()).time_base);
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    CorvidaOutData* frame = nullptr;
    for (int calls = 0; calls < 100 && Corvida_readImage(camera.handle(), &frame) != 0; ++calls)
        Corvida_captureImage(camera.handle());
    ASSERT_NE(nullptr, frame);
    int64_t ns = 0;
    const int status = Corvida_timestampToRealtimeNs(camera.handle(), frame->timestamp, &ns);
    if (c.time_base == CORVIDA_TIME_BASE_NONE) {
        EXPECT_EQ(0u, frame->timestamp);
        EXPECT_EQ(USB_CAMERA_UNSUPPORTED_ERROR, status);
    } else {
        ASSERT_EQ(0, status);
        EXPECT_NEAR(double(realtimeNsNow()), double(ns), 5e9);
    }
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
}

INSTANTIATE_TEST_SUITE_P(Streams, StatsTimeBase, ::testing::ValuesIn(kTimeBaseCases),
                         [](const ::testing::TestParamInfo<TimeBaseCase>& info) { return info.param.name; });

TEST(Stats, TimestampConversionRefusesWhatDoesNotFit)
{
    Testbed bed;
    bed.add_board();
    Camera camera(cfgFor(kWidth, kHeight, 1));
    ASSERT_EQ(0, camera.status());
    int64_t ns = 0;
    // Board clock: 1601-based 100 ns units.
    EXPECT_EQ(0, Corvida_timestampToRealtimeNs(camera.handle(), 116444736000000000ull + 15, &ns));
    EXPECT_EQ(1500, ns);
    EXPECT_EQ(0, Corvida_timestampToRealtimeNs(camera.handle(), 116444736000000000ull - 1, &ns));
    EXPECT_EQ(-100, ns);
    EXPECT_EQ(USB_CAMERA_UNSUPPORTED_ERROR, Corvida_timestampToRealtimeNs(camera.handle(), 0, &ns));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_timestampToRealtimeNs(camera.handle(), UINT64_MAX, &ns));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_timestampToRealtimeNs(camera.handle(), 1, &ns));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_timestampToRealtimeNs(camera.handle(), 15, nullptr));
}

// Reading and resetting from another thread while capture runs (also under
// ThreadSanitizer).
TEST(StatsThreads, RatesFollowTheStreamAndAResetStartsOver)
{
    Testbed bed;
    BoardConfig config = smallFrames();
    config.stream.fps = 50;
    bed.add_board(config);
    Camera camera(smallCfg());
    ASSERT_EQ(0, camera.status());
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    std::atomic<bool> stop{false};
    std::thread capturer([&] {
        while (!stop.load()) {
            if (Corvida_captureImage(camera.handle()) == USB_CAMERA_STREAM_STATE_ERROR)
                break;
            while (Corvida_del(camera.handle()) == 0) {
            }
        }
    });

    // Counts only grow while the stream runs, and the rates mean something
    // from the first frames on, before a full second has passed.
    uint64_t last = 0;
    const auto begun = std::chrono::steady_clock::now();
    const auto until = begun + 1500ms;
    bool early_rate = false;
    while (std::chrono::steady_clock::now() < until) {
        const CorvidaStats stats = readStats(camera.handle());
        EXPECT_GE(stats.frames_delivered, last);
        last = stats.frames_delivered;
        if (std::chrono::steady_clock::now() - begun < 900ms && stats.frames_delivered >= 10) {
            EXPECT_GT(stats.frames_per_second, 5.0) << stats.frames_delivered << " frames";
            EXPECT_GT(stats.bytes_per_second, 0.0);
            early_rate = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(early_rate);
    CorvidaStats stats = readStats(camera.handle());
    EXPECT_GT(stats.frames_per_second, 10.0);
    EXPECT_LT(stats.frames_per_second, 100.0);
    EXPECT_NEAR(stats.bytes_per_second, stats.frames_per_second * (kWidth * kHeight + 512),
                stats.bytes_per_second * 0.5);

    ASSERT_EQ(0, Corvida_resetStats(camera.handle()));
    stats = readStats(camera.handle());
    EXPECT_LT(stats.frames_delivered, last);
    EXPECT_EQ(0.0, stats.frames_per_second);
    EXPECT_EQ(CORVIDA_TIME_BASE_BOARD_CLOCK, stats.time_base);

    stop.store(true);
    ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
    capturer.join();
    // Two seconds without capture: no rate any more.
    std::this_thread::sleep_for(2100ms);
    EXPECT_EQ(0.0, readStats(camera.handle()).frames_per_second);
}

// The line that tells users where frames were lost names each place that
// lost some, with its count, and nothing else.
TEST(StreamStats, LossesAreNamedByTheirPlace)
{
    struct Case {
        uint64_t gap, queue, cut, wrong, no_start;
        std::vector<const char*> says;
        std::vector<const char*> not_says;
    } cases[] = {
        {0, 0, 0, 0, 0, {"no frame lost"}, {"board", "queue"}},
        {12, 0, 0, 0, 0, {"12 on the board", "FIFO"}, {"queue", "wire"}},
        {0, 3, 0, 0, 0, {"3 in the host's frame queue", "application"}, {"board"}},
        {1, 2, 4, 5, 6, {"1 on the board", "2 in the host", "4 on the wire", "11 not fitting the configuration"}, {}},
    };
    for (const Case& c : cases) {
        CorvidaStats stats{};
        stats.dropped_sequence_gap = c.gap;
        stats.dropped_queue_full = c.queue;
        stats.dropped_cut = c.cut;
        stats.dropped_wrong_length = c.wrong;
        stats.dropped_no_start = c.no_start;
        const size_t length = Corvida_describeLosses(&stats, nullptr, 0);
        std::string line(length, '\0');
        ASSERT_EQ(Corvida_describeLosses(&stats, &line[0], length + 1), length);
        for (const char* part : c.says)
            EXPECT_NE(line.find(part), std::string::npos) << line;
        for (const char* part : c.not_says)
            EXPECT_EQ(line.find(part), std::string::npos) << line;
        char small[8];
        EXPECT_EQ(Corvida_describeLosses(&stats, small, sizeof small), length) << "the whole length, the text cut";
        EXPECT_EQ(std::strlen(small), sizeof small - 1);
    }
    EXPECT_EQ(Corvida_describeLosses(nullptr, nullptr, 0), 0u);
}
