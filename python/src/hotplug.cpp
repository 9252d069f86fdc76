/*
 * Lets Python wait for camera boards being plugged in and removed. The library calls onEvent,
 * which appends to a queue under a mutex and wakes next(), where the Python thread waits with the
 * GIL released. close() marks the watch closed, empties the queue and withdraws the registration,
 * after which waiting calls return nothing and iteration ends. The mutex guards the queue, the
 * registration id and the closed flag.
 */
#include "hotplug.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "boards.hpp"
#include "corvida/boards.h"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

namespace {

struct BoardEvent {
    std::string kind; // "arrived" or "left"
    BoardInfo board;
};

// One hotplug registration. The library's watcher thread only queues
// events; Python code runs on the thread that iterates, never on the
// watcher, so no callback ever needs the GIL.
class BoardWatch {
  public:
    explicit BoardWatch(bool existing)
    {
        // The queue and mutex are initialised before this body runs, so onEvent can use them as
        // soon as the library knows this object. The library keeps the address, so the watch must
        // not move while it is registered. If registration fails the destructor does not run.
        const int status =
            Corvida_registerHotplug(existing ? CORVIDA_HOTPLUG_ENUMERATE : 0, &BoardWatch::onEvent, this, &id_);
        if (status != USB_CAMERA_OK) {
            throw StatusError(status, "watching for camera boards");
        }
    }
    ~BoardWatch() { close(); }
    BoardWatch(const BoardWatch&) = delete;
    BoardWatch& operator=(const BoardWatch&) = delete;

    void close()
    {
        int id = 0;
        {
            // Taking the id and leaving 0 behind under the lock means that one caller alone
            // withdraws the registration; a second close(), or the destructor after it, finds 0
            // and skips that step.
            std::lock_guard<std::mutex> lock(mutex_);
            id = id_;
            id_ = 0;
            closed_ = true;
            events_.clear();
            changed_.notify_all();
        }
        // The mutex is already free here, and must be: the call waits for a running onEvent, which
        // may itself be waiting for that mutex.
        if (id != 0) {
            // Waits for a callback that is running: it must not need the GIL.
            py::gil_scoped_release unlocked;
            Corvida_deregisterHotplug(id);
        }
    }

    bool closed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // The next event, waiting up to timeout seconds (None: for ever) with
    // the GIL released; None when the time ran out or the watch was closed.
    std::optional<BoardEvent> next(std::optional<double> timeout)
    {
        // One deadline is fixed at the start, so the slices below do not stretch the total wait. A
        // timeout of 0 still hands over an event that is already queued.
        const auto deadline = timeout ? std::chrono::steady_clock::now() +
                                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(*timeout))
                                      : std::chrono::steady_clock::time_point::max();
        for (;;) {
            {
                // On leaving this block the mutex is unlocked before the GIL is taken back, so
                // this thread does not hold the mutex while it waits for the GIL.
                py::gil_scoped_release unlocked;
                std::unique_lock<std::mutex> lock(mutex_);
                // Short slices, so that Ctrl-C reaches Python promptly.
                auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                // The condition is tested before sleeping, so an event queued earlier is not
                // missed. With a timeout of 0.25 s and no event the waits end at about 100, 200
                // and 250 ms.
                changed_.wait_until(lock, std::min(slice, deadline), [&] { return !events_.empty() || closed_; });
                // The queue is looked at before the deadline, so an event that arrives just as
                // time runs out is still delivered.
                if (!events_.empty()) {
                    BoardEvent event = events_.front();
                    events_.pop_front();
                    return event;
                }
                if (closed_ || std::chrono::steady_clock::now() >= deadline) {
                    return std::nullopt;
                }
            }
            // Signal handlers are Python code and need the GIL, hence the check between slices. An
            // exception raised by one, such as KeyboardInterrupt, ends the wait.
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
        }
    }

  private:
    static void onEvent(int event, const CorvidaBoardIdentity* board, void* user)
    {
        auto* self = static_cast<BoardWatch*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // close() sets the flag before it deregisters, so a callback may still arrive in between;
        // its event would have no reader.
        if (self->closed_) {
            return; // being withdrawn
        }
        self->events_.push_back(BoardEvent{event == CORVIDA_BOARD_ARRIVED ? "arrived" : "left", boardInfo(*board)});
        self->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<BoardEvent> events_;
    // 0 means that there is no registration to withdraw.
    int id_ = 0;
    bool closed_ = false;
};

} // namespace

void bindHotplug(py::module_& module)
{
    py::class_<BoardEvent>(module, "BoardEvent", "A camera board arrived on the bus or left it.")
        .def_readonly("kind", &BoardEvent::kind, "'arrived' or 'left'.")
        .def_readonly("board", &BoardEvent::board,
                      "The board (a Board; a removal names it as its arrival did, with state 'gone').")
        .def("__repr__", [](const BoardEvent& e) {
            return "<corvida.BoardEvent " + e.kind + " " + e.board.serial + " at " + e.board.port + ">";
        });
    py::class_<BoardWatch>(module, "BoardWatch",
                           "Arrivals and removals of camera boards, in the order they happened. Iterate over it "
                           "(each step waits for the next event), or call next_event(timeout). Use it as a "
                           "context manager, or call close().")
        .def("next_event", &BoardWatch::next, py::arg("timeout") = py::none(),
             "The next BoardEvent, waiting up to timeout seconds (None: until one comes); None when the time ran "
             "out or the watch is closed.")
        .def("close", &BoardWatch::close, "Stops watching; events not yet taken are dropped.")
        .def_property_readonly("closed", &BoardWatch::closed)
        .def(
            "__iter__", [](BoardWatch& w) -> BoardWatch& { return w; }, py::return_value_policy::reference_internal)
        .def("__next__",
             [](BoardWatch& w) {
                 // Without a timeout, nothing comes back only when the watch is closed, so a for
                 // loop ends on close() and not on a quiet bus.
                 std::optional<BoardEvent> event = w.next(std::nullopt);
                 if (!event) {
                     throw py::stop_iteration();
                 }
                 return *event;
             })
        .def(
            "__enter__", [](BoardWatch& w) -> BoardWatch& { return w; }, py::return_value_policy::reference_internal)
        .def("__exit__", [](BoardWatch& w, py::args) { w.close(); });
    // The watch is created on the heap and handed over by pointer, because it can be neither
    // copied nor moved.
    module.def(
        "watch_boards", [](bool existing) { return std::make_unique<BoardWatch>(existing); },
        py::arg("existing") = true,
        "Watches for camera boards that arrive and leave. existing: report the boards attached now as "
        "arrivals first. Returns a BoardWatch.");
}

} // namespace corvida_py
