// What a camera's frames are as pictures: the chosen pixel layout, checked
// against the current configuration, and the nominal frame rate.
#include "corvida/UsbCameraLib.hpp"
#include "corvida/pixel_layout.h"

namespace {

// Works out how the bytes of a frame form one or two images, and keeps the layout choice and frame
// rate in atomics. Corvida_describeLayout does the arithmetic from a configuration alone; the
// camera methods feed it either the current parameters, gathered by this helper, or the
// configuration stored with a frame. Since only the choice is stored, every query derives the
// description again and follows a change of configuration.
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

extern "C" int Corvida_describeLayout(const CorvidaCfg* cfg, uint32_t layout, CorvidaPixelLayout* out)
{
    if (out == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *out = CorvidaPixelLayout{};
    uint64_t bytes = 0;
    // An unsupported format passes this test with bytes still 0; the raw path below turns it away.
    if (cfg == nullptr || layout >= CORVIDA_LAYOUT_COUNT ||
        Corvida_frameSize(cfg, &bytes, nullptr) == USB_CAMERA_CONFIG_INVALID_ERROR)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    // Filled separately and copied at the end, so a failed call leaves the caller's record zeroed,
    // not half written.
    CorvidaPixelLayout d{};
    d.images = 1;
    d.width = d.frame_width = cfg->width;
    d.height = d.frame_height = cfg->height;
    if (cfg->format_mode == CORVIDA_FORMAT_JPEG) {
        if (layout != CORVIDA_LAYOUT_DEFAULT && layout != CORVIDA_LAYOUT_JPEG)
            return USB_CAMERA_PIXEL_LAYOUT_ERROR;
        // Row, sample and frame sizes stay 0, as compressed frames have no fixed size.
        d.layout = CORVIDA_LAYOUT_JPEG;
        *out = d;
        return USB_CAMERA_OK;
    }
    // Resolved before the checks, so a default layout has to fit the frame just like an explicit
    // one.
    if (layout == CORVIDA_LAYOUT_DEFAULT)
        layout = corvida_default_layout(cfg->format_mode, cfg->bytes_per_pixel);
    if (bytes == 0 || layout == CORVIDA_LAYOUT_JPEG)
        return USB_CAMERA_PIXEL_LAYOUT_ERROR;
    // Widened because 65535 x 65535 still fits 32 bits, but the doubled value compared below does
    // not.
    const uint64_t pixels = static_cast<uint64_t>(cfg->width) * cfg->height;
    d.layout = layout;
    if (layout == CORVIDA_LAYOUT_YUYV || layout == CORVIDA_LAYOUT_UYVY) {
        // Two neighbouring pixels share their colour samples in four bytes, so an odd width would
        // split a group.
        if (bytes != pixels * 2 || cfg->width % 2 != 0)
            return USB_CAMERA_PIXEL_LAYOUT_ERROR;
        d.sample_bytes = 1;
        d.row_bytes = cfg->width * 2u;
    } else {
        if (layout == CORVIDA_LAYOUT_PAIR_SIDE_BY_SIDE || layout == CORVIDA_LAYOUT_PAIR_STACKED)
            d.images = 2;
        // A layout of one image takes frame bytes / pixels bytes a sample,
        // a pair half that.
        const uint64_t per_pixel = bytes / (pixels * d.images);
        // The multiplication catches remainders the division lost. At 640 x 480, 614400 bytes give
        // 2 per sample for one image or 1 for a pair; 460800 bytes divide to 1 but multiply back
        // to 307200, and are refused.
        if ((per_pixel != 1 && per_pixel != 2) || per_pixel * pixels * d.images != bytes)
            return USB_CAMERA_PIXEL_LAYOUT_ERROR;
        d.sample_bytes = static_cast<uint32_t>(per_pixel);
        if (layout == CORVIDA_LAYOUT_PAIR_SIDE_BY_SIDE)
            d.frame_width = cfg->width * 2u;
        else if (layout == CORVIDA_LAYOUT_PAIR_STACKED)
            d.frame_height = cfg->height * 2u;
        // Uses the full frame's width: a side by side pair of 640 pixels at 1 byte has rows of
        // 1280 bytes, a stacked pair 640.
        d.row_bytes = d.frame_width * d.sample_bytes;
    }
    d.frame_bytes = bytes;
    *out = d;
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::setPixelLayout(uint32_t layout)
{
    if (layout >= CORVIDA_LAYOUT_COUNT)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaPixelLayout described;
    const CorvidaCfg cfg = geometry(width, height, bytes_per_pixel, format_mode);
    // A trial description against the current configuration; on failure the earlier choice stays
    // in force.
    const int status = Corvida_describeLayout(&cfg, layout, &described);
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
    // Can fail although the choice was accepted earlier, if the configuration has changed since
    // and the layout no longer fits.
    return Corvida_describeLayout(&cfg, pixel_layout.load(std::memory_order_relaxed), layout);
}

int VxUsbCameraLib::frameLayout(const CorvidaOutData* frame, CorvidaPixelLayout* layout)
{
    if (frame == nullptr || layout == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    // The frame's own configuration counts, so a frame queued before a change keeps its geometry;
    // the layout choice is the present one.
    const CorvidaCfg& cfg = frame->cfg;
    const int status = Corvida_describeLayout(&cfg, pixel_layout.load(std::memory_order_relaxed), layout);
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
    // Any zero rate is stored as 0/1, so a stored rate has no zero denominator.
    if (numerator == 0)
        denominator = 1;
    // Both halves share one atomic word, so a reader cannot mix two settings: 30000/1001 puts
    // 30000 in the upper 32 bits and 1001 in the lower.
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
    // In these wrappers a null handle is a USB error; invalid arguments are left to the methods.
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
