// Pieces of the benchmarks that read several virtual boards at once: the
// boards, and the raw libusb readers that are their baseline (one per
// board, each in its own libusb context on its own thread).
#pragma once

#include "raw_reader.hpp"

#include "corvida_sim/virtual_board.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// `boards` boards streaming width x height marker-delimited frames as fast
// as the host reads.
inline std::unique_ptr<corvida::sim::Testbed> makeStreamingBed(int boards, uint32_t width, uint32_t height,
                                                               uint8_t bytes_per_pixel)
{
    auto bed = std::make_unique<corvida::sim::Testbed>();
    corvida::sim::BoardConfig config;
    config.stream.generate = true;
    config.stream.format = corvida::sim::StreamConfig::Format::Marker;
    config.stream.width = width;
    config.stream.height = height;
    config.stream.bytes_per_pixel = bytes_per_pixel;
    for (int i = 0; i < boards; ++i)
        bed->add_board(config);
    return bed;
}

// Runs body(i) on one thread per board and waits for all.
template <typename Body> void onEachBoard(int boards, Body body)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < boards; ++i)
        threads.emplace_back(body, i);
    for (std::thread& thread : threads)
        thread.join();
}

// The baseline: per iteration every board's raw reader takes
// `stream_bytes` bytes (the frames with their markers, as the library reads
// them), counted as `bytes` bytes of frames per board.
inline void rawReadersBench(benchmark::State& state, corvida::sim::Testbed& bed, int boards, int64_t stream_bytes,
                            int64_t bytes)
{
    (void)bed; // the boards must live while the readers run
    std::vector<std::unique_ptr<RawReader>> readers;
    for (int i = 0; i < boards; ++i) {
        readers.push_back(std::make_unique<RawReader>());
        if (!readers.back()->open(i)) {
            state.SkipWithError("a virtual board could not be opened");
            return;
        }
    }
    std::atomic<bool> failed{false};
    for (auto _ : state) {
        onEachBoard(boards, [&](int i) {
            if (!readers[size_t(i)]->readBytes(stream_bytes))
                failed.store(true);
        });
        if (failed.load()) {
            state.SkipWithError("a stream failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * boards * bytes);
}
