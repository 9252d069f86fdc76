// Recording rate against capture rate: a virtual board streams 1920 x 1080
// x 2-byte marker-delimited frames as fast as the host reads; the same
// capture loop runs once releasing each frame (the baseline) and once
// handing each frame to the recorder, which writes it to a file. Both runs
// alternate (the order swapped each run), and each pair's ratio is taken:
//
//   ratio record / capture, frames per second: recording's rate over the
//   baseline's (1.00 = recording costs the stream nothing), the median of
//   the pairs with the lowest and highest
//
// with the frames lost in the recording run (camera and recorder; must be 0
// when the storage keeps up), and the storage's own sequential write rate,
// measured in the same folder, as the limit any recording can reach.
//
//   record_bench [--seconds S] [--runs N] [--dir FOLDER]
#include "corvida/corvida.h"
#include "corvida/record.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace corvida::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;

struct Run {
    double fps = 0;
    uint64_t frames = 0;
    uint64_t lost = 0;          // frames the camera dropped
    uint64_t recorder_lost = 0; // frames the recorder dropped
    uint64_t bytes_written = 0;
};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Streams for `duration` seconds; frames go to `recorder` when given.
Run stream(void* camera, double duration, CorvidaRecorder* recorder)
{
    Run run;
    Corvida_resetStats(camera);
    if (recorder)
        Corvida_recorderSyncLosses(recorder);
    if (Corvida_beginCaptureImage(camera) != USB_CAMERA_OK) {
        std::fprintf(stderr, "record_bench: the stream does not start\n");
        std::exit(1);
    }
    Clock::time_point start = Clock::now();
    while (seconds(start) < duration) {
        CorvidaOutData* frame = nullptr;
        if (Corvida_waitFrame(camera, &frame, 1000) != USB_CAMERA_OK)
            continue;
        // As corvida record does: the frame is lent to the recorder, whose
        // writer thread copies it.
        if (!recorder)
            Corvida_del(camera);
        else if (Corvida_recorderTakeCameraFrame(recorder) == CORVIDA_RECORD_QUEUE_FULL)
            ++run.recorder_lost;
        ++run.frames;
    }
    double elapsed = seconds(start);
    Corvida_endCaptureImage(camera);
    CorvidaStats stats = {};
    stats.size = sizeof stats;
    Corvida_getStats(camera, &stats);
    run.lost = stats.frames_dropped;
    run.fps = double(run.frames) / elapsed;
    return run;
}

Run record(void* camera, double duration, const std::string& path)
{
    CorvidaRecorder* recorder = nullptr;
    CorvidaRecorderOptions options = {};
    options.size = sizeof options;
    options.flags = CORVIDA_RECORDER_OVERWRITE;
    char message[256] = "";
    if (Corvida_recorderCreate(&recorder, path.c_str(), &options, message, sizeof message) != USB_CAMERA_OK) {
        std::fprintf(stderr, "record_bench: %s: %s\n", path.c_str(), message);
        std::exit(1);
    }
    Corvida_recorderDescribeCamera(recorder, camera, nullptr);
    Run run = stream(camera, duration, recorder);
    CorvidaRecorderProgress progress = {};
    progress.size = sizeof progress;
    Corvida_recorderClose(recorder, &progress);
    run.bytes_written = progress.bytes_written;
    ::unlink(path.c_str());
    return run;
}

// The storage's sequential write rate in bytes per second: 8 MiB writes
// for `duration` seconds (at most 4 GiB), then fdatasync.
double storageRate(const std::string& path, double duration)
{
    std::vector<uint8_t> block(8u << 20, 0x5A);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    Clock::time_point start = Clock::now();
    uint64_t written = 0;
    while (seconds(start) < duration && written < (4ull << 30)) {
        ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        written += uint64_t(n);
    }
    ::fdatasync(fd);
    double elapsed = seconds(start);
    ::close(fd);
    ::unlink(path.c_str());
    return double(written) / elapsed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    ensure_preload(argv);
    double duration = 3;
    int runs = 3;
    std::string dir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--seconds")
            duration = std::atof(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--dir")
            dir = argv[i + 1];
    }
    std::string path = dir + "/record_bench-" + std::to_string(::getpid()) + ".cvr";

    Testbed bed;
    BoardConfig board;
    board.stream.generate = true;
    board.stream.format = StreamConfig::Format::Marker;
    board.stream.width = kWidth;
    board.stream.height = kHeight;
    board.stream.bytes_per_pixel = 2;
    bed.add_board(board);
    CorvidaCfg cfg{};
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.bytes_per_pixel = 2;
    cfg.bits_per_pixel = 16;
    cfg.i2c_address = 0x10;
    void* camera = nullptr;
    if (Corvida_open(&camera, &cfg, 0) != USB_CAMERA_OK) {
        std::fprintf(stderr, "record_bench: the virtual board does not open\n");
        return 1;
    }

    std::vector<double> capture_fps, record_fps, ratios;
    uint64_t lost = 0, recorder_lost = 0, written = 0, frames = 0;
    for (int r = 0; r < runs; ++r) {
        // Each pair in the other order than the one before: neither is
        // always the first after a pause.
        Run base, rec;
        if (r % 2 == 0) {
            base = stream(camera, duration, nullptr);
            rec = record(camera, duration, path);
        } else {
            rec = record(camera, duration, path);
            base = stream(camera, duration, nullptr);
        }
        capture_fps.push_back(base.fps);
        record_fps.push_back(rec.fps);
        if (base.fps > 0)
            ratios.push_back(rec.fps / base.fps);
        lost += rec.lost;
        recorder_lost += rec.recorder_lost;
        written += rec.bytes_written;
        frames += rec.frames;
        std::printf("run %d: capture %.1f fps (lost %llu), record %.1f fps (%.0f MB/s, lost: camera %llu, "
                    "recorder %llu)\n",
                    r + 1, base.fps, static_cast<unsigned long long>(base.lost), rec.fps, rec.fps * kFrameBytes / 1e6,
                    static_cast<unsigned long long>(rec.lost), static_cast<unsigned long long>(rec.recorder_lost));
        std::fflush(stdout);
    }
    Corvida_close(camera);
    double storage = storageRate(path, duration);
    double capture = median(capture_fps), recording = median(record_fps);
    std::printf("capture (median): %.1f fps, %.0f MB/s\n", capture, capture * kFrameBytes / 1e6);
    std::printf("record (median): %.1f fps, %.0f MB/s; %llu frames recorded, %.0f MB written; frames lost: "
                "camera %llu, recorder %llu\n",
                recording, recording * kFrameBytes / 1e6, static_cast<unsigned long long>(frames), written / 1e6,
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(recorder_lost));
    std::printf("storage sequential write (%s): %.0f MB/s, the limit: %.1f frames per second\n", dir.c_str(),
                storage / 1e6, storage / kFrameBytes);
    if (!ratios.empty())
        std::printf("ratio record / capture, frames per second: %.2f [%.2f..%.2f] over %zu runs\n", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                    ratios.size());
    return 0;
}
