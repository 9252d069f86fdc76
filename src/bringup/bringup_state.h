// What a camera opened from a configuration file owns: the parsed file,
// attached to the camera so that Corvida_close releases it.
#pragma once

#include "corvida/config_parser.h"

struct CorvidaBringupState {
    char* path = nullptr; // from the C heap
    CameraConfig config{};
    CorvidaConfigLines lines{};
    CorvidaCameraExtras extras{};
};

namespace corvida {

// Releases the parsed file and the record; null does nothing. The release
// function of the camera attachment.
void destroyBringupState(void* state);

// The state attached to the camera, or null.
CorvidaBringupState* bringupState(void* handle);

// The camera's last libusb error (negative), 0 = none.
int lastUsbError(void* handle);

} // namespace corvida
