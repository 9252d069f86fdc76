// Frames per second of 1920 x 1080 x 2-byte marker-delimited frames from a
// virtual board sending as fast as the host reads: through the camera
// library (beginCapture, capture, read, del), through its frame call
// (waitFrame, del) and through the raw libusb reader that only counts
// transfers. All run in this process; the ratios of their times per frame
// are printed at the end.
#include "ratio_reporter.hpp"
#include "raw_reader.hpp"

#include "corvida/corvida.h"
#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>

#include <memory>

using namespace corvida::sim;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kBytesPerPixel = 2;
// A frame and its marker block: the bytes the library moves per frame, and
// so the raw reader's per iteration.
constexpr int64_t kStreamBytesPerFrame = int64_t(kWidth) * kHeight * kBytesPerPixel + 512;

std::unique_ptr<Testbed> makeBed()
{
    auto bed = std::make_unique<Testbed>();
    BoardConfig config;
    config.stream.generate = true;
    config.stream.width = kWidth;
    config.stream.height = kHeight;
    config.stream.bytes_per_pixel = kBytesPerPixel;
    bed->add_board(config);
    return bed;
}

// The board's camera, opened and streaming; null (the benchmark skipped)
// when that fails.
void* startedCamera(benchmark::State& state)
{
    CorvidaCfg cfg{};
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.bytes_per_pixel = kBytesPerPixel;
    cfg.bits_per_pixel = 16;
    cfg.i2c_address = 0x10;
    void* camera = nullptr;
    if (Corvida_open(&camera, &cfg, 0) != 0 || Corvida_beginCaptureImage(camera) != 0) {
        state.SkipWithError("the camera could not be opened and started");
        Corvida_close(camera);
        return nullptr;
    }
    return camera;
}

void BM_RawReader(benchmark::State& state)
{
    auto bed = makeBed();
    RawReader reader;
    if (!reader.open()) {
        state.SkipWithError("the virtual board could not be opened");
        return;
    }
    for (auto _ : state) {
        if (!reader.readBytes(kStreamBytesPerFrame)) {
            state.SkipWithError("the stream failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibraryCapture(benchmark::State& state)
{
    auto bed = makeBed();
    void* camera = startedCamera(state);
    if (camera == nullptr)
        return;
    int64_t errors = 0;
    for (auto _ : state) {
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera, &frame) != 0) {
            const int result = Corvida_captureImage(camera);
            if (result == USB_CAMERA_STREAM_STATE_ERROR) {
                state.SkipWithError("the stream stopped");
                break;
            }
            errors += CORVIDA_IS_STATUS(result);
        }
        benchmark::DoNotOptimize(frame);
        Corvida_del(camera);
    }
    state.counters["errors"] = double(errors);
    state.SetItemsProcessed(state.iterations());
    Corvida_endCaptureImage(camera);
    Corvida_close(camera);
}

void BM_FrameCall(benchmark::State& state)
{
    auto bed = makeBed();
    void* camera = startedCamera(state);
    if (camera == nullptr)
        return;
    for (auto _ : state) {
        CorvidaOutData* frame = nullptr;
        const int result = Corvida_waitFrame(camera, &frame, 5000);
        if (result != USB_CAMERA_OK) {
            state.SkipWithError(Corvida_statusText(result));
            break;
        }
        benchmark::DoNotOptimize(frame);
        Corvida_del(camera);
    }
    state.SetItemsProcessed(state.iterations());
    Corvida_endCaptureImage(camera);
    Corvida_close(camera);
}

BENCHMARK(BM_RawReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibraryCapture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameCall)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarksWithRatios(
        argc, argv,
        {{"library capture / raw reader, time per frame", "BM_LibraryCapture", "BM_RawReader"},
         {"frame call / raw reader, time per frame", "BM_FrameCall", "BM_RawReader"},
         {"frame call / library capture, time per frame", "BM_FrameCall", "BM_LibraryCapture"}});
}
