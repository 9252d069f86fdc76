// The units a camera object is made of, behind its one implementation
// pointer: each has one job and can be used without the others.
#ifndef CORVIDA_SRC_CAMERA_CAMERA_UNITS_H
#define CORVIDA_SRC_CAMERA_CAMERA_UNITS_H

#include "capture/stream_stats.h"
#include "decode/clock_model.h"
#include "usb/usb_link.h"

namespace corvida {

struct CameraUnits {
    UsbLink link;           // vendor requests and the last libusb error
    StreamStats stats;      // counts of the stream and its rates
    SharedClockModel clock; // the board clock's offset and drift
};

} // namespace corvida

#endif
