// The header-delimited stream decoder on crafted packet streams.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "camera_fixture.h"

namespace {

// A full packet is 16384 bytes: 16 bytes of header space and 16368 of payload. The decoder steps
// through a transfer at this distance, so a packet that is not the last one must be full for the
// next to be found.
constexpr size_t kPacket = 16384;
constexpr size_t kHeader = 16;
constexpr size_t kPayload = kPacket - kHeader;
// This bit keeps its value within a frame and flips for the next one, which lets the decoder
// notice a new frame even if the end of the previous one was lost.
constexpr uint8_t kFid = 0x01;
constexpr uint8_t kEof = 0x02;

// The length byte says 12 although the payload starts after 16 bytes; the remaining header bytes
// stay zero. Passing another length builds a packet that the decoder refuses.
Bytes packet(uint8_t flags, const Bytes& payload, uint8_t header_length = 12)
{
    Bytes p(kHeader, 0x00);
    p[0] = header_length;
    p[1] = flags;
    append(p, payload);
    return p;
}

// A frame as packets: full payloads, a shorter last one with end of frame.
std::vector<Bytes> framePackets(const Bytes& image, uint8_t fid, bool end = true)
{
    // Packets share one identifier, and the end flag goes on the last alone. With end set to false
    // the frame stays open, as if its end had been lost. An empty image gives no packets.
    std::vector<Bytes> packets;
    for (size_t at = 0; at < image.size(); at += kPayload) {
        const size_t n = std::min(kPayload, image.size() - at);
        const bool last = at + n == image.size();
        packets.push_back(
            packet(static_cast<uint8_t>(fid | (last && end ? kEof : 0)),
                   Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n))));
    }
    return packets;
}

// Joins packets from index from up to but not including to. The upper bound is clipped to the
// number of packets, so the last group may be shorter than the others.
Bytes join(const std::vector<Bytes>& packets, size_t from = 0, size_t to = SIZE_MAX)
{
    Bytes transfer;
    for (size_t i = from; i < std::min(to, packets.size()); ++i)
        append(transfer, packets[i]);
    return transfer;
}

const uint32_t kLenError = USB_CAMERA_DATA_LEN_ERROR;
const uint32_t kJpegError = USB_CAMERA_JPEG_MARKER_ERROR;

class UvcDecoder : public DecoderTest<&Access::decodeUvc> {
  protected:
    void configure(uint32_t width, uint32_t height, uint8_t bytes_per_pixel, uint32_t format_mode, uint32_t buffer)
    {
        Access::setFormat(cam, width, height, bytes_per_pixel, format_mode);
        Access::allocateSlots(cam, buffer);
    }
};

TEST_F(UvcDecoder, AssemblesAFullSizeFrameAcrossTransfers)
{
    configure(640, 480, 2, CORVIDA_FORMAT_RAW, 614400);
    for (uint32_t f = 0; f < 2; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        const Bytes image = framePattern(f, 614400);
        // 614400 / 16368 is a little over 37, so the frame takes 38 packets, the last with 614400
        // - 37 * 16368 = 8784 bytes. The identifier alternates between the two frames, as the
        // decoder expects of consecutive frames.
        const auto packets = framePackets(image, f % 2 == 0 ? kFid : 0);
        ASSERT_EQ(38u, packets.size());
        const int64_t before = hostTicksNow();
        // 38 packets in groups of 8 give five transfers, the last with 6 packets. The first four
        // must report nothing, since the end flag is in the fifth.
        for (size_t first = 0; first < packets.size(); first += 8) {
            const bool last = first + 8 >= packets.size();
            const Call call = feed(join(packets, first, first + 8));
            EXPECT_EQ(last ? 1u : 0u, call.result);
            EXPECT_EQ(last ? 1 : 0, call.frames_done);
        }
        const int64_t after = hostTicksNow();
        const auto frames = drainFrames(cam);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(614400u, frames[0].image_size);
        EXPECT_EQ(image, frames[0].bytes);
        EXPECT_GE(static_cast<int64_t>(frames[0].timestamp), before);
        EXPECT_LE(static_cast<int64_t>(frames[0].timestamp), after);
    }
}

TEST_F(UvcDecoder, StopsAtTheFirstPacketWithoutAValidHeader)
{
    struct Case {
        const char* name;
        Bytes bad_packet;
    };
    const Case cases[] = {
        {"header length 11", packet(kFid, Bytes(100, 1), 11)},
        {"header length 0", packet(kFid, Bytes(100, 1), 0)},
        {"header length 13", packet(kFid, Bytes(100, 1), 13)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 300, 1, 1, CORVIDA_FORMAT_RAW);
        Access::allocateSlots(fresh, 65536);
        // A good first packet, the bad one, then a packet that would end the
        // frame: it must not be looked at.
        Bytes transfer = packet(kFid, framePattern(0, kPayload));
        Bytes bad = c.bad_packet;
        // Padding to a full packet puts the third packet at the next step of 16384 bytes. Without
        // it the decoder would miss that packet because of its position, and the test would not
        // show that decoding stopped.
        if (bad.size() > kHeader)
            bad.resize(kPacket, 0x00);
        append(transfer, bad);
        append(transfer, packet(kFid | kEof, framePattern(1, 200)));
        uint8_t done = 0xAB;
        EXPECT_EQ(0u, Access::decodeUvc(fresh, transfer, done));
        EXPECT_EQ(0, done);
        // The payload taken before the bad header stays in the slot and the frame remains open;
        // the bad packet is not reported as an error.
        EXPECT_EQ(kPayload, Access::fillOffset(fresh));
        EXPECT_EQ(0, fresh.available());
    }
}

TEST_F(UvcDecoder, TransferShorterThanAPacketIsOnePacket)
{
    configure(300, 1, 1, CORVIDA_FORMAT_RAW, 1024);
    const Bytes image = framePattern(0, 300);
    // 17 bytes is the smallest transfer with a payload: the 16 header bytes and one byte of data.
    EXPECT_EQ(0u, feed(packet(kFid, Bytes(image.begin(), image.begin() + 1))).result);
    EXPECT_EQ(1u, Access::fillOffset(cam));
    EXPECT_EQ(1u, feed(packet(kFid | kEof, Bytes(image.begin() + 1, image.end()))).result);
    EXPECT_EQ(image, drainFrames(cam).at(0).bytes);
    // A transfer of 16 bytes or fewer holds no packet.
    EXPECT_EQ(0u, feed(Bytes{12, kFid | kEof}).result);
    EXPECT_EQ(0u, feed(packet(0, Bytes())).result);
    EXPECT_EQ(0, cam.available());
}

TEST_F(UvcDecoder, FrameIdentifierToggleAbandonsAnUnfinishedFrame)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "dropped");
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 40, 50, 1, CORVIDA_FORMAT_RAW);
        Access::allocateSlots(fresh, 2048);
        if (force)
            fresh.enableForceRead();
        const Bytes unfinished = framePattern(0, 1000);
        const Bytes next = framePattern(1, 2000);
        uint8_t done = 0;
        Bytes first = packet(kFid, unfinished);
        const int64_t before = hostTicksNow();
        EXPECT_EQ(0u, Access::decodeUvc(fresh, first, done));
        const int64_t started = hostTicksNow();
        // Separates the arrival of the two packets, so the stamp of the second frame can be tested
        // as strictly later than the end of the first call.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Bytes second = packet(kEof, next); // identifier 0: a new frame
        // The second frame is complete and correct at 40 * 50 = 2000 bytes, yet the result is the
        // length error of the 1000-byte frame it cut off.
        EXPECT_EQ(kLenError, Access::decodeUvc(fresh, second, done));
        // Here frames_done counts queued frames: two when the unfinished one is forced, one when
        // it is dropped.
        EXPECT_EQ(force ? 2 : 1, done);
        const auto frames = drainFrames(fresh);
        ASSERT_EQ(force ? 2u : 1u, frames.size());
        if (force) {
            EXPECT_EQ(1000u, frames[0].image_size);
            EXPECT_EQ(unfinished, frames[0].bytes);
            EXPECT_GE(static_cast<int64_t>(frames[0].timestamp), before);
            EXPECT_LE(static_cast<int64_t>(frames[0].timestamp), started);
        }
        EXPECT_EQ(next, frames.back().bytes);
        EXPECT_GT(static_cast<int64_t>(frames.back().timestamp), started);
    }
}

TEST_F(UvcDecoder, WrongLengthFramesAreDroppedOrForced)
{
    configure(40, 50, 1, CORVIDA_FORMAT_RAW, 4096);
    const Bytes image = framePattern(3, 1999);
    Call call{};
    // 1999 is one byte short of 40 * 50 = 2000, so the length has to match exactly.
    EXPECT_EQ(lengthMessage(1999), feedQuietly(packet(kFid | kEof, image), call));
    EXPECT_EQ(kLenError, call.result);
    EXPECT_EQ(0, call.frames_done); // a dropped frame is not counted
    EXPECT_EQ(0, cam.available());

    cam.enableForceRead();
    // The identifier changes from 1 to 0 because this is a new frame; the dropped one before it
    // must leave nothing behind in the slot.
    EXPECT_EQ("", feedQuietly(packet(kEof, image), call));
    EXPECT_EQ(kLenError, call.result);
    EXPECT_EQ(1, call.frames_done);
    const auto frames = drainFrames(cam);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(1999u, frames[0].image_size);
    EXPECT_EQ(image, frames[0].bytes);
}

TEST_F(UvcDecoder, PayloadThatWouldOverflowTheSlotIsSkipped)
{
    // The slot of 3072 bytes is smaller than the expected 3100. Payload a fits, b would reach 1500
    // + 1600 = 3100 and is skipped whole, and c then fits again at 1500 + 1500 = 3000.
    configure(62, 50, 1, CORVIDA_FORMAT_RAW, 3072); // expects 3100 bytes
    const Bytes a = framePattern(0, 1500), b = framePattern(1, 1600), c = framePattern(2, 1500);
    EXPECT_EQ(0u, feed(packet(kFid, a)).result);
    EXPECT_EQ(0u, feed(packet(kFid, b)).result); // 3100 > 3072: skipped, reported at the end
    EXPECT_EQ(1500u, Access::fillOffset(cam));
    Call call{};
    // A wrong length, named by what was sent (skipped payload included).
    EXPECT_EQ(lengthMessage(4600), feedQuietly(packet(kFid | kEof, c), call));
    EXPECT_EQ(kLenError, call.result);
    EXPECT_EQ(0, cam.available());
}

TEST_F(UvcDecoder, FindsTheJpegStartInTheFirst256PayloadBytes)
{
    struct Case {
        size_t start;
        bool found;
    };
    // The position is that of the FF byte. At 255 the D8 already lies at 256 and still counts, so
    // the search has to read one byte beyond the 256 positions it tries.
    const Case cases[] = {{0, true}, {2, true}, {255, true}, {256, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("FF D8 at " + std::to_string(c.start));
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 64, 64, 1, CORVIDA_FORMAT_JPEG);
        Access::allocateSlots(fresh, 32768);
        // A full first packet: FF D8 after `start` bytes, FF D9 at its end.
        Bytes payload(c.start, 0x00);
        Bytes jpeg = {0xFF, 0xD8};
        // The four subtracted bytes are the two markers. Together with the leading zeros the
        // payload comes to exactly 16368 bytes, which keeps the following packet on its 16384-byte
        // step.
        append(jpeg, framePattern(0, kPayload - c.start - 4));
        jpeg.insert(jpeg.end(), {0xFF, 0xD9});
        append(payload, jpeg);
        // A frame in one packet, in a transfer that also holds a packet
        // that would end another frame.
        Bytes transfer = packet(kFid | kEof, payload);
        // The smallest JPEG frame, with the other identifier. It shows whether decoding goes on
        // after the first packet has been accepted or refused.
        append(transfer, packet(kEof, Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
        uint8_t done = 0;
        const uint32_t result = Access::decodeUvc(fresh, transfer, done);
        const auto frames = drainFrames(fresh);
        if (c.found) {
            EXPECT_EQ(2u, result);
            ASSERT_EQ(2u, frames.size());
            EXPECT_EQ(jpeg, frames[0].bytes); // from FF D8 on
        } else {
            // The frame is dropped; the rest of the transfer still counts:
            // the next frame in it is delivered.
            EXPECT_EQ(kJpegError, result);
            // The one frame counted is the second; the frame without a start in reach is not
            // counted, unlike a dropped frame in the marker decoder.
            EXPECT_EQ(1, done);
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ((Bytes{0xFF, 0xD8, 0xFF, 0xD9}), frames[0].bytes);
        }
    }
}

TEST_F(UvcDecoder, JpegStartSearchStaysInsideAShortPacket)
{
    configure(64, 64, 1, CORVIDA_FORMAT_JPEG, 4096);
    // The last payload byte is FF, so testing for a D8 after it would read past the end of the
    // packet. The search has to stop one byte earlier and report that no start was found.
    EXPECT_EQ(kJpegError, feed(packet(kFid, Bytes{0x00, 0x00, 0xFF})).result);
}

TEST_F(UvcDecoder, CutsJpegFramesAfterTheirEndMarker)
{
    struct Case {
        const char* name;
        size_t body;     // bytes between FF D8 and FF D9
        size_t trailing; // bytes after FF D9
        uint32_t result;
        uint32_t image_size; // when delivered
    };
    // The end marker is looked for in the last 1025 bytes: with 1023 trailing bytes FF D9 starts
    // 1025 from the end and is found, with 1024 it starts one byte too early. A frame of 1018 + 4
    // + 3 = 1025 bytes is delivered uncut with its trailing zeros, while one of 1026 is cut to
    // 1019 + 4 = 1023.
    const Case cases[] = {
        {"long frame, three trailing bytes", 2000, 3, 1, 2004},
        {"end marker as far back as searched", 2000, 1023, 1, 2004},
        {"end marker one further back", 2000, 1024, kJpegError, 0},
        {"frame of 1025 bytes is not searched", 1018, 3, 1, 1025},
        {"frame of 1026 bytes is searched", 1019, 3, 1, 1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 64, 64, 1, CORVIDA_FORMAT_JPEG);
        Access::allocateSlots(fresh, 8192);
        Bytes frame = {0xFF, 0xD8};
        append(frame, framePattern(0, c.body));
        frame.insert(frame.end(), {0xFF, 0xD9});
        frame.resize(frame.size() + c.trailing, 0x00);
        uint8_t done = 0;
        Bytes transfer = packet(kFid | kEof, frame);
        EXPECT_EQ(c.result, Access::decodeUvc(fresh, transfer, done));
        if (c.result == 1) {
            const auto frames = drainFrames(fresh);
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(c.image_size, frames[0].image_size);
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + c.image_size), frames[0].bytes);
        } else {
            // Dropped at once: one status for the frame.
            EXPECT_EQ(0, fresh.available());
            // The offset is back at 0, so the next frame does not start behind the remains of the
            // dropped one.
            EXPECT_EQ(0u, Access::fillOffset(fresh));
        }
    }
}

// A JPEG frame whose first packet has no start marker (its real first packet
// was lost) yields no frame: the rest of it is dropped, and the next frame
// starts cleanly whether the broken one ends or the identifier toggles.
TEST_F(UvcDecoder, JpegFrameWithoutItsStartIsDroppedToItsEnd)
{
    Bytes good = {0xFF, 0xD8};
    append(good, framePattern(1, 3000));
    good.insert(good.end(), {0xFF, 0xD9});
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "broken frame ends" : "identifier toggles");
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 256, 256, 1, CORVIDA_FORMAT_JPEG);
        Access::allocateSlots(fresh, 65536);
        // Exactly three payloads, so the packets are full and the good frame appended later begins
        // on a packet boundary.
        Bytes rest = framePattern(0, 3 * kPayload);        // ends in FF D9
        // 257 bytes cover the 256 start positions and the second byte of a marker beginning at the
        // last of them.
        std::fill(rest.begin(), rest.begin() + 257, 0x00); // no FF D8 where it is looked for
        rest[rest.size() - 2] = 0xFF, rest[rest.size() - 1] = 0xD9;
        const auto broken = framePackets(rest, kFid, ends);
        uint8_t done = 0;
        Bytes first = broken[0];
        // The missing start is reported at the first packet, without waiting for the frame to end.
        EXPECT_EQ(kJpegError, Access::decodeUvc(fresh, first, done));
        Bytes second = join(broken, 1);
        // The good frame uses identifier 0 against 1 for the broken one. When the broken frame has
        // no end flag, this change is what tells the decoder to stop dropping.
        append(second, packet(kEof, good));
        LogCapture log;
        const uint32_t result = Access::decodeUvc(fresh, second, done);
        EXPECT_EQ("", log.take());
        // The result is a clean count of 1 because the error was already returned by the previous
        // call; dropping the remaining packets adds no second status and no message.
        EXPECT_EQ(1u, result);
        const auto frames = drainFrames(fresh);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(good, frames[0].bytes);
        EXPECT_EQ(0u, Access::fillOffset(fresh));
    }
}

// A JPEG frame that lost a payload to a full slot is not good at its end,
// even though any JPEG length is accepted.
TEST_F(UvcDecoder, JpegFrameWithASkippedPayloadHasTheWrongLength)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "dropped");
        VxUsbCameraLib fresh;
        Access::setFormat(fresh, 256, 256, 1, CORVIDA_FORMAT_JPEG);
        // 2 * 16368 + 32 = 32768 bytes hold two full payloads and the 20 bytes of the last packet,
        // but not the third payload between them.
        Access::allocateSlots(fresh, 2 * kPayload + 32);
        if (force)
            fresh.enableForceRead();
        Bytes image = framePattern(0, 3 * kPayload + 20);
        // Both markers are in packets that fit, so a check of the markers alone would pass the
        // frame despite the gap in the middle.
        image[0] = 0xFF, image[1] = 0xD8, image[image.size() - 2] = 0xFF, image[image.size() - 1] = 0xD9;
        const auto packets = framePackets(image, kFid);
        ASSERT_EQ(4u, packets.size());
        uint8_t done = 0;
        Bytes head = join(packets, 0, 3); // the third payload does not fit
        // Skipping the third payload gives no status yet; the loss is remembered and reported when
        // the frame ends.
        EXPECT_EQ(0u, Access::decodeUvc(fresh, head, done));
        Bytes last = packets[3];
        LogCapture log;
        const uint32_t result = Access::decodeUvc(fresh, last, done);
        const std::string printed = log.take();
        EXPECT_EQ(kLenError, result);
        // 2 * 16368 + 20 = 32756 bytes end up in the slot, whereas 3 * 16368 + 20 = 49124 were
        // sent. A forced frame has the first length, the message the second.
        const uint32_t assembled = 2 * kPayload + 20;
        const auto frames = drainFrames(fresh);
        if (force) {
            EXPECT_EQ("", printed);
            ASSERT_EQ(1u, frames.size());
            EXPECT_EQ(assembled, frames[0].image_size);
        } else {
            // Named by its length as sent, skipped payload included.
            EXPECT_EQ(lengthMessage(static_cast<int64_t>(image.size())), droppedLengths(printed));
            EXPECT_TRUE(frames.empty());
        }
    }
}

TEST_F(UvcDecoder, FirstFrameWithIdentifierZeroIsStampedOnArrival)
{
    configure(10, 10, 1, CORVIDA_FORMAT_RAW, 1024);
    Access::fillSlot(cam).timestamp = 7; // whatever the slot held
    const int64_t before = hostTicksNow();
    // No earlier packet exists for the identifier to differ from. If the decoder started out with
    // 0 as the last identifier and waited for a change, this frame would keep the old stamp of 7.
    EXPECT_EQ(1u, feed(packet(kEof, framePattern(0, 100))).result);
    const int64_t after = hostTicksNow();
    const auto frames = drainFrames(cam);
    ASSERT_EQ(1u, frames.size());
    EXPECT_GE(static_cast<int64_t>(frames[0].timestamp), before);
    EXPECT_LE(static_cast<int64_t>(frames[0].timestamp), after);
}

TEST_F(UvcDecoder, WithoutFrameBuffersNothingIsAssembled)
{
    configure(10, 10, 1, CORVIDA_FORMAT_JPEG, 0);
    cam.enableForceRead();
    // The frame is a valid JPEG in a single packet, so the length error comes from the missing
    // buffer space. Force read does not get it queued or counted.
    const Call call = feed(packet(kFid | kEof, Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
    EXPECT_EQ(kLenError, call.result);
    EXPECT_EQ(0, call.frames_done);
    EXPECT_EQ(0, cam.available());
}

} // namespace
