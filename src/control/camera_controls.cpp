// Controls of a camera object. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::InitController()
{
    return 0;
}

int VxUsbCameraLib::registerCtrls(Control* controls, uint32_t count)
{
    (void)controls; (void)count; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::setCtrl(const char* name, int64_t value, void* camera)
{
    (void)name; (void)value; (void)camera; return USB_CAMERA_UNSUPPORTED_ERROR;
}
