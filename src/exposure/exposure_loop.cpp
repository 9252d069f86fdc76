#include "exposure/exposure_loop.h"

#include <algorithm>
#include <cmath>

namespace corvida {

namespace {

// The factor a level change is judged against: a level near 0 says little.
constexpr double kDarkest = 1e-4;
// Largest factor one change makes.
constexpr double kMaxRatio = 32;
// Extra frames waited for a change to show (frames in flight on the way).
constexpr uint32_t kMaxExtraWaits = 6;

} // namespace

void ExposureController::configure(const ControlRange& exposure, const ControlRange* gain, const ExposureTuning& tuning,
                                   double exposure_now, double gain_now)
{
    exposure_range_ = exposure;
    has_gain_ = gain != nullptr;
    gain_range_ = has_gain_ ? *gain : ControlRange{1, 1, 1, 1};
    // A gain floor of 0 would make the picture black: the lowest useful
    // gain is at least one step above nothing.
    if (gain_range_.floor <= 0)
        gain_range_.floor = std::max({gain_range_.min, gain_range_.step, 1.0});
    gain_range_.floor = std::clamp(gain_range_.floor, gain_range_.min, gain_range_.max);
    exposure_ = std::clamp(exposure_now, exposure_range_.min, exposure_range_.max);
    gain_ = has_gain_ ? std::clamp(gain_now, gain_range_.min, gain_range_.max) : 1;
    retune(tuning);
}

void ExposureController::retune(const ExposureTuning& tuning)
{
    tuning_ = tuning;
    tuning_.target = std::clamp(tuning_.target, 0.01, 0.99);
    converged_ = false;
    limits_ = 0;
    wait_ = 0;
    checking_ = false;
    extra_waits_ = 0;
}

double ExposureController::quantise(double value, const ControlRange& range) const
{
    const double step = range.step > 0 ? range.step : 1;
    double v = range.min + std::round((value - range.min) / step) * step;
    if (v > range.max)
        v -= step * std::ceil((v - range.max) / step);
    return std::clamp(v, range.min, range.max);
}

void ExposureController::allocate(double total, double& exposure, double& gain) const
{
    const double floor = has_gain_ ? gain_range_.floor : 1;
    double e = std::clamp(total / floor, exposure_range_.min, exposure_range_.max);
    if (tuning_.flicker_step > 0 && e >= tuning_.flicker_step) {
        // Whole flicker periods; the gain makes up the rest.
        const double periods = std::floor(e / tuning_.flicker_step);
        e = std::max(periods * tuning_.flicker_step, exposure_range_.min);
    }
    exposure = quantise(e, exposure_range_);
    gain = has_gain_ ? quantise(std::clamp(total / exposure, floor, gain_range_.max), gain_range_) : 1;
}

bool ExposureController::step(double level)
{
    level_ = level;
    if (level < 0)
        return false;
    if (wait_ > 0 && --wait_ > 0)
        return false;
    if (checking_) {
        // The first frame that should show the change: one made before the
        // write still shows the old level (frames on the way), so wait for
        // the change to show, a few frames at most.
        // Near saturation a change shows as a small move only.
        const double expected = std::log(applied_ratio_);
        const double seen = std::log(std::max(level, kDarkest) / std::max(level_before_, kDarkest));
        const double enough = std::min(0.5 * std::fabs(expected), level_before_ >= 0.85 ? 0.01 : 0.03);
        const bool shown = seen * expected > 0 && std::fabs(seen) >= enough;
        if (!shown && extra_waits_ < kMaxExtraWaits) {
            extra_waits_++;
            return false;
        }
        checking_ = false;
        extra_waits_ = 0;
    }
    const double error = level / tuning_.target - 1;
    if (converged_ && std::fabs(error) <= tuning_.reenter)
        return false;
    converged_ = false;
    if (std::fabs(error) <= tuning_.tolerance) {
        converged_ = true;
        limits_ = 0;
        return false;
    }
    double ratio = tuning_.target / std::max(level, kDarkest);
    // A picture deep in saturation hides most of its excess (its clipped
    // samples count as full scale): twice the step the level says. Chosen
    // so a large brightening takes two steps instead of four; a scene flat
    // at exactly full scale then lands below the target and comes back in
    // one linear step.
    if (level >= 0.95)
        ratio *= 0.5;
    ratio = std::clamp(ratio, 1 / kMaxRatio, kMaxRatio);
    const double total = exposure_ * gain_;
    double exposure = 0, gain = 0;
    allocate(total * ratio, exposure, gain);
    limits_ = 0;
    if (ratio > 1) {
        if (exposure >= exposure_range_.max)
            limits_ |= kExposureAtMax;
        if (!has_gain_ || gain >= gain_range_.max)
            limits_ |= kGainAtMax;
    } else {
        if (exposure <= exposure_range_.min)
            limits_ |= kExposureAtMin;
        if (!has_gain_ || gain <= gain_range_.floor)
            limits_ |= kGainAtMin;
    }
    if (exposure == exposure_ && gain == gain_)
        return false; // at a limit, or closer than one step: stay put
    previous_exposure_ = exposure_;
    previous_gain_ = gain_;
    applied_ratio_ = exposure * gain / total;
    level_before_ = level;
    exposure_ = exposure;
    gain_ = gain;
    wait_ = std::max<uint32_t>(tuning_.delay, 1);
    checking_ = true;
    extra_waits_ = 0;
    return true;
}

void ExposureController::revert()
{
    exposure_ = previous_exposure_;
    gain_ = previous_gain_;
    wait_ = 0;
    checking_ = false;
}

double measure_level(const uint8_t* data, size_t bytes, const MeterSpec& meter)
{
    if (data == nullptr || meter.width == 0 || meter.rows == 0 || meter.sample_bytes == 0 || meter.sample_stride == 0)
        return -1;
    const uint64_t needed = uint64_t(meter.width) * meter.rows * meter.sample_bytes;
    if (bytes < needed)
        return -1;
    auto span = [](double start, double size, uint32_t whole, uint32_t& first, uint32_t& count) {
        start = std::clamp(start, 0.0, 1.0);
        size = std::clamp(size, 0.0, 1.0 - start);
        first = std::min<uint32_t>(uint32_t(start * whole), whole - 1);
        count = std::max<uint32_t>(1, std::min<uint32_t>(uint32_t(std::lround(size * whole)), whole - first));
    };
    const uint32_t pixels_per_row = meter.width / meter.sample_stride;
    if (pixels_per_row == 0)
        return -1;
    uint32_t x0, nx, y0, ny;
    span(meter.roi[0], meter.roi[2], pixels_per_row, x0, nx);
    span(meter.roi[1], meter.roi[3], meter.rows, y0, ny);
    // About 64 x 64 pixels; odd strides reach both parities of a mosaic.
    auto stride = [](uint32_t n) {
        uint32_t s = std::max<uint32_t>(1, n / 64);
        return s > 1 && s % 2 == 0 ? s + 1 : s;
    };
    const uint32_t sx = stride(nx), sy = stride(ny);
    const uint32_t bits = std::clamp<uint32_t>(meter.bits, 1, meter.sample_bytes * 8);
    const uint32_t full = (1u << bits) - 1;
    constexpr uint32_t kBins = 1024;
    uint32_t histogram[kBins];
    const bool percentile = meter.percentile >= 0;
    if (percentile)
        std::fill(histogram, histogram + kBins, 0u);
    uint64_t sum = 0, count = 0;
    for (uint32_t y = y0; y < y0 + ny; y += sy) {
        const uint8_t* row = data + size_t(y) * meter.width * meter.sample_bytes;
        for (uint32_t x = x0; x < x0 + nx; x += sx) {
            const size_t at = (size_t(x) * meter.sample_stride + meter.sample_offset) * meter.sample_bytes;
            uint32_t v = meter.sample_bytes == 1 ? row[at] : uint32_t(row[at] | row[at + 1] << 8);
            v = std::min(v, full);
            sum += v;
            ++count;
            if (percentile)
                histogram[uint64_t(v) * (kBins - 1) / full]++;
        }
    }
    if (count == 0)
        return -1;
    if (!percentile)
        return double(sum) / double(count) / full;
    const uint64_t rank = uint64_t(std::ceil(std::min(meter.percentile, 100.0) / 100.0 * double(count)));
    uint64_t seen = 0;
    for (uint32_t b = 0; b < kBins; ++b) {
        seen += histogram[b];
        if (seen >= std::max<uint64_t>(rank, 1))
            return (b + 0.5) / kBins;
    }
    return 1;
}

} // namespace corvida
