// The board's image stream: produces the bytes of each frame in the chosen
// format, at the chosen pace, into the queue the bulk endpoint sends from.
#pragma once

#include "corvida_sim/virtual_board.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace corvida::sim {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the sensor's registers say when frames are made.
struct SensorInputs {
    uint8_t brightness = 0;           // register 0x70, low byte: ramp brightness, scene test pattern
    std::optional<uint32_t> exposure; // the scene's registers, when written
    std::optional<uint32_t> gain;
};

// A piece of what the bulk endpoint sends.
struct Chunk {
    std::vector<uint8_t> bytes;
    bool end = false;                       // a short packet follows: the URB holding the last byte completes
    bool frame_end = false;                 // a frame ends here: a partly filled URB may complete if nothing follows
    std::optional<StreamFault::Kind> fault; // no bytes; the fault happens here
};

class StreamEngine {
  public:
    StreamEngine(const StreamConfig& config, bool header_format);

    const StreamConfig& config() const { return config_; }
    void set_config(const StreamConfig& config, bool header_format)
    {
        config_ = config;
        header_ = header_format;
    }
    bool header_format() const { return header_; }

    // The board's stream-control inputs changed.
    void set_running(bool running, SteadyTime now);
    bool running() const { return running_; }
    // One frame now, whatever the pace (trigger mode), stamped with the
    // board clock of the trigger: the sensor exposes when triggered, however
    // late the host reads the frame.
    void trigger(uint64_t clock) { triggers_.push_back(clock); }
    // Drop everything not yet sent, including triggered frames.
    void reset(std::deque<Chunk>& out);

    // Adds the frames due at `now` to `out`. `clock` is the board clock for
    // the marker, `sensor` the sensor's registers.
    void refill(std::deque<Chunk>& out, SteadyTime now, uint64_t clock, const SensorInputs& sensor);
    // The scene's level (exposure x gain x light) of the last frame made.
    double scene_level() const { return scene_level_; }

    // The board's crystal: 1 + drift (ppm) * 1e-6; paces generated frames.
    void set_clock_rate(double rate) { clock_rate_ = rate; }

    void hang() { hung_ = true; }
    void resume() { hung_ = false; }
    bool hung() const { return hung_; }
    uint64_t frames_sent() const { return produced_; }
    uint64_t frames_dropped() const { return dropped_; }

  private:
    void produce(std::deque<Chunk>& out, uint64_t clock, const SensorInputs& sensor);
    // Exposure x gain x light for frame n: the registers as they were
    // `control_delay` - 1 frames ago.
    double scene_level(uint64_t n, const SensorInputs& sensor);
    // Frames of the source due `elapsed` seconds after the stream started.
    uint64_t source_due(double elapsed) const;
    // Position of frame n in the source (looping), or false past its end.
    bool source_frame(uint64_t n, uint64_t& position) const;
    void append(std::deque<Chunk>& out, Chunk chunk, uint64_t& offset);

    StreamConfig config_;
    bool header_;
    double clock_rate_ = 1.0;
    bool running_ = false;
    bool hung_ = false;
    SteadyTime start_;
    uint64_t due_base_ = 0;     // frames produced or dropped since the stream started
    uint64_t source_start_ = 0; // the source frame that was next when the stream started
    uint64_t next_ = 0;         // index of the next frame (produced or dropped)
    uint64_t produced_ = 0;
    uint64_t dropped_ = 0;
    std::deque<uint64_t> triggers_; // board clock of each trigger not yet answered
    uint8_t fid_ = 0;
    std::deque<double> controls_; // exposure x gain of the last frames made, oldest first
    double scene_level_ = 0;
};

} // namespace corvida::sim
