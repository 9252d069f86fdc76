/*
 * Drives one camera board for Python through the Corvida C library: opening it, reaching
 * registers, controls and user data, and delivering frames. Library calls are mostly serialised by
 * call_mutex_, which stays held during a frame wait, while state_mutex_ is held briefly so that a
 * stop, a close or a statistics query can get in meanwhile. A feeder thread pulls frames into the
 * library's queue, and nextFrame() takes them out; the two meet under feed_mutex_. The GIL is
 * released before call_mutex_ is waited for, because nextFrame() takes the GIL back while it holds
 * that lock. FrameIterator turns nextFrame() into a Python iteration.
 */
#include "camera.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <libusb.h>
#include <pybind11/stl.h>

#include "corvida/boards.h"

#include "boards.hpp"
#include "corvida/bringup.h"
#include "corvida/log.h"
#include "interruptible.hpp"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

namespace {

constexpr uint32_t kUserDataSize = 1024;
// One transfer's length is handed to the library as a uint8_t, so this must stay at 255 or less.
// Addresses go as uint16_t, which the 1024 bytes above fit easily.
constexpr uint32_t kUserDataChunk = 32;

// Register address and value widths in bits of an I2C mode, from the
// library's table (a mode outside it was refused before).
struct Widths {
    uint32_t address = 0, value = 0;
};
// The library's status is ignored here, so the mode must have passed i2cMode() first. With a mode
// the table lacks, the widths could stay 0 and checkFits() would accept nothing but the number 0.
Widths modeWidths(uint32_t mode)
{
    Widths widths;
    Corvida_registerWidths(mode, &widths.address, &widths.value);
    return widths;
}

// Accepts a number when nothing is left above its lowest bits. With 8 bits, 255 >> 8 is 0 and
// passes, while 256 >> 8 is 1 and is refused with the text "must be 0 to 255".
void checkFits(int64_t number, unsigned bits, const char* what)
{
    if (number < 0 || number >> bits != 0) {
        throw py::value_error(std::string(what) + " must be 0 to " + std::to_string((int64_t{1} << bits) - 1));
    }
}

void checkTimeout(const std::optional<double>& timeout)
{
    // Written as a negated "greater than 0" so that NaN is refused too: every comparison with NaN
    // is false. Infinity falls to isfinite(), and None passes as an endless wait.
    if (timeout && !(*timeout > 0 && std::isfinite(*timeout))) {
        throw py::value_error("timeout must be a positive number of seconds, or None to wait for ever");
    }
}

// The frame's time stamp as CLOCK_REALTIME nanoseconds, where the library
// can tell.
void setFrameTime(void* handle, Frame& frame)
{
#ifdef CORVIDA_PY_HAVE_STATS
    int64_t ns = 0;
    // A time stamp of 0 counts as no stamp. In that case, and when the library cannot convert the
    // stamp, time_ns keeps what it had.
    if (frame.timestamp != 0 && Corvida_timestampToRealtimeNs(handle, frame.timestamp, &ns) == 0) {
        frame.time_ns = ns;
    }
#else
    (void)handle;
    (void)frame;
#endif
}

// The stream's counter of a frame still queued in the library (released
// slots have none).
void setFrameCounter(void* handle, const CorvidaOutData* out, Frame& frame)
{
#ifdef CORVIDA_PY_HAVE_FRAME_COUNTER
    uint32_t counter = 0;
    if (Corvida_getFrameCounter(handle, out, &counter) == 0) {
        frame.counter = counter;
    }
#else
    (void)handle;
    (void)out;
    (void)frame;
#endif
}

} // namespace

// The new object takes over the open handle: close(), at the latest from the destructor, hands it
// to Corvida_close.
Camera::Camera(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

Camera::~Camera() { close(); }

// Opens a board from a given configuration file, or lets the library search for one that suits the
// board. The work runs inside runInterruptibly() and reports back through the captured locals. A
// failure becomes a StatusError with the file, line, key and section filled in.
std::shared_ptr<Camera> Camera::open(const std::optional<std::string>& given, uint32_t board,
                                     const std::optional<std::string>& serial)
{
    void* handle = nullptr;
    CorvidaBringupError error;
    std::memset(&error, 0, sizeof error);
    std::string path = given ? *given : std::string();
    std::string search_failure;
    int status = USB_CAMERA_OK;
    int os_error = 0;
    handle = runInterruptibly<void*>(
        [&]() -> void* {
            void* opened = nullptr;
            if (!given) {
                // The file is found first, so that the camera knows its path.
                CorvidaConfigMatch match;
                uint32_t index = 0;
                status = Corvida_findBoardConfig(board, serial ? serial->c_str() : nullptr, &match, &index);
                if (status != USB_CAMERA_OK) {
                    search_failure = match.reason;
                } else {
                    path = match.path;
                    // The search has already turned the serial number into a board index, so the
                    // open below goes by that index. The serial is passed on only when the caller
                    // named the file and no search took place.
                    board = index;
                }
            }
            if (status == USB_CAMERA_OK) {
                status = serial && given
                             ? Corvida_openConfigFileBySerial(&opened, path.c_str(), serial->c_str(), &error)
                             : Corvida_openConfigFile(&opened, path.c_str(), board, &error);
                // errno is the helper thread's own: taken here.
                os_error = status == CORVIDA_BRINGUP_FILE_ERROR ? errno : 0;
            }
            return opened;
        },
        [](void* opened) {
            if (opened != nullptr)
                Corvida_close(opened);
        });
    // The detail is taken from the most specific source there is: the reason of a failed search,
    // else the library's message, else the general text for the status.
    if (status != 0) {
        // The library's message names the file, the line and the item.
        std::string detail = !search_failure.empty()    ? search_failure
                             : error.message[0] != '\0' ? std::string(error.message)
                                                        : statusText(status);
        StatusError failure(status, "opening a camera", detail);
        failure.line = error.line;
        failure.key = error.key;
        failure.section = error.section;
        failure.os_error = os_error;
        failure.filename = path;
        throw failure;
    }
    return std::shared_ptr<Camera>(new Camera(handle, path));
}

// Runs f on the handle with the GIL released and call_mutex_ held. f must not touch Python objects
// unless it takes the GIL back, and must not use call() again, directly or through cfg() or
// i2cMode(): the mutex is not recursive and the thread would wait for itself.
template <class F> auto Camera::call(F&& f) -> decltype(f(static_cast<void*>(nullptr)))
{
    py::gil_scoped_release unlocked;
    return callReleased(std::forward<F>(f));
}

// For code that runs without the GIL already, such as the function setControl() gives to
// runInterruptibly(). The handle is tested only after the lock is taken, since close() may have
// cleared it while this thread waited.
template <class F> auto Camera::callReleased(F&& f) -> decltype(f(static_cast<void*>(nullptr)))
{
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (handle_ == nullptr) {
        throw py::value_error("the camera is closed");
    }
    return f(handle_);
}

// The caller must hold state_mutex_. capturing_ changes only under that lock and close() clears
// handle_ under it, so the handle is still open when the capture is ended here.
void Camera::interruptCaptureLocked()
{
    // The library lets a stop run while another thread waits in capture:
    // the capture returns and the stop completes once it has.
    if (capturing_) {
        Corvida_endCaptureImage(handle_);
    }
}

void Camera::close()
{
    // Called from the destructor too, so nothing may escape. Ending the
    // stream and releasing the board can take a while: other Python threads
    // run meanwhile, except while the interpreter shuts down.
    std::optional<py::gil_scoped_release> unlocked;
    // The guard is declared before the locks and therefore destroyed after them, so the GIL is
    // taken back only when both mutexes are free.
    if (PyGILState_Check() && !_Py_IsFinalizing()) {
        unlocked.emplace();
    }
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        // Set before waiting for call_mutex_: a nextFrame() in progress holds that lock, without a
        // time-out perhaps for ever. The flag and the interruption make it return, and a
        // nextFrame() that gets in first sees the flag and gives up.
        stop_requested_ = true;
        interruptCaptureLocked();
    }
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (handle_ != nullptr) {
        void* handle = handle_;
        if (streaming_) {
            Corvida_endCaptureImage(handle);
            streaming_ = false;
        }
        // The feeder uses the handle, so it must be joined before Corvida_close. Ending the stream
        // comes first because that ends the feeder's wait in the library.
        stopFeeder();
        {
            std::lock_guard<std::mutex> state(state_mutex_);
            // Cleared under state_mutex_ before the board is released. Methods that take only that
            // lock, such as statistics(), then either finish before this point or find the camera
            // closed.
            handle_ = nullptr;
        }
        Corvida_close(handle);
    }
    std::lock_guard<std::mutex> state(state_mutex_);
    stop_requested_ = false;
}

bool Camera::closed()
{
    std::lock_guard<std::mutex> state(state_mutex_);
    return handle_ == nullptr;
}

CorvidaCfg Camera::cfg()
{
    return call([](void* handle) {
        CorvidaCfg cfg = {};
        check(Corvida_getSensorCfg(handle, &cfg), "reading the camera configuration");
        return cfg;
    });
}

CameraInfo Camera::info()
{
    return call([](void* handle) {
        CameraInfo info;
        CorvidaCfg cfg = {};
        check(Corvida_getSensorCfg(handle, &cfg), "reading the camera configuration");
        info.device_type = cfg.usb_type;
        info.vendor_id = cfg.vendor_id;
        // The SDK identifies the board anew (firmware, board logic, serial).
        CorvidaBoardInfo board{};
        board.size = sizeof board;
        check(Corvida_getBoardInfo(handle, &board), "identifying the board");
        info.generation = board.generation;
        info.usb_speed = board.link;
        info.firmware = board.firmware;
        // Without a CPLD both fields stay unset, and an empty date is left unset rather than
        // passed on as an empty string.
        if (board.has_cpld) {
            info.cpld_version = board.cpld_version;
            if (board.cpld_date[0] != '\0') {
                info.cpld_date = std::string(board.cpld_date);
            }
        }
        info.serial = board.serial;
        return info;
    });
}

// Returns a mode that the library's table is known to hold: the caller's, or without one the
// configured mode. A bad argument is a ValueError, but a bad configured mode is a StatusError, as
// the caller did not supply it.
uint32_t Camera::i2cMode(std::optional<int> mode)
{
    if (mode) {
        if (*mode < 0 || Corvida_registerWidths(static_cast<uint32_t>(*mode), nullptr, nullptr) != USB_CAMERA_OK) {
            throw py::value_error("mode must be one of the I2C_MODE_* constants (0 to 4)");
        }
        return static_cast<uint32_t>(*mode);
    }
    // cfg() goes through call() and takes call_mutex_, which is why the register methods work out
    // the mode before their own call() and not inside it.
    uint32_t configured = cfg().i2c_mode;
    if (Corvida_registerWidths(configured, nullptr, nullptr) != USB_CAMERA_OK) {
        throw StatusError(USB_CAMERA_REGISTER_RANGE_ERROR, "register access",
                          "the configured I2C mode " + std::to_string(configured) + " is not one of 0 to 4");
    }
    return configured;
}

// The library checks the widths too; checked here first for Python's
// ValueError, and because the numbers come as 64-bit integers.
uint32_t Camera::readSensor(int64_t reg)
{
    // The number is checked while it still has 64 bits. The cast to uint32_t below would otherwise
    // turn 4294967296 into register 0.
    checkFits(reg, modeWidths(i2cMode(std::nullopt)).address, "register address");
    return call([&](void* handle) {
        uint32_t value = 0;
        check(Corvida_readRegister(handle, CORVIDA_I2C_CONFIGURED, CORVIDA_I2C_CONFIGURED, static_cast<uint32_t>(reg),
                                   &value),
              "reading a sensor register");
        return value;
    });
}

void Camera::writeSensor(int64_t reg, int64_t value)
{
    const Widths widths = modeWidths(i2cMode(std::nullopt));
    checkFits(reg, widths.address, "register address");
    checkFits(value, widths.value, "register value");
    call([&](void* handle) {
        check(Corvida_writeRegister(handle, CORVIDA_I2C_CONFIGURED, CORVIDA_I2C_CONFIGURED, static_cast<uint32_t>(reg),
                                    static_cast<uint32_t>(value)),
              "writing a sensor register");
    });
}

uint32_t Camera::readRegister(int64_t device, int64_t reg, std::optional<int> mode)
{
    const uint32_t m = i2cMode(mode);
    checkFits(device, 8, "I2C device address");
    checkFits(reg, modeWidths(m).address, "register address");
    return call([&](void* handle) {
        uint32_t value = 0;
        check(Corvida_readRegister(handle, static_cast<int>(m), static_cast<int>(device), static_cast<uint32_t>(reg),
                                   &value),
              "reading a register");
        return value;
    });
}

void Camera::writeRegister(int64_t device, int64_t reg, int64_t value, std::optional<int> mode)
{
    const uint32_t m = i2cMode(mode);
    const Widths widths = modeWidths(m);
    checkFits(device, 8, "I2C device address");
    checkFits(reg, widths.address, "register address");
    checkFits(value, widths.value, "register value");
    call([&](void* handle) {
        check(Corvida_writeRegister(handle, static_cast<int>(m), static_cast<int>(device), static_cast<uint32_t>(reg),
                                    static_cast<uint32_t>(value)),
              "writing a register");
    });
}

static void checkUserDataRange(int64_t address, int64_t length)
{
    // The length is compared with what remains after the address, so no sum can overflow. Address
    // 1000 with length 24 passes and with 25 is refused; address 1024 is accepted only with length
    // 0.
    if (address < 0 || length < 0 || address > kUserDataSize || length > kUserDataSize - address) {
        throw py::value_error("user data is " + std::to_string(kUserDataSize) +
                              " bytes: address and length must stay within it");
    }
}

py::bytes Camera::readUserData(int64_t address, int64_t length)
{
    checkUserDataRange(address, length);
    std::string data(static_cast<size_t>(length), '\0');
    // All the chunks go out within one call(), so no other call that takes call_mutex_ comes
    // between them. A length of 100 is read as 32, 32, 32 and 4 bytes. With length 0 nothing is
    // read, but a closed camera is still reported.
    call([&](void* handle) {
        for (int64_t done = 0; done < length; done += kUserDataChunk) {
            const int64_t n = std::min<int64_t>(kUserDataChunk, length - done);
            check(Corvida_readUserData(handle, static_cast<uint16_t>(address + done), static_cast<uint8_t>(n),
                                       reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(done)])),
                  "reading user data");
        }
    });
    return py::bytes(data);
}

void Camera::writeUserData(int64_t address, const std::string& data)
{
    checkUserDataRange(address, static_cast<int64_t>(data.size()));
    // Gives the library call a writable buffer of its own, as data is const and the call is handed
    // a plain uint8_t pointer.
    std::string copy = data;
    call([&](void* handle) {
        for (size_t done = 0; done < copy.size(); done += kUserDataChunk) {
            const size_t n = std::min<size_t>(kUserDataChunk, copy.size() - done);
            // A failure throws at once, and the chunks before it have already been written: the
            // write is not undone as a whole.
            check(Corvida_writeUserData(handle, static_cast<uint16_t>(address + done), static_cast<uint8_t>(n),
                                        reinterpret_cast<uint8_t*>(&copy[done])),
                  "writing user data");
        }
    });
}

std::vector<ControlInfo> Camera::controls()
{
    return call([](void* handle) {
        const Control* list = nullptr;
        uint32_t count = 0;
        check(Corvida_getControls(handle, &list, &count), "listing the controls");
        std::vector<ControlInfo> controls;
        for (uint32_t i = 0; i < count && list != nullptr; ++i) {
            const Control& c = list[i];
            // The names sit in fixed-size arrays. strnlen stops at the array's end, so a name that
            // fills its array without a closing NUL is still read correctly. The strings are
            // copied while the lock is held, and the result does not point into the library's
            // list.
            controls.push_back({std::string(c.ctrl_name, strnlen(c.ctrl_name, sizeof c.ctrl_name)),
                                std::string(c.func_name, strnlen(c.func_name, sizeof c.func_name)), c.min_value,
                                c.max_value, c.step, c.def_value});
        }
        return controls;
    });
}

int64_t Camera::setControl(const std::string& name, int64_t value)
{
    // The name reaches the library as a C string, which ends at the first NUL. Without this check
    // "gain\0x" would silently set the control "gain".
    if (name.find('\0') != std::string::npos) {
        throw py::value_error("a control name cannot hold a NUL character");
    }
    // A control's script may run up to its budget (5 s): Ctrl-C ends it.
    return runInterruptibly<int64_t>(
        [&] {
            return callReleased([&](void* handle) {
                // Starts as the requested value, which is what the caller gets back unless the
                // library stores another one here.
                int64_t applied = value;
                int status = Corvida_setCtrlByName(handle, name.c_str(), value, &applied);
                if (status == CORVIDA_BRINGUP_NO_CONTROL) {
                    throw StatusError(status, "setting control '" + name + "'",
                                      "the configuration has no control of that name");
                }
                check(status, ("setting control '" + name + "'").c_str());
                return applied;
            });
        },
        [](int64_t) {});
}

void Camera::start()
{
    call([this](void* handle) {
        // Starting a stream that already runs does nothing, so a second feeder is never started
        // beside the first.
        if (streaming_) {
            return;
        }
        int status = Corvida_beginCaptureImage(handle);
        if (status != 0) {
            // Transfers that went out before the failure stay in flight
            // until the stream is ended.
            Corvida_endCaptureImage(handle);
            throw StatusError(status, "starting the stream");
        }
        streaming_ = true;
        startFeeder(handle);
    });
}

// Works in two steps: under state_mutex_ it interrupts a running frame wait, then it waits for
// call_mutex_ and ends the stream. If the stream has ended by itself, only the feeder is left to
// be joined. A closed or idle camera is accepted without an error.
void Camera::stop()
{
    py::gil_scoped_release unlocked;
    {
        std::lock_guard<std::mutex> state(state_mutex_);
        stop_requested_ = true;
        interruptCaptureLocked();
    }
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (handle_ != nullptr && streaming_) {
        Corvida_endCaptureImage(handle_);
    }
    streaming_ = false;
    stopFeeder();
    std::lock_guard<std::mutex> state(state_mutex_);
    // Cleared only once the stream is down. Until then a nextFrame() that gets in returns without
    // a frame; afterwards the stopped stream itself ends it, unless the caller asked for
    // autostart.
    stop_requested_ = false;
}

// Reads the atomic without a lock, so the answer comes at once even while another thread waits for
// a frame.
bool Camera::streaming() { return streaming_.load(); }

// Ends the stream and then always throws, with the kind of failure that fits the cause. It must be
// called with call_mutex_ held, because it clears streaming_ and joins the feeder.
void Camera::streamEnded(void* handle, int cause, std::optional<double> timeout)
{
    // Every cause leaves the stream stopped, also a time-out.
    Corvida_endCaptureImage(handle);
    streaming_ = false;
    stopFeeder();
    if (cause == USB_CAMERA_NO_FRAME_YET) {
        char text[96];
        std::snprintf(text, sizeof text, "no frame within %g s; the stream has been stopped", timeout.value_or(0));
        throw StatusError(cause, "waiting for a frame", text, Failure::Timeout);
    }
    char why[320];
    Corvida_streamEndText(handle, cause, why, sizeof why);
    StatusError error(cause, "capturing", why,
                      cause == USB_CAMERA_UNPLUGGED_ERROR ? Failure::Disconnected : Failure::Status);
    if (cause == USB_CAMERA_FRAME_MISMATCH_ERROR) {
        CorvidaFrameMismatch mismatch = {};
        Corvida_getFrameMismatch(handle, &mismatch);
        error.received_size = mismatch.received_size;
        error.expected_size = mismatch.expected_size;
    }
    throw error;
}

// Returns the next frame, or nothing when the stream is not running and autostart is off, or when
// a stop was requested. Other endings throw through streamEnded(). The frame comes from waitFed(),
// is lent or copied, and its queue slot is then given back so that the feeder can go on.
std::optional<Frame> Camera::nextFrame(std::optional<double> timeout, bool autostart, bool copy, py::array* into)
{
    checkTimeout(timeout);
    // Rounded up so that a tiny time-out does not become 0: 0.0004 s gives 1 ms. None becomes -1,
    // which waitFed() takes as no limit, and very long times are capped at the largest int.
    const double limit_ms = timeout ? std::ceil(*timeout * 1000.0) : -1.0;
    const int timeout_ms = limit_ms >= 2147483647.0 ? 2147483647 : static_cast<int>(limit_ms);
    return call([&](void* handle) -> std::optional<Frame> {
        if (!streaming_) {
            if (!autostart) {
                return std::nullopt;
            }
            int status = Corvida_beginCaptureImage(handle);
            if (status != 0) {
                Corvida_endCaptureImage(handle);
                throw StatusError(status, "starting the stream");
            }
            streaming_ = true;
            startFeeder(handle);
        }
        {
            std::lock_guard<std::mutex> state(state_mutex_);
            // The flag is tested and capturing_ set under one hold of the lock. A stop therefore
            // either is seen here or finds capturing_ set and interrupts the wait; it cannot slip
            // in between.
            if (stop_requested_) {
                return std::nullopt;
            }
            capturing_ = true;
        }
        // The library's frame call: a frame, or the one cause there is none.
        CorvidaOutData* out = nullptr;
        const int result = waitFed(handle, &out, timeout_ms);
        bool stopped = false;
        {
            std::lock_guard<std::mutex> state(state_mutex_);
            capturing_ = false;
            stopped = stop_requested_;
        }
        // A frame that arrived is delivered even if a stop was requested meanwhile; the stop takes
        // effect on the next call.
        if (result == USB_CAMERA_OK) {
            std::optional<Frame> frame;
            CorvidaPixelLayout layout{};
            // Layout and counter are asked for before the frame leaves the queue, as both calls
            // work on the queued slot.
            const int layout_status = Corvida_frameLayout(handle, out, &layout);
            Frame counted; // the counter is known only while the frame is queued
            setFrameCounter(handle, out, counted);
            CorvidaOutData* lent = nullptr;
            // Without a copy when asked and frames can be lent; else a copy.
            if (!copy && into == nullptr && Corvida_takeFrame(handle, &lent) == 0) {
                py::gil_scoped_acquire gil;
                frame = viewFrame(*lent, layout_status, layout);
            } else {
                // Needed because the array is made or filled here. Taking the GIL with call_mutex_
                // held causes no deadlock, since call() and stop() let go of the GIL before they
                // wait for that mutex.
                py::gil_scoped_acquire gil;
                try {
                    frame = into != nullptr ? fillFrame(*out, layout_status, layout, *into)
                                            : copyFrame(*out, layout_status, layout);
                } catch (...) {
                    Corvida_del(handle); // a refused array does not stall the stream
                    frameTaken();
                    throw;
                }
            }
            frame->counter = counted.counter;
            // A lent frame has already been taken out of the queue. Deleting here as well would be
            // a second removal and could cost the next frame.
            if (lent == nullptr) {
                Corvida_del(handle);
            }
            frameTaken();
            setFrameTime(handle, *frame);
            return frame;
        }
        if (stopped) {
            return std::nullopt; // stop() from another thread ends the iteration
        }
        streamEnded(handle, result, timeout);
    });
}

void Camera::startFeeder(void* handle)
{
    // Assigning to a std::thread that is still joinable terminates the program, so a feeder that
    // ended by itself must be joined before the new one is stored.
    stopFeeder(); // one that ended by itself
    std::lock_guard<std::mutex> lock(feed_mutex_);
    feeding_ = true;
    feed_cause_ = USB_CAMERA_OK;
    feeder_ = std::thread([this, handle] { feed(handle); });
}

// The lock is dropped before the join because feed() needs it to see the flag and leave its loop.
// Without a feeder this does nothing, so it can be called at every end of the stream.
void Camera::stopFeeder()
{
    {
        std::lock_guard<std::mutex> lock(feed_mutex_);
        feeding_ = false;
    }
    taken_.notify_all();
    if (feeder_.joinable()) {
        feeder_.join(); // the stream's end has ended its wait
    }
}

void Camera::feed(void* handle)
{
    uint32_t num = 0, den = 1;
    // The period is den/num seconds: 30/1 gives 33333 µs and 60000/1001 gives 16683 µs. If the
    // rate is unknown or 0, 30 frames a second are assumed. The ull constant makes the product 64
    // bits wide.
    const auto period = Corvida_getFrameRate(handle, &num, &den) == USB_CAMERA_OK && num != 0
                            ? std::chrono::microseconds(1000000ull * den / num)
                            : std::chrono::microseconds(1000000 / 30);
    std::unique_lock<std::mutex> lock(feed_mutex_);
    while (feeding_) {
        // A full queue: the reader gets a frame time to take a frame before
        // more are taken in (a board that sends as fast as it is read waits
        // for it); after that the next frame is dropped and counted. A
        // reader waiting for the frame that just came goes first.
        taken_.wait_for(lock, period, [&] {
            const int queued = Corvida_availableImage(handle);
            return !feeding_ || (queued < CORVIDA_QUEUE_FRAMES && !(reader_waiting_ && queued > 0));
        });
        if (!feeding_) {
            break;
        }
        // The lock is free during the library's wait, so the reader can look at the queue and
        // stopFeeder() can clear the flag. The limit of 200 ms bounds how long a cleared flag goes
        // unnoticed.
        lock.unlock();
        const int result = Corvida_waitFrame(handle, nullptr, 200);
        lock.lock();
        if (result != USB_CAMERA_OK && result != USB_CAMERA_NO_FRAME_YET) {
            feed_cause_ = result; // the stream ended: the reader's frame call says why
            feeding_ = false;
        }
        fed_.notify_all();
    }
    // Also covers leaving by the break above, which skips the notification in the loop. A waiting
    // reader then learns at once that the feeder is gone.
    fed_.notify_all();
}

// The library's frame call while the feeder drives the stream: the oldest
// queued frame (the library's rule of which are usable), or why there is
// none.
int Camera::waitFed(void* handle, CorvidaOutData** frame, int timeout_ms)
{
    // Only used when timeout_ms is not negative; an endless wait never compares against it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::unique_lock<std::mutex> lock(feed_mutex_);
    reader_waiting_ = true;
    int result = USB_CAMERA_NO_FRAME_YET;
    for (;;) {
        if (Corvida_availableImage(handle) > 0 || !feeding_) {
            // Takes what has arrived; without a feeder (it ended) this is
            // also where the stream's end is told.
            lock.unlock();
            result = Corvida_waitFrame(handle, frame, 0);
            lock.lock();
            // No usable frame while the feeder still runs only means waiting on. Once the feeder
            // has ended nothing more will come, so the loop ends with whatever the library said.
            if (result != USB_CAMERA_NO_FRAME_YET || !feeding_) {
                // The feeder may have received the cause of the end itself. If the library now
                // reports just a missing frame, the cause kept by the feeder is returned instead
                // of a false time-out.
                if (result == USB_CAMERA_NO_FRAME_YET && feed_cause_ != USB_CAMERA_OK)
                    result = feed_cause_;
                break;
            }
        }
        // Tested after the queue, so a frame that is already there is returned even if the
        // deadline has passed.
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // Sleeps at most 200 ms at a time and then looks at the queue again. A time-out of 500 ms
        // is thus waited out in steps of up to 200, 200 and 100 ms if nothing wakes the reader.
        fed_.wait_until(lock, timeout_ms < 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(200)
                                             : std::min(deadline, std::chrono::steady_clock::now() +
                                                                      std::chrono::milliseconds(200)));
    }
    // The feeder holds back while a reader waits and a frame is queued, so clearing this changes
    // its condition, and it is woken to test it again.
    reader_waiting_ = false;
    lock.unlock();
    taken_.notify_all();
    return result;
}

// Called once a frame has left the queue, so that a feeder held back by a full queue need not sit
// out the rest of its frame period.
void Camera::frameTaken() { taken_.notify_all(); }

#ifdef CORVIDA_PY_HAVE_STATS
namespace {

CorvidaExposureState readExposureState(void* handle)
{
    CorvidaExposureState state = {};
    state.size = sizeof state;
    check(Corvida_getExposureState(handle, &state), "reading the exposure loop");
    return state;
}

} // namespace

// Takes state_mutex_ only, so it answers while another thread waits for a frame. The state is
// copied in the inner block, and the Python result is made after it, when the GIL is held again.
// One-shot and continuous mode both give the target level.
py::object Camera::autoExposure()
{
    CorvidaExposureState state;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (handle_ == nullptr) {
            throw py::value_error("the camera is closed");
        }
        state = readExposureState(handle_);
    }
    if (state.mode == CORVIDA_AE_OFF) {
        return py::bool_(false);
    }
    if (state.mode == CORVIDA_AE_LOCKED) {
        return py::str("locked");
    }
    return py::float_(state.target);
}

void exposureSetting(const py::object& value, uint32_t& mode, double& target)
{
    // False/None off, True the default target, a number the target,
    // "continuous", "locked", "one-shot".
    mode = CORVIDA_AE_CONTINUOUS;
    target = 0;
    // Booleans are sorted out before numbers because Python's bool is a kind of int: True would
    // otherwise be read as the target 1.0 and refused.
    if (value.is_none() || (py::isinstance<py::bool_>(value) && !value.cast<bool>())) {
        mode = CORVIDA_AE_OFF;
    } else if (py::isinstance<py::bool_>(value)) {
        mode = CORVIDA_AE_CONTINUOUS;
    } else if (py::isinstance<py::str>(value)) {
        const std::string name = value.cast<std::string>();
        if (name == "locked") {
            mode = CORVIDA_AE_LOCKED;
        } else if (name == "one-shot") {
            mode = CORVIDA_AE_ONE_SHOT;
        } else if (name == "continuous") {
            mode = CORVIDA_AE_CONTINUOUS;
        } else {
            throw py::value_error("auto_exposure is False, True, a target level, 'continuous', 'locked' or "
                                  "'one-shot'");
        }
    } else if (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value)) {
        target = value.cast<double>();
        // The negated form refuses NaN as well. The integer 1 and percentages such as 50 are out
        // of range.
        if (!(target >= 0.01 && target <= 0.99)) {
            throw py::value_error("the exposure target is a fraction of full scale, 0.01 to 0.99");
        }
    } else {
        throw py::type_error("auto_exposure is False, True, a target level or a mode name");
    }
}

void Camera::setAutoExposure(const py::object& value)
{
    uint32_t mode = 0;
    double target = 0;
    // Reads Python objects, so it must come before the GIL is released.
    exposureSetting(value, mode, target);
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (handle_ == nullptr) {
        throw py::value_error("the camera is closed");
    }
    check(Corvida_setAutoExposureTarget(handle_, mode, target), "starting the exposure loop");
}

py::dict Camera::exposureState()
{
    CorvidaExposureState state;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (handle_ == nullptr) {
            throw py::value_error("the camera is closed");
        }
        state = readExposureState(handle_);
    }
    py::dict d;
    d["mode"] = Corvida_exposureModeName(state.mode);
    d["converged"] = (state.flags & CORVIDA_AE_CONVERGED) != 0;
    py::list limits;
    const std::pair<uint32_t, const char*> kLimits[] = {{CORVIDA_AE_EXPOSURE_AT_MAX, "exposure at maximum"},
                                                        {CORVIDA_AE_EXPOSURE_AT_MIN, "exposure at minimum"},
                                                        {CORVIDA_AE_GAIN_AT_MAX, "gain at maximum"},
                                                        {CORVIDA_AE_GAIN_AT_MIN, "gain at floor"}};
    // The flags are independent bits, so several names can be listed at once, for example when
    // both exposure and gain are at their maximum.
    for (const auto& [flag, name] : kLimits) {
        if (state.flags & flag) {
            limits.append(name);
        }
    }
    d["limits"] = limits;
    d["exposure"] = state.exposure;
    d["gain"] = (state.flags & CORVIDA_AE_HAS_GAIN) ? py::object(py::int_(state.gain)) : py::none();
    d["level"] = state.level;
    d["target"] = state.target;
    d["frames"] = state.frames;
    d["changes"] = state.changes;
    d["status"] = state.status == 0 ? py::object(py::none()) : py::object(py::str(Corvida_statusName(state.status)));
    return d;
}

CorvidaStats Camera::statistics()
{
    py::gil_scoped_release unlocked;
    // The state lock keeps the handle valid without waiting for a capture.
    std::lock_guard<std::mutex> state(state_mutex_);
    if (handle_ == nullptr) {
        throw py::value_error("the camera is closed");
    }
    CorvidaStats stats = {};
    stats.size = sizeof stats;
    check(Corvida_getStats(handle_, &stats), "reading the statistics");
    return stats;
}

void Camera::resetStatistics()
{
    // Goes through call() and so, unlike statistics(), waits until a frame call in another thread
    // has returned.
    call([](void* handle) { check(Corvida_resetStats(handle), "resetting the statistics"); });
}
#endif

void Camera::setTriggerMode(bool on)
{
    call([&](void* handle) {
        check(Corvida_setMode(handle, on ? 1 : 0), on ? "entering trigger mode" : "leaving trigger mode");
        // Recorded only after the board accepted the change, because singleFrame() chooses the
        // unit of its time-out by this flag.
        trigger_mode_ = on;
    });
}

void Camera::trigger()
{
    call([](void* handle) { check(Corvida_softTrigger(handle), "triggering a frame"); });
}

Frame Camera::singleFrame(double timeout)
{
    checkTimeout(timeout);
    return call([&](void* handle) {
        if (streaming_) {
            throw py::value_error("single_frame() takes a frame while the stream is stopped; call stop() first");
        }
        // Trigger mode counts the time-out in milliseconds, continuous mode
        // in processor clock ticks.
        const double units = trigger_mode_ ? timeout * 1000.0 : timeout * static_cast<double>(CLOCKS_PER_SEC);
        // Half a second is 500 in trigger mode and, with POSIX's 1000000 ticks a second, 500000 in
        // continuous mode. The result is kept from 1 to the largest int, so a tiny time-out does
        // not become 0.
        const int limit = units >= 2147483647.0 ? 2147483647 : std::max(1, static_cast<int>(units));
        CorvidaOutData* out = nullptr;
        int status = Corvida_getSingleFrame(handle, &out, limit);
        // Both statuses are reported as a time-out; other failures go through check() with their
        // own text.
        if (status == USB_CAMERA_QUEUE_EMPTY_ERROR || status == USB_CAMERA_TRANSFER_FAILED_ERROR) {
            throw StatusError(status, "taking a single frame", "no frame arrived in time", Failure::Timeout);
        }
        check(status, "taking a single frame");
        if (out == nullptr) {
            throw StatusError(USB_CAMERA_QUEUE_EMPTY_ERROR, "taking a single frame");
        }
        CorvidaPixelLayout layout{};
        const int layout_status = Corvida_frameLayout(handle, out, &layout);
        py::gil_scoped_acquire gil;
        Frame frame = copyFrame(*out, layout_status, layout);
        setFrameCounter(handle, out, frame);
        setFrameTime(handle, frame);
        return frame;
    });
}

FrameIterator::FrameIterator(std::shared_ptr<Camera> camera, std::optional<uint64_t> count,
                             std::optional<double> timeout, bool copy)
    : camera_(std::move(camera)), remaining_(count), timeout_(timeout), copy_(copy)
{
    // Checked here so that a bad time-out is reported when the iterator is made, not at the first
    // frame.
    checkTimeout(timeout);
}

FrameIterator::~FrameIterator()
{
    // An exception that leaves a destructor terminates the program, so a failing stop is swallowed
    // here.
    try {
        close();
    } catch (...) {
    }
}

Frame FrameIterator::next()
{
    // A count of 0 ends the iteration before any stream is started. With a count of 3, the fourth
    // call arrives here, stops the stream if this iterator started it, and ends.
    if (done_ || (remaining_ && *remaining_ == 0)) {
        close();
        throw py::stop_iteration();
    }
    // Only the first frame may start the stream: once it runs, a stop from
    // another thread ends the iteration.
    const bool first = !started_;
    if (first) {
        started_ = true;
        // Remembers whether the stream was idle, so that close() leaves alone a stream that was
        // already running.
        started_stream_ = !camera_->streaming();
    }
    std::optional<Frame> frame;
    try {
        frame = camera_->nextFrame(timeout_, first, copy_);
    } catch (...) {
        // After an error the iterator is finished: a further call ends the iteration instead of
        // waiting for another frame.
        done_ = true;
        throw;
    }
    if (!frame) {
        close();
        throw py::stop_iteration();
    }
    if (remaining_) {
        --*remaining_;
    }
    return std::move(*frame);
}

void FrameIterator::close()
{
    done_ = true;
    if (started_stream_) {
        // Cleared before stopping, so that a repeated close(), such as the destructor's, cannot
        // stop a stream that was started later by someone else.
        started_stream_ = false;
        if (!camera_->closed()) {
            camera_->stop();
        }
    }
}

} // namespace corvida_py
