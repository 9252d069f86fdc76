// MCAP export against the storage: a recording of 1920 x 1080 x 2-byte
// frames (--size MB, default 256; 1024 for the 1 GB case) is exported to
// MCAP in FOLDER, alternating with the baseline, which writes the same
// number of bytes to a file in the same folder in 4 MiB writes; both end
// with fdatasync, so both are timed to the disk. Medians of --runs each:
//
//   ratio mcap export / sequential write, MB/s: the export's output rate
//   over the storage's, the median of the runs' ratios (each export
//   against the write right after it) with the lowest and highest in
//   brackets (1.00 = exporting costs nothing beyond writing)
//
// Each export runs in a child process, whose peak resident memory is
// printed, also for a recording a quarter of the size: the two must be
// about the same (memory independent of the recording's size). The
// recording is read from the page cache, as right after recording.
//
//   mcap_bench [--size MB] [--runs N] [--dir FOLDER]
#include "corvida/record.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080, kFrameBytes = kWidth * kHeight * 2;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void makeRecording(const std::string& path, uint64_t bytes)
{
    CorvidaRecorder* r = nullptr;
    CorvidaRecorderOptions o = {};
    o.size = sizeof o;
    o.flags = CORVIDA_RECORDER_OVERWRITE;
    char message[256] = "";
    if (Corvida_recorderCreate(&r, path.c_str(), &o, message, sizeof message) != 0) {
        std::fprintf(stderr, "mcap_bench: %s\n", message);
        std::exit(1);
    }
    std::vector<uint8_t> image(kFrameBytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + (i >> 11));
    CorvidaOutData f = {};
    f.cfg.width = kWidth;
    f.cfg.height = kHeight;
    f.cfg.bytes_per_pixel = 2;
    f.cfg.bits_per_pixel = 16;
    f.cfg.format_mode = CORVIDA_FORMAT_RAW16_A;
    f.cfg.image_size = kFrameBytes;
    f.data = image.data();
    const int64_t start = 1790000000000000000LL;
    for (uint64_t n = 0; n * kFrameBytes < bytes;) {
        CorvidaRecordFrameInfo info = {};
        info.host_time_ns = start + int64_t(n) * 33333333;
        image[0] = uint8_t(n);
        int status = Corvida_recorderAddFrame(r, &f, &info);
        if (status == CORVIDA_RECORD_QUEUE_FULL) {
            // The writer is behind: the frame is a loss; wait for room.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (status != 0) {
            std::fprintf(stderr, "mcap_bench: recording failed (%d)\n", status);
            std::exit(1);
        }
        ++n;
    }
    Corvida_recorderClose(r, nullptr);
}

void syncFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

// Seconds to write `bytes` in 4 MiB writes and fdatasync them.
double sequentialWrite(const std::string& path, uint64_t bytes)
{
    std::vector<uint8_t> block(4u << 20, 0x5A);
    Clock::time_point t = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t done = 0; done < bytes && fd >= 0;) {
        size_t n = size_t(std::min<uint64_t>(block.size(), bytes - done));
        ssize_t w = ::write(fd, block.data(), n);
        if (w <= 0)
            break;
        done += uint64_t(w);
    }
    ::fdatasync(fd);
    ::close(fd);
    double s = since(t);
    ::unlink(path.c_str());
    return s;
}

struct Export {
    double seconds = 0;
    uint64_t bytes = 0;
    long max_rss_kib = 0;
};

// Exports in a child process: its time (to the disk) and peak memory.
Export exportOnce(const std::string& recording, const std::string& mcap)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        std::exit(1);
    Clock::time_point t = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        const char* paths[] = {recording.c_str()};
        CorvidaMcapOptions o = {};
        o.size = sizeof o;
        o.flags = CORVIDA_MCAP_OVERWRITE;
        CorvidaMcapResult result = {};
        result.size = sizeof result;
        char message[256] = "";
        int status = Corvida_recordingExportMcap(paths, 1, mcap.c_str(), &o, &result, message, sizeof message);
        if (status != 0) {
            std::fprintf(stderr, "mcap_bench: %s\n", message);
            ::_exit(1);
        }
        syncFile(mcap);
        ssize_t w = ::write(pipefd[1], &result.bytes_written, sizeof result.bytes_written);
        ::_exit(w == ssize_t(sizeof result.bytes_written) ? 0 : 1);
    }
    ::close(pipefd[1]);
    Export e;
    if (::read(pipefd[0], &e.bytes, sizeof e.bytes) != ssize_t(sizeof e.bytes))
        e.bytes = 0;
    ::close(pipefd[0]);
    int status = 0;
    struct rusage usage = {};
    ::wait4(child, &status, 0, &usage);
    e.seconds = since(t);
    e.max_rss_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "mcap_bench: the export failed\n");
        std::exit(1);
    }
    ::unlink(mcap.c_str());
    return e;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t size_mb = 256;
    int runs = 3;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size"))
            size_mb = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
    }
    const std::string rec = dir + "/corvida-mcap-bench.cvr", small = dir + "/corvida-mcap-bench-small.cvr";
    const std::string mcap = dir + "/corvida-mcap-bench.mcap", plain = dir + "/corvida-mcap-bench.seq";
    std::printf("making a recording of %" PRIu64 " MB and one of %" PRIu64 " MB in %s\n", size_mb, size_mb / 4,
                dir.c_str());
    std::fflush(stdout);
    makeRecording(rec, size_mb * 1000000);
    makeRecording(small, size_mb * 1000000 / 4);
    syncFile(rec);
    syncFile(small);

    std::vector<double> export_rate, write_rate, ratio;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
        Export e = exportOnce(rec, mcap);
        export_rate.push_back(double(e.bytes) / 1e6 / e.seconds);
        rss = std::max(rss, e.max_rss_kib);
        write_rate.push_back(double(e.bytes) / 1e6 / sequentialWrite(plain, e.bytes));
        ratio.push_back(export_rate.back() / write_rate.back());
        std::printf("run %d: export %.0f MB/s, sequential write %.0f MB/s\n", i + 1, export_rate.back(),
                    write_rate.back());
        std::fflush(stdout);
    }
    Export s = exportOnce(small, mcap);
    std::printf("peak memory of the export: %.1f MiB (%" PRIu64 " MB recording), %.1f MiB (%" PRIu64 " MB recording)\n",
                double(rss) / 1024, size_mb, double(s.max_rss_kib) / 1024, size_mb / 4);
    std::printf("ratio mcap export / sequential write, MB/s: %.2f [%.2f .. %.2f] (medians: export %.0f MB/s, "
                "write %.0f MB/s)\n",
                median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()), median(export_rate), median(write_rate));
    ::unlink(rec.c_str());
    ::unlink(small.c_str());
    return 0;
}
