// Recording reader from memory: any bytes give a recording or a status,
// and everything a recording lists stays inside the input: frame bytes,
// description entries, loss events and the summary's counts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvida/record.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_record: %s\n", what);
    std::abort();
}

// Opens the input in one mode and walks everything the recording lists. The input must stay in
// place until the close, because frame pointers are compared with addresses inside it.
void check(const uint8_t* data, size_t size, int strict)
{
    CorvidaRecording* rec = nullptr;
    char message[128];
    int status = Corvida_recordingOpenMemory(&rec, data, size, strict, message, sizeof message);
    if (status != 0) {
        // A refused input is a normal outcome, provided that no handle comes back and the message
        // buffer, which starts uninitialised, now holds a terminated, non-empty text.
        if (rec)
            fail("a failed open returned a recording");
        if (!std::memchr(message, 0, sizeof message) || !message[0])
            fail("a failed open gave no message");
        return;
    }
    CorvidaRecordingSummary s = {};
    s.size = sizeof s;
    if (Corvida_recordingSummary(rec, &s) != 0 || s.file_size != size || s.valid_bytes > size ||
        s.damaged_bytes > size || s.image_bytes > size)
        fail("summary outside the input");
    if (strict && s.damaged_bytes)
        fail("a strict open accepted damage");
    std::vector<uint8_t> copy;
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < s.frames; ++i) {
        CorvidaRecordingFrame f;
        const uint8_t* p = nullptr;
        if (Corvida_recordingFrame(rec, i, &f) != 0 || Corvida_recordingFrameData(rec, i, &p) != 0)
            fail("a listed frame cannot be read");
        // The offset is tested first so that size - f.file_offset cannot wrap, and no sum is
        // formed that could overflow. With size 100 and offset 90, an image of 10 bytes passes and
        // one of 11 fails. The pointer must also lead into the input itself, not to a copy.
        if (p < data || f.file_offset > size || f.image_size > size - f.file_offset || p != data + f.file_offset)
            fail("frame bytes outside the input");
        copy.resize(f.image_size);
        // For an empty image the memcmp is skipped, as copy.data() may then be null.
        if (Corvida_recordingReadFrame(rec, i, copy.data(), copy.size()) != 0 ||
            (f.image_size && std::memcmp(copy.data(), p, f.image_size) != 0))
            fail("copied frame differs");
        bytes += f.image_size;
    }
    if (bytes != s.image_bytes)
        fail("image bytes do not add up");
    for (uint64_t i = 0; i < s.losses; ++i) {
        CorvidaRecordingLoss l;
        // A loss may sit after the last frame, so before_frame equal to the frame count is valid:
        // with 3 frames, 0 to 3 pass.
        if (Corvida_recordingLoss(rec, i, &l) != 0 || l.before_frame > s.frames)
            fail("loss event out of place");
    }
    for (uint64_t i = 0; i < s.info_entries; ++i) {
        const char* key = nullptr;
        const uint8_t* value = nullptr;
        uint32_t value_size = 0;
        if (Corvida_recordingInfoAt(rec, i, &key, &value, &value_size) != 0 || !key || !*key ||
            std::strlen(key) > 255 || value_size > size)
            fail("description entry out of bounds");
        // The volatile sink keeps the compiler from dropping the reads, so a sanitizer sees every
        // byte of the value being touched.
        volatile uint8_t sink = 0;
        for (uint32_t j = 0; j < value_size; ++j)
            sink = sink + value[j];
        const uint8_t* again = nullptr;
        if (Corvida_recordingInfo(rec, key, &again, &value_size) != 0)
            fail("a listed key is not found");
    }
    CorvidaRecordingFrame f;
    // Valid indices end at s.frames - 1, so s.frames is the first one that must give the range
    // error.
    if (Corvida_recordingFrame(rec, s.frames, &f) != CORVIDA_RECORD_RANGE_ERROR)
        fail("a frame past the end");
    Corvida_recordingClose(rec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each mode opens and closes its own recording. A strict open may refuse what the lenient one
    // accepted.
    check(data, size, 0);
    check(data, size, 1);
    return 0;
}
