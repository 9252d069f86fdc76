// Waiting for a board, and for a board to open: the one loop behind the
// tool's --wait and the element's reopening after an unplug.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bringup/board_choice.h"
#include "bringup/bringup_error.h"
#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/controller.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRetry = std::chrono::milliseconds(500);
constexpr auto kPoll = std::chrono::milliseconds(50); // how soon an interrupt or stop is seen

// Arrivals seen by the library's watcher thread, registered before the
// first look so that none in between is missed; without the watcher the
// retries alone find the board.
class Watch {
  public:
    explicit Watch(const CorvidaBoardWait* wait)
        : wait_(wait != nullptr ? *wait : CorvidaBoardWait{-1, Corvida_interruptMark(), nullptr, nullptr}),
          deadline_(Clock::now() + std::chrono::milliseconds(std::max(wait_.timeout_ms, 0)))
    {
        watching_ = Corvida_registerHotplug(0, &Watch::callback, this, &id_) == USB_CAMERA_OK;
    }
    ~Watch()
    {
        if (watching_)
            Corvida_deregisterHotplug(id_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Taken before each look: an arrival after it ends the next pause.
    void look()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_ = arrivals_;
    }
    bool timedOut() const { return wait_.timeout_ms >= 0 && Clock::now() >= deadline_; }
    // Pauses until a board arrives, the retry interval or the time-out
    // passes, or the wait is stopped; false when it was stopped.
    bool pause()
    {
        const Clock::time_point retry =
            wait_.timeout_ms >= 0 ? std::min(deadline_, Clock::now() + kRetry) : Clock::now() + kRetry;
        std::unique_lock<std::mutex> lock(mutex_);
        while (arrivals_ == seen_ && !stopped() && Clock::now() < retry)
            changed_.wait_for(lock, kPoll);
        return !stopped();
    }

  private:
    bool stopped() const
    {
        return Corvida_interruptedSince(wait_.interrupt_mark) != 0 || (wait_.stop && wait_.stop(wait_.user) != 0);
    }
    static void callback(int event, const CorvidaBoardIdentity*, void* user)
    {
        if (event != CORVIDA_BOARD_ARRIVED)
            return;
        auto* self = static_cast<Watch*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            ++self->arrivals_;
        }
        self->changed_.notify_all();
    }

    const CorvidaBoardWait wait_;
    const Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned arrivals_ = 0;
    unsigned seen_ = 0;
    int id_ = 0;
    bool watching_ = false;
};

// The chosen board's index when it is on the bus, -1 when not, or a status.
int present(const char* serial, uint32_t board_index)
{
    if (serial != nullptr) {
        int found = -1;
        const int status = corvida::findSerial(serial, found);
        return status == USB_CAMERA_OK ? found : status;
    }
    const int count = Corvida_scan(nullptr);
    if (CORVIDA_IS_STATUS(count))
        return count;
    if (board_index == CORVIDA_BRINGUP_ANY_BOARD)
        return count > 0 ? 0 : -1;
    return board_index < uint32_t(count) ? int(board_index) : -1;
}

} // namespace

extern "C" int Corvida_waitForBoard(const char* serial, uint32_t board_index, const CorvidaBoardWait* wait)
{
    Watch watch(wait);
    for (;;) {
        watch.look();
        const int found = present(serial, board_index);
        if (found >= 0)
            return found;
        if (watch.timedOut())
            return CORVIDA_BRINGUP_NO_BOARD;
        if (!watch.pause())
            return CORVIDA_BRINGUP_INTERRUPTED;
    }
}

extern "C" int Corvida_openConfigFileWaiting(void** handle, const char* path, uint32_t board_index, const char* serial,
                                             uint32_t flags, const CorvidaBoardWait* wait, CorvidaBringupError* error)
{
    Watch watch(wait);
    for (;;) {
        watch.look();
        const int status = Corvida_openConfigFileEx(handle, path, board_index, serial, flags, error);
        if (!corvida_board_not_ready(status) || watch.timedOut())
            return status;
        if (!watch.pause()) {
            if (error != nullptr)
                *error = CorvidaBringupError{};
            return corvida::failWith(error, CORVIDA_BRINGUP_INTERRUPTED, "%s",
                                     "the wait for the board was interrupted");
        }
    }
}
