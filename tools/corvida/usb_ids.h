// What libusb errors and link speeds mean to a user of the tool (the boards
// themselves are listed by the SDK, corvida/boards.h).
#ifndef CORVIDA_TOOL_USB_IDS_H
#define CORVIDA_TOOL_USB_IDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace corvida_tool {

// What a libusb error means for a user and what to do about it, e.g.
// "permission denied (LIBUSB_ERROR_ACCESS): ... udev rule ...".
std::string usbErrorAdvice(int code);

// "high speed (480 Mbit/s)" and the like.
const char* usbSpeedName(int speed);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_USB_IDS_H
