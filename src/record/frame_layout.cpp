/*
 * Works out the pixel layout of recorded frames: a stored layout name becomes a code, and the code
 * with a frame's format fields becomes a full layout. Unknown names fall back to the default code,
 * while a layout whose byte count differs from the frame's image size is an error.
 */
#include "record/frame_layout.h"

#include <string>

namespace corvida_record {

uint32_t recordedLayoutCode(const char* name, uint32_t size)
{
    if (name == nullptr)
        return CORVIDA_LAYOUT_DEFAULT;
    // The copy supplies the terminating NUL that the lookup needs, since the name comes with a
    // separate length.
    const std::string text(name, size);
    const int code = corvida_layout_from_name(text.c_str());
    return code > 0 ? uint32_t(code) : uint32_t(CORVIDA_LAYOUT_DEFAULT);
}

int recordedFrameLayout(const CorvidaRecordingFrame& f, uint32_t layout_code, CorvidaPixelLayout& layout)
{
    layout = CorvidaPixelLayout{};
    // JPEG frames return before the size check.
    if (f.format_mode == CORVIDA_FORMAT_JPEG) {
        layout.layout = CORVIDA_LAYOUT_JPEG;
        layout.images = 1;
        layout.width = layout.frame_width = f.width;
        layout.height = layout.frame_height = f.height;
        return USB_CAMERA_OK;
    }
    CorvidaCfg cfg = {};
    cfg.width = f.width;
    cfg.height = f.height;
    cfg.bytes_per_pixel = f.bytes_per_pixel;
    cfg.bits_per_pixel = f.bits_per_pixel;
    cfg.format_mode = f.format_mode;
    int status = Corvida_describeLayout(&cfg, layout_code, &layout);
    // A recorded layout that does not fit these frames: the format mode's.
    if (status != USB_CAMERA_OK && layout_code != CORVIDA_LAYOUT_DEFAULT)
        status = Corvida_describeLayout(&cfg, CORVIDA_LAYOUT_DEFAULT, &layout);
    if (status == USB_CAMERA_OK && f.image_size != 0 && layout.frame_bytes == f.image_size)
        return USB_CAMERA_OK;
    return USB_CAMERA_PIXEL_LAYOUT_ERROR;
}

} // namespace corvida_record
