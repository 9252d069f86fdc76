// Streaming transfers and the capture loop. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::beginCapture()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::capture()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::endCapture()
{
    return 0;
}

void VxUsbCameraLib::read_callback(libusb_transfer* transfer)
{
    (void)transfer;
}

void VxUsbCameraLib::cancel_libusb_transfer()
{
}
