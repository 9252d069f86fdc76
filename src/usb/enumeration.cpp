// Listing the camera boards on the bus.
#include <cstdio>
#include <libusb.h>

#include "camera/log.h"
#include "corvida/UsbCameraLib.hpp"
#include "usb/board_protocol.h"
#include "usb/device_list.h"

// With a null list this only counts; otherwise the caller provides room for every match, as no
// capacity is passed. The object must have no board open, since filling an entry overwrites
// device_record and is_open and leaves them cleared. A failed libusb_init gives 0, like an empty
// bus.
int VxUsbCameraLib::scan(CorvidaIndexinfo* list)
{
    int count = 0;
    if (libusb_init(nullptr) == LIBUSB_SUCCESS) {
        {
            corvida::DeviceList devices;
            const bool complete = devices.walk([&](ssize_t, libusb_device* device, const libusb_device_descriptor& d) {
                if (!corvida::vendorMatches(0, d.idVendor))
                    return true;
                if (list != nullptr) {
                    CorvidaIndexinfo& entry = list[count];
                    libusb_device_handle* handle = nullptr;
                    if (libusb_open(device, &handle) == LIBUSB_SUCCESS) {
                        // The user-data read looks for the handle in device_record.
                        USB2DriverInfo scan_record{handle, 0xFF, -1};
                        device_record = &scan_record;
                        is_open = true;
                        static_cast<UsbCameraLib*>(this)->readUserData(corvida::kSerialNumberAddress,
                                                                       CORVIDA_SERIAL_NUMBER_SIZE, entry.serial_number);
                        is_open = false;
                        device_record = nullptr;
                        libusb_close(handle);
                    }
                    // Set even when the open failed, so the index stays the position among
                    // matching boards that open(cfg, index) counts with vendor id 0.
                    entry.usb_index = static_cast<uint8_t>(count);
                }
                ++count;
                return true;
            });
            // One unreadable descriptor replaces the count with an error, though entries before it
            // are already written.
            if (!complete)
                count = USB_CAMERA_USB_ERROR;
        } // the device list goes before its context
        // Drops only the reference taken above; libusb counts them, so a default context in use
        // elsewhere survives.
        libusb_exit(nullptr);
    }
    return count;
}

// Stores places in the whole device list, not among matches: hits at offsets 0 and 4 store 1 and 5
// and return 2.
int VxUsbCameraLib::scan(uint32_t* list, uint16_t vendor_id)
{
    if (libusb_init(nullptr) != LIBUSB_SUCCESS)
        return 0;
    int count = 0;
    {
        corvida::DeviceList devices;
        const bool complete = devices.walk([&](ssize_t i, libusb_device*, const libusb_device_descriptor& d) {
            // Positions count from 1; no default vendor applies here.
            if (d.idVendor == vendor_id) {
                if (list != nullptr)
                    list[count] = static_cast<uint32_t>(i + 1);
                ++count;
            }
            return true;
        });
        if (!complete)
            count = USB_CAMERA_USB_ERROR;
    }
    libusb_exit(nullptr);
    return count;
}

void VxUsbCameraLib::printUSBVersion(uint16_t bcd)
{
    // For 0x0210 this logs 2.1; the lowest four bits are dropped.
    corvida::logMessage(CORVIDA_LOG_INFO, "usb version:%d.%d", bcd >> 8, (bcd >> 4) & 0xF);
}
