// An MCAP writer (MCAP format version 0): chunked and indexed output in one
// sequential pass. Messages go into chunks of about `chunk_bytes`; after
// each chunk come its message index records; at the end the data end
// record, the summary (schemas, channels, statistics, chunk indexes,
// metadata indexes), the summary offsets and the footer. Every check sum
// of the format is filled: chunk CRCs, the data section CRC, the summary
// CRC. Chunks are stored uncompressed.
//
// Memory is one chunk's records and message index, a few dozen bytes per
// chunk, and the metadata records (held until the end), whatever the
// number of messages. Only the C library, POSIX and zlib (its CRC-32).
#ifndef CORVIDA_MCAP_WRITER_H
#define CORVIDA_MCAP_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvida_mcap {

enum Opcode : uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kStatistics = 0x0B,
    kMetadata = 0x0C,
    kMetadataIndex = 0x0D,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

using StringMap = std::vector<std::pair<std::string, std::string>>;

// Little-endian record fields, appended to a byte vector.
struct Bytes {
    std::vector<uint8_t>& out;
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void str(const std::string& s);
    void map(const StringMap& m);
};

class Writer {
  public:
    struct Options {
        uint64_t chunk_bytes = 4u << 20; // a chunk is closed when its records reach this
        std::string profile = "ros2";
        std::string library = "corvida";
    };

    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Writes to fd (taken: closed by finish or the destructor). 0 or an
    // errno.
    int open(int fd, const Options& options);

    // Registers a schema / channel; written into the chunk before their
    // first message, and into the summary. Ids from 1.
    uint16_t addSchema(const std::string& name, const std::string& encoding, const std::string& data);
    uint16_t addChannel(uint16_t schema, const std::string& topic, const std::string& message_encoding,
                        const StringMap& metadata);

    // Starts a message of data_size bytes on channel and returns where its
    // bytes go (valid until the next call on the writer); null after an
    // error.
    uint8_t* beginMessage(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                          uint64_t data_size);
    // Says that the `size` bytes at `data`, inside the message just begun,
    // have the CRC-32 `crc` (computed by the caller while the bytes were
    // still in its cache): the chunk's CRC is then combined from it
    // instead of reading them again.
    void knownCrc(const uint8_t* data, size_t size, uint32_t crc);
    // A message whose bytes are given.
    int addMessage(uint16_t channel, uint32_t sequence, uint64_t log_time, uint64_t publish_time, const void* data,
                   size_t size);
    // A metadata record, written after the last chunk (metadata records
    // may not be inside chunks) and indexed in the summary.
    void addMetadata(const std::string& name, const StringMap& metadata);

    // Closes the last chunk and writes the summary and the footer; then
    // closes the file. 0 or the first errno of any write.
    int finish();

    int error() const { return error_; }
    uint64_t bytesWritten() const { return offset_; }
    uint64_t messages() const { return message_count_; }
    uint64_t chunks() const { return chunk_indexes_.size(); }

  private:
    struct Schema {
        std::string name, encoding, data;
        bool written = false;
    };
    struct Channel {
        uint16_t schema;
        std::string topic, encoding;
        StringMap metadata;
        bool written = false;
        uint64_t messages = 0;
    };
    struct ChunkIndex {
        uint64_t start_time, end_time, offset, length;
        std::vector<std::pair<uint16_t, uint64_t>> index_offsets;
        uint64_t index_length, size;
    };

    void put(const void* data, size_t size);
    void putWithCrc(const void* data, size_t size, uint32_t crc);
    void flushOut();
    // Parts of the open chunk's buffer whose CRC is known, in order.
    struct KnownCrc {
        size_t at, size;
        uint32_t crc;
    };
    std::vector<KnownCrc> known_;
    // Writes go in order through a queue to a thread of their own, so that
    // the next chunk fills while the last ones are written. A chunk's
    // buffer comes back to the pool when it is written; at most
    // kChunkBuffers are in use.
    struct Job {
        uint8_t* chunk = nullptr; // a chunk buffer of the pool (capacity in `capacity`), or
        size_t size = 0, capacity = 0;
        std::vector<uint8_t> bytes; // small records
    };
    void enqueue(Job job);
    void writerLoop();
    void drain();
    bool takeChunkBuffer();
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::pair<uint8_t*, size_t>> free_; // chunk buffers and their capacity
    bool busy_ = false;
    bool stop_ = false;
    int async_error_ = 0; // of the writer thread, taken by the main thread under mutex_
    void closeChunk();
    void record(std::vector<uint8_t>& out, uint8_t op, const std::vector<uint8_t>& body);
    void schemaRecord(std::vector<uint8_t>& out, uint16_t id);
    void channelRecord(std::vector<uint8_t>& out, uint16_t id);

    int fd_ = -1;
    int error_ = 0;
    Options options_;
    uint64_t offset_ = 0;   // bytes in the file
    uint32_t data_crc_ = 0; // CRC of the data section so far
    bool in_summary_ = false;
    uint32_t summary_crc_ = 0;
    std::vector<uint8_t> out_; // small records before they are written
    std::vector<Schema> schemas_;
    std::vector<Channel> channels_;
    // The open chunk: room for the chunk's own header, then its records.
    // malloc'd and grown by hand: message bytes are never zeroed first.
    uint8_t* chunk_ = nullptr;
    size_t chunk_size_ = 0, chunk_capacity_ = 0;
    bool reserveChunk(size_t more);
    uint64_t chunk_start_ = 0, chunk_end_ = 0;
    bool chunk_has_message_ = false;
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> chunk_index_;
    std::vector<ChunkIndex> chunk_indexes_;
    std::vector<std::pair<std::string, StringMap>> metadata_;
    uint64_t message_count_ = 0;
    uint64_t start_time_ = 0, end_time_ = 0;
};

} // namespace corvida_mcap

#endif // CORVIDA_MCAP_WRITER_H
