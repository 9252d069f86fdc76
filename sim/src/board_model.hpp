// The device side of one virtual board: what it answers on its control
// endpoint and the state those requests change. Knows nothing about umockdev;
// the caller holds the testbed lock.
#pragma once

#include "corvida_sim/virtual_board.hpp"
#include "stream.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace corvida::sim {

struct SetupPacket {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    bool is_in() const { return (request_type & 0x80) != 0; }
};

struct ControlOutcome {
    TraceEvent::Result result = TraceEvent::Result::Ok;
    std::vector<uint8_t> reply; // IN requests: the data stage sent back
};

constexpr uint8_t kCpldAddress = 0x46;
constexpr size_t kUserDataSize = 1024;
constexpr uint16_t kSensorBrightness = 0x70;

class BoardModel {
  public:
    explicit BoardModel(const BoardConfig& config);

    const BoardConfig& config() const { return config_; }

    // One control request; `out` is the host-to-device data stage.
    ControlOutcome control(const SetupPacket& setup, const std::vector<uint8_t>& out);

    uint32_t reg(uint8_t i2c, uint16_t reg) const;
    void set_reg(uint8_t i2c, uint16_t reg, uint32_t value);
    void set_i2c_status(uint8_t i2c, uint16_t reg, uint8_t status);
    void add_fault(const ControlFault& fault) { config_.control_faults.push_back(fault); }
    void clear_faults() { config_.control_faults.clear(); }

    const std::array<uint8_t, kUserDataSize>& user_data() const { return user_data_; }
    uint64_t clock() const;
    uint64_t last_sync_reading() const { return sync_reading_; }
    uint64_t last_sync_host_time() const { return sync_host_time_; }
    bool stream_requested() const { return stream_requested_; }
    bool needs_stream_request() const;

    // Image stream. out() is what the bulk endpoint sends next; refill() adds
    // the frames due now.
    std::deque<Chunk>& out() { return out_; }
    void refill();
    StreamEngine& stream() { return stream_; }
    void set_stream(const StreamConfig& stream);
    bool halted() const { return halted_; }
    void set_halted(bool halted) { halted_ = halted; }
    // Pause state of the bulk endpoint: the last chunk sent ended a frame.
    bool after_frame = false;
    size_t out_pos = 0; // bytes of out().front() already sent
    bool zlp_pending = false;

    // USB descriptors: the device descriptor followed by the configuration
    // descriptor, as the sysfs "descriptors" attribute holds them.
    std::vector<uint8_t> descriptors() const;

  private:
    ControlOutcome standard(const SetupPacket& setup);
    ControlOutcome vendor(const SetupPacket& setup, const std::vector<uint8_t>& out);
    ControlOutcome i2c(const SetupPacket& setup, const std::vector<uint8_t>& out);
    ControlOutcome user_data_request(const SetupPacket& setup, const std::vector<uint8_t>& out);
    bool take_fault(const SetupPacket& setup, ControlFault::Kind& kind);
    bool device_present(uint8_t i2c) const;
    void write_register(uint8_t i2c, uint16_t reg, uint32_t value);
    uint32_t read_register(uint8_t i2c, uint16_t reg) const;
    void write_cpld(uint16_t reg, uint32_t value);
    void update_stream();

    BoardConfig config_;
    std::map<uint32_t, uint32_t> registers_; // key: i2c << 16 | reg
    std::array<uint8_t, kUserDataSize> user_data_{};
    // Board clock: clock_base_ plus the steady time since clock_epoch_.
    uint64_t clock_base_ = 0;
    std::chrono::steady_clock::time_point clock_epoch_;
    uint64_t sync_reading_ = 0;
    uint64_t sync_host_time_ = 0;
    bool stream_requested_ = false;
    StreamEngine stream_;
    std::deque<Chunk> out_;
    bool halted_ = false;
};

} // namespace corvida::sim
