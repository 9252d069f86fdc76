// The recording writer behind the C functions of corvida/record.h.
//
// Records are built in place in one preallocated byte ring (header, bytes,
// padding), so a frame costs one copy. The writer thread writes the ring's
// filled part in large contiguous pwrite calls; producers never wait for
// it: a frame that does not fit is dropped and counted.
#ifndef CORVIDA_RECORDER_H
#define CORVIDA_RECORDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvida/record.h"

namespace corvida_record {

class Recorder {
  public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    int create(const char* path, const CorvidaRecorderOptions& options, std::string& error);
    int addInfo(const std::string& key, const void* value, uint32_t size);
    // `lent`: the frame is one of Corvida_takeFrame and the recorder owns it:
    // the writer thread copies its bytes into the record and gives it back
    // (so the producer makes no copy); a frame not queued is given back at
    // once.
    int addFrame(const CorvidaOutData& frame, const CorvidaRecordFrameInfo* info, CorvidaOutData* lent = nullptr);
    int addLoss(uint32_t cause, uint64_t count);
    int addSet(const CorvidaRecordingSet& set);
    uint64_t lastFrameNumber();
    void progress(CorvidaRecorderProgress& out);
    int close();

    // The described camera, for loss events and frame counters.
    void* camera = nullptr;
    uint64_t last_stats[8] = {};
    bool have_stats = false;
    std::map<std::string, int64_t> control_values;
    std::mutex camera_mutex;

  private:
    // Reserves `bytes` (a multiple of the alignment) of the ring; waits for
    // room when `wait`, else fails when there is none.
    uint8_t* reserve(uint64_t bytes, bool wait, std::unique_lock<std::mutex>& lock);
    void commit(uint64_t bytes, bool frame);
    void writerLoop();
    void failWrite(int error, uint64_t span_start, uint64_t written);
    bool writeAll(const uint8_t* data, uint64_t size, uint64_t offset, uint64_t& written, int& error);
    void writeEnd(uint32_t reason);
    void flushPendingLosses(std::unique_lock<std::mutex>& lock, bool wait);
    void grow(uint64_t capacity);
    void returnLent(); // gives back every lent frame still held (lock held)

  public:
    // Makes the queue hold at least four frames of `frame_bytes`.
    void holdFrames(uint64_t frame_bytes);

  private:
    int fd_ = -1;
    std::thread writer_;
    std::mutex producer_; // one producer at a time builds a record
    std::mutex mutex_;    // ring positions and counts
    std::condition_variable work_;
    std::condition_variable room_;
    uint8_t* ring_ = nullptr; // malloc'd: its pages are touched only when used
    uint64_t capacity_ = 0;
    uint64_t head_ = 0;          // bytes committed (monotonic)
    uint64_t reserved_ = 0;      // bytes reserved (>= head_)
    uint64_t tail_ = 0;          // bytes written (monotonic)
    uint64_t wrap_ = UINT64_MAX; // position where the unused end of the ring begins
    uint64_t file_offset_ = 0;   // bytes in the file
    uint64_t frames_in_ring_ = 0;
    bool closing_ = false;
    bool ended_ = false;
    int status_ = 0;
    int os_error_ = 0;
    uint64_t frames_queued_ = 0;
    uint64_t last_frame_number_ = CORVIDA_RECORD_NO_FRAME;
    uint64_t frames_written_ = 0;
    uint64_t frames_dropped_ = 0;
    uint64_t frames_lost_ = 0;
    uint64_t high_water_ = 0;
    // Lent frames whose bytes the writer still has to copy into their
    // records, in ring order: the record's ring position and the frame.
    struct LentFrame {
        uint64_t position;
        CorvidaOutData* frame;
    };
    std::deque<LentFrame> lent_;
    // Losses waiting for room in the ring, by cause.
    uint64_t pending_losses_[16] = {};
};

} // namespace corvida_record

struct CorvidaRecorder {
    corvida_record::Recorder recorder;
};

#endif // CORVIDA_RECORDER_H
