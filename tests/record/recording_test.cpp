// Recordings without a board: what is written reads back byte for byte
// with its metadata and loss events; every frame is either in the file or
// counted as dropped; damaged files give a status and keep what precedes
// the damage; a killed writer and a full disk leave readable files.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <zlib.h>

#include "corvida/record.h"

namespace {

// A folder of this test program's own, removed with its files at exit.
std::string scratch(const std::string& name)
{
    // Never destroyed: the exit handler below still needs it.
    static const std::string* dir = [] {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/corvida-record-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        auto* path = new std::string(made ? made : "/tmp");
        // Without a folder of its own the program falls back to /tmp, and no handler is
        // registered, so the shared folder is not emptied.
        if (made) {
            // atexit takes a plain function, so the lambda can capture nothing and reaches the
            // path through this static.
            static const std::string* folder = path;
            std::atexit([] {
                if (DIR* d = ::opendir(folder->c_str())) {
                    // rmdir removes only an empty folder, so the files go first. There is no
                    // recursion: tests must not create subfolders here.
                    while (dirent* e = ::readdir(d))
                        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                            ::unlink((*folder + "/" + e->d_name).c_str());
                    ::closedir(d);
                }
                ::rmdir(folder->c_str());
            });
        }
        return path;
    }();
    return *dir + "/" + name;
}

// The low byte of a sum over frame and position. i * 7 alone repeats every 256 bytes; the shift
// changes it every 512, so data moved by a whole block shows. In frame 1, byte 0 is 13 and byte
// 512 is 14. Frames less than 256 apart differ in every byte.
uint8_t patternByte(uint64_t frame, size_t i) { return uint8_t(i * 7 + frame * 13 + (i >> 9)); }

std::vector<uint8_t> image(uint64_t frame, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = patternByte(frame, i);
    return bytes;
}

// The frame borrows `bytes`: the vector must stay alive and unresized as long as the frame is
// used. The image size comes from the vector, not from width and height, so a test can record
// sizes that do not match the picture.
CorvidaOutData outData(std::vector<uint8_t>& bytes, uint32_t width, uint32_t height, uint8_t bpp, uint32_t mode)
{
    CorvidaOutData f = {};
    f.cfg.width = width;
    f.cfg.height = height;
    f.cfg.bytes_per_pixel = bpp;
    f.cfg.bits_per_pixel = uint8_t(bpp * 8);
    f.cfg.format_mode = mode;
    f.cfg.image_size = uint32_t(bytes.size());
    // A fixed value that the round trip test looks for when reading back.
    f.cfg.camera_type = 7;
    f.data = bytes.data();
    return f;
}

// Starts a recorder that replaces an existing file. A failure is noted with the library's message
// but does not end the test, so callers that need the recorder check the pointer.
CorvidaRecorder* create(const std::string& path, uint64_t queue = 0)
{
    CorvidaRecorderOptions options = {};
    options.size = sizeof options;
    options.flags = CORVIDA_RECORDER_OVERWRITE;
    options.queue_bytes = queue;
    CorvidaRecorder* r = nullptr;
    char message[256];
    EXPECT_EQ(Corvida_recorderCreate(&r, path.c_str(), &options, message, sizeof message), 0) << message;
    return r;
}

// create() for a forked child, which ends instead of failing a test.
CorvidaRecorder* createInChild(const std::string& path)
{
    CorvidaRecorderOptions options = {};
    options.size = sizeof options;
    options.flags = CORVIDA_RECORDER_OVERWRITE;
    CorvidaRecorder* r = nullptr;
    // _exit skips the exit handlers inherited from the parent; a normal exit would delete the
    // scratch folder the parent still uses.
    if (Corvida_recorderCreate(&r, path.c_str(), &options, nullptr, 0) != 0)
        _exit(1);
    return r;
}

// Fills in `size` before the call, as the other structures that carry one have it set in these
// tests.
CorvidaRecordingSummary summaryOf(CorvidaRecording* rec)
{
    CorvidaRecordingSummary s = {};
    s.size = sizeof s;
    EXPECT_EQ(Corvida_recordingSummary(rec, &s), 0);
    return s;
}

// Checks that every frame of the recording holds the pattern of its index.
void expectPatternFrames(CorvidaRecording* rec, uint64_t frames, size_t size)
{
    for (uint64_t i = 0; i < frames; ++i) {
        // The ASSERTs here return from this function only; the calling test carries on after a
        // failure.
        CorvidaRecordingFrame f;
        ASSERT_EQ(Corvida_recordingFrame(rec, i, &f), 0);
        ASSERT_EQ(f.image_size, size);
        const uint8_t* data = nullptr;
        ASSERT_EQ(Corvida_recordingFrameData(rec, i, &data), 0);
        // The pattern is chosen by the number stored with the frame, not by i. The two part ways
        // when a damaged frame is skipped: the second readable frame can then be number 2.
        ASSERT_EQ(std::memcmp(data, image(f.number, size).data(), size), 0) << "frame " << i;
    }
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and an error while flushing counts as a failure too.
    return std::fclose(out) == 0 && ok;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    // An int, since a char could not tell the byte 0xFF from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(uint8_t(c));
    std::fclose(f);
    return bytes;
}

TEST(Recording, FramesDescriptionAndLossesReadBackAsWritten)
{
    std::string path = scratch("round-trip.cvr");
    CorvidaRecorder* r = create(path);
    ASSERT_NE(r, nullptr);
    const char config[] = "[camera parameter]\nSIZE = 4, 3\n";
    // The length leaves out the terminating zero, so the value read back below has none either and
    // is compared by its size.
    ASSERT_EQ(Corvida_recorderAddInfo(r, "config.text", config, sizeof config - 1), 0);
    // Sizes around the 64-byte alignment, a 16-bit frame and an empty one.
    struct Shot {
        // Length of the image bytes. 64 fills one unit of alignment exactly, while 65 runs one
        // byte into the next and needs 63 bytes of padding.
        size_t size;
        uint8_t bpp;
        uint32_t mode;
    } shots[] = {{12, 1, 0}, {64, 1, 0}, {65, 1, 3}, {0, 1, 3}, {4000, 2, 0}};
    int64_t t = 1700000000000000000;
    for (size_t i = 0; i < 5; ++i) {
        // This buffer is gone at the end of each pass while the recorder is still open, so what is
        // read back later cannot depend on it.
        std::vector<uint8_t> bytes = image(i, shots[i].size);
        CorvidaOutData f = outData(bytes, 4, 3, shots[i].bpp, shots[i].mode);
        f.timestamp = 1000 + i;
        CorvidaRecordFrameInfo info = {};
        info.host_time_ns = t + int64_t(i);
        info.counter = uint32_t(10 + i);
        // Frame 2 carries a counter value but says it has none; the flag must read back as false
        // for that frame alone.
        info.has_counter = i != 2;
        ASSERT_EQ(Corvida_recorderAddFrame(r, &f, &info), 0);
        // Placed between frames 1 and 2, which is why it reads back with before_frame 2.
        if (i == 1) {
            ASSERT_EQ(Corvida_recorderAddLoss(r, CORVIDA_LOSS_SEQUENCE_GAP, 3), 0);
        }
    }
    CorvidaRecorderProgress p = {};
    p.size = sizeof p;
    ASSERT_EQ(Corvida_recorderClose(r, &p), 0);
    EXPECT_EQ(p.frames_written, 5u);
    EXPECT_EQ(p.frames_dropped, 0u);

    CorvidaRecording* rec = nullptr;
    char message[256];
    // The 1 asks for a strict open, which refuses a damaged file; a 0, as in the kill test,
    // accepts one and gives what is readable.
    ASSERT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 1, message, sizeof message), 0) << message;
    CorvidaRecordingSummary s = summaryOf(rec);
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.end, unsigned(CORVIDA_RECORD_END_CLOSED));
    EXPECT_EQ(s.damaged_bytes, 0u);
    // Counts frames, not events: the single loss event stands for three.
    EXPECT_EQ(s.frames_lost, 3u);
    EXPECT_EQ(s.first_host_time_ns, t);
    for (uint64_t i = 0; i < 5; ++i) {
        CorvidaRecordingFrame f;
        ASSERT_EQ(Corvida_recordingFrame(rec, i, &f), 0);
        EXPECT_EQ(f.image_size, shots[i].size);
        EXPECT_EQ(f.file_offset % 64, 0u);
        EXPECT_EQ(f.timestamp, 1000 + i);
        EXPECT_EQ(f.host_time_ns, t + int64_t(i));
        EXPECT_EQ(f.has_counter, i != 2);
        EXPECT_EQ(f.bytes_per_pixel, shots[i].bpp);
        EXPECT_EQ(f.format_mode, shots[i].mode);
        EXPECT_EQ(f.camera_type, 7u);
        // The spare byte keeps the buffer from being empty for the frame of size 0, and also shows
        // that a buffer larger than the image is accepted.
        std::vector<uint8_t> copy(f.image_size + 1);
        ASSERT_EQ(Corvida_recordingReadFrame(rec, i, copy.data(), copy.size()), 0);
        copy.resize(f.image_size);
        EXPECT_EQ(copy, image(i, shots[i].size));
        CorvidaOutData out;
        ASSERT_EQ(Corvida_recordingOutData(rec, i, &out), 0);
        EXPECT_EQ(out.cfg.image_size, f.image_size);
        EXPECT_EQ(out.timestamp, f.timestamp);
    }
    CorvidaRecordingLoss loss;
    ASSERT_EQ(Corvida_recordingLoss(rec, 0, &loss), 0);
    EXPECT_EQ(loss.cause, unsigned(CORVIDA_LOSS_SEQUENCE_GAP));
    EXPECT_EQ(loss.count, 3u);
    EXPECT_EQ(loss.before_frame, 2u);
    // Only one loss was added, so index 1 is the first past the end, as frame 5 is below.
    EXPECT_EQ(Corvida_recordingLoss(rec, 1, &loss), CORVIDA_RECORD_RANGE_ERROR);
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(Corvida_recordingInfo(rec, "config.text", &value, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), size), config);
    EXPECT_EQ(Corvida_recordingInfo(rec, "missing", &value, &size), CORVIDA_RECORD_RANGE_ERROR);
    CorvidaRecordingFrame f;
    EXPECT_EQ(Corvida_recordingFrame(rec, 5, &f), CORVIDA_RECORD_RANGE_ERROR);
    Corvida_recordingClose(rec);
}

TEST(Recording, AnExistingFileIsKeptUnlessOverwriteIsAsked)
{
    std::string path = scratch("exists.cvr");
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("precious", f);
    std::fclose(f);
    CorvidaRecorder* r = nullptr;
    char message[256] = "";
    // Null options do not ask for overwriting, unlike those create() passes.
    EXPECT_EQ(Corvida_recorderCreate(&r, path.c_str(), nullptr, message, sizeof message), CORVIDA_RECORD_IO_ERROR);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(std::string(message).find("exists"), std::string::npos) << message;
    // Still the eight bytes of "precious": the refused call has not truncated the file.
    EXPECT_EQ(fileBytes(path).size(), 8u);
}

// A queue of a few frames under a burst: whatever the writer's speed, each
// frame is in the file or counted, and the counted ones are loss events.
TEST(Recording, AFullQueueDropsAndCountsInsteadOfWaiting)
{
    std::string path = scratch("burst.cvr");
    const size_t size = 256 * 1024;
    // Room for three frames, each counted as its image plus 64 bytes: 3 * (262144 + 64) = 786624.
    // The burst below offers 400 such frames, 100 MiB, without a pause.
    CorvidaRecorder* r = create(path, 3 * (size + 64));
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> bytes = image(0, size);
    CorvidaOutData f = outData(bytes, 512, 512, 1, 0);
    uint64_t accepted = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        int status = Corvida_recorderAddFrame(r, &f, nullptr);
        // How many are refused depends on the speed of the disk, so the test fixes no number. It
        // only requires each call to end in one of these two ways and keeps its own tally to
        // compare with.
        ASSERT_TRUE(status == 0 || status == CORVIDA_RECORD_QUEUE_FULL) << status;
        (status == 0 ? accepted : refused)++;
    }
    CorvidaRecorderProgress p = {};
    p.size = sizeof p;
    ASSERT_EQ(Corvida_recorderClose(r, &p), 0);
    EXPECT_EQ(p.frames_written, accepted);
    EXPECT_EQ(p.frames_dropped, refused);
    EXPECT_LE(p.queue_high_water, p.queue_bytes);

    CorvidaRecording* rec = nullptr;
    ASSERT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 1, nullptr, 0), 0);
    CorvidaRecordingSummary s = summaryOf(rec);
    EXPECT_EQ(s.frames, accepted);
    uint64_t counted = 0;
    // One event can stand for several frames in a row, so the counts are added up rather than the
    // events counted.
    for (uint64_t i = 0; i < s.losses; ++i) {
        CorvidaRecordingLoss loss;
        ASSERT_EQ(Corvida_recordingLoss(rec, i, &loss), 0);
        EXPECT_EQ(loss.cause, unsigned(CORVIDA_LOSS_RECORDER_QUEUE_FULL));
        counted += loss.count;
    }
    EXPECT_EQ(counted, refused);
    Corvida_recordingClose(rec);
}

// A small recording of three frames, damaged in different ways.
struct Damage {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }
    // A plain function pointer, so the lambdas in the table can capture nothing and carry their
    // offsets as constants.
    void (*apply)(std::vector<uint8_t>& file);
    int status;          // of a lenient open
    uint64_t frames;     // readable when it opens
    bool strict_refuses; // a strict open gives CORVIDA_RECORD_DAMAGED
    // Offset of that header, or -1 for none. Without it the wrong check sum would be noticed
    // first, and the changed version or size would never be put to the test.
    long reseal = -1;    // a header whose check sum is made right again after the change
};

// The check sum covers the first 60 bytes of a 64-byte header and sits little-endian in the last
// four: for a header at 256 it is taken over 256 to 315 and stored at 316 to 319. The file must
// reach at least to at + 64.
void reseal(std::vector<uint8_t>& file, size_t at)
{
    uint32_t crc = uint32_t(crc32(0, file.data() + at, 60));
    for (int i = 0; i < 4; ++i)
        file[at + 60 + size_t(i)] = uint8_t(crc >> (8 * i));
}

// The bytes of a closed recording of three 100-byte frames. Each call writes the same scratch file
// again, but callers get their own copy to damage.
std::vector<uint8_t> smallRecording()
{
    std::string path = scratch("small.cvr");
    CorvidaRecorder* r = create(path);
    for (uint64_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> bytes = image(i, 100);
        CorvidaOutData f = outData(bytes, 10, 10, 1, 0);
        EXPECT_EQ(Corvida_recorderAddFrame(r, &f, nullptr), 0);
    }
    EXPECT_EQ(Corvida_recorderClose(r, nullptr), 0);
    return fileBytes(path);
}

// Layout of smallRecording(): file header 64, then each frame record 64 +
// 128 bytes (frames at 64, 256, 448), then the end record at 640.
const Damage kDamages[] = {
    {"empty file", [](std::vector<uint8_t>& f) { f.clear(); }, CORVIDA_RECORD_FORMAT_ERROR, 0, false},
    {"not a recording", [](std::vector<uint8_t>& f) { f.assign(700, 'x'); }, CORVIDA_RECORD_FORMAT_ERROR, 0, false},
    {"file header bit flip", [](std::vector<uint8_t>& f) { f[30] ^= 1; }, CORVIDA_RECORD_FORMAT_ERROR, 0, false},
    {"newer version", [](std::vector<uint8_t>& f) { f[8] = 9; }, CORVIDA_RECORD_VERSION_ERROR, 0, false, 0},
    {"cut inside the file header", [](std::vector<uint8_t>& f) { f.resize(40); }, CORVIDA_RECORD_FORMAT_ERROR, 0,
     false},
    {"cut after the file header", [](std::vector<uint8_t>& f) { f.resize(64); }, 0, 0, false},
    {"cut inside a frame header", [](std::vector<uint8_t>& f) { f.resize(256 + 30); }, 0, 1, true},
    {"cut inside frame bytes", [](std::vector<uint8_t>& f) { f.resize(448 + 64 + 50); }, 0, 2, true},
    {"cut in the last padding", [](std::vector<uint8_t>& f) { f.resize(448 + 64 + 100); }, 0, 3, false},
    {"no end record", [](std::vector<uint8_t>& f) { f.resize(640); }, 0, 3, false},
    {"frame header bit flip", [](std::vector<uint8_t>& f) { f[256 + 20] ^= 0x40; }, 0, 2, true},
    {"frame size beyond the file", [](std::vector<uint8_t>& f) { f[256 + 8 + 5] = 0x7F; }, 0, 2, true, 256},
    {"garbage appended", [](std::vector<uint8_t>& f) { f.insert(f.end(), 100, 0xEE); }, 0, 3, true},
};

class DamagedRecording : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecording, GivesAStatusAndKeepsWhatPrecedesTheDamage)
{
    const Damage& d = GetParam();
    std::vector<uint8_t> file = smallRecording();
    // 64 + 3 * (64 + 128) + 64. The offsets in the table hold only for this layout, so a change of
    // format stops here instead of damaging the wrong bytes.
    ASSERT_EQ(file.size(), 704u);
    d.apply(file);
    // Has to follow the change, as the sum is taken over the damaged header.
    if (d.reseal >= 0)
        reseal(file, size_t(d.reseal));
    CorvidaRecording* rec = nullptr;
    char message[256] = "";
    int status = Corvida_recordingOpenMemory(&rec, file.data(), file.size(), 0, message, sizeof message);
    ASSERT_EQ(status, d.status) << message;
    // A refused open must leave no recording behind and must say why; there is nothing further to
    // read in these cases.
    if (status != 0) {
        EXPECT_EQ(rec, nullptr);
        EXPECT_NE(message[0], 0);
        return;
    }
    CorvidaRecordingSummary s = summaryOf(rec);
    // Not only what precedes the damage: with the second header flipped, two frames are expected
    // out of three, so the reader has to find the third one beyond it.
    EXPECT_EQ(s.frames, d.frames);
    expectPatternFrames(rec, s.frames, 100);
    Corvida_recordingClose(rec);
    // The same bytes again, now strictly. A missing end record or a cut in the last padding is not
    // damage here, since no frame byte is lost; a cut inside a frame is.
    status = Corvida_recordingOpenMemory(&rec, file.data(), file.size(), 1, message, sizeof message);
    EXPECT_EQ(status, d.strict_refuses ? CORVIDA_RECORD_DAMAGED : 0) << message;
    Corvida_recordingClose(rec);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedRecording, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // gtest allows only letters, digits and underscores in test names, so
                             // "empty file" becomes "empty_file". Names in the table must stay
                             // distinct after this.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(Recording, RepairCutsATornTailAndClosesTheFile)
{
    std::vector<uint8_t> file = smallRecording();
    file.resize(448 + 64 + 50); // torn inside the third frame
    std::string path = scratch("torn.cvr");
    ASSERT_TRUE(writeBytes(path, file));
    CorvidaRecordingSummary s = {};
    s.size = sizeof s;
    char message[256];
    ASSERT_EQ(Corvida_recordingRepair(path.c_str(), &s, message, sizeof message), 0) << message;
    EXPECT_EQ(s.end, unsigned(CORVIDA_RECORD_END_REPAIRED));
    EXPECT_EQ(s.frames, 2u);
    CorvidaRecording* rec = nullptr;
    ASSERT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 1, message, sizeof message), 0) << message;
    CorvidaRecordingSummary again = summaryOf(rec);
    EXPECT_EQ(again.frames, 2u);
    EXPECT_EQ(again.end, unsigned(CORVIDA_RECORD_END_REPAIRED));
    // The torn frame began at 448; the file is cut there and an end record of 64 bytes is added,
    // which makes 512.
    EXPECT_EQ(again.file_size, 448u + 64);
    Corvida_recordingClose(rec);
    // A whole recording is left alone.
    ASSERT_EQ(Corvida_recordingRepair(path.c_str(), &s, message, sizeof message), 0);
    // Repairing the repaired file must change nothing, so a second end record would show as 576
    // bytes.
    EXPECT_EQ(fileBytes(path).size(), 448u + 64);
    EXPECT_NE(std::string(message).find("whole"), std::string::npos) << message;
}

// Damage inside a closed recording is never called whole: repair cannot
// mend it and says so, leaving the file as it is; after a torn end is cut,
// the damage that remains is named.
TEST(Recording, RepairNamesDamageItCannotMend)
{
    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn" : "closed");
        std::vector<uint8_t> file = smallRecording();
        file[256 + 20] ^= 0x40; // the second frame's header
        // Cuts off just the end record at 640; the three frames keep their full length, so the
        // flipped header is the only damage left once the file is closed again.
        if (torn)
            file.resize(640);
        std::string path = scratch("damaged.cvr");
        ASSERT_TRUE(writeBytes(path, file));
        CorvidaRecordingSummary s = {};
        s.size = sizeof s;
        char message[256];
        const int status = Corvida_recordingRepair(path.c_str(), &s, message, sizeof message);
        EXPECT_EQ(std::string(message).find("whole"), std::string::npos) << message;
        // Holds in both cases: closing the torn file does not make the unreadable bytes disappear
        // from the summary.
        EXPECT_GT(s.damaged_bytes, 0u);
        if (torn) {
            EXPECT_EQ(status, 0) << message;
            EXPECT_NE(std::string(message).find("remain unreadable"), std::string::npos) << message;
            EXPECT_EQ(s.end, unsigned(CORVIDA_RECORD_END_REPAIRED));
        } else {
            EXPECT_EQ(status, CORVIDA_RECORD_DAMAGED) << message;
            EXPECT_NE(std::string(message).find("cannot be repaired"), std::string::npos) << message;
            // Compared with the damaged bytes as written, so a refused repair must not have
            // touched the file.
            EXPECT_EQ(fileBytes(path), file);
        }
    }
}

// The writer in a child process that reports how many frames were written
// on a pipe, then is killed at a random moment; every frame of the file
// must open and hold its pattern, and none that was reported written may
// be missing.
TEST(Recording, SurvivesSigkillAtRandomMoments)
{
    // Seeded anew for each run of the program, so the moments of the kills are not repeatable; the
    // run number in the messages tells which of the 20 failed.
    std::mt19937 random(std::random_device{}());
    // The 5 odd bytes make each image end off the 64-byte alignment, so a kill can also fall into
    // the padding.
    const size_t size = 64 * 1024 + 5;
    for (int run = 0; run < 20; ++run) {
        std::string path = scratch("killed-" + std::to_string(run) + ".cvr");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            CorvidaRecorder* r = createInChild(path);
            const char text[] = "text";
            Corvida_recorderAddInfo(r, "config.text", text, 4);
            uint64_t none = 0; // ready: the kill comes while frames are written
            // Sent only once the recorder exists and its info is added. The parent blocks on this
            // first value, so its random delay starts from here and not from the fork.
            if (::write(fds[1], &none, sizeof none) < 0)
                _exit(2);
            for (uint64_t i = 0;; ++i) {
                std::vector<uint8_t> bytes = image(i, size);
                CorvidaOutData f = outData(bytes, 256, 256, 1, 0);
                // A refused frame is offered again until it is taken, so the frame numbered i
                // holds pattern i, as expectPatternFrames expects.
                while (Corvida_recorderAddFrame(r, &f, nullptr) == CORVIDA_RECORD_QUEUE_FULL) {
                    ::usleep(100);
                }
                CorvidaRecorderProgress p = {};
                p.size = sizeof p;
                Corvida_recorderProgress(r, &p);
                // Reports the frames already written, which can trail behind those accepted into
                // the queue. Only these are promised to survive.
                if (::write(fds[1], &p.frames_written, sizeof p.frames_written) < 0)
                    _exit(2);
                // An end for a child that is not killed; its exit code then fails the WIFSIGNALED
                // check in the parent.
                if (i > 5000)
                    _exit(3);
            }
        }
        ::close(fds[1]);
        uint64_t reported = 0, value;
        ASSERT_EQ(::read(fds[0], &value, sizeof value), ssize_t(sizeof value)) << "run " << run;
        ::usleep(unsigned(std::uniform_int_distribution<int>(1000, 60000)(random)));
        ::kill(child, SIGKILL);
        // Drains the reports and keeps the last one. The loop ends because the parent has closed
        // its own writing end: with the child dead, read returns 0. Were that end left open, it
        // would wait forever.
        while (::read(fds[0], &value, sizeof value) == ssize_t(sizeof value))
            reported = value;
        ::close(fds[0]);
        int status;
        ::waitpid(child, &status, 0);
        // A child that left through _exit was not interrupted while writing, so its run would
        // prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << " ended before the kill";

        CorvidaRecording* rec = nullptr;
        char message[256];
        // Opened leniently, as the kill may have torn the last record.
        ASSERT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 0, message, sizeof message), 0) << message;
        CorvidaRecordingSummary s = summaryOf(rec);
        // Not equal: more frames may have been written between the last report and the kill.
        EXPECT_GE(s.frames, reported) << "run " << run;
        EXPECT_EQ(s.end, unsigned(CORVIDA_RECORD_END_NONE));
        // Each byte of the file is accounted for as one or the other, so a torn tail is neither
        // hidden nor counted twice.
        EXPECT_EQ(s.valid_bytes + s.damaged_bytes, s.file_size);
        expectPatternFrames(rec, s.frames, size);
        Corvida_recordingClose(rec);
        ::unlink(path.c_str());
    }
}

// The file size limit stands in for a full disk: writes fail with EFBIG
// as they fail with ENOSPC on a full file system.
TEST(Recording, AFullDiskEndsTheRecordingAndLeavesItReadable)
{
    std::string path = scratch("full.cvr");
    const size_t size = 100000;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The limit is set in a child because it holds for the whole process, and an unprivileged one
    // cannot raise its hard limit again.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // Going past the limit raises SIGXFSZ, which ends the process by default; ignored, the
        // write fails with EFBIG instead.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {1000000, 1000000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        CorvidaRecorder* r = createInChild(path);
        int status = 0;
        // Frames are only queued here, so the failure shows in the status of a later call. The
        // pause gives the writer time to reach the limit, and 200 bounds the loop if it never
        // reports.
        for (uint64_t i = 0; i < 200 && status != CORVIDA_RECORD_DISK_FULL; ++i) {
            std::vector<uint8_t> bytes = image(i, size);
            CorvidaOutData f = outData(bytes, 100, 1000, 1, 0);
            status = Corvida_recorderAddFrame(r, &f, nullptr);
            ::usleep(2000);
        }
        CorvidaRecorderProgress p = {};
        p.size = sizeof p;
        int closed = Corvida_recorderClose(r, &p);
        // The status and the error number travel as 64-bit values; the casts back to int in the
        // parent restore them, negative ones included.
        uint64_t facts[3] = {uint64_t(closed), p.frames_written, uint64_t(p.os_error)};
        if (::write(fds[1], facts, sizeof facts) != ssize_t(sizeof facts))
            _exit(2);
        _exit(0);
    }
    ::close(fds[1]);
    uint64_t facts[3] = {};
    // A child that ended early has closed the pipe without writing, so this read comes up short
    // and the test stops instead of waiting.
    ASSERT_EQ(::read(fds[0], facts, sizeof facts), ssize_t(sizeof facts));
    ::close(fds[0]);
    int status;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(int(facts[0]), CORVIDA_RECORD_DISK_FULL);
    EXPECT_EQ(int(facts[2]), EFBIG);

    CorvidaRecording* rec = nullptr;
    char message[256];
    // A strict open: running out of space must not leave a half-written frame in the file.
    ASSERT_EQ(Corvida_recordingOpen(&rec, path.c_str(), 1, message, sizeof message), 0) << message;
    CorvidaRecordingSummary s = summaryOf(rec);
    EXPECT_EQ(s.frames, facts[1]);
    // A record takes 64 + 100032 bytes with padding, so nine end at 64 + 9 * 100096 = 900928 and a
    // tenth would pass 1000000. Asking for eight leaves one frame of slack.
    EXPECT_GE(s.frames, 8u);
    // The reason for stopping is itself recorded in the file, within the same limit that made the
    // write fail.
    EXPECT_EQ(s.end, unsigned(CORVIDA_RECORD_END_DISK_FULL));
    EXPECT_LE(s.file_size, 1000000u);
    expectPatternFrames(rec, s.frames, size);
    Corvida_recordingClose(rec);
}

TEST(Recording, LossCausesHaveNames)
{
    EXPECT_STREQ(Corvida_lossCauseName(CORVIDA_LOSS_SEQUENCE_GAP), "sequence_gap");
    EXPECT_STREQ(Corvida_lossCauseName(CORVIDA_LOSS_RECORDER_QUEUE_FULL), "recorder_queue_full");
    // Neither 0 nor an unknown number has a name; the result is null, so callers must check it
    // before printing.
    EXPECT_EQ(Corvida_lossCauseName(0), nullptr);
    EXPECT_EQ(Corvida_lossCauseName(99), nullptr);
}

} // namespace
