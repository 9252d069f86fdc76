// Device enumeration. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::scan(CorvidaIndexinfo* list)
{
    (void)list; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::scan(uint32_t* list, uint16_t vendor_id)
{
    (void)list; (void)vendor_id; return USB_CAMERA_UNSUPPORTED_ERROR;
}

void VxUsbCameraLib::printUSBVersion(uint16_t bcd)
{
    (void)bcd;
}
