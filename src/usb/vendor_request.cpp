// Vendor requests and user data. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::SendVRCommand(uint8_t request, uint8_t direction, uint16_t value, uint16_t index, uint32_t length, uint8_t* buffer, uint32_t* transferred)
{
    (void)request; (void)direction; (void)value; (void)index; (void)length; (void)buffer; (void)transferred; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::CheckI2cStatus(uint8_t status, uint32_t result)
{
    (void)status; return static_cast<int>(result);
}

int VxUsbCameraLib::readUserData(uint16_t address, uint8_t length, uint8_t* buffer)
{
    (void)address; (void)length; (void)buffer; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::writeUserData(uint16_t address, uint8_t length, uint8_t* buffer)
{
    (void)address; (void)length; (void)buffer; return USB_CAMERA_UNSUPPORTED_ERROR;
}
