// USB descriptor facts of the camera boards that the camera library does
// not report (product id, release number, bus position), read with libusb
// in the same order in which the library indexes the boards.
#ifndef CORVIDA_TOOL_USB_IDS_H
#define CORVIDA_TOOL_USB_IDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace corvida_tool {

struct UsbIds {
    uint16_t vendor_id;
    uint16_t product_id;
    uint16_t release; // bcdDevice
    uint8_t bus;
    uint8_t address;
    int speed;      // libusb speed code
    int open_error; // libusb error of a trial open, 0 when the board opens
};

// Boards with vendor id 0x52CB or 0x04B4 in system order; empty when libusb
// cannot list devices. With try_open each board is opened and closed again
// to learn whether this user can use it.
std::vector<UsbIds> listBoardIds(bool try_open = false);

// What a libusb error means for a user and what to do about it, e.g.
// "permission denied (LIBUSB_ERROR_ACCESS): ... udev rule ...".
std::string usbErrorAdvice(int code);

// "high speed (480 Mbit/s)" and the like.
const char* usbSpeedName(int speed);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_USB_IDS_H
