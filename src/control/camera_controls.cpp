// Controls of a camera object: its controller, connected to the camera's own
// sensor-register and vendor-request operations.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "camera/log.h"
#include "control/script_budget.h"
#include "corvida/UsbCameraLib.hpp"

namespace corvida {

struct ControlsAccess {
    static Controller* controller(void* handle) { return static_cast<VxUsbCameraLib*>(handle)->controller; }
};

} // namespace corvida

namespace {

// The controller passes back the camera given to the latest set_ctrl. Calls
// go through the interface, as every operation of the object does.
UsbCameraLib* camera_at(void* camera) { return static_cast<VxUsbCameraLib*>(camera); }

// Without a camera (set_ctrl given none) there is no device to reach.
int reg_read_adapter(uint32_t address, uint32_t* value, void* camera)
{
    if (camera == nullptr)
        return USB_CAMERA_USB_ERROR;
    return camera_at(camera)->readSensorReg(address, value);
}

int reg_write_adapter(uint32_t address, uint32_t value, void* camera)
{
    if (camera == nullptr)
        return USB_CAMERA_USB_ERROR;
    return camera_at(camera)->writeSensorReg(address, value);
}

int vendor_adapter(uint8_t direction, uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data,
                   void* camera)
{
    if (camera == nullptr)
        return USB_CAMERA_USB_ERROR;
    uint32_t transferred = 0;
    return camera_at(camera)->SendVRCommand(request, direction, value, index, length, data, &transferred);
}

int vr_read_adapter(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data, void* camera)
{
    return vendor_adapter(0x80, request, value, index, length, data, camera);
}

int vr_write_adapter(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data, void* camera)
{
    return vendor_adapter(0x00, request, value, index, length, data, camera);
}

int message_adapter(const char* text)
{
    corvida::logMessage(CORVIDA_LOG_ERROR, "%s", text);
    return 0;
}

} // namespace

// If the controller cannot be made, controller stays null: registering then
// fails every control and setting one returns -1.
int VxUsbCameraLib::InitController()
{
    return init_controller(&controller, reg_read_adapter, reg_write_adapter, vr_read_adapter, vr_write_adapter,
                           message_adapter);
}

int VxUsbCameraLib::registerCtrls(Control* controls, uint32_t count)
{
    return register_ctrls(controller, controls, count);
}

int VxUsbCameraLib::setCtrl(const char* name, int64_t value, void* camera)
{
    return set_ctrl(controller, name, value, camera);
}

extern "C" {

const Control* Corvida_findControl(const Control* controls, uint32_t count, const char* name)
{
    if (controls == nullptr || name == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        if (controls[i].func_name[0] && std::strncmp(controls[i].func_name, name, CORVIDA_CONTROL_NAME_SIZE) == 0)
            return &controls[i];
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (controls[i].func_name[0] && strncasecmp(controls[i].func_name, name, CORVIDA_CONTROL_NAME_SIZE) == 0)
            return &controls[i];
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (controls[i].ctrl_name[0] && strncasecmp(controls[i].ctrl_name, name, CORVIDA_CONTROL_NAME_SIZE) == 0)
            return &controls[i];
    }
    return nullptr;
}

int Corvida_getScriptLimits(void* handle, CorvidaScriptLimits* limits)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return get_script_limits(corvida::ControlsAccess::controller(handle), limits) == 0
               ? USB_CAMERA_OK
               : USB_CAMERA_CONFIG_INVALID_ERROR;
}

int Corvida_setScriptLimits(void* handle, const CorvidaScriptLimits* limits)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return set_script_limits(corvida::ControlsAccess::controller(handle), limits) == 0
               ? USB_CAMERA_OK
               : USB_CAMERA_CONFIG_INVALID_ERROR;
}

int Corvida_getScriptOutcome(void* handle, char* text, size_t size)
{
    if (text != nullptr && size > 0)
        text[0] = '\0';
    const Controller* controller = handle != nullptr ? corvida::ControlsAccess::controller(handle) : nullptr;
    if (controller == nullptr || controller->lua == nullptr)
        return 0;
    return corvida::script_budget_outcome(controller->lua, text, size);
}

} // extern "C"
