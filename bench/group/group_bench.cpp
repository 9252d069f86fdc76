// Camera groups on virtual boards.
//   Opening: a group of 1, 4 and 8 boards brought up from a configuration
//   file (in parallel) against one board brought up alone; ratio 1.00 means
//   N boards open as fast as one.
//   Throughput: 2, 4 and 8 boards streaming 1920 x 1080 x 2-byte frames as
//   fast as the host reads, read as frame sets through the group (its
//   capture threads, matching, release), against as many raw libusb readers
//   on the same boards, each in its own libusb context on its own thread.
//   Skew: 2, 4 and 8 boards of 640 x 480 x 1 byte, free-running at 30 fps
//   and in trigger mode (one group trigger per set); the median and largest
//   skew of a set in milliseconds (counters, not ratios: the figure itself
//   is what a user of the group gets).
#include "multi_board.hpp"
#include "ratio_reporter.hpp"

#include "corvida/group.h"
#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr int kSetsPerIteration = 4;
constexpr int kBoardCounts[] = {1, 4, 8};          // opening
constexpr int kStreamingBoardCounts[] = {2, 4, 8}; // frame sets against raw readers

// A raw camera's configuration file, written once per process.
std::string writeConfig(const char* tag, uint32_t width, uint32_t height, int bits)
{
    std::string name = "/tmp/corvida-group-bench-" + std::string(tag) + "-" + std::to_string(getpid()) + ".cfg";
    FILE* file = std::fopen(name.c_str(), "w");
    std::fprintf(file,
                 "[camera parameter]\nCFG_MODE = 0\nTYPE = bench\nSIZE = %u, %u\nBIT_WIDTH = %d\n"
                 "FORMAT = 0, 0\nI2C_MODE = 3\nI2C_ADDR = 0x10\nTRANS_LVL = 64\n",
                 width, height, bits);
    std::fclose(file);
    return name;
}

// The camera of the boards below: 16-bit raw 1080p, transfers of 128 KiB
// as the raw readers use.
const std::string& configPath()
{
    static const std::string path = writeConfig("fhd", kWidth, kHeight, 16);
    return path;
}

// The camera of the skew benchmarks: 8-bit raw VGA.
const std::string& vgaConfigPath()
{
    static const std::string path = writeConfig("vga", 640, 480, 8);
    return path;
}

std::unique_ptr<Testbed> makeBed(int boards) { return makeStreamingBed(boards, kWidth, kHeight, kBytesPerPixel); }

CorvidaGroupSetup groupSetup(const std::vector<uint32_t>& indexes, const char* const* configs)
{
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    setup.select = CORVIDA_GROUP_SELECT_INDEXES;
    setup.indexes = indexes.data();
    setup.count = static_cast<uint32_t>(indexes.size());
    setup.configs = configs;
    setup.config_count = 1;
    // Boards sending as fast as the host reads have no frame period to
    // match by: every set is taken as it comes.
    setup.tolerance_ns = 1000000000;
    return setup;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void openOne(benchmark::State& state)
{
    auto bed = makeBed(1);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        void* camera = nullptr;
        const int status = Corvida_openConfigFile(&camera, configPath().c_str(), 0, nullptr);
        state.SetIterationTime(secondsSince(start));
        Corvida_close(camera);
        if (status != 0) {
            state.SkipWithError("the board could not be brought up");
            break;
        }
    }
}

void openGroup(benchmark::State& state, int boards)
{
    auto bed = makeBed(boards);
    std::vector<uint32_t> indexes;
    for (int i = 0; i < boards; ++i)
        indexes.push_back(uint32_t(i));
    const char* configs[] = {configPath().c_str()};
    const CorvidaGroupSetup setup = groupSetup(indexes, configs);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CorvidaGroup* group = nullptr;
        const int status = Corvida_groupOpen(&group, &setup, nullptr);
        state.SetIterationTime(secondsSince(start));
        Corvida_groupClose(group);
        if (status != 0) {
            state.SkipWithError("the group could not be opened");
            break;
        }
    }
}

void rawReaders(benchmark::State& state, int boards)
{
    auto bed = makeBed(boards);
    rawReadersBench(state, *bed, boards, kStreamBytesPerFrame * kSetsPerIteration,
                    kSetsPerIteration * int64_t(kFrameBytes));
}

void groupSets(benchmark::State& state, int boards)
{
    auto bed = makeBed(boards);
    std::vector<uint32_t> indexes;
    for (int i = 0; i < boards; ++i)
        indexes.push_back(uint32_t(i));
    const char* configs[] = {configPath().c_str()};
    const CorvidaGroupSetup setup = groupSetup(indexes, configs);
    CorvidaGroup* group = nullptr;
    CorvidaGroupError error;
    if (Corvida_groupOpen(&group, &setup, &error) != 0 || Corvida_groupStart(group, &error) != 0) {
        state.SkipWithError(error.message);
        Corvida_groupClose(group);
        return;
    }
    for (auto _ : state) {
        for (int n = 0; n < kSetsPerIteration; ++n) {
            CorvidaFrameSet set;
            if (Corvida_groupNextSet(group, &set, 10000, &error) != 0) {
                state.SkipWithError(error.message);
                break;
            }
            Corvida_groupReleaseSet(group);
        }
    }
    Corvida_groupStop(group);
    uint64_t unmatched = 0, dropped = 0;
    for (int c = 0; c < boards; ++c) {
        CorvidaGroupCameraStats cam{};
        cam.size = sizeof cam;
        Corvida_groupGetCameraStats(group, uint32_t(c), &cam);
        unmatched += cam.frames_unmatched;
        CorvidaStats own{};
        own.size = sizeof own;
        Corvida_getStats(Corvida_groupCamera(group, uint32_t(c)), &own);
        dropped += own.frames_dropped;
    }
    Corvida_groupClose(group);
    state.counters["unmatched"] = double(unmatched);
    state.counters["dropped"] = double(dropped);
    // Bytes of the frames handed out in sets.
    state.SetBytesProcessed(state.iterations() * boards * kSetsPerIteration * int64_t(kFrameBytes));
}

// The skew of sets from free-running (trigger false) or triggered boards.
void groupSkew(benchmark::State& state, int boards, bool trigger)
{
    Testbed bed;
    BoardConfig config;
    config.stream.generate = true;
    config.stream.format = StreamConfig::Format::Marker;
    config.stream.width = 640;
    config.stream.height = 480;
    config.stream.fps = 30;
    for (int i = 0; i < boards; ++i)
        bed.add_board(config);
    bed.set_trace_keep(false);
    std::vector<uint32_t> indexes;
    for (int i = 0; i < boards; ++i)
        indexes.push_back(uint32_t(i));
    const char* configs[] = {vgaConfigPath().c_str()};
    CorvidaGroupSetup setup = groupSetup(indexes, configs);
    setup.tolerance_ns = 0; // half the frame period, as by default
    CorvidaGroup* group = nullptr;
    CorvidaGroupError error;
    if (Corvida_groupOpen(&group, &setup, &error) != 0 ||
        (trigger && Corvida_groupSetTriggerMode(group, 1, &error) != 0) || Corvida_groupStart(group, &error) != 0) {
        state.SkipWithError(error.message);
        Corvida_groupClose(group);
        return;
    }
    std::vector<double> skews;
    for (auto _ : state) {
        CorvidaFrameSet set;
        if ((trigger && Corvida_groupTrigger(group, nullptr, &error) != 0) ||
            Corvida_groupNextSet(group, &set, 10000, &error) != 0) {
            state.SkipWithError(error.message);
            break;
        }
        skews.push_back(double(set.skew_ns) / 1e6);
        Corvida_groupReleaseSet(group);
    }
    Corvida_groupClose(group);
    if (skews.empty())
        return;
    std::sort(skews.begin(), skews.end());
    state.counters["skew_median_ms"] = skews[skews.size() / 2];
    state.counters["skew_max_ms"] = skews.back();
}

} // namespace

int main(int argc, char** argv)
{
    // Names carry the board count: the ratio report pairs runs by name.
    std::vector<BenchRatio> ratios;
    static std::vector<std::string> names;
    names.reserve(64); // pointers into it are kept: no reallocation
    names.push_back("BM_OpenOneBoard");
    benchmark::RegisterBenchmark(names.back().c_str(), openOne)->Unit(benchmark::kMillisecond)->UseManualTime();
    const char* one = names.back().c_str();
    for (int boards : kBoardCounts) {
        const std::string suffix = std::to_string(boards) + "_boards";
        names.push_back("BM_OpenGroup_" + suffix);
        benchmark::RegisterBenchmark(names.back().c_str(), openGroup, boards)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime();
        const char* open = names.back().c_str();
        names.push_back("group open / one board open, " + std::to_string(boards) + " board(s)");
        ratios.push_back({names.back().c_str(), open, one});
    }
    for (int boards : kStreamingBoardCounts) {
        const std::string suffix = std::to_string(boards) + "_boards";
        names.push_back("BM_RawReaders_" + suffix);
        benchmark::RegisterBenchmark(names.back().c_str(), rawReaders, boards)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        const char* raw = names.back().c_str();
        names.push_back("BM_GroupSets_" + suffix);
        benchmark::RegisterBenchmark(names.back().c_str(), groupSets, boards)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        const char* sets = names.back().c_str();
        // Same bytes per iteration: raw time over group time is the group's
        // MB/s over the raw readers'.
        names.push_back("group MB/s / raw reader MB/s, " + std::to_string(boards) + " board(s)");
        ratios.push_back({names.back().c_str(), raw, sets});
    }
    for (int boards : {2, 4, 8}) {
        for (bool trigger : {false, true}) {
            names.push_back(std::string(trigger ? "BM_SkewTriggered_" : "BM_SkewFreeRunning_") +
                            std::to_string(boards) + "_boards");
            benchmark::RegisterBenchmark(names.back().c_str(), groupSkew, boards, trigger)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(90)
                ->UseRealTime();
        }
    }
    const int status = runBenchmarksWithRatios(argc, argv, ratios);
    std::remove(configPath().c_str());
    std::remove(vgaConfigPath().c_str());
    return status;
}
