// Board identification: CPLD presence, version and build date, firmware
// version, board generation and link speed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libusb.h>

#include "corvida/UsbCameraLib.hpp"
#include "records/sized_record.h"
#include "usb/board_identity.h"
#include "usb/board_kind.h"
#include "usb/board_protocol.h"

namespace {

// CPLD versions above this carry a build date.
constexpr uint32_t kLastCpldWithoutDate = 0x22;

constexpr uint8_t kFirmwareVersionRequest = 0x80;

} // namespace

void VxUsbCameraLib::GetDeviceInfo()
{
    UsbCameraLib& camera = *this;
    // Cleared first: the CPLD reads below see board generation 0.
    device_info = CorvidaDeviceInfo{};

    device_info.has_cpld = static_cast<uint8_t>(detectCpld());
    if (device_info.has_cpld) {
        uint32_t value = 0;
        if (camera.readReg_8_8(corvida::kCpldAddress, corvida::kCpldVersionRegister, &value) == USB_CAMERA_OK)
            device_info.cpld_version = value;
        if (device_info.cpld_version > kLastCpldWithoutDate) {
            uint32_t* const date[] = {&device_info.cpld_year, &device_info.cpld_month, &device_info.cpld_day};
            const uint32_t registers[] = {corvida::kCpldYearRegister, corvida::kCpldMonthRegister,
                                          corvida::kCpldDayRegister};
            for (int i = 0; i < 3; ++i) {
                value = 0;
                if (camera.readReg_8_8(corvida::kCpldAddress, registers[i], &value) == USB_CAMERA_OK)
                    *date[i] = value;
            }
        }
    }

    uint8_t reply[2] = {};
    uint32_t transferred = 0;
    if (camera.SendVRCommand(kFirmwareVersionRequest, corvida::kToHost, 0, 0, sizeof reply, reply, &transferred) ==
        USB_CAMERA_OK)
        device_info.firmware_version = static_cast<uint32_t>(reply[0]) << 8 | reply[1];

    uint8_t usb_type = 0;
    uint8_t usb_speed = 0;
    camera.getUsbType(&usb_type, &usb_speed);
    device_info.usb_type = usb_type;
    device_info.usb_speed = usb_speed;
    device_info.vendor_id = usb_vendor_id;
    device_info.product_id = usb_product_id;
}

// Writes a value that differs from the scratch register's content and reads
// it back; a CPLD keeps it. The old value is restored only when one answered.
int VxUsbCameraLib::detectCpld()
{
    UsbCameraLib& camera = *this;
    uint32_t old = 0;
    camera.readReg_8_8(corvida::kCpldAddress, corvida::kCpldScratchRegister, &old);

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    uint32_t probe = 0;
    do {
        probe = static_cast<uint32_t>(std::rand() % 255);
    } while (probe == old);

    camera.writeReg_8_8(corvida::kCpldAddress, corvida::kCpldScratchRegister, probe);
    uint32_t readback = 0;
    camera.readReg_8_8(corvida::kCpldAddress, corvida::kCpldScratchRegister, &readback);
    if (readback != probe)
        return 0;
    camera.writeReg_8_8(corvida::kCpldAddress, corvida::kCpldScratchRegister, old);
    return 1;
}

// Without a device handle there is no link to ask about: the speed is then
// reported as 2 (not SuperSpeed) and the generation follows the product id
// (0 when never opened, which gives 1).
int VxUsbCameraLib::getUsbType(uint8_t* usb_type, uint8_t* usb_speed)
{
    *usb_type = corvida::generationFor(usb_product_id);
    int speed = LIBUSB_SPEED_UNKNOWN;
    if (device_record != nullptr && device_record->handle != nullptr)
        speed = libusb_get_device_speed(libusb_get_device(device_record->handle));
    *usb_speed = corvida::linkFor(speed);
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::getBoardInfo(CorvidaBoardInfo* info)
{
    if (info == nullptr || corvida_sized_record_size(info) < CORVIDA_BOARD_INFO_V1_SIZE)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (!is_open || device_record == nullptr || device_record->handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    GetDeviceInfo();
    CorvidaBoardInfo* const caller = info;
    CorvidaBoardInfo all{};
    all.size = sizeof all;
    info = &all; // filled whole, then copied as far as the caller's record goes
    info->vendor_id = static_cast<uint16_t>(device_info.vendor_id);
    info->product_id = static_cast<uint16_t>(device_info.product_id);
    info->generation = static_cast<uint8_t>(device_info.usb_type);
    info->device_type = device_type;
    info->link = static_cast<uint8_t>(device_info.usb_speed);
    info->has_cpld = device_info.has_cpld;
    info->firmware_version = device_info.firmware_version;
    if (device_info.firmware_version != 0)
        std::snprintf(info->firmware, sizeof info->firmware, "%u.%u", (device_info.firmware_version >> 8) & 0xFF,
                      device_info.firmware_version & 0xFF);
    info->cpld_version = device_info.cpld_version;
    if (device_info.cpld_version > kLastCpldWithoutDate) {
        info->cpld_year = static_cast<uint16_t>(2000 + device_info.cpld_year % 100);
        info->cpld_month = static_cast<uint8_t>(device_info.cpld_month % 100);
        info->cpld_day = static_cast<uint8_t>(device_info.cpld_day % 100);
        // The ranges spelled out, so that the compiler sees the text fits.
        std::snprintf(info->cpld_date, sizeof info->cpld_date, "%04u-%02u-%02u", info->cpld_year % 10000u,
                      info->cpld_month % 100u, info->cpld_day % 100u);
    }
    if (readUserData(corvida::kSerialNumberAddress, CORVIDA_SERIAL_NUMBER_SIZE, info->serial_number) == USB_CAMERA_OK) {
        corvida::serialText(info->serial_number, info->serial);
        corvida::serialHex(info->serial_number, info->serial_hex);
    } else {
        std::memset(info->serial_number, 0, sizeof info->serial_number);
    }
    corvida_fill_sized_record(caller, &all, sizeof all, CORVIDA_BOARD_INFO_V1_SIZE);
    return USB_CAMERA_OK;
}

extern "C" int Corvida_getBoardInfo(void* handle, CorvidaBoardInfo* info)
{
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->getBoardInfo(info);
}
