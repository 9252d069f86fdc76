// Frame stamping and description: the time stamp a marker block gives the
// frame being filled, and the frame's copy of the camera parameters.
#include "corvida/UsbCameraLib.hpp"

namespace {

constexpr uint32_t kMarkerTimeOffset = 16;

uint64_t readLittleEndian64(const uint8_t* p)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

} // namespace

// Only firmware 3.20 and later of major version 3, with a CPLD built after
// the date code 21605, put the device time into the marker.
bool VxUsbCameraLib::boardStampsFrames() const
{
    const uint32_t firmware = device_info.firmware_version;
    const uint32_t cpld_date = device_info.cpld_year * 1000 + device_info.cpld_month * 100 + device_info.cpld_day;
    return firmware >= 0x0314 && firmware <= 0x03FF && cpld_date > 21605;
}

void VxUsbCameraLib::AssignTimeStamp(uint8_t* marker)
{
    const bool device_time = boardStampsFrames();
    frame_slots[write_index.load(std::memory_order_relaxed)].timestamp =
        device_time ? readLittleEndian64(marker + kMarkerTimeOffset) : 0;
}

void VxUsbCameraLib::FillImagePara(CorvidaCfg* cfg, uint8_t* header)
{
    (void)header; // the description comes from the stored parameters alone
    cfg->camera_type = camera_type;
    cfg->vendor_id = vendor_id;
    cfg->width = width;
    cfg->height = height;
    cfg->bytes_per_pixel = bytes_per_pixel;
    cfg->bits_per_pixel = bits_per_pixel;
    cfg->format_mode = format_mode;
    cfg->i2c_mode = i2c_mode;
    cfg->i2c_address = i2c_address;
    cfg->transfer_level = transfer_level;
    cfg->usb_type = device_type;
}
