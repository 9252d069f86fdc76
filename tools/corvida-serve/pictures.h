// What the web outputs make of a frame: the 8-bit JPEG preview, the
// histogram, and the full-depth still.
#ifndef CORVIDA_SERVE_PICTURES_H
#define CORVIDA_SERVE_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace corvida_serve {

// A JPEG picture for viewing: JPEG frames as received, raw frames of a
// colour layout (Bayer, 4:2:2) in colour as the image library draws them,
// other raw frames as 8-bit grey (samples above 8 bits keep their top 8 of
// bits_per_pixel).
bool previewJpeg(const Frame& frame, const CorvidaPixelLayout& layout, unsigned bits_per_pixel, int quality,
                 std::vector<uint8_t>& jpeg);

// 256 bins over the sample range of bits_per_pixel (JPEG frames: the
// brightness of the decoded picture).
bool histogram(const Frame& frame, unsigned bits_per_pixel, std::vector<uint32_t>& bins);

// The frame as the image library writes it: PNG at the board's depth (8 or
// 16 bits, a Bayer frame as its mosaic, as sent), or the JPEG as received;
// with colour, raw frames as the library's 8-bit colour PNG by layout.
// content_type is set to its MIME type.
int stillImage(const Frame& frame, const CorvidaPixelLayout& layout, bool colour, std::string& bytes,
               std::string& content_type);

} // namespace corvida_serve

#endif // CORVIDA_SERVE_PICTURES_H
