// Board clock to host time. A board either sets its clock to the host time
// of each synchronisation (it steps) or keeps its own clock and only records
// the pair (it runs free). Both are modelled from the readings, and each
// new reading is first predicted by both: the one that predicts better
// serves.
//   Runs free: a line through (host time, board reading) gives drift and
//          offset, whatever the size of the offset.
//   Steps: after an interval i since the board took the host time, it reads
//          offset = i * drift - latency (the request reached it late). Over
//          intervals of about a second the drift (at most a few hundred
//          microseconds) cannot be told from the latency's own variation:
//          the model takes the average offset as the latency and a rate of
//          1, so a frame's time is off by at most drift * 1 s.
#include "decode/clock_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvida {

namespace {

// Crystals are far better than 2000 ppm: a steeper line through readings
// close together is their jitter. Readings spread over seconds (RMS) tell
// the board's own rate to well within that, whatever it is (a clock of
// another nominal rate, a bad crystal), up to 10 %.
constexpr double kMaxDrift = 2e-3;
constexpr double kMaxMeasuredDrift = 0.1;
constexpr double kMeasuredSpread = 2e7; // 2 s
constexpr size_t kPoints = 32;
constexpr int64_t kMaxLatency = 500000; // 50 ms

double clampRate(double rate, double spread)
{
    const double bound = spread >= kMeasuredSpread ? kMaxMeasuredDrift : kMaxDrift;
    return std::clamp(rate, 1.0 - bound, 1.0 + bound);
}

} // namespace

ClockModel::Line ClockModel::fit(const std::deque<Point>& points, double min_spread)
{
    Line line;
    if (points.empty())
        return line;
    // A reading that took long to arrive says little about when the board
    // took it: only those within twice the quickest one's time count.
    int64_t quickest = points.front().round_trip;
    for (const Point& p : points)
        quickest = std::min(quickest, p.round_trip);
    const int64_t limit = std::max<int64_t>(2 * quickest, quickest + 500); // 50 us of slack
    std::vector<Point> used;
    for (const Point& p : points) {
        if (p.round_trip <= limit)
            used.push_back(p);
    }
    // Centred sums keep the arithmetic small: times are near 1.3e17 ticks.
    const Point origin = used.front();
    double mean_x = 0, mean_y = 0;
    for (const Point& p : used) {
        mean_x += double(p.x - origin.x);
        mean_y += double(p.y - origin.y);
    }
    const double n = double(used.size());
    mean_x /= n;
    mean_y /= n;
    double sxx = 0, sxy = 0;
    for (const Point& p : used) {
        const double dx = double(p.x - origin.x) - mean_x;
        sxx += dx * dx;
        sxy += dx * (double(p.y - origin.y) - mean_y);
    }
    line.x = origin.x + int64_t(std::llround(mean_x));
    line.y = origin.y + int64_t(std::llround(mean_y));
    // A quick reading is placed within half its round trip: a slope across
    // readings whose spread is not large against that tells nothing a
    // crystal could do (on a busy host, the few quick readings may all be
    // the first ones, a tenth of a second apart).
    const double placed_within = double(limit) / 2;
    if (used.size() >= 2 && sxx / n >= min_spread * min_spread && placed_within <= kMaxDrift * std::sqrt(sxx / n)) {
        line.slope = sxy / sxx;
        line.spread = std::sqrt(sxx / n);
        line.sloped = true;
    }
    return line;
}

void ClockModel::addSync(int64_t host_before, int64_t host_after, bool read_ok, int64_t board, int64_t sent,
                         bool sent_ok)
{
    ++syncs_;
    if (read_ok) {
        const int64_t host = host_before + (host_after - host_before) / 2;
        const int64_t round_trip = host_after - host_before;
        last_offset_ = board - host;
        last_board_ = board;
        have_reading_ = true;
        // How well each model foresaw this reading.
        if (have_free_ && have_step_ && have_sent_) {
            const double free_guess = double(free_board_) + double(host - free_host_) * free_rate_;
            const double step_guess = double(last_sent_) + double(host - last_sent_ - step_latency_) * step_rate_;
            const double weight = judged_ < 4 ? 0.5 : 0.2;
            free_error_ += weight * (std::fabs(double(board) - free_guess) - free_error_);
            step_error_ += weight * (std::fabs(double(board) - step_guess) - step_error_);
            ++judged_;
        }
        free_points_.push_back({host, board, round_trip});
        if (free_points_.size() > kPoints)
            free_points_.pop_front();
        const Line free_line = fit(free_points_, 1e6); // 0.1 s
        if (free_line.sloped)
            free_rate_ = clampRate(free_line.slope, free_line.spread);
        free_host_ = free_line.x;
        free_board_ = free_line.y;
        have_free_ = true;
        if (have_sent_) {
            step_points_.push_back({host - last_sent_, board - host, round_trip});
            if (step_points_.size() > kPoints)
                step_points_.pop_front();
            // Its drift cannot be told from the request's varying delay over
            // intervals of about one second: the rate stays 1, and the
            // latency is what the readings show on average.
            const Line step_line = fit(step_points_, 1e12);
            const double latency = -double(step_line.y);
            step_latency_ = std::clamp<int64_t>(int64_t(std::llround(latency)), 0, kMaxLatency);
            have_step_ = true;
        }
        if (judged_ > 0)
            behaviour_ = step_error_ < free_error_ ? Behaviour::Steps : Behaviour::Free;
    }
    // A board that steps took this host time; when the request failed, the
    // next interval runs from the last time it did.
    if (sent_ok) {
        last_sent_ = sent;
        have_sent_ = true;
    }
    if (behaviour_ == Behaviour::Steps) {
        rate_ = step_rate_;
        ref_host_ = last_sent_ + step_latency_;
        ref_board_ = last_sent_;
        have_ref_ = true;
    } else if (have_free_) {
        rate_ = free_rate_;
        ref_host_ = free_host_;
        ref_board_ = free_board_;
        have_ref_ = true;
    }
    if (have_ref_ && have_reading_)
        last_offset_ = last_board_ - toHost(last_board_);
}

int64_t ClockModel::toHost(int64_t board) const
{
    return ref_host_ + int64_t(std::llround(double(board - ref_board_) / rate_));
}

} // namespace corvida
