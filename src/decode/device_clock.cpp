// Device clock synchronisation: the board's own clock reading (0xB0) is
// handed back to it together with the host file time (0xB1).
#include <cstring>

#include "camera/camera_units.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/host_clock.h"
#include "usb/board_protocol.h"

namespace {

constexpr uint8_t kReadDeviceClock = 0xB0;
constexpr uint8_t kSyncDeviceClock = 0xB1;
constexpr uint32_t kDeviceClockReplySize = 24;
constexpr uint32_t kSyncPayloadSize = 16;
constexpr int64_t kSyncInterval = 10000000; // one second in 100 ns ticks

} // namespace

void VxUsbCameraLib::syncTimer(bool force)
{
    const int64_t now = corvida::hostClockTicks();
    if (!force && now - last_sync_time <= kSyncInterval)
        return;
    last_sync_time = now;

    UsbCameraLib& camera = *this;
    uint8_t reply[kDeviceClockReplySize] = {};
    uint32_t transferred = 0;
    // The host clock around the reading places it for the clock model.
    uint64_t before = 0;
    corvida::hostFileTime(&before);
    // The board gets zeros in place of its clock when the read fails; the
    // synchronisation is sent either way.
    const bool read_ok = camera.SendVRCommand(kReadDeviceClock, corvida::kToHost, 0, 0, kDeviceClockReplySize, reply,
                                              &transferred) == USB_CAMERA_OK;
    if (!read_ok)
        std::memset(reply, 0, sizeof reply);

    uint8_t payload[kSyncPayloadSize] = {};
    std::memcpy(payload, reply, 8);
    uint64_t file_time = 0;
    corvida::hostFileTime(&file_time);
    for (int i = 0; i < 8; ++i)
        payload[8 + i] = static_cast<uint8_t>(file_time >> (8 * i));
    const bool sent_ok = camera.SendVRCommand(kSyncDeviceClock, corvida::kToDevice, 0, 0, kSyncPayloadSize, payload,
                                              &transferred) == USB_CAMERA_OK;

    uint64_t reading = 0;
    for (int i = 7; i >= 0; --i)
        reading = reading << 8 | reply[i];
    units->clock.addSync(static_cast<int64_t>(before), static_cast<int64_t>(file_time), read_ok,
                         static_cast<int64_t>(reading), static_cast<int64_t>(file_time), sent_ok);
}
