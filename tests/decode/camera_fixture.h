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

#include "../log_capture.h"
#include "corvida/UsbCameraLib.hpp"

using Bytes = std::vector<uint8_t>;

struct VxUsbCameraLibTestAccess {
    static void setFormat(VxUsbCameraLib& cam, uint32_t width, uint32_t height, uint8_t bytes_per_pixel,
                          uint32_t format_mode)
    {
        cam.width = width;
        cam.height = height;
        cam.bytes_per_pixel = bytes_per_pixel;
        cam.format_mode = format_mode;
    }

    // Gives every slot a buffer of exactly `size` bytes (none for 0), so that
    // the sanitizer sees any write past the end.
    static void allocateSlots(VxUsbCameraLib& cam, uint32_t size)
    {
        for (CorvidaOutData& slot : cam.frame_slots) {
            std::free(slot.data);
            slot.data = size != 0 ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
        }
        cam.buffer_size = size;
        cam.read_index = 0;
        cam.write_index = 0;
        cam.fill_offset = 0;
    }

    static void setIndices(VxUsbCameraLib& cam, uint32_t read, uint32_t write)
    {
        cam.read_index = read;
        cam.write_index = write;
    }
    static uint32_t readIndex(VxUsbCameraLib& cam) { return cam.read_index; }
    static uint32_t writeIndex(VxUsbCameraLib& cam) { return cam.write_index; }
    static CorvidaOutData& slot(VxUsbCameraLib& cam, uint32_t i) { return cam.frame_slots[i]; }
    static CorvidaOutData& fillSlot(VxUsbCameraLib& cam) { return cam.frame_slots[cam.write_index]; }
    static uint32_t& fillOffset(VxUsbCameraLib& cam) { return cam.fill_offset; }
    static uint32_t bufferSize(VxUsbCameraLib& cam) { return cam.buffer_size; }
    static uint16_t& lastFrameCounter(VxUsbCameraLib& cam) { return cam.last_frame_counter; }
    static uint8_t& lastFrameId(VxUsbCameraLib& cam) { return cam.last_frame_id; }
    static int32_t& singleMode(VxUsbCameraLib& cam) { return cam.single_mode; }
    static CorvidaDeviceInfo& deviceInfo(VxUsbCameraLib& cam) { return cam.device_info; }

    static void setIdentity(VxUsbCameraLib& cam, const CorvidaCfg& cfg, uint8_t device_type)
    {
        cam.camera_type = cfg.camera_type;
        cam.vendor_id = cfg.vendor_id;
        cam.width = cfg.width;
        cam.height = cfg.height;
        cam.bytes_per_pixel = cfg.bytes_per_pixel;
        cam.bits_per_pixel = cfg.bits_per_pixel;
        cam.i2c_address = cfg.i2c_address;
        cam.i2c_mode = cfg.i2c_mode;
        cam.format_mode = cfg.format_mode;
        cam.transfer_level = cfg.transfer_level;
        cam.device_type = device_type;
    }

    static uint32_t decodeMarker(VxUsbCameraLib& cam, Bytes& transfer, uint8_t& frames_done)
    {
        return cam.DecodeFrameUseMarker(transfer.data(), static_cast<int>(transfer.size()), cam.fill_offset,
                                        frames_done);
    }
    static uint32_t decodeUvc(VxUsbCameraLib& cam, Bytes& transfer, uint8_t& frames_done)
    {
        return cam.DecodeFrameUseUVC(transfer.data(), static_cast<int>(transfer.size()), cam.fill_offset, frames_done);
    }
};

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
