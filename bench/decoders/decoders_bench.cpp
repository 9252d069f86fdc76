// Throughput of both stream decoders on 1920 x 1080 x 2-byte frames, against
// memcpy of the same transfers into six rotating frame buffers (as the
// decoders fill the six slots of the frame ring) in the same run, taking
// turns round by round. After the rounds it prints each decoder's time as a
// ratio to the memcpy baseline (1.00 = as fast as copying the bytes once).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alternating_rounds.hpp"
#include "camera_access.h"
#include "corvida/UsbCameraLib.hpp"

#include "decoder_streams.hpp"

using decoder_bench::Bytes;
using decoder_bench::totalBytes;

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kBytesPerPixel = 2;
constexpr uint32_t kFrameBytes = kWidth * kHeight * kBytesPerPixel;

std::vector<Bytes> markerTransfers() { return decoder_bench::markerTransfers(kFrameBytes); }
std::vector<Bytes> uvcTransfers() { return decoder_bench::headerTransfers(kFrameBytes); }

void copyTransfers(benchmark::State& state, const std::vector<Bytes>& transfers)
{
    decoder_bench::RotatingSlots slots(kFrameBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(slots.copyFrame(transfers));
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

} // namespace

int main(int argc, char** argv)
{
    return runAlternatingRounds(argc, argv,
                                {{"marker decoder / memcpy", "BM_MarkerDecoder", "BM_MemcpyMarkerStream"},
                                 {"uvc decoder / memcpy", "BM_UvcDecoder", "BM_MemcpyUvcStream"}});
}
