// Camera parameters and frame buffers. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::InitCameraPara(CorvidaCfg* cfg)
{
    (void)cfg; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::InitVideoBuff()
{
    return USB_CAMERA_UNSUPPORTED_ERROR;
}

uint32_t VxUsbCameraLib::USB_GetBufferSize(uint32_t size)
{
    return size;
}

int VxUsbCameraLib::setCamCfg(CorvidaCfg* cfg)
{
    (void)cfg; return USB_CAMERA_UNSUPPORTED_ERROR;
}

int VxUsbCameraLib::getSensorCfg(CorvidaCfg* cfg)
{
    (void)cfg; return USB_CAMERA_UNSUPPORTED_ERROR;
}
