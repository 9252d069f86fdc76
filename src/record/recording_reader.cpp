// Reading recordings: one pass over the record headers lists the frames,
// loss events and description entries; frame bytes stay in the file and
// are reached through a read-only mapping (or copied with pread when the
// file cannot be mapped whole). Damage never stops the reader: it keeps
// the records before it, looks for the next whole record header after it,
// and counts the bytes it had to skip.
#include "record/recording_reader.h"
#include "record/frame_layout.h"
#include "records/sized_record.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record/record_format.h"

using namespace corvida_record;

namespace corvida_record {

namespace {

// Files above this are not mapped whole on 32-bit systems, whose address
// space the mapping would crowd.
constexpr uint64_t kMapLimit32 = 1ull << 30;

// Writes nothing when the caller passed no buffer or a zero size; otherwise vsnprintf cuts the
// text to fit and always ends it with a NUL. The format attribute lets the compiler check the
// arguments against the format string at each call.
void setMessage(char* message, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void setMessage(char* message, size_t size, const char* format, ...)
{
    if (!message || size == 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, size, format, args);
    va_end(args);
}

} // namespace

// Unmaps only what openFile mapped: memory handed to openMemory belongs to the caller, and
// owns_map_ stays false for it. The descriptor is closed separately, since it stays open beside a
// mapping and is the only resource when the file is read with pread.
Reader::~Reader()
{
    if (owns_map_ && map_)
        ::munmap(const_cast<uint8_t*>(map_), size_t(size_));
    if (fd_ >= 0)
        ::close(fd_);
}

// Reads exactly count bytes or reports false, from the mapping when there is one and with pread
// otherwise, so callers need not know how the file was opened. It changes no reader state and does
// not move the file position.
bool Reader::readAt(uint64_t offset, void* buffer, size_t count) const
{
    // The offset is tested first so that the subtraction cannot wrap. With a size of 1000, offset
    // 990 and count 20 fail because 20 exceeds the 10 bytes left; testing offset + count instead
    // could overflow with a damaged offset.
    if (offset > size_ || count > size_ - offset)
        return false;
    if (count == 0)
        return true; // an empty frame: nothing to copy (the buffer may be null)
    if (map_) {
        std::memcpy(buffer, map_ + offset, count);
        return true;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A call
    // interrupted by a signal is repeated; a result of 0 means the file ended before its recorded
    // size and counts as a failure.
    while (count) {
        ssize_t got = ::pread(fd_, out, count, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        offset += uint64_t(got);
        count -= size_t(got);
    }
    return true;
}

// Expects a fresh Reader, since neither the descriptor nor the counters of an earlier open are
// reset. On failure the descriptor may stay open until the destructor closes it.
int Reader::openFile(const char* path, std::string& error)
{
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return CORVIDA_RECORD_IO_ERROR;
    }
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return CORVIDA_RECORD_IO_ERROR;
    }
    size_ = uint64_t(info.st_size);
    bool fits = sizeof(void*) >= 8 || size_ <= kMapLimit32;
    // An empty file cannot be mapped, and the header check then rejects it as too short. A failed
    // mmap is no error either: map_ stays null, readAt falls back to pread, and only the calls
    // that hand out pointers into the file are unavailable.
    if (size_ > 0 && fits && size_ <= SIZE_MAX) {
        void* p = ::mmap(nullptr, size_t(size_), PROT_READ, MAP_SHARED, fd_, 0);
        if (p != MAP_FAILED) {
            map_ = static_cast<const uint8_t*>(p);
            owns_map_ = true;
        }
    }
    return scan(error);
}

// Borrows the caller's bytes without copying them, so they must stay valid and unchanged as long
// as the Reader is used. From here on map_ serves readAt just as a file mapping does.
int Reader::openMemory(const void* data, size_t size, std::string& error)
{
    map_ = static_cast<const uint8_t*>(data);
    size_ = size;
    return scan(error);
}

// Tells whether a whole record starts at pos and leaves its header in h. The caller must keep pos
// at or below size_, or the subtraction wraps. h may be overwritten even when the result is false.
bool Reader::recordAt(uint64_t pos, uint8_t* h) const
{
    if (size_ - pos < kRecordHeaderSize || !readAt(pos, h, kRecordHeaderSize))
        return false;
    // The payload size is compared with the bytes left behind the header, not added to pos, so a
    // huge size cannot wrap. With 100 bytes left, a payload of 101 is rejected as torn.
    return get32(h + kRhMagic) == kRecordMagic && get16(h + kRhHeaderSize) == kRecordHeaderSize && headerSealed(h) &&
           get64(h + kRhPayloadSize) <= size_ - pos - kRecordHeaderSize;
}

int Reader::checkFileHeader(std::string& error)
{
    uint8_t h[kFileHeaderSize];
    if (size_ < kFileHeaderSize || !readAt(0, h, kFileHeaderSize)) {
        error = "too short to be a recording";
        return CORVIDA_RECORD_FORMAT_ERROR;
    }
    // The signature is tested before the check sum so that a file of another kind is reported as
    // no recording rather than as a damaged one.
    if (std::memcmp(h, kSignature, sizeof kSignature) != 0) {
        error = "not a recording (no recording signature)";
        return CORVIDA_RECORD_FORMAT_ERROR;
    }
    if (!headerSealed(h)) {
        error = "the file header is damaged (check sum mismatch)";
        return CORVIDA_RECORD_FORMAT_ERROR;
    }
    version_ = get32(h + kFhVersion);
    // The version is judged before the sizes below: a newer layout may use other sizes, and it
    // should be reported as newer, not as damaged.
    if (version_ > kVersion) {
        error = "written by a newer layout version (" + std::to_string(version_) + ")";
        return CORVIDA_RECORD_VERSION_ERROR;
    }
    if (version_ == 0 || get32(h + kFhHeaderSize) != kFileHeaderSize || get32(h + kFhAlign) != kAlign) {
        error = "the file header is damaged (unknown sizes)";
        return CORVIDA_RECORD_FORMAT_ERROR;
    }
    // Records start right behind the file header. valid_bytes_ starts there too, so a recording
    // without a single whole record still counts its header as valid, and a repair keeps it.
    next_ = kFileHeaderSize;
    valid_bytes_ = next_;
    return USB_CAMERA_OK;
}

// Adds up all the damage but keeps only the place of the first. Zero can stand for "none yet"
// because records, and so damage, start behind the file header.
void Reader::noteDamage(uint64_t at, uint64_t bytes)
{
    damaged_ += bytes;
    if (!damage_offset_)
        damage_offset_ = at;
}

// Moves next_ past one record for each call and is shared by scan and by users of openStream. It
// checks the header and that the payload fits in the file, but not the payload's content;
// takeRecord and parseSet do that for the records they parse.
bool Reader::nextRecord(uint8_t* h, uint64_t& start, uint64_t& payload)
{
    uint64_t pos = next_;
    if (pos >= size_)
        return false;
    if (!recordAt(pos, h)) {
        // Look for the next whole record on the layout's alignment.
        uint64_t next = pos + kAlign;
        // Each step tries a full header check, so payload bytes that merely resemble the magic
        // number are passed over unless the rest of the header fits too. When a record is found, h
        // already holds its header.
        while (next < size_ && !recordAt(next, h))
            next += kAlign;
        // Nothing whole follows, so the rest of the file is damage. valid_bytes_ is left at the
        // end of the last whole record, which is how Corvida_recordingRepair recognizes a torn
        // end.
        if (next >= size_) {
            noteDamage(pos, size_ - pos);
            next_ = size_;
            return false;
        }
        noteDamage(pos, next - pos);
        pos = next;
    }
    payload = get64(h + kRhPayloadSize);
    start = pos + kRecordHeaderSize;
    // The padding of the file's last record may be cut off.
    uint64_t end = start + padded(payload);
    if (end > size_)
        end = size_;
    // Both positions move before the payload is judged. A record that takeRecord later rejects
    // therefore lies within valid_bytes_ and counts as damage inside the recording, not as a torn
    // end.
    next_ = end;
    valid_bytes_ = end;
    return true;
}

// Only a bad file header makes this fail; damaged records are counted and the result is still
// USB_CAMERA_OK. Whether damage matters is decided by the caller, as openWith does for strict.
int Reader::scan(std::string& error)
{
    int status = checkFileHeader(error);
    if (status != USB_CAMERA_OK)
        return status;
    uint8_t h[kRecordHeaderSize];
    uint64_t start, payload;
    while (nextRecord(h, start, payload)) {
        // A rejected record is counted whole: header, payload and padding, from its first header
        // byte up to next_, which nextRecord has already moved to its end.
        if (!takeRecord(h, start, payload))
            noteDamage(start - kRecordHeaderSize, next_ - (start - kRecordHeaderSize));
    }
    return USB_CAMERA_OK;
}

// Neither maps nor scans: it stops after the file header with next_ at the first record, and the
// caller then loops over nextRecord. The frame, loss, info and set lists stay empty.
int Reader::openStream(const char* path, std::string& error)
{
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return CORVIDA_RECORD_IO_ERROR;
    }
    struct stat info;
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return CORVIDA_RECORD_IO_ERROR;
    }
    size_ = uint64_t(info.st_size);
    return checkFileHeader(error);
}

// Turns one record into an entry of the matching list. False means that the record's content is
// unusable, and scan then counts its bytes as damaged.
bool Reader::takeRecord(const uint8_t* h, uint64_t start, uint64_t payload)
{
    switch (get16(h + kRhType)) {
    case kFrame: {
        // image_size has 32 bits, so a larger payload would be cut short by the cast below.
        if (payload > UINT32_MAX)
            return false;
        CorvidaRecordingFrame f = {};
        // index is the place in this reader's list, while number is what the recording stored. The
        // two can differ, for example when a damaged frame was skipped.
        f.index = frames_.size();
        f.number = get64(h + kFrIndex);
        f.file_offset = start;
        f.image_size = uint32_t(payload);
        f.timestamp = get64(h + kFrTimestamp);
        f.host_time_ns = int64_t(get64(h + kFrHostTime));
        f.counter = get32(h + kFrCounter);
        f.width = get16(h + kFrWidth);
        f.height = get16(h + kFrHeight);
        f.bytes_per_pixel = h[kFrBytesPerPixel];
        f.bits_per_pixel = h[kFrBitsPerPixel];
        f.format_mode = h[kFrFormatMode];
        f.has_counter = (h[kFrFlags] & kFrameHasCounter) ? 1 : 0;
        f.wrong_length = (h[kFrFlags] & kFrameWrongLength) ? 1 : 0;
        f.camera_type = get32(h + kFrCameraType);
        frames_.push_back(f);
        image_bytes_ += payload;
        // Must follow the push_back above, because noteTime knows the first frame by a list size
        // of 1.
        noteTime(f.host_time_ns);
        return true;
    }
    case kLoss: {
        CorvidaRecordingLoss l = {};
        l.cause = get32(h + kLoCause);
        l.count = get64(h + kLoCount);
        l.host_time_ns = int64_t(get64(h + kLoHostTime));
        // The number of frames listed so far is also the index of the next one. A loss read after
        // 5 frames gets 5, so it lies between frames 4 and 5; at the end of a recording it can
        // equal the frame count.
        l.before_frame = frames_.size();
        losses_.push_back(l);
        // Every loss event is listed, but only causes that count whole frames add to the total.
        if (Corvida_lossCountsFrames(l.cause))
            frames_lost_ += l.count;
        return true;
    }
    case kInfo: {
        uint32_t key_size = get32(h + kInKeySize);
        uint32_t value_size = get32(h + kInValueSize);
        // The limits bound the allocation below, and the sum is taken in 64 bits so that two large
        // sizes cannot wrap to a matching payload. A non-empty key also guarantees that bytes has
        // a first element to read into.
        if (key_size == 0 || key_size > kMaxKey || value_size > kMaxInfoValue ||
            uint64_t(key_size) + value_size != payload)
            return false;
        std::string bytes(size_t(payload), '\0');
        if (!readAt(start, &bytes[0], bytes.size()) || crc32Of(bytes.data(), bytes.size()) != get32(h + kRhPayloadCrc))
            return false;
        infos_.push_back({bytes.substr(0, key_size), bytes.substr(key_size)});
        return true;
    }
    case kSet: {
        CorvidaRecordingSet set = {};
        if (!parseSet(h, start, payload, set))
            return false;
        sets_.push_back(set);
        return true;
    }
    case kEnd:
        // The scan goes on after an end record, so a later one replaces the reason of an earlier
        // one. A reason outside the known range is reported as an error end rather than passed on.
        end_ = get32(h + kEnReason);
        if (end_ < CORVIDA_RECORD_END_CLOSED || end_ > CORVIDA_RECORD_END_REPAIRED)
            end_ = CORVIDA_RECORD_END_ERROR;
        return true;
    default:
        return true; // a record type of a later version: skipped
    }
}

// Usable on a Reader opened with openStream too, since it takes everything from the header and
// readAt. set is written only after all checks have passed, so a false result leaves it as it was.
bool Reader::parseSet(const uint8_t* h, uint64_t start, uint64_t payload, CorvidaRecordingSet& set) const
{
    uint32_t count = get32(h + kSeCount);
    // The count limit keeps the read inside the fixed buffer below, and the payload must match the
    // count exactly.
    if (count == 0 || count > CORVIDA_RECORD_SET_MAX || payload != uint64_t(count) * kSetMemberSize)
        return false;
    uint8_t p[CORVIDA_RECORD_SET_MAX * kSetMemberSize];
    if (!readAt(start, p, size_t(payload)) || crc32Of(p, size_t(payload)) != get32(h + kRhPayloadCrc))
        return false;
    set = CorvidaRecordingSet{};
    set.number = get64(h + kSeNumber);
    set.time_ns = int64_t(get64(h + kSeTime));
    set.skew_ns = int64_t(get64(h + kSeSkew));
    set.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        // Each member is two 64-bit values: the frame, then its host time 8 bytes further on.
        set.frames[i] = get64(p + i * kSetMemberSize);
        set.frame_host_ns[i] = int64_t(get64(p + i * kSetMemberSize + 8));
    }
    return true;
}

// Keeps the times of the first and the last listed frame in file order; they are not the smallest
// and the largest.
void Reader::noteTime(int64_t t)
{
    if (frames_.size() == 1)
        first_time_ = t;
    last_time_ = t;
}

void Reader::summary(CorvidaRecordingSummary& s) const
{
    s.version = version_;
    s.frames = frames_.size();
    s.losses = losses_.size();
    s.frames_lost = frames_lost_;
    s.info_entries = infos_.size();
    s.file_size = size_;
    s.valid_bytes = valid_bytes_;
    s.damaged_bytes = damaged_;
    s.image_bytes = image_bytes_;
    s.first_host_time_ns = first_time_;
    s.last_host_time_ns = last_time_;
    s.end = end_;
    s.sets = sets_.size();
}

// Searches from the end, so when a key was recorded more than once the latest entry wins. The
// earlier ones stay in the list and can be reached by index. The loop form counts an unsigned
// index down to 0 and does nothing on an empty list.
const Reader::Info* Reader::info(const std::string& key) const
{
    for (size_t i = infos_.size(); i-- > 0;)
        if (infos_[i].key == key)
            return &infos_[i];
    return nullptr;
}

} // namespace corvida_record

struct CorvidaRecording {
    Reader reader;
};

namespace {

// The item at index of a list, or CORVIDA_RECORD_RANGE_ERROR.
template <typename T> int itemAt(const std::vector<T>& items, uint64_t index, T* out)
{
    // The output pointer is tested before the index, so a null pointer gives the same status
    // whether or not the index is in range.
    if (!out)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (index >= items.size())
        return CORVIDA_RECORD_RANGE_ERROR;
    *out = items[size_t(index)];
    return USB_CAMERA_OK;
}

// T must start with its uint32_t size, and out's size must be set by the caller beforehand. If T
// has 96 bytes and the caller says 64, the first 64 are filled and the size stays 64; if the
// caller says 128, it becomes 96.
template <typename T> void copyOut(const T& full, T* out)
{
    corvida_fill_sized_record(out, &full, sizeof(T), sizeof(uint32_t));
}

// Opens a recording with `open` (a Reader call) and applies `strict`.
template <typename Open> int openWith(CorvidaRecording** out, int strict, char* message, size_t message_size, Open open)
{
    *out = nullptr;
    auto* r = new (std::nothrow) CorvidaRecording;
    if (!r)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    std::string error;
    int status;
    // Scanning grows lists and strings, and an exception must not leave through the C functions
    // that call this.
    try {
        status = open(r->reader, error);
    } catch (const std::bad_alloc&) {
        status = USB_CAMERA_OUT_OF_MEMORY_ERROR;
        error = "out of memory";
    }
    // Without strict, damage does not fail the open; the caller can still see it in the summary.
    if (status == USB_CAMERA_OK && strict && r->reader.damagedBytes()) {
        status = CORVIDA_RECORD_DAMAGED;
        setMessage(message, message_size, "damaged or torn from byte %llu (%llu bytes unreadable)",
                   static_cast<unsigned long long>(r->reader.damageOffset()),
                   static_cast<unsigned long long>(r->reader.damagedBytes()));
    } else {
        // The text goes through "%s" because it may hold system messages, whose percent signs must
        // not be read as a format. After a successful open the error is still empty, which clears
        // the caller's message.
        setMessage(message, message_size, "%s", error.c_str());
    }
    if (status != USB_CAMERA_OK) {
        delete r;
        return status;
    }
    *out = r;
    return USB_CAMERA_OK;
}

} // namespace

extern "C" {

int Corvida_recordingOpen(CorvidaRecording** recording, const char* path, int strict, char* message,
                          size_t message_size)
{
    if (!recording || !path)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return openWith(recording, strict, message, message_size,
                    [&](Reader& reader, std::string& error) { return reader.openFile(path, error); });
}

int Corvida_recordingOpenMemory(CorvidaRecording** recording, const void* data, size_t size, int strict, char* message,
                                size_t message_size)
{
    if (!recording || (!data && size))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return openWith(recording, strict, message, message_size,
                    [&](Reader& reader, std::string& error) { return reader.openMemory(data, size, error); });
}

void Corvida_recordingClose(CorvidaRecording* recording) { delete recording; }

int Corvida_recordingSummary(const CorvidaRecording* recording, CorvidaRecordingSummary* summary)
{
    // The size is tested here because copyOut would leave a smaller record untouched without
    // reporting it.
    if (!recording || !summary || summary->size < sizeof(uint32_t))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaRecordingSummary full = {};
    recording->reader.summary(full);
    copyOut(full, summary);
    return USB_CAMERA_OK;
}

int Corvida_recordingFrame(const CorvidaRecording* recording, uint64_t index, CorvidaRecordingFrame* frame)
{
    if (!recording)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return itemAt(recording->reader.frames(), index, frame);
}

// The layout is cleared before the lookup, so an index out of range leaves it zeroed rather than
// holding old values.
int Corvida_recordingFrameLayout(const CorvidaRecording* recording, uint64_t index, CorvidaPixelLayout* layout)
{
    if (!recording || !layout)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *layout = CorvidaPixelLayout{};
    CorvidaRecordingFrame frame = {};
    const int status = itemAt(recording->reader.frames(), index, &frame);
    if (status != USB_CAMERA_OK)
        return status;
    const Reader::Info* name = recording->reader.info("camera.pixel_layout");
    // A recording without this entry is treated as having the default layout code.
    const uint32_t code =
        name ? recordedLayoutCode(name->value.data(), uint32_t(name->value.size())) : uint32_t(CORVIDA_LAYOUT_DEFAULT);
    return recordedFrameLayout(frame, code, *layout);
}

// Hands out a pointer into the file without copying. It is valid until the recording is closed,
// and for an in-memory recording only while the caller's bytes live. The frame lies within the
// mapping because recordAt checked its payload against the file size.
int Corvida_recordingFrameData(const CorvidaRecording* recording, uint64_t index, const uint8_t** data)
{
    if (!recording || !data)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const auto& frames = recording->reader.frames();
    if (index >= frames.size())
        return CORVIDA_RECORD_RANGE_ERROR;
    // The file is being read with pread, so there is no address to give;
    // Corvida_recordingReadFrame works in both cases.
    if (!recording->reader.mapping())
        return USB_CAMERA_UNSUPPORTED_ERROR;
    *data = recording->reader.mapping() + frames[size_t(index)].file_offset;
    return USB_CAMERA_OK;
}

int Corvida_recordingReadFrame(const CorvidaRecording* recording, uint64_t index, void* buffer, size_t buffer_size)
{
    if (!recording || (!buffer && buffer_size))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const auto& frames = recording->reader.frames();
    if (index >= frames.size())
        return CORVIDA_RECORD_RANGE_ERROR;
    const CorvidaRecordingFrame& f = frames[size_t(index)];
    // A larger buffer is fine and is filled only up to image_size. A null buffer gets this far
    // only with size 0 and so passes only for an empty frame, for which readAt copies nothing.
    if (buffer_size < f.image_size)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (!recording->reader.readAt(f.file_offset, buffer, f.image_size))
        return CORVIDA_RECORD_IO_ERROR;
    return USB_CAMERA_OK;
}

int Corvida_recordingOutData(const CorvidaRecording* recording, uint64_t index, CorvidaOutData* frame)
{
    if (!frame)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint8_t* data = nullptr;
    // This call also checks the recording, the index and the mapping, which is why the frame can
    // be looked up below without further tests.
    int status = Corvida_recordingFrameData(recording, index, &data);
    if (status != USB_CAMERA_OK)
        return status;
    const CorvidaRecordingFrame& f = recording->reader.frames()[size_t(index)];
    *frame = CorvidaOutData{};
    frame->cfg.camera_type = f.camera_type;
    frame->cfg.width = f.width;
    frame->cfg.height = f.height;
    frame->cfg.bytes_per_pixel = f.bytes_per_pixel;
    frame->cfg.bits_per_pixel = f.bits_per_pixel;
    frame->cfg.image_size = f.image_size;
    frame->cfg.format_mode = f.format_mode;
    frame->timestamp = f.timestamp;
    // The cast only suits the field's type. The bytes must not be written: a recording opened from
    // a file is mapped read-only, and a write would crash.
    frame->data = const_cast<uint8_t*>(data);
    return USB_CAMERA_OK;
}

int Corvida_recordingLoss(const CorvidaRecording* recording, uint64_t index, CorvidaRecordingLoss* loss)
{
    if (!recording)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return itemAt(recording->reader.losses(), index, loss);
}

int Corvida_recordingSet(const CorvidaRecording* recording, uint64_t index, CorvidaRecordingSet* set)
{
    if (!recording)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return itemAt(recording->reader.sets(), index, set);
}

// Each output is optional. The pointers lead into the recording's own strings and end with it. The
// value may hold any bytes, so its length comes from value_size.
int Corvida_recordingInfoAt(const CorvidaRecording* recording, uint64_t index, const char** key, const uint8_t** value,
                            uint32_t* value_size)
{
    if (!recording)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const auto& infos = recording->reader.infos();
    if (index >= infos.size())
        return CORVIDA_RECORD_RANGE_ERROR;
    const Reader::Info& i = infos[size_t(index)];
    if (key)
        *key = i.key.c_str();
    if (value)
        *value = reinterpret_cast<const uint8_t*>(i.value.data());
    if (value_size)
        *value_size = uint32_t(i.value.size());
    return USB_CAMERA_OK;
}

int Corvida_recordingInfo(const CorvidaRecording* recording, const char* key, const uint8_t** value,
                          uint32_t* value_size)
{
    if (!recording || !key)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const Reader::Info* i = recording->reader.info(key);
    if (!i)
        return CORVIDA_RECORD_RANGE_ERROR;
    if (value)
        *value = reinterpret_cast<const uint8_t*>(i->value.data());
    if (value_size)
        *value_size = uint32_t(i->value.size());
    return USB_CAMERA_OK;
}

// Works in two steps: a full read to learn what is whole, then, if needed, a cut and a new end
// record written in place.
int Corvida_recordingRepair(const char* path, CorvidaRecordingSummary* summary, char* message, size_t message_size)
{
    if (!path)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaRecordingSummary result = {};
    uint64_t damage_offset = 0;
    {
        // The inner block ends the Reader before the file is changed, which removes its mapping;
        // touching a mapped page behind a shortened file's end would raise SIGBUS. Only the copied
        // numbers are used afterwards.
        Reader reader;
        std::string error;
        int status = reader.openFile(path, error);
        if (status != USB_CAMERA_OK) {
            setMessage(message, message_size, "%s", error.c_str());
            return status;
        }
        reader.summary(result);
        damage_offset = reader.damageOffset();
    }
    // Whole means what the reader found: closed, and no byte it could not
    // read. Repair only cuts a torn end and closes the file; damage inside
    // stays (the reader skips it and keeps the frames around it).
    const bool torn = result.valid_bytes < result.file_size;
    const uint64_t torn_bytes = result.file_size - result.valid_bytes;
    // Splits the damage into the torn end and the rest. With 1000 bytes in the file, 900 valid and
    // 140 damaged, 100 are torn and 40 lie inside. The clamp keeps the unsigned difference from
    // wrapping.
    const uint64_t inside =
        result.damaged_bytes - (torn_bytes < result.damaged_bytes ? torn_bytes : result.damaged_bytes);
    if (result.end != CORVIDA_RECORD_END_NONE && !torn && inside == 0) {
        setMessage(message, message_size, "%s", "the recording is whole: nothing to repair");
    } else if (result.end != CORVIDA_RECORD_END_NONE && !torn) {
        setMessage(message, message_size,
                   "%llu damaged bytes from byte %llu cannot be repaired (the recording is closed; the frames around "
                   "them are read)",
                   static_cast<unsigned long long>(inside), static_cast<unsigned long long>(damage_offset));
        // The summary is filled although the status is an error, so the caller can see how much is
        // still readable.
        if (summary && summary->size >= sizeof(uint32_t))
            copyOut(result, summary);
        return CORVIDA_RECORD_DAMAGED;
    } else {
        int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        uint8_t h[kRecordHeaderSize];
        beginRecord(h, kEnd, 0);
        put32(h + kEnReason, CORVIDA_RECORD_END_REPAIRED);
        put64(h + kEnFrames, result.frames);
        put64(h + kEnHostTime, uint64_t(result.last_host_time_ns));
        sealHeader(h);
        // The order matters: the torn bytes go first, then the end record is written where they
        // began, then both are flushed to disk. The first step that fails stops the rest.
        bool ok = fd >= 0 && ::ftruncate(fd, off_t(result.valid_bytes)) == 0 &&
                  ::pwrite(fd, h, sizeof h, off_t(result.valid_bytes)) == ssize_t(sizeof h) && ::fsync(fd) == 0;
        // Kept before close, which may overwrite errno.
        int saved = errno;
        if (fd >= 0)
            ::close(fd);
        if (!ok) {
            setMessage(message, message_size, "cannot write: %s", std::strerror(saved));
            return CORVIDA_RECORD_IO_ERROR;
        }
        const uint64_t cut = torn_bytes;
        if (inside == 0)
            setMessage(message, message_size, "cut %llu torn bytes and closed it after %llu frames",
                       static_cast<unsigned long long>(cut), static_cast<unsigned long long>(result.frames));
        else
            setMessage(message, message_size,
                       "cut %llu torn bytes and closed it after %llu frames; %llu damaged bytes from byte %llu "
                       "remain unreadable",
                       static_cast<unsigned long long>(cut), static_cast<unsigned long long>(result.frames),
                       static_cast<unsigned long long>(inside), static_cast<unsigned long long>(damage_offset));
        // The numbers are adjusted to what was just written instead of reading the file again: the
        // torn bytes are gone and the file has grown by one header.
        result.damaged_bytes = inside;
        result.file_size = result.valid_bytes + sizeof h;
        result.valid_bytes = result.file_size;
        result.end = CORVIDA_RECORD_END_REPAIRED;
    }
    if (summary && summary->size >= sizeof(uint32_t)) {
        copyOut(result, summary);
    }
    return USB_CAMERA_OK;
}

} // extern "C"
