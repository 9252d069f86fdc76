// The exposure loop's pure parts: measuring a raw frame and deciding the
// next exposure and gain. No USB and no camera: tested with tables.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvida {

// Limits of one control, in its own units (values as Corvida_setCtrl takes
// them). `floor` is the lowest value the loop uses (gain: its unity).
struct ControlRange {
    double min = 0;
    double max = 0;
    double step = 1;
    double floor = 0;
};

struct ExposureTuning {
    double target = 0.4;     // level (fraction of full scale) to reach
    uint32_t delay = 2;      // a write shows in the delay-th frame after it
    double tolerance = 0.02; // converged within target x (1 +- tolerance)
    double reenter = 0.06;   // a converged loop acts again beyond this
    double flicker_step = 0; // exposure in whole multiples of this (0: off)
};

// Bits of ExposureController::limits().
enum : uint32_t {
    kExposureAtMax = 1, // brighter is wanted; exposure is at its maximum
    kExposureAtMin = 2, // darker is wanted; exposure is at its minimum
    kGainAtMax = 4,     // brighter is wanted; gain is at its maximum
    kGainAtMin = 8,     // darker is wanted; gain is at its floor
};

class ExposureController {
  public:
    // Limits (gain: has_gain false when the camera has no gain control) and
    // the values the controls have now.
    void configure(const ControlRange& exposure, const ControlRange* gain, const ExposureTuning& tuning,
                   double exposure_now, double gain_now);
    // Sets new tuning (target, delay ...) and forgets convergence, keeping
    // the values.
    void retune(const ExposureTuning& tuning);
    // One measured frame (level in 0..1). True when the controls are to be
    // set to exposure() and gain() now.
    bool step(double level);
    // A write did not happen (the control failed): back to the old values.
    void revert();
    // After a change: `frames` more frames were captured before it (their
    // bytes are on the way) and cannot show it.
    void hold(uint32_t frames) { wait_ += frames; }
    // `frames` frames passed unmeasured (several ended in one capture call):
    // they count toward the delay.
    void passed(uint32_t frames) { wait_ = wait_ > frames ? wait_ - frames : (wait_ > 0 ? 1 : 0); }

    double exposure() const { return exposure_; }
    double gain() const { return gain_; }
    bool converged() const { return converged_; }
    uint32_t limits() const { return limits_; }
    double level() const { return level_; }
    const ExposureTuning& tuning() const { return tuning_; }

  private:
    double quantise(double value, const ControlRange& range) const;
    // Exposure and gain whose product is `total` (exposure first).
    void allocate(double total, double& exposure, double& gain) const;

    ControlRange exposure_range_;
    ControlRange gain_range_;
    bool has_gain_ = false;
    ExposureTuning tuning_;
    double exposure_ = 0, gain_ = 1;
    double previous_exposure_ = 0, previous_gain_ = 1;
    double level_ = 0;
    bool converged_ = false;
    uint32_t limits_ = 0;
    // After a change: frames still to skip, the level before it and the
    // factor it should show, and extra frames waited for it to show.
    uint32_t wait_ = 0;
    bool checking_ = false;
    double level_before_ = 0;
    double applied_ratio_ = 1;
    uint32_t extra_waits_ = 0;
};

// How a raw frame is measured.
struct MeterSpec {
    uint32_t width = 0;           // samples per row
    uint32_t rows = 0;            // rows of samples
    uint32_t sample_bytes = 1;    // 1, or 2 (least significant byte first)
    uint32_t sample_stride = 1;   // samples between two pixels' (2: the luma of 4:2:2)
    uint32_t sample_offset = 0;   // first sample of a pixel (UYVY: 1)
    uint32_t bits = 8;            // full scale 2^bits - 1
    double roi[4] = {0, 0, 1, 1}; // x, y, width, height as fractions of the picture
    double percentile = -1;       // below 0: the mean; else 0..100
};

// The frame's level (0..1) by `meter`, from a grid of at most about 8 000
// pixels spread over the region (odd strides, so every colour of a Bayer
// mosaic counts). -1 when the frame is too short for the meter.
double measure_level(const uint8_t* data, size_t bytes, const MeterSpec& meter);

} // namespace corvida
