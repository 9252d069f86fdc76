// Entry points that read or extend a camera object's state beyond the
// interface operations: its registered controls, its last libusb error and
// data attached by an owner.
#include <libusb.h>

#include "camera/camera_units.h"
#include "corvida/UsbCameraLib.hpp"
#include "corvida/controller.h"
#include "corvida/log.h"

// Keeps direct access to the camera's fields in one place. The C entries below test the handle for
// null first, so these functions take a reference and do not check it again.
struct CorvidaCameraQueries {
    static const Controller* controller(const VxUsbCameraLib& camera) { return camera.controller; }
    static int lastUsbError(const VxUsbCameraLib& camera) { return camera.units->link.lastError(); }
    // One slot per camera, taken once. A non-null release marks it as occupied, so null data is
    // accepted but a second attach is refused. On refusal the caller still owns its data; on
    // success the destructor calls release(data), after the controller is torn down.
    static int attach(VxUsbCameraLib& camera, void* data, void (*release)(void*))
    {
        if (release == nullptr || camera.attached_release != nullptr)
            return USB_CAMERA_CONFIG_INVALID_ERROR;
        camera.attached_data = data;
        camera.attached_release = release;
        return USB_CAMERA_OK;
    }
    // The release function doubles as the key: an owner gets its data back only by passing the
    // pointer it attached with. Null can also mean that null data was attached.
    static void* attached(const VxUsbCameraLib& camera, void (*release)(void*))
    {
        return release != nullptr && camera.attached_release == release ? camera.attached_data : nullptr;
    }
};

namespace {

VxUsbCameraLib& object(void* handle) { return *static_cast<VxUsbCameraLib*>(handle); }

} // namespace

extern "C" {

int Corvida_getControls(void* handle, const Control** controls, uint32_t* count)
{
    if (controls != nullptr)
        *controls = nullptr;
    if (count != nullptr)
        *count = 0;
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    const Controller* controller = CorvidaCameraQueries::controller(object(handle));
    // A camera without controls is no error: the caller gets USB_CAMERA_OK with the null pointer
    // and zero count set above.
    if (controller == nullptr || controller->controls == nullptr || controller->control_count == 0)
        return USB_CAMERA_OK;
    // This is the controller's own array, not a copy, so it must not be used after Corvida_close.
    if (controls != nullptr)
        *controls = controller->controls;
    if (count != nullptr)
        *count = controller->control_count;
    return USB_CAMERA_OK;
}

int Corvida_getLastUsbError(void* handle, int* code, const char** name, const char** text)
{
    if (code != nullptr)
        *code = 0;
    if (name != nullptr)
        *name = nullptr;
    if (text != nullptr)
        *text = nullptr;
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    const int usb_error = CorvidaCameraQueries::lastUsbError(object(handle));
    if (code != nullptr)
        *code = usb_error;
    // Only negative codes go to libusb: -4 gives "LIBUSB_ERROR_NO_DEVICE", 0 gives
    // "LIBUSB_SUCCESS". The strings are static and must not be freed.
    if (name != nullptr)
        *name = usb_error < 0 ? libusb_error_name(usb_error) : "LIBUSB_SUCCESS";
    if (text != nullptr)
        *text = usb_error < 0 ? libusb_strerror(usb_error) : "Success";
    return USB_CAMERA_OK;
}

int Corvida_attachData(void* handle, void* data, void (*release)(void* data))
{
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    return CorvidaCameraQueries::attach(object(handle), data, release);
}

void* Corvida_attachedData(void* handle, void (*release)(void* data))
{
    return handle != nullptr ? CorvidaCameraQueries::attached(object(handle), release) : nullptr;
}

} // extern "C"
