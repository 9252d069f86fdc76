/*
 * Turns libusb error codes and link speed values into text for the user. Both functions are plain
 * lookups without shared state, and each has a default for values it does not list.
 */
#include "usb_ids.h"

#include <libusb.h>

#include "corvida/corvida.h"

namespace corvida_tool {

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
    // Codes without specific advice get libusb's own description, followed by the error name as in
    // the other cases.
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
    // LIBUSB_SPEED_UNKNOWN and any speed not listed above end here.
    default:
        return "unknown speed";
    }
}

} // namespace corvida_tool
