// Frame queue. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::read(CorvidaOutData*& frame)
{
    frame = nullptr; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::del()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::flush()
{
    return 0;
}

int VxUsbCameraLib::available()
{
    return 0;
}

void VxUsbCameraLib::enableForceRead()
{
}

void VxUsbCameraLib::disableForceRead()
{
}

void VxUsbCameraLib::commitFrame()
{
}
