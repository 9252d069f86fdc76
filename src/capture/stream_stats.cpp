// Stream statistics: the unit's counts and rates, and the camera's counting
// of sequence gaps and header-delimited timing that feeds it.
#include "capture/stream_stats.h"

#include "corvida/UsbCameraLib.hpp"
#include "decode/host_clock.h"
#include "records/sized_record.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int64_t kRateWindowNs = 1000000000;
// Rates older than this mean capture has stopped running: they read as 0.
constexpr int64_t kRateStaleNs = 2 * kRateWindowNs;
// Early rates need a little time to mean anything: one frame in the first
// millisecond is no rate of a thousand frames a second.
constexpr int64_t kEarlyRateNs = 100000000;
constexpr int64_t kNsPerTick = 100;

// ticks * 100 when it fits in 64 bits.
bool ticksToNs(int64_t ticks, int64_t* ns)
{
    constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNsPerTick;
    if (ticks > kLimit || ticks < -kLimit)
        return false;
    *ns = ticks * kNsPerTick;
    return true;
}

} // namespace

namespace corvida {

void StreamStats::countDrop(std::atomic<uint64_t>& cause, uint64_t frames)
{
    cause.fetch_add(frames, kRelaxed);
    frames_dropped.fetch_add(frames, kRelaxed);
}

void StreamStats::countDeviceError(int32_t error)
{
    transfers_failed.fetch_add(1, kRelaxed);
    last_device_error.store(error, kRelaxed);
}

// Before the first full second of a run (after a start of capture, a
// reset, or a pause of capture) the rates are those of the frames so far,
// updated as they come, so that they never read 0 while frames arrive. A
// window much longer than a second (capture was not running) measures
// nothing and just starts the next one.
void StreamStats::updateRates(int64_t now)
{
    const uint64_t frames = frames_delivered.load(kRelaxed);
    const uint64_t bytes = bytes_received.load(kRelaxed);
    const bool restart = rates_restart.load(kRelaxed) != 0 && rates_restart.exchange(0, kRelaxed) != 0;
    const int64_t elapsed = now - window_start_ns;
    const auto publish = [&] {
        const double seconds = static_cast<double>(elapsed) / 1e9;
        // A reset on another thread may have restarted the counts meanwhile.
        const uint64_t new_frames = frames >= window_frames ? frames - window_frames : frames;
        const uint64_t new_bytes = bytes >= window_bytes ? bytes - window_bytes : bytes;
        frames_per_second.store(static_cast<double>(new_frames) / seconds, kRelaxed);
        bytes_per_second.store(static_cast<double>(new_bytes) / seconds, kRelaxed);
        rates_published_ns.store(now, kRelaxed);
    };
    if (!restart && window_start_ns != 0 && elapsed < kRateWindowNs) {
        if (first_window && elapsed >= kEarlyRateNs)
            publish();
        return;
    }
    if (!restart && window_start_ns != 0 && elapsed <= kRateStaleNs) {
        publish();
        first_window = false;
    } else {
        first_window = true;
    }
    window_start_ns = now;
    window_frames = frames;
    window_bytes = bytes;
}

void StreamStats::read(CorvidaStats& all, int64_t now) const
{
    all.time_base = time_base.load(kRelaxed);
    all.frames_delivered = frames_delivered.load(kRelaxed);
    all.frames_dropped = frames_dropped.load(kRelaxed);
    all.dropped_queue_full = dropped_queue_full.load(kRelaxed);
    all.dropped_sequence_gap = dropped_sequence_gap.load(kRelaxed);
    all.dropped_wrong_length = dropped_wrong_length.load(kRelaxed);
    all.dropped_no_start = dropped_no_start.load(kRelaxed);
    all.dropped_cut = dropped_cut.load(kRelaxed);
    all.transfers_timed_out = transfers_timed_out.load(kRelaxed);
    all.transfers_failed = transfers_failed.load(kRelaxed);
    all.transfers_completed = transfers_completed.load(kRelaxed);
    all.bytes_received = bytes_received.load(kRelaxed);
    all.last_device_error = last_device_error.load(kRelaxed);
    all.forced_wrong_length = forced_wrong_length.load(kRelaxed);
    const int64_t published = rates_published_ns.load(kRelaxed);
    if (published != 0 && now - published <= kRateStaleNs) {
        all.frames_per_second = frames_per_second.load(kRelaxed);
        all.bytes_per_second = bytes_per_second.load(kRelaxed);
    }
}

void StreamStats::reset()
{
    for (std::atomic<uint64_t>* count :
         {&frames_delivered, &frames_dropped, &dropped_queue_full, &dropped_sequence_gap, &dropped_wrong_length,
          &dropped_no_start, &dropped_cut, &forced_wrong_length, &transfers_timed_out, &transfers_failed,
          &transfers_completed, &bytes_received})
        count->store(0, kRelaxed);
    last_device_error.store(0, kRelaxed);
    rates_published_ns.store(0, kRelaxed);
    frames_per_second.store(0, kRelaxed);
    bytes_per_second.store(0, kRelaxed);
    rates_restart.store(1, kRelaxed);
}

} // namespace corvida

void VxUsbCameraLib::countDrop(std::atomic<uint64_t>& cause, uint64_t frames) { stats.countDrop(cause, frames); }

void VxUsbCameraLib::countDeviceError(int32_t error) { stats.countDeviceError(error); }

// Frames the board skipped, by the counter of a marker that is not flagged
// (before last_frame_counter takes it). The first counter after a start
// begins a new run; single frames are not a sequence.
void VxUsbCameraLib::countSequence(uint16_t counter)
{
    const uint16_t missing = framesMissingBefore(counter);
    if (missing != 0)
        countDrop(stats.dropped_sequence_gap, missing);
}

// A counter that steps back (by less than half the counter's range) lost
// nothing: the board restarted its count.
uint16_t VxUsbCameraLib::framesMissingBefore(uint16_t counter)
{
    if (counter_restart) {
        counter_restart = false;
        return 0;
    }
    if (single_mode == 1)
        return 0;
    const uint16_t missing = static_cast<uint16_t>(counter - last_frame_counter - 1);
    return missing < 0x8000 ? missing : 0;
}

// Frames missing before a header-delimited frame that starts with `packet`:
// by presentation time where the board sends one, else by an identifier
// that repeats the one of the frame that ended before.
void VxUsbCameraLib::countHeaderGap(const uint8_t* packet, bool repeated)
{
    constexpr uint8_t kPtsPresent = 0x04;
    if (packet[1] & kPtsPresent) {
        countHeaderTiming(packet);
        return;
    }
    pts_valid = false;
    if (repeated && single_mode != 1)
        countDrop(stats.dropped_sequence_gap);
}

// Header-delimited frames whose packets carry a presentation time (flag bit
// 2, bytes 2..5 little-endian): the step from the previous frame start, in
// units of the shortest step seen, tells how many frames went missing. The
// first frame after a start, and steps of more than a million frames (a
// board that restarted its clock), are not compared.
void VxUsbCameraLib::countHeaderTiming(const uint8_t* header)
{
    constexpr uint8_t kPtsPresent = 0x04;
    constexpr uint32_t kMaxCounted = 1000000;
    if ((header[1] & kPtsPresent) == 0) {
        pts_valid = false;
        return;
    }
    const uint32_t pts = static_cast<uint32_t>(header[2]) | static_cast<uint32_t>(header[3]) << 8 |
                         static_cast<uint32_t>(header[4]) << 16 | static_cast<uint32_t>(header[5]) << 24;
    const bool compare = pts_valid && single_mode != 1;
    const uint32_t step = pts - last_pts;
    pts_valid = true;
    last_pts = pts;
    if (!compare || step == 0 || step >= 0x80000000u)
        return;
    if (pts_interval == 0 || step < pts_interval)
        pts_interval = step;
    const uint64_t frames = (static_cast<uint64_t>(step) + pts_interval / 2) / pts_interval;
    if (frames > 1 && frames <= kMaxCounted)
        countDrop(stats.dropped_sequence_gap, frames - 1);
}

// Capture thread: the rates once a window of at least a second has passed.
void VxUsbCameraLib::updateRates() { stats.updateRates(corvida::monotonicNs()); }

uint32_t VxUsbCameraLib::expectedTimeBase() const
{
    if (!is_open)
        return CORVIDA_TIME_BASE_NONE;
    if (headerDelimited())
        return CORVIDA_TIME_BASE_HOST_TICKS;
    return boardStampsFrames() ? CORVIDA_TIME_BASE_BOARD_CLOCK : CORVIDA_TIME_BASE_NONE;
}

int VxUsbCameraLib::getStats(CorvidaStats* out)
{
    if (out == nullptr || out->size < offsetof(CorvidaStats, frames_delivered))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaStats all{};
    all.size = sizeof(CorvidaStats);
    stats.read(all, corvida::monotonicNs());
    CorvidaExposureState exposure{};
    exposure.size = sizeof exposure;
    getExposureState(&exposure);
    all.exposure_mode = exposure.mode;
    all.exposure_flags = exposure.flags;
    all.exposure_value = exposure.exposure;
    all.gain_value = exposure.gain;
    all.exposure_level = exposure.level;
    corvida_fill_sized_record(out, &all, sizeof all, offsetof(CorvidaStats, frames_delivered));
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::resetStats()
{
    stats.reset();
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::timestampToRealtimeNs(uint64_t timestamp, int64_t* realtime_ns)
{
    if (realtime_ns == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint32_t base = stats.time_base.load(kRelaxed);
    if (base == CORVIDA_TIME_BASE_NONE || timestamp == 0)
        return USB_CAMERA_UNSUPPORTED_ERROR;
    int64_t ticks = 0;
    if (base == CORVIDA_TIME_BASE_BOARD_CLOCK) {
        // 1601-based; the difference to 1970 always fits in 64 signed bits.
        if (timestamp >= corvida::kFileTimeEpochOffset) {
            const uint64_t since = timestamp - corvida::kFileTimeEpochOffset;
            if (since > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return USB_CAMERA_CONFIG_INVALID_ERROR;
            ticks = static_cast<int64_t>(since);
        } else {
            ticks = -static_cast<int64_t>(corvida::kFileTimeEpochOffset - timestamp);
        }
    } else {
        // Host ticks are signed; all bits set means the clock was unavailable.
        ticks = static_cast<int64_t>(timestamp);
        if (ticks == -1)
            return USB_CAMERA_CONFIG_INVALID_ERROR;
    }
    return ticksToNs(ticks, realtime_ns) ? USB_CAMERA_OK : USB_CAMERA_CONFIG_INVALID_ERROR;
}

extern "C" size_t Corvida_describeLosses(const CorvidaStats* stats, char* text, size_t size)
{
    if (stats == nullptr)
        return 0;
    struct Place {
        uint64_t count;
        const char* where;
    };
    const Place places[] = {
        {stats->dropped_sequence_gap, "on the board (its FIFO overflowed: the host did not take the stream fast "
                                      "enough; the link's bandwidth, a shared host controller or a busy host)"},
        {stats->dropped_queue_full, "in the host's frame queue (the application did not read and release frames "
                                    "fast enough)"},
        {stats->dropped_cut, "on the wire (USB transfers timed out or failed inside them)"},
        {stats->dropped_wrong_length + stats->dropped_no_start,
         "not fitting the configuration (wrong length or no JPEG start: the stream is not what it describes)"},
    };
    // Plain C formatting: the library exports no C++ runtime templates.
    char line[1024];
    size_t length = 0;
    for (const Place& place : places) {
        if (place.count == 0 || length >= sizeof line)
            continue;
        const int n =
            std::snprintf(line + length, sizeof line - length, "%s%llu %s", length == 0 ? "frames lost " : "; ",
                          static_cast<unsigned long long>(place.count), place.where);
        length += n > 0 ? size_t(n) : 0;
    }
    if (length == 0)
        length = size_t(std::snprintf(line, sizeof line, "no frame lost"));
    length = length < sizeof line ? length : sizeof line - 1;
    if (text != nullptr && size > 0)
        std::snprintf(text, size, "%s", line);
    return length;
}
