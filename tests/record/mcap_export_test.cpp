// MCAP export round trip: recordings of each kind are exported, and the
// MCAP project's own reader (tests/record/mcap_check.cjs, @mcap/core from
// npm) validates the file (records, chunk and section CRCs, summary, chunk
// indexes) and decodes every message from its schema. The decoded images
// must be the recording's frames byte for byte, with the same time stamps,
// in order; loss events, camera info, frame sets and metadata must match.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "corvida/record.h"
#include "mcap_reader.h"

namespace {

// Must give the same text as the reader prints, since whole lines are compared as strings:
// lowercase, high digit first, so 0x5A becomes "5a". An empty value becomes "-", which keeps a
// field in its place on a line split by spaces.
std::string hex(const uint8_t* p, size_t n)
{
    if (!n)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// The cast to unsigned bytes matters: with a signed char, a value from 0x80 up would be negative
// and index outside the digit table.
std::string hex(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// What goes into the recording. image_size stands apart from the geometry, so a kind can have
// frames that do not fill their width and height.
struct FrameSpec {
    uint32_t width, height;
    uint8_t bytes_per_pixel;
    uint32_t format_mode;
    uint32_t image_size;
};

// One loss event. `before` counts from 0 and is matched against the frames as they are written, so
// an entry at kFrames or beyond would not be recorded.
struct Loss {
    uint32_t before; // frame index it comes before
    uint32_t cause;
    uint64_t count;
};

// One camera recording to make.
struct Kind {
    // Serves as file name, as part of the board serial and as the gtest parameter name, so it must
    // be unique and made of letters, digits and underscores. expectRecording also compares it with
    // "wrong_length", so renaming that kind changes what is checked.
    const char* name;
    FrameSpec frame;
    const char* layout; // camera.pixel_layout, or null
    // What the image messages must say.
    const char* encoding; // "jpeg": CompressedImage
    // The geometry of the exported image message, which can differ from the frame's: the
    // wrong_length kind has 64 by 48 frames but exports 1000 by 1. For JPEG these are 0, and the
    // frame's own size is checked instead.
    uint32_t width, height, step;
    // When not empty it needs kFrames entries, as it is indexed by frame number.
    std::vector<uint32_t> counters; // empty: no stream counter
    std::vector<Loss> losses;
};

// Content that differs from frame to frame: the seed is the frame index and moves each byte by 7,
// so byte 0 is 0, 7, 14 and so on. A frame exported twice or in the wrong place therefore fails
// the byte comparison.
std::vector<uint8_t> frameBytes(uint32_t size, uint32_t seed, bool jpeg)
{
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i)
        b[i] = uint8_t(i * 31 + seed * 7 + (i >> 8));
    // Puts the JPEG start and end markers over the first and last two bytes; below four bytes they
    // would overlap. What lies between is no real picture, so these frames can be copied and
    // compared but not decoded.
    if (jpeg && size >= 4) {
        b[0] = 0xFF, b[1] = 0xD8, b[size - 2] = 0xFF, b[size - 1] = 0xD9;
    }
    return b;
}

// The number of frames in each recording made here. Time lists and counter lists must have at
// least this many entries.
const int kFrames = 6;

// Writes a recording of kind (frames host_ns[i], set position when >= 0).
void writeRecording(const std::string& path, const Kind& k, const std::vector<int64_t>& host_ns, int position)
{
    // This returns void because gtest's ASSERT checks need that. A failed one leaves just this
    // function, and the calling test runs on; inside the info lambda it leaves just the lambda.
    CorvidaRecorder* r = nullptr;
    CorvidaRecorderOptions o = {};
    o.size = sizeof o;
    // Lets a second run in the same scratch folder replace the recording of the first.
    o.flags = CORVIDA_RECORDER_OVERWRITE;
    ASSERT_EQ(Corvida_recorderCreate(&r, path.c_str(), &o, nullptr, 0), 0);
    auto info = [&](const char* key, const std::string& value) {
        ASSERT_EQ(Corvida_recorderAddInfo(r, key, value.data(), uint32_t(value.size())), 0);
    };
    // This serial and the configuration text below are looked up again by expectRecording, so both
    // places must change together.
    info("board.serial", std::string("SER-") + k.name);
    info("config.text", "[camera parameter]\nWIDTH = 64\n");
    // With no layout entry the export has to choose the encoding from the format mode and the
    // sizes, which the kinds with a null layout test.
    if (k.layout)
        info("camera.pixel_layout", k.layout);
    // Recordings made on their own pass -1 and carry no position; the members of a group pass 0, 1
    // and 2.
    if (position >= 0)
        info("group.position", std::to_string(position));
    for (int i = 0; i < kFrames; ++i) {
        // Losses go in ahead of the frame they come before, as the recorder takes events in call
        // order. Several may share one place: marker_gaps has two before frame 5.
        for (const Loss& l : k.losses) {
            if (l.before == uint32_t(i)) {
                ASSERT_EQ(Corvida_recorderAddLoss(r, l.cause, l.count), 0);
            }
        }
        std::vector<uint8_t> bytes = frameBytes(k.frame.image_size, uint32_t(i), !std::strcmp(k.encoding, "jpeg"));
        CorvidaOutData f = {};
        f.cfg.width = k.frame.width;
        f.cfg.height = k.frame.height;
        f.cfg.bytes_per_pixel = k.frame.bytes_per_pixel;
        f.cfg.bits_per_pixel = uint8_t(k.frame.bytes_per_pixel * 8);
        f.cfg.format_mode = k.frame.format_mode;
        f.cfg.image_size = uint32_t(bytes.size());
        // Deliberately far from the host time, so an export that used this clock for its stamps
        // would fail the line comparison.
        f.timestamp = 1000 + uint64_t(i);
        f.data = bytes.data();
        CorvidaRecordFrameInfo fi = {};
        fi.host_time_ns = host_ns[size_t(i)];
        // Without has_counter the sequence number expected later is the frame's own number in the
        // recording.
        if (!k.counters.empty()) {
            fi.counter = k.counters[size_t(i)];
            fi.has_counter = 1;
        }
        ASSERT_EQ(Corvida_recorderAddFrame(r, &f, &fi), 0);
    }
    ASSERT_EQ(Corvida_recorderClose(r, nullptr), 0);
}

// The lines the reader must print for a recording, from our own reader.
void expectRecording(const std::string& path, const Kind& k, const std::string& camera,
                     const std::vector<std::string>& lines)
{
    // The expected text is built from the recording as read back, not from what was written. That
    // is why the same function also works for a damaged file, where fewer frames are left than
    // were recorded.
    CorvidaRecording* rec = nullptr;
    ASSERT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 0, nullptr, 0), 0);
    CorvidaRecordingSummary s = {};
    s.size = sizeof s;
    Corvida_recordingSummary(rec, &s);
    const bool jpeg = !std::strcmp(k.encoding, "jpeg");
    // Compressed images have a topic of their own. The searches below put a space on both sides of
    // the topic, so "/camera0/image" does not also match "/camera0/image/compressed".
    const std::string topic = "/" + camera + (jpeg ? "/image/compressed" : "/image");
    std::vector<std::string> images, infos;
    for (const std::string& l : linesOf(lines, jpeg ? "jpeg" : "image"))
        if (l.find(" " + topic + " ") != std::string::npos)
            images.push_back(l);
    for (const std::string& l : linesOf(lines, "info"))
        if (l.find(" /" + camera + "/camera_info ") != std::string::npos)
            infos.push_back(l);
    // These have to be fatal: the loop indexes both lists up to the number of frames.
    ASSERT_EQ(images.size(), s.frames);
    ASSERT_EQ(infos.size(), s.frames);
    for (uint64_t i = 0; i < s.frames; ++i) {
        CorvidaRecordingFrame f;
        const uint8_t* data = nullptr;
        ASSERT_EQ(Corvida_recordingFrame(rec, i, &f), 0);
        ASSERT_EQ(Corvida_recordingFrameData(rec, i, &data), 0);
        // This time stands twice in each expected line, before and after the sequence number, so
        // both time fields the reader prints must equal the frame's host time to the nanosecond.
        const std::string t = std::to_string(f.host_time_ns);
        // The stream counter wins over the frame number, so marker_gaps must show 10, 11, 14, 15,
        // 16, 20 and not 0 to 5.
        const std::string seq = std::to_string(f.has_counter ? f.counter : uint32_t(f.number));
        std::string want;
        if (jpeg)
            want = "jpeg " + topic + " " + t + " " + seq + " " + t + " " + camera + " jpeg " + hex(data, f.image_size);
        else
            want = "image " + topic + " " + t + " " + seq + " " + t + " " + camera + " " + std::to_string(k.width) +
                   " " + std::to_string(k.height) + " " + k.encoding + " 0 " + std::to_string(k.step) + " " +
                   hex(data, f.image_size);
        EXPECT_EQ(images[size_t(i)], want) << k.name << " frame " << i;
        // The reader's layout of the frame is the export's.
        CorvidaPixelLayout layout = {};
        // Asks our own reader how it sees the same frame, so that reader and export cannot drift
        // apart in their idea of the geometry.
        const int layout_status = Corvida_recordingFrameLayout(rec, i, &layout);
        if (jpeg) {
            EXPECT_EQ(0, layout_status);
            EXPECT_EQ(uint32_t(CORVIDA_LAYOUT_JPEG), layout.layout);
        } else if (std::strcmp(k.name, "wrong_length") == 0) {
            // 1000 bytes do not fill 64 by 48 pixels, so there is no layout to describe, although
            // the export still writes the frame as a single line of 1000 mono8 pixels.
            EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, layout_status);
        } else {
            EXPECT_EQ(0, layout_status) << k.name;
            EXPECT_EQ(k.width, layout.frame_width);
            EXPECT_EQ(k.height, layout.frame_height);
            EXPECT_EQ(k.step, layout.row_bytes);
        }
        // Camera info needs a picture size for JPEG too. The kind has zeros there, so the recorded
        // configuration is used, 640 by 480.
        const uint32_t w = jpeg ? k.frame.width : k.width, h = jpeg ? k.frame.height : k.height;
        EXPECT_EQ(infos[size_t(i)], "info /" + camera + "/camera_info " + t + " " + seq + " " + t + " " +
                                        std::to_string(w) + " " + std::to_string(h) + " 9 12");
    }
    std::vector<std::string> losses;
    for (const std::string& l : linesOf(lines, "loss"))
        if (l.find(" /" + camera + "/losses ") != std::string::npos)
            losses.push_back(l);
    ASSERT_EQ(losses.size(), s.losses);
    // The sequence number of a loss message is its running index within the camera. The time is
    // taken from the recording because the recorder stamps losses itself and the test cannot know
    // the value beforehand.
    for (uint64_t i = 0; i < s.losses; ++i) {
        CorvidaRecordingLoss l;
        ASSERT_EQ(Corvida_recordingLoss(rec, i, &l), 0);
        const std::string t = std::to_string(l.host_time_ns);
        EXPECT_EQ(losses[size_t(i)], "loss /" + camera + "/losses " + t + " " + std::to_string(i) + " " + t + " " +
                                         Corvida_lossCauseName(l.cause) + " " + std::to_string(l.cause) + " " +
                                         std::to_string(l.count) + " " + std::to_string(l.before_frame));
    }
    // Metadata values are compared as hex, since the configuration text has spaces and line breaks
    // that would split the printed line.
    const std::string serial = "metadata " + camera + "/board serial " + hex(std::string("SER-") + k.name);
    EXPECT_NE(std::find(lines.begin(), lines.end(), serial), lines.end()) << serial;
    const std::string config = "metadata " + camera + "/config text " + hex("[camera parameter]\nWIDTH = 64\n");
    EXPECT_NE(std::find(lines.begin(), lines.end(), config), lines.end());
    // Frame numbers start at 0, so the frame count is the first number out of range.
    CorvidaPixelLayout past = {};
    EXPECT_EQ(CORVIDA_RECORD_RANGE_ERROR, Corvida_recordingFrameLayout(rec, s.frames, &past));
    Corvida_recordingClose(rec);
}

// A fixed start in nanoseconds, so runs that do not depend on the current time are repeatable. It
// needs 64 bits; adding the offsets used here stays well below the int64_t limit.
int64_t baseTime() { return 1790000000000000000LL; }

// Host times of one camera, one frame each 33333333 ns, about 30 a second. Frame 3 lies 99999999
// ns after the first. The offset shifts a whole camera, and as long as it stays below one step,
// frame i of each camera comes before frame i + 1 of any.
std::vector<int64_t> times(int64_t offset)
{
    std::vector<int64_t> t;
    for (int i = 0; i < kFrames; ++i)
        t.push_back(baseTime() + offset + int64_t(i) * 33333333);
    return t;
}

// The position in the table matters: other tests take entry 0 as the raw8 kind and entry 1 as
// raw16, so new kinds belong at the end.
const std::vector<Kind>& kinds()
{
    // The step follows from the bytes: yuyv has bytes_per_pixel 1 but 64 * 48 * 2 bytes, so its
    // lines take 128. In marker_gaps the counter goes from 11 to 14, which misses 12 and 13, so 2
    // are lost before frame 2; from 16 to 20 it misses three, so 3 are lost before frame 5. The
    // queue loss at the same place adds one event with a cause of its own.
    static const std::vector<Kind> table = {
        {"raw8", {64, 48, 1, CORVIDA_FORMAT_RAW, 64 * 48}, nullptr, "mono8", 64, 48, 64, {}, {}},
        {"raw16", {64, 48, 2, CORVIDA_FORMAT_RAW16_A, 64 * 48 * 2}, nullptr, "mono16", 64, 48, 128, {}, {}},
        {"jpeg", {640, 480, 1, CORVIDA_FORMAT_JPEG, 1500}, nullptr, "jpeg", 0, 0, 0, {}, {}},
        {"bayer8", {64, 48, 1, CORVIDA_FORMAT_RAW, 64 * 48}, "bayer_grbg", "bayer_grbg8", 64, 48, 64, {}, {}},
        {"bayer16",
         {64, 48, 2, CORVIDA_FORMAT_RAW16_A, 64 * 48 * 2},
         "bayer_rggb",
         "bayer_rggb16",
         64,
         48,
         128,
         {},
         {}},
        {"yuyv", {64, 48, 1, CORVIDA_FORMAT_RAW16_A, 64 * 48 * 2}, nullptr, "yuv422_yuy2", 64, 48, 128, {}, {}},
        {"uyvy", {64, 48, 1, CORVIDA_FORMAT_RAW16_B, 64 * 48 * 2}, nullptr, "yuv422", 64, 48, 128, {}, {}},
        // A marker stream with counter gaps and the losses counted for them.
        {"marker_gaps",
         {64, 48, 1, CORVIDA_FORMAT_RAW, 64 * 48},
         nullptr,
         "mono8",
         64,
         48,
         64,
         {10, 11, 14, 15, 16, 20},
         {{2, CORVIDA_LOSS_SEQUENCE_GAP, 2}, {5, CORVIDA_LOSS_SEQUENCE_GAP, 3}, {5, CORVIDA_LOSS_QUEUE_FULL, 1}}},
        // Frames of a wrong length (forced read) keep their bytes as one line.
        {"wrong_length", {64, 48, 1, CORVIDA_FORMAT_RAW, 1000}, nullptr, "mono8", 1000, 1, 1000, {}, {}},
    };
    // The static table is built on the first call and lives until the program ends, so references
    // to its entries stay valid.
    return table;
}

// The parameter is an index into kinds() rather than a Kind.
class McapRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(McapRoundTrip, IndependentReaderSeesTheRecording)
{
    // Without the external reader nothing could be checked independently, so the test reports
    // itself as skipped rather than passed.
    if (!haveMcapReader())
        GTEST_SKIP() << mcapReaderMissing();
    const Kind& k = kinds()[GetParam()];
    const std::string rec = scratchDir() + "" + k.name + ".cvr";
    const std::string mcap = scratchDir() + "" + k.name + ".mcap";
    // Losses are stamped when they are added: frames from now on.
    const int64_t now = int64_t(time(nullptr)) * 1000000000LL;
    // The same spacing as times(), but starting from the current time so that frames and the
    // recorder's own loss stamps lie close together.
    std::vector<int64_t> t;
    for (int i = 0; i < kFrames; ++i)
        t.push_back(now + int64_t(i) * 33333333);
    writeRecording(rec, k, t, -1);
    const char* paths[] = {rec.c_str()};
    CorvidaMcapOptions o = {};
    o.size = sizeof o;
    o.flags = CORVIDA_MCAP_OVERWRITE;
    // Six raw8 frames have 6 * 3072 = 18432 bytes, more than two chunks of this size could hold.
    o.chunk_bytes = 8192; // several chunks even for small frames
    CorvidaMcapResult result = {};
    result.size = sizeof result;
    char message[256] = "";
    ASSERT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), &o, &result, message, sizeof message), 0) << message;
    EXPECT_EQ(result.images, uint64_t(kFrames));
    EXPECT_EQ(result.losses, k.losses.size());
    int code = 0;
    std::vector<std::string> lines = readMcap(mcap, code);
    // On failure the last printed line is shown, as that is where the reader is expected to say
    // what it objected to.
    ASSERT_EQ(code, 0) << (lines.empty() ? "no output" : lines.back());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].compare(0, 8, "summary "), 0);
    expectRecording(rec, k, "camera0", lines);
}

// The range excludes its end, so it covers each table entry and a new kind gets its test without a
// change here. The lambda gives the test the kind's name instead of a number.
INSTANTIATE_TEST_SUITE_P(Kinds, McapRoundTrip, ::testing::Range(size_t(0), kinds().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(kinds()[i.param].name); });

TEST(McapExport, GroupOfThreePlaysInStep)
{
    if (!haveMcapReader())
        GTEST_SKIP() << mcapReaderMissing();
    const std::string dir = scratchDir() + "group";
    ::mkdir(dir.c_str(), 0777);
    // Three boards, each a little later than the one before; the third a
    // raw16 board, so that kinds mix.
    const Kind& raw8 = kinds()[0];
    const Kind& raw16 = kinds()[1];
    // The cameras run 1.2 ms and 2.5 ms behind the first. Both are far below the 33.3 ms between
    // frames, so sorting by time gives camera 0, 1, 2 in turn; the last check of this test depends
    // on that.
    std::vector<std::vector<int64_t>> host = {times(0), times(1200000), times(2500000)};
    for (int c = 0; c < 3; ++c)
        writeRecording(dir + "/camera" + std::to_string(c) + ".cvr", c == 2 ? raw16 : raw8, host[size_t(c)], c);
    // The frame sets go to a recording of their own in the same folder, which holds no frames,
    // just which frame of each camera belongs together.
    CorvidaRecorder* sets = nullptr;
    CorvidaRecorderOptions ro = {};
    ro.size = sizeof ro;
    ro.flags = CORVIDA_RECORDER_OVERWRITE;
    ASSERT_EQ(Corvida_recorderCreate(&sets, (dir + "/sets.cvr").c_str(), &ro, nullptr, 0), 0);
    std::vector<std::string> want;
    // Set 3 is left out on purpose. Its number must stay missing in the export: after 2 comes 4,
    // so a running count in the message would be noticed.
    for (int i = 0; i < kFrames; ++i) {
        if (i == 3)
            continue; // a set that did not form
        CorvidaRecordingSet s = {};
        s.number = uint64_t(i);
        s.count = 3;
        std::string frames, stamps;
        for (int c = 0; c < 3; ++c) {
            // Frame i of each camera forms set i, so the expected frame list for set 2 reads
            // "2,2,2".
            s.frames[c] = uint64_t(i);
            s.frame_host_ns[c] = host[size_t(c)][size_t(i)];
            frames += (c ? "," : "") + std::to_string(i);
            stamps += (c ? "," : "") + std::to_string(s.frame_host_ns[c]);
        }
        // The set takes the time of the earliest frame, and the skew is the distance to the
        // latest, here 2500000 ns for each set.
        s.time_ns = host[0][size_t(i)];
        s.skew_ns = host[2][size_t(i)] - host[0][size_t(i)];
        ASSERT_EQ(Corvida_recorderAddSet(sets, &s), 0);
        // The first time on the line is time plus skew, the moment of the set's latest frame. A
        // player going by that time has reached all three images before it gets to the set.
        want.push_back("set /group/sets " + std::to_string(s.time_ns + s.skew_ns) + " " + std::to_string(i) + " " +
                       std::to_string(s.time_ns) + " " + std::to_string(i) + " " + std::to_string(s.skew_ns) +
                       " /camera0/image,/camera1/image,/camera2/image " + frames + " " + stamps);
    }
    ASSERT_EQ(Corvida_recorderClose(sets, nullptr), 0);

    const std::string mcap = scratchDir() + "group.mcap";
    // One path, the folder, stands for the whole group; the export has to find the three camera
    // files and the sets by itself.
    const char* paths[] = {dir.c_str()};
    CorvidaMcapOptions o = {};
    o.size = sizeof o;
    o.flags = CORVIDA_MCAP_OVERWRITE;
    CorvidaMcapResult result = {};
    result.size = sizeof result;
    char message[256] = "";
    ASSERT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), &o, &result, message, sizeof message), 0) << message;
    EXPECT_EQ(result.cameras, 3u);
    EXPECT_EQ(result.sets, uint64_t(kFrames - 1));
    int code = 0;
    std::vector<std::string> lines = readMcap(mcap, code);
    ASSERT_EQ(code, 0) << (lines.empty() ? "no output" : lines.back());
    for (int c = 0; c < 3; ++c)
        expectRecording(dir + "/camera" + std::to_string(c) + ".cvr", c == 2 ? raw16 : raw8,
                        "camera" + std::to_string(c), lines);
    // Comparing the whole list also fixes the order of the sets and rules out extra ones.
    EXPECT_EQ(linesOf(lines, "set"), want);
    // In step: the images of the three cameras interleave by time.
    std::vector<std::string> images = linesOf(lines, "image");
    // Three cameras with six frames each give 18 lines. None is missing from this list, because
    // raw8 and raw16 both export as plain images and not as JPEG.
    ASSERT_EQ(images.size(), size_t(3 * kFrames));
    for (size_t i = 0; i < images.size(); ++i)
        EXPECT_NE(images[i].find("/camera" + std::to_string(i % 3) + "/image "), std::string::npos) << images[i];
}

// A recording damaged in the middle exports what the reader keeps: every
// whole frame before and after the damage, in a valid file.
TEST(McapExport, DamagedRecordingKeepsItsWholeFrames)
{
    if (!haveMcapReader())
        GTEST_SKIP() << mcapReaderMissing();
    const std::string rec = scratchDir() + "damaged.cvr";
    writeRecording(rec, kinds()[0], times(0), -1);
    CorvidaRecording* r = nullptr;
    ASSERT_EQ(Corvida_recordingOpen(&r, rec.c_str(), 1, nullptr, 0), 0);
    CorvidaRecordingFrame third;
    // Index 2 is the third frame. Its file offset is read before the recording is closed, and the
    // file is changed only afterwards.
    ASSERT_EQ(Corvida_recordingFrame(r, 2, &third), 0);
    Corvida_recordingClose(r);
    // Break the third frame's record header.
    FILE* f = std::fopen(rec.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // The record header starts 64 bytes before file_offset, and byte 20 of it is overwritten. The
    // file was opened for update, so everything after that byte stays in place and the later
    // frames can still be found.
    std::fseek(f, long(third.file_offset - 64 + 20), SEEK_SET);
    std::fputc(0x5A, f);
    std::fclose(f);
    const std::string mcap = scratchDir() + "damaged.mcap";
    // Null options are passed below, so the overwrite flag is off and damaged.mcap must not exist
    // when this test starts.
    const char* paths[] = {rec.c_str()};
    CorvidaMcapResult result = {};
    result.size = sizeof result;
    char message[256] = "";
    ASSERT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), nullptr, &result, message, sizeof message), 0)
        << message;
    // One frame lost and five kept: the damage must cost the broken record and neither the frames
    // before it nor those after.
    EXPECT_EQ(result.images, uint64_t(kFrames - 1));
    int code = 0;
    std::vector<std::string> lines = readMcap(mcap, code);
    ASSERT_EQ(code, 0) << (lines.empty() ? "no output" : lines.back());
    expectRecording(rec, kinds()[0], "camera0", lines); // our reader keeps the same frames
}

TEST(McapExport, RefusesWhatItCannotDo)
{
    const std::string mcap = scratchDir() + "refused.mcap";
    const std::string missing = scratchDir() + "missing.cvr";
    const char* paths[] = {missing.c_str()};
    char message[256] = "";
    // The missing input must be named in the message, so that a user who passes several paths can
    // tell which one failed.
    EXPECT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), nullptr, nullptr, message, sizeof message),
              CORVIDA_RECORD_IO_ERROR);
    EXPECT_NE(std::string(message).find("missing.cvr"), std::string::npos) << message;
    struct stat st;
    // A stat that fails is the proof that no output was created for the refused export.
    EXPECT_NE(::stat(mcap.c_str(), &st), 0);
    // An existing output is kept without the overwrite flag.
    const std::string rec = scratchDir() + "keep.cvr";
    writeRecording(rec, kinds()[0], times(0), -1);
    // Four known bytes stand in for a file the user wants to keep; the size check below shows that
    // the refused export did not touch them.
    FILE* f = std::fopen(mcap.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
    // From here on `paths` names a valid recording, so the next refusal can be put down to the
    // existing output.
    paths[0] = rec.c_str();
    EXPECT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), nullptr, nullptr, message, sizeof message),
              CORVIDA_RECORD_IO_ERROR);
    EXPECT_NE(std::string(message).find("exists"), std::string::npos) << message;
    ASSERT_EQ(::stat(mcap.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // A null list with a count of 1 is a caller's mistake and gets an argument error, not the I/O
    // error of the cases above.
    EXPECT_EQ(Corvida_recordingExportMcap(nullptr, 1, mcap.c_str(), nullptr, nullptr, message, sizeof message),
              USB_CAMERA_CONFIG_INVALID_ERROR);

    // Progress ends with all bytes read; a stop leaves no file behind.
    struct Seen {
        // Filled by the progress callback and read by the test after each export. `stop` goes the
        // other way: the test sets it, and the callback passes it on.
        uint64_t done = 0, total = 0;
        int calls = 0;
        bool stop = false;
    } seen;
    CorvidaMcapOptions o = {};
    o.size = sizeof o;
    o.flags = CORVIDA_MCAP_OVERWRITE;
    o.user = &seen;
    // A lambda without captures converts to a plain function pointer, so its state has to come
    // through `user`. Returning 1 asks the export to stop, 0 lets it go on.
    o.progress = [](void* user, uint64_t done, uint64_t total) {
        Seen& s = *static_cast<Seen*>(user);
        s.done = done;
        s.total = total;
        ++s.calls;
        return s.stop ? 1 : 0;
    };
    // Also shows the overwrite flag at work: the output still holds the four bytes from above.
    ASSERT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), &o, nullptr, message, sizeof message), 0);
    EXPECT_GE(seen.calls, 1);
    EXPECT_EQ(seen.done, seen.total);
    ASSERT_EQ(::stat(rec.c_str(), &st), 0);
    // Progress is measured in bytes of the input recording, so the total must equal the size of
    // that file and not of the export.
    EXPECT_EQ(seen.total, uint64_t(st.st_size));
    seen.stop = true;
    ::unlink(mcap.c_str());
    // The earlier output was removed just before, so a file found afterwards could come from
    // nothing but the stopped export. The callback already asks to stop on its first call.
    EXPECT_EQ(Corvida_recordingExportMcap(paths, 1, mcap.c_str(), &o, nullptr, message, sizeof message),
              CORVIDA_RECORD_ENDED);
    EXPECT_NE(::stat(mcap.c_str(), &st), 0) << "a stopped export left its file";
}

} // namespace
