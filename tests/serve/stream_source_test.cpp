// The frames a mount's source takes: only once it plays, so that none is
// stamped with the clock's absolute time while its pipeline starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    EXPECT_FALSE(corvida_serve::pushToStream(GST_APP_SRC(src), frame));

    ASSERT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(p.pipeline, GST_STATE_PLAYING));
    ASSERT_EQ(GST_STATE_CHANGE_SUCCESS, gst_element_get_state(p.pipeline, nullptr, nullptr, 10 * GST_SECOND));
    EXPECT_TRUE(corvida_serve::pushToStream(GST_APP_SRC(src), frame));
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
