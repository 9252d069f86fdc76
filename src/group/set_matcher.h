// Frame-set matching: which camera's oldest frame to release, and when the
// oldest frames of all cameras form a set. Pure logic over host times.
#ifndef CORVIDA_SRC_GROUP_SET_MATCHER_H
#define CORVIDA_SRC_GROUP_SET_MATCHER_H

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace corvida::group {

// The next thing the set call does with the cameras' oldest frames.
struct MatchStep {
    enum class Kind {
        Wait, // camera has no frame yet
        Drop, // camera's oldest frame can have no partner: release it as unmatched
        Emit, // the oldest frames form a set
    };
    Kind kind = Kind::Wait;
    uint32_t camera = 0;
};

// Continuous streams. heads[c] is the host time of camera c's oldest frame.
// A frame older than the newest head minus the tolerance can have no
// partner: that camera's later frames are all newer than its head. The
// oldest such frame goes first.
MatchStep matchByTime(const std::vector<std::optional<int64_t>>& heads, int64_t tolerance_ns);

// Trigger mode. keys[c] is the trigger the oldest frame of camera c answers.
// Frames of the lowest trigger are released as unmatched unless every
// camera has one.
MatchStep matchByTrigger(const std::vector<std::optional<uint64_t>>& keys);

// The frame period of one stream, from the times of its frames. With the
// stream's frame counter (marker-delimited streams) it is the time between
// the first and the last frame of a window over the frames between them,
// whatever was lost or came in bursts; without one, the median of the
// intervals between consecutive frames.
class PeriodEstimate {
  public:
    // counter: the stream's 16-bit frame counter, or -1 when it has none.
    void observe(int64_t time_ns, int32_t counter = -1);
    // Seeds the estimate from two frames still queued, `positions` apart in
    // the queue (the counters, when known, say how many frames lay between).
    void seed(int64_t first_ns, int64_t second_ns, int32_t first_counter = -1, int32_t second_counter = -1,
              int positions = 1);
    int64_t period() const { return period_; }
    void restart();

  private:
    struct Sample {
        int64_t time;
        int64_t frame; // unwrapped counter, or -1
    };
    void update();
    std::deque<Sample> window_;
    int64_t period_ = 0;
    int64_t last_counter_ = -1;
    int64_t unwrapped_ = 0;
};

} // namespace corvida::group

#endif
