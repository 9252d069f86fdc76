// Fault soak: several virtual boards stream at once through the camera
// library, each camera with a capture thread and a consumer thread as an
// application would run them, while random faults are injected from a seed.
// Every delivered frame is checked byte for byte against the board's
// frame (its pattern, or its JPEG image). After a fault the application
// restarts the stream (or, when the board is gone, closes the camera and
// opens it again once the board is back, by serial number).
//
//   soak [--frames N] [--seed S] [--boards B] [--max-seconds T] [--faults LIST] [--schedule] [--verbose]
//
// The faults are planned before the run: each board (lane) has its own
// random generator, seeded from the seed and the lane's index, and a quota
// of faults placed at counts of frames delivered on that lane. The same
// seed and options therefore give the same schedule (lane, fault kind,
// frame, parameters) whatever the timing; the soak prints its digest, and
// with --schedule every entry.
//
// Prints one row per fault kind: faults injected, faults the library reported
// (a status from capture, or a drop in its statistics), frames lost, frames
// delivered corrupted (must be 0), crashes, faults recovered from and the time
// from injection to the next intact frame. Exit status 0 when no frame was
// corrupted, every fault was recovered from and nothing crashed.
#include "corvida/corvida.h"
#include "corvida/log.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

using namespace corvida::sim;
using Clock = std::chrono::steady_clock;

// Leak checking in sanitizer builds: umockdev's preload library keeps an
// allocation of its own now and then when boards are unplugged under it
// (its own malloc and strdup, no frame of ours). The library's and the
// soak's own allocations are still checked.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions()
{
    return "leak:libumockdev-preload.so\n";
}
#endif

namespace {

enum class Fault {
    None,
    Timeout,
    ZeroLength,
    Stall,
    BadMarker,
    BadHeader,
    WrongLength,
    CounterJump,
    Unplug,
    SlowConsumer,
    Count
};

const char* const kFaultNames[] = {"no fault",      "timed-out transfers", "zero-length transfers", "stall",
                                   "bad marker",    "bad header",          "wrong length",          "counter jump",
                                   "unplug+replug", "slow consumer"};

struct Row {
    uint64_t injected = 0;
    uint64_t detected = 0;
    uint64_t lost = 0;
    uint64_t corrupted = 0;
    uint64_t recovered = 0;
    double recover_ms_total = 0;
    double recover_ms_max = 0;
};

struct Options {
    uint64_t frames = 100000;
    uint32_t seed = 1;
    int boards = 6;
    double max_seconds = 1800;
    bool verbose = false;
    bool schedule = false;
    std::vector<bool> enabled = std::vector<bool>(size_t(Fault::Count), true);
};

// Names for --faults.
const char* const kFaultKeys[] = {"",       "timeout", "zlp",  "stall",  "marker",
                                  "header", "length",  "jump", "unplug", "slow"};

// The camera a lane runs: identity, stream format and the matching CorvidaCfg.
struct Archetype {
    const char* name;
    uint16_t product_id;
    LinkSpeed speed;
    bool header_format;
    uint32_t width, height;
    uint8_t bytes_per_pixel;
    uint32_t format_mode;
    bool jpeg() const { return format_mode == 3; }
};

const Archetype kArchetypes[] = {
    {"marker raw8 160x120", 0x52CB, LinkSpeed::High, false, 160, 120, 1, 0},
    {"marker raw16 128x96", 0x52CB, LinkSpeed::High, false, 128, 96, 1, 1},
    {"header raw8 160x120", 0x03F1, LinkSpeed::Super, true, 160, 120, 1, 0},
    {"marker 03F2 96x64x2", 0x03F2, LinkSpeed::Super, false, 96, 64, 2, 0},
    // 2048 wide: the board's JPEG picture (a bar moving 8 pixels a frame)
    // then differs for every low byte of the frame number, so a delivered
    // frame names its number by its bytes alone.
    {"marker jpeg 2048x16", 0x52CB, LinkSpeed::High, false, 2048, 16, 1, 3},
    {"header jpeg 2048x16", 0x03F1, LinkSpeed::Super, true, 2048, 16, 1, 3},
};

// Faults are planned at counts of frames delivered on a lane: the first
// after kWarmUpFrames, then one every kFramesPerFault (at a random place in
// the first half of each stretch).
constexpr uint64_t kWarmUpFrames = 50;
constexpr uint64_t kFramesPerFault = 100;
// 32 KiB transfers: fewer frames in flight, quicker recovery.
constexpr uint8_t kTransferLevel = 16;

constexpr auto kHangResume = std::chrono::milliseconds(5500); // past the library's 5 s transfer time-out
constexpr auto kEpisodeLimit = std::chrono::seconds(20);
// Each replug adds a device to the virtual bus, which numbers its ports
// down from 99: after this many in a run, shared out between the lanes,
// boards are no longer unplugged.
constexpr int kMaxReplugs = 90;
// An application restarts a stream that has delivered nothing for this long.
constexpr auto kStreamWatchdog = std::chrono::seconds(2);

// The table goes here; the library's own lines about dropped frames go to
// standard output, which the soak silences.
FILE* g_out = stdout;

struct Episode {
    Fault kind = Fault::None;
    Clock::time_point start;
    uint64_t fault_index = 0; // stream frame index the fault applies to
    int fault_low = 0;        // low byte of that frame's number
    int incarnation = 0;      // board incarnation at injection
    bool resumed = false;     // timed-out transfers: the board sends again
    bool detected = false;
    uint64_t lost = 0;
    uint64_t jump = 0; // counter jump: numbers skipped without a frame lost
#if defined(CORVIDA_TIME_BASE_NONE)
    uint64_t dropped_before = 0;
#endif
};

// One fault of the schedule: its kind, the count of frames delivered on
// the lane at which it is injected, and the seed of its parameters.
struct Planned {
    Fault kind = Fault::None;
    uint64_t at = 0;
    uint64_t param_seed = 0;
};

struct Lane {
    int index = 0;
    const Archetype* type = nullptr;
    BoardConfig config;
    CorvidaCfg cfg{};
    uint32_t frame_bytes = 0;
    std::array<std::vector<uint8_t>, 256> images; // by the low byte of the frame number
    std::map<uint64_t, int> jpeg_numbers;         // JPEG lanes: digest of an image -> its low byte

    // The lane's schedule, fixed before the run; `injected` of them so far.
    uint64_t share = 0; // frames the lane delivers before it may finish
    std::vector<Planned> plan;
    size_t injected = 0;

    std::mutex mutex; // board, stream, episode and the counters below
    Board* board = nullptr;
    int incarnation = 0;
    StreamConfig stream;
    Episode episode;
    Clock::time_point replug_at{};
    Clock::time_point resume_at{};
    int slow_frames = 0;
    int slow_ms = 0;
    int last_low = -1; // last delivered frame of this incarnation
    uint64_t gaps_this_incarnation = 0;
    uint64_t jumps_this_incarnation = 0;
    uint64_t delivered_this_incarnation = 0;

    std::shared_mutex handle_mutex;     // exclusive while the handle is opened, restarted or closed
    std::atomic<void*> handle{nullptr}; // written by the capture thread only

    std::atomic<uint64_t> delivered{0};
    bool given_up = false; // a fault was not recovered from
    std::atomic<int> open_failures{0};
    std::atomic<int> last_open_status{0};
    std::atomic<int> last_capture_result{0};
    std::thread capture_thread;
    std::thread consumer_thread;
};

struct Soak {
    Options options;
    Testbed bed;
    std::vector<std::unique_ptr<Lane>> lanes;
    std::mutex table_mutex;
    std::array<Row, size_t(Fault::Count)> rows{};
    std::map<int, uint64_t> statuses;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> delivered{0};
    int replugs = 0;
#if defined(CORVIDA_TIME_BASE_NONE)
    CorvidaStats stats_total{}; // of every camera closed, table_mutex
#endif
};

uint64_t produced(Board& board) { return board.frames_sent() + board.frames_dropped(); }

// Whether frame number `low` (low byte) comes at most 64 frames after `of`.
// Frames sent before the fault that are still in flight when it is injected
// (a few dozen at most) lie behind it, so they never count as after it; this
// is why counter jumps stay small.
bool ahead(int low, int of, int min_distance)
{
    const int d = (low - of) & 0xFF;
    return d >= min_distance && d <= 64;
}

// Ends the lane's episode: its row gets the outcome. Lane mutex held.
void endEpisode(Soak& soak, Lane& lane, bool recovered)
{
    Episode& e = lane.episode;
    if (e.kind == Fault::None)
        return;
#if defined(CORVIDA_TIME_BASE_NONE)
    if (lane.handle != nullptr) {
        CorvidaStats stats{};
        stats.size = sizeof stats;
        if (Corvida_getStats(lane.handle, &stats) == 0 &&
            stats.frames_dropped + stats.transfers_timed_out + stats.transfers_failed > e.dropped_before)
            e.detected = true;
    }
#endif
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - e.start).count();
    {
        std::lock_guard<std::mutex> table(soak.table_mutex);
        Row& row = soak.rows[size_t(e.kind)];
        row.detected += e.detected ? 1 : 0;
        row.lost += e.lost;
        if (recovered) {
            row.recovered++;
            row.recover_ms_total += ms;
            row.recover_ms_max = std::max(row.recover_ms_max, ms);
        }
    }
    if (soak.options.verbose || !recovered)
        std::fprintf(stderr, "board %d: %s %s after %.0f ms (%" PRIu64 " lost%s; %d devices on the bus so far)\n",
                     lane.index, kFaultNames[size_t(e.kind)], recovered ? "recovered" : "NOT RECOVERED", ms, e.lost,
                     e.detected ? ", reported" : "", soak.bed.board_count());
    if (!recovered) {
        // What the application saw: for whoever looks into it. The lane gets
        // no more faults and is not waited for.
        std::fprintf(stderr,
                     "board %d: camera %s, board %s, %d opens failed (last status 0x%X), last capture result 0x%X\n",
                     lane.index, lane.handle != nullptr ? "open" : "closed",
                     lane.board->is_plugged() ? "plugged" : "unplugged", lane.open_failures.load(),
                     unsigned(lane.last_open_status.load()), unsigned(lane.last_capture_result.load()));
        lane.given_up = true;
    }
    e = Episode{};
}

uint64_t digest(const uint8_t* data, size_t size, uint64_t hash = 0xcbf29ce484222325u)
{
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 0x100000001b3u; // FNV-1a
    return hash;
}

// The low byte of the frame number a delivered frame shows: the first byte
// of a raw pattern names it, a JPEG image is looked up by its bytes. -1
// when the frame is none of the board's.
int frameNumber(const Lane& lane, const CorvidaOutData& frame)
{
    const uint32_t size = frame.cfg.image_size;
    if (size == 0 || frame.data == nullptr)
        return -1;
    if (!lane.type->jpeg())
        return uint8_t(frame.data[0] * 241); // 17 * 241 = 1 mod 256
    const auto it = lane.jpeg_numbers.find(digest(frame.data, size));
    return it != lane.jpeg_numbers.end() ? it->second : -1;
}

// A frame taken from the ring: is it one the board sent, intact? Lane mutex held.
void checkFrame(Soak& soak, Lane& lane, const CorvidaOutData& frame)
{
    const uint32_t size = frame.cfg.image_size;
    const int low = frameNumber(lane, frame);
    const bool intact = low >= 0 && size == lane.images[size_t(low)].size() &&
                        frame.cfg.format_mode == lane.type->format_mode &&
                        std::memcmp(frame.data, lane.images[size_t(low)].data(), size) == 0;
    Episode& e = lane.episode;
    if (!intact) {
        std::lock_guard<std::mutex> table(soak.table_mutex);
        soak.rows[size_t(e.kind)].corrupted++;
        if (soak.rows[size_t(e.kind)].corrupted <= 3) {
            // Where it first differs from the frame its first byte names.
            uint32_t at = 0;
            const std::vector<uint8_t>& image = lane.images[size_t(low >= 0 ? low : 0)];
            while (frame.data != nullptr && at < size && at < image.size() && frame.data[at] == image[at])
                ++at;
            std::fprintf(stderr,
                         "board %d: corrupted frame delivered during %s (%u bytes, expected %u, format %u, "
                         "frame %d, first difference at byte %u)\n",
                         lane.index, kFaultNames[size_t(e.kind)], size, uint32_t(image.size()), frame.cfg.format_mode,
                         low, at);
        }
        return;
    }
    if (lane.last_low >= 0) {
        const uint64_t gap = uint64_t((low - lane.last_low - 1) & 0xFF);
        lane.gaps_this_incarnation += gap;
        if (e.kind != Fault::None) {
            const uint64_t skipped = std::min(gap, e.jump % 256);
            e.jump -= skipped;
            e.lost += gap - skipped;
        } else if (gap != 0) {
            std::lock_guard<std::mutex> table(soak.table_mutex);
            soak.rows[size_t(Fault::None)].lost += gap;
        }
    }
    lane.last_low = low;
    lane.delivered_this_incarnation++;

    bool over = false;
    switch (e.kind) {
    case Fault::None:
        break;
    case Fault::Timeout:
        over = e.resumed;
        break;
    case Fault::Unplug:
        over = lane.incarnation != e.incarnation;
        break;
    case Fault::SlowConsumer:
        over = lane.slow_frames == 0;
        break;
    default:
        over = produced(*lane.board) > e.fault_index &&
               ahead(low, e.fault_low, e.kind == Fault::CounterJump || e.kind == Fault::ZeroLength ? 0 : 1);
        break;
    }
    if (over)
        endEpisode(soak, lane, true);
}

// Opens the lane's board, found by its serial number, and starts the stream.
void* openBoard(Lane& lane)
{
    const int count = Corvida_scan(nullptr);
    if (count <= 0 || count > 0xFF)
        return nullptr;
    std::vector<CorvidaIndexinfo> list(size_t(count) + 4);
    const int found = Corvida_scan(list.data());
    for (int i = 0; i < found && i < int(list.size()); ++i) {
        if (std::memcmp(list[size_t(i)].serial_number, lane.config.serial.data(), CORVIDA_SERIAL_NUMBER_SIZE) != 0)
            continue;
        void* handle = nullptr;
        CorvidaCfg cfg = lane.cfg;
        int status = Corvida_open(&handle, &cfg, list[size_t(i)].usb_index);
        // Boards that come and go between the scan and the open (other lanes
        // replug theirs) move the indices: the one opened must be this one.
        uint8_t serial[CORVIDA_SERIAL_NUMBER_SIZE] = {};
        if (status == 0 && (status = Corvida_readUserData(handle, 0x3F0, sizeof serial, serial)) == 0 &&
            std::memcmp(serial, lane.config.serial.data(), sizeof serial) != 0)
            status = -1;
        if (status == 0 && (status = Corvida_beginCaptureImage(handle)) == 0)
            return handle;
        lane.open_failures++;
        lane.last_open_status = status;
        Corvida_close(handle);
        return nullptr;
    }
    return nullptr;
}

void noteStatus(Soak& soak, Lane& lane, int status)
{
    {
        std::lock_guard<std::mutex> table(soak.table_mutex);
        soak.statuses[status]++;
        if (lane.episode.kind == Fault::None)
            soak.rows[size_t(Fault::None)].detected++; // reported without a fault
    }
    lane.episode.detected = true;
}

// Adds the camera's statistics to the run's before it is closed.
void closeCamera(Soak& soak, void* handle)
{
#if defined(CORVIDA_TIME_BASE_NONE)
    CorvidaStats stats{};
    stats.size = sizeof stats;
    if (Corvida_getStats(handle, &stats) == 0) {
        std::lock_guard<std::mutex> table(soak.table_mutex);
        CorvidaStats& t = soak.stats_total;
        t.frames_delivered += stats.frames_delivered;
        t.frames_dropped += stats.frames_dropped;
        t.dropped_queue_full += stats.dropped_queue_full;
        t.dropped_sequence_gap += stats.dropped_sequence_gap;
        t.dropped_wrong_length += stats.dropped_wrong_length;
        t.dropped_no_start += stats.dropped_no_start;
        t.transfers_timed_out += stats.transfers_timed_out;
        t.transfers_failed += stats.transfers_failed;
    }
#else
    (void)soak;
#endif
    Corvida_close(handle);
}

// The application's capture thread: capture, and on a stopped stream restart
// it; when restarting does not help (the board is gone), close the camera and
// open it again once the board is back.
void captureLoop(Soak& soak, Lane& lane)
{
    int failed_restarts = 0;
    Clock::time_point last_frame = Clock::now();
    while (!soak.stop) {
        if (lane.handle == nullptr) {
            void* handle = openBoard(lane);
            if (handle == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::unique_lock<std::shared_mutex> exclusive(lane.handle_mutex);
            lane.handle = handle;
            failed_restarts = 0;
            last_frame = Clock::now();
            continue;
        }
        const int result = Corvida_captureImage(lane.handle);
        lane.last_capture_result = result;
        if (result > 0 && !CORVIDA_IS_STATUS(result)) {
            failed_restarts = 0;
            last_frame = Clock::now();
            continue;
        }
        if (CORVIDA_IS_STATUS(result)) {
            std::lock_guard<std::mutex> guard(lane.mutex);
            noteStatus(soak, lane, result);
        }
        const bool silent = Clock::now() - last_frame > kStreamWatchdog;
        if (result != USB_CAMERA_STREAM_STATE_ERROR && !silent)
            continue;
        last_frame = Clock::now();
        std::unique_lock<std::shared_mutex> exclusive(lane.handle_mutex);
        Corvida_endCaptureImage(lane.handle);
        if (++failed_restarts <= 2 && Corvida_beginCaptureImage(lane.handle) == 0)
            continue;
        closeCamera(soak, lane.handle);
        lane.handle = nullptr;
        exclusive.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock<std::shared_mutex> exclusive(lane.handle_mutex);
    if (lane.handle != nullptr) {
        Corvida_endCaptureImage(lane.handle);
        closeCamera(soak, lane.handle);
        lane.handle = nullptr;
    }
}

// The application's consumer thread: takes frames, checks them, releases
// them; slowly while a slow-consumer fault lasts.
void consumeLoop(Soak& soak, Lane& lane)
{
    while (!soak.stop) {
        int pause_ms = 0;
        bool took = false;
        {
            std::shared_lock<std::shared_mutex> shared(lane.handle_mutex);
            CorvidaOutData* frame = nullptr;
            if (lane.handle != nullptr && Corvida_availableImage(lane.handle) > 0 &&
                Corvida_readImage(lane.handle, &frame) == 0 && frame != nullptr) {
                std::lock_guard<std::mutex> guard(lane.mutex);
                checkFrame(soak, lane, *frame);
                if (lane.slow_frames > 0) {
                    pause_ms = lane.slow_ms;
                    lane.slow_frames--;
                }
                took = true;
            }
            if (took) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                Corvida_del(lane.handle);
                lane.delivered++;
                soak.delivered++;
            }
        }
        if (!took)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A fault kind that fits the lane, drawn from the lane's generator.
Fault pickFault(const Soak& soak, const Lane& lane, std::mt19937_64& rng, int replugs_left)
{
    // Weights: faults that cost seconds (time-outs, replugs) are rarer.
    static const std::pair<Fault, int> weights[] = {
        {Fault::Timeout, 1},     {Fault::ZeroLength, 4}, {Fault::Stall, 4},
        {Fault::BadMarker, 4},   {Fault::BadHeader, 4},  {Fault::WrongLength, 4},
        {Fault::CounterJump, 4}, {Fault::Unplug, 2},     {Fault::SlowConsumer, 3}};
    std::vector<Fault> choices;
    for (const auto& [kind, weight] : weights) {
        const bool fits = lane.type->header_format ? kind != Fault::BadMarker && kind != Fault::CounterJump
                                                   : kind != Fault::BadHeader;
        if (fits && soak.options.enabled[size_t(kind)] && (kind != Fault::Unplug || replugs_left > 0))
            choices.insert(choices.end(), size_t(weight), kind);
    }
    return choices.empty() ? Fault::None : choices[rng() % choices.size()];
}

// The lane's schedule, drawn from a generator of its own seeded from (seed,
// lane index): the lane delivers an even share of the frames and has
// `quota` faults, each at a random place in the first half of an even
// stretch of the share after the warm-up.
void planLane(const Soak& soak, Lane& lane)
{
    std::seed_seq seq{soak.options.seed, uint32_t(lane.index)};
    std::mt19937_64 rng(seq);
    const uint64_t boards = uint64_t(soak.options.boards);
    lane.share = (soak.options.frames + boards - 1) / boards;
    const uint64_t quota =
        lane.share > kWarmUpFrames + kFramesPerFault ? (lane.share - kWarmUpFrames) / kFramesPerFault : 0;
    const uint64_t stretch = quota == 0 ? 0 : (lane.share - kWarmUpFrames) / quota;
    int replugs_left = kMaxReplugs / soak.options.boards;
    for (uint64_t i = 0; i < quota; ++i) {
        Planned p;
        p.kind = pickFault(soak, lane, rng, replugs_left);
        p.at = kWarmUpFrames + i * stretch + rng() % (stretch / 2);
        p.param_seed = rng();
        if (p.kind == Fault::None)
            continue;
        replugs_left -= p.kind == Fault::Unplug ? 1 : 0;
        lane.plan.push_back(p);
    }
}

// A digest of the faults injected so far, lane by lane, and their count.
std::pair<uint64_t, size_t> scheduleDigest(const Soak& soak)
{
    uint64_t hash = digest(nullptr, 0);
    size_t count = 0;
    for (const auto& lane : soak.lanes) {
        for (size_t i = 0; i < lane->injected; ++i) {
            const Planned& p = lane->plan[i];
            const uint64_t fields[] = {uint64_t(lane->index), uint64_t(p.kind), p.at, p.param_seed};
            for (uint64_t f : fields) {
                uint8_t bytes[8];
                for (int b = 0; b < 8; ++b)
                    bytes[b] = uint8_t(f >> (8 * b));
                hash = digest(bytes, sizeof bytes, hash);
            }
            ++count;
        }
    }
    return {hash, count};
}

// Injects the lane's next planned fault. Lane mutex held.
void inject(Soak& soak, Lane& lane)
{
    const Planned& planned = lane.plan[lane.injected++];
    const Fault kind = planned.kind;
    std::mt19937_64 rng(planned.param_seed);
    Board& board = *lane.board;
    Episode& e = lane.episode;
    e = Episode{};
    e.kind = kind;
    e.start = Clock::now();
    e.incarnation = lane.incarnation;
    // A few frames ahead: the board may make the next one before it sees the
    // new settings.
    e.fault_index = produced(board) + 3;
#if defined(CORVIDA_TIME_BASE_NONE)
    if (lane.handle != nullptr) {
        CorvidaStats stats{};
        stats.size = sizeof stats;
        if (Corvida_getStats(lane.handle, &stats) == 0)
            e.dropped_before = stats.frames_dropped + stats.transfers_timed_out + stats.transfers_failed;
    }
#endif
    StreamConfig& s = lane.stream;
    // Bulk data arrives in whole USB packets, so a transfer the board leaves
    // unfinished holds whole packets too.
    const uint32_t offset = uint32_t(rng() % lane.frame_bytes) / 1024 * 1024;
    bool stream_changed = true;
    switch (kind) {
    case Fault::Timeout:
        s.faults.push_back({StreamFault::Kind::Hang, e.fault_index, offset});
        lane.resume_at = e.start + kHangResume;
        break;
    case Fault::Stall:
        s.faults.push_back({StreamFault::Kind::Stall, e.fault_index, offset});
        break;
    case Fault::BadMarker: {
        const size_t image = lane.images[frame_counter(s, e.fault_index) & 0xFF].size();
        const uint16_t valid = uint16_t(image % 512);
        uint16_t bogus = uint16_t(1 + rng() % 0xFFFF);
        if (bogus == valid)
            bogus ^= 0x100;
        s.last_block_valid[e.fault_index] = bogus;
        break;
    }
    case Fault::BadHeader:
        if (rng() % 2)
            s.bad_header.push_back({e.fault_index, int(rng() % 2)});
        else
            s.missing_eof.push_back(e.fault_index);
        break;
    case Fault::WrongLength: {
        // A JPEG frame only shorter: bytes after its end of image are no
        // part of the picture and are not delivered.
        const int64_t limit = lane.type->jpeg() ? int64_t(lane.frame_bytes) / 2 : 3000;
        const int64_t delta = int64_t(1 + rng() % uint64_t(limit));
        s.length_delta[e.fault_index] = rng() % 2 && !lane.type->jpeg() ? delta : -delta;
        break;
    }
    case Fault::CounterJump: {
        const int jump = int(2 + rng() % 59);
        s.counter_jumps[e.fault_index] = jump;
        lane.jumps_this_incarnation += uint64_t(jump);
        e.jump = uint64_t(jump);
        break;
    }
    case Fault::ZeroLength:
        for (uint64_t n = 1 + rng() % 3; n > 0; --n)
            board.send({}, true);
        e.fault_index = produced(board);
        stream_changed = false;
        break;
    case Fault::Unplug:
        board.unplug();
        lane.replug_at = e.start + std::chrono::milliseconds(100 + rng() % 400);
        stream_changed = false;
        break;
    case Fault::SlowConsumer:
        lane.slow_frames = int(20 + rng() % 40);
        lane.slow_ms = int(10 + rng() % 30);
        stream_changed = false;
        break;
    default:
        break;
    }
    e.fault_low = int(frame_counter(s, e.fault_index) & 0xFF);
    if (stream_changed)
        board.set_stream(s);
    {
        std::lock_guard<std::mutex> table(soak.table_mutex);
        soak.rows[size_t(kind)].injected++;
    }
    if (soak.options.verbose)
        std::fprintf(stderr, "board %d: inject %s at delivered frame %" PRIu64 " (board frame %" PRIu64 ")\n",
                     lane.index, kFaultNames[size_t(kind)], planned.at, e.fault_index);
}

// A board comes back: a new device with the same identity and serial number,
// as after a real replug. Lane mutex held.
void replug(Soak& soak, Lane& lane)
{
    Board& old = *lane.board;
    // Frames the old board made after the last one delivered never arrive.
    const uint64_t covered = lane.delivered_this_incarnation + lane.gaps_this_incarnation;
    const uint64_t made = produced(old) + lane.jumps_this_incarnation;
    if (made > covered)
        lane.episode.lost += made - covered;
    lane.stream = lane.config.stream;
    lane.board = &soak.bed.add_board(lane.config);
    soak.replugs++;
    lane.incarnation++;
    lane.last_low = -1;
    lane.gaps_this_incarnation = 0;
    lane.jumps_this_incarnation = 0;
    lane.delivered_this_incarnation = 0;
    lane.replug_at = {};
}

// False when the lane's frames cannot be told apart.
bool setUpLane(Soak& soak, Lane& lane, int index)
{
    lane.index = index;
    lane.type = &kArchetypes[size_t(index) % std::size(kArchetypes)];
    const Archetype& a = *lane.type;
    BoardConfig& c = lane.config;
    c.vendor_id = a.product_id == 0x52CB ? 0x52CB : 0x04B4;
    c.product_id = a.product_id;
    c.speed = a.speed;
    char serial[32];
    std::snprintf(serial, sizeof serial, "SOAK%012d", index);
    c.serial = serial;
    c.stream.generate = true;
    c.stream.format = a.header_format ? StreamConfig::Format::Header : StreamConfig::Format::Marker;
    c.stream.width = a.width;
    c.stream.height = a.height;
    c.stream.bytes_per_pixel = a.bytes_per_pixel;
    c.stream.format_mode = a.format_mode;
    lane.stream = c.stream;
    lane.frame_bytes = frame_length(c.stream);
    for (int n = 0; n < 256; ++n) {
        std::vector<uint8_t>& image = lane.images[size_t(n)];
        image = frame_image(c.stream, uint16_t(n));
        if (a.jpeg() && !lane.jpeg_numbers.emplace(digest(image.data(), image.size()), n).second)
            return false;
    }
    lane.cfg.width = a.width;
    lane.cfg.height = a.height;
    lane.cfg.bytes_per_pixel = a.bytes_per_pixel;
    lane.cfg.bits_per_pixel = uint8_t(a.bytes_per_pixel * 8);
    lane.cfg.format_mode = a.format_mode;
    lane.cfg.i2c_address = 0x10;
    lane.cfg.transfer_level = kTransferLevel;
    lane.board = &soak.bed.add_board(c);
    return true;
}

void printTable(const Soak& soak, double seconds)
{
    std::fprintf(g_out, "\n%-22s %9s %9s %12s %10s %8s %10s %16s\n", "fault kind", "injected", "detected",
                 "frames lost", "corrupted", "crashes", "recovered", "recover ms avg/max");
    Row total;
    for (size_t k = 0; k < size_t(Fault::Count); ++k) {
        const Row& r = soak.rows[k];
        char recover[40] = "-";
        if (r.recovered != 0)
            std::snprintf(recover, sizeof recover, "%.0f / %.0f", r.recover_ms_total / double(r.recovered),
                          r.recover_ms_max);
        std::fprintf(g_out, "%-22s %9" PRIu64 " %9" PRIu64 " %12" PRIu64 " %10" PRIu64 " %8d %10" PRIu64 " %16s\n",
                     kFaultNames[k], r.injected, r.detected, r.lost, r.corrupted, 0, r.recovered, recover);
        total.injected += r.injected;
        total.detected += k == 0 ? 0 : r.detected;
        total.lost += r.lost;
        total.corrupted += r.corrupted;
        total.recovered += r.recovered;
    }
    std::fprintf(g_out, "%-22s %9" PRIu64 " %9" PRIu64 " %12" PRIu64 " %10" PRIu64 " %8d %10" PRIu64 "\n", "total",
                 total.injected, total.detected, total.lost, total.corrupted, 0, total.recovered);
    uint64_t sent = 0;
    size_t planned = 0;
    for (const auto& lane : soak.lanes) {
        sent += lane->delivered;
        planned += lane->plan.size();
    }
    std::fprintf(g_out, "\n%" PRIu64 " frames delivered by %zu boards in %.1f s (%.0f frames/s), seed %u\n", sent,
                 soak.lanes.size(), seconds, double(sent) / seconds, soak.options.seed);
    for (const auto& lane : soak.lanes)
        std::fprintf(g_out, "  board %d, %-20s %8" PRIu64 " frames delivered (share %" PRIu64 "), %zu faults\n",
                     lane->index, lane->type->name, uint64_t(lane->delivered), lane->share, lane->injected);
    // The same seed and options give the same line: compare it between runs.
    const auto [hash, injected] = scheduleDigest(soak);
    std::fprintf(g_out, "schedule: %zu of %zu planned faults injected, digest %016" PRIx64 "\n", injected, planned,
                 hash);
    if (soak.options.schedule) {
        for (const auto& lane : soak.lanes)
            for (size_t i = 0; i < lane->plan.size(); ++i)
                std::fprintf(g_out, "  board %d  %-22s at frame %6" PRIu64 "  parameters %016" PRIx64 "%s\n",
                             lane->index, kFaultNames[size_t(lane->plan[i].kind)], lane->plan[i].at,
                             lane->plan[i].param_seed, i < lane->injected ? "" : "  (not injected)");
    }
    std::fprintf(g_out,
                 "\"no fault\": detected = statuses reported while no fault was active, frames lost = gaps outside "
                 "fault episodes\n");
    std::fprintf(g_out, "statuses from capture:");
    for (const auto& [status, count] : soak.statuses) {
        const char* name = Corvida_statusName(status);
        std::fprintf(g_out, " %s %" PRIu64, name != nullptr ? name : std::to_string(status).c_str(), count);
    }
    std::fprintf(g_out, "\n");
#if defined(CORVIDA_TIME_BASE_NONE)
    const CorvidaStats& t = soak.stats_total;
    std::fprintf(g_out,
                 "library statistics: %" PRIu64 " delivered, %" PRIu64 " dropped (queue full %" PRIu64
                 ", sequence gap %" PRIu64 ", wrong length %" PRIu64 ", no start %" PRIu64
                 "), transfers timed out %" PRIu64 ", failed %" PRIu64 "\n",
                 t.frames_delivered, t.frames_dropped, t.dropped_queue_full, t.dropped_sequence_gap,
                 t.dropped_wrong_length, t.dropped_no_start, t.transfers_timed_out, t.transfers_failed);
#endif
}

int run(const Options& options)
{
    // Dropped frames are counted here; one log line for each is noise.
    Corvida_setLogLevel(options.verbose ? CORVIDA_LOG_WARN : CORVIDA_LOG_ERROR);
    Soak soak;
    soak.options = options;
    for (int i = 0; i < options.boards; ++i) {
        soak.lanes.push_back(std::make_unique<Lane>());
        if (!setUpLane(soak, *soak.lanes.back(), i)) {
            std::fprintf(g_out, "FAILED: board %d (%s) sends frames that cannot be told apart\n", i,
                         soak.lanes.back()->type->name);
            return 1;
        }
    }
    for (const auto& lane : soak.lanes)
        planLane(soak, *lane);
    size_t planned = 0;
    for (const auto& lane : soak.lanes)
        planned += lane->plan.size();
    std::fprintf(stderr, "soak: %zu faults planned on %d boards\n", planned, options.boards);
    const auto start = Clock::now();
    for (auto& lane : soak.lanes) {
        lane->capture_thread = std::thread(captureLoop, std::ref(soak), std::ref(*lane));
        lane->consumer_thread = std::thread(consumeLoop, std::ref(soak), std::ref(*lane));
    }

    bool timed_out = false;
    uint64_t last_report = 0;
    // Every lane delivers its share and has every planned fault injected and
    // over; lanes that are through stream on without faults meanwhile.
    for (bool through = false; !through;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        through = true;
        const auto now = Clock::now();
        if (now - start > std::chrono::duration<double>(options.max_seconds)) {
            timed_out = true;
            break;
        }
        for (auto& lane_ptr : soak.lanes) {
            Lane& lane = *lane_ptr;
            // The handle stays open while this holds (statistics are read).
            std::shared_lock<std::shared_mutex> shared(lane.handle_mutex);
            std::lock_guard<std::mutex> guard(lane.mutex);
            Episode& e = lane.episode;
            if (lane.resume_at != Clock::time_point{} && now >= lane.resume_at) {
                lane.board->resume_stream();
                lane.resume_at = {};
                e.resumed = true;
            }
            if (lane.replug_at != Clock::time_point{} && now >= lane.replug_at)
                replug(soak, lane);
            if (e.kind != Fault::None && now - e.start > kEpisodeLimit)
                endEpisode(soak, lane, false);
            const bool idle = e.kind == Fault::None && lane.replug_at == Clock::time_point{};
            if (idle && !lane.given_up && lane.injected < lane.plan.size() &&
                lane.delivered >= lane.plan[lane.injected].at && lane.handle != nullptr)
                inject(soak, lane);
            const bool over = e.kind == Fault::None && lane.replug_at == Clock::time_point{};
            through = through &&
                      (lane.given_up || (over && lane.injected == lane.plan.size() && lane.delivered >= lane.share));
        }
        const uint64_t delivered = soak.delivered;
        if (delivered >= last_report + options.frames / 10) {
            last_report = delivered;
            std::fprintf(stderr, "soak: %" PRIu64 " of %" PRIu64 " frames\n", delivered, options.frames);
        }
    }
    // A board left hanging would keep its capture waiting for the time-out.
    for (auto& lane : soak.lanes) {
        std::lock_guard<std::mutex> guard(lane->mutex);
        lane->board->resume_stream();
    }
    soak.stop = true;
    for (auto& lane : soak.lanes) {
        lane->consumer_thread.join();
        lane->capture_thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t unrecovered = 0, corrupted = 0;
    for (auto& lane : soak.lanes) {
        std::lock_guard<std::mutex> guard(lane->mutex);
        // An episode still open at the end is neither a success nor a failure.
        if (lane->episode.kind != Fault::None) {
            std::lock_guard<std::mutex> table(soak.table_mutex);
            soak.rows[size_t(lane->episode.kind)].injected--;
        }
    }
    for (size_t k = 0; k < size_t(Fault::Count); ++k) {
        corrupted += soak.rows[k].corrupted;
        if (k != 0)
            unrecovered += soak.rows[k].injected - soak.rows[k].recovered;
    }
    printTable(soak, seconds);
    if (timed_out)
        std::fprintf(g_out, "FAILED: the run did not reach %" PRIu64 " frames with every planned fault in %.0f s\n",
                     options.frames, options.max_seconds);
    if (corrupted != 0)
        std::fprintf(g_out, "FAILED: %" PRIu64 " corrupted frames delivered\n", corrupted);
    if (unrecovered != 0)
        std::fprintf(g_out, "FAILED: %" PRIu64 " faults not recovered from\n", unrecovered);
    std::fflush(g_out);
    return timed_out || corrupted != 0 || unrecovered != 0 ? 1 : 0;
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--frames" && has_value)
            o.frames = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && has_value)
            o.seed = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--boards" && has_value)
            o.boards = std::atoi(argv[++i]);
        else if (arg == "--max-seconds" && has_value)
            o.max_seconds = std::atof(argv[++i]);
        else if (arg == "--verbose")
            o.verbose = true;
        else if (arg == "--schedule")
            o.schedule = true;
        else if (arg == "--faults" && has_value) {
            std::fill(o.enabled.begin(), o.enabled.end(), false);
            std::string list = std::string(argv[++i]) + ",";
            for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
                const std::string key = list.substr(at, comma - at);
                size_t k = 1;
                while (k < size_t(Fault::Count) && key != kFaultKeys[k])
                    ++k;
                if (k == size_t(Fault::Count))
                    return false;
                o.enabled[k] = true;
            }
        } else
            return false;
    }
    return o.frames > 0 && o.boards > 0 && o.boards <= 16 && o.max_seconds > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: %s [--frames N] [--seed S] [--boards B] [--max-seconds T] [--faults LIST] [--schedule]\n"
            "          [--verbose]\n"
            "  --frames N    frames delivered in total, shared out evenly between the boards (default 100000)\n"
            "  --boards B    boards streaming at once, 1 to 16 (default 6: raw, 16-bit, header, USB 3,\n"
            "                marker JPEG, header JPEG)\n"
            "  --faults LIST comma-separated from timeout, zlp, stall, marker, header, length, jump, unplug,\n"
            "                slow (default: all)\n"
            "  --schedule    print every planned fault (board, kind, delivered frame, parameters)\n"
            "  The faults are planned from the seed, per board, at counts of delivered frames: the same\n"
            "  seed and options give the same schedule, whose digest the soak prints.\n",
            argv[0]);
        return 2;
    }
    ensure_preload(argv);
    // The soak runs in a child, so that a crash is reported as one.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        g_out = fdopen(dup(STDOUT_FILENO), "w");
        if (g_out == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr)
            return 1;
        std::exit(run(options)); // exit, not _exit: the leak check runs at exit
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) {
        std::fprintf(g_out, "FAILED: crash, the soak was killed by signal %d (%s)\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
