// Register access over the board's I2C bus: one vendor request per register
// address width, value width and direction. Values travel most significant
// byte first; reads append one I2C status byte to the value.
#include "corvida/UsbCameraLib.hpp"
#include "usb/board_protocol.h"

using corvida::kToDevice;
using corvida::kToHost;

namespace {

constexpr uint32_t kBoardGenerationUsb3 = 3;

uint16_t deviceField(uint32_t i2c_address) { return static_cast<uint16_t>((i2c_address & 0xFF) << 8); }
uint16_t register8Field(uint32_t reg) { return static_cast<uint16_t>((reg & 0xFF) << 8); }
uint16_t register16Field(uint32_t reg) { return static_cast<uint16_t>(reg & 0xFFFF); }

void putBigEndian(uint8_t* out, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

uint32_t getBigEndian(const uint8_t* in, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | in[i];
    return value;
}

// Writes `width` value bytes with one request.
int writeRegister(UsbCameraLib& camera, uint8_t request, uint16_t w_value, uint16_t w_index, uint32_t value, int width)
{
    uint8_t data[4] = {};
    putBigEndian(data, value, width);
    uint32_t transferred = 0;
    return camera.SendVRCommand(request, kToDevice, w_value, w_index, static_cast<uint32_t>(width), data, &transferred);
}

// Reads `width` value bytes plus the status byte into `reply` (zeroed first,
// so a failed transfer leaves no stale bytes behind).
int readRegister(UsbCameraLib& camera, uint8_t request, uint16_t w_value, uint16_t w_index, int width, uint8_t* reply)
{
    for (int i = 0; i <= width; ++i)
        reply[i] = 0;
    uint32_t transferred = 0;
    return camera.SendVRCommand(request, kToHost, w_value, w_index, static_cast<uint32_t>(width + 1), reply,
                                &transferred);
}

} // namespace

int VxUsbCameraLib::writeReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, 0xD7, deviceField(i2c_address), register8Field(reg), value, 1);
}

int VxUsbCameraLib::writeReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, 0xD5, deviceField(i2c_address), register8Field(reg), value, 2);
}

int VxUsbCameraLib::writeReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, 0xE0, deviceField(i2c_address), register16Field(reg), value, 1);
}

int VxUsbCameraLib::writeReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(*this, 0xE1, deviceField(i2c_address), register16Field(reg), value, 2);
}

int VxUsbCameraLib::writeReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    if (!corvida::firmwareHas32BitRegisters(device_info.firmware_version))
        return USB_CAMERA_UNSUPPORTED_ERROR;
    return writeRegister(*this, 0xE5, deviceField(i2c_address), register16Field(reg), value, 4);
}

int VxUsbCameraLib::readReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[2];
    const int status = readRegister(*this, 0xD6, deviceField(i2c_address), register8Field(reg), 1, reply);
    *value = reply[0];
    if (status != USB_CAMERA_OK)
        return status;
    // Only boards of the USB 3 generation report the I2C result here.
    return device_info.usb_type == kBoardGenerationUsb3 ? static_cast<int>(reply[1]) : 0;
}

int VxUsbCameraLib::readReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[3];
    const int status = readRegister(*this, 0xD4, deviceField(i2c_address), register8Field(reg), 2, reply);
    *value = getBigEndian(reply, 2);
    return status;
}

int VxUsbCameraLib::readReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[2];
    const int status = readRegister(*this, 0xDF, deviceField(i2c_address), register16Field(reg), 1, reply);
    *value = reply[0];
    return status;
}

int VxUsbCameraLib::readReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    uint8_t reply[3];
    const int status = readRegister(*this, 0xE2, deviceField(i2c_address), register16Field(reg), 2, reply);
    *value = getBigEndian(reply, 2);
    return status;
}

int VxUsbCameraLib::readReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    if (!corvida::firmwareHas32BitRegisters(device_info.firmware_version))
        return USB_CAMERA_UNSUPPORTED_ERROR;
    uint8_t reply[5];
    const int status = readRegister(*this, 0xE6, deviceField(i2c_address), register16Field(reg), 4, reply);
    if (status != USB_CAMERA_OK)
        return status;
    *value = getBigEndian(reply, 4);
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
    return writeRegister(*this, 0xE1, deviceField(i2c_address), register16Field(reg), value, 2);
}

// 16-bit register, 16-bit value, with the register address also added into
// wValue and the board's status byte mapped to a status code.
int VxUsbCameraLib::readReg(uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    const bool has_status = corvida::releaseNumber(device_version) > corvida::kLastReleaseWithoutStatus;
    const auto w_value = static_cast<uint16_t>(deviceField(i2c_address) + register16Field(reg));
    uint8_t reply[3] = {};
    uint32_t transferred = 0;
    const int status = static_cast<UsbCameraLib*>(this)->SendVRCommand(0xE2, kToHost, w_value, register16Field(reg),
                                                                       has_status ? 3 : 2, reply, &transferred);
    *value = getBigEndian(reply, 2);
    if (status != USB_CAMERA_OK)
        return status;
    return CheckI2cStatus(reply[2], 0);
}
