// Opening and closing a camera board. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::open(CorvidaCfg* cfg)
{
    (void)cfg; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::open(CorvidaCfg* cfg, uint32_t index)
{
    (void)cfg; (void)index; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::close()
{
    return 0;
}

int VxUsbCameraLib::InitUsbContext(libusb_device_handle* handle, uint8_t& usb_type, uint8_t index)
{
    (void)handle; (void)usb_type; (void)index; return 0;
}

libusb_device_handle* VxUsbCameraLib::NewCyUSBDevice(USB2DriverInfo* info)
{
    (void)info; return nullptr;
}
