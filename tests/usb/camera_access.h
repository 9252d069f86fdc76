// Private state of the camera object, for the camera access tests.
#pragma once

#include <cstdint>

#include "corvida/UsbCameraLib.hpp"

// Access to private members depends on VxUsbCameraLib naming this struct as a friend, so renaming
// it here alone breaks the build.
struct VxUsbCameraLibTestAccess {
    static CorvidaDeviceInfo& info(VxUsbCameraLib& c) { return c.device_info; }
    static uint32_t& deviceVersion(VxUsbCameraLib& c) { return c.device_version; }
    static uint8_t deviceType(VxUsbCameraLib& c) { return c.device_type; }
    static bool isOpen(VxUsbCameraLib& c) { return c.is_open; }
    static USB2DriverInfo* record(VxUsbCameraLib& c) { return c.device_record; }
    static uint32_t bufferSize(VxUsbCameraLib& c) { return c.buffer_size; }
    static uint32_t frameSize(VxUsbCameraLib& c) { return c.frame_size; }
    static CorvidaOutData* slots(VxUsbCameraLib& c) { return c.frame_slots; }
    // Returned by reference so that the clock tests can plant a time, in 100 ns ticks since 1970.
    static int64_t& lastSync(VxUsbCameraLib& c) { return c.last_sync_time; }
    static uint32_t& i2cMode(VxUsbCameraLib& c) { return c.i2c_mode; }
    // Sets just these four fields. buffer_size, frame_size and the frame slots keep their old
    // values, so they may no longer match the geometry.
    static void setGeometry(VxUsbCameraLib& c, uint32_t width, uint32_t height, uint8_t bytes_per_pixel,
                            uint32_t format_mode)
    {
        c.width = width;
        c.height = height;
        c.bytes_per_pixel = bytes_per_pixel;
        c.format_mode = format_mode;
    }
};
using Access = VxUsbCameraLibTestAccess;
