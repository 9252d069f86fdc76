/*
 * Queues records in a ring buffer and writes them to a file on a thread of its own, so that adding
 * a frame does not wait for room. A producer takes producer_, then mutex_, reserves room, fills it
 * and commits it by moving head_; the writer thread writes from tail_ towards head_ and then moves
 * tail_. Positions keep counting up until the ring is replaced and are taken modulo capacity_ to
 * find the bytes. After a failed write ended_ is set, and further records are refused or dropped.
 * create() comes first, and close() adds the end record.
 */
#include "record/recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "corvida/pixel_layout.h"
#include "record/record_format.h"

namespace corvida_record {

namespace {

constexpr uint64_t kDefaultQueue = sizeof(void*) >= 8 ? 256ull << 20 : 64ull << 20;

int64_t realtimeNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool isFrameCause(uint32_t cause) { return Corvida_lossCountsFrames(cause) != 0; }

// Frames among the whole records of `data` that end within `limit` bytes,
// and where the last of them ends.
void wholeRecords(const uint8_t* data, uint64_t size, uint64_t limit, uint64_t& frames, uint64_t& end)
{
    frames = 0;
    end = 0;
    while (end + kRecordHeaderSize <= size) {
        // The step comes from the record's own header, so data must start at a header. A payload
        // of 100 bytes takes 64 + 128 = 192.
        uint64_t next = end + kRecordHeaderSize + padded(get64(data + end + kRhPayloadSize));
        if (next > limit)
            break;
        if (get16(data + end + kRhType) == kFrame)
            ++frames;
        end = next;
    }
}

} // namespace

Recorder::~Recorder()
{
    // Without close(), queued records are still written, but pending losses and the end record are
    // not. The thread uses ring_ and fd_, so it is joined before either goes.
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock, so the writer cannot test its condition, miss the change and
            // then sleep through the notify.
            closing_ = true;
        }
        work_.notify_all();
        writer_.join();
    }
    returnLent();
    if (fd_ >= 0)
        ::close(fd_);
    std::free(ring_);
}

// Hands back the frames still waiting for their copy. The caller holds mutex_ or the writer thread
// has ended.
void Recorder::returnLent()
{
    for (const LentFrame& lent : lent_)
        Corvida_returnFrame(lent.frame);
    lent_.clear();
}

namespace {

// The bytes of a frame record after its header: the image and the padding.
void fillFrameRecord(uint8_t* h, const CorvidaOutData& frame)
{
    const uint32_t size = frame.cfg.image_size;
    // addFrame() accepts a null data pointer when the size is 0.
    if (size)
        std::memcpy(h + kRecordHeaderSize, frame.data, size);
    // The ring holds bytes of earlier records, which would otherwise reach the file as padding. An
    // image of 100 bytes is followed by 28 zeros.
    std::memset(h + kRecordHeaderSize + size, 0, size_t(padded(size) - size));
}

} // namespace

// Replaces the ring and forgets its content, so it may be called only while nothing is queued or
// reserved. If malloc fails the old ring stays, and callers find out from ring_ or capacity_.
void Recorder::grow(uint64_t capacity)
{
    // A multiple of 64, like each record, so positions stay aligned in the ring.
    capacity = padded(capacity);
    auto* ring = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    if (!ring)
        return;
    std::free(ring_);
    ring_ = ring;
    capacity_ = capacity;
    head_ = reserved_ = tail_ = 0;
    wrap_ = UINT64_MAX;
}

int Recorder::create(const char* path, const CorvidaRecorderOptions& options, std::string& error)
{
    uint64_t queue = options.queue_bytes ? options.queue_bytes : kDefaultQueue;
    if (queue > SIZE_MAX / 2) {
        error = "queue too large for this system";
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    }
    grow(std::max<uint64_t>(queue, 4 * kAlign));
    if (!ring_) {
        error = "out of memory for the writer's queue";
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC;
    if (!(options.flags & CORVIDA_RECORDER_OVERWRITE))
        flags |= O_EXCL;
    fd_ = ::open(path, flags, 0644);
    if (fd_ < 0) {
        error = std::string("cannot create: ") + std::strerror(errno);
        return CORVIDA_RECORD_IO_ERROR;
    }
    uint8_t header[kFileHeaderSize];
    makeFileHeader(header, realtimeNs());
    uint64_t written = 0;
    int os_error = 0;
    // Written before the thread starts, so a full disk shows up as the result of create() itself.
    if (!writeAll(header, sizeof header, 0, written, os_error)) {
        error = std::string("cannot write: ") + std::strerror(os_error);
        return os_error == ENOSPC || os_error == EFBIG || os_error == EDQUOT ? CORVIDA_RECORD_DISK_FULL
                                                                             : CORVIDA_RECORD_IO_ERROR;
    }
    file_offset_ = sizeof header;
    try {
        writer_ = std::thread(&Recorder::writerLoop, this);
    } catch (...) {
        error = "cannot start the writer thread";
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
    return USB_CAMERA_OK;
}

void Recorder::holdFrames(uint64_t frame_bytes)
{
    std::lock_guard<std::mutex> producer(producer_);
    std::lock_guard<std::mutex> lock(mutex_);
    // Room for four frames with header and padding: 1000 bytes give 4 x (64 + 1024) = 4352.
    uint64_t want = 4 * (kRecordHeaderSize + padded(frame_bytes));
    if (capacity_ < want && reserved_ == tail_)
        grow(want);
}

// Returns room in one piece, with producer_ and mutex_ held by the caller. Null means the
// recording has ended, the ring could not be made large enough, or there is no room and wait is
// false.
uint8_t* Recorder::reserve(uint64_t bytes, bool wait, std::unique_lock<std::mutex>& lock)
{
    for (;;) {
        if (ended_)
            return nullptr;
        if (bytes > capacity_) {
            // Only an empty ring may be replaced: the writer holds no part of it.
            if (reserved_ == tail_) {
                grow(bytes * 4);
                if (bytes > capacity_)
                    return nullptr;
                continue;
            }
        } else {
            uint64_t phys = reserved_ % capacity_;
            // A record is not split at the ring's end. With capacity 1024, reserved_ 960 and 192
            // bytes wanted, 64 bytes are skipped and the record starts at position 1024, which is
            // offset 0.
            uint64_t skip = phys + bytes > capacity_ ? capacity_ - phys : 0;
            if (reserved_ - tail_ + skip + bytes <= capacity_) {
                if (skip) {
                    // Tells the writer where the written bytes stop. One value is enough, since
                    // two skips pending together would span more than the capacity.
                    wrap_ = reserved_;
                    reserved_ += skip;
                }
                uint8_t* p = ring_ + reserved_ % capacity_;
                reserved_ += bytes;
                return p;
            }
        }
        if (!wait)
            return nullptr;
        // Releases mutex_ while waiting, so the writer can move tail_; afterwards everything is
        // tested anew, ended_ included.
        room_.wait(lock);
    }
}

void Recorder::commit(uint64_t bytes, bool frame)
{
    (void)bytes;
    // producer_ admits one reservation at a time, so reserved_ is the end of the record just
    // filled.
    head_ = reserved_;
    if (frame)
        ++frames_in_ring_;
    high_water_ = std::max(high_water_, head_ - tail_);
    work_.notify_one();
}

void Recorder::flushPendingLosses(std::unique_lock<std::mutex>& lock, bool wait)
{
    for (uint32_t cause = 1; cause < 16; ++cause) {
        uint64_t count = pending_losses_[cause];
        if (!count)
            continue;
        uint8_t* h = reserve(kRecordHeaderSize, wait, lock);
        // The counts stay pending and grow with later losses, so one record may stand for several.
        if (!h)
            return;
        pending_losses_[cause] = 0;
        beginRecord(h, kLoss, 0);
        put32(h + kLoCause, cause);
        put64(h + kLoCount, count);
        put64(h + kLoHostTime, uint64_t(realtimeNs()));
        // The number the next frame will get, which places the loss just before that frame.
        put64(h + kLoBeforeFrame, frames_queued_);
        sealHeader(h);
        commit(kRecordHeaderSize, false);
    }
}

int Recorder::addInfo(const std::string& key, const void* value, uint32_t size)
{
    if (key.empty() || key.size() > kMaxKey || size > kMaxInfoValue || (!value && size))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::lock_guard<std::mutex> producer(producer_);
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t payload = key.size() + size;
    // Waits for room, unlike addFrame(), so a full queue does not cost a description entry.
    uint8_t* h = reserve(kRecordHeaderSize + padded(payload), true, lock);
    if (!h)
        return status_ ? status_ : CORVIDA_RECORD_ENDED;
    // head_ has not moved yet, so the writer does not look at this room, and producer_ keeps other
    // producers out. The copy and the CRC can therefore run without mutex_.
    lock.unlock();
    uint8_t* p = h + kRecordHeaderSize;
    std::memcpy(p, key.data(), key.size());
    if (size)
        std::memcpy(p + key.size(), value, size);
    std::memset(p + payload, 0, size_t(padded(payload) - payload));
    beginRecord(h, kInfo, payload);
    put32(h + kInKeySize, uint32_t(key.size()));
    put32(h + kInValueSize, size);
    put32(h + kRhPayloadCrc, crc32Of(p, size_t(payload)));
    sealHeader(h);
    lock.lock();
    commit(kRecordHeaderSize + padded(payload), false);
    return USB_CAMERA_OK;
}

int Recorder::addSet(const CorvidaRecordingSet& set)
{
    if (set.count == 0 || set.count > CORVIDA_RECORD_SET_MAX)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::lock_guard<std::mutex> producer(producer_);
    std::unique_lock<std::mutex> lock(mutex_);
    // 16 bytes per camera: three cameras give 48, padded to 64 in the ring.
    uint64_t payload = uint64_t(set.count) * kSetMemberSize;
    uint8_t* h = reserve(kRecordHeaderSize + padded(payload), true, lock);
    if (!h)
        return status_ ? status_ : CORVIDA_RECORD_ENDED;
    lock.unlock();
    uint8_t* p = h + kRecordHeaderSize;
    std::memset(p, 0, size_t(padded(payload)));
    for (uint32_t i = 0; i < set.count; ++i) {
        put64(p + i * kSetMemberSize, set.frames[i]);
        put64(p + i * kSetMemberSize + 8, uint64_t(set.frame_host_ns[i]));
    }
    beginRecord(h, kSet, payload);
    put64(h + kSeNumber, set.number);
    put64(h + kSeTime, uint64_t(set.time_ns));
    put64(h + kSeSkew, uint64_t(set.skew_ns));
    put32(h + kSeCount, set.count);
    put32(h + kRhPayloadCrc, crc32Of(p, size_t(payload)));
    sealHeader(h);
    lock.lock();
    commit(kRecordHeaderSize + padded(payload), false);
    return USB_CAMERA_OK;
}

uint64_t Recorder::lastFrameNumber()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return last_frame_number_;
}

// Takes over lent, if given: a failing return gives it back, and after success the writer thread
// does so once it has copied the image. The room is sized from frame but filled from lent, so both
// must describe the same image.
int Recorder::addFrame(const CorvidaOutData& frame, const CorvidaRecordFrameInfo* info, CorvidaOutData* lent)
{
    uint32_t size = frame.cfg.image_size;
    if (!frame.data && size) {
        Corvida_returnFrame(lent);
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    }
    std::lock_guard<std::mutex> producer(producer_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) {
        ++frames_dropped_;
        ++pending_losses_[CORVIDA_LOSS_NOT_WRITTEN];
        Corvida_returnFrame(lent);
        return status_ ? status_ : CORVIDA_RECORD_ENDED;
    }
    // Earlier losses go in front of this frame. If they find no room, they stay pending.
    flushPendingLosses(lock, false);
    uint64_t bytes = kRecordHeaderSize + padded(size);
    uint8_t* h = reserve(bytes, false, lock);
    if (!h) {
        ++frames_dropped_;
        ++pending_losses_[ended_ ? CORVIDA_LOSS_NOT_WRITTEN : CORVIDA_LOSS_RECORDER_QUEUE_FULL];
        Corvida_returnFrame(lent);
        return ended_ ? status_ : CORVIDA_RECORD_QUEUE_FULL;
    }
    // reserve() may have skipped the ring's end, so the start is counted back from reserved_.
    const uint64_t position = reserved_ - bytes;
    // Numbered only once it has room: a dropped frame uses up no number and shows as a loss
    // instead.
    uint64_t index = frames_queued_++;
    last_frame_number_ = index;
    lock.unlock();
    beginRecord(h, kFrame, size);
    put64(h + kFrIndex, index);
    put64(h + kFrTimestamp, frame.timestamp);
    put64(h + kFrHostTime, uint64_t(info && info->host_time_ns ? info->host_time_ns : realtimeNs()));
    put32(h + kFrCounter, info && info->has_counter ? info->counter : 0);
    put16(h + kFrWidth, uint16_t(frame.cfg.width));
    put16(h + kFrHeight, uint16_t(frame.cfg.height));
    h[kFrBytesPerPixel] = frame.cfg.bytes_per_pixel;
    h[kFrBitsPerPixel] = frame.cfg.bits_per_pixel;
    h[kFrFormatMode] = uint8_t(frame.cfg.format_mode);
    h[kFrFlags] = uint8_t((info && info->has_counter ? kFrameHasCounter : 0) |
                          (info && info->wrong_length ? kFrameWrongLength : 0));
    put32(h + kFrCameraType, frame.cfg.camera_type);
    sealHeader(h);
    // For a lent frame only the header is filled here; writerLoop() adds the image and the
    // padding.
    if (!lent)
        fillFrameRecord(h, frame);
    lock.lock();
    // Must happen under the same lock as the commit. Once head_ covers the record, the writer has
    // to find the frame in lent_, or it would write the ring's old bytes as the image.
    if (lent)
        lent_.push_back({position, lent});
    commit(bytes, true);
    return USB_CAMERA_OK;
}

int Recorder::addLoss(uint32_t cause, uint64_t count)
{
    // The cause is an index into pending_losses_, and flushPendingLosses() goes through 1 to 15.
    if (cause == 0 || cause >= 16)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (!count)
        return USB_CAMERA_OK;
    std::lock_guard<std::mutex> producer(producer_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (isFrameCause(cause))
        frames_lost_ += count;
    if (ended_)
        return status_ ? status_ : CORVIDA_RECORD_ENDED;
    // Added to the pending count first, so that the loss is kept if the ring is full.
    pending_losses_[cause] += count;
    flushPendingLosses(lock, false);
    return USB_CAMERA_OK;
}

void Recorder::progress(CorvidaRecorderProgress& out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    out.status = status_;
    out.frames_queued = frames_queued_;
    out.frames_written = frames_written_;
    // Includes the 64-byte file header, where the offset starts.
    out.bytes_written = file_offset_;
    out.frames_dropped = frames_dropped_;
    out.frames_lost = frames_lost_;
    out.queue_bytes = capacity_;
    out.queue_high_water = high_water_;
    out.os_error = os_error_;
}

// Sets written on failure too; failWrite() needs it to find the last whole record.
bool Recorder::writeAll(const uint8_t* data, uint64_t size, uint64_t offset, uint64_t& written, int& error)
{
    written = 0;
    while (written < size) {
        // Bounded single writes: 32-bit systems take at most SSIZE_MAX.
        size_t chunk = size_t(std::min<uint64_t>(size - written, 1u << 30));
        ssize_t n = ::pwrite(fd_, data + written, chunk, off_t(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A result of 0 sets no errno and is treated as a full disk.
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        written += uint64_t(n);
    }
    return true;
}

// Writes past the ring, directly at file_offset_, so no other write may be under way: failWrite()
// calls it on the writer thread, close() after joining that thread.
void Recorder::writeEnd(uint32_t reason)
{
    uint8_t h[kRecordHeaderSize];
    beginRecord(h, kEnd, 0);
    put32(h + kEnReason, reason);
    put64(h + kEnFrames, frames_written_);
    put64(h + kEnHostTime, uint64_t(realtimeNs()));
    sealHeader(h);
    uint64_t written = 0;
    int error = 0;
    if (writeAll(h, sizeof h, file_offset_, written, error))
        file_offset_ += sizeof h;
    else if (written && ::ftruncate(fd_, off_t(file_offset_)) != 0) {
        // The torn end record is left; readers skip it.
    }
}

// Called with the lock held: keeps the whole records written before the
// failure, ends the file there and drops what is still queued.
void Recorder::failWrite(int error, uint64_t span_start, uint64_t written)
{
    uint64_t frames = 0, end = 0;
    uint64_t phys = span_start % capacity_;
    // With records of 192 bytes and 300 bytes written, one record is whole: end is 192, and the
    // file is cut there.
    wholeRecords(ring_ + phys, std::min(head_ - span_start, capacity_ - phys), written, frames, end);
    if (written > end && ::ftruncate(fd_, off_t(file_offset_ + end)) != 0) {
        // The reader cuts a torn tail itself.
    }
    file_offset_ += end;
    frames_written_ += frames;
    // frames_in_ring_ also holds the frames committed during the failed write; those not whole in
    // the file count as dropped.
    frames_dropped_ += frames_in_ring_ - frames;
    pending_losses_[CORVIDA_LOSS_NOT_WRITTEN] += frames_in_ring_ - frames;
    frames_in_ring_ = 0;
    returnLent();
    bool full = error == ENOSPC || error == EFBIG || error == EDQUOT;
    status_ = full ? CORVIDA_RECORD_DISK_FULL : CORVIDA_RECORD_IO_ERROR;
    os_error_ = error;
    ended_ = true;
    writeEnd(full ? CORVIDA_RECORD_END_DISK_FULL : CORVIDA_RECORD_END_ERROR);
    // A producer may still be filling room it reserved. Its commit moves head_ again, and
    // writerLoop() then drops that record.
    tail_ = head_;
    wrap_ = UINT64_MAX;
}

void Recorder::writerLoop()
{
    std::vector<LentFrame> copies; // kept across spans: no allocation per frame
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return head_ > tail_ || closing_; });
        if (head_ == tail_) {
            // Closing ends the loop only when the ring is empty, so queued records still reach the
            // file.
            if (closing_)
                break;
            continue;
        }
        if (ended_) {
            // Records committed after the end: dropped.
            frames_dropped_ += frames_in_ring_;
            pending_losses_[CORVIDA_LOSS_NOT_WRITTEN] += frames_in_ring_;
            frames_in_ring_ = 0;
            returnLent();
            tail_ = head_;
            room_.notify_all();
            continue;
        }
        uint64_t t = tail_;
        if (wrap_ != UINT64_MAX && t == wrap_) {
            // Steps over the skipped bytes: with capacity 1024 and wrap_ 960, tail_ becomes 1024.
            tail_ = t + (capacity_ - t % capacity_);
            wrap_ = UINT64_MAX;
            room_.notify_all();
            continue;
        }
        uint64_t phys = t % capacity_;
        uint64_t length = std::min(head_ - t, capacity_ - phys);
        // The span ends before the skipped bytes, which hold no record.
        if (wrap_ != UINT64_MAX && wrap_ > t && wrap_ < t + length)
            length = wrap_ - t;
        uint8_t* data = ring_ + phys;
        uint64_t offset = file_offset_;
        // The lent frames of this span: their bytes are copied here, on the
        // writer's thread, then the frames go back to their camera.
        copies.clear();
        // lent_ is in order of position, so looking at the front is enough.
        while (!lent_.empty() && lent_.front().position < t + length) {
            copies.push_back(lent_.front());
            lent_.pop_front();
        }
        // tail_ stays until the write is done, so producers cannot reuse this span while they go
        // on adding behind it.
        lock.unlock();
        for (const LentFrame& lent : copies) {
            fillFrameRecord(ring_ + lent.position % capacity_, *lent.frame);
            Corvida_returnFrame(lent.frame);
        }
        uint64_t written = 0;
        int error = 0;
        bool ok = writeAll(data, length, offset, written, error);
        uint64_t frames = 0, end = 0;
        if (ok)
            wholeRecords(data, length, length, frames, end);
        lock.lock();
        if (ok) {
            file_offset_ += length;
            frames_written_ += frames;
            frames_in_ring_ -= frames;
            tail_ = t + length;
        } else {
            failWrite(error, t, written);
        }
        room_.notify_all();
    }
}

int Recorder::close()
{
    {
        std::lock_guard<std::mutex> producer(producer_);
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits for room so that the last losses get in; once the recording has ended, it returns
        // at once.
        flushPendingLosses(lock, true);
        closing_ = true;
    }
    work_.notify_all();
    if (writer_.joinable())
        writer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
        writeEnd(CORVIDA_RECORD_END_CLOSED);
        ended_ = true;
    }
    if (fd_ >= 0) {
        // EINVAL means that this kind of file cannot be synced, which is not counted as a failure.
        // An earlier status is kept.
        if (::fdatasync(fd_) != 0 && !status_ && errno != EINVAL) {
            os_error_ = errno;
            status_ = errno == ENOSPC ? CORVIDA_RECORD_DISK_FULL : CORVIDA_RECORD_IO_ERROR;
        }
        if (::close(fd_) != 0 && !status_) {
            os_error_ = errno;
            status_ = CORVIDA_RECORD_IO_ERROR;
        }
        // Keeps a second close() and the destructor from closing the descriptor again.
        fd_ = -1;
    }
    return status_;
}

} // namespace corvida_record
