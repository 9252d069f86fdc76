// The --format choices of capture and what they ask of the SDK's image
// files (corvida/image_file.h).
#ifndef CORVIDA_TOOL_IMAGE_WRITER_H
#define CORVIDA_TOOL_IMAGE_WRITER_H

#include <string>

namespace corvida_tool {

enum class ImageFormat { Raw, Pgm, Png, Colour, None };

// "raw", "pgm", "png", "colour" (an RGB PNG by the pixel layout: Bayer
// demosaiced by the image library), "none" (count frames without saving).
bool parseImageFormat(const std::string& text, ImageFormat& format);
const char* imageFormatName(ImageFormat format);

// The CORVIDA_IMAGE_* format asked for raw frames (JPEG frames are always
// written as received); None has none.
int imageFileFormat(ImageFormat format);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_IMAGE_WRITER_H
