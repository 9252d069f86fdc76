// Register access by width, checked: the one table of I2C modes and their
// widths, and the range rule that every client (tool, server, Python)
// uses instead of its own.
#include "corvida/corvida.h"

namespace {

using RegWrite = int (*)(void*, uint32_t, uint32_t, uint32_t);
using RegRead = int (*)(void*, uint32_t, uint32_t, uint32_t*);

struct Mode {
    uint32_t address_bits, value_bits;
    RegWrite write;
    RegRead read;
};

// By CORVIDA_I2C_MODE_*.
constexpr Mode kModes[] = {
    {8, 8, Corvida_writeReg_8_8, Corvida_readReg_8_8},       {8, 16, Corvida_writeReg_8_16, Corvida_readReg_8_16},
    {16, 8, Corvida_writeReg_16_8, Corvida_readReg_16_8},    {16, 16, Corvida_writeReg_16_16, Corvida_readReg_16_16},
    {16, 32, Corvida_writeReg_16_32, Corvida_readReg_16_32},
};
constexpr uint32_t kModeCount = sizeof kModes / sizeof kModes[0];
constexpr uint32_t kI2cAddressMax = 0xFF;

bool fits(uint32_t number, uint32_t bits) { return bits >= 32 || (number >> bits) == 0; }

// The mode and I2C address to use, the configured ones where asked for;
// null when they (or the register address) do not fit.
const Mode* resolve(void* handle, int i2c_mode, int i2c_address, uint32_t reg, uint32_t& address)
{
    CorvidaCfg cfg = {};
    if ((i2c_mode < 0 || i2c_address < 0) && Corvida_getSensorCfg(handle, &cfg) != USB_CAMERA_OK)
        return nullptr;
    const uint32_t mode = i2c_mode < 0 ? cfg.i2c_mode : uint32_t(i2c_mode);
    address = i2c_address < 0 ? cfg.i2c_address : uint32_t(i2c_address);
    if (mode >= kModeCount || address > kI2cAddressMax || !fits(reg, kModes[mode].address_bits))
        return nullptr;
    return &kModes[mode];
}

} // namespace

extern "C" int Corvida_registerWidths(uint32_t i2c_mode, uint32_t* address_bits, uint32_t* value_bits)
{
    if (i2c_mode >= kModeCount)
        return USB_CAMERA_REGISTER_RANGE_ERROR;
    if (address_bits != nullptr)
        *address_bits = kModes[i2c_mode].address_bits;
    if (value_bits != nullptr)
        *value_bits = kModes[i2c_mode].value_bits;
    return USB_CAMERA_OK;
}

extern "C" int Corvida_writeRegister(void* handle, int i2c_mode, int i2c_address, uint32_t reg, uint32_t value)
{
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    uint32_t address = 0;
    const Mode* mode = resolve(handle, i2c_mode, i2c_address, reg, address);
    if (mode == nullptr || !fits(value, mode->value_bits))
        return USB_CAMERA_REGISTER_RANGE_ERROR;
    return mode->write(handle, address, reg, value);
}

extern "C" int Corvida_readRegister(void* handle, int i2c_mode, int i2c_address, uint32_t reg, uint32_t* value)
{
    if (value == nullptr)
        return USB_CAMERA_REGISTER_RANGE_ERROR;
    *value = 0;
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    uint32_t address = 0;
    const Mode* mode = resolve(handle, i2c_mode, i2c_address, reg, address);
    if (mode == nullptr)
        return USB_CAMERA_REGISTER_RANGE_ERROR;
    return mode->read(handle, address, reg, value);
}
