// Marker-delimited stream decoder. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

int VxUsbCameraLib::IsMarker(uint8_t* marker)
{
    (void)marker; return 0;
}

uint32_t VxUsbCameraLib::DecodeFrameUseMarker(uint8_t* data, int length, uint32_t& fill_offset, uint8_t& frames_done)
{
    (void)data; (void)length; (void)fill_offset; frames_done = 0; return USB_CAMERA_UNSUPPORTED_ERROR;
}
