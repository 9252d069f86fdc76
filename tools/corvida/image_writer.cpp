/*
 * Turns the word given for an image format into an ImageFormat, and that value into a display
 * label or the SDK's image file constant.
 */
#include "image_writer.h"

#include "corvida/image_file.h"

namespace corvida_tool {

// The match is exact and case-sensitive: "png" is accepted, "PNG" is not. On false, format keeps
// the value it had.
bool parseImageFormat(const std::string& text, ImageFormat& format)
{
    if (text == "raw") {
        format = ImageFormat::Raw;
    } else if (text == "pgm") {
        format = ImageFormat::Pgm;
    } else if (text == "png") {
        format = ImageFormat::Png;
    } else if (text == "colour" || text == "color") {
        format = ImageFormat::Colour;
    } else if (text == "none") {
        format = ImageFormat::None;
    } else {
        return false;
    }
    return true;
}

// Labels for people, not for parsing: "PGM" and "colour PNG" are not words parseImageFormat
// accepts.
const char* imageFormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Raw:
        return "raw";
    case ImageFormat::Pgm:
        return "PGM";
    case ImageFormat::Png:
        return "PNG";
    case ImageFormat::Colour:
        return "colour PNG";
    case ImageFormat::None:
        break;
    }
    return "none";
}

int imageFileFormat(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Raw:
        return CORVIDA_IMAGE_RAW;
    case ImageFormat::Pgm:
        return CORVIDA_IMAGE_PGM;
    case ImageFormat::Png:
        return CORVIDA_IMAGE_PNG;
    case ImageFormat::Colour:
        return CORVIDA_IMAGE_PNG_COLOUR;
    case ImageFormat::None:
        break;
    }
    // None ends here with the AUTO constant, so a caller must test for None itself to know that
    // nothing is to be saved.
    return CORVIDA_IMAGE_AUTO;
}

} // namespace corvida_tool
