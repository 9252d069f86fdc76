// Marker-delimited stream decoder: the stream is a sequence of 512-byte
// blocks; a marker block ends each frame and carries its counter, device
// time and the valid byte count of the frame's last data block.
#include <cstdio>
#include <cstring>

#include "capture/stream_stats.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/frame_rules.h"
#include "decode/host_clock.h"

namespace {

constexpr uint32_t kBlockSize = 512;
constexpr uint8_t kMarkerSignature[6] = {0x05, 0x06, 0x07, 0x08, 0x09, 0xAA};

// Marker block fields.
constexpr uint32_t kFlagOffset = 11;
constexpr uint32_t kCounterOffset = 14;
constexpr uint32_t kLastBlockOffset = 510;

uint16_t readBigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

using corvida::kAssembling;
using corvida::kOutgrown;

// The marker signature test, inlined into the block scan: one 32-bit and one
// 16-bit compare instead of a library call per 512-byte block.
inline uint32_t signatureHead()
{
    uint32_t head;
    std::memcpy(&head, kMarkerSignature, 4);
    return head;
}

inline bool isMarkerBlock(const uint8_t* block)
{
    static_assert(sizeof kMarkerSignature == 6, "signature is 4 + 2 bytes");
    uint32_t head;
    uint16_t tail, want_tail;
    std::memcpy(&head, block + 4, 4);
    std::memcpy(&tail, block + 8, 2);
    std::memcpy(&want_tail, kMarkerSignature + 4, 2);
    return head == signatureHead() && tail == want_tail;
}

inline uint32_t blockHead(const uint8_t* block)
{
    uint32_t head;
    std::memcpy(&head, block + 4, 4);
    return head;
}

// The first marker block from `from` on, or `end` when none is before it
// (`end` - `from` is a whole number of blocks). Frame data almost never
// matches the first four signature bytes, so the scan tests only those,
// eight blocks a step: one compare per block, the loop's own count once per
// eight. This scan is the decoder's only work per byte beyond the copy.
inline uint8_t* nextMarker(uint8_t* from, uint8_t* end)
{
    const uint32_t want = signatureHead();
    constexpr uint32_t kStep = 8 * kBlockSize;
    while (static_cast<size_t>(end - from) >= kStep) {
        if (blockHead(from) == want || blockHead(from + kBlockSize) == want ||
            blockHead(from + 2 * kBlockSize) == want || blockHead(from + 3 * kBlockSize) == want ||
            blockHead(from + 4 * kBlockSize) == want || blockHead(from + 5 * kBlockSize) == want ||
            blockHead(from + 6 * kBlockSize) == want || blockHead(from + 7 * kBlockSize) == want)
            break; // the block-by-block loop below finds which
        from += kStep;
    }
    for (; from != end; from += kBlockSize) {
        if (blockHead(from) == want && isMarkerBlock(from))
            return from;
    }
    return end;
}

} // namespace

// Index of the last FF D9 (JPEG end of image) in the first `length` bytes of
// a frame that starts with FF D8, else -1.
int checkJPG(const uint32_t& length, uint8_t* data)
{
    if (length < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return -1;
    for (int64_t i = static_cast<int64_t>(length) - 1; i >= 1; --i) {
        if (data[i] == 0xD9 && data[i - 1] == 0xFF)
            return static_cast<int>(i);
    }
    return -1;
}

int VxUsbCameraLib::IsMarker(uint8_t* marker) { return isMarkerBlock(marker) ? 1 : 0; }

uint32_t VxUsbCameraLib::DecodeFrameUseMarker(uint8_t* data, int length, uint32_t& fill_offset, uint8_t& frames_done)
{
    frames_done = 0;
    if (!frameRingUsable()) {
        // No buffers to assemble into: the transfer is dropped.
        fill_offset = 0;
        return USB_CAMERA_DATA_LEN_ERROR;
    }
    uint32_t result = 0;
    uint32_t pending = 0; // whole data blocks since the transfer start or the last marker
    uint8_t* cursor = data;
    uint32_t remaining = length > 0 ? static_cast<uint32_t>(length) : 0;
    bool marker_seen = false;

    // The rest of a block whose head was lost, then the blocks of a frame
    // that is dropped up to its marker.
    if (stream_skip != 0) {
        const uint32_t skip = stream_skip < remaining ? stream_skip : remaining;
        cursor += skip;
        remaining -= skip;
        stream_skip -= skip;
    }
    if (marker_state != kAssembling) {
        uint8_t* marker = nextMarker(cursor, cursor + remaining / kBlockSize * kBlockSize);
        const uint32_t skipped = static_cast<uint32_t>(marker - cursor);
        remaining -= skipped;
        cursor = marker;
        if (marker_state == kOutgrown)
            overflow_bytes += remaining < kBlockSize ? skipped + remaining : skipped;
        if (remaining < kBlockSize)
            return 0;
        endSkippedMarkerFrame(cursor);
        cursor += kBlockSize;
        remaining -= kBlockSize;
        marker_seen = true;
    }

    if (fill_offset == 0)
        frame_slots[write_index.load(std::memory_order_relaxed)].timestamp =
            static_cast<uint64_t>(corvida::hostClockTicks());

    while (remaining >= kBlockSize) {
        // Whole data blocks up to the next marker join the frame.
        uint8_t* block = nextMarker(cursor, cursor + remaining / kBlockSize * kBlockSize);
        const uint32_t data_bytes = static_cast<uint32_t>(block - cursor);
        pending += data_bytes;
        cursor = block;
        remaining -= data_bytes;
        if (remaining < kBlockSize)
            break;
        CorvidaOutData& slot = frame_slots[write_index.load(std::memory_order_relaxed)];
        AssignTimeStamp(block);

        const uint32_t last_block = readBigEndian16(block + kLastBlockOffset);
        uint32_t frame_length = fill_offset + pending;
        if (last_block != 0)
            frame_length -= kBlockSize - last_block;
        const bool flagged = block[kFlagOffset] != 0;
        const uint16_t counter = readBigEndian16(block + kCounterOffset);
        // Bytes of the frame that end up in the slot: the copy below is cut at
        // the end of the slot.
        const uint64_t received = static_cast<uint64_t>(fill_offset) + pending;
        const uint32_t held = received < buffer_size ? static_cast<uint32_t>(received) : buffer_size;
        // A raw frame is good only when all of its bytes are in the slot: a
        // last-block count above 512, or a format larger than the slot, must
        // not pass a short frame off as complete.
        // Its length as the board sent it, with bytes that overflowed the
        // slot; 0 for a marker that claims more padding than there is.
        const int64_t padding = last_block != 0 ? int64_t(kBlockSize) - int64_t(last_block) : 0;
        const int64_t sent_length = int64_t(overflow_bytes) + int64_t(received) - padding;
        const uint64_t sent = sent_length > 0 ? static_cast<uint64_t>(sent_length) : 0;
        const bool accepted = corvida::frameLengthAccepted(format_mode, width, height, bytes_per_pixel, frame_length) &&
                              (format_mode == CORVIDA_FORMAT_JPEG || frame_length <= held);

        if (flagged || accepted || force_read.load(std::memory_order_relaxed) != 0) {
            if (!flagged && accepted && single_mode != 1 && counter != static_cast<uint16_t>(last_frame_counter + 1))
                result = USB_CAMERA_FRAME_SEQUENCE_ERROR;
            // The frame's bytes of this transfer go in as one block. A frame
            // longer than the slot (JPEG, flagged, forced) keeps its head, and
            // its size never counts bytes that are not in the slot.
            corvida::copyIntoSlot(slot.data, buffer_size, fill_offset, cursor - pending, pending);
            const uint32_t size = frame_length < held ? frame_length : held;
            bool queue = true;
            bool no_start = false;
            // Forced: not the length the format allows, or cut to the slot.
            bool wrong_length = !flagged && (!accepted || frame_length > held);
            if (!flagged && accepted && format_mode == CORVIDA_FORMAT_JPEG) {
                const int last = checkJPG(size, slot.data);
                slot.cfg.image_size = static_cast<uint32_t>(last + 1);
                if (last < 0) {
                    // No picture: without its start of image it is no image
                    // at all; with the start but no end it was cut short. It
                    // is dropped, unless forced frames are asked for.
                    result = USB_CAMERA_JPEG_MARKER_ERROR;
                    if (force_read.load(std::memory_order_relaxed) != 0) {
                        slot.cfg.image_size = size;
                        wrong_length = true;
                    } else {
                        queue = false;
                        no_start = !(size >= 2 && slot.data[0] == 0xFF && slot.data[1] == 0xD8);
                        countDrop(no_start ? stats.dropped_no_start : stats.dropped_wrong_length);
                    }
                }
            } else {
                slot.cfg.image_size = size;
            }
            FillImagePara(&slot.cfg, block);
            if (flagged)
                slot.cfg.format_mode = CORVIDA_FORMAT_FLAGGED;
            else if (!accepted)
                result = USB_CAMERA_DATA_LEN_ERROR;
            // The tail of a frame whose head overflowed the slot, or a JPEG
            // frame longer than the slot, did not fit either.
            if (no_start)
                noteWrongStart(slot.data, size, sent);
            else if (!flagged && accepted && overflow_bytes == 0 && frame_length <= held)
                noteFrameFits();
            else if (!flagged)
                noteWrongLength(sent);
            frame_counters[write_index.load(std::memory_order_relaxed)] = counter;
            corvida::countFrame(frames_done);
            if (queue)
                commitFrame(wrong_length);
        } else {
            // Wrong length: the frame is dropped and its slot reused.
            corvida::countFrame(frames_done);
            countDrop(stats.dropped_wrong_length);
            result = USB_CAMERA_DATA_LEN_ERROR;
            noteWrongLength(sent);
        }
        if (!flagged) {
            countSequence(counter);
            last_frame_counter = counter;
        } else if (counter == static_cast<uint16_t>(last_frame_counter + 1)) {
            // A flagged frame that carries the next number is a frame of the
            // sequence: the frame after it follows on from it.
            last_frame_counter = counter;
        }
        fill_offset = 0;
        overflow_bytes = 0;
        pending = 0;
        marker_seen = true;
        cursor += kBlockSize;
        remaining -= kBlockSize;
        if (pause_when_full && remaining != 0 && frameRingFull()) {
            // The rest waits until the application has taken a frame.
            transfer_resume = static_cast<uint32_t>(cursor - data);
            return result > 0xFF ? result : frames_done;
        }
    }

    // The rest of the transfer belongs to the frame in progress.
    CorvidaOutData& slot = frame_slots[write_index.load(std::memory_order_relaxed)];
    const uint32_t tail = pending + remaining;
    if (marker_seen && fill_offset == 0 && tail != 0) {
        // A frame that began after a marker of this transfer: its start time,
        // kept in case it is delivered at a slot overflow without a marker.
        slot.timestamp = static_cast<uint64_t>(corvida::hostClockTicks());
    }
    if (static_cast<uint64_t>(fill_offset) + tail <= buffer_size) {
        fill_offset += corvida::copyIntoSlot(slot.data, buffer_size, fill_offset, cursor - pending, tail);
    } else {
        overflow_bytes += static_cast<uint64_t>(fill_offset) + tail;
        if (force_read.load(std::memory_order_relaxed) != 0) {
            corvida::copyIntoSlot(slot.data, buffer_size, fill_offset, cursor - pending, tail);
            slot.cfg.image_size = buffer_size;
            FillImagePara(&slot.cfg, nullptr);
            frame_counters[write_index.load(std::memory_order_relaxed)] = kNoFrameCounter;
            commitFrame(true);
        } else {
            countDrop(stats.dropped_wrong_length);
        }
        corvida::countFrame(frames_done);
        fill_offset = 0;
        result = USB_CAMERA_DATA_LEN_ERROR;
        // The rest of the frame up to its marker is no new frame: it is
        // dropped without a second count or status.
        marker_state = kOutgrown;
    }
    return result > 0xFF ? result : frames_done;
}
