// Rules shared by the two stream decoders.
#ifndef CORVIDA_SRC_DECODE_FRAME_RULES_H
#define CORVIDA_SRC_DECODE_FRAME_RULES_H

#include <cstdint>
#include <cstring>

#include "capture/frame_size.h"
#include "corvida/corvida.h"

namespace corvida {

// What became of the header-delimited frame in progress (uvc_frame_fault).
constexpr uint8_t kFrameIntact = 0;
constexpr uint8_t kPayloadMissing = 1; // fails its length test at its end
constexpr uint8_t kNoJpegStart = 2;    // counted; its packets are dropped
constexpr uint8_t kFrameCut = 3;       // lost bytes; its packets are dropped, counted at its end

// The marker-delimited frame in progress (marker_state): assembled, or
// dropped up to its marker.
constexpr uint8_t kAssembling = 0;
constexpr uint8_t kMarkerCut = 1; // lost bytes: counted at its marker
constexpr uint8_t kOutgrown = 2;  // outgrew the slot: counted already

constexpr uint32_t kMarkerBlockSize = 512;
constexpr uint32_t kHeaderPacketSize = 16384;

// Whether a finished frame of `length` bytes has the size that format_mode
// expects. JPEG frames may have any length; unknown modes accept none.
inline bool frameLengthAccepted(uint32_t format_mode, uint32_t width, uint32_t height, uint32_t bytes_per_pixel,
                                uint32_t length)
{
    if (format_mode == CORVIDA_FORMAT_JPEG)
        return true;
    const uint64_t expected = frameBytes(format_mode, width, height, bytes_per_pixel);
    return expected != 0 && length == expected;
}

// Copies up to `count` bytes to `offset` of a slot buffer of `buffer_size`
// bytes, never past its end. Returns the number of bytes copied.
inline uint32_t copyIntoSlot(uint8_t* slot_data, uint32_t buffer_size, uint32_t offset, const uint8_t* src,
                             uint32_t count)
{
    if (offset >= buffer_size)
        return 0;
    const uint32_t room = buffer_size - offset;
    const uint32_t n = count < room ? count : room;
    if (n != 0)
        std::memcpy(slot_data + offset, src, n);
    return n;
}

// Frames finished in one transfer are counted in a byte; a corrupt stream of
// hundreds of empty frames must not wrap the count back to "no frame".
inline void countFrame(uint8_t& frames_done)
{
    if (frames_done != UINT8_MAX)
        ++frames_done;
}

} // namespace corvida

#endif
