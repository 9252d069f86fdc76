#include "boards.hpp"

#include <cstdio>

#include <libusb.h>
#include <pybind11/stl.h>

#include "corvida/corvida.h"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

namespace {

struct UsbFacts {
    uint16_t vendor_id, product_id, release;
    uint8_t bus, address;
    int speed;
};

// Descriptor facts the camera library does not report, in the order in
// which it counts the boards (vendor ids 0x52CB and 0x04B4 in system order).
std::vector<UsbFacts> usbFacts()
{
    std::vector<UsbFacts> facts;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return facts;
    }
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(devices[i], &d) != 0) {
            continue;
        }
        if (d.idVendor != CORVIDA_VENDOR_ID_A && d.idVendor != CORVIDA_VENDOR_ID_B) {
            continue;
        }
        facts.push_back({d.idVendor, d.idProduct, d.bcdDevice, libusb_get_bus_number(devices[i]),
                         libusb_get_device_address(devices[i]), libusb_get_device_speed(devices[i])});
    }
    if (count >= 0) {
        libusb_free_device_list(devices, 1);
    }
    libusb_exit(context);
    return facts;
}

const char* speedName(int speed)
{
    switch (speed) {
    case LIBUSB_SPEED_LOW:
        return "low";
    case LIBUSB_SPEED_FULL:
        return "full";
    case LIBUSB_SPEED_HIGH:
        return "high";
    case LIBUSB_SPEED_SUPER:
        return "super";
    case LIBUSB_SPEED_SUPER_PLUS:
        return "super+";
    default:
        return "unknown";
    }
}

} // namespace

std::string formatSerial(const uint8_t* bytes, size_t size)
{
    size_t used = size;
    while (used > 0 && bytes[used - 1] == 0) {
        --used;
    }
    bool text = used > 0;
    for (size_t i = 0; i < used; ++i) {
        text = text && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    }
    if (text) {
        return std::string(reinterpret_cast<const char*>(bytes), used);
    }
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    return hex;
}

std::vector<BoardInfo> listBoards()
{
    int count = Corvida_scan(nullptr);
    if (CORVIDA_IS_STATUS(count)) {
        throw StatusError(count, "listing camera boards");
    }
    // Boards may come between the two scans; leave room.
    std::vector<CorvidaIndexinfo> found(static_cast<size_t>(count) + 16);
    int listed = Corvida_scan(found.data());
    if (CORVIDA_IS_STATUS(listed)) {
        throw StatusError(listed, "listing camera boards");
    }
    if (listed > static_cast<int>(found.size())) {
        listed = static_cast<int>(found.size());
    }
    std::vector<UsbFacts> facts = usbFacts();
    std::vector<BoardInfo> boards;
    for (int i = 0; i < listed; ++i) {
        const CorvidaIndexinfo& entry = found[static_cast<size_t>(i)];
        BoardInfo board;
        board.index = entry.usb_index;
        board.serial = formatSerial(entry.serial_number, sizeof entry.serial_number);
        board.speed = "unknown";
        if (entry.usb_index < facts.size()) {
            const UsbFacts& usb = facts[entry.usb_index];
            board.vendor_id = usb.vendor_id;
            board.product_id = usb.product_id;
            board.release = usb.release;
            board.bus = usb.bus;
            board.address = usb.address;
            board.speed = speedName(usb.speed);
        }
        boards.push_back(board);
    }
    return boards;
}

void bindBoards(py::module_& module)
{
    py::class_<BoardInfo>(module, "Board", "A camera board found on the USB bus.")
        .def_readonly("index", &BoardInfo::index, "Pass as corvida.open(..., board=index).")
        .def_readonly("vendor_id", &BoardInfo::vendor_id)
        .def_readonly("product_id", &BoardInfo::product_id)
        .def_readonly("release", &BoardInfo::release, "USB release number (bcdDevice).")
        .def_readonly("speed", &BoardInfo::speed, "Link speed: 'high', 'super', ... or 'unknown'.")
        .def_readonly("serial", &BoardInfo::serial,
                      "Serial number: its text, or 32 hex digits when it is not printable.")
        .def_readonly("bus", &BoardInfo::bus)
        .def_readonly("address", &BoardInfo::address)
        .def("__repr__", [](const BoardInfo& b) {
            char text[160];
            std::snprintf(text, sizeof text, "<corvida.Board %u %04x:%04x %s speed serial %s>", b.index, b.vendor_id,
                          b.product_id, b.speed.c_str(), b.serial.c_str());
            return std::string(text);
        });
    module.def(
        "list_boards",
        [] {
            py::gil_scoped_release unlocked;
            return listBoards();
        },
        "The camera boards on the USB bus (vendor ids 0x52CB and 0x04B4), in index order.");
}

} // namespace corvida_py
