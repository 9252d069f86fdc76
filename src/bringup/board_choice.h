// Finding a board by serial number, for the open and the wait.
#pragma once

#include <cstdint>

namespace corvida {

// The serial number as listed (Corvida_serialText), or its 32 hex digits
// in either letter case.
bool serialMatches(const uint8_t* serial, const char* wanted);

// Index of the board with this serial number, -1 when none, or a status
// (positive) when the boards cannot be listed.
int findSerial(const char* serial, int& found);

} // namespace corvida
