// The exposure loop of a camera: measures frames as they are committed and
// sets the controls after the capture call has decoded them (never from a
// USB completion), on the thread that captures.
#include "corvida/exposure.h"

#include <time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/bringup.h"
#include "corvida/status.h"
#include "exposure/exposure_loop.h"

namespace corvida {

// State of one camera's loop, shared by the capture thread and the callers of the API. The mutex
// guards the fields; mode is atomic as well, so that the capture path can see without locking that
// the loop is off.
struct CameraExposure {
    std::mutex mutex;
    std::atomic<uint32_t> mode{CORVIDA_AE_OFF};
    CorvidaExposureSettings settings{};
    // The names asked for and the functions found are kept apart: new names do not disturb a
    // running loop, which keeps using the functions found at its start.
    std::string exposure_name, gain_name; // as asked for; "" = the defaults
    std::string exposure_func, gain_func; // the controls found at the start
    ControlRange exposure_range, gain_range;
    bool has_gain = false;
    ExposureController controller;
    int32_t status = 0;
    uint64_t frames = 0, changes = 0, converged_frame = 0;
    // -1 means that nothing has been measured yet; a measured level is not negative.
    double level = -1;
    bool pending = false; // a measured frame waits for the loop
    double pending_level = -1;
    uint32_t pending_frames = 0; // frames measured since the loop's last step
    uint64_t cpu_ns = 0;         // measuring and deciding
    bool have_values = false;    // the loop set the controls before
    double exposure_value = 0, gain_value = 0;
};

namespace {

// Gives the CPU time of the calling thread, so waiting for a mutex is not counted. Two readings
// can be subtracted only when both come from the same thread.
uint64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// These values serve a new loop and a caller that asks without a handle. A gain_floor of -1 leaves
// the floor at the gain control's default value.
CorvidaExposureSettings defaultSettings()
{
    CorvidaExposureSettings s{};
    s.size = sizeof s;
    s.metering = CORVIDA_AE_METER_MEAN;
    s.target = 0.4;
    s.percentile = 50;
    s.roi_width = 1;
    s.roi_height = 1;
    s.delay_frames = 2;
    s.gain_floor = -1;
    s.tolerance = 0.02;
    s.reenter = 0.06;
    return s;
}

// Checks ranges only; the caller checks size. The comparisons are written so that a NaN in a
// floating-point field fails them. reenter may equal tolerance but not lie below it: the defaults
// 0.06 and 0.02 pass.
bool validSettings(const CorvidaExposureSettings& s)
{
    auto fraction = [](double v) { return v >= 0 && v <= 1; };
    return s.metering <= CORVIDA_AE_METER_PERCENTILE && s.target >= 0.01 && s.target <= 0.99 && s.percentile >= 0 &&
           s.percentile <= 100 && fraction(s.roi_x) && fraction(s.roi_y) && s.roi_width > 0 && s.roi_height > 0 &&
           fraction(s.roi_width) && fraction(s.roi_height) && s.delay_frames >= 1 && s.delay_frames <= 64 &&
           s.bits <= 16 && s.flicker_step >= 0 && s.tolerance > 0 && s.tolerance < 0.5 && s.reenter >= s.tolerance &&
           s.reenter < 1;
}

ExposureTuning tuningOf(const CorvidaExposureSettings& s)
{
    ExposureTuning t;
    t.target = s.target;
    t.delay = s.delay_frames;
    t.tolerance = s.tolerance;
    t.reenter = s.reenter;
    t.flicker_step = s.flicker_step;
    return t;
}

// Turns a registered control into a range the controller can use. A maximum below the minimum is
// raised to it, so 10 to 5 becomes the single value 10, and a step of 0 or less becomes 1.
ControlRange rangeOf(const Control& c)
{
    ControlRange r;
    r.min = double(c.min_value);
    r.max = double(std::max(c.max_value, c.min_value));
    r.step = c.step > 0 ? c.step : 1;
    r.floor = double(c.def_value);
    return r;
}

// strncpy writes no terminator when the name fills the space, so the last byte is set by hand. A
// field of 8 bytes keeps 7 characters; size must be at least 1.
void copyName(char* out, size_t size, const std::string& name)
{
    std::strncpy(out, name.c_str(), size - 1);
    out[size - 1] = '\0';
}

} // namespace

} // namespace corvida

using corvida::CameraExposure;

// Creates the loop on first use, once even when several threads ask together. The release store
// pairs with the acquire loads, so a thread that sees the pointer also sees the settings behind
// it.
CameraExposure* VxUsbCameraLib::exposureLoop()
{
    std::call_once(exposure_once, [this] {
        CameraExposure* ae = new CameraExposure();
        ae->settings = corvida::defaultSettings();
        exposure_loop.store(ae, std::memory_order_release);
    });
    return exposure_loop.load(std::memory_order_acquire);
}

// call_once does not run again, so after this call exposureLoop() makes no new loop. It belongs at
// the end of the camera's life, when no other thread still uses the pointer.
void VxUsbCameraLib::releaseExposureLoop() { delete exposure_loop.exchange(nullptr); }

// On the capture thread, as the frame is committed (its bytes are whole).
void VxUsbCameraLib::measureExposure(const CorvidaOutData& frame)
{
    CameraExposure* ae = exposure_loop.load(std::memory_order_acquire);
    // Costs one atomic read when the loop is off. A locked loop goes on, so that the reported
    // level keeps following the picture.
    if (ae == nullptr || ae->mode.load(std::memory_order_relaxed) == CORVIDA_AE_OFF)
        return;
    const uint64_t started = corvida::threadCpuNs();
    CorvidaPixelLayout layout{};
    if (frameLayout(&frame, &layout) != USB_CAMERA_OK || layout.layout == CORVIDA_LAYOUT_JPEG)
        return;
    std::lock_guard<std::mutex> lock(ae->mutex);
    const CorvidaExposureSettings& s = ae->settings;
    corvida::MeterSpec meter;
    meter.width = layout.frame_width;
    meter.rows = layout.frame_height;
    meter.sample_bytes = layout.sample_bytes;
    if (layout.layout == CORVIDA_LAYOUT_YUYV || layout.layout == CORVIDA_LAYOUT_UYVY) {
        // The luma of each pixel: every other byte.
        meter.width = layout.frame_width * 2;
        // Each pixel has two bytes here, so a row of 640 pixels is metered as 1280 bytes with a
        // stride of 2. Luma comes first in YUYV and second in UYVY.
        meter.sample_stride = 2;
        meter.sample_offset = layout.layout == CORVIDA_LAYOUT_UYVY ? 1 : 0;
    }
    const uint32_t configured = frame.cfg.bits_per_pixel;
    // The caller's bits win, then the configured depth if it fits the sample, then the full
    // sample. A depth of 12 in 2-byte samples gives 12; in 1-byte samples it cannot fit and 8 is
    // used.
    meter.bits = s.bits != 0                                                ? s.bits
                 : configured != 0 && configured <= layout.sample_bytes * 8 ? configured
                                                                            : layout.sample_bytes * 8;
    meter.roi[0] = s.roi_x;
    meter.roi[1] = s.roi_y;
    meter.roi[2] = s.roi_width;
    meter.roi[3] = s.roi_height;
    // -1 lies outside the 0 to 100 that validSettings() accepts, so it cannot be mistaken for a
    // percentile that was asked for.
    meter.percentile = s.metering == CORVIDA_AE_METER_PERCENTILE ? s.percentile : -1;
    const double level = corvida::measure_level(frame.data, frame.cfg.image_size, meter);
    ae->cpu_ns += corvida::threadCpuNs() - started;
    // A frame without a level is not counted and leaves an earlier level waiting. Its measuring
    // time has been added already.
    if (level < 0)
        return;
    ae->pending = true;
    // A newer frame replaces a level that the loop has not used yet; the count keeps track of how
    // many were measured meanwhile.
    ae->pending_level = level;
    ae->pending_frames++;
}

// After a capture call decoded: one step of the loop for the newest frame.
void VxUsbCameraLib::runExposureLoop()
{
    CameraExposure* ae = exposure_loop.load(std::memory_order_acquire);
    if (ae == nullptr || ae->mode.load(std::memory_order_relaxed) == CORVIDA_AE_OFF)
        return;
    std::lock_guard<std::mutex> lock(ae->mutex);
    if (!ae->pending)
        return;
    const uint64_t started = corvida::threadCpuNs();
    // Cleared at once, so that one measurement drives no more than one step, even if the next
    // capture call brings no new frame.
    ae->pending = false;
    // The controller learns first of the frames that were measured but replaced. With 3 pending, 2
    // are passed, frames grows by 2 and then by 1 for the newest. The count is at least 1 here, as
    // pending is set together with it.
    if (ae->pending_frames > 1)
        ae->controller.passed(ae->pending_frames - 1);
    ae->frames += ae->pending_frames - 1;
    ae->pending_frames = 0;
    ae->level = ae->pending_level;
    ae->frames++;
    const uint32_t mode = ae->mode.load(std::memory_order_relaxed);
    // When locked, the level and the frame count are brought up to date, but the controller takes
    // no step and the controls stay put.
    if (mode == CORVIDA_AE_LOCKED)
        return;
    // Read before the step, so that the end of this method can tell a fresh convergence from one
    // that already held.
    const bool was_converged = ae->controller.converged();
    const bool change = ae->controller.step(ae->level);
    // Taken before the controls are set, so the time spent in setCtrl is not part of cpu_ns.
    ae->cpu_ns += corvida::threadCpuNs() - started;
    if (change) {
        // A control is written when its value differs from the last one set, or when this loop has
        // set none yet. In that case both are written, since the real state of the camera is not
        // known.
        const double exposure = ae->controller.exposure(), gain = ae->controller.gain();
        int failed = 0;
        if (exposure != ae->exposure_value || !ae->have_values)
            failed |= setCtrl(ae->exposure_func.c_str(), int64_t(exposure), this);
        if (ae->has_gain && (gain != ae->gain_value || !ae->have_values))
            failed |= setCtrl(ae->gain_func.c_str(), int64_t(gain), this);
        if (failed != 0) {
            // The script logged why; the loop stays where the camera is.
            ae->status = CORVIDA_BRINGUP_SCRIPT_ERROR;
            ae->controller.revert();
        } else {
            // The new values are recorded only after the calls succeeded, so the next comparison
            // is against what the camera took. A failed change neither counts in changes nor holds
            // the controller.
            ae->status = 0;
            ae->exposure_value = exposure;
            ae->gain_value = gain;
            ae->have_values = true;
            ae->changes++;
            ae->controller.hold(framesOnTheWay());
        }
    }
    if (ae->controller.converged() && !was_converged)
        ae->converged_frame = ae->frames;
    // One shot: done once converged, or once it can go no further.
    if (mode == CORVIDA_AE_ONE_SHOT && (ae->controller.converged() || ae->controller.limits() != 0))
        ae->mode.store(CORVIDA_AE_LOCKED, std::memory_order_relaxed);
}

// Starts, locks or stops the loop. Starting looks up the controls, configures the controller and
// resets the counters; locking and stopping only retune it and change the mode, so its values
// remain for a later start.
int VxUsbCameraLib::setAutoExposure(uint32_t mode, double target)
{
    // A target of 0 keeps the current one, any other must lie between 0.01 and 0.99. So 0 is
    // accepted and 0.005 is refused.
    if (mode > CORVIDA_AE_ONE_SHOT || target < 0 || target > 0.99 || (target > 0 && target < 0.01))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CameraExposure* ae = exposureLoop();
    std::lock_guard<std::mutex> lock(ae->mutex);
    if (target > 0)
        ae->settings.target = target;
    const uint32_t old = ae->mode.load(std::memory_order_relaxed);
    if (mode == CORVIDA_AE_OFF || mode == CORVIDA_AE_LOCKED) {
        ae->controller.retune(corvida::tuningOf(ae->settings));
        // Locking a loop that is off leaves it off, as there is no running loop whose values could
        // be held.
        ae->mode.store(mode == CORVIDA_AE_LOCKED && old == CORVIDA_AE_OFF ? CORVIDA_AE_OFF : mode,
                       std::memory_order_relaxed);
        return USB_CAMERA_OK;
    }
    // JPEG frames hold compressed data and no samples to meter, and measureExposure() skips them;
    // a loop started on them would wait for a level that does not come.
    if (format_mode == CORVIDA_FORMAT_JPEG) {
        ae->status = CORVIDA_EXPOSURE_UNMEASURABLE;
        return ae->status;
    }
    // Find the controls afresh: they may have been registered again.
    const Control* controls = nullptr;
    uint32_t count = 0;
    Corvida_getControls(this, &controls, &count);
    const Control* e =
        Corvida_findControl(controls, count, ae->exposure_name.empty() ? "Exposure" : ae->exposure_name.c_str());
    const Control* g = Corvida_findControl(controls, count, ae->gain_name.empty() ? "Gain" : ae->gain_name.c_str());
    // Exposure is required, gain is optional. Without an exposure control the mode goes to off, so
    // a loop that was running does not go on with a control that is gone.
    if (e == nullptr) {
        ae->status = CORVIDA_EXPOSURE_NO_CONTROL;
        ae->mode.store(CORVIDA_AE_OFF, std::memory_order_relaxed);
        return ae->status;
    }
    // Must be worked out before the lines below overwrite the function names. If both controls are
    // the ones used before, the loop resumes from the values it last set.
    const bool same = ae->have_values && ae->exposure_func == e->func_name &&
                      (g == nullptr ? !ae->has_gain : ae->gain_func == g->func_name);
    ae->exposure_func = e->func_name;
    ae->gain_func = g != nullptr ? g->func_name : "";
    ae->has_gain = g != nullptr;
    ae->exposure_range = corvida::rangeOf(*e);
    if (g != nullptr) {
        ae->gain_range = corvida::rangeOf(*g);
        // A floor of 0 or more from the settings replaces the control's default value that
        // rangeOf() chose.
        if (ae->settings.gain_floor >= 0)
            ae->gain_range.floor = ae->settings.gain_floor;
    }
    // With new controls the camera's actual values are unknown. The defaults are assumed as the
    // starting point, and have_values stays false so that the first change writes every control.
    if (!same) {
        ae->exposure_value = double(e->def_value);
        ae->gain_value = g != nullptr ? double(g->def_value) : 1;
        ae->have_values = false;
    }
    ae->controller.configure(ae->exposure_range, g != nullptr ? &ae->gain_range : nullptr,
                             corvida::tuningOf(ae->settings), ae->exposure_value, ae->gain_value);
    ae->status = 0;
    ae->frames = 0;
    ae->changes = 0;
    ae->converged_frame = 0;
    ae->cpu_ns = 0;
    ae->level = -1;
    // A level measured before the start must not drive the first step, so it is dropped together
    // with its count.
    ae->pending = false;
    ae->pending_frames = 0;
    // Set last and under the lock: a capture thread that already sees the new mode still waits at
    // the mutex until the controller is configured.
    ae->mode.store(mode, std::memory_order_relaxed);
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::getExposureState(CorvidaExposureState* state)
{
    CorvidaExposureState out{};
    out.level = -1;
    out.target = corvida::defaultSettings().target;
    // Asking for the state does not create the loop. Before there is one the caller gets zeros, a
    // level of -1 and the default target.
    if (CameraExposure* ae = exposure_loop.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(ae->mutex);
        out.mode = ae->mode.load(std::memory_order_relaxed);
        out.status = ae->status;
        const corvida::ExposureController& c = ae->controller;
        if (c.converged())
            out.flags |= CORVIDA_AE_CONVERGED;
        const uint32_t limits = c.limits();
        // The controller's limit bits are translated one by one, so its internal flags and the
        // public ones may have different values.
        out.flags |= (limits & corvida::kExposureAtMax ? CORVIDA_AE_EXPOSURE_AT_MAX : 0) |
                     (limits & corvida::kExposureAtMin ? CORVIDA_AE_EXPOSURE_AT_MIN : 0) |
                     (limits & corvida::kGainAtMax ? CORVIDA_AE_GAIN_AT_MAX : 0) |
                     (limits & corvida::kGainAtMin ? CORVIDA_AE_GAIN_AT_MIN : 0) |
                     (ae->has_gain ? CORVIDA_AE_HAS_GAIN : 0);
        out.exposure = int64_t(ae->exposure_value);
        // Without a gain control the loop holds 1 internally, but 0 is reported;
        // CORVIDA_AE_HAS_GAIN tells the two cases apart.
        out.gain = ae->has_gain ? int64_t(ae->gain_value) : 0;
        out.level = ae->level;
        out.target = ae->settings.target;
        out.frames = ae->frames;
        out.changes = ae->changes;
        out.converged_frame = ae->converged_frame;
        out.cpu_ns = ae->cpu_ns;
        corvida::copyName(out.exposure_control, sizeof out.exposure_control, ae->exposure_func);
        corvida::copyName(out.gain_control, sizeof out.gain_control, ae->gain_func);
    }
    // Copies no more than the caller's struct holds, so a program built with a shorter struct gets
    // the leading fields. size in the result tells how many bytes were filled in.
    const uint32_t size = std::min<uint32_t>(state->size, sizeof out);
    out.size = size;
    std::memcpy(state, &out, size);
    return USB_CAMERA_OK;
}

extern "C" {

int Corvida_setAutoExposure(void* handle, uint32_t mode) { return Corvida_setAutoExposureTarget(handle, mode, 0); }

int Corvida_setAutoExposureTarget(void* handle, uint32_t mode, double target)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->setAutoExposure(mode, target);
}

int Corvida_getExposureSettings(void* handle, CorvidaExposureSettings* settings)
{
    if (settings == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (handle == nullptr) {
        *settings = corvida::defaultSettings();
        return USB_CAMERA_OK;
    }
    // Creates the loop if needed. Settings can thus be read and changed before the first start,
    // while the mode is still off.
    CameraExposure* ae = static_cast<VxUsbCameraLib*>(handle)->exposureLoop();
    std::lock_guard<std::mutex> lock(ae->mutex);
    *settings = ae->settings;
    return USB_CAMERA_OK;
}

int Corvida_setExposureSettings(void* handle, const CorvidaExposureSettings* settings)
{
    // A larger struct is accepted and its extra bytes are ignored; a shorter one is refused, since
    // the copy below reads the full size.
    if (handle == nullptr || settings == nullptr || settings->size < sizeof(CorvidaExposureSettings) ||
        !corvida::validSettings(*settings))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CameraExposure* ae = static_cast<VxUsbCameraLib*>(handle)->exposureLoop();
    std::lock_guard<std::mutex> lock(ae->mutex);
    const bool retarget = settings->target != ae->settings.target ||
                          settings->delay_frames != ae->settings.delay_frames ||
                          settings->flicker_step != ae->settings.flicker_step;
    ae->settings = *settings;
    // The stored size is that of this library's struct, not the caller's, so a later
    // Corvida_getExposureSettings() reports what it really holds.
    ae->settings.size = sizeof ae->settings;
    if (ae->has_gain && settings->gain_floor >= 0)
        ae->gain_range.floor = settings->gain_floor;
    if (retarget)
        ae->controller.retune(corvida::tuningOf(ae->settings));
    return USB_CAMERA_OK;
}

// The names take effect at the next start through setAutoExposure(), where the controls are looked
// up. Null or an empty name goes back to "Exposure" or "Gain".
int Corvida_setExposureControls(void* handle, const char* exposure, const char* gain)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CameraExposure* ae = static_cast<VxUsbCameraLib*>(handle)->exposureLoop();
    std::lock_guard<std::mutex> lock(ae->mutex);
    ae->exposure_name = exposure != nullptr ? exposure : "";
    ae->gain_name = gain != nullptr ? gain : "";
    return USB_CAMERA_OK;
}

int Corvida_getExposureState(void* handle, CorvidaExposureState* state)
{
    // The minimum of 16 bytes keeps the copy in getExposureState() from returning a uselessly
    // short piece of the state.
    if (handle == nullptr || state == nullptr || state->size < 16)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->getExposureState(state);
}

const char* Corvida_exposureModeName(uint32_t mode)
{
    // Indexed by the mode value, so the order must match the CORVIDA_AE constants. A value above
    // CORVIDA_AE_ONE_SHOT gives null, which callers must expect.
    static const char* const kNames[] = {"off", "continuous", "locked", "one-shot"};
    return mode <= CORVIDA_AE_ONE_SHOT ? kNames[mode] : nullptr;
}

} // extern "C"
