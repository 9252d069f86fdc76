#include <gtest/gtest.h>

#include "group/set_matcher.h"

using corvida::group::matchByTime;
using corvida::group::matchByTrigger;
using corvida::group::MatchStep;
using corvida::group::PeriodEstimate;
using Kind = MatchStep::Kind;

namespace {

constexpr int64_t kMs = 1000000;

TEST(SetMatcher, ByTime)
{
    struct Case {
        const char* what;
        std::vector<std::optional<int64_t>> heads;
        int64_t tolerance;
        Kind kind;
        uint32_t camera;
    } cases[] = {
        {"all within", {100 * kMs, 105 * kMs, 98 * kMs}, 16 * kMs, Kind::Emit, 0},
        {"exactly the tolerance apart", {100 * kMs, 116 * kMs}, 16 * kMs, Kind::Emit, 0},
        {"one too old", {100 * kMs, 117 * kMs}, 16 * kMs, Kind::Drop, 0},
        {"the oldest goes first", {110 * kMs, 150 * kMs, 90 * kMs}, 16 * kMs, Kind::Drop, 2},
        {"a camera without a frame", {100 * kMs, std::nullopt, 90 * kMs}, 16 * kMs, Kind::Wait, 1},
        {"one camera", {5}, 0, Kind::Emit, 0},
    };
    for (const Case& c : cases) {
        const MatchStep step = matchByTime(c.heads, c.tolerance);
        EXPECT_EQ(c.kind, step.kind) << c.what;
        if (c.kind != Kind::Emit) {
            EXPECT_EQ(c.camera, step.camera) << c.what;
        }
    }
}

TEST(SetMatcher, ByTrigger)
{
    EXPECT_EQ(Kind::Emit, matchByTrigger({3, 3, 3, 3}).kind);
    // Camera 1 lost trigger 3's frame: the others' frames of 3 go.
    const MatchStep step = matchByTrigger({3, 4, 3});
    EXPECT_EQ(Kind::Drop, step.kind);
    EXPECT_EQ(0u, step.camera);
    const MatchStep wait = matchByTrigger({3, std::nullopt});
    EXPECT_EQ(Kind::Wait, wait.kind);
    EXPECT_EQ(1u, wait.camera);
}

TEST(SetMatcher, PeriodSkipsGapsAndRecoversFromABurst)
{
    PeriodEstimate period;
    const int64_t frame = 33 * kMs;
    int64_t t = 0;
    for (int i = 0; i < 10; ++i, t += frame)
        period.observe(t);
    EXPECT_EQ(frame, period.period());
    period.observe(t + frame); // one frame lost in between
    EXPECT_EQ(frame, period.period());

    // Frames back to back at the start, then the real pace.
    PeriodEstimate burst;
    t = 0;
    for (int i = 0; i < 3; ++i, t += kMs)
        burst.observe(t);
    for (int i = 0; i < 40; ++i) {
        t += frame;
        burst.observe(t);
    }
    EXPECT_NEAR(double(frame), double(burst.period()), double(kMs));

    PeriodEstimate seeded;
    seeded.seed(10 * kMs, 10 * kMs + frame);
    EXPECT_EQ(frame, seeded.period());
}

TEST(SetMatcher, PeriodFromFrameCountersIgnoresBurstsAndLosses)
{
    // A slow host takes frames in bursts, several stamped alike, and some
    // are lost; the counter says how many frame times lay between.
    PeriodEstimate period;
    const int64_t frame = 33 * kMs;
    int64_t n = 0; // frames the board made
    for (int i = 0; i < 200; ++i) {
        const int64_t stamped = (n / 4) * 4 * frame;             // four frames to a burst
        period.observe(stamped, int32_t((0xFFF0 + n) & 0xFFFF)); // wraps on the way
        n += i % 7 == 0 ? 2 : 1;
    }
    EXPECT_NEAR(double(frame), double(period.period()), double(frame) * 0.1);
    PeriodEstimate seeded;
    seeded.seed(0, 2 * frame, 10, 12); // a frame lost between the two
    EXPECT_EQ(frame, seeded.period());
    PeriodEstimate apart; // without counters: the places in the queue
    apart.seed(0, 3 * frame, -1, -1, 3);
    EXPECT_EQ(frame, apart.period());
    PeriodEstimate alike; // frames of a burst stamped alike give nothing
    alike.seed(5 * frame, 5 * frame, 1, 2);
    EXPECT_EQ(0, alike.period());
}

} // namespace
