// Trigger and single-frame modes: the CPLD's trigger mode (registers 3, 8
// and 9 of I2C device 0x46), single frames on request and shot().
#include "corvida/UsbCameraLib.hpp"
#include "decode/host_clock.h"
#include "usb/board_protocol.h"

#include <libusb.h>

#include <ctime>
#include <mutex>

namespace {

// Oldest CPLD that has the trigger mode: version above 22, built after
// 2018-08-16 (year * 1000 + month * 100 + day).
constexpr uint32_t kMinTriggerCpldVersion = 22;
constexpr uint32_t kMinTriggerCpldBuild = 18816;

} // namespace

int VxUsbCameraLib::supportSingleMode() { return singleModeStatus() == 0 ? 1 : 0; }

// 0 when the board has the trigger mode, USB_CAMERA_UNSUPPORTED_ERROR when
// it has not (a register the board logic does not answer counts as no
// support), or the status of a request the board did not take at all (a
// board that is gone is not a board without the mode).
int VxUsbCameraLib::singleModeStatus()
{
    if (device_type != 2) {
        return USB_CAMERA_UNSUPPORTED_ERROR;
    }
    const auto unreadable = [this](uint32_t reg, uint32_t* value) {
        const int status = readReg_8_8(corvida::kCpldAddress, reg, value);
        if (status == USB_CAMERA_CONTROL_TRANSFER_ERROR || status == USB_CAMERA_USB_ERROR) {
            return status;
        }
        return status != 0 ? USB_CAMERA_UNSUPPORTED_ERROR : 0;
    };
    uint32_t version = 0;
    if (const int status = unreadable(corvida::kCpldVersionRegister, &version)) {
        return status;
    }
    if (version <= kMinTriggerCpldVersion) {
        return USB_CAMERA_UNSUPPORTED_ERROR;
    }
    uint32_t date[3] = {};
    const uint32_t date_registers[3] = {corvida::kCpldYearRegister, corvida::kCpldMonthRegister,
                                        corvida::kCpldDayRegister};
    for (int i = 0; i < 3; ++i) {
        if (const int status = unreadable(date_registers[i], &date[i])) {
            return status;
        }
    }
    return date[0] * 1000 + date[1] * 100 + date[2] > kMinTriggerCpldBuild ? 0 : USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::setMode(int mode)
{
    int status = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0xC0);
    if (status != 0) {
        return status;
    }
    status = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
    if (status != 0) {
        return status;
    }
    trigger_checked.store(0);
    if (mode == 1) {
        single_mode = 1;
        if (supportSingleMode() == 0) {
            return USB_CAMERA_UNSUPPORTED_ERROR;
        }
        trigger_checked.store(1);
        status = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x81);
        if (status != 0) {
            return status;
        }
        return writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x80);
    }
    single_mode = 0;
    return writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x00);
}

int VxUsbCameraLib::softTrigger()
{
    if (const int status = armSoftTrigger()) {
        return status;
    }
    return fireSoftTrigger();
}

// The trigger in two steps, so that a group can arm every board and then
// pulse them all together: arming (the support check and the line low) is
// what may take a while; the pulse is two writes.
int VxUsbCameraLib::armSoftTrigger()
{
    // The support check (five register reads) is made once per trigger
    // mode, by setMode, rather than before every trigger.
    if (!trigger_checked.load()) {
        if (const int support = singleModeStatus()) {
            return support;
        }
    }
    // A request the board did not take is a trigger not fired.
    return writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
}

int VxUsbCameraLib::fireSoftTrigger()
{
    for (const uint32_t value : {0x60u, 0x40u}) {
        if (const int status = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, value)) {
            return status;
        }
    }
    return 0;
}

int VxUsbCameraLib::isFrameReady()
{
    if (const int support = singleModeStatus()) {
        return support;
    }
    uint32_t value = 0;
    const int status = readReg_8_8(corvida::kCpldAddress, corvida::kCpldFrameReadyRegister, &value);
    if (status != 0) {
        return status;
    }
    return static_cast<int>(value);
}

int VxUsbCameraLib::clearImageFlag()
{
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x81);
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x80);
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0xC0);
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
    return 0;
}

int VxUsbCameraLib::beginCaptureOneShot(int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    if (oneshot_started) {
        return USB_CAMERA_STREAM_STATE_ERROR;
    }
    oneshot_started = 1;
    streaming_stopped.store(0);
    for (int i = 0; i < kTransferCount; ++i) {
        transfer_lengths[i].store(0, std::memory_order_relaxed);
        received_transfers[i] = nullptr;
    }
    if (device_record != nullptr && device_record->handle != nullptr) {
        noteUsbError(libusb_claim_interface(device_record->handle, 0));
    }

    // libusb takes 0 as no timeout; a negative one is taken the same way.
    const unsigned int transfer_timeout = timeout > 0 ? static_cast<unsigned int>(timeout) : 0;
    return armTransfers(transfer_timeout);
}

int VxUsbCameraLib::getSingleFrame(CorvidaOutData*& frame, int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    if (capture_started) {
        endCapture();
    }
    if (single_mode == 0) {
        return getSingleFrame2(frame, timeout);
    }

    streaming_stopped.store(0);
    if (!oneshot_started) {
        beginCaptureOneShot(timeout);
    } else {
        // The ring of the previous single frame, cancelled and idle, goes
        // out again as it was filled.
        prepareEndpoint();
        for (int i = 0; i < kTransferCount; ++i) {
            transfer_lengths[i].store(0, std::memory_order_relaxed);
            received_transfers[i] = nullptr;
            if (transfers[i] == nullptr) {
                continue;
            }
            transfers_in_flight.fetch_add(1, std::memory_order_acq_rel);
            if (const int status = libusb_submit_transfer(transfers[i])) {
                transfers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
                noteUsbError(status);
                countDeviceError(status);
                stream_failed.store(1);
            }
        }
    }
    transfer_index = 0;
    restartFrameAssembly();
    flush();
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x00);

    int result = capture();
    // A device error (stall, board gone) ended the wait: that is the
    // answer, not an empty queue. Its cause is in the statistics and in
    // Corvida_getLastUsbError.
    if (stream_failed.load() != 0 && available() == 0 && !CORVIDA_IS_STATUS(result)) {
        result = USB_CAMERA_STREAM_STATE_ERROR;
    }
    if (isFrameReady() != 0) {
        clearImageFlag();
    }
    streaming_stopped.store(1);
    cancel_libusb_transfer();

    if (CORVIDA_IS_STATUS(result)) {
        frame = nullptr;
        return result;
    }
    return read(frame);
}

// The continuous path: one frame out of a stream started for it. The
// timeout keeps its unit of clock() ticks (CLOCKS_PER_SEC a second) but
// counts wall-clock time on the monotonic clock: processor time hardly
// advances while the host waits for a silent board.
int VxUsbCameraLib::getSingleFrame2(CorvidaOutData*& frame, int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    single_mode = 1;
    if (capture_started) {
        endCapture();
    }
    flush();
    beginCapture();

    constexpr int64_t kNsPerTick = 1000000000 / CLOCKS_PER_SEC;
    const int64_t deadline = timeout > 0 ? corvida::monotonicNs() + int64_t(timeout) * kNsPerTick : 0;
    for (;;) {
        if (available() != 0 || (deadline != 0 && corvida::monotonicNs() >= deadline)) {
            break;
        }
        // A capture waiting for data gives up at the deadline too.
        capture_deadline_ns = deadline;
        const int result = capture();
        capture_deadline_ns = 0;
        if (result == USB_CAMERA_STREAM_STATE_ERROR) {
            single_mode = 0;
            frame = nullptr;
            return USB_CAMERA_STREAM_STATE_ERROR;
        }
        if (mismatch_found.load() != 0 && available() == 0) {
            break; // no frame of this configuration will come: no point waiting for the time-out
        }
    }
    endCapture();
    single_mode = 0;
    return read(frame);
}

int VxUsbCameraLib::shot()
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    if (!capture_started) {
        beginCapture();
    }
    streaming_stopped.store(0);
    const int result = capture();
    streaming_stopped.store(1);
    return result;
}
