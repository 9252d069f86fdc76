// Shared helpers of the camera access tests: a camera opened through the C
// entry points on a testbed of virtual boards, private state of the camera
// object, and views of the board trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "camera.h"
#include "camera_access.h"
#include "corvida/UsbCameraLib.hpp"
#include "corvida_sim/virtual_board.hpp"

namespace usbtest {

using corvida::sim::BoardConfig;
using corvida::sim::TraceEvent;

// A valid configuration: 640 x 480, one byte per pixel.
inline CorvidaCfg defaultCfg()
{
    CorvidaCfg cfg{};
    cfg.width = 640;
    cfg.height = 480;
    cfg.bytes_per_pixel = 1;
    cfg.bits_per_pixel = 8;
    cfg.i2c_address = 0x10;
    return cfg;
}

// Every request with this code stalls.
inline corvida::sim::ControlFault stallOf(uint8_t request)
{
    corvida::sim::ControlFault fault;
    fault.request = request;
    fault.kind = corvida::sim::ControlFault::Kind::Stall;
    return fault;
}

inline BoardConfig boardWith(uint16_t vendor_id, uint16_t product_id)
{
    BoardConfig config;
    config.vendor_id = vendor_id;
    config.product_id = product_id;
    return config;
}

// Open file descriptors of this process of the kinds that a USB context or
// a device handle that is not released keeps: device connections (sockets on
// the virtual bus, device nodes on a real one) and libusb's timers. Pipes and
// event descriptors are left out: the virtual bus's worker threads open and
// drop those on their own schedule, which made exact counts flaky on busy
// machines.
inline int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) <= 0)
                continue;
            const std::string kind(target);
            if (kind.rfind("socket:", 0) == 0 || kind.rfind("/dev/bus/usb/", 0) == 0 || kind == "anon_inode:[timerfd]")
                ++count;
        }
        closedir(dir);
    }
    return count;
}

// What the descriptors are, for the failure message.
inline std::string describeDescriptors()
{
    std::string out;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0)
                out += std::string(entry->d_name) + " -> " + target + "\n";
        }
        closedir(dir);
    }
    return out;
}

// Each live libusb context holds one timer descriptor; nothing else here
// uses them.
inline int liveUsbContexts()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:[timerfd]")
                ++count;
        }
        closedir(dir);
    }
    return count;
}

// The first use of libusb on the virtual bus sets up state of the bus that
// stays for the process; counts taken after a warm-up scan show leaks only.
inline int descriptorsAfterWarmUp()
{
    Corvida_scan(nullptr);
    return openDescriptors();
}

// The virtual bus closes its end of a device connection asynchronously, and
// slowly on a loaded machine: waits up to ten seconds for the count to come
// back to `expected`.
inline int descriptorsSettleTo(int expected)
{
    int now = openDescriptors();
    for (int i = 0; i < 1000 && now != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = openDescriptors();
    }
    return now;
}

inline std::vector<TraceEvent> controls(const corvida::sim::Testbed& bed, int board = 0)
{
    return bed.trace(board, TraceEvent::Kind::Control);
}

inline std::vector<TraceEvent> controlsWithRequest(const corvida::sim::Testbed& bed, uint8_t request, int board = 0)
{
    std::vector<TraceEvent> found;
    for (const TraceEvent& event : controls(bed, board))
        if (event.request == request)
            found.push_back(event);
    return found;
}

inline int countKind(const corvida::sim::Testbed& bed, int board, TraceEvent::Kind kind)
{
    return static_cast<int>(bed.trace(board, kind).size());
}

// The board learns of a close asynchronously; waits up to two seconds for it.
inline bool closedSoon(const corvida::sim::Board& board)
{
    for (int i = 0; i < 200 && board.is_open(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !board.is_open();
}

// A camera of defaultCfg() unless told otherwise.
class Camera : public corvida_test::Camera {
  public:
    explicit Camera(CorvidaCfg cfg = defaultCfg(), uint32_t index = 0) : corvida_test::Camera(cfg, index) {}
};

} // namespace usbtest
