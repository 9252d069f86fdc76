// Construction and destruction of the camera object.
#include "corvida/UsbCameraLib.hpp"

#include <cstdlib>

#include "camera/camera_units.h"

VxUsbCameraLib::VxUsbCameraLib() : units(new corvida::CameraUnits()), stats(units->stats)
{
    // Member initialisers give the documented initial state; the control
    // host comes last.
    InitController();
}

VxUsbCameraLib::~VxUsbCameraLib()
{
    releaseFrameLoans(); // frames still lent stay valid until returned
    releaseExposureLoop();
    for (CorvidaOutData& slot : frame_slots) {
        std::free(slot.data);
        slot.data = nullptr;
    }
    if (controller != nullptr) {
        deinit_controller(controller);
        controller = nullptr;
    }
    // The controller may have borrowed controls from the attachment: it
    // goes first.
    if (attached_release != nullptr)
        attached_release(attached_data);
    attached_data = nullptr;
    attached_release = nullptr;
    delete units;
}
