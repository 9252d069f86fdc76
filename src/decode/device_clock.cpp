// Device clock synchronisation. Placeholder until this part is built: operations report
// USB_CAMERA_UNSUPPORTED_ERROR.
#include "corvida/UsbCameraLib.hpp"

void VxUsbCameraLib::syncTimer(bool force)
{
    (void)force;
}
