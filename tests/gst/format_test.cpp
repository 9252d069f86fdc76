// The element's board-free pieces: which camera descriptions have caps, the
// text of the controls property, and buffer times from capture times.
#include <string>

#include <gtest/gtest.h>

#include <vector>

#include "corvida_format.h"

namespace {

// Zeroes the whole description first, so the fields a case does not name are the same in all of
// them and a case differs only in these four.
CorvidaCfg camera(uint32_t width, uint32_t height, uint8_t bytes_per_pixel, uint32_t format_mode)
{
    CorvidaCfg cfg = {};
    cfg.width = width;
    cfg.height = height;
    cfg.bytes_per_pixel = bytes_per_pixel;
    cfg.format_mode = format_mode;
    return cfg;
}

// Joins the caps text and the largest frame size in one string, so a single comparison checks
// both: 640 x 480 at one byte ends in " / 307200". A refused description becomes "none", and must
// also come with a reason.
std::string capsOf(const CorvidaCfg& cfg, uint32_t layout)
{
    CorvidaFrameFormat format;
    const gchar* why = nullptr;
    if (!corvida_frame_format(&cfg, layout, &format, &why)) {
        EXPECT_NE(why, nullptr);
        return "none";
    }
    // Each case gets the rate 0/1, which is why every expected caps text carries
    // framerate=(fraction)0/1. Choosing a rate is tested apart, in FrameRates.
    GstCaps* caps = corvida_frame_caps(&format, 0, 1);
    // The text is a new allocation for the caller to free, so it is copied into the result before
    // g_free; the caps reference is dropped separately.
    gchar* text = gst_caps_to_string(caps);
    std::string result = text;
    g_free(text);
    gst_caps_unref(caps);
    return result + " / " + std::to_string(format.max_size);
}

TEST(GstFormat, CapsForCameraDescriptions)
{
    // GStreamer has to be initialised before caps are made or turned into text. Calling gst_init
    // again in the same process does no harm.
    gst_init(nullptr, nullptr);
    const uint32_t kDefault = CORVIDA_LAYOUT_DEFAULT;
    // The number after the slash follows from the geometry: 641 x 3 x 2 = 3846. Mode 5 doubles the
    // width, 32 x 8 x 1 = 256, and mode 6 the height, 16 x 16 x 2 = 512. The small JPEG shows a
    // lower bound: 100 x 3 is only 300, yet 1024 is expected. 65535 x 32769 x 2 = 4295032830 lies
    // just above the largest 32-bit value, 4294967295, so it is refused.
    const struct {
        CorvidaCfg cfg;
        uint32_t layout;
        const char* caps;
    } cases[] = {
        {camera(640, 480, 1, 0), kDefault,
         "video/x-raw, format=(string)GRAY8, width=(int)640, height=(int)480, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 307200"},
        {camera(641, 3, 2, 4), kDefault,
         "video/x-raw, format=(string)GRAY16_LE, width=(int)641, height=(int)3, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 3846"},
        {camera(16, 16, 2, 1), kDefault,
         "video/x-raw, format=(string)GRAY16_LE, width=(int)16, height=(int)16, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 512"},
        // Two bytes per pixel of 8-bit samples: 4:2:2.
        {camera(16, 16, 1, 1), kDefault,
         "video/x-raw, format=(string)YUY2, width=(int)16, height=(int)16, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 512"},
        {camera(16, 16, 1, 2), kDefault,
         "video/x-raw, format=(string)UYVY, width=(int)16, height=(int)16, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 512"},
        {camera(16, 16, 2, 0), CORVIDA_LAYOUT_YUYV,
         "video/x-raw, format=(string)YUY2, width=(int)16, height=(int)16, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 512"},
        // Two images: one picture of both, as the board sends them.
        {camera(16, 8, 1, 5), kDefault,
         "video/x-raw, format=(string)GRAY8, width=(int)32, height=(int)8, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 256"},
        {camera(16, 8, 2, 6), kDefault,
         "video/x-raw, format=(string)GRAY16_LE, width=(int)16, height=(int)16, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 512"},
        {camera(40000, 8, 1, 5), kDefault, "none"}, // 80000 pixels wide
        {camera(6, 4, 1, 0), CORVIDA_LAYOUT_BAYER_GBRG,
         "video/x-bayer, format=(string)gbrg, width=(int)6, height=(int)4, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 24"},
        {camera(6, 4, 2, 0), CORVIDA_LAYOUT_BAYER_RGGB,
         "video/x-bayer, format=(string)rggb16le, width=(int)6, height=(int)4, framerate=(fraction)0/1, "
         "pixel-aspect-ratio=(fraction)1/1 / 48"},
        // JPEG: room for the library's largest frame slot.
        {camera(1280, 720, 1, 3), kDefault,
         "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)0/1 / 921600"},
        {camera(100, 3, 1, 3), kDefault, "image/jpeg, width=(int)100, height=(int)3, framerate=(fraction)0/1 / 1024"},
        {camera(100, 3, 1, 3), CORVIDA_LAYOUT_GREY, "none"},
        {camera(15, 16, 1, 1), kDefault, "none"},            // 4:2:2 of an odd width
        {camera(16, 16, 1, 0), CORVIDA_LAYOUT_YUYV, "none"}, // one byte per pixel is not 4:2:2
        {camera(16, 16, 1, 0), CORVIDA_LAYOUT_PAIR_STACKED, "none"},
        {camera(16, 16, 1, 0), CORVIDA_LAYOUT_COUNT, "none"},
        {camera(16, 16, 1, 7), kDefault, "none"},
        {camera(16, 16, 1, 8), kDefault, "none"},
        {camera(0, 16, 1, 0), kDefault, "none"},
        {camera(16, 0, 1, 0), kDefault, "none"},
        {camera(16, 16, 3, 0), kDefault, "none"},
        // Frames the camera's sizes cannot hold.
        {camera(65535, 32769, 2, 0), kDefault, "none"},
        {camera(65535, 65535, 2, 3), kDefault, "none"},
    };
    for (const auto& c : cases) {
        // Names the input of a failing case; the comparison alone would show just the two strings,
        // and many cases expect the same "none".
        SCOPED_TRACE(std::to_string(c.cfg.width) + "x" + std::to_string(c.cfg.height) + " bpp " +
                     std::to_string(c.cfg.bytes_per_pixel) + " mode " + std::to_string(c.cfg.format_mode) + " layout " +
                     std::to_string(c.layout));
        EXPECT_EQ(capsOf(c.cfg, c.layout), c.caps);
    }
}

// The rate of the caps: the property, the configuration, the measurement,
// in that order (the measurement is the SDK's, tests/foundation).
TEST(GstFormat, FrameRates)
{
    const auto chosen = [](gint pn, gint pd, guint32 cn, guint32 cd, gint mn, gint md) {
        gint n = -1, d = -1;
        const gboolean known = corvida_choose_rate(pn, pd, cn, cd, mn, md, &n, &d);
        return std::to_string(known) + ":" + std::to_string(n) + "/" + std::to_string(d);
    };
    EXPECT_EQ(chosen(25, 1, 30, 1, 60, 1), "1:25/1");
    EXPECT_EQ(chosen(0, 1, 30000, 1001, 60, 1), "1:30000/1001");
    EXPECT_EQ(chosen(0, 1, 0, 1, 60, 1), "1:60/1");
    EXPECT_EQ(chosen(0, 1, 0, 1, 0, 1), "0:0/1");
    EXPECT_EQ(chosen(0, 1, 0x80000000u, 1, 0, 1), "0:0/1"); // does not fit a GStreamer fraction
}

// Flattens the parser's result to "name=value" items joined by "|", or to "error: " and the
// message, so that one table can hold both outcomes.
std::string parsed(const char* text)
{
    gchar* error = nullptr;
    GArray* settings = corvida_parse_controls(text, &error);
    // A null array is the sign of failure, and the message then belongs to the caller. Text
    // without any setting is no failure: it gives an array of length 0 and so an empty string
    // here.
    if (settings == nullptr) {
        std::string result = std::string("error: ") + error;
        g_free(error);
        return result;
    }
    EXPECT_EQ(error, nullptr);
    std::string result;
    for (guint i = 0; i < settings->len; ++i) {
        // Refers to the array's own element, so the name is copied into the result before the
        // array is released below.
        const CorvidaControlSetting& s = g_array_index(settings, CorvidaControlSetting, i);
        result += std::string(i ? "|" : "") + s.name + "=" + std::to_string(s.value);
    }
    g_array_unref(settings);
    return result;
}

TEST(GstFormat, ControlsText)
{
    // Blanks around names and values are dropped but those inside a name stay, and 0x28 is read as
    // 2 x 16 + 8 = 40. Commas and semicolons both separate, and empty items between them are
    // skipped. The twenty nines exceed any 64-bit integer, so they must be reported and not
    // clipped.
    const struct {
        const char* text;
        const char* settings;
    } cases[] = {
        {nullptr, ""},
        {"  ", ""},
        {"Gain=3", "Gain=3"},
        {" Test pattern = 0x28 ;Exposure=-5,, ", "Test pattern=40|Exposure=-5"},
        {"a=1,b=2;c=3", "a=1|b=2|c=3"},
        {"Gain", "error: \"Gain\" is not NAME=VALUE"},
        {"=5", "error: \"=5\" names no control"},
        {"Gain=", "error: the value of \"Gain\" is not a whole number: \"\""},
        {"Gain=12x", "error: the value of \"Gain\" is not a whole number: \"12x\""},
        {"Gain=99999999999999999999", "error: the value of \"Gain\" is not a whole number: \"99999999999999999999\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(parsed(c.text), c.settings);
    }
}

TEST(GstFormat, BufferTimes)
{
    // This is the largest 64-bit value, so it has to be recognised as "no previous buffer": taken
    // as a number, adding 1 would wrap to 0.
    const GstClockTime none = GST_CLOCK_TIME_NONE;
    // The expected time is running minus age, held between 0 and running, then raised to previous
    // + 1 if it is not already later. With 1000, 300 and 800 that is 700, raised to 801.
    const struct {
        GstClockTime running;
        gint64 age;
        GstClockTime previous;
        GstClockTime expected;
    } cases[] = {
        {1000, 0, none, 1000},    // taken now
        {1000, 300, none, 700},   // finished 300 ns ago
        {1000, -300, none, 1000}, // a capture "after" now: now
        {1000, 5000, none, 0},    // before the pipeline started
        {1000, 300, 800, 801},    // always after the previous buffer
        {1000, 0, 1000, 1001},    // also when both were taken at once
        {1000, 0, 999, 1000},     // 1 ns later is later
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvida_buffer_time(c.running, c.age, c.previous), c.expected)
            << c.running << " " << c.age << " " << c.previous;
}

// Times on a 30 fps grid (a period of 33 333 333 1/3 ns): jitter is taken
// out, lost frames leave their ticks empty, two frames never share a tick,
// and a stream the grid runs far ahead of starts it again.
TEST(GstFormat, GridTimes)
{
    const GstClockTime ms = GST_MSECOND;
    const struct {
        const char* what;
        std::vector<GstClockTime> in, out;
    } cases[] = {
        {"jitter", {1000 * ms, 1030 * ms, 1070 * ms, 1099 * ms}, {1000 * ms, 1033333333, 1066666667, 1100 * ms}},
        {"a lost frame", {0, 33 * ms, 100 * ms}, {0, 33333333, 100 * ms}},
        {"a burst", {0, 40 * ms, 41 * ms, 42 * ms, 75 * ms}, {0, 33333333, 66666667, 100 * ms, 133333333}},
        {"the board stood still", {0, 33 * ms, 500 * ms, 534 * ms}, {0, 33333333, 500 * ms, 533333333}},
    };
    for (const auto& c : cases) {
        CorvidaFrameGrid grid = {GST_CLOCK_TIME_NONE, 0, 0};
        std::vector<GstClockTime> out;
        for (GstClockTime t : c.in)
            out.push_back(corvida_grid_time(&grid, t, 30, 1));
        EXPECT_EQ(out, c.out) << c.what;
    }
    // 50 frames a second on a 30 fps grid: the grid runs ahead, by eight
    // periods at most, and its times still increase.
    CorvidaFrameGrid fast = {GST_CLOCK_TIME_NONE, 0, 0};
    GstClockTime previous = 0;
    for (GstClockTime t = 0; t < 2 * GST_SECOND; t += 20 * ms) {
        const GstClockTime out = corvida_grid_time(&fast, t, 30, 1);
        EXPECT_TRUE(t == 0 || out > previous) << t;
        EXPECT_LE(out, t + 9 * GST_SECOND / 30) << t;
        previous = out;
    }
    CorvidaFrameGrid grid = {GST_CLOCK_TIME_NONE, 0, 0};
    EXPECT_EQ(corvida_grid_time(&grid, 1234, 0, 1), 1234u); // no rate: as it is
}

} // namespace
