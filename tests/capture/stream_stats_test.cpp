// The statistics unit's rates: measured over windows of a second, early
// rates before the first full second, nothing from a window that spans a
// pause of capture, and a reset that starts over.
#include <gtest/gtest.h>

#include "capture/stream_stats.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kStart = 1000 * kMs; // any monotonic time but 0

struct Stats {
    corvida::StreamStats unit;
    // `frames` frames of 1000 bytes delivered, then the rates updated at `at`.
    void deliver(uint64_t frames, int64_t at)
    {
        unit.frames_delivered.fetch_add(frames);
        unit.bytes_received.fetch_add(frames * 1000);
        unit.updateRates(at);
    }
    CorvidaStats read(int64_t at) const
    {
        CorvidaStats out{};
        unit.read(out, at);
        return out;
    }
};

} // namespace

TEST(StreamStatsRates, WindowsOfASecondWithEarlyRatesFirst)
{
    Stats stats;
    stats.unit.updateRates(kStart); // the first window opens
    stats.deliver(2, kStart + 50 * kMs);
    EXPECT_EQ(0.0, stats.read(kStart + 50 * kMs).frames_per_second) << "no rate from the first 100 ms";
    stats.deliver(3, kStart + 250 * kMs);
    EXPECT_DOUBLE_EQ(20.0, stats.read(kStart + 250 * kMs).frames_per_second) << "5 frames in 250 ms";
    stats.deliver(5, kStart + 1000 * kMs);
    CorvidaStats full = stats.read(kStart + 1000 * kMs);
    EXPECT_DOUBLE_EQ(10.0, full.frames_per_second);
    EXPECT_DOUBLE_EQ(10000.0, full.bytes_per_second);
    // The second window publishes only once it is full.
    stats.deliver(30, kStart + 1500 * kMs);
    EXPECT_DOUBLE_EQ(10.0, stats.read(kStart + 1500 * kMs).frames_per_second);
    stats.deliver(0, kStart + 2000 * kMs);
    EXPECT_DOUBLE_EQ(30.0, stats.read(kStart + 2000 * kMs).frames_per_second);
    // Rates not renewed for more than two seconds read as none.
    EXPECT_EQ(0.0, stats.read(kStart + 4500 * kMs).frames_per_second);
}

TEST(StreamStatsRates, APauseOfCaptureMeasuresNothingAndAResetStartsOver)
{
    Stats stats;
    stats.unit.updateRates(kStart);
    stats.deliver(10, kStart + 1000 * kMs);
    // Capture paused for five seconds: that window is no rate of 100 frames.
    stats.deliver(100, kStart + 6000 * kMs);
    EXPECT_EQ(0.0, stats.read(kStart + 6000 * kMs).frames_per_second);
    stats.deliver(20, kStart + 7000 * kMs);
    EXPECT_DOUBLE_EQ(20.0, stats.read(kStart + 7000 * kMs).frames_per_second);

    stats.unit.countDrop(stats.unit.dropped_cut, 3);
    stats.unit.countDeviceError(-4);
    CorvidaStats counted = stats.read(kStart + 7000 * kMs);
    EXPECT_EQ(3u, counted.dropped_cut);
    EXPECT_EQ(3u, counted.frames_dropped);
    EXPECT_EQ(1u, counted.transfers_failed);
    EXPECT_EQ(-4, counted.last_device_error);

    stats.unit.reset();
    CorvidaStats after = stats.read(kStart + 7000 * kMs);
    EXPECT_EQ(0u, after.frames_delivered);
    EXPECT_EQ(0u, after.frames_dropped);
    EXPECT_EQ(0.0, after.frames_per_second);
    // The counts after the reset are measured from it, not from the old window.
    stats.deliver(4, kStart + 7100 * kMs);
    stats.deliver(4, kStart + 7400 * kMs);
    EXPECT_NEAR(4 / 0.3, stats.read(kStart + 7400 * kMs).frames_per_second, 1e-9);
}
