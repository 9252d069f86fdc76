// Frame-set matching over host times and trigger numbers.
#include "group/set_matcher.h"

#include <algorithm>
#include <vector>

namespace corvida::group {

MatchStep matchByTime(const std::vector<std::optional<int64_t>>& heads, int64_t tolerance_ns)
{
    if (heads.empty())
        return {};
    for (uint32_t c = 0; c < heads.size(); ++c) {
        if (!heads[c])
            return {MatchStep::Kind::Wait, c};
    }
    // Strict comparisons keep the lowest index on ties. With heads 100, 130, 105 and tolerance 20
    // the spread is 30, so camera 0 is dropped.
    uint32_t newest = 0, oldest = 0;
    for (uint32_t c = 1; c < heads.size(); ++c) {
        if (*heads[c] > *heads[newest])
            newest = c;
        if (*heads[c] < *heads[oldest])
            oldest = c;
    }
    if (*heads[newest] - *heads[oldest] > tolerance_ns)
        return {MatchStep::Kind::Drop, oldest};
    return {MatchStep::Kind::Emit, 0};
}

MatchStep matchByTrigger(const std::vector<std::optional<uint64_t>>& keys)
{
    for (uint32_t c = 0; c < keys.size(); ++c) {
        if (!keys[c])
            return {MatchStep::Kind::Wait, c};
    }
    // A key below any other is enough to drop, and the first such camera is returned: keys 5, 3, 7
    // drop camera 0, though camera 1 holds the lowest.
    for (uint32_t c = 0; c < keys.size(); ++c) {
        for (uint32_t o = 0; o < keys.size(); ++o) {
            if (*keys[c] < *keys[o])
                return {MatchStep::Kind::Drop, c};
        }
    }
    return {MatchStep::Kind::Emit, 0};
}

namespace {

constexpr size_t kWindow = 64;

} // namespace

void PeriodEstimate::restart()
{
    // period_ is kept, so the old estimate serves until new frames replace it, and seed() has no
    // effect once it is non-zero.
    window_.clear();
    last_counter_ = -1;
}

void PeriodEstimate::observe(int64_t time_ns, int32_t counter)
{
    int64_t frame = -1;
    if (counter >= 0) {
        // 16-bit counters wrap; a step back or a jump of more than half the
        // range starts the window over (a restarted stream).
        if (last_counter_ >= 0) {
            // The mask undoes the wrap: 65534 to 1 gives step 3. A step back by 1 becomes 65535
            // and clears the window.
            const int64_t step = (counter - last_counter_) & 0xFFFF;
            if (step == 0 || step > 0x8000)
                window_.clear();
            unwrapped_ += step;
        }
        last_counter_ = counter;
        frame = unwrapped_;
    }
    window_.push_back({time_ns, frame});
    if (window_.size() > kWindow)
        window_.pop_front();
    update();
}

void PeriodEstimate::seed(int64_t first_ns, int64_t second_ns, int32_t first_counter, int32_t second_counter,
                          int positions)
{
    if (period_ != 0)
        return;
    int64_t frames = positions;
    // Two known counters replace the queue distance: 10 and 14, 40 ms apart, give a period of 10
    // ms even for neighbours in the queue.
    if (first_counter >= 0 && second_counter >= 0)
        frames = (second_counter - first_counter) & 0xFFFF;
    if (frames > 0 && frames < 0x8000 && second_ns > first_ns)
        period_ = (second_ns - first_ns) / frames;
}

void PeriodEstimate::update()
{
    if (window_.size() < 2)
        return;
    const Sample& first = window_.front();
    const Sample& last = window_.back();
    // With usable counters the median is never tried; if the times do not advance, the old period
    // stays.
    if (first.frame >= 0 && last.frame > first.frame) {
        if (last.time > first.time)
            period_ = (last.time - first.time) / (last.frame - first.frame);
        return;
    }
    std::vector<int64_t> deltas;
    for (size_t i = 1; i < window_.size(); ++i)
        deltas.push_back(window_[i].time - window_[i - 1].time);
    // One long gap hardly matters: intervals 10, 10, 50 give 10. An even count takes the upper
    // middle value.
    std::nth_element(deltas.begin(), deltas.begin() + long(deltas.size() / 2), deltas.end());
    if (deltas[deltas.size() / 2] > 0)
        period_ = deltas[deltas.size() / 2];
}

} // namespace corvida::group
