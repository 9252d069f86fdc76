// Construction and destruction of the camera object.
#include "corvida/UsbCameraLib.hpp"

#include <cstdlib>

#include "bringup/bringup_state.h"
#include "decode/clock_model.h"

VxUsbCameraLib::VxUsbCameraLib()
{
    // Member initialisers give the documented initial state; the control
    // host comes last.
    clock_model = new corvida::ClockModel();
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
    // The controller borrowed the configuration's controls: it goes first.
    corvida::destroyBringupState(bringup_state);
    bringup_state = nullptr;
    delete clock_model;
    clock_model = nullptr;
}
