#include <gtest/gtest.h>

#include <cmath>

#include "decode/clock_model.h"

using corvida::ClockModel;

namespace {

constexpr int64_t kSecond = 10000000; // 100 ns ticks
constexpr int64_t kHostStart = 133500000000000000;

// A board clock: drift in ppm, the clock at host time kHostStart, and
// whether a synchronisation sets it to the host time handed over.
struct Board {
    double ppm;
    int64_t clock_at_start;
    bool steps;
    int64_t latency = 0; // host time until a synchronisation reaches the board
    int64_t base_host = kHostStart;
    int64_t base_clock = 0;

    int64_t at(int64_t host) const
    {
        return base_clock + int64_t(std::llround(double(host - base_host) * (1 + ppm * 1e-6)));
    }
    void sync(int64_t host)
    {
        if (steps) {
            base_host = host + latency;
            base_clock = host;
        }
    }
};

// Synchronises like a camera does: three times 0.1 s apart at open, then
// once a second; each reading takes round_trip ticks.
void run(ClockModel& model, Board& board, int seconds, int64_t round_trip)
{
    board.base_clock = board.clock_at_start;
    int64_t host = kHostStart;
    auto once = [&] {
        const int64_t reading = board.at(host + round_trip / 2);
        const int64_t sent = host + round_trip;
        board.sync(sent);
        model.addSync(host, host + round_trip, true, reading, sent, true);
    };
    for (int i = 0; i < 3; ++i, host += kSecond / 10)
        once();
    for (int s = 0; s < seconds; ++s, host += kSecond)
        once();
}

TEST(ClockModel, FreeRunningBoardWithOffsetAndDrift)
{
    struct Case {
        double ppm;
        int64_t offset;
    } cases[] = {{-100, 3 * kSecond}, {0, -2 * kSecond}, {50, kSecond / 2},
                 {100, -7 * kSecond}, {20000, kSecond},   // far beyond any crystal: measured, not clamped
                 {-20000, -kSecond},  {30, -kHostStart}}; // a clock counting from 0
    for (const Case& c : cases) {
        ClockModel model;
        Board board{c.ppm, kHostStart + c.offset, false};
        run(model, board, 20, 2000);
        EXPECT_EQ(ClockModel::Behaviour::Free, model.behaviour()) << c.ppm;
        EXPECT_NEAR(c.ppm, model.driftPpm(), 1.0) << c.ppm;
        // A frame stamped 0.8 s after the last synchronisation.
        const int64_t host = kHostStart + 22 * kSecond + 8 * kSecond / 10;
        EXPECT_NEAR(double(host), double(model.toHost(board.at(host))), 100.0) << c.ppm; // 10 us
        // The offset at the last synchronisation has grown by the drift
        // over the 19.3 s since the start.
        EXPECT_NEAR(double(c.offset) + c.ppm * 1e-6 * 19.3 * kSecond, double(model.offset()), 20.0) << c.ppm;
    }
}

TEST(ClockModel, BoardThatStepsToHostTime)
{
    ClockModel model;
    Board board{100, 0, true, 8000}; // counts from 0 at power-on; takes 0.8 ms to set
    run(model, board, 10, 2000);
    EXPECT_EQ(ClockModel::Behaviour::Steps, model.behaviour());
    EXPECT_EQ(0.0, model.driftPpm()); // not measurable over one-second steps
    // The 0.8 ms the board took to take the host time are taken out; the
    // drift leaves at most 100 us (1000 ticks) over a second.
    for (int64_t after : {kSecond / 10, 9 * kSecond / 10}) {
        const int64_t host = board.base_host + after;
        EXPECT_NEAR(double(host), double(model.toHost(board.at(host))), 1000.0) << after;
    }
}

// A busy host: the last reading takes 56 ms to arrive, the board answering
// only at its end. The offset stays where the quick readings put it, not
// half that round trip (28 ms) off.
TEST(ClockModel, ASlowLastReadingLeavesTheOffset)
{
    for (bool steps : {false, true}) {
        ClockModel model;
        Board board{500, kHostStart - 2 * kSecond, steps, 8000};
        run(model, board, 10, 2000);
        const int64_t truth = model.offset();
        const int64_t host = kHostStart + 103 * kSecond / 10; // a second after the last
        const int64_t slow = 560000;
        const int64_t reading = board.at(host + slow);
        model.addSync(host, host + slow, true, reading, host + slow, true);
        const double grown = steps ? 0.0 : 500e-6 * kSecond;                         // the drift over the second since
        EXPECT_NEAR(double(truth) + grown, double(model.offset()), 2000.0) << steps; // 0.2 ms
    }
}

// A busy host from the start: of the readings at open only the first and
// the third are quick (2 ms, the board answering late in one and early in
// the other); the rest take 50 ms. Two readings 0.2 s apart cannot tell a
// drift: the model keeps none rather than their jitter's slope, so a frame
// seconds later is placed within a millisecond, not 2000 ppm times the
// seconds off.
TEST(ClockModel, QuickReadingsCloseTogetherTellNoDrift)
{
    ClockModel model;
    Board board{0, kHostStart + 3 * kSecond, false};
    board.base_clock = board.clock_at_start;
    struct Reading {
        int64_t at;
        int64_t round_trip;
        double answered; // where in the round trip the board read its clock
    } readings[] = {{0, 20000, 0.9},
                    {kSecond / 10, 500000, 0.1},
                    {kSecond / 5, 20000, 0.1},
                    {12 * kSecond / 10, 500000, 0.1},
                    {22 * kSecond / 10, 500000, 0.1},
                    {32 * kSecond / 10, 500000, 0.1},
                    {42 * kSecond / 10, 500000, 0.1}};
    for (const Reading& r : readings) {
        const int64_t host = kHostStart + r.at;
        model.addSync(host, host + r.round_trip, true, board.at(host + int64_t(r.answered * double(r.round_trip))),
                      host + r.round_trip, true);
    }
    EXPECT_NEAR(0.0, model.driftPpm(), 100.0);
    const int64_t frame = kHostStart + 5 * kSecond;
    EXPECT_NEAR(double(frame), double(model.toHost(board.at(frame))), 10000.0); // 1 ms
}

TEST(ClockModel, FailedReadingsKeepTheModel)
{
    ClockModel model;
    EXPECT_FALSE(model.valid());
    model.addSync(kHostStart, kHostStart + 1000, false, 0, kHostStart + 1000, true);
    EXPECT_FALSE(model.valid()); // nothing known of the board yet
    Board board{0, kHostStart + kSecond, false};
    run(model, board, 3, 1000);
    const int64_t before = model.toHost(board.at(kHostStart + 5 * kSecond));
    model.addSync(kHostStart + 6 * kSecond, kHostStart + 6 * kSecond + 10, false, 0, 0, false);
    EXPECT_EQ(before, model.toHost(board.at(kHostStart + 5 * kSecond)));
}

} // namespace
