// Delivery latency of frames from a virtual board: from the moment the board
// hands out the bulk transfer that holds a frame's last byte (the virtual
// bus's reap, seen through its trace) to the moment the application has the
// frame. The application is the plain single-thread loop of
// Corvida_waitFrame, or a capture thread (Corvida_waitFrame without a frame)
// with a reading thread taking the frames with Corvida_waitQueuedFrame; the
// baseline is a raw libusb reader on the same board keeping as many 128 KiB
// transfers in flight, which has a frame when its completion handler has
// counted the frame's last byte.
//
// 1920 x 1080 x 2-byte marker-delimited frames, at 30 frames per second and
// as fast as the host reads, the three readers taking turns (R rounds of N
// frames each). Per rate it prints the median and the 99th percentile of
// each reader, the library's excess over the raw reader's, and their range
// over the rounds.
//
//   latency_bench [--rounds R] [--frames N] [--only 30|full]
#include "corvida/corvida.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace corvida::sim;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kBytesPerPixel = 2;
constexpr uint64_t kFrameBytes = uint64_t(kWidth) * kHeight * kBytesPerPixel;
// A frame is a whole number of 512-byte blocks followed by its marker block.
constexpr uint64_t kWireBytes = kFrameBytes + 512;
constexpr int kInFlight = 32;
constexpr int kTransferBytes = 0x20000;
constexpr int kWarmUpFrames = 5;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The reaps of the board's image endpoint: when each was handed out and the
// stream bytes up to its end. Filled by the trace sink (on the virtual bus's
// thread), read once a run is over.
struct ReapLog {
    std::mutex mutex;
    std::vector<std::pair<int64_t, uint64_t>> reaps; // (time, bytes up to its end)
    uint64_t bytes = 0;
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reaps.clear();
        bytes = 0;
    }
    // When the reap that holds the last byte of frame `frame` was handed out.
    int64_t frameEnd(uint64_t frame)
    {
        const uint64_t end = (frame + 1) * kWireBytes;
        std::lock_guard<std::mutex> lock(mutex);
        auto it = std::lower_bound(reaps.begin(), reaps.end(), end,
                                   [](const std::pair<int64_t, uint64_t>& r, uint64_t b) { return r.second < b; });
        return it == reaps.end() ? -1 : it->first;
    }
};

ReapLog g_reaps;

void onTrace(const TraceEvent& ev, void*)
{
    if (ev.kind != TraceEvent::Kind::Reap || ev.endpoint != 0x82 || ev.actual <= 0)
        return;
    const int64_t t = nowNs();
    std::lock_guard<std::mutex> lock(g_reaps.mutex);
    g_reaps.bytes += uint64_t(ev.actual);
    g_reaps.reaps.emplace_back(t, g_reaps.bytes);
}

// Times at which the application had frames 0, 1, 2, ... of a run.
using Arrivals = std::vector<int64_t>;

// The raw reader: frames end every kWireBytes bytes of the stream.
struct RawRun {
    libusb_context* ctx = nullptr;
    libusb_device_handle* handle = nullptr;
    uint64_t bytes = 0;
    Arrivals arrivals;
    size_t wanted = 0;
    int active = 0;
    bool failed = false;

    static void LIBUSB_CALL done(libusb_transfer* t)
    {
        auto* self = static_cast<RawRun*>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED) {
            self->bytes += uint64_t(t->actual_length);
            while (self->arrivals.size() < self->wanted && self->bytes >= (self->arrivals.size() + 1) * kWireBytes)
                self->arrivals.push_back(nowNs());
        } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
            self->failed = true;
        }
        if (self->arrivals.size() >= self->wanted || t->status != LIBUSB_TRANSFER_COMPLETED ||
            libusb_submit_transfer(t) != 0)
            self->active--;
    }

    bool run(size_t frames)
    {
        wanted = frames;
        if (libusb_init(&ctx) != 0)
            return false;
        handle = libusb_open_device_with_vid_pid(ctx, 0x52CB, 0x52CB);
        if (handle == nullptr || libusb_claim_interface(handle, 0) != 0)
            return false;
        std::vector<std::vector<uint8_t>> buffers(kInFlight, std::vector<uint8_t>(kTransferBytes));
        std::vector<libusb_transfer*> transfers;
        g_reaps.reset();
        for (int i = 0; i < kInFlight; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, handle, 0x82, buffers[size_t(i)].data(), kTransferBytes, done, this, 5000);
            transfers.push_back(t);
            if (libusb_submit_transfer(t) == 0)
                active++;
        }
        for (uint8_t v : {0xC0, 0x40, 0x00})
            libusb_control_transfer(handle, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
        while (arrivals.size() < wanted && !failed)
            libusb_handle_events(ctx);
        for (libusb_transfer* t : transfers)
            libusb_cancel_transfer(t);
        while (active > 0)
            libusb_handle_events(ctx);
        for (libusb_transfer* t : transfers)
            libusb_free_transfer(t);
        for (uint8_t v : {0xC0, 0x40})
            libusb_control_transfer(handle, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
        libusb_release_interface(handle, 0);
        libusb_close(handle);
        libusb_exit(ctx);
        return !failed;
    }
};

// The library's reader: one thread calling Corvida_waitFrame, or (reader
// true) a capture thread running the capture loop while this thread takes
// the frames with Corvida_waitQueuedFrame.
bool libraryRun(size_t frames, bool reader, Arrivals& arrivals, uint64_t& dropped)
{
    CorvidaCfg cfg{};
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.bytes_per_pixel = kBytesPerPixel;
    cfg.bits_per_pixel = 16;
    cfg.i2c_address = 0x10;
    void* camera = nullptr;
    bool ok = Corvida_open(&camera, &cfg, 0) == USB_CAMERA_OK;
    g_reaps.reset();
    ok = ok && Corvida_beginCaptureImage(camera) == USB_CAMERA_OK;
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::thread capture;
    if (ok && reader) {
        capture = std::thread([&] {
            while (!done.load()) {
                const int status = Corvida_waitFrame(camera, nullptr, 500);
                if (status != USB_CAMERA_OK && status != USB_CAMERA_NO_FRAME_YET) {
                    failed.store(!done.load());
                    break;
                }
            }
        });
    }
    while (ok && !failed.load() && arrivals.size() < frames) {
        CorvidaOutData* frame = nullptr;
        const int status =
            reader ? Corvida_waitQueuedFrame(camera, &frame, 2000) : Corvida_waitFrame(camera, &frame, 2000);
        if (status != USB_CAMERA_OK) {
            ok = status == USB_CAMERA_NO_FRAME_YET;
            continue;
        }
        arrivals.push_back(nowNs());
        Corvida_del(camera);
    }
    done.store(true);
    if (capture.joinable())
        capture.join();
    ok = ok && !failed.load();
    CorvidaStats stats{};
    stats.size = sizeof stats;
    Corvida_getStats(camera, &stats);
    dropped = stats.frames_dropped;
    Corvida_endCaptureImage(camera);
    Corvida_close(camera);
    return ok;
}

struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
};

// Latencies of the frames after the warm-up.
bool latencies(const Arrivals& arrivals, Figures& out)
{
    std::vector<double> ms;
    for (size_t k = kWarmUpFrames; k < arrivals.size(); ++k) {
        const int64_t end = g_reaps.frameEnd(k);
        if (end < 0)
            return false;
        ms.push_back(double(arrivals[k] - end) / 1e6);
    }
    if (ms.empty())
        return false;
    std::sort(ms.begin(), ms.end());
    out.median_ms = ms[ms.size() / 2];
    out.p99_ms = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))];
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string range(const std::vector<double>& v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f..%.2f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

int measure(Testbed& bed, double fps, int rounds, size_t frames)
{
    StreamConfig stream = bed.board(0).config().stream;
    stream.fps = fps;
    bed.board(0).set_stream(stream);
    // Per reader (raw, library on one thread, library with a reading
    // thread): medians and 99th percentiles of the rounds, and the library's
    // excess over the raw reader of the same round.
    std::vector<double> med[3], p99[3], excess_med[3], excess_p99[3];
    for (int round = 0; round < rounds; ++round) {
        Figures f[3];
        RawRun raw;
        if (!raw.run(frames) || !latencies(raw.arrivals, f[0])) {
            std::fprintf(stderr, "the raw reader's run failed\n");
            return 1;
        }
        for (int r = 1; r < 3; ++r) {
            Arrivals arrivals;
            uint64_t dropped = 0;
            if (!libraryRun(frames, r == 2, arrivals, dropped) || !latencies(arrivals, f[r])) {
                std::fprintf(stderr, "the library's run failed\n");
                return 1;
            }
            if (dropped != 0)
                std::fprintf(stderr, "the library dropped %llu frames: frame ends are not where counted\n",
                             (unsigned long long)dropped);
        }
        for (int r = 0; r < 3; ++r) {
            med[r].push_back(f[r].median_ms);
            p99[r].push_back(f[r].p99_ms);
            excess_med[r].push_back(f[r].median_ms - f[0].median_ms);
            excess_p99[r].push_back(f[r].p99_ms - f[0].p99_ms);
        }
    }
    const std::string label = fps > 0 ? std::to_string(int(fps)) + " fps" : "full rate";
    const char* names[3] = {"raw reader", "library, one thread (Corvida_waitFrame)",
                            "library, capture thread + reader (Corvida_waitQueuedFrame)"};
    for (int r = 0; r < 3; ++r) {
        std::printf("latency %s, %s: median %.2f ms [%s], p99 %.2f ms [%s]", label.c_str(), names[r], median(med[r]),
                    range(med[r]).c_str(), median(p99[r]), range(p99[r]).c_str());
        if (r > 0)
            std::printf("; over the raw reader: median %+.2f ms [%s], p99 %+.2f ms [%s]", median(excess_med[r]),
                        range(excess_med[r]).c_str(), median(excess_p99[r]), range(excess_p99[r]).c_str());
        std::printf("\n");
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ensure_preload(argv);
    int rounds = 5;
    size_t frames = 0;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--frames") == 0)
            frames = size_t(std::max(kWarmUpFrames + 1, std::atoi(argv[i + 1])));
        else if (std::strcmp(argv[i], "--only") == 0)
            only = argv[i + 1];
    }
    Testbed bed;
    BoardConfig config;
    config.stream.generate = true;
    config.stream.format = StreamConfig::Format::Marker;
    config.stream.width = kWidth;
    config.stream.height = kHeight;
    config.stream.bytes_per_pixel = kBytesPerPixel;
    bed.add_board(config);
    bed.set_trace_keep(false);
    bed.set_trace_sink(onTrace, nullptr);
    int status = 0;
    if (only.empty() || only == "30")
        status |= measure(bed, 30, rounds, frames != 0 ? frames : 60);
    if (only.empty() || only == "full")
        status |= measure(bed, 0, rounds, frames != 0 ? frames : 200);
    return status;
}
