// Opening a camera board (automatically or by index) and closing it.
#include <cstdlib>
#include <libusb.h>
#include <new>
#include <unistd.h>

#include "capture/frame_size.h"
#include "corvida/UsbCameraLib.hpp"
#include "corvida/boards.h"
#include "usb/board_kind.h"
#include "usb/board_protocol.h"
#include "usb/device_list.h"

namespace {

constexpr uint32_t kMarkerBlockSize = 512;
constexpr int32_t kCaptureEnable = 10;
constexpr useconds_t kClockSyncPause = 100000;

constexpr uint32_t kCpldCloseValue = 0x0F;

uint8_t deviceTypeFor(uint16_t product_id, libusb_device* device)
{
    return corvida::deviceTypeFor(product_id, libusb_get_device_speed(device));
}

// A moment's claim by another program's board listing must not make an
// open fail: a busy interface is tried this often, this far apart.
constexpr int kClaimTries = 4;
constexpr useconds_t kClaimRetryPause = 25000;

} // namespace

// An open camera holds interface 0 until close, as usbfs allows one claimer
// per interface: a board that another handle or program holds is busy.
int VxUsbCameraLib::claimBoard(libusb_device_handle* handle)
{
    int status = LIBUSB_ERROR_BUSY;
    for (int i = 0; i < kClaimTries && status == LIBUSB_ERROR_BUSY; ++i) {
        if (i > 0)
            usleep(kClaimRetryPause);
        status = libusb_claim_interface(handle, 0);
    }
    if (status == LIBUSB_ERROR_BUSY) {
        noteUsbError(status);
        return CORVIDA_BOARD_BUSY;
    }
    // Other refusals leave the claim to beginCapture, as before.
    return USB_CAMERA_OK;
}

libusb_device_handle* VxUsbCameraLib::NewCyUSBDevice(USB2DriverInfo* info)
{
    if (info == nullptr)
        return nullptr;
    if (info->handle == nullptr) {
        info->handle = nullptr;
        info->reserved = 0;
    }
    return info->handle;
}

int VxUsbCameraLib::InitUsbContext(libusb_device_handle* handle, uint8_t& usb_type, uint8_t index)
{
    packet_size = corvida::kFramePacketBytes;
    transfer_size = corvida::kDefaultTransferBytes;
    marker_block_size = kMarkerBlockSize;
    capture_enable = kCaptureEnable;

    auto* record = new (std::nothrow) USB2DriverInfo{handle, index, 0};
    if (record == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    delete device_record;
    device_record = record;

    libusb_device* device = libusb_get_device(handle);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    usb_vendor_id = descriptor.idVendor;
    usb_product_id = descriptor.idProduct;
    device_type = deviceTypeFor(descriptor.idProduct, device);
    usb_type = device_type;
    device_version = static_cast<uint32_t>(descriptor.idProduct) << 16 | descriptor.bcdDevice;

    syncTimer(true);
    usleep(kClockSyncPause);
    syncTimer(true);
    usleep(kClockSyncPause);
    syncTimer(true);
    return USB_CAMERA_OK;
}

bool VxUsbCameraLib::acquireUsbContext()
{
    const int status = libusb_init(nullptr);
    if (status != LIBUSB_SUCCESS) {
        noteUsbError(status);
        return false;
    }
    ++usb_context_refs;
    return true;
}

// Closes the device handle of a board whose initialisation failed and drops
// its record, so that the search can go on without leaking it.
void VxUsbCameraLib::dropDevice(libusb_device_handle* handle)
{
    libusb_close(handle);
    if (device_record != nullptr && device_record->handle == handle) {
        delete device_record;
        device_record = nullptr;
    }
    is_open = false;
}

int VxUsbCameraLib::open(CorvidaCfg* cfg)
{
    int result = USB_CAMERA_USB_ERROR;
    libusb_device_handle* handle = NewCyUSBDevice(nullptr);
    if (!acquireUsbContext())
        return USB_CAMERA_NO_DEVICE_LIST_ERROR;
    corvida::DeviceList devices;
    if (!devices.valid())
        return USB_CAMERA_NO_DEVICE_LIST_ERROR;

    // The filter is the caller's vendor id as passed in: a board that fails
    // to initialise writes its own id into cfg, which must not narrow the
    // rest of the search.
    const uint16_t wanted_vendor = cfg->vendor_id;
    const bool complete = devices.walk([&](ssize_t, libusb_device* device, const libusb_device_descriptor& d) {
        if (!corvida::vendorMatches(wanted_vendor, d.idVendor))
            return true;
        const int status = libusb_open(device, &handle);
        if (status != LIBUSB_SUCCESS) {
            noteUsbError(status);
            return true;
        }
        if (claimBoard(handle) != USB_CAMERA_OK) {
            // Held elsewhere: the next board may be free.
            libusb_close(handle);
            if (result == USB_CAMERA_USB_ERROR)
                result = CORVIDA_BOARD_BUSY;
            return true;
        }
        cfg->vendor_id = d.idVendor;
        is_open = true;
        result = InitUsbContext(handle, cfg->usb_type, 0);
        if (result == USB_CAMERA_OK)
            result = InitCameraPara(cfg);
        if (result == USB_CAMERA_OK)
            result = InitVideoBuff();
        if (result == USB_CAMERA_OK)
            return false;
        dropDevice(handle);
        return true;
    });
    return complete ? result : USB_CAMERA_USB_ERROR;
}

int VxUsbCameraLib::open(CorvidaCfg* cfg, uint32_t index)
{
    libusb_device_handle* handle = NewCyUSBDevice(nullptr);
    if (!acquireUsbContext())
        return USB_CAMERA_NO_DEVICE_LIST_ERROR;
    {
        corvida::DeviceList devices;
        if (!devices.valid())
            return USB_CAMERA_NO_DEVICE_LIST_ERROR;
        uint32_t matching = 0;
        bool busy = false;
        const bool complete = devices.walk([&](ssize_t, libusb_device* device, const libusb_device_descriptor& d) {
            if (!corvida::vendorMatches(cfg->vendor_id, d.idVendor))
                return true;
            if (matching < index) {
                ++matching;
                return true;
            }
            // Only the indexed device is tried.
            const int status = libusb_open(device, &handle);
            if (status == LIBUSB_SUCCESS && claimBoard(handle) != USB_CAMERA_OK) {
                libusb_close(handle);
                handle = nullptr;
                busy = true;
            } else if (status == LIBUSB_SUCCESS) {
                cfg->vendor_id = d.idVendor;
                is_open = true;
            } else {
                noteUsbError(status);
                handle = nullptr;
            }
            return false;
        });
        if (!complete)
            return USB_CAMERA_USB_ERROR;
        if (busy)
            return CORVIDA_BOARD_BUSY;
    }
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;

    const int result = InitUsbContext(handle, cfg->usb_type, static_cast<uint8_t>(index));
    if (result != USB_CAMERA_OK) {
        dropDevice(handle);
        return result;
    }
    // From here a failure keeps the device open for close.
    const int params = InitCameraPara(cfg);
    if (params != USB_CAMERA_OK)
        return params;
    return InitVideoBuff();
}

// A running stream is ended first, so that no transfer is freed while it is
// still in flight.
int VxUsbCameraLib::close()
{
    UsbCameraLib& camera = *this;
    if (is_open) {
        bool has_transfers = false;
        for (libusb_transfer* transfer : transfers)
            has_transfers = has_transfers || transfer != nullptr;
        if (capture_started || oneshot_started || has_transfers)
            camera.endCapture();

        camera.writeReg_8_8(corvida::kCpldAddress, corvida::kCpldCloseRegister, kCpldCloseValue);
        if (device_record != nullptr && device_record->handle != nullptr) {
            libusb_release_interface(device_record->handle, 0);
            libusb_close(device_record->handle);
        }
        for (int i = 0; i < kTransferCount; ++i) {
            std::free(transfer_buffers[i]);
            transfer_buffers[i] = nullptr;
            if (transfers[i] != nullptr)
                libusb_free_transfer(transfers[i]);
            transfers[i] = nullptr;
        }
        is_open = false;
    }
    delete device_record;
    device_record = nullptr;

    for (CorvidaOutData& slot : frame_slots) {
        std::free(slot.data);
        slot.data = nullptr;
    }
    buffer_size = 0;

    capture_started = 0;
    streaming_stopped.store(1);

    for (; usb_context_refs > 0; --usb_context_refs)
        libusb_exit(nullptr);
    return USB_CAMERA_OK;
}
