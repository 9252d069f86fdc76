// Constants of the board's control protocol shared by the camera object's files.
#ifndef CORVIDA_SRC_USB_BOARD_PROTOCOL_H
#define CORVIDA_SRC_USB_BOARD_PROTOCOL_H

#include <cstdint>

namespace corvida {

constexpr uint8_t kToDevice = 0;
constexpr uint8_t kToHost = 0x80;

// I2C device address of the board's logic device (CPLD) and its registers.
// User-data address of the board's 16-byte serial number.
constexpr uint16_t kSerialNumberAddress = 0x3F0;
constexpr uint32_t kCpldAddress = 0x46;
constexpr uint32_t kCpldVersionRegister = 0;
constexpr uint32_t kCpldCloseRegister = 1;
constexpr uint32_t kCpldStreamRegister = 3;
constexpr uint32_t kCpldScratchRegister = 4;
constexpr uint32_t kCpldYearRegister = 5;  // build date: two-digit year,
constexpr uint32_t kCpldMonthRegister = 6; // month
constexpr uint32_t kCpldDayRegister = 7;   // and day
constexpr uint32_t kCpldTriggerRegister = 8;
constexpr uint32_t kCpldFrameReadyRegister = 9;

// Boards with a release number (bcdDevice) above this append an I2C status
// byte to register replies.
constexpr uint16_t kLastReleaseWithoutStatus = 0x17;

// Firmware 3.20 or later within major version 3 (major << 8 | minor): the
// 16-bit-address/32-bit-value registers and i2c_mode 4.
inline bool firmwareHas32BitRegisters(uint32_t firmware_version)
{
    return firmware_version >= 0x0314 && firmware_version <= 0x03FF;
}

inline uint16_t releaseNumber(uint32_t device_version) { return static_cast<uint16_t>(device_version & 0xFFFF); }

} // namespace corvida

#endif
