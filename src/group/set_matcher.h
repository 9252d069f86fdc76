// Frame-set matching: which camera's oldest frame to release, and when the
// oldest frames of all cameras form a set. Pure logic over host times.
#ifndef CORVIDA_SRC_GROUP_SET_MATCHER_H
#define CORVIDA_SRC_GROUP_SET_MATCHER_H

#include <cstdint>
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

// The frame period of one stream, from the times of its consecutive frames.
// A gap of more than 1.5 periods (a frame lost) or a step back is ignored.
class PeriodEstimate {
  public:
    void observe(int64_t time_ns);
    // Seeds the estimate from two frames still queued.
    void seed(int64_t first_ns, int64_t second_ns);
    int64_t period() const { return period_; }
    void restart() { have_last_ = false; }

  private:
    void add(int64_t delta);
    int64_t period_ = 0;
    int64_t last_ = 0;
    int long_runs_ = 0;
    bool have_last_ = false;
};

} // namespace corvida::group

#endif
