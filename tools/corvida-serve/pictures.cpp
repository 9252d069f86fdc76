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

bool histogram(const Frame& frame, const CorvidaPixelLayout& layout, unsigned bits_per_pixel,
               std::vector<uint32_t>& bins, std::vector<HistogramChannel>& channels)
{
    bins.assign(256, 0);
    channels.clear();
    Mapped map(frame);
    if (!map.ok) {
        return false;
    }
    auto colour_channels = [&channels] {
        for (const char* name : {"R", "G", "B"}) {
            channels.push_back(HistogramChannel{name, std::vector<uint32_t>(256, 0)});
        }
    };
    if (frame.cfg.format_mode != CORVIDA_FORMAT_JPEG) {
        const unsigned bytes = frame.cfg.bytes_per_pixel;
        const size_t samples = static_cast<size_t>(frame.cfg.width) * frame.cfg.height;
        if ((bytes != 1 && bytes != 2) || map.info.size < samples * bytes) {
            return false;
        }
        for (size_t i = 0; i < samples; ++i) {
            ++bins[topEightBits(map.info.data, i, bytes, bits_per_pixel)];
        }
        if (corvida_layout_is_bayer(layout.layout) && layout.frame_width == frame.cfg.width &&
            static_cast<size_t>(layout.frame_width) * layout.frame_height == samples) {
            colour_channels();
            for (size_t i = 0; i < samples; ++i) {
                const int colour = corvida_bayer_colour(layout.layout, static_cast<uint32_t>(i % layout.frame_width),
                                                        static_cast<uint32_t>(i / layout.frame_width));
                ++channels[static_cast<size_t>(colour)].bins[topEightBits(map.info.data, i, bytes, bits_per_pixel)];
            }
        } else if (layout.layout == CORVIDA_LAYOUT_YUYV || layout.layout == CORVIDA_LAYOUT_UYVY) {
            CorvidaOutData data = {};
            data.cfg = frame.cfg;
            data.cfg.image_size = static_cast<uint32_t>(map.info.size);
            data.data = map.info.data;
            std::vector<uint8_t> line(static_cast<size_t>(layout.frame_width) * 3);
            colour_channels();
            for (uint32_t y = 0; y < layout.frame_height; ++y) {
                if (Corvida_colourLine(&data, &layout, y, line.data()) != USB_CAMERA_OK) {
                    channels.clear();
                    break;
                }
                for (size_t i = 0; i < line.size(); ++i) {
                    ++channels[i % 3].bins[line[i]];
                }
            }
        }
        return true;
    }
    // JPEG: the picture decoded at an eighth of its size, its brightness
    // (and colours).
    jpeg_decompress_struct info = {};
    JpegError error = {};
    info.err = quietErrors(error);
    std::vector<uint8_t> line;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        bins.assign(256, 0);
        channels.clear();
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, map.info.data, static_cast<unsigned long>(map.info.size));
    jpeg_read_header(&info, TRUE);
    const bool colour = info.num_components == 3;
    info.out_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    info.scale_num = 1;
    info.scale_denom = 8;
    jpeg_start_decompress(&info);
    line.resize(static_cast<size_t>(info.output_width) * info.output_components);
    if (colour) {
        colour_channels();
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {line.data()};
        jpeg_read_scanlines(&info, rows, 1);
        if (!colour) {
            for (uint8_t v : line) {
                ++bins[v];
            }
            continue;
        }
        for (size_t i = 0; i < line.size(); i += 3) {
            // Brightness by the BT.601 weights JPEG's own luma has.
            ++bins[(77u * line[i] + 150u * line[i + 1] + 29u * line[i + 2] + 128u) >> 8];
            for (size_t k = 0; k < 3; ++k) {
                ++channels[k].bins[line[i + k]];
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::string readPixel(const Frame& frame, const CorvidaPixelLayout& layout, uint32_t x, uint32_t y, PixelReading& pixel)
{
    Mapped map(frame);
    if (!map.ok) {
        return "the frame cannot be read";
    }
    if (frame.cfg.format_mode != CORVIDA_FORMAT_JPEG) {
        CorvidaOutData data = {};
        data.cfg = frame.cfg;
        data.cfg.image_size = static_cast<uint32_t>(map.info.size);
        data.data = map.info.data;
        CorvidaPixelValue value = {};
        const int status = Corvida_pixelValue(&data, &layout, x, y, &value);
        if (status == USB_CAMERA_CONFIG_INVALID_ERROR) {
            return "the picture is " + std::to_string(layout.frame_width) + " x " +
                   std::to_string(layout.frame_height) + ": no pixel " + std::to_string(x) + ", " + std::to_string(y);
        }
        if (status != USB_CAMERA_OK) {
            return Corvida_statusText(status);
        }
        pixel.values.assign(value.values, value.values + value.channels);
        pixel.names = value.names;
        pixel.bits = value.bits;
        pixel.image = value.image;
        return {};
    }
    // JPEG: lines decoded up to y.
    jpeg_decompress_struct info = {};
    JpegError error = {};
    info.err = quietErrors(error);
    std::vector<uint8_t> line;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return "the JPEG frame does not decode";
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, map.info.data, static_cast<unsigned long>(map.info.size));
    jpeg_read_header(&info, TRUE);
    const bool colour = info.num_components == 3;
    info.out_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    if (x >= info.output_width || y >= info.output_height) {
        const std::string size = std::to_string(info.output_width) + " x " + std::to_string(info.output_height);
        jpeg_destroy_decompress(&info);
        return "the picture is " + size + ": no pixel " + std::to_string(x) + ", " + std::to_string(y);
    }
    line.resize(static_cast<size_t>(info.output_width) * info.output_components);
    while (info.output_scanline <= y) {
        JSAMPROW rows[1] = {line.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    const uint8_t* at = line.data() + static_cast<size_t>(x) * info.output_components;
    pixel.values.assign(at, at + info.output_components);
    pixel.names = colour ? "RGB" : "";
    pixel.bits = 8;
    jpeg_destroy_decompress(&info);
    return {};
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
