// The units a camera object is made of, behind its one implementation
// pointer: each has one job and can be used without the others.
#ifndef CORVIDA_SRC_CAMERA_CAMERA_UNITS_H
#define CORVIDA_SRC_CAMERA_CAMERA_UNITS_H

#include "decode/clock_model.h"
#include "usb/usb_link.h"

namespace corvida {

struct CameraUnits {
    UsbLink link;           // vendor requests and the last libusb error
    SharedClockModel clock; // the board clock's offset and drift
};

} // namespace corvida

#endif
