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

// One channel's histogram of a colour picture.
struct HistogramChannel {
    std::string name; // "R", "G" or "B"
    std::vector<uint32_t> bins;
};

// 256 bins over the sample range of bits_per_pixel (JPEG frames: the
// brightness of the decoded picture); colour pictures get one histogram per
// channel besides: a Bayer mosaic's sites by colour at the board's depth,
// 4:2:2 and colour JPEG by the colour they are shown in.
bool histogram(const Frame& frame, const CorvidaPixelLayout& layout, unsigned bits_per_pixel,
               std::vector<uint32_t>& bins, std::vector<HistogramChannel>& channels);

// One pixel as the image library reads it at full depth, or a JPEG
// frame's decoded 8-bit colour there.
struct PixelReading {
    std::vector<uint32_t> values;
    std::string names; // one letter a value, empty for grey
    uint32_t bits = 8;
    uint32_t image = 0; // the second image of a pair: 1
};
// Empty, or why there is no pixel there.
std::string readPixel(const Frame& frame, const CorvidaPixelLayout& layout, uint32_t x, uint32_t y,
                      PixelReading& pixel);

// The frame as the image library writes it: PNG at the board's depth (8 or
// 16 bits, a Bayer frame as its mosaic, as sent), or the JPEG as received;
// with colour, raw frames as the library's 8-bit colour PNG by layout.
// content_type is set to its MIME type.
int stillImage(const Frame& frame, const CorvidaPixelLayout& layout, bool colour, std::string& bytes,
               std::string& content_type);

} // namespace corvida_serve

#endif // CORVIDA_SERVE_PICTURES_H
