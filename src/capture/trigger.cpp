// Trigger and single-frame modes. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::shot()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::softTrigger()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::isFrameReady()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::getSingleFrame(CorvidaOutData*& frame, int timeout)
{
    frame = nullptr; (void)timeout; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::setMode(int mode)
{
    (void)mode; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::clearImageFlag()
{
    return 0;
}

int VxUsbCameraLib::supportSingleMode()
{
    return 0;
}

int VxUsbCameraLib::beginCaptureOneShot(int timeout)
{
    (void)timeout; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::getSingleFrame2(CorvidaOutData*& frame, int timeout)
{
    frame = nullptr; (void)timeout; return USB_CAMERA_UNSUPPORTED_ERROR;
}
