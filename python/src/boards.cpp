/*
 * Turns the C library's board records into Python Board objects and runs the library's host check
 * for Python. A board goes from the C array through boardInfo, which puts words in place of the
 * speed and state numbers, into a vector that pybind11 converts to a Python list. A failed listing
 * is thrown as StatusError. Both module functions release the interpreter lock around the library
 * calls, so no Python object may be touched there.
 */
#include "boards.hpp"

#include <cstdio>

#include <libusb.h>
#include <pybind11/stl.h>

#include "corvida/boards.h"
#include "corvida/doctor.h"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

namespace {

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

// The words reach Python as Board.state, and the busy property compares against "busy", so
// changing that word here would break the property.
const char* stateName(int state)
{
    switch (state) {
    case CORVIDA_BOARD_STATE_FREE:
        return "free";
    case CORVIDA_BOARD_STATE_BUSY:
        return "busy";
    case CORVIDA_BOARD_STATE_NO_ACCESS:
        return "no access";
    case CORVIDA_BOARD_STATE_GONE:
        return "gone";
    default:
        // A state without a case of its own also ends here and shows as unreadable.
        return "unreadable";
    }
}

BoardInfo boardInfo(const CorvidaBoardIdentity& identity)
{
    BoardInfo board;
    board.index = identity.index;
    board.vendor_id = identity.vendor_id;
    board.product_id = identity.product_id;
    board.release = identity.release;
    board.speed = speedName(identity.speed);
    board.serial = identity.serial;
    board.bus = identity.bus;
    board.address = identity.address;
    board.port = identity.port_path;
    board.state = stateName(identity.state);
    return board;
}

std::vector<BoardInfo> listBoards()
{
    CorvidaBoardIdentity* found = nullptr;
    const int listed = Corvida_listAllBoards(&found);
    // One return value carries either a status or the number of boards, so it has to be tested
    // before it can bound the loop.
    if (CORVIDA_IS_STATUS(listed)) {
        throw StatusError(listed, "listing camera boards");
    }
    std::vector<BoardInfo> boards;
    for (int i = 0; i < listed; ++i) {
        boards.push_back(boardInfo(found[i]));
    }
    // Comes after the loop because boardInfo still reads the array's entries there.
    Corvida_freeBoards(found);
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
        .def_readonly("address", &BoardInfo::address, "Device address on the bus; a new one at every plug-in.")
        .def_readonly("port", &BoardInfo::port, "USB port path such as '1-2.4'; the same when replugged there.")
        .def_readonly("state", &BoardInfo::state,
                      "'free', 'busy' (another program or camera holds it), 'no access', 'unreadable', or "
                      "'gone' (a removal event).")
        .def_property_readonly(
            "busy", [](const BoardInfo& b) { return b.state == "busy"; },
            "True when another program or camera holds the board.")
        .def("__repr__", [](const BoardInfo& b) {
            // A longer text is cut to 199 characters plus the closing zero, so a long serial
            // number or port path cannot overrun the buffer.
            char text[200];
            std::snprintf(text, sizeof text, "<corvida.Board %u %04x:%04x %s speed serial %s at %s, %s>", b.index,
                          b.vendor_id, b.product_id, b.speed.c_str(), b.serial.c_str(), b.port.c_str(),
                          b.state.c_str());
            return std::string(text);
        });
    module.def(
        "_doctor_json",
        [](const std::vector<std::string>& files, const std::string& record_dir) {
            // The pointers borrow the text of files, which lives until the lambda returns and so
            // outlasts the library call.
            std::vector<const char*> names;
            for (const std::string& file : files)
                names.push_back(file.c_str());
            CorvidaDoctorOptions options{};
            options.size = sizeof options;
            options.config_files = names.empty() ? nullptr : names.data();
            options.config_count = static_cast<uint32_t>(names.size());
            options.record_dir = record_dir.empty() ? nullptr : record_dir.c_str();
            CorvidaDoctorReport* report = nullptr;
            int status = 0;
            std::string json;
            {
                py::gil_scoped_release unlocked;
                status = Corvida_doctorRun(&options, &report);
                if (status == 0) {
                    // The first call has no buffer and only gives the length; the second fills the
                    // string. For 500 characters the string is made 500 long and the call is told
                    // 501, the extra one being the string's own terminator.
                    json.assign(Corvida_doctorFormat(report, CORVIDA_DOCTOR_FORMAT_JSON, nullptr, 0), '\0');
                    Corvida_doctorFormat(report, CORVIDA_DOCTOR_FORMAT_JSON, &json[0], json.size() + 1);
                    Corvida_doctorFree(report);
                }
            }
            // Stands outside the block so that the status is handled with the interpreter lock
            // held again. After a failure json is still empty.
            check(status, "the host check");
            return json;
        },
        py::arg("files"), py::arg("record_dir"), "The host check as JSON text (corvida.doctor() parses it).");
    module.def(
        "list_boards",
        [] {
            // Ends when the lambda returns or throws, so the lock is back before the vector
            // becomes a Python list or an error becomes a Python exception.
            py::gil_scoped_release unlocked;
            return listBoards();
        },
        "The camera boards on the USB bus (vendor ids 0x52CB and 0x04B4), in index order.");
}

} // namespace corvida_py
