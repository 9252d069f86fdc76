// Streams of one frame for the decoder benchmarks, split into 128 KiB
// transfers as the transfer ring receives them, and the memcpy baseline that
// copies them into six rotating frame buffers as the decoders fill the six
// slots of the frame ring.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rotating_slots.hpp"

namespace decoder_bench {

using Bytes = bench_copy::Bytes;

constexpr size_t kTransferSize = 0x20000;
constexpr size_t kPacket = 16384, kHeader = 16;

inline Bytes image(size_t frame_bytes)
{
    Bytes bytes(frame_bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 509);
    return bytes;
}

inline std::vector<Bytes> splitIntoTransfers(const Bytes& stream)
{
    std::vector<Bytes> transfers;
    for (size_t at = 0; at < stream.size(); at += kTransferSize)
        transfers.emplace_back(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(std::min(stream.size(), at + kTransferSize)));
    return transfers;
}

// The marker-delimited stream: data blocks, then the 512-byte marker block.
inline std::vector<Bytes> markerTransfers(size_t frame_bytes)
{
    Bytes stream = image(frame_bytes);
    Bytes marker(512, 0);
    const uint8_t signature[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};
    std::memcpy(marker.data(), signature, sizeof signature);
    stream.insert(stream.end(), marker.begin(), marker.end());
    return splitIntoTransfers(stream);
}

// The header-delimited stream: a 16-byte header before each payload of a
// 16384-byte packet, end of frame on the last, shorter one.
inline std::vector<Bytes> headerTransfers(size_t frame_bytes)
{
    const Bytes frame = image(frame_bytes);
    const size_t payload = kPacket - kHeader;
    Bytes stream;
    for (size_t at = 0; at < frame.size(); at += payload) {
        const size_t n = std::min(payload, frame.size() - at);
        stream.push_back(12);
        stream.push_back(static_cast<uint8_t>(0x01 | (at + n == frame.size() ? 0x02 : 0)));
        stream.resize(stream.size() + kHeader - 2, 0);
        stream.insert(stream.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + n));
    }
    return splitIntoTransfers(stream);
}

inline int64_t totalBytes(const std::vector<Bytes>& transfers)
{
    int64_t total = 0;
    for (const Bytes& t : transfers)
        total += static_cast<int64_t>(t.size());
    return total;
}

// The baseline: what a decoder must at least do, copy each frame's bytes
// into the next of six buffers of the decoders' slot size.
class RotatingSlots : public bench_copy::RotatingSlots {
  public:
    explicit RotatingSlots(size_t frame_bytes) : bench_copy::RotatingSlots(frame_bytes + kTransferSize) {}
};

} // namespace decoder_bench
