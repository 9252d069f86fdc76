// Board clock to host time: a per-camera model of offset and drift, kept up
// to date by the clock synchronisations. Pure arithmetic, no USB.
#ifndef CORVIDA_SRC_DECODE_CLOCK_MODEL_H
#define CORVIDA_SRC_DECODE_CLOCK_MODEL_H

#include <cstdint>
#include <deque>

namespace corvida {

// All times are 100 ns ticks since 1601 (host file time and board clock).
class ClockModel {
  public:
    enum class Behaviour { Unknown, Steps, Free };

    // One synchronisation: the host clock before and after the board's
    // reading arrived (read_ok false: no reading), and the host time handed
    // to the board afterwards (sent_ok false: not delivered).
    void addSync(int64_t host_before, int64_t host_after, bool read_ok, int64_t board, int64_t sent, bool sent_ok);

    bool valid() const { return have_ref_; }
    // Host time of a board clock reading.
    int64_t toHost(int64_t board) const;
    // Board clock minus host time at the last reading (positive: ahead).
    int64_t offset() const { return last_offset_; }
    double driftPpm() const { return (rate_ - 1.0) * 1e6; }
    Behaviour behaviour() const { return behaviour_; }
    uint32_t syncs() const { return syncs_; }

  private:
    struct Point {
        int64_t host;
        int64_t board;
        int64_t round_trip = 0; // host time the reading took to arrive
    };
    void fitFree();

    bool have_ref_ = false;
    int64_t ref_host_ = 0;
    int64_t ref_board_ = 0;
    double rate_ = 1.0; // board ticks per host tick
    int64_t last_offset_ = 0;
    Behaviour behaviour_ = Behaviour::Unknown;
    uint32_t syncs_ = 0;
    bool have_prev_ = false;
    Point prev_{};
    int64_t prev_sent_ = 0;
    bool prev_sent_ok_ = false;
    uint32_t step_rates_ = 0;
    std::deque<Point> free_points_; // readings of a clock that runs free
};

} // namespace corvida

#endif
