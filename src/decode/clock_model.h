// Board clock to host time: a per-camera model of offset and drift, kept up
// to date by the clock synchronisations. Pure arithmetic, no USB.
#ifndef CORVIDA_SRC_DECODE_CLOCK_MODEL_H
#define CORVIDA_SRC_DECODE_CLOCK_MODEL_H

#include <cstdint>
#include <deque>
#include <mutex>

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
    // Board clock minus host time at the last reading (positive: ahead), as
    // the model places that reading: one reading that took long to arrive
    // (a busy host) would be off by up to half its round trip.
    int64_t offset() const { return last_offset_; }
    double driftPpm() const { return (rate_ - 1.0) * 1e6; }
    Behaviour behaviour() const { return behaviour_; }
    uint32_t syncs() const { return syncs_; }

  private:
    struct Point {
        int64_t x;
        int64_t y;
        int64_t round_trip; // host time the reading took to arrive
    };
    // A line through the points (quick readings only): slope and the point
    // of the means. False with fewer than two or too little spread in x.
    struct Line {
        double slope = 1.0;
        double spread = 0; // RMS of x about its mean
        int64_t x = 0;
        int64_t y = 0;
        bool sloped = false;
    };
    static Line fit(const std::deque<Point>& points, double min_spread);

    bool have_ref_ = false;
    int64_t ref_host_ = 0;
    int64_t ref_board_ = 0;
    double rate_ = 1.0; // board ticks per host tick
    int64_t last_offset_ = 0;
    int64_t last_board_ = 0; // the last reading
    bool have_reading_ = false;
    Behaviour behaviour_ = Behaviour::Unknown;
    uint32_t syncs_ = 0;
    // The last synchronisation: the host time handed over (and whether it
    // arrived), for the stepping model.
    int64_t last_sent_ = 0;
    bool have_sent_ = false;
    // Both models are kept; the one that predicted the readings better
    // (error averages) is used.
    std::deque<Point> free_points_; // (host, board): a clock that runs on
    std::deque<Point> step_points_; // (interval since handed over, offset): a clock that steps
    double free_rate_ = 1.0;
    int64_t free_host_ = 0, free_board_ = 0;
    bool have_free_ = false;
    double step_rate_ = 1.0;   // see the stepping model: kept at 1
    int64_t step_latency_ = 0; // time the request that sets the clock takes to reach the board
    bool have_step_ = false;
    double free_error_ = 0, step_error_ = 0;
    uint32_t judged_ = 0;
};

// A camera's clock model, fed by the capture thread's synchronisations and
// read by any thread.
class SharedClockModel {
  public:
    struct Figures {
        uint32_t syncs = 0;
        bool free_running = false;
        int64_t offset = 0; // ticks, see ClockModel::offset
        double drift_ppm = 0;
    };

    void addSync(int64_t host_before, int64_t host_after, bool read_ok, int64_t board, int64_t sent, bool sent_ok)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        model_.addSync(host_before, host_after, read_ok, board, sent, sent_ok);
    }
    // The host time of a board clock reading; false while there is no model.
    bool toHost(int64_t board, int64_t& host) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!model_.valid())
            return false;
        host = model_.toHost(board);
        return true;
    }
    Figures figures() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Figures out;
        out.syncs = model_.syncs();
        out.free_running = model_.behaviour() == ClockModel::Behaviour::Free;
        out.offset = model_.offset();
        out.drift_ppm = model_.driftPpm();
        return out;
    }

  private:
    mutable std::mutex mutex_;
    ClockModel model_;
};

} // namespace corvida

#endif
