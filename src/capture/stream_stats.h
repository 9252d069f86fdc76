// The stream statistics unit: what a camera delivered, what it lost and
// why, the transfers behind it, and the rates of the last second.
//
// The capture path counts with relaxed atomic additions only (no lock, no
// allocation); completions may count from another camera's thread. Readers
// on any thread see each count whole, though not all counts of one instant.
#ifndef CORVIDA_SRC_CAPTURE_STREAM_STATS_H
#define CORVIDA_SRC_CAPTURE_STREAM_STATS_H

#include <atomic>
#include <cstdint>

#include "corvida/corvida.h"

namespace corvida {

struct StreamStats {
    std::atomic<uint64_t> frames_delivered{0};
    std::atomic<uint64_t> frames_dropped{0};
    std::atomic<uint64_t> dropped_queue_full{0};
    std::atomic<uint64_t> dropped_sequence_gap{0};
    std::atomic<uint64_t> dropped_wrong_length{0};
    std::atomic<uint64_t> dropped_no_start{0};
    std::atomic<uint64_t> dropped_cut{0};
    std::atomic<uint64_t> forced_wrong_length{0};
    std::atomic<uint64_t> transfers_timed_out{0};
    std::atomic<uint64_t> transfers_failed{0};
    std::atomic<uint64_t> transfers_completed{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<int32_t> last_device_error{0};
    std::atomic<uint32_t> time_base{0};
    // Rates of the last full second, published by the capture thread.
    std::atomic<double> frames_per_second{0};
    std::atomic<double> bytes_per_second{0};
    std::atomic<int64_t> rates_published_ns{0}; // steady clock; 0 = never
    std::atomic<int32_t> rates_restart{0};      // set by a reset
    // Capture thread only: the window the next rates are measured over.
    int64_t window_start_ns = 0;
    uint64_t window_frames = 0;
    uint64_t window_bytes = 0;
    bool first_window = true; // no full second yet: rates over the frames so far

    // A frame (or `frames`) lost for `cause`, one of the dropped_* counts.
    void countDrop(std::atomic<uint64_t>& cause, uint64_t frames = 1);
    // A transfer that ended with a device error.
    void countDeviceError(int32_t error);
    // Capture thread, at monotonic time now_ns: publishes the rates once a
    // window of at least a second has passed (see stream_stats.cpp).
    void updateRates(int64_t now_ns);
    // The counts and, unless they are stale at now_ns, the rates; the
    // exposure fields are left as they are.
    void read(CorvidaStats& out, int64_t now_ns) const;
    // Counts and rates back to 0; the next rates start a new window.
    void reset();
};

} // namespace corvida

#endif
