// Frames per second of 1920 x 1080 x 2-byte marker-delimited frames from a
// virtual board sending as fast as the host reads: through the camera
// library (beginCapture, capture, read, del) and through the raw libusb
// reader that only counts transfers. Both run in this process; the ratio of
// their times per frame is printed at the end.
#include "raw_reader.hpp"

#include "corvida/corvida.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace corvida::sim;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kBytesPerPixel = 2;
// A frame and its marker block, in whole transfers.
constexpr int kTransfersPerFrame = int((kWidth * kHeight * kBytesPerPixel + 512 + kTransferSize - 1) / kTransferSize);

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

void BM_RawReader(benchmark::State& state)
{
    auto bed = makeBed();
    RawReader reader;
    if (!reader.open()) {
        state.SkipWithError("the virtual board could not be opened");
        return;
    }
    for (auto _ : state) {
        if (!reader.read(kTransfersPerFrame)) {
            state.SkipWithError("the stream failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibraryCapture(benchmark::State& state)
{
    auto bed = makeBed();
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
        return;
    }
    int64_t errors = 0;
    for (auto _ : state) {
        CorvidaOutData* frame = nullptr;
        while (Corvida_readImage(camera, &frame) != 0) {
            const int result = Corvida_captureImage(camera);
            if (result == USB_CAMERA_STREAM_STATE_ERROR) {
                state.SkipWithError("the stream stopped");
                break;
            }
            errors += result > 0xFF;
        }
        benchmark::DoNotOptimize(frame);
        Corvida_del(camera);
    }
    state.counters["errors"] = double(errors);
    state.SetItemsProcessed(state.iterations());
    Corvida_endCaptureImage(camera);
    Corvida_close(camera);
}

BENCHMARK(BM_RawReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryCapture)->Unit(benchmark::kMillisecond);

// Console output plus the ratio of the library's time per frame to the raw
// reader's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        auto library = seconds_.find("BM_LibraryCapture"), raw = seconds_.find("BM_RawReader");
        if (library != seconds_.end() && raw != seconds_.end() && raw->second > 0)
            std::printf("ratio library capture / raw reader, time per frame: %.2f\n", library->second / raw->second);
    }

  private:
    std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv)
{
    ensure_preload(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
