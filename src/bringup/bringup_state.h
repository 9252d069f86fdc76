// What a camera opened from a configuration file owns, and the bring-up's
// access to the camera object.
#pragma once

#include "corvida/UsbCameraLib.hpp"
#include "corvida/config_parser.h"

struct CorvidaBringupState {
    char* path = nullptr; // from the C heap
    CameraConfig config{};
    CorvidaConfigLines lines{};
};

namespace corvida {

// Releases the parsed file and the record; null does nothing.
void destroyBringupState(CorvidaBringupState* state);

struct BringupAccess {
    static CorvidaBringupState*& state(VxUsbCameraLib& camera) { return camera.bringup_state; }
    static const Controller* controller(const VxUsbCameraLib& camera) { return camera.controller; }
    static int lastUsbError(const VxUsbCameraLib& camera)
    {
        return camera.last_usb_error.load(std::memory_order_relaxed);
    }
};

} // namespace corvida
