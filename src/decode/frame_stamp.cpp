// Frame stamping and description. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

void VxUsbCameraLib::AssignTimeStamp(uint8_t* marker)
{
    (void)marker;
}

void VxUsbCameraLib::FillImagePara(CorvidaCfg* cfg, uint8_t* header)
{
    (void)cfg; (void)header;
}
