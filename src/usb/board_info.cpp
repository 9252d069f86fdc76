// Board identification: CPLD presence, version and build date, firmware
// version, board generation and link speed.
#include <cstdlib>
#include <ctime>
#include <libusb.h>

#include "corvida/UsbCameraLib.hpp"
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
    if (usb_product_id == 0x52CB || usb_product_id == 0x02F1)
        *usb_type = 2;
    else if (usb_product_id == 0x03F1 || usb_product_id == 0x03F2)
        *usb_type = 3;
    else
        *usb_type = 1;

    int speed = LIBUSB_SPEED_UNKNOWN;
    if (device_record != nullptr && device_record->handle != nullptr)
        speed = libusb_get_device_speed(libusb_get_device(device_record->handle));
    *usb_speed = speed > LIBUSB_SPEED_HIGH ? 3 : 2;
    return USB_CAMERA_OK;
}
