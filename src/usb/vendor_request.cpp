// Vendor control requests on endpoint 0, the I2C status byte of register
// replies, and the board's 1024-byte user-data area.
#include <libusb.h>

#include "corvida/UsbCameraLib.hpp"
#include "usb/board_protocol.h"

namespace {

// Turns a call into one blocking libusb control transfer, which goes out only while the camera is
// open and has a device record with a handle. User-data calls first pass a shared bounds check, so
// a bad range never reaches the board. Register reads come back through the status mapping, which
// depends on the device version set at opening.
constexpr uint8_t kVendorRequestType = 0x40;
constexpr unsigned kVendorTimeoutMs = 1000;

constexpr uint8_t kReadUserData = 0xF7;
constexpr uint8_t kWriteUserData = 0xF8;
constexpr uint32_t kUserDataSize = 1024;
constexpr uint32_t kUserDataMaxTransfer = 32;
constexpr uint16_t kUserDataBase = 0x1C00;

// Range before size: address 1000 with length 40 is a range error.
int checkUserDataBounds(uint16_t address, uint8_t length)
{
    // The sum is formed in 32 bits, so address 0xFFFF with length 255 cannot wrap. Address 1000
    // with length 24 ends exactly at 1024 and passes.
    if (static_cast<uint32_t>(address) + length > kUserDataSize)
        return USB_CAMERA_USERDATA_RANGE_ERROR;
    if (length > kUserDataMaxTransfer)
        return USB_CAMERA_USERDATA_SIZE_ERROR;
    return USB_CAMERA_OK;
}

} // namespace

int VxUsbCameraLib::SendVRCommand(uint8_t request, uint8_t direction, uint16_t value, uint16_t index, uint32_t length,
                                  uint8_t* buffer, uint32_t* transferred)
{
    // On this path *transferred stays untouched and no USB error is noted.
    if (!is_open || device_record == nullptr || device_record->handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    const int result =
        libusb_control_transfer(device_record->handle, static_cast<uint8_t>(direction | kVendorRequestType), request,
                                value, index, buffer, static_cast<uint16_t>(length & 0xFFFF), kVendorTimeoutMs);
    // Echoes the requested length, not the bytes moved.
    if (transferred != nullptr)
        *transferred = length;
    // Also runs after success, with a byte count.
    noteUsbError(result);
    // libusb returns a byte count or a negative code, so a short transfer still counts as success.
    return result < 0 ? USB_CAMERA_CONTROL_TRANSFER_ERROR : USB_CAMERA_OK;
}

int VxUsbCameraLib::CheckI2cStatus(uint8_t status, uint32_t result)
{
    // These releases send no status byte, so the argument is ignored.
    if (corvida::releaseNumber(device_version) <= corvida::kLastReleaseWithoutStatus)
        return static_cast<int>(result);
    switch (status) {
    case 6:
        return USB_CAMERA_I2C_STATUS_6_ERROR;
    case 7:
        return USB_CAMERA_I2C_STATUS_7_ERROR;
    case 10:
        return USB_CAMERA_I2C_STATUS_10_ERROR;
    default:
        return static_cast<int>(result);
    }
}

int VxUsbCameraLib::readUserData(uint16_t address, uint8_t length, uint8_t* buffer)
{
    const int bounds = checkUserDataBounds(address, length);
    if (bounds != USB_CAMERA_OK)
        return bounds;
    uint32_t transferred = 0;
    // Address 1000 with length 24 gives wValue 0x1FE8 and wIndex 0x1800.
    return static_cast<UsbCameraLib*>(this)->SendVRCommand(
        kReadUserData, corvida::kToHost, static_cast<uint16_t>(kUserDataBase + address),
        static_cast<uint16_t>(length << 8), length, buffer, &transferred);
}

int VxUsbCameraLib::writeUserData(uint16_t address, uint8_t length, uint8_t* buffer)
{
    const int bounds = checkUserDataBounds(address, length);
    if (bounds != USB_CAMERA_OK)
        return bounds;
    uint32_t transferred = 0;
    return static_cast<UsbCameraLib*>(this)->SendVRCommand(
        kWriteUserData, corvida::kToDevice, static_cast<uint16_t>(kUserDataBase + address),
        static_cast<uint16_t>(length << 8), length, buffer, &transferred);
}
