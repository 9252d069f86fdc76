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
#include "corvida/UsbCameraLib.hpp"

#include "decode/frame_rules.h"

using namespace corvida;

namespace {

constexpr uint32_t kFlagOffset = 11;
constexpr uint32_t kCounterOffset = 14;
constexpr uint32_t kLastBlockOffset = 510;

} // namespace

void VxUsbCameraLib::cutFrame(uint32_t lost)
{
    if (lost == 0)
        return;
    if (headerDelimited()) {
        stream_skip = (kHeaderPacketSize - lost % kHeaderPacketSize) % kHeaderPacketSize;
        // A frame without its JPEG start is already counted; any other frame
        // in progress is now cut.
        if (fill_offset != 0 || uvc_frame_fault == kPayloadMissing)
            uvc_frame_fault = kFrameCut;
        // The lost bytes may have held the head of the next frame.
        uvc_after_cut = true;
    } else {
        stream_skip = (kMarkerBlockSize - lost % kMarkerBlockSize) % kMarkerBlockSize;
        // Even with nothing assembled yet, the lost bytes began a frame.
        if (marker_state == kAssembling)
            marker_state = kMarkerCut;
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
