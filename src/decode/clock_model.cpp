// Board clock to host time. A board either sets its clock to the host time
// of each synchronisation (it steps) or keeps its own clock and only records
// the pair (it runs free); what it does is learnt from its readings: each
// new reading is compared with what either behaviour predicts.
//   Steps: the reference is the host time handed over; the drift is measured
//          over each interval between two synchronisations.
//   Runs free: the reference and drift are a least-squares line through the
//          last readings, so offsets of any size are taken out.
#include "decode/clock_model.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvida {

namespace {

constexpr double kMaxDrift = 2e-3;            // crystals are far better than 2000 ppm
constexpr int64_t kMinStepInterval = 2000000; // 0.2 s: shorter intervals say little about drift
constexpr size_t kFreePoints = 32;

double clampRate(double rate) { return std::clamp(rate, 1.0 - kMaxDrift, 1.0 + kMaxDrift); }

} // namespace

void ClockModel::addSync(int64_t host_before, int64_t host_after, bool read_ok, int64_t board, int64_t sent,
                         bool sent_ok)
{
    ++syncs_;
    if (!read_ok) {
        // The board got a meaningless reading back; a board that steps took
        // the host time all the same.
        if (sent_ok && behaviour_ == Behaviour::Steps) {
            ref_host_ = sent;
            ref_board_ = sent;
            have_ref_ = true;
        }
        prev_sent_ = sent;
        prev_sent_ok_ = sent_ok && behaviour_ == Behaviour::Steps;
        return;
    }
    const int64_t host = host_before + (host_after - host_before) / 2;
    last_offset_ = board - host;
    if (have_prev_ && prev_sent_ok_) {
        const double free_guess = double(prev_.board) + double(host - prev_.host) * rate_;
        const double step_guess = double(prev_sent_) + double(host - prev_sent_) * rate_;
        behaviour_ = std::fabs(double(board) - step_guess) < std::fabs(double(board) - free_guess) ? Behaviour::Steps
                                                                                                   : Behaviour::Free;
    }
    if (behaviour_ == Behaviour::Steps) {
        free_points_.clear();
        const int64_t interval = host - prev_sent_;
        if (interval >= kMinStepInterval) {
            const double rate = clampRate(double(board - prev_sent_) / double(interval));
            rate_ = step_rates_++ == 0 ? rate : 0.7 * rate_ + 0.3 * rate;
        }
    } else {
        free_points_.push_back({host, board, host_after - host_before});
        if (free_points_.size() > kFreePoints)
            free_points_.pop_front();
        fitFree();
    }
    if (sent_ok && behaviour_ == Behaviour::Steps) {
        ref_host_ = sent;
        ref_board_ = sent;
    } else if (behaviour_ != Behaviour::Free) {
        ref_host_ = host;
        ref_board_ = board;
    }
    have_ref_ = true;
    have_prev_ = true;
    prev_ = {host, board};
    prev_sent_ = sent;
    prev_sent_ok_ = sent_ok;
}

void ClockModel::fitFree()
{
    // A reading that took long to arrive says little about when the board
    // took it: only those within twice the quickest one's time count.
    int64_t quickest = free_points_.front().round_trip;
    for (const Point& p : free_points_)
        quickest = std::min(quickest, p.round_trip);
    const int64_t limit = std::max<int64_t>(2 * quickest, quickest + 500); // 50 us of slack
    std::vector<Point> used;
    for (const Point& p : free_points_) {
        if (p.round_trip <= limit)
            used.push_back(p);
    }
    // Centred sums keep the arithmetic small: times are near 1.3e17 ticks.
    const Point origin = used.front();
    double mean_h = 0, mean_b = 0;
    for (const Point& p : used) {
        mean_h += double(p.host - origin.host);
        mean_b += double(p.board - origin.board);
    }
    const double n = double(used.size());
    mean_h /= n;
    mean_b /= n;
    double shh = 0, shb = 0;
    for (const Point& p : used) {
        const double dh = double(p.host - origin.host) - mean_h;
        const double db = double(p.board - origin.board) - mean_b;
        shh += dh * dh;
        shb += dh * db;
    }
    const double span = double(used.back().host - origin.host);
    if (used.size() >= 2 && span >= 1e6 && shh > 0)
        rate_ = clampRate(shb / shh);
    ref_host_ = origin.host + int64_t(std::llround(mean_h));
    ref_board_ = origin.board + int64_t(std::llround(mean_b));
}

int64_t ClockModel::toHost(int64_t board) const
{
    return ref_host_ + int64_t(std::llround(double(board - ref_board_) / rate_));
}

} // namespace corvida
