// The frame rate a client announces: the configured one, else measured on
// the stream's first frames and snapped to a standard rate.
#include "corvida/frame_rate.h"

#include "corvida/time_base.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace {

// Turns the time and counter samples of a stream's first frames into a frame rate given as a
// fraction. Corvida_rateSample makes one sample from a queued frame, and the caller collects these
// in arrival order for Corvida_chooseFrameRate. A configured rate is returned at once; otherwise
// the samples get frame indices, a line fitted through time over index gives the rate, and that is
// rounded to a presentable fraction. No state is kept between calls, so a caller told
// USB_CAMERA_NO_FRAME_YET can ask again with more samples.
struct Fraction {
    uint32_t num, den;
};

// Standard rates, in ascending order.
constexpr Fraction kStandardRates[] = {{1, 1},   {2, 1},   {3, 1},   {4, 1},   {5, 1},   {6, 1},   {15, 2},  {8, 1},
                                       {10, 1},  {12, 1},  {25, 2},  {15, 1},  {20, 1},  {24, 1},  {25, 1},  {30, 1},
                                       {40, 1},  {48, 1},  {50, 1},  {60, 1},  {72, 1},  {75, 1},  {90, 1},  {100, 1},
                                       {120, 1}, {144, 1}, {150, 1}, {180, 1}, {200, 1}, {240, 1}, {250, 1}, {300, 1}};
constexpr double kMaxRate = 1000;
constexpr double kWholeTolerance = 0.005;
// A counter step beyond this is a board that restarted, not lost frames.
constexpr uint32_t kMaxCounterStep = 1000;
// Samples looked at (the first ones); more add nothing to a start-up measurement.
constexpr uint32_t kMaxSamples = 256;

// Frame indices of the samples: counter steps when every sample has a
// counter that moves on, else time steps in units of the median spacing.
bool frameIndices(const CorvidaRateSample* samples, uint32_t count, int64_t* index)
{
    std::fill(index, index + count, 0);
    bool counters = true;
    for (uint32_t i = 0; i < count && counters; ++i)
        counters = samples[i].has_counter != 0;
    for (uint32_t i = 1; i < count && counters; ++i) {
        // Counters are compared modulo 65536, so a wrap from 65535 to 1 is a step of 2. A step
        // back from 10 to 9 becomes 65535 and fails the limit below.
        const uint32_t step = (samples[i].counter - samples[i - 1].counter) & 0xFFFFu;
        if (step == 0 || step > kMaxCounterStep)
            counters = false;
        else
            index[i] = index[i - 1] + step;
    }
    if (counters)
        return true;
    // Indices written before the counters were rejected are overwritten below; index[0] stays 0
    // either way.
    int64_t spacing[kMaxSamples];
    uint32_t spaced = 0;
    for (uint32_t i = 1; i < count; ++i) {
        const int64_t d = samples[i].time_ns - samples[i - 1].time_ns;
        if (d > 0)
            spacing[spaced++] = d;
    }
    if (spaced == 0)
        return false;
    // Only the middle element is needed, so a partial sort is enough. The median keeps a few long
    // gaps from stretching the unit.
    std::nth_element(spacing, spacing + spaced / 2, spacing + spaced);
    const double median = static_cast<double>(spacing[spaced / 2]);
    for (uint32_t i = 1; i < count; ++i) {
        const double d = static_cast<double>(samples[i].time_ns - samples[i - 1].time_ns);
        // With a median of 33 ms, a 66 ms gap advances the index by 2. The minimum of 1 keeps
        // indices rising when times repeat or step back.
        index[i] = index[i - 1] + std::max<int64_t>(1, std::llround(d / median));
    }
    return true;
}

// Frames per second from the slope of a least-squares line of time over
// frame index; 0 when the times do not rise.
double fittedRate(const CorvidaRateSample* samples, uint32_t count, const int64_t* index)
{
    double mean_k = 0, mean_t = 0;
    const double t0 = static_cast<double>(samples[0].time_ns);
    for (uint32_t i = 0; i < count; ++i) {
        mean_k += static_cast<double>(index[i]);
        mean_t += static_cast<double>(samples[i].time_ns) - t0;
    }
    mean_k /= count;
    mean_t /= count;
    double sum_kt = 0, sum_kk = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const double dk = static_cast<double>(index[i]) - mean_k;
        sum_kt += dk * (static_cast<double>(samples[i].time_ns) - t0 - mean_t);
        sum_kk += dk * dk;
    }
    if (sum_kk <= 0 || sum_kt <= 0)
        return 0;
    // The slope is nanoseconds per frame: 33333333 gives about 30 frames per second.
    return 1e9 / (sum_kt / sum_kk);
}

// Tries the nearest standard rate by relative error, then a whole number within 0.5 percent, then
// hundredths in lowest terms: a 7.25 that gets this far becomes 725/100, then 29/4.
Fraction snapped(double rate)
{
    const Fraction* best = nullptr;
    double best_error = 0;
    for (const Fraction& f : kStandardRates) {
        const double standard = double(f.num) / f.den;
        const double error = std::fabs(rate - standard) / standard;
        if (error * 1000 <= CORVIDA_RATE_TOLERANCE_PERMILLE && (best == nullptr || error < best_error)) {
            best = &f;
            best_error = error;
        }
    }
    if (best != nullptr)
        return *best;
    const double whole = std::floor(rate + 0.5);
    if (whole >= 1 && std::fabs(rate - whole) <= whole * kWholeTolerance)
        return {static_cast<uint32_t>(whole), 1};
    uint32_t num = static_cast<uint32_t>(std::llround(rate * 100));
    uint32_t den = 100;
    const uint32_t g = std::gcd(num, den);
    return {num / g, den / g};
}

} // namespace

extern "C" int Corvida_chooseFrameRate(uint32_t configured_num, uint32_t configured_den,
                                       const CorvidaRateSample* samples, uint32_t count, uint32_t* numerator,
                                       uint32_t* denominator)
{
    // Null samples are accepted with a count of 0, so a configured rate needs no measurement.
    if (numerator == nullptr || denominator == nullptr || (samples == nullptr && count != 0))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *numerator = 0;
    *denominator = 1;
    // Both parts must be nonzero; the fraction is passed on as given, neither reduced nor snapped.
    if (configured_num > 0 && configured_den > 0) {
        *numerator = configured_num;
        *denominator = configured_den;
        return USB_CAMERA_OK;
    }
    if (count < 3)
        return USB_CAMERA_NO_FRAME_YET;
    // The index and spacing arrays hold kMaxSamples entries, so this cap must come before they are
    // filled.
    if (count > kMaxSamples)
        count = kMaxSamples;
    int64_t index[kMaxSamples];
    if (!frameIndices(samples, count, index))
        return USB_CAMERA_NO_FRAME_YET;
    const double rate = fittedRate(samples, count, index);
    // Negated so that NaN fails too. It also rejects the 0 of a failed fit and rates that would
    // round to 0 hundredths.
    if (!(rate >= 0.005) || rate > kMaxRate)
        return USB_CAMERA_NO_FRAME_YET;
    const Fraction f = snapped(rate);
    if (f.num == 0)
        return USB_CAMERA_NO_FRAME_YET;
    *numerator = f.num;
    *denominator = f.den;
    return USB_CAMERA_OK;
}

extern "C" int Corvida_rateSample(void* handle, const CorvidaOutData* frame, CorvidaRateSample* sample)
{
    if (handle == nullptr || frame == nullptr || sample == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaRateSample s{};
    const int status = Corvida_frameHostTimeNs(handle, frame, &s.time_ns);
    if (status != USB_CAMERA_OK)
        return status;
    // A missing counter is no error: the sample stays usable by its time, but one such sample
    // makes frameIndices use times for the whole set.
    s.has_counter = Corvida_getFrameCounter(handle, frame, &s.counter) == USB_CAMERA_OK ? 1 : 0;
    if (s.has_counter == 0)
        s.counter = 0;
    *sample = s;
    return USB_CAMERA_OK;
}
