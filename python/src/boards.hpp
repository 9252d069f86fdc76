// The camera boards on the USB bus, as corvida.list_boards() reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "corvida/boards.h"

namespace corvida_py {

struct BoardInfo {
    uint32_t index = 0; // for corvida.open(board=...)
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t release = 0; // bcdDevice
    std::string speed;    // "high", "super", ... or "unknown"
    std::string serial;   // text, or 32 hex digits when not printable
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string port;  // "1-2.4": the USB port path, kept when replugged there
    std::string state; // "free", "busy", "no access", "unreadable" or "gone"
};

// A board as the library describes it.
BoardInfo boardInfo(const CorvidaBoardIdentity& identity);

// Lists the boards (the GIL must be released by the caller).
std::vector<BoardInfo> listBoards();

void bindBoards(pybind11::module_& module);

} // namespace corvida_py
