// The camera's vendor control requests (sent over its USB link), the I2C
// status byte of register replies, and the board's 1024-byte user-data area.
#include "camera/camera_units.h"
#include "corvida/UsbCameraLib.hpp"
#include "usb/board_protocol.h"
#include "usb/usb_link.h"

int VxUsbCameraLib::SendVRCommand(uint8_t request, uint8_t direction, uint16_t value, uint16_t index, uint32_t length,
                                  uint8_t* buffer, uint32_t* transferred)
{
    // The record is tested before its handle is read. A refusal here leaves `transferred` and the
    // link's last error as they were.
    if (!is_open || device_record == nullptr || device_record->handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    corvida::VendorRequest form;
    form.request = request;
    form.direction = direction;
    form.value = value;
    form.index = index;
    form.length = length;
    const int status = units->link.send(device_record->handle, form, buffer);
    // Echoes the requested length, not the bytes moved.
    if (transferred != nullptr)
        *transferred = length;
    return status;
}

void VxUsbCameraLib::noteUsbError(int code) { units->link.noteError(code); }

int VxUsbCameraLib::CheckI2cStatus(uint8_t status, uint32_t result)
{
    // Releases up to this one send no status byte, so `status` says nothing and the caller's
    // result goes back unchanged. readReg asks such boards for two bytes only and passes the zero
    // its reply buffer started with.
    if (corvida::releaseNumber(device_version) <= corvida::kLastReleaseWithoutStatus)
        return static_cast<int>(result);
    switch (status) {
    case 6:
        return USB_CAMERA_I2C_STATUS_6_ERROR;
    case 7:
        return USB_CAMERA_I2C_STATUS_7_ERROR;
    case 10:
        return USB_CAMERA_I2C_STATUS_10_ERROR;
    // A status without a code of its own also hands back `result`, so a caller that passes an
    // earlier error keeps it.
    default:
        return static_cast<int>(result);
    }
}

int VxUsbCameraLib::readUserData(uint16_t address, uint8_t length, uint8_t* buffer)
{
    corvida::VendorRequest form;
    // The bounds are checked before the camera's state, so a bad range is reported even when no
    // camera is open. Nothing is sent and the buffer is not touched.
    const int bounds = corvida::userDataRequest(true, address, length, form);
    if (bounds != USB_CAMERA_OK)
        return bounds;
    uint32_t transferred = 0;
    return static_cast<UsbCameraLib*>(this)->SendVRCommand(form.request, form.direction, form.value, form.index,
                                                           form.length, buffer, &transferred);
}

int VxUsbCameraLib::writeUserData(uint16_t address, uint8_t length, uint8_t* buffer)
{
    corvida::VendorRequest form;
    // The same limits hold as for reading: at most 32 bytes in one call, ending at or before 1024.
    // Longer data has to be split by the caller.
    const int bounds = corvida::userDataRequest(false, address, length, form);
    if (bounds != USB_CAMERA_OK)
        return bounds;
    uint32_t transferred = 0;
    return static_cast<UsbCameraLib*>(this)->SendVRCommand(form.request, form.direction, form.value, form.index,
                                                           form.length, buffer, &transferred);
}
