// A camera object without USB, with its frame ring set up by hand, for the
// frame queue and stream decoder tests.
#ifndef CORVIDA_TESTS_DECODE_CAMERA_FIXTURE_H
#define CORVIDA_TESTS_DECODE_CAMERA_FIXTURE_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvida/UsbCameraLib.hpp"
#include "log_capture.h"

using Bytes = std::vector<uint8_t>;

#include "camera_access.h"

using Access = VxUsbCameraLibTestAccess;

// One queued frame, copied out of its slot.
struct Frame {
    uint32_t image_size;
    uint32_t format_mode;
    uint64_t timestamp;
    Bytes bytes; // the first image_size bytes of the slot
};

// Takes every queued frame out of the ring, oldest first.
inline std::vector<Frame> drainFrames(VxUsbCameraLib& cam)
{
    std::vector<Frame> frames;
    CorvidaOutData* out = nullptr;
    while (cam.read(out) == USB_CAMERA_OK) {
        frames.push_back({out->cfg.image_size, out->cfg.format_mode, out->timestamp,
                          Bytes(out->data, out->data + out->cfg.image_size)});
        cam.del();
    }
    return frames;
}

// The bytes of frame number `frame`: a pattern that differs between frames
// and between positions, so lost, shifted or stale bytes show.
inline Bytes framePattern(uint32_t frame, uint32_t length)
{
    Bytes bytes(length);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 251 + frame * 13 + 1) & 0xFF);
    return bytes;
}

// Host ticks (100 ns since 1970) as the library reads them.
inline int64_t hostTicksNow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

// Resize and copy rather than vector::insert, which GCC 12 at -O3 reports
// as a false out-of-bounds access.
inline void append(Bytes& to, const Bytes& from)
{
    const size_t old_size = to.size();
    to.resize(old_size + from.size());
    if (!from.empty())
        std::memcpy(to.data() + old_size, from.data(), from.size());
}

// Splits a stream into transfers of the given sizes, taken in turn.
inline std::vector<Bytes> splitStream(const Bytes& stream, const std::vector<size_t>& sizes)
{
    std::vector<Bytes> transfers;
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], stream.size() - at);
        transfers.emplace_back(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    return transfers;
}

// What one decoder call returned.
struct Call {
    uint32_t result;
    uint8_t frames_done;
};

// The part of a dropped-frame message that tells the length received.
inline std::string lengthMessage(int64_t length) { return "dropped a frame of " + std::to_string(length) + " bytes\n"; }

// Log text with each dropped-frame message cut down to lengthMessage().
inline std::string droppedLengths(const std::string& log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end;
        std::string line = log.substr(at, end - at);
        const size_t from = line.find("dropped a frame of ");
        if (from != std::string::npos)
            line = line.substr(from, line.find(';', from) - from);
        out += line + "\n";
        at = end + 1;
    }
    return out;
}

// A camera fed transfers through one of the two decoders.
template <uint32_t (*Decode)(VxUsbCameraLib&, Bytes&, uint8_t&)> class DecoderTest : public ::testing::Test {
  protected:
    Call feed(Bytes transfer)
    {
        uint8_t done = 0xAB;
        const uint32_t result = Decode(cam, transfer, done);
        return {result, done};
    }

    // Feeds a transfer and returns the messages it logged.
    std::string feedQuietly(Bytes transfer, Call& call)
    {
        LogCapture log;
        call = feed(std::move(transfer));
        return droppedLengths(log.take());
    }

    VxUsbCameraLib cam;
};

#endif
