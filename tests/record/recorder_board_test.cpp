// Frames lent to the recorder by a virtual board's camera: written as the
// board sent them, and every loan given back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida/group.h"
#include "corvida/pixel_layout.h"
#include "corvida/record.h"
#include "corvida_sim/virtual_board.hpp"

namespace {

// A board of the configuration below making its own frames (fps 0: as fast
// as the host reads).
corvida::sim::BoardConfig smallBoard(double fps)
{
    corvida::sim::BoardConfig board;
    board.stream.generate = true;
    board.stream.width = 320;
    board.stream.height = 240;
    board.stream.fps = fps;
    return board;
}

// A 320 x 240 8-bit raw configuration file, written for this test.
std::string smallConfig(const char* name)
{
    const std::string config = testing::TempDir() + std::to_string(getpid()) + "-" + name + ".cfg";
    FILE* file = std::fopen(config.c_str(), "w");
    std::fprintf(file,
                 "[camera parameter]\nCFG_MODE = 0\nTYPE = %s\nSIZE = 320, 240\nBIT_WIDTH = 8\n"
                 "FORMAT = 0, 0\nI2C_MODE = 3\nI2C_ADDR = 0x10\nTRANS_LVL = 64\n",
                 name);
    std::fclose(file);
    return config;
}

// Every frame of the recording is what the board sent for its counter;
// `gaps` (when given) adds up the frames missing between the counters.
void expectFramesAsSent(const std::string& path, const corvida::sim::StreamConfig& stream, uint64_t frames,
                        uint64_t* gaps = nullptr)
{
    CorvidaRecording* recording = nullptr;
    char message[256] = "";
    ASSERT_EQ(0, Corvida_recordingOpen(&recording, path.c_str(), 1, message, sizeof message)) << message;
    CorvidaRecordingSummary summary = {};
    summary.size = sizeof summary;
    ASSERT_EQ(0, Corvida_recordingSummary(recording, &summary));
    ASSERT_EQ(frames, summary.frames);
    uint32_t previous = 0;
    for (uint64_t i = 0; i < summary.frames; ++i) {
        CorvidaRecordingFrame frame = {};
        const uint8_t* data = nullptr;
        ASSERT_EQ(0, Corvida_recordingFrame(recording, i, &frame));
        ASSERT_EQ(0, Corvida_recordingFrameData(recording, i, &data));
        ASSERT_TRUE(frame.has_counter) << i;
        const std::vector<uint8_t> sent = corvida::sim::frame_image(stream, uint16_t(frame.counter));
        ASSERT_EQ(sent.size(), size_t(frame.image_size)) << i;
        EXPECT_EQ(0, std::memcmp(sent.data(), data, sent.size())) << i;
        if (gaps && i > 0)
            *gaps += uint16_t(frame.counter - previous - 1);
        previous = frame.counter;
    }
    Corvida_recordingClose(recording);
}

// A frame is queued within five seconds.
bool frameQueued(void* camera)
{
    CorvidaOutData* frame = nullptr;
    for (int i = 0; i < 50; ++i)
        if (Corvida_waitFrame(camera, &frame, 100) == USB_CAMERA_OK)
            return true;
    return false;
}

} // namespace

TEST(RecorderBoard, TakenFramesAreWrittenAsSentAndGivenBack)
{
    corvida::sim::Testbed bed;
    const corvida::sim::BoardConfig board = smallBoard(0);
    bed.add_board(board);
    const std::string config = smallConfig("lent");
    void* camera = nullptr;
    ASSERT_EQ(0, Corvida_openConfigFile(&camera, config.c_str(), 0, nullptr));
    const std::string path = testing::TempDir() + std::to_string(getpid()) + "-lent.cvr";
    CorvidaRecorderOptions options = {};
    options.size = sizeof options;
    options.flags = CORVIDA_RECORDER_OVERWRITE;
    CorvidaRecorder* recorder = nullptr;
    ASSERT_EQ(0, Corvida_recorderCreate(&recorder, path.c_str(), &options, nullptr, 0));
    ASSERT_EQ(0, Corvida_recorderDescribeCamera(recorder, camera, config.c_str()));
    EXPECT_EQ(USB_CAMERA_QUEUE_EMPTY_ERROR, Corvida_recorderTakeCameraFrame(recorder));
    ASSERT_EQ(0, Corvida_beginCaptureImage(camera));
    // More frames than a camera lends at once: the writer gives them back.
    constexpr int kFrames = 48;
    for (int n = 0; n < kFrames; ++n) {
        ASSERT_TRUE(frameQueued(camera)) << n;
        ASSERT_EQ(0, Corvida_recorderTakeCameraFrame(recorder)) << n;
    }
    ASSERT_EQ(0, Corvida_recorderClose(recorder, nullptr));
    // Every loan came back: the camera lends its full count again.
    CorvidaOutData* lent[16] = {};
    for (CorvidaOutData*& frame : lent) {
        ASSERT_TRUE(frameQueued(camera));
        ASSERT_EQ(0, Corvida_takeFrame(camera, &frame));
    }
    for (CorvidaOutData* frame : lent)
        Corvida_returnFrame(frame);
    Corvida_endCaptureImage(camera);
    Corvida_close(camera);

    expectFramesAsSent(path, board.stream, kFrames);
    std::remove(path.c_str());
    std::remove(config.c_str());
}

// The frames of a group's sets lent to the cameras' recorders (as corvida
// record --all does): written as sent, and each set's release leaves the
// queues alone, so no frame is lost beyond those the cameras and the group
// counted.
TEST(RecorderBoard, GroupSetFramesTakenAreWrittenAsSentAndNoneLost)
{
    corvida::sim::Testbed bed;
    corvida::sim::BoardConfig board = smallBoard(30);
    for (const char* serial : {"A", "B"}) {
        board.serial = serial;
        bed.add_board(board);
    }
    const std::string config = smallConfig("lent-group");
    const char* configs[] = {config.c_str()};
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    setup.select = CORVIDA_GROUP_SELECT_ALL;
    setup.configs = configs;
    setup.config_count = 1;
    CorvidaGroup* group = nullptr;
    CorvidaGroupError error;
    ASSERT_EQ(0, Corvida_groupOpen(&group, &setup, &error)) << error.message;
    ASSERT_EQ(2u, Corvida_groupSize(group));
    CorvidaRecorderOptions options = {};
    options.size = sizeof options;
    options.flags = CORVIDA_RECORDER_OVERWRITE;
    std::string paths[2];
    CorvidaRecorder* recorders[2] = {};
    for (uint32_t c = 0; c < 2; ++c) {
        paths[c] = testing::TempDir() + std::to_string(getpid()) + "-lent-camera" + std::to_string(c) + ".cvr";
        ASSERT_EQ(0, Corvida_recorderCreate(&recorders[c], paths[c].c_str(), &options, nullptr, 0));
        ASSERT_EQ(0, Corvida_recorderDescribeCamera(recorders[c], Corvida_groupCamera(group, c), config.c_str()));
    }
    ASSERT_EQ(0, Corvida_groupStart(group, &error)) << error.message;
    // More sets than a camera lends at once.
    constexpr int kSets = 24;
    for (int n = 0; n < kSets; ++n) {
        CorvidaFrameSet set;
        ASSERT_EQ(0, Corvida_groupNextSet(group, &set, 5000, &error)) << error.message;
        for (uint32_t c = 0; c < 2; ++c)
            ASSERT_EQ(0, Corvida_recorderTakeCameraFrameAt(recorders[c], set.host_ns[c])) << n;
        Corvida_groupReleaseSet(group);
    }
    uint64_t counted[2] = {};
    for (uint32_t c = 0; c < 2; ++c) {
        ASSERT_EQ(0, Corvida_recorderClose(recorders[c], nullptr));
        CorvidaStats stats{};
        stats.size = sizeof stats;
        ASSERT_EQ(0, Corvida_getStats(Corvida_groupCamera(group, c), &stats));
        CorvidaGroupCameraStats member{};
        member.size = sizeof member;
        ASSERT_EQ(0, Corvida_groupGetCameraStats(group, c, &member));
        counted[c] = stats.frames_dropped + member.frames_unmatched;
    }
    Corvida_groupClose(group);
    for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("camera " + std::to_string(c));
        uint64_t gaps = 0;
        expectFramesAsSent(paths[c], board.stream, kSets, &gaps);
        EXPECT_LE(gaps, counted[c]);
        std::remove(paths[c].c_str());
    }
    std::remove(config.c_str());
}
