// Several virtual boards (2, 4 and 8) streaming 1920 x 1080 x 2-byte marker-delimited
// frames at once, as fast as the host reads, each read on its own thread:
// through the camera library (one thread per camera, capture, read, del, as
// an application would) and through raw libusb readers on the same boards.
// Per board count it prints the library's aggregate MB/s as a ratio to the
// raw readers', and the counters show the frames the library lost (by its
// statistics) and the frames that arrived damaged (must be 0).
#include "multi_board.hpp"
#include "ratio_reporter.hpp"

#include "corvida/corvida.h"
#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace corvida::sim;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kBytesPerPixel = 2;
constexpr uint32_t kFrameBytes = kWidth * kHeight * kBytesPerPixel;
// A frame and its marker block: the bytes a reader moves per frame.
constexpr int64_t kStreamBytesPerFrame = int64_t(kFrameBytes) + 512;
// Frames each board delivers per iteration.
constexpr int kFramesPerIteration = 4;
constexpr int kBoardCounts[] = {2, 4, 8};

std::unique_ptr<Testbed> makeBed(int boards) { return makeStreamingBed(boards, kWidth, kHeight, kBytesPerPixel); }

void rawReaders(benchmark::State& state, int boards)
{
    auto bed = makeBed(boards);
    rawReadersBench(state, *bed, boards, kStreamBytesPerFrame * kFramesPerIteration,
                    kFramesPerIteration * int64_t(kFrameBytes));
}

// A pattern frame is damaged when any of its 4 KiB blocks does not start
// with the byte of the frame its first byte names (a transfer from another
// frame shows in every block it covers).
bool damaged(const CorvidaOutData* frame)
{
    if (frame->cfg.image_size != kFrameBytes)
        return true;
    const uint16_t number = static_cast<uint16_t>(frame->data[0] * 241u); // 241 = 1/17 mod 256
    for (uint32_t offset = 0; offset < kFrameBytes; offset += 4096)
        if (frame->data[offset] != pattern_byte(number, offset))
            return true;
    return false;
}

void libraryCameras(benchmark::State& state, int boards)
{
    auto bed = makeBed(boards);
    std::vector<void*> cameras(size_t(boards), nullptr);
    bool ready = true;
    for (int i = 0; i < boards; ++i) {
        CorvidaCfg cfg{};
        cfg.width = kWidth;
        cfg.height = kHeight;
        cfg.bytes_per_pixel = kBytesPerPixel;
        cfg.bits_per_pixel = 16;
        cfg.i2c_address = 0x10;
        ready = Corvida_open(&cameras[size_t(i)], &cfg, uint32_t(i)) == 0 &&
                Corvida_beginCaptureImage(cameras[size_t(i)]) == 0 && ready;
    }
    std::atomic<int64_t> damaged_frames{0};
    std::atomic<bool> failed{!ready};
    for (auto _ : state) {
        if (failed.load())
            break;
        onEachBoard(boards, [&](int i) {
            void* camera = cameras[size_t(i)];
            for (int received = 0; received < kFramesPerIteration;) {
                const int result = Corvida_captureImage(camera);
                if (result == USB_CAMERA_STREAM_STATE_ERROR) {
                    failed.store(true);
                    return;
                }
                CorvidaOutData* frame = nullptr;
                while (Corvida_readImage(camera, &frame) == 0) {
                    damaged_frames.fetch_add(damaged(frame));
                    Corvida_del(camera);
                    ++received;
                }
            }
        });
    }
    if (failed.load())
        state.SkipWithError("a camera could not be started or its stream stopped");
    uint64_t lost = 0;
    for (void* camera : cameras) {
        CorvidaStats stats{};
        stats.size = sizeof stats;
        if (Corvida_getStats(camera, &stats) == 0)
            lost += stats.frames_dropped;
        Corvida_endCaptureImage(camera);
        Corvida_close(camera);
    }
    state.counters["lost"] = double(lost);
    state.counters["damaged"] = double(damaged_frames.load());
    state.SetBytesProcessed(state.iterations() * boards * kFramesPerIteration * int64_t(kFrameBytes));
}

} // namespace

int main(int argc, char** argv)
{
    // Names carry the board count: the ratio report pairs runs by name.
    std::vector<BenchRatio> ratios;
    static std::vector<std::string> names;
    names.reserve(3 * std::size(kBoardCounts));
    for (int boards : kBoardCounts) {
        const std::string suffix = std::to_string(boards) + "_boards";
        names.push_back("BM_RawReaders_" + suffix);
        benchmark::RegisterBenchmark(names.back().c_str(), rawReaders, boards)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        const char* raw = names.back().c_str();
        names.push_back("BM_LibraryCameras_" + suffix);
        benchmark::RegisterBenchmark(names.back().c_str(), libraryCameras, boards)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        const char* library = names.back().c_str();
        names.push_back("library MB/s / raw reader MB/s, " + std::to_string(boards) + " board(s)");
        // Same bytes per iteration: the ratio of the raw readers' time to the
        // library's is the ratio of the library's throughput to theirs.
        ratios.push_back({names.back().c_str(), raw, library});
    }
    return runBenchmarksWithRatios(argc, argv, ratios);
}
