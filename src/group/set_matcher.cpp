// Frame-set matching over host times and trigger numbers.
#include "group/set_matcher.h"

namespace corvida::group {

MatchStep matchByTime(const std::vector<std::optional<int64_t>>& heads, int64_t tolerance_ns)
{
    if (heads.empty())
        return {};
    for (uint32_t c = 0; c < heads.size(); ++c) {
        if (!heads[c])
            return {MatchStep::Kind::Wait, c};
    }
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
    for (uint32_t c = 0; c < keys.size(); ++c) {
        for (uint32_t o = 0; o < keys.size(); ++o) {
            if (*keys[c] < *keys[o])
                return {MatchStep::Kind::Drop, c};
        }
    }
    return {MatchStep::Kind::Emit, 0};
}

void PeriodEstimate::add(int64_t delta)
{
    if (delta <= 0)
        return;
    if (period_ == 0) {
        period_ = delta;
        return;
    }
    if (delta * 2 > period_ * 3) {
        // Frames missing in between; but a run of long intervals means the
        // first estimate was short (a burst at start): start over.
        if (++long_runs_ < 4)
            return;
        period_ = delta;
        long_runs_ = 0;
        return;
    }
    long_runs_ = 0;
    // A slow average: one late frame moves it little.
    period_ += (delta - period_) / 8;
}

void PeriodEstimate::observe(int64_t time_ns)
{
    if (have_last_)
        add(time_ns - last_);
    last_ = time_ns;
    have_last_ = true;
}

void PeriodEstimate::seed(int64_t first_ns, int64_t second_ns)
{
    if (period_ == 0)
        add(second_ns - first_ns);
}

} // namespace corvida::group
