// Long calls into the SDK that Ctrl-C must reach while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <pybind11/pybind11.h>

#include "corvida/controller.h"

namespace corvida_py {

// Runs work, which may take long (a bring-up's pauses, a control's script),
// on a helper thread while this one keeps watching for signals, so that
// Ctrl-C raises KeyboardInterrupt within a fraction of a second: Python's
// own handler only marks the signal, and it is acted on when the thread
// returns to Python. On a signal the SDK's interrupt ends the work (its
// scripts and waits), which is waited for before the exception is raised;
// discard(result) undoes what the work made. Called with the GIL held.
template <class Result, class Work, class Discard> Result runInterruptibly(Work work, Discard discard)
{
    namespace py = pybind11;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    Result result{};
    std::exception_ptr failure;
    auto run = [&] {
        try {
            result = work();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    };
    std::thread worker;
    {
        py::gil_scoped_release unlocked;
        try {
            worker = std::thread(run);
        } catch (const std::system_error&) {
            run(); // no thread to be had: without the watch
        }
    }
    bool interrupted = false;
    while (worker.joinable()) {
        {
            py::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lock(mutex);
            if (finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
                lock.unlock();
                worker.join();
                break;
            }
        }
        // Again at every turn once interrupted: work that begins after an
        // interrupt (the next board of a group) would not see that one.
        if (interrupted || PyErr_CheckSignals() != 0) {
            interrupted = true;
            Corvida_interruptScripts();
        }
    }
    if (interrupted) {
        if (!failure)
            discard(result);
        throw py::error_already_set();
    }
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

} // namespace corvida_py
