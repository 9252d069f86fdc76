// Header-delimited stream decoder: the stream is a sequence of 16384-byte
// packets, each with a 16-byte header whose frame identifier bit toggles from
// one frame to the next and whose end-of-frame bit closes a frame.
#include <cstdio>

#include "capture/stream_stats.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/frame_rules.h"
#include "decode/host_clock.h"

namespace {

// Header streams come in payload packets of this size, each with its header.
constexpr int kPayloadPacketBytes = 16384;
constexpr int kHeaderSize = 16;
constexpr uint8_t kHeaderLength = 12;
constexpr uint8_t kFrameIdBit = 0x01;
constexpr uint8_t kEndOfFrameBit = 0x02;
constexpr int kJpegStartSearch = 256; // payload positions searched for FF D8
constexpr int kJpegEndSearch = 1024;  // positions searched back for FF D9
constexpr uint32_t kJpegMinSearched = 1026;

using corvida::kFrameCut;
using corvida::kFrameIntact;
using corvida::kNoJpegStart;
using corvida::kPayloadMissing;

} // namespace

uint32_t VxUsbCameraLib::DecodeFrameUseUVC(uint8_t* data, int length, uint32_t& fill_offset, uint8_t& frames_done)
{
    frames_done = 0;
    if (!frameRingUsable()) {
        // No buffers to assemble into: the transfer is dropped.
        fill_offset = 0;
        return USB_CAMERA_DATA_LEN_ERROR;
    }
    uint32_t result = 0;
    int jpeg_start = 0; // payload offset of FF D8 in the packet that started the frame
    const bool jpeg = format_mode == CORVIDA_FORMAT_JPEG;
    uint8_t* packet = data;
    int remaining = length;
    if (stream_skip != 0 && remaining > 0) {
        // The rest of a packet whose head was lost. A transfer that ends
        // short before it ended that packet: the next one starts a packet.
        const uint32_t have = static_cast<uint32_t>(remaining);
        if (have < stream_skip) {
            stream_skip = have == transfer_size ? stream_skip - have : 0;
            return 0;
        }
        packet += stream_skip;
        remaining -= static_cast<int>(stream_skip);
        stream_skip = 0;
    }
    // Moves on to the next packet; false when this was the last one.
    auto next_packet = [&] {
        if (remaining <= kPayloadPacketBytes)
            return false;
        packet += kPayloadPacketBytes;
        remaining -= kPayloadPacketBytes;
        return true;
    };
    // A frame that fails, right after lost bytes, most likely lost its head.
    auto lost_by = [&](std::atomic<uint64_t>& cause) -> std::atomic<uint64_t>& {
        return uvc_suspect ? stats.dropped_cut : cause;
    };
    // The last packet of a transfer that timed out may be cut short: a frame
    // that fails there lost bytes, whatever its length says.
    auto cut_tail = [&] { return uvc_tail_timed_out && remaining <= kPayloadPacketBytes; };

    while (remaining > kHeaderSize && packet[0] == kHeaderLength) {
        const int packet_length = remaining < kPayloadPacketBytes ? remaining : kPayloadPacketBytes;
        const uint32_t payload_length = static_cast<uint32_t>(packet_length - kHeaderSize);
        const uint8_t* payload = packet + kHeaderSize;
        const uint8_t flags = packet[1];
        const bool force = force_read.load(std::memory_order_relaxed) != 0;

        const uint8_t frame_id = flags & kFrameIdBit;
        // A new frame: the identifier toggled, or it repeats the identifier
        // of the frame that ended before it (an odd number of frames went
        // missing whole; a first packet with a bad header takes its transfer
        // along).
        const bool repeated = frame_id == last_frame_id && frame_id_closed;
        if (frame_id != last_frame_id || repeated) {
            // A cut frame that never showed its end: this frame may have lost
            // its head with it.
            const bool after_cut = uvc_frame_fault == kFrameCut;
            if (uvc_frame_fault == kFrameCut) {
                countDrop(stats.dropped_cut);
            } else if (fill_offset != 0 || uvc_frame_fault == kPayloadMissing) {
                // The previous frame never saw its end.
                if (force && fill_offset != 0) {
                    CorvidaOutData& unfinished = frame_slots[write_index.load(std::memory_order_relaxed)];
                    FillImagePara(&unfinished.cfg, nullptr);
                    unfinished.cfg.image_size = fill_offset;
                    corvida::countFrame(frames_done);
                    commitFrame(true);
                } else {
                    countDrop(lost_by(stats.dropped_wrong_length));
                }
                result = USB_CAMERA_DATA_LEN_ERROR;
            }
            fill_offset = 0;
            countHeaderGap(packet, repeated);
            frame_slots[write_index.load(std::memory_order_relaxed)].timestamp =
                static_cast<uint64_t>(corvida::hostClockTicks());
            last_frame_id = frame_id;
            frame_id_closed = false;
            overflow_bytes = 0;
            uvc_frame_fault = kFrameIntact;
            uvc_suspect = after_cut;
            if (jpeg) {
                int j = 0;
                while (j < kJpegStartSearch && j + 1 < static_cast<int>(payload_length) &&
                       !(payload[j] == 0xFF && payload[j + 1] == 0xD8))
                    ++j;
                if (j >= kJpegStartSearch || j + 1 >= static_cast<int>(payload_length)) {
                    // Without its start (a lost first packet, most often) the
                    // rest of the frame is no picture: drop it up to its end.
                    uvc_frame_fault = kNoJpegStart;
                    countDrop(lost_by(stats.dropped_no_start));
                    uvc_suspect = false;
                    result = USB_CAMERA_JPEG_MARKER_ERROR;
                    noteWrongStart(payload, payload_length, 0);
                }
                jpeg_start = j;
            }
        } else if (fill_offset == 0 && uvc_frame_fault == kFrameIntact) {
            // A frame whose first packet carried no new identifier (the first
            // frame of a stream that starts with identifier 0): it is stamped
            // when its first packet arrives, like every other frame.
            frame_slots[write_index.load(std::memory_order_relaxed)].timestamp =
                static_cast<uint64_t>(corvida::hostClockTicks());
        }

        if (uvc_frame_fault == kNoJpegStart || uvc_frame_fault == kFrameCut) {
            if (flags & kEndOfFrameBit) {
                if (uvc_frame_fault == kFrameCut)
                    countDrop(stats.dropped_cut);
                uvc_frame_fault = kFrameIntact;
                frame_id_closed = true;
            }
            if (!next_packet())
                break;
            continue;
        }

        CorvidaOutData& slot = frame_slots[write_index.load(std::memory_order_relaxed)];
        if (static_cast<uint64_t>(fill_offset) + payload_length > buffer_size) {
            // Payload skipped: the frame is reported once, at its end.
            uvc_frame_fault = kPayloadMissing;
            overflow_bytes += payload_length;
        } else if (fill_offset == 0 && jpeg) {
            const uint32_t skip = static_cast<uint32_t>(jpeg_start);
            if (skip < payload_length)
                fill_offset = corvida::copyIntoSlot(slot.data, buffer_size, 0, payload + skip, payload_length - skip);
        } else {
            fill_offset += corvida::copyIntoSlot(slot.data, buffer_size, fill_offset, payload, payload_length);
        }

        if (flags & kEndOfFrameBit) {
            // A frame with a hole is never good, whatever its length.
            bool good = uvc_frame_fault == kFrameIntact &&
                        corvida::frameLengthAccepted(format_mode, width, height, bytes_per_pixel, fill_offset);
            bool no_end = false;
            // A short frame at a timed-out tail is searched whole: it may
            // have been cut anywhere.
            if (good && jpeg && (fill_offset >= kJpegMinSearched || (cut_tail() && fill_offset >= 2))) {
                // Cut whatever follows the last end-of-image marker.
                uint32_t end = 0;
                const uint32_t lowest = fill_offset > kJpegEndSearch + 1 ? fill_offset - 1 - kJpegEndSearch : 0;
                for (uint32_t pos = fill_offset - 2;; --pos) {
                    if (slot.data[pos] == 0xFF && slot.data[pos + 1] == 0xD9) {
                        end = pos + 2;
                        break;
                    }
                    if (pos == lowest)
                        break;
                }
                if (end == 0)
                    good = false, no_end = true;
                else
                    fill_offset = end;
            }
            if (good) {
                corvida::countFrame(frames_done);
                FillImagePara(&slot.cfg, nullptr);
                slot.cfg.image_size = fill_offset;
                noteFrameFits();
                commitFrame();
            } else if (cut_tail()) {
                countDrop(stats.dropped_cut);
                result = USB_CAMERA_TRANSFER_FAILED_ERROR;
            } else if (no_end) {
                // A JPEG cut before its end of image: dropped, reported once.
                result = USB_CAMERA_JPEG_MARKER_ERROR;
                countDrop(lost_by(stats.dropped_wrong_length));
            } else {
                result = USB_CAMERA_DATA_LEN_ERROR;
                if (force) {
                    FillImagePara(&slot.cfg, nullptr);
                    slot.cfg.image_size = fill_offset;
                    corvida::countFrame(frames_done);
                    commitFrame(true);
                } else {
                    countDrop(lost_by(stats.dropped_wrong_length));
                    noteWrongLength(fill_offset + overflow_bytes);
                }
            }
            fill_offset = 0;
            overflow_bytes = 0;
            uvc_frame_fault = kFrameIntact;
            uvc_suspect = false;
            frame_id_closed = true;
            if (!next_packet())
                break;
            if (pause_when_full && frameRingFull()) {
                // The rest waits until the application has taken a frame.
                transfer_resume = static_cast<uint32_t>(packet - data);
                break;
            }
            continue;
        }
        if (!next_packet())
            break;
    }
    return result > 0xFF ? result : frames_done;
}
