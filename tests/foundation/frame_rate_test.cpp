// The frame-rate rule without a board: the configured rate wins, else the
// rate measured on frame times (and counters) snapped to a standard rate.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "corvida/frame_rate.h"

namespace {

// count frames at `rate`, each off by jitter_ns (alternating sign), with
// counters stepping by `step` (0: no counters); frames listed in `lost`
// are missing (their counters pass by).
std::vector<CorvidaRateSample> stream(double rate, int count, int64_t jitter_ns = 0, uint32_t first_counter = 0,
                                      bool counters = true, std::vector<int> lost = {})
{
    std::vector<CorvidaRateSample> samples;
    for (int n = 0; (int)samples.size() < count; ++n) {
        if (std::find(lost.begin(), lost.end(), n) != lost.end())
            continue;
        CorvidaRateSample s{};
        s.time_ns = 1700000000000000000 + std::llround(n * 1e9 / rate) + (n % 2 ? jitter_ns : -jitter_ns);
        s.has_counter = counters ? 1 : 0;
        s.counter = counters ? (first_counter + n) & 0xFFFF : 0;
        samples.push_back(s);
    }
    return samples;
}

struct RateCase {
    const char* what;
    uint32_t configured_num, configured_den;
    std::vector<CorvidaRateSample> samples;
    int status;
    uint32_t num, den;
};

TEST(FrameRate, ConfiguredElseMeasuredAndSnapped)
{
    const RateCase cases[] = {
        {"configured wins over any measurement", 30000, 1001, stream(25, 9), USB_CAMERA_OK, 30000, 1001},
        {"configured with no frames", 60, 1, {}, USB_CAMERA_OK, 60, 1},
        {"0/1 configured: measured", 0, 1, stream(30, 9), USB_CAMERA_OK, 30, 1},
        {"29.97 measured reads as 30", 0, 1, stream(30000.0 / 1001, 9), USB_CAMERA_OK, 30, 1},
        {"1 % fast still 30", 0, 1, stream(30.3, 9), USB_CAMERA_OK, 30, 1},
        {"60 with 1 ms of jitter (host stamps)", 0, 1, stream(60, 9, 1000000, 0, false), USB_CAMERA_OK, 60, 1},
        {"7.5 is standard", 0, 1, stream(7.5, 9), USB_CAMERA_OK, 15, 2},
        {"12.5 is standard", 0, 1, stream(12.5, 9), USB_CAMERA_OK, 25, 2},
        {"25 is not 24", 0, 1, stream(25, 9, 500000), USB_CAMERA_OK, 25, 1},
        {"a rate far from every standard: whole", 0, 1, stream(17, 9), USB_CAMERA_OK, 17, 1},
        {"else in hundredths", 0, 1, stream(33.33, 9), USB_CAMERA_OK, 3333, 100},
        {"counters across the wrap", 0, 1, stream(30, 9, 0, 65530), USB_CAMERA_OK, 30, 1},
        // Lost frames: counters count them as intervals; without counters
        // the spacing shows them.
        {"lost frames with counters", 0, 1, stream(30, 9, 0, 0, true, {2, 5, 6}), USB_CAMERA_OK, 30, 1},
        {"lost frames without counters", 0, 1, stream(30, 9, 0, 0, false, {3, 4}), USB_CAMERA_OK, 30, 1},
        {"two frames are too few", 0, 1, stream(30, 2), USB_CAMERA_NO_FRAME_YET, 0, 1},
        {"one time for all frames", 0, 1, stream(1e12, 9, 0, 0, false), USB_CAMERA_NO_FRAME_YET, 0, 1},
        {"faster than any board", 0, 1, stream(5000, 9), USB_CAMERA_NO_FRAME_YET, 0, 1},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t num = 99, den = 99;
        EXPECT_EQ(c.status, Corvida_chooseFrameRate(c.configured_num, c.configured_den, c.samples.data(),
                                                    (uint32_t)c.samples.size(), &num, &den));
        EXPECT_EQ(c.num, num);
        EXPECT_EQ(c.den, den);
    }
}

// A repeated counter (a board that restarted) is no step: the times decide.
// Bad arguments are refused.
TEST(FrameRate, RepeatedCounterAndBadArguments)
{
    std::vector<CorvidaRateSample> samples = stream(30, 9);
    std::vector<CorvidaRateSample> repeated = samples;
    repeated[4].counter = repeated[3].counter;
    uint32_t num = 0, den = 0;
    EXPECT_EQ(USB_CAMERA_OK, Corvida_chooseFrameRate(0, 0, repeated.data(), 9, &num, &den));
    EXPECT_EQ(30u, num);
    EXPECT_EQ(1u, den);
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_chooseFrameRate(0, 1, nullptr, 3, &num, &den));
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_chooseFrameRate(0, 1, samples.data(), 9, nullptr, &den));
}

} // namespace
