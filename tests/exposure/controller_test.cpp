// The exposure controller against a model sensor (a delay of N frames, a
// scene whose mean saturates like a gradient's), and the meter on raw data.
#include "exposure/exposure_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

using namespace corvida;

namespace {

// Mean of a scene whose pixels spread evenly from 0 to twice `linear`,
// each saturating at 1.
double saturating_mean(double linear) { return 2 * linear <= 1 ? linear : 1 - 1 / (8 * linear); }

struct Sensor {
    uint32_t delay;        // a write shows in the delay-th frame after it
    double light;          // scene mean at exposure 256, gain 16
    std::deque<double> in; // exposure x gain of the frames to come
    double level(double exposure, double gain)
    {
        in.push_back(exposure * gain / (256.0 * 16.0));
        while (in.size() > delay)
            in.pop_front();
        return saturating_mean(in.front() * light);
    }
};

struct Loop {
    std::vector<double> levels; // every frame's level
    ExposureController c;
};

// Runs `frames` frames; light changes by `steps` (frame -> factor).
void run(Loop& r, Sensor& s, int frames, std::vector<std::pair<int, double>> steps = {})
{
    for (int f = 0; f < frames; ++f) {
        for (auto [at, factor] : steps)
            if (at == int(r.levels.size()))
                s.light *= factor;
        const double level = s.level(r.c.exposure(), r.c.gain());
        r.levels.push_back(level);
        r.c.step(level);
    }
}

// Frames from `from` until the level is within 10 % of the target, the
// largest overshoot after `from` (fraction of the target), and whether the
// last 100 frames stay within 3 %.
struct Figures {
    int settle = -1;
    double overshoot = 0;
    bool steady = false;
};

Figures figures(const Loop& r, size_t from, double target, bool rising)
{
    Figures f;
    for (size_t i = from; i < r.levels.size(); ++i) {
        if (f.settle < 0 && std::fabs(r.levels[i] / target - 1) <= 0.10)
            f.settle = int(i - from);
        const double over = rising ? r.levels[i] / target - 1 : 1 - r.levels[i] / target;
        f.overshoot = std::max(f.overshoot, over);
    }
    f.steady = true;
    for (size_t i = r.levels.size() - 100; i < r.levels.size(); ++i)
        f.steady = f.steady && std::fabs(r.levels[i] / target - 1) <= 0.03;
    return f;
}

const ControlRange kExposure{1, 1000, 1, 256};
const ControlRange kGain{0, 63, 1, 16};

} // namespace

// From a dark start and after each light step (darker, brighter, x10):
// within 10 % in 12 frames, overshoot at most 15 %, then steady.
TEST(ExposureController, ConvergesWithoutHuntingForEachDelayAndStep)
{
    struct Case {
        const char* name;
        uint32_t sensor_delay;
        uint32_t loop_delay;
        double start_light;
        double step; // light factor at frame 150
    };
    // Light 1 gives a level of 0.24 at the default values; the controls
    // reach 0.0039 to 15.4 times that.
    const Case cases[] = {
        {"dark start, delay 1, then x10", 1, 1, 0.15, 10},
        {"dark start, delay 2, then darker", 2, 2, 0.3, 0.5},
        {"dark start, delay 3, then x10", 3, 3, 0.15, 10},
        {"loop delay above the sensor's, then /10", 1, 3, 2, 0.1},
        {"sensor one frame slower than the loop thinks", 3, 2, 0.2, 10},
        {"bright start, then darker", 2, 2, 4, 0.25},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ExposureTuning t;
        t.delay = k.loop_delay;
        Loop r;
        r.c.configure(kExposure, &kGain, t, 256, 16);
        Sensor s{k.sensor_delay, k.start_light * 0.24, {}};
        run(r, s, 150);
        Figures start = figures(r, 0, t.target, k.start_light < 1.6);
        EXPECT_GE(start.settle, 0);
        EXPECT_LE(start.settle, 12);
        EXPECT_LE(start.overshoot, 0.15);
        EXPECT_TRUE(start.steady);
        run(r, s, 150, {{150, k.step}});
        Figures after = figures(r, 150, t.target, k.step < 1);
        EXPECT_GE(after.settle, 0);
        EXPECT_LE(after.settle, 12);
        EXPECT_LE(after.overshoot, 0.15);
        EXPECT_TRUE(after.steady);
        EXPECT_TRUE(r.c.converged());
        // Exposure first: gain leaves its floor only with exposure at its top.
        if (r.c.gain() > kGain.floor) {
            EXPECT_EQ(r.c.exposure(), kExposure.max);
        }
    }
}

TEST(ExposureController, AtTheLimitsReportsThemAndStaysPut)
{
    struct Case {
        const char* name;
        double light;
        uint32_t limits;
        double exposure, gain;
    };
    const Case cases[] = {
        {"too dark", 0.001, kExposureAtMax | kGainAtMax, 1000, 63},
        {"too bright", 4000, kExposureAtMin | kGainAtMin, 1, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Loop r;
        r.c.configure(kExposure, &kGain, ExposureTuning{}, 256, 16);
        Sensor s{2, k.light * 0.24, {}};
        run(r, s, 60);
        EXPECT_EQ(r.c.limits(), k.limits);
        EXPECT_FALSE(r.c.converged());
        EXPECT_EQ(r.c.exposure(), k.exposure);
        EXPECT_EQ(r.c.gain(), k.gain);
        // Staying put: no frame asks for a change.
        for (int f = 0; f < 20; ++f)
            EXPECT_FALSE(r.c.step(s.level(r.c.exposure(), r.c.gain())));
    }
}

TEST(ExposureController, StepsFlickerAndNoGain)
{
    ExposureTuning t;
    t.flicker_step = 100; // exposure in whole mains periods
    Loop r;
    const ControlRange exposure{1, 1000, 3, 256};
    r.c.configure(exposure, &kGain, t, 256, 16);
    Sensor s{2, 0.05, {}};
    run(r, s, 80);
    EXPECT_TRUE(r.c.converged());
    EXPECT_EQ(std::fmod(r.c.exposure(), 100.0), 0.0) << r.c.exposure();
    EXPECT_EQ(std::fmod(r.c.gain() - kGain.min, kGain.step), 0.0);
    // Without a gain control exposure does it alone, and says when it is
    // at the end of what it can do.
    Loop alone;
    alone.c.configure(kExposure, nullptr, ExposureTuning{}, 256, 0);
    Sensor dim{2, 0.02, {}};
    run(alone, dim, 60);
    EXPECT_EQ(alone.c.exposure(), kExposure.max);
    EXPECT_EQ(alone.c.gain(), 1);
    EXPECT_EQ(alone.c.limits(), kExposureAtMax | kGainAtMax);
}

TEST(ExposureMeter, MeanAndPercentileAtEveryDepthAndLayout)
{
    // A Bayer-like checkerboard of 10 and 30 (8-bit) or 1000 and 3000
    // (16-bit): odd strides see both.
    auto checker = [](uint32_t w, uint32_t h, uint32_t bytes, uint32_t a, uint32_t b) {
        std::vector<uint8_t> d(size_t(w) * h * bytes);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t v = (x + y) % 2 ? b : a;
                const size_t at = (size_t(y) * w + x) * bytes;
                d[at] = uint8_t(v);
                if (bytes == 2)
                    d[at + 1] = uint8_t(v >> 8);
            }
        return d;
    };
    struct Case {
        const char* name;
        uint32_t w, h, bytes, bits, a, b;
        double mean;
    };
    const Case cases[] = {
        {"8-bit small", 64, 32, 1, 8, 10, 30, 20.0 / 255},
        {"8-bit large", 1920, 1080, 1, 8, 10, 30, 20.0 / 255},
        {"12 bits in two bytes", 640, 480, 2, 12, 1000, 3000, 2000.0 / 4095},
        {"16-bit", 1920, 1080, 2, 16, 1000, 3000, 2000.0 / 65535},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> d = checker(k.w, k.h, k.bytes, k.a, k.b);
        MeterSpec meter;
        meter.width = k.w;
        meter.rows = k.h;
        meter.sample_bytes = k.bytes;
        meter.bits = k.bits;
        EXPECT_NEAR(measure_level(d.data(), d.size(), meter), k.mean, 0.01 * k.mean);
        meter.percentile = 90;
        EXPECT_NEAR(measure_level(d.data(), d.size(), meter), double(k.b) / ((1u << k.bits) - 1), 2e-3);
        meter.percentile = 10;
        EXPECT_NEAR(measure_level(d.data(), d.size(), meter), double(k.a) / ((1u << k.bits) - 1), 2e-3);
        EXPECT_EQ(measure_level(d.data(), d.size() - 1, meter), -1) << "a short frame is not measured";
    }
    // A region: the right half of a picture dark on the left, bright on the right.
    std::vector<uint8_t> halves(200 * 100);
    for (size_t i = 0; i < halves.size(); ++i)
        halves[i] = i % 200 < 100 ? 0 : 200;
    MeterSpec meter;
    meter.width = 200;
    meter.rows = 100;
    meter.roi[0] = 0.5;
    meter.roi[2] = 0.5;
    EXPECT_NEAR(measure_level(halves.data(), halves.size(), meter), 200.0 / 255, 1e-9);
    // 4:2:2: luma only (every other byte; chroma here is 255).
    std::vector<uint8_t> yuyv(64 * 8 * 2);
    for (size_t i = 0; i < yuyv.size(); ++i)
        yuyv[i] = i % 2 ? 255 : 51;
    meter = MeterSpec{};
    meter.width = 128;
    meter.rows = 8;
    meter.sample_stride = 2;
    EXPECT_NEAR(measure_level(yuyv.data(), yuyv.size(), meter), 0.2, 1e-9);
}
