// Construction and destruction of the camera object.
#include "corvida/UsbCameraLib.hpp"

#include <cstdlib>

VxUsbCameraLib::VxUsbCameraLib()
{
    // Member initialisers give the documented initial state; the control
    // host comes last.
    InitController();
}

VxUsbCameraLib::~VxUsbCameraLib()
{
    for (CorvidaOutData& slot : frame_slots) {
        std::free(slot.data);
        slot.data = nullptr;
    }
    if (controller != nullptr) {
        deinit_controller(controller);
        controller = nullptr;
    }
}
