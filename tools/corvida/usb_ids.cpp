#include "usb_ids.h"

#include <libusb.h>

#include "corvida/corvida.h"

namespace corvida_tool {

std::vector<UsbIds> listBoardIds(bool try_open)
{
    std::vector<UsbIds> boards;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return boards;
    }
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) {
            break;
        }
        if (descriptor.idVendor != CORVIDA_VENDOR_ID_A && descriptor.idVendor != CORVIDA_VENDOR_ID_B) {
            continue;
        }
        UsbIds ids;
        ids.vendor_id = descriptor.idVendor;
        ids.product_id = descriptor.idProduct;
        ids.release = descriptor.bcdDevice;
        ids.bus = libusb_get_bus_number(devices[i]);
        ids.address = libusb_get_device_address(devices[i]);
        ids.speed = libusb_get_device_speed(devices[i]);
        ids.open_error = 0;
        libusb_device_handle* handle = nullptr;
        if (try_open) {
            ids.open_error = libusb_open(devices[i], &handle);
            if (ids.open_error == 0) {
                libusb_close(handle);
            }
        }
        boards.push_back(ids);
    }
    if (count >= 0) {
        libusb_free_device_list(devices, 1);
    }
    libusb_exit(context);
    return boards;
}

std::string usbErrorAdvice(int code)
{
    std::string name = libusb_error_name(code);
    switch (code) {
    case LIBUSB_ERROR_ACCESS:
        return "permission denied (" + name +
               "): no udev rule gives this user access to the board; install the SDK's rule (see docs/tool.md) "
               "or run as root";
    case LIBUSB_ERROR_BUSY:
        return "the board is busy (" + name + "): another program is using it";
    case LIBUSB_ERROR_NO_DEVICE:
        return "the board is gone (" + name + "): it was unplugged or reset";
    default:
        return std::string(libusb_strerror(code)) + " (" + name + ")";
    }
}

const char* usbSpeedName(int speed)
{
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return "low speed (1.5 Mbit/s)";
    case LIBUSB_SPEED_FULL:
        return "full speed (12 Mbit/s)";
    case LIBUSB_SPEED_HIGH:
        return "high speed (480 Mbit/s)";
    case LIBUSB_SPEED_SUPER:
        return "SuperSpeed (5 Gbit/s)";
    case LIBUSB_SPEED_SUPER_PLUS:
        return "SuperSpeed+ (10 Gbit/s)";
    default:
        return "unknown speed";
    }
}

} // namespace corvida_tool
