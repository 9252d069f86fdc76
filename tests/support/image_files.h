// Reading the tool's image files back for checks: PNG through libpng, JPEG
// through libjpeg-turbo.
#ifndef CORVIDA_TESTS_IMAGE_FILES_H
#define CORVIDA_TESTS_IMAGE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;       // bits per sample
    int components = 0;  // samples per pixel
    int color_type = -1; // PNG_COLOR_TYPE_* of a PNG file
    std::vector<uint16_t> samples;
};

// 16-bit PNG samples are returned as their values (most significant byte
// first in the file). False when the file is not a valid PNG.
bool readPng(const std::string& path, DecodedImage& image);
// False when the bytes are not a complete JPEG image.
bool decodeJpeg(const std::vector<uint8_t>& bytes, DecodedImage& image);
std::vector<uint8_t> readFileBytes(const std::string& path);

#endif // CORVIDA_TESTS_IMAGE_FILES_H
