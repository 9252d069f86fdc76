// Camera parameters and the six frame buffers.
#include <cstdlib>

#include "capture/frame_size.h"
#include "capture/stream_stats.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/frame_rules.h"
#include "usb/board_protocol.h"

namespace {

constexpr uint32_t kMaxDimension = 0xFFFF;
constexpr uint8_t kMaxBytesPerPixel = 2;
constexpr uint32_t kI2cMode16_32 = 4;
constexpr uint32_t kCpldStreamPause = 0x40;

} // namespace

extern "C" int Corvida_frameSize(const CorvidaCfg* cfg, uint64_t* frame_bytes, uint64_t* buffer_bytes)
{
    if (frame_bytes != nullptr)
        *frame_bytes = 0;
    if (buffer_bytes != nullptr)
        *buffer_bytes = 0;
    if (cfg == nullptr || cfg->width == 0 || cfg->width > kMaxDimension || cfg->height == 0 ||
        cfg->height > kMaxDimension || cfg->bytes_per_pixel == 0 || cfg->bytes_per_pixel > kMaxBytesPerPixel)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint64_t buffer = corvida::frameBufferBytes(cfg->format_mode, cfg->width, cfg->height, cfg->bytes_per_pixel);
    if (buffer > UINT32_MAX)
        return USB_CAMERA_CONFIG_INVALID_ERROR; // more than a frame buffer can hold
    if (frame_bytes != nullptr)
        *frame_bytes = corvida::frameBytes(cfg->format_mode, cfg->width, cfg->height, cfg->bytes_per_pixel);
    if (buffer_bytes != nullptr)
        *buffer_bytes = buffer;
    const bool known = cfg->format_mode == CORVIDA_FORMAT_JPEG ||
                       corvida::frameBytes(cfg->format_mode, cfg->width, cfg->height, cfg->bytes_per_pixel) != 0;
    return known ? USB_CAMERA_OK : USB_CAMERA_UNSUPPORTED_ERROR;
}

extern "C" int Corvida_transferRingBytes(const CorvidaCfg* cfg, uint64_t* ring_bytes, uint32_t* transfer_bytes)
{
    if (ring_bytes != nullptr)
        *ring_bytes = 0;
    if (transfer_bytes != nullptr)
        *transfer_bytes = 0;
    if (cfg == nullptr || cfg->transfer_level > corvida::kMaxTransferLevel)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint32_t each = corvida::transferBytes(cfg->transfer_level);
    if (ring_bytes != nullptr)
        *ring_bytes = uint64_t(each) * corvida::kStreamTransferCount;
    if (transfer_bytes != nullptr)
        *transfer_bytes = each;
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::InitCameraPara(CorvidaCfg* cfg)
{
    // A frame too large for the library's sizes would wrap them: buffers and
    // expected lengths far smaller than the frames.
    if (Corvida_frameSize(cfg, nullptr, nullptr) == USB_CAMERA_CONFIG_INVALID_ERROR ||
        cfg->transfer_level > corvida::kMaxTransferLevel)
        return USB_CAMERA_CONFIG_INVALID_ERROR;

    camera_type = cfg->camera_type;
    width = cfg->width;
    height = cfg->height;
    bytes_per_pixel = cfg->bytes_per_pixel;
    bits_per_pixel = cfg->bits_per_pixel;
    i2c_mode = cfg->i2c_mode;
    format_mode = cfg->format_mode;
    i2c_address = cfg->i2c_address;
    vendor_id = cfg->vendor_id;
    transfer_level = cfg->transfer_level;

    GetDeviceInfo();
    stats.time_base.store(expectedTimeBase(), std::memory_order_relaxed);

    if (corvida::firmwareHas32BitRegisters(device_info.firmware_version))
        return USB_CAMERA_OK;
    return i2c_mode == kI2cMode16_32 ? USB_CAMERA_UNSUPPORTED_ERROR : USB_CAMERA_OK;
}

uint32_t VxUsbCameraLib::USB_GetBufferSize(uint32_t size)
{
    return (size + packet_size - 1) / packet_size * packet_size;
}

// A failed allocation releases all six buffers and leaves buffer_size 0: the
// ring then holds no buffer of a stale size, and the decoders, which never
// write past buffer_size, copy nothing until a later call succeeds.
int VxUsbCameraLib::InitVideoBuff()
{
    frame_size = width * height * bytes_per_pixel;
    buffer_size = USB_GetBufferSize(frame_size);

    read_index.store(0, std::memory_order_release);
    write_index.store(0, std::memory_order_release);
    // The frame in progress is gone with the buffers, also one being dropped.
    fill_offset = 0;
    marker_state = 0;
    uvc_frame_fault = 0;
    resetFrameMismatch(); // judged anew for the new configuration

    buffer_size =
        USB_GetBufferSize(static_cast<uint32_t>(corvida::frameImageBytes(format_mode, width, height, bytes_per_pixel)));
    resizeFrameLoans(); // spares of the old size are no use now

    for (CorvidaOutData& slot : frame_slots) {
        std::free(slot.data);
        slot.data = static_cast<uint8_t*>(std::malloc(buffer_size));
        if (slot.data == nullptr) {
            for (CorvidaOutData& other : frame_slots) {
                std::free(other.data);
                other.data = nullptr;
            }
            buffer_size = 0;
            return USB_CAMERA_OUT_OF_MEMORY_ERROR;
        }
    }
    return USB_CAMERA_OK;
}

// Holds decode_mutex throughout, so that no decode runs while the
// parameters and buffers change.
int VxUsbCameraLib::setCamCfg(CorvidaCfg* cfg)
{
    std::lock_guard<std::mutex> lock(decode_mutex);
    config_updating.store(1);
    static_cast<UsbCameraLib*>(this)->writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister,
                                                   kCpldStreamPause);
    int result = InitCameraPara(cfg);
    if (result == USB_CAMERA_OK)
        result = InitVideoBuff();
    config_updating.store(0);
    return result;
}

int VxUsbCameraLib::getSensorCfg(CorvidaCfg* cfg)
{
    cfg->width = width;
    cfg->height = height;
    cfg->bytes_per_pixel = bytes_per_pixel;
    cfg->bits_per_pixel = bits_per_pixel;
    cfg->i2c_mode = i2c_mode;
    cfg->format_mode = format_mode;
    cfg->i2c_address = i2c_address;
    cfg->vendor_id = vendor_id;
    cfg->usb_type = device_type;
    cfg->transfer_level = transfer_level;
    return USB_CAMERA_OK;
}
