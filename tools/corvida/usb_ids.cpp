#include "usb_ids.h"

#include <libusb.h>

#include "corvida/corvida.h"

namespace corvida_tool {

std::vector<UsbIds> listBoardIds()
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
        boards.push_back(ids);
    }
    if (count >= 0) {
        libusb_free_device_list(devices, 1);
    }
    libusb_exit(context);
    return boards;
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
