/*
 * Loads image files into a DecodedImage that holds one 16-bit element per sample, line after line
 * without padding, so tests can compare pixels whatever the file format. PNG is decoded straight
 * from the open file, JPEG from bytes in memory such as readFileBytes returns. Both libraries
 * report fatal errors with longjmp, which is turned into a false result here. After a false result
 * the image may be partly filled and should not be used.
 */
#include "image_files.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

std::vector<uint8_t> readFileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return bytes;
    }
    uint8_t buffer[65536];
    // fread returns 0 at the end of the file and on an error alike, so a failed read yields the
    // bytes read up to then.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(file);
    return bytes;
}

namespace {

// Only plain data across setjmp.
bool readPngFile(FILE* file, DecodedImage& image)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // A null info covers both failures, as it is also null when png could not be created.
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Must be set before the first call that reads the file, because libpng's default error
    // handler jumps here. png and info do not change after this point, so they still hold their
    // values after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    image.depth = png_get_bit_depth(png, info);
    image.components = png_get_channels(png, info);
    image.color_type = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    // Counts samples, not bytes: 64 RGB pixels make 192 samples, which take 384 bytes in a 16-bit
    // row.
    size_t per_line = static_cast<size_t>(image.width) * image.components;
    image.samples.resize(per_line * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (size_t x = 0; x < per_line; ++x) {
            // For 16 bits the bytes 0x12 0x34 become 0x12 << 8 | 0x34 = 0x1234.
            image.samples[y * per_line + x] =
                image.depth == 16 ? static_cast<uint16_t>(rows[y][2 * x] << 8 | rows[y][2 * x + 1]) : rows[y][x];
        }
    }
    // The rows belong to info, so they are freed only after the samples have been copied.
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// manager has to stay the first member: onJpegError gets a pointer to it and casts that to the
// whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
};

// libjpeg's own error_exit ends the process. A replacement must not return either, hence the jump.
void onJpegError(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

} // namespace

bool readPng(const std::string& path, DecodedImage& image)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return false;
    }
    bool ok = readPngFile(file, image);
    std::fclose(file);
    return ok;
}

bool decodeJpeg(const std::vector<uint8_t>& bytes, DecodedImage& image)
{
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = onJpegError;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // The source only refers to the bytes, so they have to outlive the decoding.
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // The output dimensions read below are final only after this call.
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    image.depth = 8;
    image.components = info.output_components;
    size_t per_line = static_cast<size_t>(image.width) * image.components;
    std::vector<JSAMPLE> line(per_line);
    image.samples.clear();
    image.samples.reserve(per_line * image.height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = line.data();
        jpeg_read_scanlines(&info, &row, 1);
        image.samples.insert(image.samples.end(), line.begin(), line.end());
    }
    // A truncated image decodes with a warning; count it as broken.
    bool complete = error.manager.num_warnings == 0;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return complete;
}
