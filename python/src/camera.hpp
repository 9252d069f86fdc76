// An open camera as Python sees it.
//
// Locking: every call on the camera runs with the GIL released and the
// camera's call lock held, so calls from several Python threads are
// serialised as the library requires. Only stopping reaches into a wait for
// a frame that another thread is in, which the library allows. The call lock is never waited for while holding the
// GIL, so a thread holding it may take the GIL to build Python objects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "corvida/corvida.h"
#include "frame.hpp"

namespace corvida_py {

struct CameraInfo {
    uint32_t device_type = 0; // 1..4
    uint32_t generation = 0;  // board generation 1..3
    uint32_t usb_speed = 0;   // link speed class: 2 = USB 2, 3 = USB 3
    std::string firmware;     // "3.20", "" when the board did not say
    std::optional<uint32_t> cpld_version;
    std::optional<std::string> cpld_date; // "2022-01-01"
    uint16_t vendor_id = 0;
    std::string serial;
};

struct ControlInfo {
    std::string name;
    std::string function;
    int64_t minimum = 0;
    int64_t maximum = 0;
    int32_t step = 0;
    int64_t default_value = 0;
};

// The exposure loop's mode (CORVIDA_AE_*) and target (0: keep) from a
// Python value: False/None, True, a target level, "continuous", "locked" or
// "one-shot"; raises ValueError or TypeError otherwise.
void exposureSetting(const pybind11::object& value, uint32_t& mode, double& target);

class Camera {
  public:
    // Opens board `board` (or the board with serial number `serial`) and
    // configures it from the file at path; without a path, from the board's
    // own file on the configuration search path (board
    // CORVIDA_BRINGUP_ANY_BOARD: the first free board that has one).
    static std::shared_ptr<Camera> open(const std::optional<std::string>& path, uint32_t board,
                                        const std::optional<std::string>& serial);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Ends the stream and releases the board; later calls do nothing.
    void close();
    bool closed();
    const std::string& configPath() const { return path_; }

    CameraInfo info();
    CorvidaCfg cfg();

    uint32_t readSensor(int64_t reg);
    void writeSensor(int64_t reg, int64_t value);
    uint32_t readRegister(int64_t device, int64_t reg, std::optional<int> mode);
    void writeRegister(int64_t device, int64_t reg, int64_t value, std::optional<int> mode);
    pybind11::bytes readUserData(int64_t address, int64_t length);
    void writeUserData(int64_t address, const std::string& data);

    std::vector<ControlInfo> controls();
    int64_t setControl(const std::string& name, int64_t value);

    void start();
    void stop();
    bool streaming();
    // The next frame; nullopt when the stream was stopped (by stop() on
    // another thread, or it was not running and autostart is false).
    // copy false: the arrays view the library's frame memory (a frame taken
    // from the queue, see Corvida_takeFrame); into: the bytes go into that
    // array instead of a new one.
    std::optional<Frame> nextFrame(std::optional<double> timeout, bool autostart, bool copy = true,
                                   pybind11::array* into = nullptr);

#ifdef CORVIDA_PY_HAVE_STATS
    // Safe while another thread waits for frames.
    CorvidaStats statistics();
    void resetStatistics();
#endif

    // The exposure loop (corvida/exposure.h): False when off, the target
    // while it runs, "locked" when locked. Safe while another thread waits
    // for frames (the loop runs in that wait).
    pybind11::object autoExposure();
    void setAutoExposure(const pybind11::object& value);
    pybind11::dict exposureState();

    void setTriggerMode(bool on);
    bool triggerMode() const { return trigger_mode_; }
    void trigger();
    Frame singleFrame(double timeout);

  private:
    Camera(void* handle, std::string path);

    // Runs f(handle) with the GIL released and the call lock held; throws
    // ValueError when the camera is closed.
    template <class F> auto call(F&& f) -> decltype(f(static_cast<void*>(nullptr)));
    // The same on a thread that does not hold the GIL.
    template <class F> auto callReleased(F&& f) -> decltype(f(static_cast<void*>(nullptr)));

    // Ends a capture that another thread waits in; state_mutex_ held.
    void interruptCaptureLocked();
    uint32_t i2cMode(std::optional<int> mode);
    // Ends the stream and throws the exception of the cause the frame call named.
    [[noreturn]] void streamEnded(void* handle, int cause, std::optional<double> timeout);

    void* handle_;
    std::string path_;
    bool trigger_mode_ = false;

    // Serialises calls. handle_ changes only with both locks held, so either
    // one keeps it valid.
    std::mutex call_mutex_;
    std::atomic<bool> streaming_{false};

    // Shared with stop() while a wait for a frame runs.
    std::mutex state_mutex_;
    bool capturing_ = false;
    bool stop_requested_ = false;

    // While the stream runs, a thread of the module takes frames in as they
    // arrive, so that a program that is slow between frames (Python code on
    // the one thread that reads them) loses frames in the library's queue,
    // counted, never unseen in the board's memory. The reading thread takes
    // them from the queue.
    void startFeeder(void* handle);
    void stopFeeder(); // after the stream was ended
    void feed(void* handle);
    int waitFed(void* handle, CorvidaOutData** frame, int timeout_ms);
    void frameTaken();
    std::thread feeder_;
    std::mutex feed_mutex_;
    std::condition_variable fed_;   // a frame ended on the stream, or the feeder ended
    std::condition_variable taken_; // the reader took a frame, or stopped waiting
    bool feeding_ = false;          // the feeder runs (under feed_mutex_)
    bool reader_waiting_ = false;   // the reader waits for a frame (under feed_mutex_)
    int feed_cause_ = 0;            // why the feeder ended (under feed_mutex_)
};

// Iterates over frames; stops the stream at the end when it started it.
class FrameIterator {
  public:
    FrameIterator(std::shared_ptr<Camera> camera, std::optional<uint64_t> count, std::optional<double> timeout,
                  bool copy = true);
    ~FrameIterator();
    Frame next();
    void close();

  private:
    std::shared_ptr<Camera> camera_;
    std::optional<uint64_t> remaining_;
    std::optional<double> timeout_;
    bool copy_ = true;
    bool started_ = false;
    bool started_stream_ = false;
    bool done_ = false;
};

void bindCamera(pybind11::module_& module);

} // namespace corvida_py
