// The frames a mount's source takes: only once it plays, so that none is
// stamped with the clock's absolute time while its pipeline starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "stream_source.h"

namespace {

struct Pipeline {
    GstElement* pipeline = nullptr;
    ~Pipeline()
    {
        if (pipeline != nullptr) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
        }
    }
};

// Every buffer's time, taken on the streaming thread.
struct Times {
    std::mutex mutex;
    std::vector<GstClockTime> times;
    std::vector<GstClockTime> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }
};

GstPadProbeReturn allPts(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    Times* times = static_cast<Times*>(data);
    std::lock_guard<std::mutex> lock(times->mutex);
    times->times.push_back(GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn firstPts(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* pts = static_cast<std::atomic<GstClockTime>*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime none = GST_CLOCK_TIME_NONE;
    if (buffer != nullptr) {
        pts->compare_exchange_strong(none, GST_BUFFER_PTS(buffer));
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

TEST(StreamSource, AFrameIsTakenOnlyOnceTheSourcePlays)
{
    gst_init(nullptr, nullptr);
    Pipeline p;
    GError* error = nullptr;
    // As the server configures a mount's source.
    p.pipeline = gst_parse_launch("appsrc name=src is-live=true do-timestamp=true format=time block=false "
                                  "! fakesink name=sink sync=false async=false",
                                  &error);
    ASSERT_NE(nullptr, p.pipeline) << (error != nullptr ? error->message : "");
    GstElement* src = gst_bin_get_by_name(GST_BIN(p.pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    std::atomic<GstClockTime> pts{GST_CLOCK_TIME_NONE}; // set on the streaming thread
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, firstPts, &pts, nullptr);
    gst_object_unref(pad);
    GstBuffer* frame = gst_buffer_new_allocate(nullptr, 64, nullptr);

    // Where a pipeline on its way to PLAYING passes, held still: the source
    // has the clock, its base time is not set yet.
    ASSERT_EQ(GST_STATE_CHANGE_NO_PREROLL, gst_element_set_state(p.pipeline, GST_STATE_PAUSED));
    GstClock* clock = gst_system_clock_obtain();
    gst_element_set_clock(src, clock);
    corvida_serve::StreamTiming timing;
    EXPECT_FALSE(corvida_serve::pushToStream(GST_APP_SRC(src), frame, 0, 30, 1, timing));

    ASSERT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(p.pipeline, GST_STATE_PLAYING));
    ASSERT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_get_state(p.pipeline, nullptr, nullptr, 10 * GST_SECOND));
    EXPECT_TRUE(corvida_serve::pushToStream(GST_APP_SRC(src), frame, 0, 30, 1, timing));
    for (int i = 0; i < 1000 && pts == GST_CLOCK_TIME_NONE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(GST_CLOCK_TIME_NONE, pts.load());
    // The first frame out is stamped with the pipeline's running time, not
    // with the clock's time since it started, which sinks would wait for.
    const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(p.pipeline);
    EXPECT_LE(pts.load(), running);

    gst_buffer_unref(frame);
    gst_object_unref(clock);
    gst_object_unref(sink);
    gst_object_unref(src);
}

// Frames are timed by when the board captured them, on the grid of the
// board's rate: whatever the delays between captures and pushes, times are
// whole frame periods apart and never later than the pipeline's now; a
// frame captured before the stream started is not sent.
TEST(StreamSource, FramesAreTimedByTheirCaptureOnTheGridOfTheRate)
{
    gst_init(nullptr, nullptr);
    Pipeline p;
    p.pipeline = gst_parse_launch("appsrc name=src is-live=true format=time block=false ! fakesink name=sink "
                                  "sync=false async=false",
                                  nullptr);
    ASSERT_NE(nullptr, p.pipeline);
    GstElement* src = gst_bin_get_by_name(GST_BIN(p.pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    Times taken;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, allPts, &taken, nullptr);
    gst_object_unref(pad);
    ASSERT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(p.pipeline, GST_STATE_PLAYING));
    ASSERT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_get_state(p.pipeline, nullptr, nullptr, 10 * GST_SECOND));

    GstBuffer* frame = gst_buffer_new_allocate(nullptr, 64, nullptr);
    corvida_serve::StreamTiming timing;
    const gint64 second = 1000000000;
    EXPECT_FALSE(corvida_serve::pushToStream(GST_APP_SRC(src), frame, g_get_real_time() * 1000 - second, 30, 1,
                                             timing)); // before the stream started
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 5; ++i) {
        // Captured 5 to 25 ms before it is pushed.
        EXPECT_TRUE(corvida_serve::pushToStream(GST_APP_SRC(src), frame,
                                                g_get_real_time() * 1000 - (5 + 5 * i) * 1000000, 30, 1, timing));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    for (int i = 0; i < 1000 && taken.get().size() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<GstClockTime> times = taken.get();
    ASSERT_EQ(5u, times.size());
    for (size_t i = 1; i < times.size(); ++i) {
        const GstClockTime step = times[i] - times[i - 1];
        const GstClockTime periods = (step * 30 + GST_SECOND / 2) / GST_SECOND;
        EXPECT_GE(periods, 1u);
        EXPECT_LE(
            step > periods * GST_SECOND / 30 ? step - periods * GST_SECOND / 30 : periods * GST_SECOND / 30 - step, 1u)
            << "frame " << i << " " << step << " ns after the one before";
    }
    GstClock* clock = gst_element_get_clock(src);
    EXPECT_LE(times.back(), gst_clock_get_time(clock) - gst_element_get_base_time(src));
    gst_object_unref(clock);
    gst_buffer_unref(frame);
    gst_object_unref(sink);
    gst_object_unref(src);
}
