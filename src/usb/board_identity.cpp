// The identity of camera boards: USB facts, serial number and whether the
// board is free, for the listing and the hotplug watcher.
#include "usb/board_identity.h"

#include <cstdio>
#include <cstring>

#include "corvida/corvida.h"
#include "usb/board_kind.h"
#include "usb/device_list.h"
#include "usb/usb_link.h"

namespace corvida {

// Shows the serial number as text if everything before its trailing zero bytes is printable ASCII,
// and as hex otherwise. A zero between other bytes, or nothing but zeros, leads to hex. text must
// have room for the longer form, two digits for each byte and a NUL.
void serialText(const uint8_t* serial_number, char* text)
{
    size_t length = CORVIDA_SERIAL_NUMBER_SIZE;
    while (length > 0 && serial_number[length - 1] == 0)
        --length;
    bool printable = length > 0;
    for (size_t i = 0; i < length; ++i)
        printable = printable && serial_number[i] >= 0x20 && serial_number[i] < 0x7F;
    if (printable) {
        std::memcpy(text, serial_number, length);
        text[length] = '\0';
        return;
    }
    serialHex(serial_number, text);
}

void serialHex(const uint8_t* serial_number, char* text)
{
    // Each call writes two digits and a NUL, and the next call overwrites that NUL, so only the
    // last one remains. All bytes are shown, trailing zeros included.
    for (size_t i = 0; i < CORVIDA_SERIAL_NUMBER_SIZE; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", serial_number[i]);
}

// Needs no open device. It clears the whole record first, so it must run before readIdentity and
// before the index is set.
void describeDevice(libusb_device* device, const libusb_device_descriptor& descriptor, CorvidaBoardIdentity& board)
{
    board = CorvidaBoardIdentity{};
    board.vendor_id = descriptor.idVendor;
    board.product_id = descriptor.idProduct;
    board.release = descriptor.bcdDevice;
    board.bus = libusb_get_bus_number(device);
    board.address = libusb_get_device_address(device);
    board.speed = libusb_get_device_speed(device);
    board.generation = generationFor(descriptor.idProduct);
    board.device_type = deviceTypeFor(descriptor.idProduct, board.speed);
    board.link = linkFor(board.speed);
    const int ports = libusb_get_port_numbers(device, board.ports, sizeof board.ports);
    if (ports > 0) {
        board.port_count = static_cast<uint8_t>(ports);
        // Builds bus, dash and ports joined by dots: bus 3 with ports 1, 4 and 2 gives "3-1.4.2".
        int used = std::snprintf(board.port_path, sizeof board.port_path, "%u-%u", board.bus, board.ports[0]);
        // snprintf returns the length it wanted, not what fitted, so used can pass the buffer
        // size. The loop then stops before the remaining size would wrap.
        for (int i = 1; i < ports && used > 0 && static_cast<size_t>(used) < sizeof board.port_path; ++i)
            used += std::snprintf(board.port_path + used, sizeof board.port_path - static_cast<size_t>(used), ".%u",
                                  board.ports[i]);
    }
}

// Reports failures in board.state and board.usb_error instead of a result, and closes the handle
// on every path that opened it.
void readIdentity(libusb_device* device, CorvidaBoardIdentity& board, bool probe_claim)
{
    libusb_device_handle* handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != LIBUSB_SUCCESS) {
        board.usb_error = opened;
        board.state = opened == LIBUSB_ERROR_ACCESS ? CORVIDA_BOARD_STATE_NO_ACCESS : CORVIDA_BOARD_STATE_UNREADABLE;
        return;
    }
    // The serial number is read over the USB link alone: no camera object.
    corvida::UsbLink link;
    if (link.readSerialNumber(handle, board.serial_number) != USB_CAMERA_OK) {
        board.usb_error = link.lastError();
        // A failed read may have left some bytes behind, which must not pass for a serial number.
        std::memset(board.serial_number, 0, sizeof board.serial_number);
        board.state = CORVIDA_BOARD_STATE_UNREADABLE;
        libusb_close(handle);
        return;
    }
    serialText(board.serial_number, board.serial);
    serialHex(board.serial_number, board.serial_hex);
    // Provisional when probe_claim is set: the claim below may change it. Without the probe, it
    // only means that the device could be opened and read.
    board.state = CORVIDA_BOARD_STATE_FREE;
    board.usb_error = 0;
    if (probe_claim) {
        // The claim is a test and is given back at once, so the answer holds only for that moment.
        // A busy board still keeps the serial number read above.
        const int claimed = libusb_claim_interface(handle, 0);
        if (claimed == LIBUSB_SUCCESS) {
            libusb_release_interface(handle, 0);
        } else {
            board.usb_error = claimed;
            board.state = claimed == LIBUSB_ERROR_BUSY ? CORVIDA_BOARD_STATE_BUSY : CORVIDA_BOARD_STATE_UNREADABLE;
        }
    }
    libusb_close(handle);
}

} // namespace corvida

extern "C" void Corvida_serialText(const uint8_t* serial_number, char* text)
{
    if (text == nullptr)
        return;
    if (serial_number == nullptr) {
        text[0] = '\0';
        return;
    }
    corvida::serialText(serial_number, text);
}

// Returns the number of boards found, even beyond capacity, so a null list simply counts them.
// With 3 boards and a capacity of 2, two entries are filled and the result is 3.
extern "C" int Corvida_listBoards(CorvidaBoardIdentity* list, uint32_t capacity)
{
    // A context of its own, so that listing never runs the events of open
    // cameras; its device list is in the order of the default context's.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS)
        return USB_CAMERA_NO_DEVICE_LIST_ERROR;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) {
        libusb_exit(context);
        return USB_CAMERA_NO_DEVICE_LIST_ERROR;
    }
    uint32_t found = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS)
            continue;
        if (!corvida::vendorMatches(0, descriptor.idVendor))
            continue;
        if (list != nullptr && found < capacity) {
            CorvidaBoardIdentity& board = list[found];
            corvida::describeDevice(devices[i], descriptor, board);
            corvida::readIdentity(devices[i], board, true);
            // Set last, because describeDevice clears the record. It counts the listed boards, not
            // all USB devices.
            board.index = found;
        }
        ++found;
    }
    // The 1 also drops the list's reference to each device, and this has to happen before the
    // context is closed.
    libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return static_cast<int>(found);
}
