// Trigger and single-frame modes: the CPLD's trigger mode (registers 3, 8
// and 9 of I2C device 0x46), single frames on request and shot().
#include "corvida/UsbCameraLib.hpp"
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

int VxUsbCameraLib::supportSingleMode()
{
    if (device_type != 2) {
        return 0;
    }
    // A register that cannot be read counts as no support.
    uint32_t version = 0;
    if (readReg_8_8(corvida::kCpldAddress, corvida::kCpldVersionRegister, &version) != 0 ||
        version <= kMinTriggerCpldVersion) {
        return 0;
    }
    uint32_t year = 0;
    uint32_t month = 0;
    uint32_t day = 0;
    if (readReg_8_8(corvida::kCpldAddress, corvida::kCpldYearRegister, &year) != 0 ||
        readReg_8_8(corvida::kCpldAddress, corvida::kCpldMonthRegister, &month) != 0 ||
        readReg_8_8(corvida::kCpldAddress, corvida::kCpldDayRegister, &day) != 0) {
        return 0;
    }
    return year * 1000 + month * 100 + day > kMinTriggerCpldBuild ? 1 : 0;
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
    if (mode == 1) {
        single_mode = 1;
        if (supportSingleMode() == 0) {
            return USB_CAMERA_UNSUPPORTED_ERROR;
        }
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
    if (supportSingleMode() == 0) {
        return USB_CAMERA_UNSUPPORTED_ERROR;
    }
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x60);
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
    return 0;
}

int VxUsbCameraLib::isFrameReady()
{
    if (supportSingleMode() == 0) {
        return USB_CAMERA_UNSUPPORTED_ERROR;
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
        ring_stopping.store(0);
        for (int i = 0; i < kTransferCount; ++i) {
            transfer_lengths[i].store(0, std::memory_order_relaxed);
            received_transfers[i] = nullptr;
            if (transfers[i] == nullptr) {
                continue;
            }
            transfers_in_flight.fetch_add(1, std::memory_order_acq_rel);
            if (libusb_submit_transfer(transfers[i]) != 0) {
                transfers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
            }
        }
    }
    transfer_index = 0;
    restartFrameAssembly();
    flush();
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldTriggerRegister, 0x00);

    const int result = capture();
    if (isFrameReady() != 0) {
        clearImageFlag();
    }
    streaming_stopped.store(1);
    cancel_libusb_transfer();

    if (result > 0xFF) {
        frame = nullptr;
        return result;
    }
    return read(frame);
}

// The continuous path: one frame out of a stream started for it. The
// timeout counts processor time in clock() ticks, as documented for callers.
int VxUsbCameraLib::getSingleFrame2(CorvidaOutData*& frame, int timeout)
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    single_mode = 1;
    if (capture_started) {
        endCapture();
    }
    flush();
    beginCapture();

    const std::clock_t start = std::clock();
    for (;;) {
        if (available() != 0 || (timeout > 0 && std::clock() - start >= timeout)) {
            break;
        }
        if (capture() == USB_CAMERA_STREAM_STATE_ERROR) {
            single_mode = 0;
            frame = nullptr;
            return USB_CAMERA_STREAM_STATE_ERROR;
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
