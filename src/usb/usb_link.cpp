// Vendor requests to a board and the wire forms of user data and registers.
#include "usb/usb_link.h"

#include <libusb.h>

#include "corvida/boards.h"
#include "usb/board_protocol.h"

namespace corvida {

namespace {

constexpr uint8_t kVendorRequestType = 0x40;
constexpr unsigned kVendorTimeoutMs = 1000;

// readSerialNumber reaches the serial number with the read request too, so a change to the bounds
// or base here also moves the board listing.
constexpr uint8_t kReadUserData = 0xF7;
constexpr uint8_t kWriteUserData = 0xF8;
constexpr uint32_t kUserDataSize = 1024;
constexpr uint32_t kUserDataMaxTransfer = 32;
constexpr uint16_t kUserDataBase = 0x1C00;

// The I2C address takes the high byte of wValue, so 0x10 becomes 0x1000. Bits above the low eight
// are dropped, and the low byte stays zero.
uint16_t deviceField(uint32_t i2c_address) { return static_cast<uint16_t>((i2c_address & 0xFF) << 8); }

uint16_t registerField(const RegisterWidth& width, uint32_t reg)
{
    // A one-byte register address goes into the high byte (0x12 becomes 0x1200), a two-byte one
    // fills the field as it is. Higher bits are cut without an error: 0x13012 would go out as
    // 0x3012.
    return width.address_bytes == 1 ? static_cast<uint16_t>((reg & 0xFF) << 8) : static_cast<uint16_t>(reg & 0xFFFF);
}

} // namespace

int userDataRequest(bool read, uint16_t address, uint8_t length, VendorRequest& out)
{
    // Summed in 32 bits, so a high address cannot wrap round and pass. Address 1000 with length 24
    // ends exactly at 1024 and is accepted. On either error `out` is left untouched.
    if (static_cast<uint32_t>(address) + length > kUserDataSize)
        return USB_CAMERA_USERDATA_RANGE_ERROR;
    if (length > kUserDataMaxTransfer)
        return USB_CAMERA_USERDATA_SIZE_ERROR;
    out.request = read ? kReadUserData : kWriteUserData;
    out.direction = read ? kToHost : kToDevice;
    out.value = static_cast<uint16_t>(kUserDataBase + address);
    // The length travels twice, here in the high byte of wIndex and again as the transfer length.
    // The limit of 32 gives 0x2000, which fits.
    out.index = static_cast<uint16_t>(length << 8);
    out.length = length;
    return USB_CAMERA_OK;
}

VendorRequest registerWrite(const RegisterWidth& width, uint32_t i2c_address, uint32_t reg, uint32_t value,
                            uint8_t* data)
{
    // The shift starts at the top byte: with two value bytes, 0x0100 is shifted by 8, then by 0,
    // giving 01 00. The caller's buffer must hold value_bytes bytes.
    for (int i = 0; i < width.value_bytes; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * (width.value_bytes - 1 - i)));
    VendorRequest request;
    request.request = width.write_request;
    request.direction = kToDevice;
    request.value = deviceField(i2c_address);
    request.index = registerField(width, reg);
    request.length = width.value_bytes;
    return request;
}

VendorRequest registerRead(const RegisterWidth& width, uint32_t i2c_address, uint32_t reg)
{
    VendorRequest request;
    request.request = width.read_request;
    request.direction = kToHost;
    request.value = deviceField(i2c_address);
    request.index = registerField(width, reg);
    // One byte more than the value, for the status, so the reply buffer must be that much larger.
    request.length = width.value_bytes + 1u;
    return request;
}

uint32_t registerValue(const RegisterWidth& width, const uint8_t* reply)
{
    uint32_t value = 0;
    // Stops before the status byte: the reply 01 00 07 at width 2 yields 0x100.
    for (int i = 0; i < width.value_bytes; ++i)
        value = value << 8 | reply[i];
    return value;
}

int UsbLink::send(libusb_device_handle* handle, const VendorRequest& request, uint8_t* buffer)
{
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    const int result = libusb_control_transfer(handle, static_cast<uint8_t>(request.direction | kVendorRequestType),
                                               request.request, request.value, request.index, buffer,
                                               static_cast<uint16_t>(request.length & 0xFFFF), kVendorTimeoutMs);
    // A result of zero or more is ignored there, so a success keeps an earlier error readable.
    noteError(result);
    return result < 0 ? USB_CAMERA_CONTROL_TRANSFER_ERROR : USB_CAMERA_OK;
}

int UsbLink::readSerialNumber(libusb_device_handle* handle, uint8_t* serial_number)
{
    VendorRequest request;
    const int formed = userDataRequest(true, kSerialNumberAddress, CORVIDA_SERIAL_NUMBER_SIZE, request);
    return formed != USB_CAMERA_OK ? formed : send(handle, request, serial_number);
}

} // namespace corvida
