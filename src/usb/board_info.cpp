// Board identification. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

void VxUsbCameraLib::GetDeviceInfo()
{
    device_info = CorvidaDeviceInfo{};
}

int VxUsbCameraLib::detectCpld()
{
    return 0;
}

int VxUsbCameraLib::getUsbType(uint8_t* usb_type, uint8_t* usb_speed)
{
    (void)usb_type; (void)usb_speed; return 0;
}
