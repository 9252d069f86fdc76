// Saving frames: raw bytes, PGM or PNG for raw frames, .jpg for JPEG frames.
#ifndef CORVIDA_TOOL_IMAGE_WRITER_H
#define CORVIDA_TOOL_IMAGE_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace corvida_tool {

enum class ImageFormat { Raw, Pgm, Png, None };

// "raw", "pgm", "png", "none" (count frames without saving).
bool parseImageFormat(const std::string& text, ImageFormat& format);
const char* imageFormatName(ImageFormat format);

// A raw picture: `height` lines of `samples_per_line` samples, each
// `sample_bytes` (1 or 2) wide; 2-byte samples are little-endian.
struct RawPicture {
    const uint8_t* data;
    uint32_t samples_per_line;
    uint32_t height;
    uint32_t sample_bytes;
};

// Geometry of a raw frame of `size` bytes with the given height and sample
// width: false when the size is not a whole number of lines.
bool rawPictureGeometry(uint32_t size, uint32_t height, uint32_t sample_bytes, uint32_t& samples_per_line);

// Each returns an empty text on success, otherwise the reason.
std::string writeBytes(const std::string& path, const uint8_t* data, size_t size);
std::string writePgm(const std::string& path, const RawPicture& picture);
std::string writePng(const std::string& path, const RawPicture& picture);

// The same, appended to an open stream (frames piped one after another).
std::string streamBytes(FILE* stream, const uint8_t* data, size_t size);
std::string streamPgm(FILE* stream, const RawPicture& picture);
std::string streamPng(FILE* stream, const RawPicture& picture);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_IMAGE_WRITER_H
