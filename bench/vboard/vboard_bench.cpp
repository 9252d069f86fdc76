// How fast the virtual board delivers its image stream to a raw libusb
// reader that keeps 32 transfers of 128 KiB in flight, as the camera library
// does: in the same process as the board, and from a child process (the
// launcher's arrangement). Each iteration moves 32 transfers (4 MiB) of
// 1920 x 1080 x 2-byte marker-delimited frames. After the runs it prints the
// times as ratios to memcpy of the same bytes in this process; a streaming
// benchmark of the library compares itself with these readers.
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace corvida::sim;

namespace {

constexpr int kInFlight = 32;
constexpr int kTransferSize = 0x20000;
constexpr int64_t kBytesPerIteration = int64_t(kInFlight) * kTransferSize;

// One raw reader: the device open, the stream started, a ring of transfers.
class Reader {
  public:
    bool open()
    {
        if (libusb_init(&ctx_) != 0)
            return false;
        handle_ = libusb_open_device_with_vid_pid(ctx_, 0x52CB, 0x52CB);
        if (!handle_ || libusb_claim_interface(handle_, 0) != 0)
            return false;
        for (uint8_t v : {0xC0, 0x40, 0x00})
            libusb_control_transfer(handle_, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
        buffers_.assign(kInFlight, std::vector<uint8_t>(kTransferSize));
        for (int i = 0; i < kInFlight; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, handle_, 0x82, buffers_[size_t(i)].data(), kTransferSize, done, this, 5000);
            transfers_.push_back(t);
            if (libusb_submit_transfer(t) != 0)
                return false;
            active_++;
        }
        return true;
    }

    // Waits for `count` completed transfers; false when the stream failed.
    bool read(int count)
    {
        int target = completed_ + count;
        while (completed_ < target && !failed_)
            libusb_handle_events(ctx_);
        return !failed_;
    }

    ~Reader()
    {
        resubmit_ = false;
        for (libusb_transfer* t : transfers_)
            libusb_cancel_transfer(t);
        while (active_ > 0)
            libusb_handle_events(ctx_);
        for (libusb_transfer* t : transfers_)
            libusb_free_transfer(t);
        if (handle_) {
            uint8_t hold[] = {0xC0, 0x40};
            for (uint8_t v : hold)
                libusb_control_transfer(handle_, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (ctx_)
            libusb_exit(ctx_);
    }

  private:
    static void LIBUSB_CALL done(libusb_transfer* t)
    {
        auto* self = static_cast<Reader*>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED)
            self->completed_++;
        else if (t->status != LIBUSB_TRANSFER_CANCELLED)
            self->failed_ = true;
        if (!self->resubmit_ || t->status != LIBUSB_TRANSFER_COMPLETED || libusb_submit_transfer(t) != 0)
            self->active_--;
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<libusb_transfer*> transfers_;
    int completed_ = 0;
    int active_ = 0;
    bool failed_ = false;
    bool resubmit_ = true;
};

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

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> from(kTransferSize, 0x5A);
    std::vector<uint8_t> to(static_cast<size_t>(kBytesPerIteration));
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; ++i)
            std::memcpy(to.data() + size_t(i) * kTransferSize, from.data(), kTransferSize);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

void BM_ReaderInProcess(benchmark::State& state)
{
    auto bed = make_bed();
    Reader reader;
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
                Reader reader;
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

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOtherProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Console output plus the ratios to memcpy at the end.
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
        ratio("in-process reader / memcpy", "BM_ReaderInProcess", "BM_Memcpy");
        ratio("other-process reader / memcpy", "BM_ReaderOtherProcess", "BM_Memcpy");
        ratio("other-process reader / in-process reader", "BM_ReaderOtherProcess", "BM_ReaderInProcess");
    }

  private:
    void ratio(const char* label, const std::string& a, const std::string& b)
    {
        auto x = seconds_.find(a), y = seconds_.find(b);
        if (x != seconds_.end() && y != seconds_.end() && y->second > 0)
            std::printf("ratio %s: %.2f\n", label, x->second / y->second);
    }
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
