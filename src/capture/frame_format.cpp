// What a camera's frames are as pictures: the chosen pixel layout, checked
// against the current configuration, and the nominal frame rate.
#include "corvida/UsbCameraLib.hpp"
#include "corvida/pixel_layout.h"

namespace {

CorvidaCfg geometry(uint32_t width, uint32_t height, uint8_t bytes_per_pixel, uint32_t format_mode)
{
    CorvidaCfg cfg{};
    cfg.width = width;
    cfg.height = height;
    cfg.bytes_per_pixel = bytes_per_pixel;
    cfg.format_mode = format_mode;
    return cfg;
}

} // namespace

int VxUsbCameraLib::setPixelLayout(uint32_t layout)
{
    if (layout >= CORVIDA_LAYOUT_COUNT)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaPixelLayout described;
    const CorvidaCfg cfg = geometry(width, height, bytes_per_pixel, format_mode);
    const int status = corvida_describe_layout(&cfg, layout, &described);
    if (status != USB_CAMERA_OK)
        return status;
    pixel_layout.store(layout, std::memory_order_relaxed);
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::getPixelLayout(CorvidaPixelLayout* layout)
{
    if (layout == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const CorvidaCfg cfg = geometry(width, height, bytes_per_pixel, format_mode);
    return corvida_describe_layout(&cfg, pixel_layout.load(std::memory_order_relaxed), layout);
}

int VxUsbCameraLib::frameLayout(const CorvidaOutData* frame, CorvidaPixelLayout* layout)
{
    if (frame == nullptr || layout == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const CorvidaCfg& cfg = frame->cfg;
    const int status = corvida_describe_layout(&cfg, pixel_layout.load(std::memory_order_relaxed), layout);
    if (status != USB_CAMERA_OK)
        return status;
    // A raw frame is a picture only with all of its bytes; a JPEG frame
    // queued without an image (image_size 0) is none either.
    if (layout->layout == CORVIDA_LAYOUT_JPEG ? cfg.image_size == 0 : cfg.image_size != layout->frame_bytes)
        return USB_CAMERA_PIXEL_LAYOUT_ERROR;
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::setFrameRate(uint32_t numerator, uint32_t denominator)
{
    if (denominator == 0 && numerator != 0)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (numerator == 0)
        denominator = 1;
    frame_rate.store(static_cast<uint64_t>(numerator) << 32 | denominator, std::memory_order_relaxed);
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::getFrameRate(uint32_t* numerator, uint32_t* denominator)
{
    if (numerator == nullptr || denominator == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint64_t rate = frame_rate.load(std::memory_order_relaxed);
    *numerator = static_cast<uint32_t>(rate >> 32);
    *denominator = static_cast<uint32_t>(rate);
    return USB_CAMERA_OK;
}

extern "C" {

int Corvida_setPixelLayout(void* handle, uint32_t layout)
{
    return handle == nullptr ? USB_CAMERA_USB_ERROR : static_cast<VxUsbCameraLib*>(handle)->setPixelLayout(layout);
}

int Corvida_getPixelLayout(void* handle, CorvidaPixelLayout* layout)
{
    return handle == nullptr ? USB_CAMERA_USB_ERROR : static_cast<VxUsbCameraLib*>(handle)->getPixelLayout(layout);
}

int Corvida_frameLayout(void* handle, const CorvidaOutData* frame, CorvidaPixelLayout* layout)
{
    return handle == nullptr ? USB_CAMERA_USB_ERROR : static_cast<VxUsbCameraLib*>(handle)->frameLayout(frame, layout);
}

int Corvida_setFrameRate(void* handle, uint32_t numerator, uint32_t denominator)
{
    return handle == nullptr ? USB_CAMERA_USB_ERROR
                             : static_cast<VxUsbCameraLib*>(handle)->setFrameRate(numerator, denominator);
}

int Corvida_getFrameRate(void* handle, uint32_t* numerator, uint32_t* denominator)
{
    return handle == nullptr ? USB_CAMERA_USB_ERROR
                             : static_cast<VxUsbCameraLib*>(handle)->getFrameRate(numerator, denominator);
}

} // extern "C"
