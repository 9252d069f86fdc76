// The marker-delimited stream decoder on crafted byte streams.
#include <gtest/gtest.h>

#include <string>

#include "camera_fixture.h"
#include "marker_stream.h"

namespace {

// Builds byte streams by hand, feeds them to the marker decoder and checks the status, the count
// of finished frames, the queued frames and the fill offset. A stream is 512-byte data blocks
// followed by a marker block, which ends the frame and tells how many bytes of the last data block
// are valid; until it comes, the data gathers in the ring's fill slot. Tests on the shared camera
// call configure before they feed, because the expected length and the slots must be set first.
// Tests that loop over cases build a fresh camera for each, so that no counter, offset or queued
// frame carries over.
class MarkerDecoder : public DecoderTest<&Access::decodeMarker> {
  protected:
    // A raw format expecting frames of `frame_length` bytes, in slots of
    // `buffer` bytes.
    void configure(uint32_t frame_length, uint32_t buffer, uint32_t format_mode = CORVIDA_FORMAT_RAW)
    {
        // The length goes in as the width of a one-row image with one byte per pixel, so a raw
        // format expects exactly frame_length bytes. JPEG tests can pass 0, since that format is
        // not held to a fixed length.
        Access::setFormat(cam, frame_length, 1, 1, format_mode);
        Access::allocateSlots(cam, buffer);
    }
};

TEST_F(MarkerDecoder, RecognisesTheMarkerSignatureOnly)
{
    Bytes m = markerBlock(0);
    EXPECT_EQ(1, cam.IsMarker(m.data()));
    m[0] = m[1] = m[2] = m[3] = 0; // the leading bytes are not examined
    EXPECT_EQ(1, cam.IsMarker(m.data()));
    // Bytes 4 to 9 each take part in the signature: one flipped bit in any of them must be enough
    // to reject the block. A new marker is built each time round, so only one byte is wrong at a
    // time.
    for (int i = 4; i < 10; ++i) {
        Bytes broken = markerBlock(0);
        broken[i] ^= 0x01;
        EXPECT_EQ(0, cam.IsMarker(broken.data())) << "byte " << i;
    }
}

// Frames of several lengths (whole last block and partial), cut into
// transfers of several sizes, so that markers fall at every block position of
// a transfer and frames span one to many transfers.
TEST_F(MarkerDecoder, DeliversEveryFrameIntactWhereverTheTransfersSplit)
{
    // Frames of one to eight data blocks put their markers at every position
    // of the scan's eight-block steps.
    const uint32_t lengths[] = {3 * kBlock,       1124,      511, 1, 4 * kBlock + 1, 2 * kBlock, 4 * kBlock, 6 * kBlock,
                                7 * kBlock - 100, 8 * kBlock};
    // The sizes are whole blocks, so each transfer begins on a block boundary and the markers stay
    // on the 512-byte stride on which they are looked for.
    const std::vector<std::vector<size_t>> splits = {
        {kBlock},     {2 * kBlock}, {3 * kBlock}, {5 * kBlock}, {7 * kBlock, kBlock, 2 * kBlock},
        {9 * kBlock}, {24 * kBlock}};
    for (uint32_t length : lengths) {
        for (const auto& sizes : splits) {
            // Data blocks rounded up, plus one for the marker: 1124 bytes give 1635 / 512 = 3 data
            // blocks and 4 in all. A one-byte frame takes 2 blocks, so five frames fill 10 blocks
            // and the 24-block split is skipped for it.
            const size_t frame_blocks = (length + kBlock - 1) / kBlock + 1;
            if (sizes[0] > 5 * frame_blocks * kBlock)
                continue; // more frames in one transfer than the ring queues
            SCOPED_TRACE("frame length " + std::to_string(length) + ", first transfer " + std::to_string(sizes[0]));
            VxUsbCameraLib fresh;
            Access::setFormat(fresh, length, 1, 1, CORVIDA_FORMAT_RAW);
            // Rounds the slot up to a multiple of 1024: 1124 becomes 2048, and a single byte
            // becomes 1024.
            Access::allocateSlots(fresh, (length + 1023) / 1024 * 1024);

            // More frames than the ring has slots, so the read and write positions wrap during
            // each run. The counters rise from 0 without a gap, which keeps a sequence status from
            // replacing the frame count in the result.
            const uint16_t frame_count = 11;
            Bytes stream;
            for (uint16_t f = 0; f < frame_count; ++f)
                append(stream, markerFrame(framePattern(f, length), {f}));

            std::vector<Frame> frames;
            size_t at = 0;
            for (Bytes& transfer : splitStream(stream, sizes)) {
                // Markers are the last block of every frame in the stream.
                const size_t frame_bytes = stream.size() / frame_count;
                // Counts the frame ends between the two stream positions. With 2048-byte frames, a
                // transfer of 1536 bytes starting at 1536 gives 3072 / 2048 - 1536 / 2048 = 1 - 0
                // = 1 marker. This holds because all frames of a stream have the same size.
                const size_t markers = (at + transfer.size()) / frame_bytes - at / frame_bytes;
                at += transfer.size();
                // A value no transfer here can produce, so a decoder that left the count unset
                // would be noticed even when it should be 0.
                uint8_t done = 0xAB;
                const uint32_t result = Access::decodeMarker(fresh, transfer, done);
                EXPECT_EQ(markers, done);
                EXPECT_EQ(markers, result);
                // Emptied after every transfer: the ring queues only five frames, and the eleven
                // of the stream would otherwise not all be kept.
                for (Frame& frame : drainFrames(fresh))
                    frames.push_back(std::move(frame));
            }
            ASSERT_EQ(frame_count, frames.size());
            for (uint16_t f = 0; f < frame_count; ++f) {
                EXPECT_EQ(length, frames[f].image_size);
                EXPECT_EQ(framePattern(f, length), frames[f].bytes) << "frame " << f;
            }
            EXPECT_EQ(0u, Access::fillOffset(fresh));
        }
    }
}

// A data block that carries the first four signature bytes where a marker
// has them, but not the rest, is frame data: wherever it falls among the
// blocks scanned together, the frame keeps it and ends at the real marker.
TEST_F(MarkerDecoder, DataLikeAMarkerHeadIsFrameData)
{
    // With the marker this makes 21 blocks, more than two of the scan's eight-block steps, so the
    // false head falls at every position within a step and also in the shorter remainder.
    constexpr uint32_t kBlocks = 20;
    for (uint32_t at = 0; at < kBlocks; ++at) {
        SCOPED_TRACE("signature head in data block " + std::to_string(at));
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, kBlocks * kBlock, 1, 1, CORVIDA_FORMAT_RAW);
        Access::allocateSlots(fresh, kBlocks * kBlock);
        Bytes image = framePattern(0, kBlocks * kBlock);
        const uint8_t head[4] = {0x05, 0x06, 0x07, 0x08};
        std::copy(head, head + 4, image.begin() + at * kBlock + 4);
        // Set explicitly, because the pattern byte at this place could otherwise happen to
        // complete more of the signature.
        image[at * kBlock + 8] = 0x00; // not the signature's fifth byte
        Bytes stream = markerFrame(image);
        uint8_t done = 0;
        EXPECT_EQ(1u, Access::decodeMarker(fresh, stream, done));
        const auto frames = drainFrames(fresh);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(image, frames[0].bytes);
    }
}

TEST_F(MarkerDecoder, CarriesAFrameAcrossTransfersInTheFillOffset)
{
    configure(5 * kBlock, 5 * kBlock);
    const auto transfers = splitStream(markerFrame(framePattern(0, 5 * kBlock)), {2 * kBlock});
    ASSERT_EQ(3u, transfers.size());
    // Two data blocks per transfer bring the offset to 1024 and then 2048. The third transfer
    // holds the fifth data block and the marker, which ends the frame and sets the offset back to
    // 0.
    const uint32_t expected_fill[] = {2 * kBlock, 4 * kBlock, 0};
    const uint32_t expected_result[] = {0, 0, 1};
    for (size_t i = 0; i < 3; ++i) {
        const Call call = feed(transfers[i]);
        EXPECT_EQ(expected_result[i], call.result);
        EXPECT_EQ(expected_fill[i], Access::fillOffset(cam));
    }
    EXPECT_EQ(1, cam.available());
}

TEST_F(MarkerDecoder, AppendsTransfersShorterThanABlockUnexamined)
{
    // 812 valid bytes take two data blocks, the second padded by 212 bytes, and the marker makes
    // the stream 1536 bytes long. The first two transfers together make one block, so in the third
    // the marker again lies on a 512-byte stride, at offset 512.
    configure(kBlock + 300, 2048);
    Bytes frame = framePattern(0, kBlock + 300);
    Bytes stream = markerFrame(frame);
    // 300 bytes, then 212, then the rest: the stride alignment is kept.
    const auto transfers = splitStream(stream, {300, 212, 2048});
    EXPECT_EQ(0u, feed(transfers[0]).result);
    EXPECT_EQ(300u, Access::fillOffset(cam));
    EXPECT_EQ(0u, feed(transfers[1]).result);
    EXPECT_EQ(1u, feed(transfers[2]).result);
    const auto frames = drainFrames(cam);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(frame, frames[0].bytes);
}

TEST_F(MarkerDecoder, AcceptsOnlyTheLengthOfTheFormat)
{
    struct Case {
        uint32_t format_mode, width, height;
        uint8_t bytes_per_pixel;
        uint32_t length;
        bool accepted;
    };
    // Modes 1 and 6 want two bytes per pixel even when the camera is set to one: 40 * 30 * 2 =
    // 2400. Mode 5 wants four, 4800. Modes 0 and 4 follow the configured size, and mode 3 takes
    // 777 bytes because JPEG has no fixed length. Modes 7 and 9 refuse 1200 although it equals 40
    // * 30 * 1.
    const Case cases[] = {
        {0, 40, 30, 2, 2400, true}, {0, 40, 30, 2, 2401, false}, {4, 40, 30, 1, 1200, true},
        {1, 40, 30, 1, 2400, true}, {1, 40, 30, 1, 1200, false}, {2, 40, 30, 2, 2400, true},
        {5, 40, 30, 2, 4800, true}, {6, 40, 30, 1, 2400, true},  {5, 40, 30, 2, 2400, false},
        {3, 40, 30, 2, 777, true},  {7, 40, 30, 1, 1200, false}, {9, 40, 30, 1, 1200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format_mode " + std::to_string(c.format_mode) + ", length " + std::to_string(c.length));
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, c.width, c.height, c.bytes_per_pixel, c.format_mode);
        Access::allocateSlots(fresh, 8192);
        Bytes image = framePattern(1, c.length);
        // JPEG frames are judged by their start and end markers instead of their length, so the
        // pattern needs both, with the end marker in the last two bytes for the size to come out
        // as the full length.
        if (c.format_mode == CORVIDA_FORMAT_JPEG) {
            image[0] = 0xFF, image[1] = 0xD8, image[c.length - 2] = 0xFF, image[c.length - 1] = 0xD9;
        }
        Bytes transfer = markerFrame(image);
        uint8_t done = 0;
        LogCapture log;
        const uint32_t result = Access::decodeMarker(fresh, transfer, done);
        const std::string printed = droppedLengths(log.take());
        // A refused frame still counts as finished. The result carries either the count or a
        // status, so the separate count is the only place where both cases give 1.
        EXPECT_EQ(1, done);
        if (c.accepted) {
            EXPECT_EQ(1u, result);
            EXPECT_EQ("", printed);
            const auto frames = drainFrames(fresh);
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(c.length, frames[0].image_size);
            EXPECT_EQ(image, frames[0].bytes);
            EXPECT_EQ(c.format_mode, frames[0].format_mode);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), result);
            EXPECT_EQ(lengthMessage(static_cast<int>(c.length)), printed);
            EXPECT_EQ(0, fresh.available());
        }
    }
}

TEST_F(MarkerDecoder, ComputesTheLengthFromTheLastBlockCount)
{
    // Three data blocks with 100 valid bytes in the last: 3 * 512 - 412.
    configure(1124, 2048);
    Bytes transfer(3 * kBlock, 0x11);
    // A count of 0 would mean a full last block, not an empty one; the partial count is what
    // separates the valid bytes from the padding.
    append(transfer, markerBlock(100));
    EXPECT_EQ(1u, feed(transfer).result);
    EXPECT_EQ(1124u, drainFrames(cam).at(0).image_size);
}

TEST_F(MarkerDecoder, ChecksTheFrameCounterOutsideSingleFrameMode)
{
    struct Case {
        uint16_t previous, counter;
        int32_t single_mode;
        bool sequence_error;
    };
    // The counter must be the previous one plus 1 in 16 bits, so 0xFFFF is followed by 0. A gap
    // (5, 7), a repeat (5, 5) and a step back (0, 0xFFFF) are errors. Only the value 1 of
    // single_mode turns the check off; with 2 it still applies.
    const Case cases[] = {
        {0xFFFF, 0, 0, false}, {5, 6, 0, false},     {0xFFFE, 0xFFFF, 0, false}, {5, 7, 0, true},
        {5, 5, 0, true},       {0, 0xFFFF, 0, true}, {5, 7, 1, false},           {5, 7, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.previous) + " then " + std::to_string(c.counter) + ", single_mode " +
                     std::to_string(c.single_mode));
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, kBlock, 1, 1, CORVIDA_FORMAT_RAW);
        Access::allocateSlots(fresh, kBlock);
        Access::lastFrameCounter(fresh) = c.previous;
        Access::singleMode(fresh) = c.single_mode;
        Bytes transfer = markerFrame(framePattern(0, kBlock), {c.counter});
        uint8_t done = 0;
        const uint32_t result = Access::decodeMarker(fresh, transfer, done);
        EXPECT_EQ(c.sequence_error ? static_cast<uint32_t>(USB_CAMERA_FRAME_SEQUENCE_ERROR) : 1u, result);
        EXPECT_EQ(1, done);
        EXPECT_EQ(1, fresh.available()); // delivered all the same
        // The received counter is stored even after an error, so one gap is reported once and the
        // next frame is compared with the newest one.
        EXPECT_EQ(c.counter, Access::lastFrameCounter(fresh));
    }
}

TEST_F(MarkerDecoder, FirstFrameCounterZeroPassesOnAFreshCamera)
{
    configure(kBlock, kBlock);
    // By the plus-one rule 0 only follows 0xFFFF, so a camera that began with a stored counter of
    // 0 would report a sequence error on its very first frame.
    EXPECT_EQ(1u, feed(markerFrame(framePattern(0, kBlock), {0})).result);
}

TEST_F(MarkerDecoder, DroppedAndForcedFramesAdvanceTheCounterFlaggedFramesDoNot)
{
    // The steps build on each other: the stored counter goes 9, 10, stays 10 over the flagged
    // frame's 500, then 11. The closing frame with 12 gives a plain count of 1 only if all the
    // earlier steps left the right value.
    configure(kBlock, 4096);
    Access::lastFrameCounter(cam) = 9;
    Call call{};
    feedQuietly(markerFrame(framePattern(0, 100), {10}), call); // wrong length, dropped
    EXPECT_EQ(10, Access::lastFrameCounter(cam));
    feed(markerFrame(framePattern(0, 100), {500, 1})); // flagged
    EXPECT_EQ(10, Access::lastFrameCounter(cam));
    cam.enableForceRead();
    feed(markerFrame(framePattern(0, 100), {11})); // wrong length, forced
    EXPECT_EQ(11, Access::lastFrameCounter(cam));
    EXPECT_EQ(1u, feed(markerFrame(framePattern(0, kBlock), {12})).result);
}

TEST_F(MarkerDecoder, DeliversFlaggedFramesOfAnyLengthAsFormatEight)
{
    configure(kBlock, 4096);
    // The flagged frame's 77 does not follow 3 and its 1300 bytes do not match the 512 of the
    // format, yet the result is a plain 1: neither the sequence check nor the length check applies
    // to it.
    Access::lastFrameCounter(cam) = 3;
    const Bytes image = framePattern(2, 1300);
    Call call{};
    EXPECT_EQ("", feedQuietly(markerFrame(image, {77, 1}), call));
    EXPECT_EQ(1u, call.result);
    const auto frames = drainFrames(cam);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(1300u, frames[0].image_size);
    EXPECT_EQ(image, frames[0].bytes);
    EXPECT_EQ(static_cast<uint32_t>(CORVIDA_FORMAT_FLAGGED), frames[0].format_mode);
    EXPECT_EQ(3, Access::lastFrameCounter(cam));
}

TEST_F(MarkerDecoder, SizesJpegFramesUpToTheirLastEndMarker)
{
    struct Case {
        const char* name;
        Bytes image;
        uint32_t image_size;
    };
    Bytes body = framePattern(0, 1000);
    auto jpeg = [&](std::initializer_list<uint8_t> head, std::initializer_list<uint8_t> tail) {
        Bytes b(head);
        append(b, body);
        b.insert(b.end(), tail);
        return b;
    };
    // The second end marker closes at 2 + 1000 + 2 + 1 + 2 = 1007, leaving out the two zero bytes
    // after it. Stopping at the first one would give 1004.
    Bytes two_ends = jpeg({0xFF, 0xD8}, {0xFF, 0xD9, 0x00, 0xFF, 0xD9, 0x00, 0x00});
    const Case cases[] = {
        {"end marker then padding", jpeg({0xFF, 0xD8}, {0xFF, 0xD9, 0x00, 0x00}), 1004},
        {"end marker last", jpeg({0xFF, 0xD8}, {0xFF, 0xD9}), 1004},
        {"last of two end markers", two_ends, 1007},
        // No picture: dropped with a status, or queued as received when
        // forced.
        {"no start marker", jpeg({0x00, 0xD8}, {0xFF, 0xD9}), 0},
        {"no end marker", jpeg({0xFF, 0xD8}, {0xFF, 0x00}), 0},
        {"start marker only", Bytes{0xFF, 0xD8}, 0},
        {"start and end only", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 4},
        {"single byte", Bytes{0xFF}, 0},
    };
    for (const Case& c : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force ? ", forced" : ""));
            VxUsbCameraLib fresh;
            Access::setFormat(fresh, 64, 64, 1, CORVIDA_FORMAT_JPEG);
            Access::allocateSlots(fresh, 4096);
            if (force)
                fresh.enableForceRead();
            Bytes transfer = markerFrame(c.image);
            uint8_t done = 0;
            const uint32_t result = Access::decodeMarker(fresh, transfer, done);
            EXPECT_EQ(1, done);
            const auto frames = drainFrames(fresh);
            if (c.image_size != 0) {
                EXPECT_EQ(1u, result);
                EXPECT_EQ(c.image_size, frames.at(0).image_size);
            } else {
                // Forcing changes only whether the frame is queued; the status reports the missing
                // picture either way. A forced frame keeps its received length, since there is no
                // end marker to cut it at.
                EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_JPEG_MARKER_ERROR), result);
                if (force)
                    EXPECT_EQ(c.image.size(), frames.at(0).image_size);
                else
                    EXPECT_TRUE(frames.empty());
            }
        }
    }
}

TEST_F(MarkerDecoder, JpegEndMarkerInTheLastBlockPaddingIsNotPartOfTheFrame)
{
    configure(0, 4096, CORVIDA_FORMAT_JPEG);
    // 600 bytes fill one block and 88 bytes of the next, so bytes 600 to 1023 are padding. The
    // search for the end marker must stop at the valid length: taking in the padding would give
    // 702 instead of 302.
    Bytes image = framePattern(0, 600);
    image[0] = 0xFF, image[1] = 0xD8, image[300] = 0xFF, image[301] = 0xD9;
    Bytes transfer = markerFrame(image);
    transfer[700] = 0xFF, transfer[701] = 0xD9; // padding after the 600 valid bytes
    EXPECT_EQ(1u, feed(transfer).result);
    EXPECT_EQ(302u, drainFrames(cam).at(0).image_size);
}

TEST_F(MarkerDecoder, DropsWrongLengthFramesWithAMessageEach)
{
    configure(kBlock, 4096);
    // The counters 0, 1, 2 are in order, so the wrong lengths are the only cause of a status. The
    // good frame in the middle does not clear the status left by the first, and the count still
    // covers all three.
    Bytes transfer = markerFrame(framePattern(0, 100), {0});
    append(transfer, markerFrame(framePattern(1, kBlock), {1}));
    append(transfer, markerFrame(framePattern(2, 700), {2}));
    Call call{};
    const std::string printed = feedQuietly(transfer, call);
    EXPECT_EQ(lengthMessage(100) + lengthMessage(700), printed);
    EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), call.result);
    EXPECT_EQ(3, call.frames_done);
    const auto frames = drainFrames(cam);
    ASSERT_EQ(1u, frames.size()); // only the good one
    EXPECT_EQ(framePattern(1, kBlock), frames[0].bytes);
}

TEST_F(MarkerDecoder, ForceReadDeliversWrongLengthFramesSilently)
{
    configure(kBlock, 4096);
    cam.enableForceRead();
    const Bytes image = framePattern(5, 1500);
    Bytes transfer = markerFrame(image);
    Call call{};
    EXPECT_EQ("", feedQuietly(transfer, call));
    // Forced delivery silences the message but not the status, so a caller can still tell that the
    // frame has the wrong length.
    EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), call.result);
    EXPECT_EQ(1, call.frames_done);
    auto frames = drainFrames(cam);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(1500u, frames[0].image_size);
    EXPECT_EQ(image, frames[0].bytes);

    // Switched off again: the next such frame is dropped.
    cam.disableForceRead();
    // The same transfer brings the same counter a second time, so only the message and the empty
    // queue are checked here and not the status.
    EXPECT_EQ(lengthMessage(1500), feedQuietly(transfer, call));
    EXPECT_EQ(0, cam.available());
}

// Frames whose bytes before the marker do not fit the slot are cut to it,
// keeping their head; no size reaches beyond the bytes in the slot.
TEST_F(MarkerDecoder, CutsFramesLongerThanTheSlot)
{
    const uint32_t buffer = 2048;
    Bytes image = framePattern(3, 3000);
    // One end marker lies inside the 2048 bytes that fit and one beyond them. The JPEG case must
    // settle for the first, 1000 + 2 = 1002, since the later one never reaches the slot.
    image[0] = 0xFF, image[1] = 0xD8, image[1000] = 0xFF, image[1001] = 0xD9, image[2990] = 0xFF, image[2991] = 0xD9;
    const Bytes head(image.begin(), image.begin() + buffer);
    struct Case {
        const char* name;
        uint32_t format_mode;
        uint8_t flag;
        bool force;
        uint32_t image_size;
    };
    const Case cases[] = {
        {"flagged", CORVIDA_FORMAT_RAW, 1, false, buffer},
        {"forced", CORVIDA_FORMAT_RAW, 0, true, buffer},
        {"jpeg, end marker beyond the cut", CORVIDA_FORMAT_JPEG, 0, false, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxUsbCameraLib fresh;
        // The raw format expects 1024 * 2 = 2048 bytes, the size of the slot. The 3000 bytes sent
        // are therefore a wrong length, and the unflagged raw case needs force to be queued.
        Access::setFormat(fresh, 1024, 1, 2, c.format_mode);
        Access::allocateSlots(fresh, buffer);
        if (c.force)
            fresh.enableForceRead();
        Bytes transfer = markerFrame(image, {0, c.flag});
        uint8_t done = 0;
        Access::decodeMarker(fresh, transfer, done);
        EXPECT_EQ(1, done);
        // Looks at the slot itself, because a drained JPEG frame would show only its 1002 bytes
        // and not that the whole slot holds the head of the image.
        const CorvidaOutData& slot = Access::slot(fresh, 0);
        EXPECT_EQ(c.image_size, slot.cfg.image_size);
        EXPECT_EQ(head, Bytes(slot.data, slot.data + buffer));
        EXPECT_EQ(1, fresh.available());
    }
}

// A raw frame whose length matches the format but whose bytes are not all in
// the slot is not a good frame: it is dropped, or cut to the slot when forced.
TEST_F(MarkerDecoder, FrameWithBytesMissingFromTheSlotHasTheWrongLength)
{
    struct Case {
        const char* name;
        uint32_t expected, buffer, data_blocks;
        uint16_t last_block;
        uint32_t in_slot;
    };
    // In the first case the marker claims 512 - 512 + 1024 = 1024 bytes, just what the format
    // wants, but only 512 arrived. In the second 3 * 512 = 1536 matches too, but the slot holds
    // 1024. A check of the computed length alone would accept both.
    const Case cases[] = {
        {"last-block count above 512", 2 * kBlock, 2048, 1, 1024, kBlock},
        {"format larger than the slot", 3 * kBlock, 1024, 3, 0, 1024},
    };
    for (const Case& c : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (force ? ", forced" : ", dropped"));
            VxUsbCameraLib fresh;
            Access::setFormat(fresh, c.expected, 1, 1, CORVIDA_FORMAT_RAW);
            Access::allocateSlots(fresh, c.buffer);
            if (force)
                fresh.enableForceRead();
            const Bytes image = framePattern(0, c.data_blocks * kBlock);
            Bytes transfer = image;
            append(transfer, markerBlock(c.last_block, {0}));
            uint8_t done = 0;
            LogCapture log;
            const uint32_t result = Access::decodeMarker(fresh, transfer, done);
            const std::string printed = droppedLengths(log.take());
            EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), result);
            EXPECT_EQ(1, done);
            const auto frames = drainFrames(fresh);
            if (force) {
                EXPECT_EQ("", printed);
                ASSERT_EQ(1u, frames.size());
                EXPECT_EQ(c.in_slot, frames[0].image_size);
                EXPECT_EQ(Bytes(image.begin(), image.begin() + c.in_slot), frames[0].bytes);
            } else {
                // The message names the length computed from the marker, which here equals the
                // format's own, and not the smaller number of bytes in the slot.
                EXPECT_EQ(lengthMessage(static_cast<int>(c.expected)), printed);
                EXPECT_TRUE(frames.empty());
            }
        }
    }
}

TEST_F(MarkerDecoder, LastBlockCountLargerThanTheFrameGivesNoBytes)
{
    // A marker first in a transfer with no frame in progress and a partial
    // last block: the length wraps below zero.
    Bytes transfer = markerBlock(100);
    {
        SCOPED_TRACE("jpeg");
        // With no data the length is 0 - (512 - 100) = -412. It must count as no bytes: taken as
        // unsigned it would be a huge size, and the search for JPEG markers would leave the slot.
        configure(0, 1024, CORVIDA_FORMAT_JPEG);
        EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_JPEG_MARKER_ERROR), feed(transfer).result);
        EXPECT_TRUE(drainFrames(cam).empty());
    }
    {
        SCOPED_TRACE("forced");
        configure(kBlock, 1024);
        cam.enableForceRead();
        EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), feed(transfer).result);
        // The forced frame is queued though it is empty, so a consumer has to expect an image size
        // of 0.
        EXPECT_EQ(0u, drainFrames(cam).at(0).image_size);
    }
    {
        SCOPED_TRACE("dropped");
        cam.disableForceRead();
        Call call{};
        EXPECT_EQ(lengthMessage(0), feedQuietly(transfer, call));
    }
}

TEST_F(MarkerDecoder, OverflowAtTheEndOfATransferEndsTheFrame)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "dropped");
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 2048, 1, 1, CORVIDA_FORMAT_RAW);
        Access::allocateSlots(fresh, 2048);
        if (force)
            fresh.enableForceRead();
        const Bytes image = framePattern(4, 3 * kBlock);
        Bytes first(image.begin(), image.begin() + 1000);
        Bytes second(image.begin() + 1000, image.end()); // 536 bytes: 1536 fits
        Bytes third = framePattern(9, 1200);             // 2736 does not
        uint8_t done = 0;
        EXPECT_EQ(0u, Access::decodeMarker(fresh, first, done));
        EXPECT_EQ(0u, Access::decodeMarker(fresh, second, done));
        EXPECT_EQ(1536u, Access::fillOffset(fresh));
        // No marker has come, but 1536 + 1200 exceeds the slot, and that alone finishes the frame:
        // it counts as one and the offset returns to 0.
        EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), Access::decodeMarker(fresh, third, done));
        EXPECT_EQ(1, done);
        EXPECT_EQ(0u, Access::fillOffset(fresh));
        const auto frames = drainFrames(fresh);
        if (force) {
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(2048u, frames[0].image_size);
            Bytes expected = image;
            // The slot had 2048 - 1536 = 512 bytes left, so a forced frame ends with the first 512
            // bytes of the transfer that overflowed.
            expected.insert(expected.end(), third.begin(), third.begin() + 512);
            EXPECT_EQ(expected, frames[0].bytes);
        } else {
            EXPECT_TRUE(frames.empty());
        }
        // The rest of the frame up to its marker is dropped without a
        // second status; the frame after it is whole.
        Bytes rest = framePattern(9, 4 * kBlock);
        // These 2048 bytes would fit an empty slot, so the offset of 0 is not enough to go by: the
        // decoder must also remember that it is still inside a broken frame.
        EXPECT_EQ(0u, Access::decodeMarker(fresh, rest, done));
        // This marker belongs to the broken frame. It ends the skipping without being counted,
        // which is why the result is 1 and not 2.
        Bytes next = markerBlock(0, {1});
        append(next, markerFrame(framePattern(6, 2048), {2}));
        EXPECT_EQ(1u, Access::decodeMarker(fresh, next, done));
        EXPECT_EQ(framePattern(6, 2048), drainFrames(fresh).at(0).bytes);
    }
}

TEST_F(MarkerDecoder, OverflowWithinOneTransferDropsTheRest)
{
    configure(kBlock, 1024);
    cam.enableForceRead();
    Bytes transfer = markerFrame(framePattern(0, kBlock), {0}); // a good frame
    append(transfer, framePattern(1, 5000));                    // then far too much
    const Call call = feed(transfer);
    EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), call.result);
    // The good frame and the overflowed one. After the 1024 bytes that fit, 3976 more follow,
    // enough to fill the slot three times, but they must not start further frames.
    EXPECT_EQ(2, call.frames_done);
    const auto frames = drainFrames(cam);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(framePattern(1, 1024), frames[1].bytes);
}

TEST_F(MarkerDecoder, StampsFramesWithTheMarkerTimeOrTheirStartOnTheHost)
{
    configure(kBlock, 1024);
    CorvidaDeviceInfo& info = Access::deviceInfo(cam);
    info.firmware_version = 0x0314, info.cpld_year = 21, info.cpld_month = 6, info.cpld_day = 6;
    // The overflowing frame below has a wrong length; without force it would be dropped and there
    // would be no timestamp to look at.
    cam.enableForceRead();

    // Marker time of a complete frame.
    EXPECT_EQ(1u, feed(markerFrame(framePattern(0, kBlock), {0, 0, 42})).result);
    EXPECT_EQ(42u, drainFrames(cam).at(0).timestamp);

    // A frame that starts after a marker and overflows the slot in the same
    // transfer has no marker time: it carries the host time of its start.
    Bytes transfer = markerFrame(framePattern(1, kBlock), {1, 0, 43});
    append(transfer, framePattern(2, 1500));
    // Host time is taken on both sides of the call, as the exact moment at which the frame starts
    // inside it cannot be known.
    const int64_t before = hostTicksNow();
    feed(transfer);
    const int64_t after = hostTicksNow();
    const auto frames = drainFrames(cam);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(43u, frames[0].timestamp);
    EXPECT_GE(static_cast<int64_t>(frames[1].timestamp), before);
    EXPECT_LE(static_cast<int64_t>(frames[1].timestamp), after);
}

TEST_F(MarkerDecoder, FullRingOverwritesTheNewestFrame)
{
    configure(kBlock, kBlock);
    Bytes transfer;
    for (uint16_t f = 0; f < 7; ++f)
        append(transfer, markerFrame(framePattern(f, kBlock), {f}));
    // The result counts decoded frames, not queued ones: it is 7 although the ring has room for
    // only five.
    EXPECT_EQ(7u, feed(transfer).result);
    const auto frames = drainFrames(cam);
    ASSERT_EQ(5u, frames.size());
    for (uint16_t f = 0; f < 5; ++f)
        EXPECT_EQ(framePattern(f, kBlock), frames[f].bytes);
    // Frame 5 finds the ring full and stays in the fill slot unqueued, so frame 6 is written over
    // it. The five queued frames are untouched.
    EXPECT_EQ(framePattern(6, kBlock), Bytes(Access::fillSlot(cam).data, Access::fillSlot(cam).data + kBlock));
}

TEST_F(MarkerDecoder, WithoutFrameBuffersNothingIsAssembled)
{
    configure(kBlock, 0);
    cam.enableForceRead();
    // A complete frame and then 700 loose bytes, so that neither the marker nor the end of the
    // transfer can finish a frame when the slots have no memory, even with force on.
    Bytes transfer = markerFrame(framePattern(0, kBlock));
    append(transfer, framePattern(1, 700));
    const Call call = feed(transfer);
    EXPECT_EQ(static_cast<uint32_t>(USB_CAMERA_DATA_LEN_ERROR), call.result);
    // Here the length status comes with a count of 0, so a caller must not take that status to
    // mean that at least one frame was finished.
    EXPECT_EQ(0, call.frames_done);
    EXPECT_EQ(0, cam.available());
    EXPECT_EQ(0u, Access::fillOffset(cam));
}

} // namespace
