// Every frame a board sends is delivered or counted once: delivered + dropped
// = sent, and frames that were whole on the wire are delivered, across pauses
// between frames, the end of a stream, an unplug and frames of the wrong
// length.
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "corvida/record.h"
#include "stream_fixture.h"

using namespace streamtest;
using corvida::sim::StreamConfig;
using corvida::sim::StreamFault;

namespace {

constexpr uint64_t kFrames = 12;
constexpr uint32_t kTimeoutMs = 300;
constexpr uint32_t kPayload = 16384 - 16;

// Bytes of frame `n` on the wire, up to its end (marker block included).
uint32_t wireBytes(const StreamConfig& stream, bool header, uint64_t n)
{
    const uint32_t image = corvida::sim::frame_length(stream, corvida::sim::frame_counter(stream, n));
    if (header)
        return image + 16 * ((image + kPayload - 1) / kPayload);
    return (image + 511) / 512 * 512 + 512;
}

struct AccountingCase {
    const char* name;
    bool header;
    uint32_t format_mode;
    uint8_t transfer_level;
    enum Fault { None, PauseBetweenFrames, CutLastFrame, UnplugBetweenFrames, UnplugInFrame } fault;
    uint64_t fault_frame;
    // What must be delivered: all sent frames, or all but one (the cut one).
    uint64_t lost;
};

void PrintTo(const AccountingCase& c, std::ostream* os) { *os << c.name; }

const AccountingCase kCases[] = {
    // Transfers smaller than a header packet, or not a whole number of them.
    {"header_transfer_level_4", true, 0, 4, AccountingCase::None, 0, 0},
    {"header_jpeg_transfer_level_4", true, CORVIDA_FORMAT_JPEG, 4, AccountingCase::None, 0, 0},
    {"header_transfer_level_12", true, 0, 12, AccountingCase::None, 0, 0},
    // Small JPEG frames, several to a 128 KiB transfer, read at once.
    {"header_jpeg_many_per_transfer", true, CORVIDA_FORMAT_JPEG, 0, AccountingCase::None, 0, 0},
    {"marker_jpeg_many_per_transfer", false, CORVIDA_FORMAT_JPEG, 0, AccountingCase::None, 0, 0},
    {"marker_raw_many_per_transfer", false, 0, 0, AccountingCase::None, 0, 0},
    // A pause longer than the time-out exactly between two frames: the frame
    // whose tail sat in the timed-out transfer was whole, so is the next.
    {"marker_pause_between_frames", false, 0, 0, AccountingCase::PauseBetweenFrames, 3, 0},
    {"marker_pause_between_frames_16k", false, 0, 8, AccountingCase::PauseBetweenFrames, 3, 0},
    {"header_pause_between_frames", true, 0, 0, AccountingCase::PauseBetweenFrames, 3, 0},
    {"header_pause_between_frames_16k", true, 0, 8, AccountingCase::PauseBetweenFrames, 3, 0},
    {"header_jpeg_pause_between_frames", true, CORVIDA_FORMAT_JPEG, 0, AccountingCase::PauseBetweenFrames, 3, 0},
    // The last frame of the stream is cut and nothing follows it.
    {"header_cut_last_frame", true, 0, 8, AccountingCase::CutLastFrame, kFrames - 1, 1},
    {"marker_cut_last_frame", false, 0, 8, AccountingCase::CutLastFrame, kFrames - 1, 1},
    // Frames sent just before an unplug.
    {"marker_unplug_between_frames", false, 0, 0, AccountingCase::UnplugBetweenFrames, 8, 0},
    {"header_unplug_between_frames", true, 0, 0, AccountingCase::UnplugBetweenFrames, 8, 0},
    {"marker_unplug_in_frame", false, 0, 0, AccountingCase::UnplugInFrame, 8, 1},
    {"header_unplug_in_frame", true, 0, 0, AccountingCase::UnplugInFrame, 8, 1},
};

class Accounting : public ::testing::TestWithParam<AccountingCase> {};

} // namespace

TEST_P(Accounting, DeliveredPlusCountedIsSent)
{
    const AccountingCase& c = GetParam();
    const bool jpeg = c.format_mode == CORVIDA_FORMAT_JPEG;
    BoardConfig config;
    config.stream.generate = true;
    config.stream.width = jpeg ? 320 : 160;
    config.stream.height = jpeg ? 240 : 120;
    config.stream.bytes_per_pixel = 1;
    config.stream.format_mode = c.format_mode;
    if (c.header) {
        config.product_id = 0x03F1;
        config.stream.format = StreamConfig::Format::Header;
    }
    const uint32_t frame_bytes = wireBytes(config.stream, c.header, c.fault_frame);
    uint64_t sent = kFrames;
    switch (c.fault) {
    case AccountingCase::None:
        config.stream.frame_limit = kFrames;
        break;
    case AccountingCase::PauseBetweenFrames:
        config.stream.frame_limit = kFrames;
        config.stream.faults.push_back({StreamFault::Kind::Hang, c.fault_frame, frame_bytes});
        break;
    case AccountingCase::CutLastFrame:
        config.stream.frame_limit = kFrames;
        // Inside a transfer (not at its end), so that bytes are lost.
        config.stream.faults.push_back({StreamFault::Kind::Hang, c.fault_frame, frame_bytes / 2 / 512 * 512 + 1024});
        break;
    case AccountingCase::UnplugBetweenFrames:
        config.stream.faults.push_back({StreamFault::Kind::Unplug, c.fault_frame, 0});
        sent = c.fault_frame;
        break;
    case AccountingCase::UnplugInFrame:
        config.stream.faults.push_back({StreamFault::Kind::Unplug, c.fault_frame, frame_bytes / 2 / 512 * 512});
        sent = c.fault_frame + 1;
        break;
    }
    Testbed bed;
    corvida::sim::Board& board = bed.add_board(config);
    CorvidaCfg cfg = cfgFor(config.stream.width, config.stream.height, 1, c.format_mode);
    cfg.transfer_level = c.transfer_level;
    Camera camera(cfg);
    ASSERT_EQ(0, camera.status());
    Access::setStreamTimeout(camera.object(), kTimeoutMs);
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));

    uint64_t delivered_whole = 0;
    uint64_t next = 0; // the board frame after the last one delivered
    bool resumed = false;
    bool ended = false;
    bool quiet_after_timeout = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        CorvidaOutData* frame = nullptr;
        const int status = Corvida_waitFrame(camera.handle(), &frame, 100);
        if (status == USB_CAMERA_OK) {
            uint64_t n = next;
            while (n < sent && !sameBytes(frame, boardFrame(config.stream, n)))
                ++n;
            if (n < sent) {
                ++delivered_whole;
                next = n + 1;
            }
            Corvida_del(camera.handle());
            continue;
        }
        if (status == USB_CAMERA_UNPLUGGED_ERROR || status == USB_CAMERA_DEVICE_ERROR)
            break;
        ASSERT_EQ(USB_CAMERA_NO_FRAME_YET, status);
        const CorvidaStats stats = readStats(camera.handle());
        if (stats.transfers_timed_out != 0 && !resumed && c.fault == AccountingCase::PauseBetweenFrames) {
            resumed = true;
            board.resume_stream();
        }
        // The stream has ended: everything sent was delivered or counted,
        // or a cut frame with nothing after it waits for the stop.
        // (A timed-out transfer is counted before capture decodes it: the
        // call after the one that saw it has decoded it.)
        ended = stats.frames_delivered + stats.frames_dropped >= sent ||
                (c.fault == AccountingCase::CutLastFrame && quiet_after_timeout && stats.frames_delivered + 1 >= sent);
        quiet_after_timeout = stats.transfers_timed_out != 0;
    }
    Corvida_endCaptureImage(camera.handle());
    const CorvidaStats stats = readStats(camera.handle());
    EXPECT_EQ(sent, stats.frames_delivered + stats.frames_dropped)
        << stats.frames_delivered << " delivered, cut " << stats.dropped_cut << ", wrong length "
        << stats.dropped_wrong_length << ", gap " << stats.dropped_sequence_gap << ", no start "
        << stats.dropped_no_start << ", queue " << stats.dropped_queue_full;
    EXPECT_EQ(sent - c.lost, delivered_whole);
    EXPECT_EQ(stats.frames_delivered, delivered_whole) << "a delivered frame differs from the board's";
}

INSTANTIATE_TEST_SUITE_P(Streams, Accounting, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AccountingCase>& info) { return info.param.name; });

namespace {

struct ForcedCase {
    const char* name;
    bool header;
    int64_t delta; // bytes added to one frame
};

const ForcedCase kForced[] = {
    {"marker_longer", false, 512},
    {"marker_shorter", false, -512},
    {"header_longer", true, 512},
    {"header_shorter", true, -512},
};

class ForcedWrongLength : public ::testing::TestWithParam<ForcedCase> {};

} // namespace

// Force read delivers a frame of the wrong length marked (also in a
// recording of the camera's frames) and counted, never passed off as a frame
// of the right length.
TEST_P(ForcedWrongLength, MarkedCountedAndRecorded)
{
    const ForcedCase& c = GetParam();
    constexpr uint64_t kWrong = 2;
    BoardConfig config;
    config.stream.generate = true;
    config.stream.width = 160;
    config.stream.height = 120;
    config.stream.frame_limit = 5;
    config.stream.length_delta[kWrong] = c.delta;
    if (c.header) {
        config.product_id = 0x03F1;
        config.stream.format = StreamConfig::Format::Header;
    }
    Testbed bed;
    bed.add_board(config);
    Camera camera(cfgFor(160, 120, 1));
    ASSERT_EQ(0, camera.status());
    Corvida_enableForceRead(camera.handle());

    // The process id keeps suites of other build trees running beside this
    // one off the file.
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-forced_" + c.name + ".rec";
    CorvidaRecorder* recorder = nullptr;
    ASSERT_EQ(0, Corvida_recorderCreate(&recorder, path.c_str(), nullptr, nullptr, 0));
    ASSERT_EQ(0, Corvida_recorderDescribeCamera(recorder, camera.handle(), nullptr));
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
    std::vector<int> marks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (marks.size() < config.stream.frame_limit && std::chrono::steady_clock::now() < deadline) {
        CorvidaOutData* frame = nullptr;
        const int status = Corvida_waitFrame(camera.handle(), &frame, 100);
        if (status != USB_CAMERA_OK) {
            ASSERT_EQ(USB_CAMERA_NO_FRAME_YET, status);
            continue;
        }
        const int mark = Corvida_frameWrongLength(camera.handle(), frame);
        marks.push_back(mark);
        if (mark == 0)
            EXPECT_TRUE(sameBytes(frame, boardFrame(config.stream, marks.size() - 1)));
        else
            EXPECT_NE(frame->cfg.image_size, 160u * 120u) << "a wrong length passed off as the right one";
        EXPECT_EQ(0, Corvida_recorderAddCameraFrame(recorder, frame));
        Corvida_del(camera.handle());
    }
    Corvida_endCaptureImage(camera.handle());
    EXPECT_EQ(std::vector<int>({0, 0, 1, 0, 0}), marks);
    const CorvidaStats stats = readStats(camera.handle());
    EXPECT_EQ(1u, stats.forced_wrong_length);
    EXPECT_EQ(5u, stats.frames_delivered);
    ASSERT_EQ(0, Corvida_recorderClose(recorder, nullptr));

    CorvidaRecording* recording = nullptr;
    ASSERT_EQ(0, Corvida_recordingOpen(&recording, path.c_str(), 1, nullptr, 0));
    for (uint64_t i = 0; i < marks.size(); ++i) {
        CorvidaRecordingFrame frame{};
        ASSERT_EQ(0, Corvida_recordingFrame(recording, i, &frame));
        EXPECT_EQ(i == kWrong ? 1 : 0, frame.wrong_length) << "frame " << i;
    }
    Corvida_recordingClose(recording);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Streams, ForcedWrongLength, ::testing::ValuesIn(kForced),
                         [](const ::testing::TestParamInfo<ForcedCase>& info) { return info.param.name; });
