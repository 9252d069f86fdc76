// The recording reader behind the C functions of corvida/record.h, also
// used directly by the fuzz target.
#ifndef CORVIDA_RECORDING_READER_H
#define CORVIDA_RECORDING_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "corvida/record.h"

namespace corvida_record {

class Reader {
  public:
    struct Info {
        std::string key;
        std::string value;
    };

    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // 0 or a CORVIDA_RECORD_* status with `error` saying why.
    int openFile(const char* path, std::string& error);
    int openMemory(const void* data, size_t size, std::string& error);
    // Opens a file for one pass over its records with nextRecord, reading
    // with pread and listing nothing: memory does not grow with the file.
    int openStream(const char* path, std::string& error);
    // The next whole record in file order (its header into h, its payload's
    // place and size), stepping over damage as the scan does; false at the
    // end.
    bool nextRecord(uint8_t* h, uint64_t& start, uint64_t& payload);

    const std::vector<CorvidaRecordingFrame>& frames() const { return frames_; }
    const std::vector<CorvidaRecordingLoss>& losses() const { return losses_; }
    const std::vector<Info>& infos() const { return infos_; }
    const std::vector<CorvidaRecordingSet>& sets() const { return sets_; }
    // A set record's fields and members; false when it is malformed.
    bool parseSet(const uint8_t* header, uint64_t start, uint64_t payload, CorvidaRecordingSet& set) const;
    uint64_t fileSize() const { return size_; }
    uint64_t position() const { return next_; }
    const Info* info(const std::string& key) const;
    void summary(CorvidaRecordingSummary& summary) const;
    uint64_t damagedBytes() const { return damaged_; }
    uint64_t damageOffset() const { return damage_offset_; }
    // The whole file in memory, or null when it is read with pread.
    const uint8_t* mapping() const { return map_; }
    bool readAt(uint64_t offset, void* buffer, size_t count) const;

  private:
    int scan(std::string& error);
    int checkFileHeader(std::string& error);
    void noteDamage(uint64_t at, uint64_t bytes);
    bool recordAt(uint64_t pos, uint8_t* header) const;
    bool takeRecord(const uint8_t* header, uint64_t start, uint64_t payload);
    void noteTime(int64_t host_time_ns);

    int fd_ = -1;
    const uint8_t* map_ = nullptr;
    bool owns_map_ = false;
    uint64_t size_ = 0;
    uint64_t next_ = 0; // where nextRecord looks next
    uint32_t version_ = 0;
    uint32_t end_ = CORVIDA_RECORD_END_NONE;
    uint64_t valid_bytes_ = 0;
    uint64_t damaged_ = 0;
    uint64_t damage_offset_ = 0;
    uint64_t image_bytes_ = 0;
    uint64_t frames_lost_ = 0;
    int64_t first_time_ = 0;
    int64_t last_time_ = 0;
    std::vector<CorvidaRecordingFrame> frames_;
    std::vector<CorvidaRecordingLoss> losses_;
    std::vector<Info> infos_;
    std::vector<CorvidaRecordingSet> sets_;
};

} // namespace corvida_record

#endif // CORVIDA_RECORDING_READER_H
