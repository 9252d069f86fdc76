// Shared helpers of the streaming and trigger tests: a camera opened through
// the C entry points on a testbed of virtual boards, the transfer ring's
// private state, and the CPLD writes of the board trace.
#pragma once

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/corvida.h"
#include "corvida_sim/virtual_board.hpp"

struct VxUsbCameraLibTestAccess {
    static int32_t singleMode(VxUsbCameraLib& camera) { return camera.single_mode; }
    static int32_t oneshotStarted(VxUsbCameraLib& camera) { return camera.oneshot_started; }
    static int32_t captureStarted(VxUsbCameraLib& camera) { return camera.capture_started; }
    static int32_t streamingStopped(VxUsbCameraLib& camera) { return camera.streaming_stopped.load(); }
    static int32_t inFlight(VxUsbCameraLib& camera) { return camera.transfers_in_flight.load(); }
    static int32_t transferIndex(VxUsbCameraLib& camera) { return camera.transfer_index; }
    // Completed transfers that wait for capture to decode their data.
    static int heldForDecoding(VxUsbCameraLib& camera)
    {
        return static_cast<int>(std::count_if(std::begin(camera.received_transfers),
                                              std::end(camera.received_transfers),
                                              [](const libusb_transfer* transfer) { return transfer != nullptr; }));
    }
    static uint32_t transferSize(VxUsbCameraLib& camera) { return camera.transfer_size; }
    // True when capture has taken every completed transfer of the ring.
    static bool ringDrained(VxUsbCameraLib& camera)
    {
        return std::all_of(std::begin(camera.transfer_lengths), std::end(camera.transfer_lengths),
                           [](const auto& length) { return length.load() == 0; });
    }
    static std::vector<libusb_transfer*> transfers(VxUsbCameraLib& camera)
    {
        return {std::begin(camera.transfers), std::end(camera.transfers)};
    }
    static int allocatedTransfers(VxUsbCameraLib& camera)
    {
        int count = 0;
        for (int i = 0; i < VxUsbCameraLib::kTransferCount; ++i)
            count += camera.transfers[i] != nullptr || camera.transfer_buffers[i] != nullptr;
        return count;
    }
};

namespace streamtest {

using Access = VxUsbCameraLibTestAccess;
using corvida::sim::BoardConfig;
using corvida::sim::Testbed;
using corvida::sim::TraceEvent;

constexpr uint8_t kCpld = 0x46;

inline CorvidaCfg cfgFor(uint32_t width, uint32_t height, uint8_t bytes_per_pixel, uint32_t format_mode = 0)
{
    CorvidaCfg cfg{};
    cfg.width = width;
    cfg.height = height;
    cfg.bytes_per_pixel = bytes_per_pixel;
    cfg.bits_per_pixel = static_cast<uint8_t>(bytes_per_pixel * 8);
    cfg.i2c_address = 0x10;
    cfg.format_mode = format_mode;
    return cfg;
}

// One camera opened by index on a testbed; closed and destroyed at the end.
class Camera {
  public:
    explicit Camera(CorvidaCfg cfg, uint32_t index = 0) : cfg_(cfg) { status_ = Corvida_open(&handle_, &cfg_, index); }
    ~Camera() { Corvida_close(handle_); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    int status() const { return status_; }
    void* handle() const { return handle_; }
    VxUsbCameraLib& object() const { return *static_cast<VxUsbCameraLib*>(handle_); }
    UsbCameraLib& api() const { return object(); }

  private:
    CorvidaCfg cfg_;
    void* handle_ = nullptr;
    int status_ = -1;
};

// A CPLD register write as the board saw it (8-bit register, 8-bit value).
struct CpldWrite {
    uint8_t reg;
    uint8_t value;
    bool operator==(const CpldWrite& other) const { return reg == other.reg && value == other.value; }
};

inline std::ostream& operator<<(std::ostream& out, const CpldWrite& write)
{
    return out << "reg " << int(write.reg) << " <- 0x" << std::hex << int(write.value) << std::dec;
}

inline std::vector<CpldWrite> cpldWrites(const Testbed& bed, int board = 0)
{
    std::vector<CpldWrite> writes;
    for (const TraceEvent& event : bed.trace(board, TraceEvent::Kind::Control)) {
        if (event.request == 0xD7 && (event.value >> 8) == kCpld && !event.data.empty())
            writes.push_back({static_cast<uint8_t>(event.index >> 8), event.data[0]});
    }
    return writes;
}

// Test image bytes: a ramp starting at `seed`.
inline std::vector<uint8_t> rampImage(size_t size, uint8_t seed)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(seed + i);
    return image;
}

// An image as a marker-delimited board sends it: 512-byte blocks, the last
// one zero-padded, then the marker block with the frame counter.
inline std::vector<uint8_t> markerStream(const std::vector<uint8_t>& image, uint16_t counter)
{
    std::vector<uint8_t> bytes = image;
    const size_t tail = image.size() % 512;
    bytes.resize((image.size() + 511) / 512 * 512, 0);
    std::vector<uint8_t> marker(512, 0);
    const uint8_t signature[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    std::copy(std::begin(signature), std::end(signature), marker.begin());
    marker[14] = static_cast<uint8_t>(counter >> 8);
    marker[15] = static_cast<uint8_t>(counter);
    marker[510] = static_cast<uint8_t>(tail >> 8);
    marker[511] = static_cast<uint8_t>(tail);
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    return bytes;
}

inline bool sameBytes(const CorvidaOutData* frame, const std::vector<uint8_t>& image)
{
    return frame != nullptr && frame->cfg.image_size == image.size() &&
           std::equal(image.begin(), image.end(), frame->data);
}

// A board generating width x height one-byte frames at 200 frames per
// second, with room on the board for 64 frames a busy host has not read.
inline BoardConfig pacedBoard(uint32_t width, uint32_t height)
{
    BoardConfig config;
    config.stream.generate = true;
    config.stream.width = width;
    config.stream.height = height;
    config.stream.bytes_per_pixel = 1;
    config.stream.fps = 200;
    config.stream.fifo_frames = 64;
    return config;
}

// The n-th frame a generating board produced, as it sent it.
inline std::vector<uint8_t> boardFrame(const corvida::sim::StreamConfig& stream, uint64_t n)
{
    return corvida::sim::frame_image(stream, corvida::sim::frame_counter(stream, n));
}

// The camera's whole statistics record.
inline CorvidaStats readStats(void* handle)
{
    CorvidaStats stats{};
    stats.size = sizeof stats;
    EXPECT_EQ(0, Corvida_getStats(handle, &stats));
    return stats;
}

inline std::vector<TraceEvent> vendorRequests(const Testbed& bed, uint8_t request, int board = 0)
{
    std::vector<TraceEvent> found;
    for (const TraceEvent& event : bed.trace(board, TraceEvent::Kind::Control))
        if (event.request == request)
            found.push_back(event);
    return found;
}

} // namespace streamtest
