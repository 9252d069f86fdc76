// Throughput of both stream decoders on 1920 x 1080 x 2-byte frames, against
// memcpy of the same transfers into a frame buffer in the same run. After the
// runs it prints each decoder's time as a ratio to the memcpy baseline
// (1.00 = as fast as copying the bytes once).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "camera_access.h"
#include "corvida/UsbCameraLib.hpp"

using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kBytesPerPixel = 2;
constexpr uint32_t kFrameBytes = kWidth * kHeight * kBytesPerPixel;
constexpr size_t kTransferSize = 0x20000;
constexpr size_t kPacket = 16384, kHeader = 16;

Bytes image()
{
    Bytes bytes(kFrameBytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 509);
    return bytes;
}

// One frame as the marker-delimited stream: data blocks, then the marker.
std::vector<Bytes> markerTransfers()
{
    Bytes stream = image();
    Bytes marker(512, 0);
    const uint8_t signature[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    std::memcpy(marker.data(), signature, sizeof signature);
    stream.insert(stream.end(), marker.begin(), marker.end());
    std::vector<Bytes> transfers;
    for (size_t at = 0; at < stream.size(); at += kTransferSize)
        transfers.emplace_back(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(std::min(stream.size(), at + kTransferSize)));
    return transfers;
}

// One frame as the header-delimited stream: eight packets per transfer, the
// last, shorter packet with the end-of-frame bit.
std::vector<Bytes> uvcTransfers()
{
    const Bytes frame = image();
    const size_t payload = kPacket - kHeader;
    std::vector<Bytes> transfers(1);
    for (size_t at = 0; at < frame.size(); at += payload) {
        const size_t n = std::min(payload, frame.size() - at);
        if (transfers.back().size() == kTransferSize)
            transfers.emplace_back();
        Bytes& t = transfers.back();
        t.push_back(12);
        t.push_back(static_cast<uint8_t>(0x01 | (at + n == frame.size() ? 0x02 : 0)));
        t.resize(t.size() + kHeader - 2, 0);
        t.insert(t.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n));
    }
    return transfers;
}

int64_t totalBytes(const std::vector<Bytes>& transfers)
{
    int64_t total = 0;
    for (const Bytes& t : transfers)
        total += static_cast<int64_t>(t.size());
    return total;
}

void copyTransfers(benchmark::State& state, const std::vector<Bytes>& transfers)
{
    std::vector<uint8_t> slot(kFrameBytes + kTransferSize);
    for (auto _ : state) {
        size_t offset = 0;
        for (const Bytes& t : transfers) {
            std::memcpy(slot.data() + offset, t.data(), t.size());
            offset += t.size();
        }
        benchmark::DoNotOptimize(slot.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(transfers));
}

template <uint32_t (*Decode)(VxUsbCameraLib&, Bytes&, uint8_t&)>
void decodeTransfers(benchmark::State& state, std::vector<Bytes> transfers)
{
    VxUsbCameraLib cam;
    using Access = VxUsbCameraLibTestAccess;
    Access::setFormat(cam, kWidth, kHeight, kBytesPerPixel, CORVIDA_FORMAT_RAW);
    Access::allocateSlots(cam, kFrameBytes);
    for (auto _ : state) {
        cam.flush();
        Access::lastFrameCounter(cam) = 0xFFFF; // the stream's frame counter is 0
        Access::lastFrameId(cam) = 0;           // the stream's frame identifier is 1
        uint32_t frames = 0;
        for (Bytes& t : transfers) {
            uint8_t done = 0;
            frames += Decode(cam, t, done);
        }
        if (frames != 1) {
            state.SkipWithError("the stream did not decode to one frame");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(transfers));
}

void BM_MemcpyMarkerStream(benchmark::State& state) { copyTransfers(state, markerTransfers()); }
void BM_MarkerDecoder(benchmark::State& state)
{
    decodeTransfers<&VxUsbCameraLibTestAccess::decodeMarker>(state, markerTransfers());
}
void BM_MemcpyUvcStream(benchmark::State& state) { copyTransfers(state, uvcTransfers()); }
void BM_UvcDecoder(benchmark::State& state)
{
    decodeTransfers<&VxUsbCameraLibTestAccess::decodeUvc>(state, uvcTransfers());
}

BENCHMARK(BM_MemcpyMarkerStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkerDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyUvcStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UvcDecoder)->Unit(benchmark::kMillisecond);

// Console output plus the decoder-to-memcpy ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        printRatio("marker decoder", "BM_MarkerDecoder", "BM_MemcpyMarkerStream");
        printRatio("uvc decoder", "BM_UvcDecoder", "BM_MemcpyUvcStream");
    }

  private:
    void printRatio(const char* label, const std::string& decoder, const std::string& baseline)
    {
        const auto d = seconds_.find(decoder), b = seconds_.find(baseline);
        if (d == seconds_.end() || b == seconds_.end() || b->second <= 0)
            return;
        std::printf("ratio %s / memcpy: %.2f\n", label, d->second / b->second);
    }

    std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
