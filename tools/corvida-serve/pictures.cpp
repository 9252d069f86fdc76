#include "pictures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <jpeglib.h>

#include "corvida/image_file.h"

namespace corvida_serve {

namespace {

// libjpeg reports errors through a callback that must not return.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jpegFail(j_common_ptr info)
{
    JpegError* error = reinterpret_cast<JpegError*>(info->err);
    std::longjmp(error->jump, 1);
}

void jpegSilent(j_common_ptr, int) {}

jpeg_error_mgr* quietErrors(JpegError& error)
{
    jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    error.manager.emit_message = jpegSilent;
    return &error.manager;
}

// Maps the frame for reading; false when it holds too few bytes.
struct Mapped {
    explicit Mapped(const Frame& frame) : buffer_(frame.buffer)
    {
        ok = buffer_ != nullptr && gst_buffer_map(buffer_, &info, GST_MAP_READ);
    }
    ~Mapped()
    {
        if (ok) {
            gst_buffer_unmap(buffer_, &info);
        }
    }
    GstBuffer* buffer_;
    GstMapInfo info = {};
    bool ok = false;
};

// The top 8 of `bits` bits of sample i (samples of 1 or 2 bytes, 2-byte ones
// least significant byte first).
inline uint8_t topEightBits(const uint8_t* samples, size_t i, unsigned bytes, unsigned bits)
{
    if (bytes == 1) {
        return samples[i];
    }
    const unsigned shift = bits > 8 && bits <= 16 ? bits - 8 : 8;
    const unsigned value =
        (static_cast<unsigned>(samples[2 * i]) | static_cast<unsigned>(samples[2 * i + 1]) << 8) >> shift;
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// A picture to compress: its size, and each line of 8-bit grey or RGB
// samples on request (false: the picture is not whole).
struct JpegSource {
    unsigned width = 0, height = 0;
    bool colour = false;
    std::function<bool(unsigned y, uint8_t* line)> line;
};

bool compressJpeg(const JpegSource& source, int quality, std::vector<uint8_t>& jpeg)
{
    jpeg_compress_struct info = {};
    JpegError error = {};
    info.err = quietErrors(error);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    std::vector<uint8_t> line(static_cast<size_t>(source.width) * (source.colour ? 3 : 1));
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width = source.width;
    info.image_height = source.height;
    info.input_components = source.colour ? 3 : 1;
    info.in_color_space = source.colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < source.height && source.line(info.next_scanline, line.data())) {
        JSAMPROW rows[1] = {line.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    const bool whole = info.next_scanline == source.height;
    if (whole) {
        jpeg_finish_compress(&info);
    }
    jpeg_destroy_compress(&info);
    if (whole) {
        jpeg.assign(out, out + out_size);
    }
    std::free(out);
    return whole;
}

} // namespace

bool previewJpeg(const Frame& frame, const CorvidaPixelLayout& layout, unsigned bits_per_pixel, int quality,
                 std::vector<uint8_t>& jpeg)
{
    Mapped map(frame);
    if (!map.ok) {
        return false;
    }
    if (frame.cfg.format_mode == CORVIDA_FORMAT_JPEG) {
        jpeg.assign(map.info.data, map.info.data + map.info.size);
        return true;
    }
    JpegSource source;
    if (corvida_layout_is_colour(layout.layout)) {
        CorvidaOutData data = {};
        data.cfg = frame.cfg;
        data.cfg.image_size = static_cast<uint32_t>(map.info.size);
        data.data = map.info.data;
        source.width = layout.frame_width;
        source.height = layout.frame_height;
        source.colour = true;
        source.line = [&data, &layout](unsigned y, uint8_t* line) {
            return Corvida_colourLine(&data, &layout, y, line) == USB_CAMERA_OK;
        };
        return compressJpeg(source, quality, jpeg);
    }
    const unsigned width = frame.cfg.width, height = frame.cfg.height, bytes = frame.cfg.bytes_per_pixel;
    if (width == 0 || height == 0 || (bytes != 1 && bytes != 2) ||
        map.info.size < static_cast<size_t>(width) * height * bytes) {
        return false;
    }
    const uint8_t* samples = map.info.data;
    source.width = width;
    source.height = height;
    source.line = [=](unsigned y, uint8_t* line) {
        const uint8_t* in = samples + static_cast<size_t>(width) * bytes * y;
        for (unsigned x = 0; x < width; ++x) {
            line[x] = topEightBits(in, x, bytes, bits_per_pixel);
        }
        return true;
    };
    return compressJpeg(source, quality, jpeg);
}

bool histogram(const Frame& frame, unsigned bits_per_pixel, std::vector<uint32_t>& bins)
{
    bins.assign(256, 0);
    Mapped map(frame);
    if (!map.ok) {
        return false;
    }
    if (frame.cfg.format_mode != CORVIDA_FORMAT_JPEG) {
        const unsigned bytes = frame.cfg.bytes_per_pixel;
        const size_t samples = static_cast<size_t>(frame.cfg.width) * frame.cfg.height;
        if ((bytes != 1 && bytes != 2) || map.info.size < samples * bytes) {
            return false;
        }
        for (size_t i = 0; i < samples; ++i) {
            ++bins[topEightBits(map.info.data, i, bytes, bits_per_pixel)];
        }
        return true;
    }
    // JPEG: the brightness of a picture decoded at an eighth of its size.
    jpeg_decompress_struct info = {};
    JpegError error = {};
    info.err = quietErrors(error);
    std::vector<uint8_t> line;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        bins.assign(256, 0);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, map.info.data, static_cast<unsigned long>(map.info.size));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_GRAYSCALE;
    info.scale_num = 1;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    line.resize(info.output_width);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {line.data()};
        jpeg_read_scanlines(&info, rows, 1);
        for (uint8_t v : line) {
            ++bins[v];
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

int stillImage(const Frame& frame, const CorvidaPixelLayout& layout, bool colour, std::string& bytes,
               std::string& content_type)
{
    Mapped map(frame);
    if (!map.ok) {
        return CORVIDA_IMAGE_EMPTY_FRAME;
    }
    CorvidaOutData data = {};
    data.cfg = frame.cfg;
    data.cfg.image_size = static_cast<uint32_t>(map.info.size);
    data.timestamp = frame.timestamp;
    data.data = map.info.data;
    const int wanted = colour ? CORVIDA_IMAGE_PNG_COLOUR : CORVIDA_IMAGE_PNG;
    const int format = Corvida_imageFormatForLayout(&data, &layout, wanted);
    content_type = format == CORVIDA_IMAGE_PNG || format == CORVIDA_IMAGE_PNG_COLOUR ? "image/png"
                   : format == CORVIDA_IMAGE_JPEG                                    ? "image/jpeg"
                                                                                     : "application/octet-stream";
    // In memory: nothing of a request reaches the file system.
    char* memory = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&memory, &size);
    if (stream == nullptr) {
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
    int status = Corvida_writeFrameLayout(&data, &layout, stream, wanted);
    std::fclose(stream);
    if (status == 0) {
        bytes.assign(memory, size);
    }
    std::free(memory);
    return status;
}

} // namespace corvida_serve
