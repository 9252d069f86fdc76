// corvidasrc against streaming virtual boards: caps and frames for every
// sample configuration (pixels checked against the board's pattern, JPEG
// byte for byte), time stamps, num-buffers and EOS, statistics and
// discontinuities after lost frames, controls, bad configurations, and
// stopping promptly on unplug, EOS and state changes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include "corvida/corvida.h"
#include "gst_fixture.h"
#include "run_process.h"
#include "temp_file.h"

using namespace corvida::sim;
using namespace corvida_gst_test;

namespace {

std::vector<uint8_t> bufferBytes(GstBuffer* buffer)
{
    std::vector<uint8_t> bytes(gst_buffer_get_size(buffer));
    gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
    return bytes;
}

// Finds the board frame (n >= next) whose image equals bytes. Frames are
// numbered in production order, frames the board dropped for a slow host
// included, and its counts may lag behind the frame the host just finished.
std::optional<uint64_t> boardFrame(const Board& board, const std::vector<uint8_t>& bytes, uint64_t next,
                                   uint8_t brightness = 0)
{
    const StreamConfig stream = board.config().stream;
    const uint64_t last = board.frames_sent() + board.frames_dropped() + 2;
    for (uint64_t n = next; n <= last; ++n) {
        if (frame_image(stream, frame_counter(stream, n), brightness) == bytes)
            return n;
    }
    return std::nullopt;
}

guint64 statsField(GstElement* src, const char* field)
{
    GstStructure* stats = nullptr;
    g_object_get(src, "stats", &stats, nullptr);
    guint64 value = 0;
    EXPECT_TRUE(gst_structure_get_uint64(stats, field, &value)) << field;
    gst_structure_free(stats);
    return value;
}

struct SampleCamera {
    const char* config;
    BoardConfig (*board)();
    const char* caps;
    int buffers;
};

BoardConfig vgaFast() { return vgaBoard(0); }

// The JPEG board with a smaller picture than its configuration's (which
// only sizes the frame buffers): the board encodes every frame, and a large
// one costs a loaded (sanitizer) host more than a frame time.
BoardConfig smallJpegBoard()
{
    BoardConfig board = jpegBoard();
    board.stream.width = 320;
    board.stream.height = 240;
    return board;
}

class CorvidaSrc : public GstBoardTest {};

// Each sample configuration, through gst-check's harness: its caps, the
// requested number of buffers, each one a whole frame the board sent (in
// order), increasing time stamps, then EOS.
TEST_F(CorvidaSrc, SampleConfigurationsGiveCapsFramesAndEos)
{
    const SampleCamera cameras[] = {
        // The rate is measured (these boards send as fast as they are read).
        {"vga-raw8.cfg", vgaFast,
         "video/x-raw, format=(string)GRAY8, width=(int)640, height=(int)480, pixel-aspect-ratio=(fraction)1/1", 8},
        {"fhd-raw16.cfg", fhdBoard,
         "video/x-raw, format=(string)GRAY16_LE, width=(int)1920, height=(int)1080, "
         "pixel-aspect-ratio=(fraction)1/1",
         3},
        {"hd-jpeg.cfg", jpegBoard, "image/jpeg, width=(int)1280, height=(int)720", 5},
    };
    for (const SampleCamera& camera : cameras) {
        SCOPED_TRACE(camera.config);
        Testbed bed;
        Board& board = bed.add_board(camera.board());
        GstHarness* h = gst_harness_new("corvidasrc");
        g_object_set(h->element, "config", configPath(camera.config).c_str(), "num-buffers", camera.buffers, nullptr);
        gst_harness_use_systemclock(h);
        gst_harness_play(h);

        uint64_t next = 0;
        GstClockTime last = GST_CLOCK_TIME_NONE;
        for (int i = 0; i < camera.buffers; ++i) {
            GstBuffer* buffer = gst_harness_pull(h);
            ASSERT_NE(buffer, nullptr) << "buffer " << i;
            std::optional<uint64_t> n = boardFrame(board, bufferBytes(buffer), next);
            EXPECT_TRUE(n) << "buffer " << i << " (" << gst_buffer_get_size(buffer) << " bytes) is no frame sent after "
                           << next;
            if (n)
                next = *n + 1;
            GstClockTime pts = GST_BUFFER_PTS(buffer);
            EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(pts));
            if (GST_CLOCK_TIME_IS_VALID(last)) {
                EXPECT_GT(pts, last) << "buffer " << i;
            }
            last = pts;
            if (i == 0) {
                EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
            }
            gst_buffer_unref(buffer);
        }
        GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
        ASSERT_NE(caps, nullptr);
        caps = gst_caps_make_writable(caps);
        gint fps_n = 0, fps_d = 0;
        EXPECT_TRUE(gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &fps_n, &fps_d));
        EXPECT_GT(fps_n, 0);
        gst_structure_remove_field(gst_caps_get_structure(caps, 0), "framerate");
        gchar* caps_text = gst_caps_to_string(caps);
        EXPECT_STREQ(caps_text, camera.caps);
        g_free(caps_text);
        gst_caps_unref(caps);

        bool eos = false;
        while (GstEvent* event = gst_harness_pull_event(h)) {
            eos = GST_EVENT_TYPE(event) == GST_EVENT_EOS;
            gst_event_unref(event);
            if (eos)
                break;
        }
        EXPECT_TRUE(eos);
        EXPECT_EQ(gst_harness_try_pull(h), nullptr) << "a buffer after num-buffers";
        gst_harness_teardown(h);
    }
}

// Every time-stamp source follows the pipeline clock: buffers are stamped
// with increasing running times close to when they arrive. Capture and
// board times are when the board made the frames, one frame interval
// apart; a busy host may take them late and in bunches.
TEST_F(CorvidaSrc, TimeStampsFromCaptureBoardOrPipelineClock)
{
    for (const char* source : {"capture", "pipeline", "board"}) {
        SCOPED_TRACE(source);
        Testbed bed;
        bed.add_board(vgaBoard(30));
        Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") + " timestamp-source=" + source +
                   " num-buffers=6 ! appsink name=sink sync=false");
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        std::vector<GstClockTime> times;
        GstClockTime running = 0;
        while (GstSample* sample = p.pull()) {
            times.push_back(GST_BUFFER_PTS(gst_sample_get_buffer(sample)));
            GstClock* clock = gst_element_get_clock(p.get());
            running = gst_clock_get_time(clock) - gst_element_get_base_time(p.get());
            gst_object_unref(clock);
            EXPECT_LE(times.back(), running);
            EXPECT_LT(running - times.back(), 2 * GST_SECOND) << "stamped long before it arrived";
            gst_sample_unref(sample);
        }
        ASSERT_EQ(times.size(), 6u);
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GT(times[i], times[i - 1]);
            EXPECT_LT(times[i] - times[i - 1], GST_SECOND);
        }
        if (std::string(source) != "pipeline") {
            // Five intervals of 1/30 s, less the board clock's jitter.
            EXPECT_GT(times.back() - times.front(), 5 * 25 * GST_MSECOND);
        }
    }
}

// The last of num-buffers ends the stream: frames the pipeline will not
// ask for are not counted as dropped (nor overflow the board's FIFO) while
// the pipeline, at its end, is not stopped yet.
TEST_F(CorvidaSrc, NothingIsDroppedAfterTheLastBuffer)
{
    Testbed bed;
    BoardConfig config = vgaFast();
    config.stream.fps = 30;
    Board& board = bed.add_board(config);
    Pipeline p("corvidasrc name=src config=" + configPath("vga-raw8.cfg") + " num-buffers=5 ! fakesink");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    GstMessage* end = p.waitMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 20 * GST_SECOND);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    std::this_thread::sleep_for(std::chrono::milliseconds(600)); // a pipeline slow to stop: 18 frame times
    GstElement* src = p.byName("src");
    EXPECT_EQ(statsField(src, "buffers-pushed"), 5u);
    EXPECT_EQ(statsField(src, "frames-dropped"), 0u);
    EXPECT_EQ(board.frames_dropped(), 0u);
}

// Synchronised sinks at the board's rate: buffers stamped with their
// capture times wait no longer than the latency the element reports, so the
// board's FIFO never overflows: every frame comes, in order, none lost by
// the board or the library. Marker streams (board clock) and header streams
// (stamped on arrival), at 30 and 60 frames per second.
TEST_F(CorvidaSrc, SynchronisedSinksGetEveryFrame)
{
    struct Case {
        const char* what;
        BoardConfig (*board)();
        const char* config;
        double fps;
        const char* sink;
    };
    const Case cases[] = {
        {"vga 30 fakesink", vgaFast, "vga-raw8.cfg", 30, "fakesink sync=true"},
        {"vga 30 appsink", vgaFast, "vga-raw8.cfg", 30, "appsink name=sink sync=true"},
        {"vga 60 fakesink", vgaFast, "vga-raw8.cfg", 60, "fakesink sync=true"},
        {"vga 60 appsink", vgaFast, "vga-raw8.cfg", 60, "appsink name=sink sync=true"},
        {"jpeg 30 fakesink", smallJpegBoard, "hd-jpeg.cfg", 30, "fakesink sync=true"},
        {"jpeg 60 appsink", smallJpegBoard, "hd-jpeg.cfg", 60, "appsink name=sink sync=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testbed bed;
        BoardConfig config = c.board();
        config.stream.fps = c.fps;
        // A FIFO of a few frames more than the default bridges a busy
        // host's pauses; frames stamped when taken (the fault this catches)
        // fall behind by a third of the rate and overflow it within the run.
        config.stream.fifo_frames = 8;
        Board& board = bed.add_board(config);
        const int frames = int(c.fps * 1.5); // a second and a half of frames
        Pipeline p("corvidasrc name=src config=" + configPath(c.config) + " framerate=" + std::to_string(int(c.fps)) +
                   "/1 num-buffers=" + std::to_string(frames) + " ! " + c.sink);
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        if (p.byName("sink") != nullptr) {
            int pulled = 0;
            while (GstSample* sample = p.pull()) {
                ++pulled;
                gst_sample_unref(sample);
            }
            EXPECT_EQ(pulled, frames);
        }
        GstMessage* end = p.waitMessage(GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 20 * GST_SECOND);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
        gst_message_unref(end);
        GstElement* src = p.byName("src");
        EXPECT_EQ(statsField(src, "buffers-pushed"), guint64(frames));
        EXPECT_EQ(statsField(src, "frames-dropped"), 0u);
        EXPECT_EQ(board.frames_dropped(), 0u) << "the board's FIFO overflowed";
        // The latency covers a frame's way from capture to push, and no more
        // than a few frames of it.
        GstQuery* query = gst_query_new_latency();
        ASSERT_TRUE(gst_element_query(src, query));
        gboolean live = FALSE;
        GstClockTime min = 0;
        gst_query_parse_latency(query, &live, &min, nullptr);
        gst_query_unref(query);
        EXPECT_TRUE(live);
        EXPECT_GE(min, GstClockTime(GST_SECOND / c.fps));
        EXPECT_LT(min, GST_SECOND / 2);
    }
}

// A consumer slower than the board: the element keeps taking the frames
// in, so what is lost is lost in the library's queue and counted there, for
// header streams too (whose losses in the board's FIFO could not be told).
TEST_F(CorvidaSrc, SlowConsumerLossesAreCounted)
{
    for (BoardConfig (*make)() : {vgaFast, smallJpegBoard}) {
        Testbed bed;
        BoardConfig config = make();
        config.stream.fps = 30;
        config.stream.fifo_frames = 8; // bridges a busy host's pauses
        Board& board = bed.add_board(config);
        const bool jpeg = config.stream.format_mode == 3;
        SCOPED_TRACE(jpeg ? "header stream" : "marker stream");
        Pipeline p("corvidasrc name=src config=" + configPath(jpeg ? "hd-jpeg.cfg" : "vga-raw8.cfg") +
                   " ! appsink name=sink sync=false max-buffers=1");
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        for (int i = 0; i < 8; ++i) {
            GstSample* sample = p.pull();
            ASSERT_NE(sample, nullptr);
            gst_sample_unref(sample);
            usleep(100000);
        }
        GstElement* src = p.byName("src");
        const guint64 delivered = statsField(src, "frames-delivered");
        const guint64 dropped = statsField(src, "frames-dropped");
        const uint64_t sent = board.frames_sent();
        EXPECT_EQ(board.frames_dropped(), 0u) << "frames lost in the board's FIFO";
        EXPECT_GT(statsField(src, "dropped-queue-full"), 0u); // how many depends on the host's pace
        // No more frames are counted than the board sent (those still on
        // their way are not counted yet).
        EXPECT_LE(delivered + dropped, sent);
    }
}

// Without a rate in the configuration or the property, the first frames'
// board times give it before the first caps: one caps event, at the
// board's rate, never 0/1.
GstPadProbeReturn countCaps(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        gint n = 0, d = 0;
        gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "framerate", &n, &d);
        static_cast<std::vector<std::string>*>(data)->push_back(std::to_string(n) + "/" + std::to_string(d));
    }
    return GST_PAD_PROBE_OK;
}

TEST_F(CorvidaSrc, RateMeasuredBeforeTheFirstCaps)
{
    std::ifstream in(configPath("vga-raw8.cfg"));
    std::string text, line;
    while (std::getline(in, line))
        if (line.rfind("FRAME_RATE", 0) != 0)
            text += line + "\n";
    const TempFile config(text, "no-rate.cfg");
    for (double fps : {25.0, 60.0}) {
        SCOPED_TRACE(fps);
        Testbed bed;
        bed.add_board(vgaBoard(fps));
        Pipeline p("corvidasrc config=" + config.path + " num-buffers=12 ! appsink name=sink sync=true");
        std::vector<std::string> caps;
        GstPad* pad = gst_element_get_static_pad(p.byName("sink"), "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, countCaps, &caps, nullptr);
        gst_object_unref(pad);
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        int pulled = 0;
        while (GstSample* sample = p.pull()) {
            EXPECT_EQ(GST_BUFFER_DURATION(gst_sample_get_buffer(sample)), GstClockTime(GST_SECOND / fps));
            ++pulled;
            gst_sample_unref(sample);
        }
        EXPECT_EQ(pulled, 12);
        EXPECT_EQ(caps, std::vector<std::string>{std::to_string(int(fps)) + "/1"});
    }
}

// A frame the library drops (wrong length) shows as a gap: the next buffer
// is a discontinuity and the statistics count the loss.
TEST_F(CorvidaSrc, LostFrameMarksDiscontinuityAndCounts)
{
    Testbed bed;
    BoardConfig config = vgaBoard(30);
    config.stream.length_delta[3] = 700;
    Board& board = bed.add_board(config);
    Pipeline p("corvidasrc name=src config=" + configPath("vga-raw8.cfg") +
               " num-buffers=6 ! appsink name=sink sync=false");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    std::vector<uint64_t> frames;
    std::vector<bool> discont;
    uint64_t next = 0;
    while (GstSample* sample = p.pull()) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        std::optional<uint64_t> n = boardFrame(board, bufferBytes(buffer), next);
        ASSERT_TRUE(n);
        next = *n + 1;
        frames.push_back(*n);
        discont.push_back(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT));
        gst_sample_unref(sample);
    }
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(discont[i], frames[i] != frames[i - 1] + 1) << "buffer " << i << " is frame " << frames[i];
    EXPECT_TRUE(std::find(frames.begin(), frames.end(), 3u) == frames.end());
    GstElement* src = p.byName("src");
    EXPECT_EQ(statsField(src, "buffers-pushed"), 6u);
    EXPECT_GE(statsField(src, "frames-delivered"), 6u);
    EXPECT_EQ(statsField(src, "dropped-wrong-length"), 1u);
    EXPECT_GE(statsField(src, "frames-dropped"), 1u);
    EXPECT_GT(statsField(src, "bytes-received"), 6u * 640 * 480);
    // The counts stay readable once the camera is closed.
    ASSERT_TRUE(p.stopWithin(5000));
    EXPECT_EQ(statsField(src, "dropped-wrong-length"), 1u);
}

// Controls of the configuration set by name before streaming: the board's
// test-pattern register changes the pixels of every frame.
TEST_F(CorvidaSrc, ControlsAreSetAtStart)
{
    Testbed bed;
    Board& board = bed.add_board(vgaBoard(0));
    Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") +
               " controls=\"Test pattern=40; gain = 0x20\" num-buffers=2 ! appsink name=sink sync=false");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    GstSample* sample = p.pull();
    ASSERT_NE(sample, nullptr) << p.errorText(0);
    EXPECT_EQ(board.reg(0x10, 0x70), 40u);
    EXPECT_EQ(board.reg(0x10, 0x305E), 0x20u);
    EXPECT_TRUE(boardFrame(board, bufferBytes(gst_sample_get_buffer(sample)), 0, 40));
    gst_sample_unref(sample);
}

// auto-exposure: the library's loop takes a dim scene to the target while
// the pipeline plays; the statistics say so; a file without an exposure
// control stops the start with the status's text.
TEST_F(CorvidaSrc, AutoExposureRunsWhilePlaying)
{
    {
        Testbed bed;
        BoardConfig dim = vgaBoard(60);
        dim.stream.scene = true;
        dim.stream.scene_config.illumination = 0.2;
        bed.add_board(dim);
        Pipeline p("corvidasrc name=src auto-exposure=true exposure-target=0.45 config=" + configPath("vga-raw8.cfg") +
                   " ! appsink name=sink sync=false");
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        GstElement* src = p.byName("src");
        for (int i = 0; i < 30; ++i) {
            GstSample* sample = p.pull();
            ASSERT_NE(sample, nullptr) << p.errorText(0);
            gst_sample_unref(sample);
        }
        GstStructure* stats = nullptr;
        g_object_get(src, "stats", &stats, nullptr);
        gboolean converged = FALSE;
        double level = 0;
        EXPECT_STREQ(gst_structure_get_string(stats, "exposure-mode"), "continuous");
        EXPECT_TRUE(gst_structure_get_boolean(stats, "exposure-converged", &converged) && converged);
        EXPECT_TRUE(gst_structure_get_double(stats, "exposure-level", &level));
        EXPECT_NEAR(level, 0.45, 0.45 * 0.03);
        gst_structure_free(stats);
        g_object_set(src, "auto-exposure", FALSE, nullptr); // while playing
        g_object_get(src, "stats", &stats, nullptr);
        EXPECT_STREQ(gst_structure_get_string(stats, "exposure-mode"), "off");
        gst_structure_free(stats);
    }
    Testbed bed;
    bed.add_board(vgaBoard(0));
    std::ifstream in(configPath("vga-raw8.cfg"));
    std::stringstream text;
    text << in.rdbuf();
    std::string cfg = text.str();
    cfg.resize(cfg.find("[control parameter]"));
    TempFile file(cfg);
    Pipeline p("corvidasrc auto-exposure=true config=" + file.path + " ! fakesink");
    p.setState(GST_STATE_PLAYING);
    const std::string error = p.errorText();
    EXPECT_NE(error.find("no exposure control"), std::string::npos) << error;
    p.stopWithin(5000);
}

// Every pixel layout: a board sending colour bars in it, a configuration
// naming it (or the format mode's default) and FRAME_RATE; the caps say the
// layout and the configured rate, and each buffer holds the frame's bytes.
TEST_F(CorvidaSrc, EveryPixelLayoutHasItsCapsAndContent)
{
    using P = StreamConfig::Pattern;
    const struct {
        P pattern;
        uint32_t format_mode;
        int bit_width;      // 8: one byte per sample, 12: two
        const char* layout; // "" = none named
        const char* caps;
    } cases[] = {
        {P::Grey, 0, 8, "", "video/x-raw, format=(string)GRAY8, width=(int)64, height=(int)32"},
        {P::Grey, 0, 12, "grey", "video/x-raw, format=(string)GRAY16_LE, width=(int)64, height=(int)32"},
        {P::BayerRGGB, 0, 8, "bayer_rggb", "video/x-bayer, format=(string)rggb, width=(int)64, height=(int)32"},
        {P::BayerBGGR, 0, 8, "bayer_bggr", "video/x-bayer, format=(string)bggr, width=(int)64, height=(int)32"},
        {P::BayerGRBG, 0, 8, "BAYER_GRBG", "video/x-bayer, format=(string)grbg, width=(int)64, height=(int)32"},
        {P::BayerGBRG, 0, 12, "bayer_gbrg", "video/x-bayer, format=(string)gbrg16le, width=(int)64, height=(int)32"},
        {P::YUYV, 1, 8, "", "video/x-raw, format=(string)YUY2, width=(int)64, height=(int)32"},
        {P::UYVY, 2, 8, "", "video/x-raw, format=(string)UYVY, width=(int)64, height=(int)32"},
        {P::YUYV, 0, 12, "yuyv", "video/x-raw, format=(string)YUY2, width=(int)64, height=(int)32"},
        {P::PairSideBySide, 5, 8, "", "video/x-raw, format=(string)GRAY8, width=(int)128, height=(int)32"},
        {P::PairStacked, 6, 12, "", "video/x-raw, format=(string)GRAY16_LE, width=(int)64, height=(int)64"},
        {P::PairStacked, 5, 8, "pair_stacked", "video/x-raw, format=(string)GRAY8, width=(int)64, height=(int)64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caps) + " layout " + c.layout);
        Testbed bed;
        BoardConfig config = vgaBoard(0);
        config.stream.width = 64;
        config.stream.height = 32;
        config.stream.bytes_per_pixel = c.bit_width > 8 ? 2 : 1;
        config.stream.format_mode = c.format_mode;
        config.stream.pattern = c.pattern;
        Board& board = bed.add_board(config);
        std::string text = "[camera parameter]\nSIZE = 64, 32\nBIT_WIDTH = " + std::to_string(c.bit_width) +
                           "\nFORMAT = " + std::to_string(c.format_mode) + ", 0\nI2C_ADDR = 0x10\nFRAME_RATE = 25\n";
        if (*c.layout)
            text += std::string("PIXEL_LAYOUT = ") + c.layout + "\n";
        const TempFile file(text, "layout.cfg");
        Pipeline p("corvidasrc config=" + file.path + " num-buffers=2 ! appsink name=sink sync=false");
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        for (int i = 0; i < 2; ++i) {
            GstSample* sample = p.pull();
            ASSERT_NE(sample, nullptr) << p.errorText(0);
            gchar* caps = gst_caps_to_string(gst_sample_get_caps(sample));
            EXPECT_EQ(std::string(caps),
                      std::string(c.caps) + ", framerate=(fraction)25/1, pixel-aspect-ratio=(fraction)1/1");
            g_free(caps);
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            EXPECT_EQ(GST_BUFFER_DURATION(buffer), GST_SECOND / 25);
            EXPECT_EQ(bufferBytes(buffer), frame_image(board.config().stream, 0));
            gst_sample_unref(sample);
        }
    }
}

// With its own pool the element lends the library's frames to buffers
// instead of copying them; buffers held downstream keep their frame (past
// 16 held, frames are copied), and the stream goes on meanwhile.
TEST_F(CorvidaSrc, FramesAreLentWithoutACopyWhileHeld)
{
    Testbed bed;
    Board& board = bed.add_board(vgaBoard(0));
    Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") +
               " framerate=30/1 num-buffers=20 "
               "! appsink name=sink sync=false max-buffers=0");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    std::vector<GstSample*> held;
    int lent = 0;
    while (GstSample* sample = p.pull()) {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        lent += buffer->pool == nullptr && GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(buffer, 0));
        held.push_back(sample);
    }
    ASSERT_EQ(held.size(), 20u);
    EXPECT_EQ(lent, 16);
    uint64_t next = 0;
    for (GstSample* sample : held) {
        std::optional<uint64_t> n = boardFrame(board, bufferBytes(gst_sample_get_buffer(sample)), next);
        EXPECT_TRUE(n);
        if (n)
            next = *n + 1;
    }
    EXPECT_TRUE(p.stopWithin(3000));
    for (GstSample* sample : held) // after the camera closed
        gst_sample_unref(sample);
}

// Configurations and settings that cannot work: the pipeline ends with
// an element error naming the problem, and nothing crashes or stays open.
TEST_F(CorvidaSrc, BadSettingsGiveElementErrors)
{
    Testbed bed;
    BoardConfig unnamed = vgaBoard(0);
    unnamed.product_id = 0x0001; // no sample configuration is named for it
    Board& board = bed.add_board(unnamed);
    const std::string vga = configPath("vga-raw8.cfg");
    const TempFile malformed("[camera parameter]\nSIZE = 640, 480\nno equals sign\n", "malformed.cfg");
    const TempFile unknown_format("[camera parameter]\nSIZE = 640, 480\n"
                                  "BIT_WIDTH = 8\nFORMAT = 7, 0\nI2C_ADDR = 0x10\n",
                                  "format-7.cfg");
    const TempFile unfit_layout("[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nFORMAT = 0, 0\n"
                                "I2C_ADDR = 0x10\nPIXEL_LAYOUT = yuyv\n",
                                "unfit-layout.cfg");
    const TempFile unknown_layout("[camera parameter]\nSIZE = 640, 480\nPIXEL_LAYOUT = purple\n", "purple.cfg");
    const TempFile bad_rate("[camera parameter]\nSIZE = 640, 480\nFRAME_RATE = fast\n", "bad-rate.cfg");
    struct Case {
        std::string properties;
        const char* message; // part of the error text
    } cases[] = {
        {"", "no configuration file: looked for VB00000000000001.cfg"}, // and none on the search path
        {"config=/nonexistent/camera.cfg", "/nonexistent/camera.cfg: cannot read the configuration file: No such file"},
        {"config=" + malformed.path, "malformed.cfg"},
        {"config=" + unknown_format.path, "format-7.cfg: FORMAT mode 7 is not a frame format"},
        {"config=" + unfit_layout.path, "unfit-layout.cfg:6: PIXEL_LAYOUT = yuyv does not fit"},
        {"config=" + unknown_layout.path, "purple.cfg:3: PIXEL_LAYOUT = purple is not a pixel layout"},
        {"config=" + bad_rate.path, "bad-rate.cfg:3: FRAME_RATE is not a frame rate"},
        {"config=" + vga + " board=3", "board"},
        {"config=" + vga + " controls=Gain", "controls"},
        {"config=" + vga + " controls=\"No such control=1\"", "No such control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        Pipeline p("corvidasrc " + c.properties + " ! fakesink");
        // The bring-up runs on the streaming thread: its failure is an
        // element error from there (a bad property fails the state change).
        p.setState(GST_STATE_PLAYING);
        std::string text = p.errorText();
        EXPECT_NE(text.find(c.message), std::string::npos) << "error: \"" << text << "\"";
        p.stopWithin(5000);
        for (int i = 0; i < 100 && board.is_open(); ++i)
            usleep(10000);
        EXPECT_FALSE(board.is_open());
    }
}

// A configuration whose control script runs away or reaches for the shell:
// setting it fails with an element error, within the script budget.
TEST_F(CorvidaSrc, HostileControlScriptsGiveElementErrors)
{
    Testbed bed;
    Board& board = bed.add_board(vgaBoard(0));
    const std::string witness = scratchDir() + "pwned-by-element";
    // A small budget for the cameras this process opens, so that the loop
    // ends quickly.
    CorvidaScriptLimits saved;
    Corvida_getDefaultScriptLimits(&saved);
    const CorvidaScriptLimits small = {0, 2000, 2000000, 16u << 20};
    Corvida_setDefaultScriptLimits(&small);
    const struct {
        std::string body;
        const char* message;
    } cases[] = {
        {"while true do end", "budget"},
        {"os.execute('touch " + witness + "')", "script failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const TempFile file("[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nI2C_MODE = 3\nI2C_ADDR = 0x10\n"
                            "[control parameter]\nCTRL_NAME = Hostile\nMIN_VALUE = 0\nMAX_VALUE = 9\n"
                            "FUNC_NAME = setHostile\n======CODE_BLOCK_START======\nfunction setHostile(v) " +
                                c.body + " end\n======CODE_BLOCK_END======\n",
                            "hostile.cfg");
        Pipeline p("corvidasrc config=" + file.path + " controls=\"Hostile=1\" ! fakesink");
        p.setState(GST_STATE_PLAYING);
        const std::string text = p.errorText();
        EXPECT_NE(text.find(c.message), std::string::npos) << "error: \"" << text << "\"";
        p.stopWithin(5000);
        for (int i = 0; i < 100 && board.is_open(); ++i)
            usleep(10000);
        EXPECT_FALSE(board.is_open());
    }
    Corvida_setDefaultScriptLimits(&saved);
    struct stat info;
    EXPECT_NE(0, stat(witness.c_str(), &info));
}

// A device error mid-stream: an element error naming the board and the
// cause, promptly, and the pipeline still goes to NULL at once.
TEST_F(CorvidaSrc, StreamEndGivesErrorNamingBoardAndCauseAndStopsCleanly)
{
    const struct {
        StreamFault::Kind kind;
        const char* cause; // part of the error text
    } cases[] = {
        {StreamFault::Kind::Unplug, "was unplugged"},
        {StreamFault::Kind::Stall, "endpoint stalled"},
        {StreamFault::Kind::Overflow, "a USB error ended the stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        Testbed bed;
        BoardConfig config = vgaBoard(30);
        config.serial = "CAM-UNPLUG-0007";
        config.stream.faults.push_back({c.kind, 4, 1000});
        bed.add_board(config);
        Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") + " ! appsink name=sink sync=false");
        // The fault strikes at the fifth frame, 133 ms into the stream: on a
        // loaded host it may come before the state change has completed.
        const auto start = std::chrono::steady_clock::now();
        p.setState(GST_STATE_PLAYING);
        std::string text = p.errorText(5 * GST_SECOND);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << text;
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        EXPECT_NE(text.find("CAM-UNPLUG-0007"), std::string::npos) << text;
        EXPECT_TRUE(p.stopWithin(3000));
    }
}

// A configuration whose frames do not fit the board's: an element error
// naming the file, both sizes and the format mode soon after the start, and
// the pipeline ends.
TEST_F(CorvidaSrc, ConfigurationThatDoesNotFitTheBoardEndsThePipeline)
{
    const TempFile small_raw("[camera parameter]\nSIZE = 320, 240\nBIT_WIDTH = 8\nFORMAT = 0, 0\nI2C_ADDR = 0x10\n",
                             "small-raw.cfg");
    const TempFile small_jpeg("[camera parameter]\nSIZE = 64, 48\nBIT_WIDTH = 8\nFORMAT = 3, 0\nI2C_ADDR = 0x10\n",
                              "small-jpeg.cfg");
    const TempFile two_bytes("[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nFORMAT = 1, 0\nI2C_ADDR = 0x10\n",
                             "format-mode-1.cfg");
    BoardConfig header_vga = vgaBoard(0);
    header_vga.product_id = 0x03F1;
    const struct Case {
        const char* name;
        BoardConfig board;
        std::string config;
        std::vector<std::string> parts; // of the error text
    } cases[] = {
        {"marker frames longer", fhdBoard(), configPath("vga-raw8.cfg"), {"4147200", "307200", "format_mode 0"}},
        {"marker frames shorter", vgaBoard(0), configPath("fhd-raw16.cfg"), {"307200", "4147200", "format_mode 0"}},
        {"header frames longer", header_vga, small_raw.path, {"307200", "76800", "format_mode 0"}},
        {"jpeg frames longer", jpegBoard(), small_jpeg.path, {"JPEG frames", "3072", "format_mode 3"}},
        {"wrong format mode", vgaBoard(0), two_bytes.path, {"307200", "614400", "format_mode 1"}},
        {"JPEG on raw", vgaBoard(0), configPath("hd-jpeg.cfg"), {"do not start as JPEG", "format_mode 3"}},
        {"JPEG on raw (header)", header_vga, configPath("hd-jpeg.cfg"), {"do not start as JPEG", "format_mode 3"}},
        {"raw on JPEG", jpegBoard(), configPath("vga-raw8.cfg"), {"varying lengths", "format_mode 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed bed;
        bed.add_board(c.board);
        Pipeline p("corvidasrc config=" + c.config + " num-buffers=3 ! fakesink");
        const auto start = std::chrono::steady_clock::now();
        p.setState(GST_STATE_PLAYING);
        std::string text = p.errorText(3 * GST_SECOND);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << text;
        EXPECT_NE(text.find(c.config), std::string::npos) << text;
        EXPECT_NE(text.find("do not fit"), std::string::npos) << text;
        EXPECT_NE(text.find("USB_CAMERA_FRAME_MISMATCH_ERROR"), std::string::npos) << text;
        for (const std::string& part : c.parts)
            EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
        EXPECT_TRUE(p.stopWithin(3000));
    }
}

// A board that stops sending leaves the capture waiting: EOS and a state
// change to NULL still end the stream at once, not after the transfer
// time-out.
TEST_F(CorvidaSrc, SilentBoardStopsPromptlyOnEosAndNull)
{
    for (bool eos : {true, false}) {
        SCOPED_TRACE(eos ? "EOS" : "NULL");
        Testbed bed;
        BoardConfig config = vgaBoard(0);
        config.stream.faults.push_back({StreamFault::Kind::Hang, 4, 1000});
        bed.add_board(config);
        Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") + " ! appsink name=sink sync=false");
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        // The frames before the fault, then silence.
        int frames = 0;
        while (GstSample* sample = p.pull(frames == 0 ? 5 * GST_SECOND : 500 * GST_MSECOND)) {
            gst_sample_unref(sample);
            ++frames;
        }
        ASSERT_GT(frames, 0);
        ASSERT_LE(frames, 4);
        if (!eos) {
            // One warning, after the five seconds the documentation gives.
            const auto silent = std::chrono::steady_clock::now();
            GstMessage* warning = p.waitMessage(GST_MESSAGE_WARNING, 10 * GST_SECOND);
            ASSERT_NE(warning, nullptr) << "no warning of a silent board";
            GError* error = nullptr;
            gst_message_parse_warning(warning, &error, nullptr);
            EXPECT_NE(std::string(error->message).find("sends no image data"), std::string::npos) << error->message;
            g_error_free(error);
            gst_message_unref(warning);
            EXPECT_GE(std::chrono::steady_clock::now() - silent, std::chrono::seconds(4));
        }
        auto start = std::chrono::steady_clock::now();
        if (eos) {
            gst_element_send_event(p.get(), gst_event_new_eos());
            GstMessage* message = p.waitMessage(GST_MESSAGE_EOS, 3 * GST_SECOND);
            EXPECT_NE(message, nullptr) << "no EOS";
            if (message != nullptr)
                gst_message_unref(message);
        }
        EXPECT_TRUE(p.stopWithin(3000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

// Raw video over RTP on the loopback: every frame sent arrives in a
// receiving pipeline, whole.
TEST_F(CorvidaSrc, RtpRoundTripOnLoopback)
{
    Testbed bed;
    bed.add_board(vgaBoard(30));
    Pipeline receiver("udpsrc name=udp port=0 buffer-size=4194304 caps=\"application/x-rtp, media=video, "
                      "clock-rate=90000, encoding-name=RAW, sampling=YCbCr-4:2:0, depth=(string)8, "
                      "width=(string)640, height=(string)480, colorimetry=(string)BT601-5, payload=96\" "
                      "! rtpvrawdepay ! appsink name=sink sync=false");
    // Live: the sink prerolls only when data comes.
    ASSERT_NE(gst_element_set_state(receiver.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    int port = 0;
    g_object_get(receiver.byName("udp"), "port", &port, nullptr);
    ASSERT_GT(port, 0);

    const int frames = 10;
    Pipeline sender("corvidasrc config=" + configPath("vga-raw8.cfg") + " num-buffers=" + std::to_string(frames) +
                    " ! videoconvert ! video/x-raw, format=I420, colorimetry=bt601 ! rtpvrawpay "
                    "! udpsink host=127.0.0.1 port=" +
                    std::to_string(port));
    ASSERT_NE(sender.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << sender.errorText(0);
    int received = 0;
    while (received < frames) {
        GstSample* sample = receiver.pull(5 * GST_SECOND);
        if (sample == nullptr)
            break;
        EXPECT_EQ(gst_buffer_get_size(gst_sample_get_buffer(sample)), 640u * 480 * 3 / 2);
        gst_sample_unref(sample);
        ++received;
    }
    EXPECT_EQ(received, frames);
    GstMessage* eos = sender.waitMessage(GST_MESSAGE_EOS, 5 * GST_SECOND);
    EXPECT_NE(eos, nullptr) << "the sender did not finish";
    if (eos != nullptr)
        gst_message_unref(eos);
}

} // namespace

namespace {

// PAUSED stops the stream and PLAYING starts it again: after the restart
// come newer frames, the first marked as a discontinuity. (Up to two frames
// taken just before the pause come first on resuming: the sink's preroll
// and the one the base class holds while paused.)
TEST_F(CorvidaSrc, PauseAndPlayRestartTheStream)
{
    Testbed bed;
    Board& board = bed.add_board(vgaBoard(30));
    Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") + " ! appsink name=sink sync=false");
    uint64_t paused_at = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        uint64_t next = 0;
        int fresh = 0;
        for (int i = 0; i < 6 && fresh < 3; ++i) {
            GstSample* sample = p.pull();
            ASSERT_NE(sample, nullptr);
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            std::optional<uint64_t> n = boardFrame(board, bufferBytes(buffer), next);
            ASSERT_TRUE(n) << "buffer " << i << " is no frame sent after " << next;
            next = *n + 1;
            if (*n >= paused_at) {
                EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), fresh == 0) << "buffer " << i;
                ++fresh;
            } else {
                EXPECT_EQ(fresh, 0) << "a frame from before the pause after a new one";
                EXPECT_LT(i, 2) << "more than two frames from before the pause";
            }
            gst_sample_unref(sample);
        }
        EXPECT_EQ(fresh, 3);
        ASSERT_NE(p.setState(GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
        while (GstSample* sample = p.pull(100 * GST_MSECOND))
            gst_sample_unref(sample); // pushed before the pause
        paused_at = board.frames_sent();
        usleep(200000);
        EXPECT_LE(board.frames_sent(), paused_at + 1) << "the board still streams while paused";
        paused_at = board.frames_sent();
    }
}

// The board is chosen by index or by serial number.
TEST_F(CorvidaSrc, BoardChosenByIndexOrSerial)
{
    for (const char* choice : {"board=1", "serial=CAM-B", "board=0 serial=CAM-B"}) {
        SCOPED_TRACE(choice);
        Testbed bed;
        BoardConfig a = vgaBoard(0), b = vgaBoard(0);
        a.serial = "CAM-A";
        b.serial = "CAM-B";
        Board& first = bed.add_board(a);
        Board& second = bed.add_board(b);
        Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") + " " + choice +
                   " num-buffers=2 ! appsink name=sink sync=false");
        ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        GstSample* sample = p.pull();
        ASSERT_NE(sample, nullptr);
        EXPECT_TRUE(boardFrame(second, bufferBytes(gst_sample_get_buffer(sample)), 0));
        gst_sample_unref(sample);
        EXPECT_GT(second.frames_sent(), 0u);
        EXPECT_EQ(first.frames_sent(), 0u);
    }
}

// Lines whose length is not a multiple of four are padded to GStreamer's
// stride, and the picture stays intact.
TEST_F(CorvidaSrc, LinesArePaddedToTheStride)
{
    Testbed bed;
    BoardConfig config = vgaBoard(0);
    config.stream.width = 642;
    config.stream.height = 10;
    Board& board = bed.add_board(config);
    const TempFile narrow("[camera parameter]\nSIZE = 642, 10\nBIT_WIDTH = 8\n"
                          "FORMAT = 0, 0\nI2C_MODE = 3\nI2C_ADDR = 0x10\n",
                          "narrow.cfg");
    Pipeline p("corvidasrc config=" + narrow.path + " num-buffers=2 ! appsink name=sink sync=false");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    GstSample* sample = p.pull();
    ASSERT_NE(sample, nullptr) << p.errorText(0);
    std::vector<uint8_t> padded = bufferBytes(gst_sample_get_buffer(sample));
    ASSERT_EQ(padded.size(), 644u * 10);
    std::vector<uint8_t> picture;
    for (size_t y = 0; y < 10; ++y)
        picture.insert(picture.end(), padded.begin() + y * 644, padded.begin() + y * 644 + 642);
    EXPECT_TRUE(boardFrame(board, picture, 0));
    gst_sample_unref(sample);
}

} // namespace

namespace {

// The statistics can be read while the stream runs and follow it.
TEST_F(CorvidaSrc, StatisticsFollowTheStream)
{
    Testbed bed;
    bed.add_board(vgaBoard(30));
    Pipeline p("corvidasrc name=src config=" + configPath("vga-raw8.cfg") + " ! appsink name=sink sync=false");
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    GstElement* src = p.byName("src");
    for (guint64 i = 1; i <= 5; ++i) {
        GstSample* sample = p.pull();
        ASSERT_NE(sample, nullptr);
        gst_sample_unref(sample);
        const guint64 pushed = statsField(src, "buffers-pushed");
        EXPECT_GE(pushed, i);
        EXPECT_GE(statsField(src, "frames-delivered"), pushed);
        EXPECT_GE(statsField(src, "transfers-completed"), 1u);
    }
}

} // namespace

namespace {

// Downstream offers a pool of buffers whose lines are longer than the
// picture (video meta with its own stride): the frames land in them line by
// line.
GstPadProbeReturn offerPaddedPool(GstPad*, GstPadProbeInfo* info, gpointer)
{
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo video;
    if (caps == nullptr || !gst_video_info_from_caps(&video, caps))
        return GST_PAD_PROBE_OK;
    GstVideoAlignment align;
    gst_video_alignment_reset(&align);
    align.padding_right = 60;
    gst_video_info_align(&video, &align);
    GstBufferPool* pool = gst_video_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, GST_VIDEO_INFO_SIZE(&video), 2, 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
    gst_buffer_pool_config_set_video_alignment(config, &align);
    EXPECT_TRUE(gst_buffer_pool_set_config(pool, config));
    gst_query_add_allocation_pool(query, pool, GST_VIDEO_INFO_SIZE(&video), 2, 0);
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    gst_object_unref(pool);
    return GST_PAD_PROBE_OK;
}

TEST_F(CorvidaSrc, DownstreamPoolWithWiderLines)
{
    Testbed bed;
    Board& board = bed.add_board(vgaBoard(0));
    Pipeline p("corvidasrc config=" + configPath("vga-raw8.cfg") + " num-buffers=3 ! appsink name=sink sync=false");
    GstPad* pad = gst_element_get_static_pad(p.byName("sink"), "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, offerPaddedPool, nullptr, nullptr);
    gst_object_unref(pad);
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    GstSample* sample = p.pull();
    ASSERT_NE(sample, nullptr) << p.errorText(0);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoMeta* meta = gst_buffer_get_video_meta(buffer);
    ASSERT_NE(meta, nullptr) << "not a buffer of the offered pool";
    ASSERT_GE(meta->stride[0], 700);
    std::vector<uint8_t> lines = bufferBytes(buffer), picture;
    for (size_t y = 0; y < 480; ++y) {
        auto line = lines.begin() + meta->offset[0] + y * meta->stride[0];
        picture.insert(picture.end(), line, line + 640);
    }
    EXPECT_TRUE(boardFrame(board, picture, 0));
    gst_sample_unref(sample);
}

} // namespace

// With reconnect the element streams across an unplug and replug of the
// same board: the first buffer after the gap is a discontinuity and holds
// the replugged board's first frame. A board missing at start is awaited.
TEST_F(CorvidaSrc, ReconnectStreamsAcrossAnUnplugAndReplug)
{
    Testbed bed;
    BoardConfig config = vgaBoard(30);
    config.serial = "CAM-RESUME-01";
    Pipeline p("corvidasrc reconnect=true config=" + configPath("vga-raw8.cfg") + " ! appsink name=sink sync=false");
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        bed.add_board(config);
    });
    // No board yet: starting does not fail, the streaming thread waits.
    ASSERT_NE(p.setState(GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    uint64_t next = 0;
    for (int i = 0; i < 3; ++i) {
        GstSample* sample = p.pull();
        ASSERT_NE(sample, nullptr) << i;
        auto frame = boardFrame(bed.board(0), bufferBytes(gst_sample_get_buffer(sample)), next);
        ASSERT_TRUE(frame) << i;
        next = *frame + 1;
        gst_sample_unref(sample);
    }
    late.join();

    bed.board(0).unplug();
    std::thread replug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bed.replug(0);
    });
    // Frames of the first plug-in may still be queued; the gap comes after them.
    GstSample* after = nullptr;
    for (int i = 0; i < 10; ++i) {
        GstSample* sample = p.pull();
        ASSERT_NE(sample, nullptr) << "nothing after the replug: " << p.errorText(0);
        if (GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DISCONT) && bed.board_count() == 2 &&
            bed.board(1).frames_sent() > 0) {
            after = sample;
            break;
        }
        gst_sample_unref(sample);
    }
    replug.join();
    ASSERT_NE(after, nullptr);
    auto frame = boardFrame(bed.board(1), bufferBytes(gst_sample_get_buffer(after)), 0);
    EXPECT_TRUE(frame);
    gst_sample_unref(after);
    for (int i = 0; i < 3; ++i) { // and it goes on
        GstSample* sample = p.pull();
        ASSERT_NE(sample, nullptr);
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(gst_sample_get_buffer(sample), GST_BUFFER_FLAG_DISCONT));
        gst_sample_unref(sample);
    }
    // The unplug was said, as a warning, not an error.
    GstMessage* warning = p.waitMessage(GST_MESSAGE_WARNING, GST_SECOND);
    ASSERT_NE(warning, nullptr);
    GError* error = nullptr;
    gst_message_parse_warning(warning, &error, nullptr);
    EXPECT_NE(std::string(error->message).find("CAM-RESUME-01"), std::string::npos) << error->message;
    g_error_free(error);
    gst_message_unref(warning);
    EXPECT_TRUE(p.stopWithin(3000));
}

// While a board is awaited, a state change to NULL ends the wait at once.
// Waiting for a board, or a bring-up in a long DELAY: the state change
// returns at once and a stop ends the wait (as Ctrl-C in gst-launch does).
TEST_F(CorvidaSrc, WaitingForOrBringingUpABoardStopsPromptly)
{
    {
        Testbed bed;
        Pipeline p("corvidasrc reconnect=true config=" + configPath("vga-raw8.cfg") +
                   " ! appsink name=sink sync=false");
        ASSERT_NE(gst_element_set_state(p.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(p.stopWithin(2000));
    }
    Testbed bed;
    Board& board = bed.add_board(vgaBoard(30));
    std::ifstream in(configPath("vga-raw8.cfg"));
    std::stringstream text;
    text << in.rdbuf() << "\n[board parameter]\nDELAY = 60000\n";
    const TempFile slow(text.str(), "slow.cfg");
    Pipeline p("corvidasrc config=" + slow.path + " ! appsink name=sink sync=false");
    auto start = std::chrono::steady_clock::now();
    ASSERT_NE(gst_element_set_state(p.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE) << p.errorText(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the state change waited";
    for (int i = 0; i < 500 && !board.is_open(); ++i) // the bring-up has begun
        usleep(10000);
    EXPECT_TRUE(board.is_open());
    EXPECT_TRUE(p.stopWithin(3000));
    EXPECT_EQ(p.errorText(0), "") << "a stop is no error";
    for (int i = 0; i < 100 && board.is_open(); ++i)
        usleep(10000);
    EXPECT_FALSE(board.is_open());
}

// The device provider: a monitor of Video/Source lists each board, with
// caps from its configuration file where the search path finds one, makes
// a working corvidasrc for it, and sees a board leave.
TEST_F(CorvidaSrc, DeviceMonitorListsBoardsAndSeesOneLeave)
{
    Testbed bed;
    BoardConfig first = vgaBoard(30);
    first.serial = "MON-A";
    BoardConfig second = vgaBoard(30);
    second.serial = "MON-B";
    second.product_id = 0x02F1;
    bed.add_board(first);
    bed.add_board(second);
    const std::string folder = testing::TempDir() + "monitor-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0755);
    const std::string own = folder + "/MON-A.cfg";
    std::ifstream source(configPath("vga-raw8.cfg"), std::ios::binary);
    std::ofstream(own, std::ios::binary) << source.rdbuf();
    setenv("CORVIDA_CONFIG_PATH", folder.c_str(), 1);

    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GstBus* bus = gst_device_monitor_get_bus(monitor);
    ASSERT_TRUE(gst_device_monitor_start(monitor));
    GList* devices = gst_device_monitor_get_devices(monitor);
    std::vector<std::string> names;
    GstDevice* with_file = nullptr;
    for (GList* d = devices; d != nullptr; d = d->next) {
        GstDevice* device = GST_DEVICE(d->data);
        gchar* name = gst_device_get_display_name(device);
        names.push_back(name);
        if (std::string(name).find("MON-A") != std::string::npos)
            with_file = GST_DEVICE(gst_object_ref(device));
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"Corvida camera MON-A (52cb:52cb)", "Corvida camera MON-B (52cb:02f1)"}),
              names);
    ASSERT_NE(with_file, nullptr);
    GstCaps* caps = gst_device_get_caps(with_file);
    gchar* caps_text = gst_caps_to_string(caps);
    EXPECT_EQ(std::string(caps_text).find("video/x-raw, format=(string)GRAY8, width=(int)640, height=(int)480"), 0u)
        << caps_text;
    g_free(caps_text);
    gst_caps_unref(caps);
    GstStructure* props = gst_device_get_properties(with_file);
    EXPECT_STREQ("MON-A", gst_structure_get_string(props, "device.serial"));
    EXPECT_STREQ(own.c_str(), gst_structure_get_string(props, "corvida.config"));
    gst_structure_free(props);

    // What the device makes streams from its board.
    GstElement* source_element = gst_device_create_element(with_file, "src");
    ASSERT_NE(source_element, nullptr);
    gchar* serial = nullptr;
    g_object_get(source_element, "serial", &serial, nullptr);
    EXPECT_STREQ("MON-A", serial);
    g_free(serial);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* sink = gst_element_factory_make("appsink", "sink");
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source_element, sink, nullptr);
    ASSERT_TRUE(gst_element_link(source_element, sink));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(640u * 480u, gst_buffer_get_size(gst_sample_get_buffer(sample)));
    gst_sample_unref(sample);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    gst_object_unref(with_file);

    // A board leaves: device-removed, once, for that board.
    while (GstMessage* old = gst_bus_pop(bus))
        gst_message_unref(old);
    bed.board(1).unplug();
    GstMessage* removed = gst_bus_timed_pop_filtered(bus, 5 * GST_SECOND, GST_MESSAGE_DEVICE_REMOVED);
    ASSERT_NE(removed, nullptr);
    GstDevice* gone = nullptr;
    gst_message_parse_device_removed(removed, &gone);
    gchar* gone_name = gst_device_get_display_name(gone);
    EXPECT_STREQ("Corvida camera MON-B (52cb:02f1)", gone_name);
    g_free(gone_name);
    gst_object_unref(gone);
    gst_message_unref(removed);
    EXPECT_EQ(nullptr, gst_bus_timed_pop_filtered(bus, GST_SECOND / 2, GST_MESSAGE_DEVICE_REMOVED));
    devices = gst_device_monitor_get_devices(monitor);
    EXPECT_EQ(1u, g_list_length(devices));
    g_list_free_full(devices, gst_object_unref);

    gst_device_monitor_stop(monitor);
    gst_object_unref(bus);
    gst_object_unref(monitor);
    unsetenv("CORVIDA_CONFIG_PATH");
    unlink(own.c_str());
    rmdir(folder.c_str());
}
