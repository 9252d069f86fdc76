// Register access over the board's I2C bus: one vendor request per register
// address width, value width and direction (their wire forms are the USB
// link's), sent through the camera's interface.
#include "corvida/UsbCameraLib.hpp"
#include "usb/board_protocol.h"
#include "usb/usb_link.h"

using corvida::kRegister16x16;
using corvida::kRegister16x32;
using corvida::kRegister16x8;
using corvida::kRegister8x16;
using corvida::kRegister8x8;

namespace {

constexpr uint32_t kBoardGenerationUsb3 = 3;

// Writes the value with one request.
int writeRegister(UsbCameraLib& camera, const corvida::RegisterWidth& width, uint32_t i2c_address, uint32_t reg,
                  uint32_t value)
{
    uint8_t data[4] = {};
    const corvida::VendorRequest form = corvida::registerWrite(width, i2c_address, reg, value, data);
    uint32_t transferred = 0;
    return camera.SendVRCommand(form.request, form.direction, form.value, form.index, form.length, data, &transferred);
}

// Reads the value plus the status byte into `reply` (zeroed first, so a
// failed transfer leaves no stale bytes behind).
int readRegister(UsbCameraLib& camera, const corvida::RegisterWidth& width, uint32_t i2c_address, uint32_t reg,
                 uint8_t* reply)
{
    for (int i = 0; i <= width.value_bytes; ++i)
        reply[i] = 0;
    const corvida::VendorRequest form = corvida::registerRead(width, i2c_address, reg);
    uint32_t transferred = 0;
    return camera.SendVRCommand(form.request, form.direction, form.value, form.index, form.length, reply, &transferred);
}

} // namespace

int VxUsbCameraLib::writeReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, kRegister8x8, i2c_address, reg, value);
}

int VxUsbCameraLib::writeReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, kRegister8x16, i2c_address, reg, value);
}

int VxUsbCameraLib::writeReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, kRegister16x8, i2c_address, reg, value);
}

int VxUsbCameraLib::writeReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, kRegister16x16, i2c_address, reg, value);
}

int VxUsbCameraLib::writeReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    if (!corvida::firmwareHas32BitRegisters(device_info.firmware_version))
        return USB_CAMERA_UNSUPPORTED_ERROR;
    return writeRegister(*this, kRegister16x32, i2c_address, reg, value);
}

int VxUsbCameraLib::readReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[2];
    const int status = readRegister(*this, kRegister8x8, i2c_address, reg, reply);
    *value = reply[0];
    if (status != USB_CAMERA_OK)
        return status;
    // Only boards of the USB 3 generation report the I2C result here.
    return device_info.usb_type == kBoardGenerationUsb3 ? static_cast<int>(reply[1]) : 0;
}

int VxUsbCameraLib::readReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[3];
    const int status = readRegister(*this, kRegister8x16, i2c_address, reg, reply);
    *value = corvida::registerValue(kRegister8x16, reply);
    return status;
}

int VxUsbCameraLib::readReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[2];
    const int status = readRegister(*this, kRegister16x8, i2c_address, reg, reply);
    *value = reply[0];
    return status;
}

int VxUsbCameraLib::readReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[3];
    const int status = readRegister(*this, kRegister16x16, i2c_address, reg, reply);
    *value = corvida::registerValue(kRegister16x16, reply);
    return status;
}

int VxUsbCameraLib::readReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    if (!corvida::firmwareHas32BitRegisters(device_info.firmware_version))
        return USB_CAMERA_UNSUPPORTED_ERROR;
    uint8_t reply[5];
    const int status = readRegister(*this, kRegister16x32, i2c_address, reg, reply);
    if (status != USB_CAMERA_OK)
        return status;
    *value = corvida::registerValue(kRegister16x32, reply);
    return reply[4]; // the board's I2C status number, unmapped
}

// The register operations selected by i2c_mode 0..4.
namespace {

using WriteOperation = int (UsbCameraLib::*)(uint32_t, uint32_t, uint32_t);
using ReadOperation = int (UsbCameraLib::*)(uint32_t, uint32_t, uint32_t*);

constexpr WriteOperation kSensorWrites[] = {&UsbCameraLib::writeReg_8_8, &UsbCameraLib::writeReg_8_16,
                                            &UsbCameraLib::writeReg_16_8, &UsbCameraLib::writeReg_16_16,
                                            &UsbCameraLib::writeReg_16_32};
constexpr ReadOperation kSensorReads[] = {&UsbCameraLib::readReg_8_8, &UsbCameraLib::readReg_8_16,
                                          &UsbCameraLib::readReg_16_8, &UsbCameraLib::readReg_16_16,
                                          &UsbCameraLib::readReg_16_32};
constexpr uint32_t kSensorModeCount = sizeof kSensorWrites / sizeof kSensorWrites[0];

} // namespace

int VxUsbCameraLib::writeSensorReg(uint32_t reg, uint32_t value)
{
    if (i2c_mode >= kSensorModeCount)
        return USB_CAMERA_CONTROL_TRANSFER_ERROR;
    UsbCameraLib& camera = *this;
    return (camera.*kSensorWrites[i2c_mode])(i2c_address, reg, value);
}

int VxUsbCameraLib::readSensorReg(uint32_t reg, uint32_t* value)
{
    if (i2c_mode >= kSensorModeCount)
        return USB_CAMERA_CONTROL_TRANSFER_ERROR;
    UsbCameraLib& camera = *this;
    return (camera.*kSensorReads[i2c_mode])(i2c_address, reg, value);
}

// Writes a 16-bit value to a 16-bit register with request 0xE1, the value
// most significant byte first, as writeReg_16_16 does. (A one-byte 0x00 data
// stage would drop the value; writes get no status byte to check.)
int VxUsbCameraLib::writeReg(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, kRegister16x16, i2c_address, reg, value);
}

// 16-bit register, 16-bit value, with the register address also added into
// wValue and the board's status byte mapped to a status code.
int VxUsbCameraLib::readReg(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    const bool has_status = corvida::releaseNumber(device_version) > corvida::kLastReleaseWithoutStatus;
    corvida::VendorRequest form = corvida::registerRead(kRegister16x16, i2c_address, reg);
    form.value = static_cast<uint16_t>(form.value + form.index);
    form.length = has_status ? 3 : 2;
    uint8_t reply[3] = {};
    uint32_t transferred = 0;
    const int status = static_cast<UsbCameraLib*>(this)->SendVRCommand(form.request, form.direction, form.value,
                                                                       form.index, form.length, reply, &transferred);
    *value = corvida::registerValue(kRegister16x16, reply);
    if (status != USB_CAMERA_OK)
        return status;
    return CheckI2cStatus(reply[2], 0);
}
