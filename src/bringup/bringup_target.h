// Where the bring-up sends its items, for test programs that link the
// library's sources statically (the fuzz targets): they can record every
// vendor request, register write and pause instead of reaching a board.
// Internal: nothing here is exported from the shared library, and with no
// target set the items go to the camera as always.
#pragma once

#include <cstdint>

namespace corvida {

struct BringupTarget {
    // A VRCMD item: host-to-device vendor request with length bytes of data
    // (data is NULL when length is 0). Returns a USB_CAMERA_* status.
    int (*vendor)(void* user, uint8_t request, uint16_t value, uint16_t index, uint32_t length, const uint8_t* data);
    // A REG item of count values: with 2, the camera's own sensor address
    // (address_or_device 0, reg, value); with 3, the device address given.
    // i2c_mode is the camera's. Returns a USB_CAMERA_* status.
    int (*write_reg)(void* user, uint32_t i2c_mode, uint32_t address_or_device, uint32_t reg, uint32_t value,
                     unsigned count);
    // A DELAY item of ms milliseconds.
    void (*delay)(void* user, uint32_t ms);
    void* user; // given to each of the three
};

// Sets the target of every later item send in the process; a null member
// sends that kind to the camera as usual, a null target restores all. The
// record is kept by address: it must stay valid while set. Set it while no
// bring-up runs.
void setBringupTargetForTesting(const BringupTarget* target);

} // namespace corvida
