// Frames that lose bytes on the way: a bulk transfer that timed out with data
// in it, or a device error that stopped the stream. Such a frame is never
// delivered; it is dropped and counted once, as cut.
//
// Lost bytes are not decoded even though the transfer still holds them: the
// board goes on where it stopped, so the next transfer may begin inside a
// 512-byte block or a 16384-byte packet, and nothing in the stream tells
// whether the bytes around the gap are whole. The decoders skip to the next
// block or packet boundary instead, and drop the frame in progress up to its
// end.
#include "capture/stream_stats.h"
#include "corvida/UsbCameraLib.hpp"

#include "decode/frame_rules.h"

using namespace corvida;

namespace {

constexpr uint32_t kFlagOffset = 11;
constexpr uint32_t kCounterOffset = 14;
constexpr uint32_t kLastBlockOffset = 510;
constexpr uint32_t kHeaderBytes = 16;
constexpr uint8_t kHeaderLength = 12;
constexpr uint8_t kEndOfFrame = 0x02;

} // namespace

void VxUsbCameraLib::cutFrame(const uint8_t* data, uint32_t lost)
{
    if (lost == 0)
        return;
    // The lost bytes begin where the decoder would have begun: past the rest
    // of a block or packet whose head was lost before.
    const uint32_t skipped = stream_skip < lost ? stream_skip : lost;
    stream_skip -= skipped;
    const uint32_t rest = lost - skipped;
    if (!headerDelimited()) {
        if (rest != 0)
            stream_skip = (kMarkerBlockSize - rest % kMarkerBlockSize) % kMarkerBlockSize;
        // Even with nothing assembled yet, the lost bytes began a frame.
        // Frames whose markers they held show up in the counter.
        if (marker_state == kAssembling)
            marker_state = kMarkerCut;
        fill_offset = 0;
        return;
    }
    // Header streams: the packet headers the lost bytes hold tell which
    // frames lost bytes and where they ended.
    bool read_any = false;
    uint32_t pos = skipped;
    while (pos + kHeaderBytes < lost && data[pos] == kHeaderLength) {
        const uint8_t flags = data[pos + 1];
        const uint8_t frame_id = flags & 1;
        const bool repeated = frame_id == last_frame_id && frame_id_closed;
        if (frame_id != last_frame_id || repeated) {
            // The frame in progress ends here without its end, unless counted.
            if (uvc_frame_fault == kFrameCut ||
                (uvc_frame_fault != kNoJpegStart && (fill_offset != 0 || uvc_frame_fault == kPayloadMissing)))
                countDrop(stats.dropped_cut);
            countHeaderGap(data + pos, repeated);
            last_frame_id = frame_id;
            frame_id_closed = false;
            uvc_frame_fault = kFrameCut;
        } else if (uvc_frame_fault != kNoJpegStart) {
            uvc_frame_fault = kFrameCut;
        }
        fill_offset = 0;
        read_any = true;
        if (flags & kEndOfFrame) {
            if (uvc_frame_fault == kFrameCut)
                countDrop(stats.dropped_cut);
            uvc_frame_fault = kFrameIntact;
            frame_id_closed = true;
        }
        const uint32_t left = lost - pos;
        if (left < kHeaderPacketSize) {
            stream_skip = kHeaderPacketSize - left; // the rest of this packet comes next
            break;
        }
        pos += kHeaderPacketSize;
    }
    uvc_suspect = false;
    if (!read_any && rest != 0) {
        // Nothing readable: the frame in progress, or else the next one,
        // which carries the other identifier, lost bytes.
        if (fill_offset == 0 && uvc_frame_fault == kFrameIntact) {
            last_frame_id ^= 1;
            frame_id_closed = false;
        }
        if (uvc_frame_fault != kNoJpegStart)
            uvc_frame_fault = kFrameCut;
        stream_skip = (kHeaderPacketSize - rest % kHeaderPacketSize) % kHeaderPacketSize;
    }
    fill_offset = 0;
}

// The marker that ends a frame the marker decoder was dropping. Frames whose
// markers fell into the lost bytes show up in its counter: they were cut too.
void VxUsbCameraLib::endSkippedMarkerFrame(const uint8_t* marker)
{
    const bool cut = marker_state == kMarkerCut;
    if (marker_state == kOutgrown) {
        // Its length as the board sent it, for the configuration check.
        const uint32_t last_block = static_cast<uint32_t>(marker[kLastBlockOffset] << 8 | marker[kLastBlockOffset + 1]);
        const uint64_t padding = last_block != 0 ? kMarkerBlockSize - last_block : 0;
        noteWrongLength(overflow_bytes > padding ? overflow_bytes - padding : 0);
    }
    overflow_bytes = 0;
    marker_state = kAssembling;
    fill_offset = 0;
    uint64_t lost = cut ? 1 : 0;
    const uint16_t counter = static_cast<uint16_t>(marker[kCounterOffset] << 8 | marker[kCounterOffset + 1]);
    if (marker[kFlagOffset] == 0) {
        const uint16_t missing = framesMissingBefore(counter);
        if (cut)
            lost += missing;
        else if (missing != 0)
            countDrop(stats.dropped_sequence_gap, missing);
        last_frame_counter = counter;
    } else if (counter == static_cast<uint16_t>(last_frame_counter + 1)) {
        last_frame_counter = counter;
    }
    if (lost != 0)
        countDrop(stats.dropped_cut, lost);
}

// A device error stopped the stream: the frame in progress, if it was not
// counted yet, is cut. `lost` is what the failed transfer held.
void VxUsbCameraLib::dropFrameInProgress(uint32_t lost)
{
    bool counted = false;
    if (headerDelimited())
        counted = uvc_frame_fault == kNoJpegStart;
    else
        counted = marker_state != kAssembling && marker_state != kMarkerCut;
    const bool in_progress =
        fill_offset != 0 || lost != 0 || marker_state == kMarkerCut || uvc_frame_fault != kFrameIntact;
    if (in_progress && !counted)
        countDrop(stats.dropped_cut);
    fill_offset = 0;
    overflow_bytes = 0;
    marker_state = kAssembling;
    uvc_frame_fault = kFrameIntact;
    stream_skip = 0;
}

// A board that pauses exactly between two frames leaves the tail of the
// frame before the pause in a transfer that then times out: those bytes
// reached the host whole, and the board goes on at a frame start. Marker
// streams: whole blocks, the last one a marker. Header streams: whole
// packets up to one that ends the frame (a packet cut short there fails its
// frame's length test, and uvc_tail_timed_out counts that as cut).
bool VxUsbCameraLib::endsAtFrameEnd(uint8_t* data, uint32_t length)
{
    if (length == 0 || stream_skip != 0)
        return false;
    if (!headerDelimited()) {
        return marker_state == kAssembling && length % kMarkerBlockSize == 0 &&
               IsMarker(data + length - kMarkerBlockSize) != 0;
    }
    uint32_t pos = 0;
    while (pos + kHeaderBytes < length && data[pos] == kHeaderLength) {
        if (length - pos <= kHeaderPacketSize)
            return (data[pos + 1] & kEndOfFrame) != 0;
        pos += kHeaderPacketSize;
    }
    return false;
}

// The stream stops with a cut frame whose end never came (the last frame a
// board sent before it went quiet): it is lost, and counted now.
void VxUsbCameraLib::countPendingCut()
{
    if (headerDelimited() ? uvc_frame_fault == kFrameCut : marker_state == kMarkerCut)
        countDrop(stats.dropped_cut);
    if (headerDelimited()) {
        if (uvc_frame_fault == kFrameCut)
            uvc_frame_fault = kFrameIntact;
    } else if (marker_state == kMarkerCut) {
        marker_state = kAssembling;
    }
}
