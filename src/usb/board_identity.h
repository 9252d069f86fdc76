// Reading the identity of one camera board (ids, bus position, serial
// number, whether it can be used), shared by the listing and the hotplug
// watcher.
#ifndef CORVIDA_SRC_USB_BOARD_IDENTITY_H
#define CORVIDA_SRC_USB_BOARD_IDENTITY_H

#include <libusb.h>

#include "corvida/boards.h"

namespace corvida {

// Fills the USB facts of device (no I/O). index is left 0.
void describeDevice(libusb_device* device, const libusb_device_descriptor& descriptor, CorvidaBoardIdentity& board);

// Opens device to read its serial number and sets state and usb_error.
// With probe_claim the interface is claimed for a moment to learn whether
// another handle holds the board.
void readIdentity(libusb_device* device, CorvidaBoardIdentity& board, bool probe_claim);

// The text form of a raw serial number (see CorvidaBoardIdentity.serial).
void serialText(const uint8_t* serial_number, char* text);
// Its 32 hex digits, whatever it holds.
void serialHex(const uint8_t* serial_number, char* text);

} // namespace corvida

#endif
