// The frame-size rule of the format modes: how many bytes a frame of given
// camera parameters has on the wire, and how big its frame buffer is. In
// 64 bits, so that no geometry wraps.
#pragma once

#include <cstdint>

#include "corvida/corvida.h"

namespace corvida {

// Frame buffers are whole USB packets.
constexpr uint32_t kFramePacketBytes = 1024;

// Bulk transfers are transfer_level x 2048 bytes (0: 128 KiB), at most this
// level.
constexpr uint32_t kMaxTransferLevel = 128;
constexpr uint32_t kTransferLevelBytes = 2048;
constexpr uint32_t kDefaultTransferBytes = 0x20000;
// Bulk transfers in flight while a stream runs.
constexpr uint32_t kStreamTransferCount = 32;

// Bytes of one bulk transfer of the stream at a transfer level.
constexpr uint32_t transferBytes(uint32_t transfer_level)
{
    return transfer_level != 0 ? transfer_level * kTransferLevelBytes : kDefaultTransferBytes;
}

// Bytes a frame buffer must hold before rounding: modes 1 and 2 carry two
// bytes per pixel whatever bytes_per_pixel says, modes 5 and 6 two images.
inline uint64_t frameImageBytes(uint32_t format_mode, uint64_t width, uint64_t height, uint64_t bytes_per_pixel)
{
    switch (format_mode) {
    case CORVIDA_FORMAT_RAW16_A:
    case CORVIDA_FORMAT_RAW16_B:
        return width * height * 2u;
    case CORVIDA_FORMAT_DOUBLE_A:
    case CORVIDA_FORMAT_DOUBLE_B:
        return width * height * bytes_per_pixel * 2u;
    default:
        return width * height * bytes_per_pixel;
    }
}

// The one length a frame of a raw mode has; 0 for JPEG (any length up to
// the buffer) and for modes that are not frame formats (no length).
inline uint64_t frameBytes(uint32_t format_mode, uint64_t width, uint64_t height, uint64_t bytes_per_pixel)
{
    switch (format_mode) {
    case CORVIDA_FORMAT_RAW:
    case CORVIDA_FORMAT_RAW_ALT:
    case CORVIDA_FORMAT_RAW16_A:
    case CORVIDA_FORMAT_RAW16_B:
    case CORVIDA_FORMAT_DOUBLE_A:
    case CORVIDA_FORMAT_DOUBLE_B:
        return frameImageBytes(format_mode, width, height, bytes_per_pixel);
    default:
        return 0;
    }
}

inline uint64_t frameBufferBytes(uint32_t format_mode, uint64_t width, uint64_t height, uint64_t bytes_per_pixel)
{
    const uint64_t bytes = frameImageBytes(format_mode, width, height, bytes_per_pixel);
    return (bytes + kFramePacketBytes - 1) / kFramePacketBytes * kFramePacketBytes;
}

} // namespace corvida
