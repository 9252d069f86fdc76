// Header-delimited stream decoder. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

uint32_t VxUsbCameraLib::DecodeFrameUseUVC(uint8_t* data, int length, uint32_t& fill_offset, uint8_t& frames_done)
{
    (void)data; (void)length; (void)fill_offset; frames_done = 0; return USB_CAMERA_UNSUPPORTED_ERROR;
}
