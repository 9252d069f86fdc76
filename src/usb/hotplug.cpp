// Arrival and removal events of camera boards: one watcher thread with a
// USB context of its own, fed by libusb's hotplug events or, where libusb
// has none (or when asked), by listing the bus periodically.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <libusb.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "camera/log.h"
#include "corvida/boards.h"
#include "usb/board_identity.h"
#include "usb/device_list.h"

namespace {

constexpr auto kScanInterval = std::chrono::milliseconds(500);
constexpr int kEventWaitMs = 100;
// A board that just arrived may not answer (or be accessible) at once: its
// identity is read again for this long before it is reported as it is.
constexpr auto kSettleTime = std::chrono::milliseconds(2000);
constexpr auto kSettleRetry = std::chrono::milliseconds(50);

struct Registration {
    int id = 0;
    uint32_t flags = 0;
    CorvidaHotplugCallback callback = nullptr;
    void* user = nullptr;
    bool enumerate_pending = false;
};

// Containers hold only types of this file, so that none of their template
// code is exported from the library.
struct QueuedEvent {
    libusb_device* device = nullptr; // referenced while queued
    bool arrived = false;
};
struct ListedDevice {
    libusb_device* device = nullptr;
};
struct RegistrationId {
    int value = 0;
};

struct PresentBoard {
    libusb_device* device = nullptr; // referenced while present
    CorvidaBoardIdentity identity{};
};

class Watcher {
  public:
    ~Watcher()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        registrations_.clear();
        stopAndJoin(lock);
    }

    int add(uint32_t flags, CorvidaHotplugCallback callback, void* user, int* id)
    {
        Registration registration;
        registration.flags = flags;
        registration.callback = callback;
        registration.user = user;
        registration.enumerate_pending = (flags & CORVIDA_HOTPLUG_ENUMERATE) != 0;
        std::unique_lock<std::mutex> lock(mutex_);
        // A watcher whose last registration withdrew from a callback is
        // ending: a callback keeps it running, any other caller waits for
        // its end and starts a new one.
        if (running_ && stop_ && std::this_thread::get_id() == watcher_id_) {
            stop_ = false;
        } else if (thread_.joinable() && (stop_ || !running_)) {
            lock.unlock();
            thread_.join();
            lock.lock();
        }
        registration.id = next_id_++;
        if (next_id_ <= 0)
            next_id_ = 1;
        // Set before any callback of this registration can run.
        *id = registration.id;
        registrations_.push_back(registration);
        scan_requested_ = scan_requested_ || (flags & CORVIDA_HOTPLUG_SCAN) != 0;
        if (!running_) {
            stop_ = false;
            context_ready_ = false;
            context_failed_ = false;
            running_ = true;
            try {
                thread_ = std::thread([this] { run(); });
            } catch (...) {
                running_ = false;
                registrations_.pop_back();
                *id = 0;
                return USB_CAMERA_OUT_OF_MEMORY_ERROR;
            }
            changed_.wait(lock, [this] { return context_ready_ || context_failed_; });
            if (context_failed_) {
                registrations_.pop_back();
                lock.unlock();
                thread_.join();
                *id = 0;
                return USB_CAMERA_NO_DEVICE_LIST_ERROR;
            }
        }
        wake();
        return USB_CAMERA_OK;
    }

    int remove(int id)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                  [id](const Registration& r) { return r.id == id; });
        if (found == registrations_.end())
            return USB_CAMERA_CONFIG_INVALID_ERROR;
        registrations_.erase(found);
        const bool on_watcher = std::this_thread::get_id() == watcher_id_;
        if (!on_watcher) // callbacks run one at a time, so only this one can be running
            changed_.wait(lock, [this, id] { return calling_ != id; });
        if (registrations_.empty()) {
            if (on_watcher) {
                stop_ = true; // the loop ends after this callback; the next add joins it
            } else {
                stopAndJoin(lock);
            }
        }
        return USB_CAMERA_OK;
    }

  private:
    void stopAndJoin(std::unique_lock<std::mutex>& lock)
    {
        stop_ = true;
        wake();
        if (thread_.joinable() && std::this_thread::get_id() != watcher_id_) {
            lock.unlock();
            thread_.join();
            lock.lock();
        }
    }

    // Called with mutex_ held.
    void wake()
    {
        if (context_ != nullptr && use_hotplug_)
            libusb_interrupt_event_handler(context_);
        changed_.notify_all();
    }

    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user)
    {
        // No I/O here (libusb forbids it in its callback): the device is
        // queued and identified on the watcher's loop.
        auto* self = static_cast<Watcher*>(user);
        libusb_ref_device(device);
        self->queued_.push_back(QueuedEvent{device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
        return 0;
    }

    void run()
    {
        watcher_id_ = std::this_thread::get_id();
        libusb_context* context = nullptr;
        const bool ok = libusb_init(&context) == LIBUSB_SUCCESS;
        // Named for the thread lists of debuggers and top (and tests); after
        // libusb's start, whose event thread would take the name too.
        pthread_setname_np(pthread_self(), "corvida-hotplug");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok) {
                context_failed_ = true;
                running_ = false;
                changed_.notify_all();
                return;
            }
            context_ = context;
            use_hotplug_ = !scan_requested_ && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
        }
        libusb_hotplug_callback_handle hotplug_handle = 0;
        if (use_hotplug_ && libusb_hotplug_register_callback(
                                context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                LIBUSB_HOTPLUG_MATCH_ANY, onHotplug, this, &hotplug_handle) != LIBUSB_SUCCESS) {
            corvida::logMessage(CORVIDA_LOG_INFO, "hotplug: libusb events unavailable, scanning the bus instead");
            use_hotplug_ = false;
        }
        // The boards attached now are known without events; registration
        // returns once they are.
        scan(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            context_ready_ = true;
            changed_.notify_all();
        }

        auto next_scan = std::chrono::steady_clock::now() + kScanInterval;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_)
                    break;
            }
            deliverEnumerations();
            if (use_hotplug_) {
                timeval wait{0, kEventWaitMs * 1000};
                libusb_handle_events_timeout_completed(context, &wait, nullptr);
                drainQueue();
                bool also_scan = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    also_scan = scan_requested_;
                }
                if (also_scan && std::chrono::steady_clock::now() >= next_scan) {
                    scan(true);
                    next_scan = std::chrono::steady_clock::now() + kScanInterval;
                }
            } else {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_until(lock, next_scan, [this] { return stop_ || enumerationsPending(); });
                if (stop_)
                    break;
                if (std::chrono::steady_clock::now() < next_scan)
                    continue;
                lock.unlock();
                scan(true);
                next_scan = std::chrono::steady_clock::now() + kScanInterval;
            }
        }

        if (use_hotplug_)
            libusb_hotplug_deregister_callback(context, hotplug_handle);
        for (const QueuedEvent& event : queued_)
            libusb_unref_device(event.device);
        queued_.clear();
        for (PresentBoard& board : present_)
            libusb_unref_device(board.device);
        present_.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            context_ = nullptr;
            running_ = false;
            watcher_id_ = std::thread::id();
        }
        libusb_exit(context);
    }

    bool enumerationsPending() const
    {
        return std::any_of(registrations_.begin(), registrations_.end(),
                           [](const Registration& r) { return r.enumerate_pending; });
    }

    static bool isCamera(libusb_device* device, libusb_device_descriptor& descriptor)
    {
        return libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS &&
               corvida::vendorMatches(0, descriptor.idVendor);
    }

    // Identifies a board that just came, retrying while it settles.
    static CorvidaBoardIdentity identify(libusb_device* device, const libusb_device_descriptor& descriptor)
    {
        CorvidaBoardIdentity identity{};
        const auto until = std::chrono::steady_clock::now() + kSettleTime;
        for (;;) {
            corvida::describeDevice(device, descriptor, identity);
            corvida::readIdentity(device, identity, false);
            if (identity.state == CORVIDA_BOARD_STATE_FREE || std::chrono::steady_clock::now() >= until ||
                identity.usb_error == LIBUSB_ERROR_NO_DEVICE)
                return identity;
            std::this_thread::sleep_for(kSettleRetry);
        }
    }

    void arrived(libusb_device* device, bool report)
    {
        for (const PresentBoard& board : present_)
            if (board.device == device)
                return;
        libusb_device_descriptor descriptor{};
        if (!isCamera(device, descriptor))
            return;
        PresentBoard board;
        board.device = libusb_ref_device(device);
        board.identity = identify(device, descriptor);
        present_.push_back(board);
        if (report)
            dispatch(CORVIDA_BOARD_ARRIVED, board.identity, 0);
    }

    void left(libusb_device* device)
    {
        auto found = std::find_if(present_.begin(), present_.end(),
                                  [device](const PresentBoard& board) { return board.device == device; });
        if (found == present_.end())
            return;
        PresentBoard board = *found;
        present_.erase(found);
        board.identity.state = CORVIDA_BOARD_STATE_GONE;
        board.identity.usb_error = 0;
        dispatch(CORVIDA_BOARD_LEFT, board.identity, 0);
        libusb_unref_device(board.device);
    }

    void drainQueue()
    {
        while (!queued_.empty()) {
            const QueuedEvent event = queued_.front();
            queued_.pop_front();
            if (event.arrived)
                arrived(event.device, true);
            else
                left(event.device);
            libusb_unref_device(event.device);
        }
    }

    // Lists the bus: boards not seen before arrive, boards no longer listed
    // leave (with report false the list only sets what is present).
    void scan(bool report)
    {
        libusb_device** devices = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &devices);
        if (count < 0)
            return;
        std::vector<ListedDevice> gone;
        for (const PresentBoard& board : present_)
            if (std::find(devices, devices + count, board.device) == devices + count)
                gone.push_back(ListedDevice{board.device});
        for (const ListedDevice& device : gone)
            left(device.device);
        for (ssize_t i = 0; i < count; ++i)
            arrived(devices[i], report);
        libusb_free_device_list(devices, 1);
    }

    void deliverEnumerations()
    {
        std::vector<RegistrationId> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Registration& registration : registrations_) {
                if (registration.enumerate_pending) {
                    registration.enumerate_pending = false;
                    waiting.push_back(RegistrationId{registration.id});
                }
            }
        }
        for (RegistrationId id : waiting)
            for (const PresentBoard& board : present_)
                dispatch(CORVIDA_BOARD_ARRIVED, board.identity, id.value);
    }

    // Calls the callbacks of every registration (or only of the one with id
    // `only`), one at a time, never one that was withdrawn before its turn:
    // each is looked up again under the lock just before its call.
    void dispatch(int event, const CorvidaBoardIdentity& identity, int only)
    {
        std::vector<RegistrationId> targets;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Registration& registration : registrations_)
                if (only == 0 || registration.id == only)
                    targets.push_back(RegistrationId{registration.id});
        }
        for (RegistrationId target : targets) {
            const int id = target.value;
            CorvidaHotplugCallback callback = nullptr;
            void* user = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                          [id](const Registration& r) { return r.id == id; });
                // An enumeration still to come reports this board itself.
                if (found == registrations_.end() || (only == 0 && found->enumerate_pending))
                    continue;
                callback = found->callback;
                user = found->user;
                calling_ = id;
            }
            const CorvidaBoardIdentity copy = identity;
            callback(event, &copy, user);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                calling_ = 0;
                changed_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Registration> registrations_;
    int next_id_ = 1;
    int calling_ = 0; // id whose callback runs now
    bool stop_ = false;
    bool running_ = false;
    bool scan_requested_ = false;
    bool context_ready_ = false;
    bool context_failed_ = false;
    std::thread thread_;
    std::atomic<std::thread::id> watcher_id_{};

    // Owned by the watcher thread (context_ and use_hotplug_ are written
    // under mutex_ before context_ready_ is announced).
    libusb_context* context_ = nullptr;
    bool use_hotplug_ = false;
    std::deque<QueuedEvent> queued_;
    std::vector<PresentBoard> present_;
};

Watcher& watcher()
{
    static Watcher instance;
    return instance;
}

} // namespace

extern "C" {

int Corvida_registerHotplug(uint32_t flags, CorvidaHotplugCallback callback, void* user, int* id)
{
    if (callback == nullptr || id == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return watcher().add(flags, callback, user, id);
}

int Corvida_deregisterHotplug(int id) { return watcher().remove(id); }

} // extern "C"
