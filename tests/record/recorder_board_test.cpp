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
#include "corvida/pixel_layout.h"
#include "corvida/record.h"
#include "corvida_sim/virtual_board.hpp"

namespace {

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
    corvida::sim::BoardConfig board;
    board.stream.generate = true;
    board.stream.width = 320;
    board.stream.height = 240;
    bed.add_board(board);
    const std::string config = testing::TempDir() + std::to_string(getpid()) + "-lent.cfg";
    FILE* file = std::fopen(config.c_str(), "w");
    std::fputs("[camera parameter]\nCFG_MODE = 0\nTYPE = lent\nSIZE = 320, 240\nBIT_WIDTH = 8\n"
               "FORMAT = 0, 0\nI2C_MODE = 3\nI2C_ADDR = 0x10\nTRANS_LVL = 64\n",
               file);
    std::fclose(file);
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

    CorvidaRecording* recording = nullptr;
    char message[256] = "";
    ASSERT_EQ(0, Corvida_recordingOpen(&recording, path.c_str(), 1, message, sizeof message)) << message;
    CorvidaRecordingSummary summary = {};
    summary.size = sizeof summary;
    ASSERT_EQ(0, Corvida_recordingSummary(recording, &summary));
    ASSERT_EQ(uint64_t(kFrames), summary.frames);
    for (uint64_t i = 0; i < summary.frames; ++i) {
        CorvidaRecordingFrame frame = {};
        const uint8_t* data = nullptr;
        ASSERT_EQ(0, Corvida_recordingFrame(recording, i, &frame));
        ASSERT_EQ(0, Corvida_recordingFrameData(recording, i, &data));
        ASSERT_TRUE(frame.has_counter) << i;
        const std::vector<uint8_t> sent = corvida::sim::frame_image(board.stream, uint16_t(frame.counter));
        ASSERT_EQ(sent.size(), size_t(frame.image_size)) << i;
        EXPECT_EQ(0, std::memcmp(sent.data(), data, sent.size())) << i;
    }
    Corvida_recordingClose(recording);
    std::remove(path.c_str());
    std::remove(config.c_str());
}
