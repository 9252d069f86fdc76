// corvida record against virtual boards, and the recordings played back by
// corvida-vboard --replay: every recorded frame is the board's frame byte
// for byte, counter gaps appear as loss events, and recording the replay
// gives the same frames and losses again; rec info and export read the
// result.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "corvida/record.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "run_process.h"

using namespace corvida::sim;

namespace {

struct Case {
    // It also becomes the test's name suffix and part of the recordings' file names, so it must be
    // unique and hold only letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
    // A file name inside the configuration folder; configPath() makes it a full path.
    const char* config;
    BoardConfig board;
};

// Builds a board that generates its own pictures at 60 frames a second. Callers change the
// returned copy where a test needs another rate, pattern, counter jump or buffer depth.
BoardConfig board(uint16_t vendor, uint16_t product, LinkSpeed speed, uint32_t w, uint32_t h, uint8_t bpp,
                  uint32_t mode = 0)
{
    BoardConfig b;
    b.vendor_id = vendor;
    b.product_id = product;
    b.speed = speed;
    b.stream.generate = true;
    b.stream.width = w;
    b.stream.height = h;
    b.stream.bytes_per_pixel = bpp;
    b.stream.format_mode = mode;
    b.stream.fps = 60;
    return b;
}

std::vector<Case> cases()
{
    BoardConfig gaps = board(0x52CB, 0x52CB, LinkSpeed::High, 640, 480, 1);
    // The second numbers are the counts that go missing: 3 and 2 make the 5 lost frames the round
    // trip test asks for, so changing them means changing that number too.
    gaps.stream.counter_jumps = {{4, 3}, {7, 2}};
    gaps.stream.fifo_frames = 32; // a slow (emulated) host loses no frame of its own to the board
    // A smaller JPEG picture than the configuration's (which only sizes the
    // buffers): the board encodes every frame.
    return {{"raw8", "vga-raw8.cfg", board(0x52CB, 0x52CB, LinkSpeed::High, 640, 480, 1)},
            {"raw16", "fhd-raw16.cfg", board(0x04B4, 0x03F2, LinkSpeed::Super, 1920, 1080, 2)},
            {"jpeg", "hd-jpeg.cfg", board(0x04B4, 0x03F1, LinkSpeed::Super, 320, 240, 1, 3)},
            {"counter_gaps", "vga-raw8.cfg", gaps}};
}

// The slash is joined to the folder at compile time, so CORVIDA_CONFIG_DIR has to be a string
// literal.
std::string configPath(const char* name) { return std::string(CORVIDA_CONFIG_DIR "/") + name; }

// Holds copies of everything read, so it stays usable after the recording is closed. frames and
// counters run in parallel: counters[i] belongs to frames[i].
struct Recorded {
    std::vector<std::vector<uint8_t>> frames;
    // Wider than the counter itself, so that -1 cannot be mistaken for a recorded value and
    // differences can be taken without wrapping.
    std::vector<int64_t> counters; // -1: none
    std::vector<CorvidaRecordingLoss> losses;
    CorvidaRecordingSummary summary = {};
    std::string config_text;
};

// Reads a whole recording into memory. Failures are reported with EXPECT, because ASSERT cannot be
// used in a function that returns a value; callers therefore check the number of frames or the
// time span before relying on the result.
Recorded readRecording(const std::string& path)
{
    Recorded r;
    CorvidaRecording* rec = nullptr;
    char message[256] = "";
    EXPECT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 1, message, sizeof message), 0) << path << ": " << message;
    // Without a handle there is nothing to read or close. The empty result has no frames and a
    // zeroed summary.
    if (!rec)
        return r;
    // The structure's own size is filled in before the call that receives it.
    r.summary.size = sizeof r.summary;
    Corvida_recordingSummary(rec, &r.summary);
    for (uint64_t i = 0; i < r.summary.frames; ++i) {
        CorvidaRecordingFrame f;
        const uint8_t* data = nullptr;
        EXPECT_EQ(Corvida_recordingFrame(rec, i, &f), 0);
        EXPECT_EQ(Corvida_recordingFrameData(rec, i, &data), 0);
        // Copies image_size bytes out of the recording, so the frame does not depend on the handle
        // closed below.
        r.frames.emplace_back(data, data + f.image_size);
        r.counters.push_back(f.has_counter ? int64_t(f.counter) : -1);
    }
    for (uint64_t i = 0; i < r.summary.losses; ++i) {
        CorvidaRecordingLoss l;
        EXPECT_EQ(Corvida_recordingLoss(rec, i, &l), 0);
        r.losses.push_back(l);
    }
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    // The value comes with a length and is copied by it, not up to a terminating zero. When the
    // entry is absent, config_text stays empty.
    if (Corvida_recordingInfo(rec, "config.text", &value, &size) == 0)
        r.config_text.assign(reinterpret_cast<const char*>(value), size);
    Corvida_recordingClose(rec);
    return r;
}

// Reads in binary mode, so the bytes can be compared exactly with pictures and signatures. A file
// that cannot be opened gives an empty string, the same as an empty file.
std::string readText(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Frames of the recording are the board's frames, in order: marker frames
// by their recorded counter, header frames (no counter) by the next
// frame number that matches.
void expectBoardFrames(const Recorded& r, const StreamConfig& stream)
{
    // The lowest frame number a frame without a counter may still match; it moves only when a
    // match is found.
    uint16_t next = 0;
    for (size_t i = 0; i < r.frames.size(); ++i) {
        if (r.counters[i] >= 0) {
            // The image is generated again from the stream settings and the recorded counter, so a
            // wrong counter fails here just as a wrong pixel does.
            EXPECT_EQ(r.frames[i], frame_image(stream, uint16_t(r.counters[i]))) << "frame " << i;
            continue;
        }
        bool found = false;
        // Tries eight numbers, so up to seven frames may be missing in between. If the match is
        // number 3, next becomes 4 and the following frame is sought among 4 to 11, which keeps
        // the frames in order.
        for (uint16_t n = next; n < next + 8 && !found; ++n) {
            if (r.frames[i] == frame_image(stream, n)) {
                found = true;
                next = uint16_t(n + 1);
            }
        }
        EXPECT_TRUE(found) << "frame " << i << " is not one of the board's next frames";
    }
}

// Adds up the lost frames of one cause, not the loss events: two events with counts 3 and 2 give
// 5. Without an event of that cause the result is 0.
uint64_t lost(const Recorded& r, uint32_t cause)
{
    uint64_t n = 0;
    for (const CorvidaRecordingLoss& l : r.losses)
        if (l.cause == cause)
            n += l.count;
    return n;
}

class RecordRoundTrip : public ::testing::TestWithParam<Case> {};

// Records the board, checks the file against the generated pictures, then replays that file to a
// second recording and compares the two. The first recording is thus both the result under test
// and the input of the second half.
TEST_P(RecordRoundTrip, RecordsTheBoardsFramesAndTheReplayRecordsTheSame)
{
    const Case& c = GetParam();
    // The text "recorded 10 frames" below repeats this number. The run must also be long enough to
    // take in both counter jumps, or the sum of 5 is not reached.
    const int count = 10;
    std::string first = scratchDir() + "record-" + c.name + ".cvr";
    std::string second = scratchDir() + "replay-" + c.name + ".cvr";
    {
        // The tool finds the board through the environment made from this testbed, so the testbed
        // has to live until the tool has ended. It is gone before the replay, which brings its own
        // board through the launcher.
        Testbed bed;
        bed.add_board(c.board);
        ProcessResult run = runProcess({CORVIDA_TOOL_PATH, "record", "-q", "-n", std::to_string(count), "-o", first,
                                        "--overwrite", configPath(c.config)},
                                       120, child_environment(bed.root_dir()));
        ASSERT_EQ(run.exit_status, 0) << run.err;
        EXPECT_NE(run.out.find("recorded 10 frames"), std::string::npos) << run.out;
    }
    Recorded original = readRecording(first);
    // Stops here on a short recording, since the later comparisons would only repeat the same
    // failure.
    ASSERT_EQ(original.frames.size(), size_t(count));
    EXPECT_EQ(original.summary.end, unsigned(CORVIDA_RECORD_END_CLOSED));
    // The configuration is stored in the recording as the exact text of the file, not as parsed
    // settings.
    EXPECT_EQ(original.config_text, readText(configPath(c.config)));
    expectBoardFrames(original, c.board.stream);
    // Only gaps in the counter are summed, since those must come back in the replay. Losses of
    // other causes are neither compared nor refused.
    uint64_t gaps = lost(original, CORVIDA_LOSS_SEQUENCE_GAP);
    if (!c.board.stream.counter_jumps.empty()) {
        EXPECT_EQ(gaps, 5u);
        // Each loss sits before the frame whose counter jumped.
        for (const CorvidaRecordingLoss& l : original.losses) {
            if (l.cause != CORVIDA_LOSS_SEQUENCE_GAP)
                continue;
            // Both limits are checked before the counters are indexed: before_frame - 1 would wrap
            // around at 0.
            ASSERT_LT(l.before_frame, original.counters.size());
            ASSERT_GT(l.before_frame, 0u);
            // With 3 frames lost between counters 5 and 9 the difference is 4, one more than the
            // count, because the step to the next frame is 1 even without a loss.
            EXPECT_EQ(original.counters[l.before_frame] - original.counters[l.before_frame - 1], int64_t(l.count) + 1);
        }
    }

    // The replay, as fast as read, recorded again with the same
    // configuration: the same frames and the same counter gaps.
    ProcessResult replay =
        runProcess({VBOARD_LAUNCHER, "--replay", first, "--replay-timing", "fast", "--", CORVIDA_TOOL_PATH, "record",
                    "-q", "-n", std::to_string(count), "-o", second, "--overwrite", configPath(c.config)},
                   120);
    ASSERT_EQ(replay.exit_status, 0) << replay.err;
    Recorded again = readRecording(second);
    // The sizes must agree before the loop indexes both vectors with one index.
    ASSERT_EQ(again.frames.size(), original.frames.size());
    for (size_t i = 0; i < again.frames.size(); ++i)
        EXPECT_TRUE(again.frames[i] == original.frames[i]) << "frame " << i << " differs after the replay";
    // Equal counters show that the jumps sit at the same frames; the sum of the gaps alone would
    // not tell where they are.
    EXPECT_EQ(again.counters, original.counters);
    EXPECT_EQ(lost(again, CORVIDA_LOSS_SEQUENCE_GAP), gaps);
}

// The generator turns each case's name into the test's suffix, so a single case can be run by name
// instead of by number.
INSTANTIATE_TEST_SUITE_P(Boards, RecordRoundTrip, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// At its recorded timing the replay spans at least about the time the
// recording spanned (slower is fine: a loaded host reads late).
TEST(RecordReplay, KeepsTheRecordedTiming)
{
    std::string path = scratchDir() + "timed.cvr";
    std::string again = scratchDir() + "timed-again.cvr";
    BoardConfig b = board(0x52CB, 0x52CB, LinkSpeed::High, 640, 480, 1);
    // Eleven frames at 20 a second have ten intervals of 50 ms, so the recording should span about
    // 0.5 s. The check for more than 0.4 s leaves room for jitter.
    b.stream.fps = 20;
    {
        Testbed bed;
        bed.add_board(b);
        ProcessResult run = runProcess(
            {CORVIDA_TOOL_PATH, "record", "-q", "-n", "11", "-o", path, "--overwrite", configPath("vga-raw8.cfg")}, 60,
            child_environment(bed.root_dir()));
        ASSERT_EQ(run.exit_status, 0) << run.err;
    }
    // No --replay-timing is given here, unlike in the round trip test, so this run covers the
    // launcher's default timing.
    ProcessResult replay = runProcess({VBOARD_LAUNCHER, "--replay", path, "--", CORVIDA_TOOL_PATH, "record", "-q", "-n",
                                       "11", "-o", again, "--overwrite", configPath("vga-raw8.cfg")},
                                      60);
    ASSERT_EQ(replay.exit_status, 0) << replay.err;
    Recorded first = readRecording(path), second = readRecording(again);
    // The difference is taken in nanoseconds before it is turned into seconds. A recording that
    // could not be read has zero for both times and fails the check on span.
    double span = double(first.summary.last_host_time_ns - first.summary.first_host_time_ns) / 1e9;
    double replayed = double(second.summary.last_host_time_ns - second.summary.first_host_time_ns) / 1e9;
    EXPECT_GT(span, 0.4);
    // For a recording of 0.5 s the replay must last more than 0.4 s; one played as fast as it can
    // be read would fall short.
    EXPECT_GT(replayed, 0.8 * span);
}

// Makes one recording of three frames and passes it through info, the exports and repair. The
// steps build on each other: later ones reuse the recording, the exported picture and the files
// already written.
TEST(RecordTool, InfoExportAndRepairReadARecording)
{
    std::string path = scratchDir() + "info.cvr";
    {
        Testbed bed;
        bed.add_board(board(0x52CB, 0x52CB, LinkSpeed::High, 640, 480, 1));
        // Recorded without --overwrite, so the same command can be repeated below to see it
        // refused. The control value set here is looked for in the output of rec info.
        ProcessResult run = runProcess({CORVIDA_TOOL_PATH, "record", "-q", "-n", "3", "-o", path, "--ctrl", "setGain=7",
                                        configPath("vga-raw8.cfg")},
                                       60, child_environment(bed.root_dir()));
        ASSERT_EQ(run.exit_status, 0) << run.err;
        // An existing recording is kept.
        run = runProcess({CORVIDA_TOOL_PATH, "record", "-q", "-n", "3", "-o", path, configPath("vga-raw8.cfg")}, 60,
                         child_environment(bed.root_dir()));
        EXPECT_EQ(run.exit_status, 3);
        EXPECT_NE(run.err.find("exists (give --overwrite to replace it)"), std::string::npos) << run.err;
    }
    ProcessResult info = runProcess({CORVIDA_TOOL_PATH, "rec", "info", path});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    // The runs of spaces belong to the expected text, so a change of the column layout in rec info
    // shows up here.
    for (const char* expected : {"frames           3", "640 x 480, 1 byte per pixel", "closed normally", "board.serial",
                                 "control.setGain", "value=7", "sdk.version"})
        EXPECT_NE(info.out.find(expected), std::string::npos) << expected << " in\n" << info.out;
    ProcessResult config = runProcess({CORVIDA_TOOL_PATH, "rec", "info", "--config", path});
    EXPECT_EQ(config.out, readText(configPath("vga-raw8.cfg")));

    std::string folder = scratchDir() + "exported";
    ProcessResult exported = runProcess({CORVIDA_TOOL_PATH, "rec", "export", "-f", "pgm", "-o", folder, path});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    // File names count frames from 1 while the vector counts from 0, so frame_000002 is compared
    // with r.frames[1].
    std::string pgm = readText(folder + "/frame_000002.pgm");
    Recorded r = readRecording(path);
    ASSERT_EQ(r.frames.size(), 3u);
    // The header of a binary grey PGM: type, width and height, largest value. Its 15 bytes and the
    // 307200 pixels of 640 x 480 make a file of 307215 bytes.
    std::string header = "P5\n640 480\n255\n";
    // The size is settled first, so that memcmp below stays inside both buffers.
    ASSERT_EQ(pgm.size(), header.size() + r.frames[1].size());
    EXPECT_EQ(pgm.compare(0, header.size(), header), 0);
    EXPECT_EQ(std::memcmp(r.frames[1].data(), pgm.data() + header.size(), r.frames[1].size()), 0);
    // --first counts frames from 1 as the file names do.
    std::string part = scratchDir() + "exported-part";
    exported =
        runProcess({CORVIDA_TOOL_PATH, "rec", "export", "-f", "pgm", "--first", "2", "-n", "1", "-o", part, path});
    ASSERT_EQ(exported.exit_status, 0) << exported.err;
    // A partial export keeps the frame's number in the recording: the only file written is still
    // called 000002 and equals the one from the full export.
    EXPECT_EQ(readText(part + "/frame_000002.pgm"), pgm);
    EXPECT_NE(exported.out.find("exported 1 frame to"), std::string::npos) << exported.out;
    // Frame numbers start at 1, so 0 is a usage error with exit status 64, apart from the 3 given
    // for a file that already exists.
    EXPECT_EQ(runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--first", "0", "-o", part, path}).exit_status, 64);

    // MCAP: the whole recording in one file (its content is checked by
    // tests/record/mcap_export_test.cpp); an existing file is kept.
    std::string mcap = scratchDir() + "run.mcap";
    ProcessResult m = runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--mcap", mcap, path});
    ASSERT_EQ(m.exit_status, 0) << m.err;
    EXPECT_NE(m.out.find("exported 1 camera to"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("3 images"), std::string::npos) << m.out;
    EXPECT_EQ(readText(mcap).substr(0, 8), std::string("\x89MCAP0\r\n"));
    m = runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--mcap", mcap, path});
    EXPECT_EQ(m.exit_status, 3);
    EXPECT_NE(m.err.find("exists"), std::string::npos) << m.err;
    m = runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--mcap", mcap, "--overwrite", path});
    EXPECT_EQ(m.exit_status, 0) << m.err;
    // --mcap names one file and -o a folder; giving both is a usage error, even though each is
    // accepted alone.
    m = runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--mcap", mcap, "-o", folder, path});
    EXPECT_EQ(m.exit_status, 64);

#ifdef CORVIDA_TOOL_HAVE_GST
    // A video through GStreamer: a Matroska file (EBML signature) with every
    // frame. GStreamer keeps allocations until exit that are not ours.
    std::vector<std::string> env;
    // Used as it stands when the environment has no ASAN_OPTIONS. Otherwise the setting is
    // appended to the inherited options, so "ASAN_OPTIONS=a=1" becomes
    // "ASAN_OPTIONS=a=1:detect_leaks=0" and a later setting overrides an earlier one.
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan = std::string(*e) + ":detect_leaks=0";
        else
            env.push_back(*e);
    }
    env.push_back(asan);
    std::string video = scratchDir() + "frames.mkv";
    ProcessResult made = runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--video", video, path}, 60, env);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_NE(made.out.find("exported 3 frames to the video"), std::string::npos) << made.out;
    EXPECT_EQ(readText(video).substr(0, 4), "\x1a\x45\xdf\xa3");
#endif

    // A recording cut short (its writer killed) is repaired.
    std::string text = readText(path);
    // The cut is made in a copy, which leaves the original whole. Losing the last 1000 bytes costs
    // the third frame, so info finds two.
    std::string torn = scratchDir() + "torn.cvr";
    FILE* f = std::fopen(torn.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size() - 1000, f);
    std::fclose(f);
    info = runProcess({CORVIDA_TOOL_PATH, "rec", "info", torn});
    EXPECT_NE(info.out.find("not closed"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("frames           2"), std::string::npos) << info.out;
    // Repair works on the file itself: the same path is read again afterwards and must now be
    // reported as repaired.
    ProcessResult repaired = runProcess({CORVIDA_TOOL_PATH, "rec", "repair", torn});
    EXPECT_EQ(repaired.exit_status, 0) << repaired.err;
    info = runProcess({CORVIDA_TOOL_PATH, "rec", "info", torn});
    EXPECT_NE(info.out.find("repaired"), std::string::npos) << info.out;

    // A readable file of another kind gives exit status 1, different from the 3 for an existing
    // output and the 64 for wrong usage.
    ProcessResult bad = runProcess({CORVIDA_TOOL_PATH, "rec", "info", configPath("vga-raw8.cfg")});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_NE(bad.err.find("not a recording"), std::string::npos) << bad.err;
}

} // namespace

#ifdef CORVIDA_TOOL_HAVE_GST
namespace {

// A field of ffprobe's output ("key=value" lines); "" when absent.
std::string probeField(const std::string& out, const std::string& key)
{
    // The key is sought anywhere in the output and the first hit counts, so it must not be the
    // tail of a longer key printed earlier.
    const size_t at = out.find(key + "=");
    if (at == std::string::npos)
        return "";
    const size_t end = out.find('\n', at);
    // For "codec_name=vp8" and a newline, at is 0, end is 14 and the key has 10 characters, so the
    // length is 14 - 0 - 10 - 1 = 3. Without a newline the rest of the text is taken.
    return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Environment of a GStreamer or browser child: GStreamer keeps allocations
// until exit that are not ours, and neither needs the virtual USB bus.
std::vector<std::string> gstEnvironment()
{
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
            asan = std::string(*e) + ":detect_leaks=0";
        else if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    }
    // Added after the loop, so the variable is present exactly once, whether or not it was
    // inherited.
    env.push_back(asan);
    return env;
}

// Headless Chromium loads the video and decodes its first frame (skipped
// without chromium): the page's title tells what the <video> element saw.
void expectBrowserPlays(const std::string& video, int width, int height)
{
#ifndef CORVIDA_CHROMIUM
    (void)video, (void)width, (void)height;
    // Only a message, not GTEST_SKIP, so that the calling test is not marked as skipped and its
    // other checks still count.
    std::printf("browser check skipped: needs chromium\n");
#else
    // A profile of each run's own: a second browser on one profile hands
    // its page to the first.
    static int runs = 0;
    const std::string profile = scratchDir() + "chromium-" + std::to_string(++runs);
    const std::string page = scratchDir() + "play.html";
    FILE* f = std::fopen(page.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The title ends as "waiting", "error" with a code, or "loaded" with the size, which tells a
    // video that never arrived from one that failed. The handlers are set before the source, and
    // the video's path comes in after the # of the address.
    std::fputs("<html><head><title>waiting</title></head><body><video id=\"v\" muted></video><script>\n"
               "const v = document.getElementById('v');\n"
               "v.onerror = () => { document.title = 'error ' + (v.error ? v.error.code : '?'); };\n"
               "v.onloadeddata = () => { document.title = 'loaded ' + v.videoWidth + 'x' + v.videoHeight; };\n"
               "v.src = location.hash.substring(1);\n"
               "</script></body></html>\n",
               f);
    std::fclose(f);
    // The page and the video are both local files, which Chromium lets a page read only with
    // --allow-file-access-from-files. --dump-dom prints the page after its scripts have run, so
    // the title can be read from the output.
    ProcessResult browser = runProcess({CORVIDA_CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu",
                                        "--allow-file-access-from-files", "--virtual-time-budget=10000",
                                        "--user-data-dir=" + profile, "--dump-dom", "file://" + page + "#" + video},
                                       90, gstEnvironment());
    EXPECT_NE(browser.out.find("<title>loaded " + std::to_string(width) + "x" + std::to_string(height) + "</title>"),
              std::string::npos)
        << browser.out << browser.err;
#endif
}

// The first picture of a video (decoded by ffmpeg) shows the board's four
// colour bars, within what VP8 keeps of them.
void expectColourBars(const std::string& video, uint32_t width, uint32_t height)
{
    ProcessResult decoded = runProcess(
        {CORVIDA_FFMPEG, "-v", "error", "-i", video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, 60,
        gstEnvironment());
    ASSERT_EQ(decoded.exit_status, 0) << decoded.err;
    // Raw RGB has no header, so 640 x 480 must give exactly 921600 bytes. This also keeps the
    // indexing below in range.
    ASSERT_EQ(decoded.out.size(), size_t(width) * height * 3);
    // Samples the middle of each of the four bars, at columns 80, 240, 400 and 560 for a width of
    // 640, away from the edges where compression mixes neighbouring colours.
    for (uint32_t x = width / 8; x < width; x += width / 4) {
        const Rgb want = colour_bar(x, width);
        // The middle row: for column 80 of 640 x 480 this is (240 * 640 + 80) * 3 = 461040.
        const size_t at = (size_t(height / 2) * width + x) * 3;
        // The output is held as char, which may be signed, so without the cast a value of 200
        // could read as -56.
        EXPECT_NEAR(uint8_t(decoded.out[at]), want.r, 24) << "column " << x;
        EXPECT_NEAR(uint8_t(decoded.out[at + 1]), want.g, 24) << "column " << x;
        EXPECT_NEAR(uint8_t(decoded.out[at + 2]), want.b, 24) << "column " << x;
    }
}

// rec export --video: every frame, at the recorded rate (the configuration's
// FRAME_RATE, else measured on the frames' times), each frame one frame
// long, as VP8 4:2:0, which browsers play: grey and JPEG frames, and Bayer
// frames in colour (the board's colour bars, by the image library's
// demosaic).
TEST(RecordTool, VideoExportKeepsEveryFrameAtTheRecordedRate)
{
#ifndef CORVIDA_FFPROBE
    GTEST_SKIP() << "needs ffprobe (ffmpeg)";
#else
    // The configuration without its FRAME_RATE lines, which leaves the export nothing but the
    // frames' times to find the rate from.
    std::string no_rate;
    for (const std::string& line : [] {
             std::vector<std::string> lines;
             std::string text = readText(configPath("vga-raw8.cfg")), line;
             for (char c : text) {
                 if (c != '\n') {
                     line += c;
                     continue;
                 }
                 lines.push_back(line);
                 line.clear();
             }
             return lines;
         }())
        if (line.rfind("FRAME_RATE", 0) != 0)
            no_rate += line + "\n";
    const std::string no_rate_path = scratchDir() + "no-rate.cfg";
    FILE* f = std::fopen(no_rate_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(no_rate.c_str(), f);
    std::fclose(f);
    const std::string bayer_path = scratchDir() + "bayer.cfg";
    f = std::fopen(bayer_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The layout named here must agree with the pattern the Bayer board generates below, or the
    // demosaiced colours would not match the bars.
    std::fputs("[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nFORMAT = 0, 0\nI2C_MODE = 3\nI2C_ADDR = 0x10\n"
               "PIXEL_LAYOUT = bayer_rggb\nFRAME_RATE = 30\n",
               f);
    std::fclose(f);

    // fps is the pace set on the board; rate is the fraction ffprobe must report for the exported
    // file.
    struct VideoCase {
        const char* name;
        std::string config;
        BoardConfig board;
        double fps;
        const char* codec;
        const char* rate;
    };
    BoardConfig vga = board(0x52CB, 0x52CB, LinkSpeed::High, 640, 480, 1);
    BoardConfig jpeg = board(0x04B4, 0x03F1, LinkSpeed::Super, 320, 240, 1, 3);
    BoardConfig bayer = board(0x52CB, 0x52CB, LinkSpeed::High, 640, 480, 1);
    bayer.stream.pattern = StreamConfig::Pattern::BayerRGGB;
    // The measured case runs at 25, not the 30 of the others, so an export that simply assumed 30
    // would fail.
    const VideoCase cases[] = {
        {"configured 30", configPath("vga-raw8.cfg"), vga, 30, "vp8", "30/1"},
        {"measured 25", no_rate_path, vga, 25, "vp8", "25/1"},
        {"jpeg 30", configPath("hd-jpeg.cfg"), jpeg, 30, "vp8", "30/1"},
        {"bayer 30", bayer_path, bayer, 30, "vp8", "30/1"},
    };
    // Also fixes the expected length: 24 frames last 0.96 s at 25 a second and 0.8 s at 30, give
    // or take half a frame.
    const int frames = 24;
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchDir() + "video.cvr", video = scratchDir() + "video.mkv";
        // All cases share these two names and neither command gets --overwrite, so files left by
        // the case before would make it refuse.
        std::remove(path.c_str());
        std::remove(video.c_str());
        {
            Testbed bed;
            BoardConfig b = c.board;
            b.stream.fps = c.fps;
            b.stream.fifo_frames = 32; // a slow (emulated) host loses no frame of its own
            bed.add_board(b);
            ProcessResult run =
                runProcess({CORVIDA_TOOL_PATH, "record", "-q", "-n", std::to_string(frames), "-o", path, c.config}, 60,
                           child_environment(bed.root_dir()));
            ASSERT_EQ(run.exit_status, 0) << run.err;
        }
        ProcessResult made =
            runProcess({CORVIDA_TOOL_PATH, "rec", "export", "--video", video, path}, 60, gstEnvironment());
        ASSERT_EQ(made.exit_status, 0) << made.err;
        // With -count_frames ffprobe reads the stream through and counts its frames instead of
        // relying on what the file declares.
        ProcessResult probe = runProcess({CORVIDA_FFPROBE, "-v", "error", "-count_frames", "-show_entries",
                                          "stream=codec_name,pix_fmt,nb_read_frames,r_frame_rate,avg_frame_rate:"
                                          "format=duration",
                                          "-of", "default=noprint_wrappers=1", video});
        ASSERT_EQ(probe.exit_status, 0) << probe.err;
        // At log level "error" an empty error output means that ffprobe met no error while reading
        // the frames.
        EXPECT_EQ(probe.err, "");
        EXPECT_EQ(probeField(probe.out, "codec_name"), c.codec) << probe.out;
        EXPECT_EQ(probeField(probe.out, "pix_fmt"), "yuv420p") << probe.out;
        EXPECT_EQ(probeField(probe.out, "nb_read_frames"), std::to_string(frames)) << probe.out;
        EXPECT_EQ(probeField(probe.out, "r_frame_rate"), c.rate) << probe.out;
        // The average of the capture times, a board's pace.
        const std::string average = probeField(probe.out, "avg_frame_rate");
        const size_t slash = average.find('/');
        ASSERT_NE(slash, std::string::npos) << probe.out;
        // atof stops at the slash, so the first call reads the numerator and the second the
        // denominator. The tolerance is one percent, 0.25 at 25 frames a second.
        EXPECT_NEAR(std::atof(average.c_str()) / std::atof(average.c_str() + slash + 1), c.fps, c.fps / 100)
            << probe.out;
        // Every frame lasts a frame: the file as long as its frames.
        EXPECT_NEAR(std::atof(probeField(probe.out, "format.duration").c_str()) +
                        std::atof(probeField(probe.out, "duration").c_str()),
                    frames / c.fps, 0.5 / c.fps)
            << probe.out;
        // The size comes from the board, not the configuration: the JPEG case must show 320 x 240.
        expectBrowserPlays(video, int(c.board.stream.width), int(c.board.stream.height));
        if (c.board.stream.pattern == StreamConfig::Pattern::BayerRGGB)
            expectColourBars(video, 640, 480);
    }
#endif
}

} // namespace
#endif
