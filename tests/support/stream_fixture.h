// Helpers of the streaming and trigger tests: a camera opened through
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

#include "camera.h"
#include "camera_access.h"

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

using corvida_test::Camera;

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
