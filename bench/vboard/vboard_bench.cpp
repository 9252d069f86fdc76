// How fast the virtual board delivers its image stream to a raw libusb
// reader that keeps 32 transfers of 128 KiB in flight, as the camera library
// does: in the same process as the board, and from a child process (the
// launcher's arrangement). Each iteration moves 32 transfers (4 MiB) of
// 1920 x 1080 x 2-byte marker-delimited frames. After alternating rounds it
// prints the times as ratios to memcpy of the same bytes at the same
// footprint in this process; a streaming benchmark of the library compares
// itself with these readers.
#include "ratio_reporter.hpp"
#include "raw_reader.hpp"
#include "rotating_slots.hpp"

#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace corvida::sim;

namespace {

constexpr int64_t kBytesPerIteration = int64_t(kInFlight) * kTransferSize;

std::unique_ptr<Testbed> make_bed()
{
    auto bed = std::make_unique<Testbed>();
    BoardConfig c;
    c.stream.generate = true;
    c.stream.width = 1920;
    c.stream.height = 1080;
    c.stream.bytes_per_pixel = 2;
    bed->add_board(c);
    return bed;
}

// Copying the same bytes at the reader's footprint: 32 transfer buffers of
// 128 KiB (the reader's ring) into the next of six 4 MiB frame buffers, so
// neither side stays in a hot cache (a single hot source copies about three
// times faster than the board could ever be read).
void BM_Memcpy(benchmark::State& state)
{
    std::vector<bench_copy::Bytes> transfers(kInFlight, bench_copy::Bytes(kTransferSize, 0x5A));
    bench_copy::RotatingSlots slots(static_cast<size_t>(kBytesPerIteration));
    for (auto _ : state) {
        benchmark::DoNotOptimize(slots.copyFrame(transfers));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

void BM_ReaderInProcess(benchmark::State& state)
{
    auto bed = make_bed();
    RawReader reader;
    if (!reader.open()) {
        state.SkipWithError("the virtual board could not be opened");
        return;
    }
    for (auto _ : state) {
        if (!reader.read(kInFlight)) {
            state.SkipWithError("the stream failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

// The reader runs in a forked child (a separate process talking to the
// board over umockdev's socket); the parent keeps the board. Each iteration
// is timed from the child's first transfer to its last.
void BM_ReaderOtherProcess(benchmark::State& state)
{
    auto bed = make_bed();
    constexpr int kIterationsPerChild = 8;
    for (auto _ : state) {
        int pipefd[2];
        if (pipe(pipefd) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        pid_t child = fork();
        if (child == 0) {
            close(pipefd[0]);
            double seconds = -1;
            {
                RawReader reader;
                if (reader.open() && reader.read(kInFlight)) { // warm up
                    auto start = std::chrono::steady_clock::now();
                    if (reader.read(kInFlight * kIterationsPerChild))
                        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                }
            }
            ssize_t n = write(pipefd[1], &seconds, sizeof seconds);
            _exit(n == sizeof seconds ? 0 : 1);
        }
        close(pipefd[1]);
        double seconds = -1;
        if (read(pipefd[0], &seconds, sizeof seconds) != sizeof seconds)
            seconds = -1;
        close(pipefd[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (seconds <= 0) {
            state.SkipWithError("the reader in the other process failed");
            break;
        }
        state.SetIterationTime(seconds / kIterationsPerChild);
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderOtherProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarksWithRatios(
        argc, argv,
        {{"in-process reader / memcpy", "BM_ReaderInProcess", "BM_Memcpy"},
         {"other-process reader / memcpy", "BM_ReaderOtherProcess", "BM_Memcpy"},
         {"other-process reader / in-process reader", "BM_ReaderOtherProcess", "BM_ReaderInProcess"}});
}
