/*
 * Builds an MCAP file as a stream of records: the calling thread lays out bytes, offsets and CRCs,
 * and one background thread makes the write calls. Messages are built straight in the open chunk
 * buffer while small records gather in out_; both go to the file as jobs in one queue, so queue
 * order is file order. offset_ and the running CRCs advance when bytes are laid out, not when they
 * are written, so index records can name positions not yet on disk. The mutex guards the queue,
 * the free buffers, the two flags and async_error_. open comes first, then messages, then finish.
 */
#include "mcap/mcap_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>
#include <zlib.h>

namespace corvida_mcap {

namespace {

// Opcode, record length, start and end time, uncompressed size and CRC,
// an empty compression name, the records' length.
constexpr size_t kChunkHead = 1 + 8 + 8 + 8 + 8 + 4 + 4 + 8;
// Small records are gathered and written in blocks of about this size.
constexpr size_t kOutBlock = 1u << 20;

// Continues a CRC-32: pass 0 to start, or an earlier result to go on with the bytes that follow.
uint32_t crcOf(uint32_t crc, const void* data, size_t size)
{
    return uint32_t(::crc32_z(crc, static_cast<const Bytef*>(data), size));
}

// Lowest byte first whatever the host's byte order: 0x0102 in 2 bytes gives 02 01. p must have
// room for `bytes` bytes.
void le(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

void Bytes::u16(uint16_t v)
{
    uint8_t b[2];
    le(b, v, 2);
    out.insert(out.end(), b, b + 2);
}
void Bytes::u32(uint32_t v)
{
    uint8_t b[4];
    le(b, v, 4);
    out.insert(out.end(), b, b + 4);
}
void Bytes::u64(uint64_t v)
{
    uint8_t b[8];
    le(b, v, 8);
    out.insert(out.end(), b, b + 8);
}
void Bytes::str(const std::string& s)
{
    u32(uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}
void Bytes::map(const StringMap& m)
{
    // The prefix counts bytes, not pairs, so the pairs are serialized aside first: the single pair
    // "a", "b" takes 4 + 1 + 4 + 1 = 10 bytes, and the prefix is 10.
    std::vector<uint8_t> body;
    Bytes b{body};
    for (const auto& kv : m) {
        b.str(kv.first);
        b.str(kv.second);
    }
    u32(uint32_t(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

Writer::~Writer()
{
    // The join must come before the frees and the close, because the thread reads chunk buffers
    // and writes to fd_ without holding the lock.
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        writer_.join(); // writes what is queued first
    }
    // A buffer has one owner at a time, chunk_, free_ or a job, so it is freed once. Jobs of small
    // records have a null chunk, which free ignores.
    std::free(chunk_);
    for (const auto& b : free_)
        std::free(b.first);
    for (const Job& j : jobs_)
        std::free(j.chunk);
    if (fd_ >= 0)
        ::close(fd_);
}

int Writer::open(int fd, const Options& options)
{
    fd_ = fd;
    options_ = options;
    if (options_.chunk_bytes < 4096)
        options_.chunk_bytes = 4096;
    out_.reserve(kOutBlock + 4096);
    put(kMagic, sizeof kMagic);
    std::vector<uint8_t> body;
    Bytes b{body};
    b.str(options_.profile);
    b.str(options_.library);
    std::vector<uint8_t> rec;
    record(rec, kHeader, body);
    put(rec.data(), rec.size());
    chunk_size_ = kChunkHead;
    // chunk_ is still null, so the realloc inside allocates the first buffer, and its capacity
    // then sizes the other two.
    if (!reserveChunk(0))
        error_ = ENOMEM;
    // Two more chunk buffers: two chunks are written while the third fills.
    for (int i = 0; i < 2 && !error_; ++i) {
        void* b = std::malloc(chunk_capacity_);
        if (!b)
            error_ = ENOMEM;
        else
            free_.push_back({static_cast<uint8_t*>(b), chunk_capacity_});
    }
    if (!error_) {
        try {
            writer_ = std::thread(&Writer::writerLoop, this);
        } catch (const std::exception&) {
            // std::thread reports a failed start by throwing; callers get an errno like for other
            // failures.
            error_ = EAGAIN;
        }
    }
    return error_;
}

// Makes room for `more` bytes after the open chunk's content. Growing can move the buffer, which
// invalidates pointers handed out earlier. On failure chunk_ still owns the old buffer, unchanged.
bool Writer::reserveChunk(size_t more)
{
    size_t need = (chunk_size_ > kChunkHead ? chunk_size_ : kChunkHead) + more;
    if (need <= chunk_capacity_)
        return true;
    // The first size leaves 64 KiB above the limit: 4194304 + 65536 = 4259840 bytes by default. A
    // need of 5000000 then doubles it once, to 8519680.
    size_t capacity = chunk_capacity_ ? chunk_capacity_ : size_t(options_.chunk_bytes) + 65536;
    while (capacity < need)
        capacity *= 2;
    void* p = std::realloc(chunk_, capacity);
    if (!p)
        return false;
    chunk_ = static_cast<uint8_t*>(p);
    chunk_capacity_ = capacity;
    return true;
}

uint16_t Writer::addSchema(const std::string& name, const std::string& encoding, const std::string& data)
{
    schemas_.push_back({name, encoding, data, false});
    // The id is the size after the push, so id n sits at index n - 1 and 0 is left to mean a
    // channel without a schema.
    return uint16_t(schemas_.size());
}

uint16_t Writer::addChannel(uint16_t schema, const std::string& topic, const std::string& message_encoding,
                            const StringMap& metadata)
{
    Channel c;
    c.schema = schema;
    c.topic = topic;
    c.encoding = message_encoding;
    c.metadata = metadata;
    channels_.push_back(c);
    return uint16_t(channels_.size()); // ids from 1
}

void Writer::record(std::vector<uint8_t>& out, uint8_t op, const std::vector<uint8_t>& body)
{
    // The length leaves out the 9 bytes of opcode and length themselves. Records are appended, so
    // a caller can gather several in one vector.
    Bytes b{out};
    b.u8(op);
    b.u64(body.size());
    out.insert(out.end(), body.begin(), body.end());
}

void Writer::schemaRecord(std::vector<uint8_t>& out, uint16_t id)
{
    const Schema& s = schemas_[id - 1];
    std::vector<uint8_t> body;
    Bytes b{body};
    b.u16(id);
    b.str(s.name);
    b.str(s.encoding);
    b.str(s.data); // uint32 length-prefixed bytes, as a string
    record(out, kSchema, body);
}

void Writer::channelRecord(std::vector<uint8_t>& out, uint16_t id)
{
    const Channel& c = channels_[id - 1];
    std::vector<uint8_t> body;
    Bytes b{body};
    b.u16(id);
    b.u16(c.schema);
    b.str(c.topic);
    b.str(c.encoding);
    b.map(c.metadata);
    record(out, kChannel, body);
}

void Writer::writerLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // An empty queue here means stop_ was set. With jobs left the loop goes on, so a stop does
        // not cut the queue short.
        if (jobs_.empty())
            return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job has left jobs_ but is not written yet; without this flag drain would return too
        // early.
        busy_ = true;
        // After the first error later jobs are not written but still pass through, so their
        // buffers return to free_ and takeChunkBuffer and drain do not wait forever.
        const bool failed = async_error_ != 0;
        lock.unlock();
        const uint8_t* p = job.chunk ? job.chunk : job.bytes.data();
        size_t left = job.chunk ? job.size : job.bytes.size();
        int error = 0;
        while (left && !failed) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes becomes EIO, as retrying it could loop without end. A short write
            // is normal: p and left move on by n.
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            p += n;
            left -= size_t(n);
        }
        lock.lock();
        if (error && !async_error_)
            async_error_ = error;
        if (job.chunk)
            free_.push_back({job.chunk, job.capacity});
        busy_ = false;
        cv_.notify_all();
    }
}

void Writer::enqueue(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread never touches error_; its error is copied over under the lock, and an earlier
        // error is kept.
        if (async_error_ && !error_)
            error_ = async_error_;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

// Waits until everything queued is written.
void Writer::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    if (async_error_ && !error_)
        error_ = async_error_;
}

// A free chunk buffer for the next chunk, waiting for one to be written.
bool Writer::takeChunkBuffer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !free_.empty(); });
    chunk_ = free_.back().first;
    chunk_capacity_ = free_.back().second;
    free_.pop_back();
    if (async_error_ && !error_)
        error_ = async_error_;
    return true;
}

void Writer::flushOut()
{
    if (out_.empty())
        return;
    Job job;
    // The swap hands the bytes over without a copy and leaves out_ empty. The spare 4096 bytes let
    // a small record cross the kOutBlock mark without a reallocation.
    job.bytes.swap(out_);
    out_.reserve(kOutBlock + 4096);
    enqueue(std::move(job));
}

void Writer::putWithCrc(const void* data, size_t size, uint32_t crc)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
    if (out_.size() >= kOutBlock)
        flushOut();
    uint32_t& running = in_summary_ ? summary_crc_ : data_crc_;
    // crc32_combine needs only the two CRCs and the length of the second part, so the bytes are
    // not read here.
    running = uint32_t(::crc32_combine(running, crc, z_off_t(size)));
    offset_ += size;
}

void Writer::put(const void* data, size_t size) { putWithCrc(data, size, crcOf(0, data, size)); }

uint8_t* Writer::beginMessage(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                              uint64_t data_size)
{
    // A bad channel or size returns null without setting error_, so the writer stays usable. The
    // size cap keeps the sum below from wrapping.
    if (error_ || channel == 0 || channel > channels_.size() || data_size > SIZE_MAX / 2)
        return nullptr;
    const size_t record_size = 1 + 8 + 2 + 4 + 8 + 8 + size_t(data_size);
    // The chunk is closed before the message that would pass the limit: with a limit of 4096, 4000
    // bytes held and 100 bytes of data, 4000 + 131 is too much. An empty chunk takes a message of
    // any size.
    if (chunk_size_ > kChunkHead && chunk_size_ - kChunkHead + record_size > options_.chunk_bytes)
        closeChunk();
    // closeChunk may have picked up an error of the writer thread.
    if (error_)
        return nullptr;
    Channel& c = channels_[channel - 1];
    // `written` holds for the whole file, so these records go only into the first chunk that uses
    // them, the schema ahead of the channel that refers to it.
    if (!c.written) {
        std::vector<uint8_t> rec;
        if (c.schema && !schemas_[c.schema - 1].written)
            schemaRecord(rec, c.schema);
        channelRecord(rec, channel);
        if (!reserveChunk(rec.size())) {
            error_ = ENOMEM;
            return nullptr;
        }
        std::memcpy(chunk_ + chunk_size_, rec.data(), rec.size());
        chunk_size_ += rec.size();
        if (c.schema)
            schemas_[c.schema - 1].written = true;
        c.written = true;
    }
    if (!reserveChunk(record_size)) {
        error_ = ENOMEM;
        return nullptr;
    }
    // Taken only after both reserveChunk calls, since either may move the buffer.
    uint8_t* p = chunk_ + chunk_size_;
    // Offsets count from the first byte after the chunk's header, not from the start of the file.
    chunk_index_[channel].push_back({log_time, uint64_t(chunk_size_ - kChunkHead)});
    p[0] = kMessage;
    // For 10 bytes of data record_size is 41 and the length field 32.
    le(p + 1, record_size - 9, 8);
    le(p + 9, channel, 2);
    le(p + 11, sequence, 4);
    le(p + 15, log_time, 8);
    le(p + 23, publish_time, 8);
    chunk_size_ += record_size;
    // The first message sets both bounds; later ones may come in any time order.
    if (!chunk_has_message_ || log_time < chunk_start_)
        chunk_start_ = log_time;
    if (!chunk_has_message_ || log_time > chunk_end_)
        chunk_end_ = log_time;
    if (!message_count_ || log_time < start_time_)
        start_time_ = log_time;
    if (!message_count_ || log_time > end_time_)
        end_time_ = log_time;
    chunk_has_message_ = true;
    ++message_count_;
    ++c.messages;
    // The fixed fields take 1 + 8 + 2 + 4 + 8 + 8 = 31 bytes. The caller must fill all data_size
    // bytes, as they already count as part of the chunk.
    return p + 31;
}

// A part that is not taken only costs time, as closeChunk then reads its bytes. A CRC that is
// taken is not checked, so the bytes must match it and stay unchanged.
void Writer::knownCrc(const uint8_t* data, size_t size, uint32_t crc)
{
    const size_t at = size_t(data - chunk_);
    // Only parts of the chunk's records, in order, are taken.
    if (chunk_ && data >= chunk_ + kChunkHead && at + size <= chunk_size_ &&
        (known_.empty() || known_.back().at + known_.back().size <= at))
        known_.push_back({at, size, crc});
}

int Writer::addMessage(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time, const void* data,
                       size_t size)
{
    uint8_t* p = beginMessage(channel, sequence, log_time, publish_time, size);
    if (!p)
        return error_ ? error_ : EINVAL;
    if (size)
        std::memcpy(p, data, size);
    return 0;
}

void Writer::closeChunk()
{
    if (chunk_size_ <= kChunkHead || error_)
        return;
    const uint64_t records = chunk_size_ - kChunkHead;
    // The records' CRC, from the parts whose CRC is known and the rest.
    uint32_t records_crc = 0;
    size_t from = kChunkHead;
    // With 200 bytes in the buffer and a known part of 50 at 100, bytes 49 to 99 are read, the
    // part is combined, and bytes 150 to 199 are read after the loop.
    for (const KnownCrc& k : known_) {
        records_crc = crcOf(records_crc, chunk_ + from, k.at - from);
        records_crc = uint32_t(::crc32_combine(records_crc, k.crc, z_off_t(k.size)));
        from = k.at + k.size;
    }
    records_crc = crcOf(records_crc, chunk_ + from, chunk_size_ - from);
    known_.clear();
    uint8_t* h = chunk_;
    h[0] = kChunk;
    le(h + 1, kChunkHead - 9 + records, 8);
    le(h + 9, chunk_has_message_ ? chunk_start_ : 0, 8);
    le(h + 17, chunk_has_message_ ? chunk_end_ : 0, 8);
    le(h + 25, records, 8);
    le(h + 33, records_crc, 4);
    le(h + 37, 0, 4); // compression: "" (none)
    le(h + 41, records, 8);
    ChunkIndex index{};
    index.start_time = chunk_has_message_ ? chunk_start_ : 0;
    index.end_time = chunk_has_message_ ? chunk_end_ : 0;
    index.offset = offset_;
    index.length = chunk_size_;
    index.size = records;
    // The chunk's CRC within the data section's, from the records' own.
    const uint32_t head_crc = crcOf(0, h, kChunkHead);
    // What is in out_ precedes this chunk in the file, so it must be queued first.
    flushOut();
    const uint32_t chunk_crc = uint32_t(::crc32_combine(head_crc, records_crc, z_off_t(records)));
    data_crc_ = uint32_t(::crc32_combine(data_crc_, chunk_crc, z_off_t(chunk_size_)));
    offset_ += chunk_size_;
    Job job;
    job.chunk = chunk_;
    job.size = chunk_size_;
    job.capacity = chunk_capacity_;
    // The job owns the buffer from here on; takeChunkBuffer supplies another, waiting if none is
    // free.
    chunk_ = nullptr;
    enqueue(std::move(job));
    takeChunkBuffer();
    uint64_t index_start = offset_;
    std::vector<uint8_t> rec;
    for (const auto& entry : chunk_index_) {
        // offset_ stands still until the put below, so rec.size() accounts for the index records
        // already gathered.
        index.index_offsets.push_back({entry.first, offset_ + rec.size()});
        std::vector<uint8_t> body;
        Bytes b{body};
        b.u16(entry.first);
        // Each entry is a time and an offset, 8 bytes each.
        b.u32(uint32_t(entry.second.size() * 16));
        for (const auto& t : entry.second) {
            b.u64(t.first);
            b.u64(t.second);
        }
        record(rec, kMessageIndex, body);
    }
    put(rec.data(), rec.size());
    index.index_length = offset_ - index_start;
    chunk_indexes_.push_back(std::move(index));
    chunk_index_.clear();
    chunk_size_ = kChunkHead;
    chunk_has_message_ = false;
}

void Writer::addMetadata(const std::string& name, const StringMap& metadata) { metadata_.push_back({name, metadata}); }

int Writer::finish()
{
    if (fd_ < 0)
        return error_ ? error_ : EBADF;
    closeChunk();
    struct Indexed {
        uint64_t offset, length;
        std::string name;
    };
    std::vector<Indexed> metadata_index;
    for (const auto& m : metadata_) {
        std::vector<uint8_t> body, rec;
        Bytes b{body};
        b.str(m.first);
        b.map(m.second);
        record(rec, kMetadata, body);
        // The position must be noted before put moves offset_.
        metadata_index.push_back({offset_, rec.size(), m.first});
        put(rec.data(), rec.size());
    }
    {
        std::vector<uint8_t> body, rec;
        // Read before put, which adds this record to data_crc_ as well.
        Bytes{body}.u32(data_crc_); // the CRC of everything before this record
        record(rec, kDataEnd, body);
        put(rec.data(), rec.size());
    }

    // The summary, grouped by opcode, each group found by a summary offset.
    in_summary_ = true;
    const uint64_t summary_start = offset_;
    std::vector<std::pair<uint8_t, std::pair<uint64_t, uint64_t>>> groups;
    auto group = [&](uint8_t op, const std::vector<uint8_t>& records) {
        // An empty group gets no summary offset.
        if (records.empty())
            return;
        groups.push_back({op, {offset_, records.size()}});
        put(records.data(), records.size());
    };
    std::vector<uint8_t> rec;
    for (size_t i = 0; i < schemas_.size(); ++i)
        schemaRecord(rec, uint16_t(i + 1));
    group(kSchema, rec);
    rec.clear();
    for (size_t i = 0; i < channels_.size(); ++i)
        channelRecord(rec, uint16_t(i + 1));
    group(kChannel, rec);
    rec.clear();
    {
        std::vector<uint8_t> body, counts;
        Bytes b{body};
        b.u64(message_count_);
        b.u16(uint16_t(schemas_.size()));
        b.u32(uint32_t(channels_.size()));
        b.u32(0); // attachments
        b.u32(uint32_t(metadata_.size()));
        b.u32(uint32_t(chunk_indexes_.size()));
        b.u64(message_count_ ? start_time_ : 0);
        b.u64(message_count_ ? end_time_ : 0);
        Bytes c{counts};
        for (size_t i = 0; i < channels_.size(); ++i) {
            c.u16(uint16_t(i + 1));
            c.u64(channels_[i].messages);
        }
        b.u32(uint32_t(counts.size()));
        body.insert(body.end(), counts.begin(), counts.end());
        record(rec, kStatistics, body);
    }
    group(kStatistics, rec);
    rec.clear();
    for (const ChunkIndex& ci : chunk_indexes_) {
        std::vector<uint8_t> body;
        Bytes b{body};
        b.u64(ci.start_time);
        b.u64(ci.end_time);
        b.u64(ci.offset);
        b.u64(ci.length);
        // Each entry is a 2-byte channel id and an 8-byte offset.
        b.u32(uint32_t(ci.index_offsets.size() * 10));
        for (const auto& o : ci.index_offsets) {
            b.u16(o.first);
            b.u64(o.second);
        }
        b.u64(ci.index_length);
        b.str("");
        // Compressed and uncompressed size are equal because the records are stored as they are.
        b.u64(ci.size);
        b.u64(ci.size);
        record(rec, kChunkIndex, body);
    }
    group(kChunkIndex, rec);
    rec.clear();
    for (const Indexed& m : metadata_index) {
        std::vector<uint8_t> body;
        Bytes b{body};
        b.u64(m.offset);
        b.u64(m.length);
        b.str(m.name);
        record(rec, kMetadataIndex, body);
    }
    group(kMetadataIndex, rec);
    rec.clear();
    const uint64_t offsets_start = offset_;
    for (const auto& g : groups) {
        std::vector<uint8_t> body;
        Bytes b{body};
        b.u8(g.first);
        b.u64(g.second.first);
        b.u64(g.second.second);
        record(rec, kSummaryOffset, body);
    }
    put(rec.data(), rec.size());
    rec.clear();
    // The footer; its CRC covers the summary up to and with its own
    // offset fields.
    Bytes f{rec};
    f.u8(kFooter);
    // The length already counts the 4 CRC bytes, which are added by a separate put.
    f.u64(8 + 8 + 4);
    f.u64(summary_start);
    f.u64(offsets_start);
    put(rec.data(), rec.size());
    rec.clear();
    // Read only after the put above has added the offset fields to the CRC. f still appends to
    // rec, now empty.
    f.u32(summary_crc_);
    in_summary_ = false;
    put(rec.data(), rec.size());
    put(kMagic, sizeof kMagic);
    flushOut();
    drain();
    // Only after drain, as the thread writes to fd_ until then. Setting fd_ to -1 keeps the
    // destructor from closing it again.
    if (::close(fd_) != 0 && !error_)
        error_ = errno;
    fd_ = -1;
    return error_;
}

} // namespace corvida_mcap
