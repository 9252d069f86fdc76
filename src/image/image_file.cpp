// Frames as image files: grey PNG and PGM pictures of raw frames, colour PNG
// previews by their pixel layout, JPEG and raw frames as received; files
// appear under their name only when complete.
#include "corvida/image_file.h"
#include "corvida/pixel_layout.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <png.h>

namespace {

// A raw frame as a grey picture.
struct Picture {
    // Points into the frame's own buffer; nothing is copied, so the frame must outlive the
    // picture.
    const uint8_t* data;
    uint32_t width;        // samples per line
    uint32_t height;       // lines
    uint32_t sample_bytes; // 1, or 2 (least significant byte first)
};

// True when the frame's bytes are a whole number of lines of whole samples.
bool pictureOf(const CorvidaOutData& frame, Picture& picture)
{
    // The width comes from the byte count, not from the frame's configured width. 614400 bytes in
    // 480 lines give 1280 bytes per line, which at 2 bytes per sample is a width of 640.
    const uint32_t size = frame.cfg.image_size;
    const uint32_t height = frame.cfg.height;
    const uint32_t sample_bytes = frame.cfg.bytes_per_pixel;
    if (height == 0 || (sample_bytes != 1 && sample_bytes != 2))
        return false;
    const uint32_t line_bytes = size / height;
    // The division rounds down, so multiplying back finds a remainder: 1000 bytes in 480 lines
    // give 2 per line, and 960 is not 1000. The product is taken in 64 bits so that it cannot
    // wrap. A size smaller than the height gives zero-length lines and is refused too.
    if (line_bytes == 0 || static_cast<uint64_t>(line_bytes) * height != size || line_bytes % sample_bytes != 0)
        return false;
    picture = {frame.data, line_bytes / sample_bytes, height, sample_bytes};
    // PNG allows at most 2^31 - 1 in either dimension; the same limit is applied to PGM.
    return picture.width <= 0x7FFFFFFF && picture.height <= 0x7FFFFFFF;
}

// Plain int copies of the codes, so that a conditional expression choosing between two of them has
// type int.
constexpr int kOk = USB_CAMERA_OK;
constexpr int kOutOfMemory = USB_CAMERA_OUT_OF_MEMORY_ERROR;
constexpr int kWriteError = CORVIDA_IMAGE_WRITE_ERROR;

int putBytes(FILE* file, const uint8_t* data, size_t size)
{
    // An empty buffer counts as success without a call to fwrite; a short write is an error.
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        return CORVIDA_IMAGE_WRITE_ERROR;
    return USB_CAMERA_OK;
}

int putPgm(FILE* file, const Picture& picture)
{
    // The maximum value follows the sample size, not the significant bits: 12-bit samples in 2
    // bytes are still declared with 65535 and are not scaled.
    if (std::fprintf(file, "P5\n%u %u\n%u\n", static_cast<unsigned>(picture.width),
                     static_cast<unsigned>(picture.height), picture.sample_bytes == 2 ? 65535u : 255u) < 0)
        return CORVIDA_IMAGE_WRITE_ERROR;
    const size_t line_bytes = static_cast<size_t>(picture.width) * picture.sample_bytes;
    if (picture.sample_bytes == 1)
        return putBytes(file, picture.data, line_bytes * picture.height);
    // PGM stores 16-bit samples most significant byte first.
    auto* line = static_cast<uint8_t*>(std::malloc(line_bytes));
    // One line buffer serves all lines, because the frame's bytes are read-only here and cannot be
    // swapped in place.
    if (line == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    int status = USB_CAMERA_OK;
    // The first failed write ends the loop through status, so the buffer is still freed below.
    for (uint32_t y = 0; y < picture.height && status == USB_CAMERA_OK; ++y) {
        const uint8_t* source = picture.data + static_cast<size_t>(y) * line_bytes;
        for (size_t i = 0; i + 1 < line_bytes; i += 2) {
            // The sample 0x0ABC lies in the frame as BC 0A and is written as 0A BC.
            line[i] = source[i + 1];
            line[i + 1] = source[i];
        }
        status = putBytes(file, line, line_bytes);
    }
    std::free(line);
    return status;
}

// Handed to libpng as its error pointer, so that pngError can reach the jump target and leave a
// reason behind for putPngLines.
struct PngErrorState {
    jmp_buf jump;
    bool out_of_memory;
};

// libpng does not allow an error handler to return, so this one jumps back to the setjmp in
// putPngLines. The message text is the only hint at the cause, so running out of memory is
// recognised by the word "memory" in it.
extern "C" void pngError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->out_of_memory = message != nullptr && std::strstr(message, "memory") != nullptr;
    longjmp(state->jump, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
extern "C" void pngWarning(png_structp, png_const_charp) {}

// Writes the lines of a PNG: grey lines of picture, or (rgb set) RGB
// lines of 8-bit samples, picture.width pixels each, that rgb(y, line)
// makes. Only plain data lives across setjmp here, as longjmp requires.
using RgbLine = void (*)(const void* source, uint32_t y, uint8_t* line);
// rgb_line must hold 3 bytes per pixel when rgb is set and is unused otherwise. It belongs to the
// caller: an error jump lands in this function, which then returns normally, so the caller still
// gets to free it.
int putPngLines(FILE* file, const Picture& picture, RgbLine rgb, const void* source, uint8_t* rgb_line)
{
    PngErrorState state{};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (png == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
    // setjmp returns 0 when called directly and 1 when pngError jumps here, from whichever libpng
    // call below failed. Both structs exist by this point, so both are released.
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        // The stream's error flag is asked first, because a failed write also arrives as a libpng
        // error and would otherwise be reported as an encoding error.
        if (std::ferror(file))
            return CORVIDA_IMAGE_WRITE_ERROR;
        return state.out_of_memory ? kOutOfMemory : static_cast<int>(CORVIDA_IMAGE_ENCODE_ERROR);
    }
    png_init_io(png, file);
    // Fast compression: saving must keep up with the stream.
    png_set_compression_level(png, 1);
    // Leaves out the filter pass over each line, again for speed at the price of larger files.
    png_set_filter(png, 0, PNG_FILTER_NONE);
    // Only grey pictures can be 16 bits deep; lines made by rgb are 8 bits per channel whatever
    // the frame holds.
    png_set_IHDR(png, info, picture.width, picture.height, rgb == nullptr && picture.sample_bytes == 2 ? 16 : 8,
                 rgb != nullptr ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (rgb == nullptr && picture.sample_bytes == 2)
        png_set_swap(png); // frame samples are least significant byte first
    const size_t line_bytes = static_cast<size_t>(picture.width) * picture.sample_bytes;
    for (uint32_t y = 0; y < picture.height; ++y) {
        if (rgb != nullptr) {
            rgb(source, y, rgb_line);
            png_write_row(png, rgb_line);
        } else {
            // libpng copies the row into its own buffer before it swaps bytes, so casting const
            // away does not lead to the frame being changed.
            png_write_row(png, const_cast<png_bytep>(picture.data + static_cast<size_t>(y) * line_bytes));
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::ferror(file) ? kWriteError : kOk;
}

// A null rgb selects the grey path, which reads its lines straight from picture.data.
int putPng(FILE* file, const Picture& picture) { return putPngLines(file, picture, nullptr, nullptr, nullptr); }

// A frame with its layout, as a colour picture for previews: 8-bit RGB.
struct ColourSource {
    // Borrowed from the frame, as in Picture, while the layout is held by value.
    const uint8_t* data;
    CorvidaPixelLayout layout;
    uint32_t shift; // 16-bit samples: right shift to 8 bits
};

// One sample reduced to 8 bits. With 12 significant bits the shift is 4, so 2748 becomes 171. Bits
// set above the stated depth can leave more than 255, as 8191 >> 4 = 511 does, and are clamped
// rather than cut off.
uint8_t sampleAt(const ColourSource& c, uint32_t x, uint32_t y)
{
    const size_t at = static_cast<size_t>(y) * c.layout.row_bytes + static_cast<size_t>(x) * c.layout.sample_bytes;
    if (c.layout.sample_bytes == 1)
        return c.data[at];
    const uint32_t value = (c.data[at] | c.data[at + 1] << 8) >> c.shift;
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// Adding 0.5 before the cast rounds to nearest: 100.6 becomes 101. Values outside 0 to 255 are
// clamped first, since converting an out-of-range double to uint8_t is undefined.
uint8_t clampByte(double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); }

// One line of RGB: Bayer by bilinear interpolation (each missing colour is
// the mean of the pixels of that colour among the eight neighbours),
// 4:2:2 by the BT.601 equations, grey and pairs as grey.
void colourLine(const void* source, uint32_t y, uint8_t* line)
{
    const ColourSource& c = *static_cast<const ColourSource*>(source);
    const CorvidaPixelLayout& l = c.layout;
    const uint32_t width = l.frame_width, height = l.frame_height;
    for (uint32_t x = 0; x < width; ++x) {
        uint8_t* rgb = line + static_cast<size_t>(x) * 3;
        if (corvida_layout_is_bayer(l.layout)) {
            // Indexed by the colour number of corvida_bayer_colour, in the order red, green, blue
            // of the output bytes.
            unsigned sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    // Signed 64-bit coordinates let x = 0 with dx = -1 become -1, where unsigned
                    // arithmetic would wrap around.
                    const int64_t nx = static_cast<int64_t>(x) + dx, ny = static_cast<int64_t>(y) + dy;
                    // Neighbours outside the frame are left out, so a border pixel averages fewer
                    // samples instead of reading past the edge.
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                        continue;
                    const auto ux = static_cast<uint32_t>(nx), uy = static_cast<uint32_t>(ny);
                    const int colour = corvida_bayer_colour(l.layout, ux, uy);
                    sum[colour] += sampleAt(c, ux, uy);
                    ++count[colour];
                }
            }
            // The pixel's own colour is taken as measured; the mean gathered for it is not used.
            // Adding half the count rounds the others: a sum of 403 over 4 gives 405 / 4 = 101. A
            // colour with no neighbour, possible in a frame one line high, becomes 0.
            const int own = corvida_bayer_colour(l.layout, x, y);
            for (int k = 0; k < 3; ++k)
                rgb[k] = k == own ? sampleAt(c, x, y)
                                  : static_cast<uint8_t>(count[k] ? (sum[k] + count[k] / 2) / count[k] : 0);
        } else if (l.layout == CORVIDA_LAYOUT_YUYV || l.layout == CORVIDA_LAYOUT_UYVY) {
            // Two pixels share 4 bytes: two luma samples and one U and V. For x = 5 the group
            // starts at byte 8 of the line, and the pixel's luma is byte 10 in YUYV or byte 11 in
            // UYVY.
            const uint8_t* pair = c.data + static_cast<size_t>(y) * l.row_bytes + static_cast<size_t>(x / 2) * 4;
            const bool yuyv = l.layout == CORVIDA_LAYOUT_YUYV;
            // Luma is in video range, with black at 16 and white at 235: (235 - 16) * 1.164 is
            // about 254.9, which clampByte rounds to 255. U and V are centred on 128, so 128 in
            // both gives grey.
            const double luma = 1.164 * ((yuyv ? pair[(x % 2) * 2] : pair[(x % 2) * 2 + 1]) - 16);
            const double u = (yuyv ? pair[1] : pair[0]) - 128.0, v = (yuyv ? pair[3] : pair[2]) - 128.0;
            rgb[0] = clampByte(luma + 1.596 * v);
            rgb[1] = clampByte(luma - 0.392 * u - 0.813 * v);
            rgb[2] = clampByte(luma + 2.017 * u);
        } else {
            rgb[0] = rgb[1] = rgb[2] = sampleAt(c, x, y);
        }
    }
}

// A colour picture needs the layout of exactly this frame's bytes.
bool layoutFits(const CorvidaOutData& frame, const CorvidaPixelLayout* layout)
{
    // A null layout does not fit, which is how the calls without a layout argument never choose
    // colour. The product is formed in 64 bits so that a wrapped value cannot match by accident.
    return layout != nullptr && layout->layout != CORVIDA_LAYOUT_JPEG && layout->frame_bytes != 0 &&
           layout->frame_bytes == frame.cfg.image_size && layout->frame_width != 0 && layout->row_bytes != 0 &&
           (layout->sample_bytes == 1 || layout->sample_bytes == 2) &&
           static_cast<uint64_t>(layout->row_bytes) * layout->frame_height == layout->frame_bytes;
}

ColourSource colourSource(const CorvidaOutData& frame, const CorvidaPixelLayout& layout)
{
    // Samples of 9 to 16 bits are shifted down to their top 8, for example by 2 for 10 bits. Any
    // other depth falls back to 8, which keeps the high byte of a 16-bit sample; single-byte
    // samples ignore the shift.
    const uint32_t bits = frame.cfg.bits_per_pixel;
    return ColourSource{frame.data, layout, bits > 8 && bits <= 16 ? bits - 8u : 8u};
}

int putColourPng(FILE* file, const CorvidaOutData& frame, const CorvidaPixelLayout& layout)
{
    ColourSource source = colourSource(frame, layout);
    // Only the dimensions matter here, since the pixels come from colourLine through source.
    Picture picture{frame.data, layout.frame_width, layout.frame_height, 1};
    auto* line = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(layout.frame_width) * 3));
    if (line == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    const int status = putPngLines(file, picture, colourLine, &source, line);
    std::free(line);
    return status;
}

// format must be what Corvida_imageFormatForLayout returned for this same frame and layout. That
// call has already checked that the layout exists for colour and that pictureOf succeeds for PNG
// and PGM, so neither is tested again.
int putFrame(FILE* file, const CorvidaOutData& frame, int format, const CorvidaPixelLayout* layout)
{
    Picture picture{};
    switch (format) {
    case CORVIDA_IMAGE_PNG_COLOUR:
        return putColourPng(file, frame, *layout);
    case CORVIDA_IMAGE_PNG:
        pictureOf(frame, picture);
        return putPng(file, picture);
    case CORVIDA_IMAGE_PGM:
        pictureOf(frame, picture);
        return putPgm(file, picture);
    default:
        // JPEG and raw frames go out byte for byte.
        return putBytes(file, frame.data, frame.cfg.image_size);
    }
}

// A name next to path that no other writer uses: path.part-PID-N.
bool makeTemporary(const char* path, char*& name, int& fd)
{
    // Shared by all threads of the process, so two simultaneous saves to one path get different
    // numbers; the process id keeps processes apart.
    static std::atomic<unsigned> counter{0};
    // The suffix needs at most 38 bytes: 6 for ".part-", 20 for the longest 64-bit number, 1 for
    // the dash, 10 for the counter and 1 for the terminator.
    const size_t size = std::strlen(path) + 48;
    name = static_cast<char*>(std::malloc(size));
    if (name == nullptr) {
        errno = ENOMEM;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(name, size, "%s.part-%ld-%u", path, static_cast<long>(getpid()), counter.fetch_add(1));
        // O_EXCL makes open fail if the name exists, such as a leftover from an earlier process
        // with the same id; the loop then tries the next number. On success the caller owns both
        // name and fd.
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    // Saved because free may change errno, which callers read for the cause.
    const int cause = errno;
    std::free(name);
    name = nullptr;
    errno = cause;
    return false;
}

} // namespace

extern "C" {

int Corvida_imageFormatFor(const CorvidaOutData* frame, int format)
{
    return Corvida_imageFormatForLayout(frame, nullptr, format);
}

// Returns a format or an error code in the same int. A request is a wish: the result is what the
// frame can really be written as, and callers should use it for the extension too.
int Corvida_imageFormatForLayout(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, int format)
{
    if (format < CORVIDA_IMAGE_AUTO || format > CORVIDA_IMAGE_PNG_COLOUR)
        return CORVIDA_IMAGE_FORMAT_ERROR;
    if (frame == nullptr || frame->data == nullptr || frame->cfg.image_size == 0)
        return CORVIDA_IMAGE_EMPTY_FRAME;
    // A JPEG frame stays JPEG whatever was asked for, since nothing here decodes it.
    if (frame->cfg.format_mode == CORVIDA_FORMAT_JPEG)
        return CORVIDA_IMAGE_JPEG;
    // If the layout does not fit, the request falls through and ends as grey PNG, or as raw when
    // the bytes do not form whole lines.
    if (format == CORVIDA_IMAGE_PNG_COLOUR && layoutFits(*frame, layout))
        return CORVIDA_IMAGE_PNG_COLOUR;
    Picture picture{};
    // Asking for JPEG on an uncompressed frame gives raw, as there is no JPEG encoder here.
    if (format == CORVIDA_IMAGE_RAW || format == CORVIDA_IMAGE_JPEG || !pictureOf(*frame, picture))
        return CORVIDA_IMAGE_RAW;
    return format == CORVIDA_IMAGE_PGM ? CORVIDA_IMAGE_PGM : CORVIDA_IMAGE_PNG;
}

// Makes one line of the preview without writing a file. line must have room for 3 bytes per pixel
// of layout->frame_width.
int Corvida_colourLine(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, uint32_t y, uint8_t* line)
{
    if (frame == nullptr || frame->data == nullptr || frame->cfg.image_size == 0 || line == nullptr)
        return CORVIDA_IMAGE_EMPTY_FRAME;
    if (frame->cfg.format_mode == CORVIDA_FORMAT_JPEG || !layoutFits(*frame, layout))
        return USB_CAMERA_PIXEL_LAYOUT_ERROR;
    if (y >= layout->frame_height)
        return CORVIDA_IMAGE_EMPTY_FRAME;
    const ColourSource source = colourSource(*frame, *layout);
    colourLine(&source, y, line);
    return kOk;
}

int Corvida_pixelValue(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, uint32_t x, uint32_t y,
                       CorvidaPixelValue* value)
{
    if (value == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *value = CorvidaPixelValue{};
    if (frame == nullptr || frame->data == nullptr || frame->cfg.image_size == 0)
        return CORVIDA_IMAGE_EMPTY_FRAME;
    if (frame->cfg.format_mode == CORVIDA_FORMAT_JPEG || !layoutFits(*frame, layout))
        return USB_CAMERA_PIXEL_LAYOUT_ERROR;
    if (x >= layout->frame_width || y >= layout->frame_height)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint8_t* line = frame->data + static_cast<size_t>(y) * layout->row_bytes;
    const uint32_t bits = frame->cfg.bits_per_pixel;
    // The depth that belongs to the values: 8 for single bytes, the frame's own depth if it is 9
    // to 16, and otherwise the full 16.
    value->bits = layout->sample_bytes == 1 ? 8u : bits > 8 && bits <= 16 ? bits : 16u;
    if (layout->layout == CORVIDA_LAYOUT_YUYV || layout->layout == CORVIDA_LAYOUT_UYVY) {
        // The same 4-byte groups as in colourLine, but the stored Y, U and V are returned without
        // conversion to RGB. Both pixels of a group report the same U and V.
        const uint8_t* pair = line + static_cast<size_t>(x / 2) * 4;
        const bool yuyv = layout->layout == CORVIDA_LAYOUT_YUYV;
        value->channels = 3;
        value->values[0] = yuyv ? pair[(x % 2) * 2] : pair[(x % 2) * 2 + 1];
        value->values[1] = yuyv ? pair[1] : pair[0];
        value->values[2] = yuyv ? pair[3] : pair[2];
        // Four bytes, so the terminating zero is copied as well.
        std::memcpy(value->names, "YUV", 4);
        return kOk;
    }
    const uint8_t* at = line + static_cast<size_t>(x) * layout->sample_bytes;
    value->channels = 1;
    // Unlike sampleAt, this keeps the full 16-bit value, without shift or clamp.
    value->values[0] = layout->sample_bytes == 1 ? at[0] : static_cast<uint32_t>(at[0] | at[1] << 8);
    const int colour = corvida_bayer_colour(layout->layout, x, y);
    // A negative colour means the layout has no colour filter, and the name stays empty.
    if (colour >= 0)
        value->names[0] = "RGB"[colour];
    // layout->width and layout->height are the size of one image of the pair, while x and y count
    // over the whole frame. With images 640 wide, x = 700 lies in image 1.
    if (layout->layout == CORVIDA_LAYOUT_PAIR_SIDE_BY_SIDE)
        value->image = x >= layout->width ? 1 : 0;
    else if (layout->layout == CORVIDA_LAYOUT_PAIR_STACKED)
        value->image = y >= layout->height ? 1 : 0;
    return kOk;
}

// The extension comes without a dot. Anything but a concrete format gives null, so pass the result
// of Corvida_imageFormatFor rather than the request.
const char* Corvida_imageExtension(int format)
{
    switch (format) {
    case CORVIDA_IMAGE_PNG:
    case CORVIDA_IMAGE_PNG_COLOUR:
        return "png";
    case CORVIDA_IMAGE_PGM:
        return "pgm";
    case CORVIDA_IMAGE_JPEG:
        return "jpg";
    case CORVIDA_IMAGE_RAW:
        return "raw";
    default:
        return nullptr;
    }
}

int Corvida_writeFrame(const CorvidaOutData* frame, FILE* stream, int format)
{
    return Corvida_writeFrameLayout(frame, nullptr, stream, format);
}

int Corvida_writeFrameLayout(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, FILE* stream, int format)
{
    const int chosen = Corvida_imageFormatForLayout(frame, layout, format);
    // Codes from CORVIDA_IMAGE_WRITE_ERROR upwards are errors and lower ones are formats, so new
    // formats must be numbered below it.
    if (chosen >= CORVIDA_IMAGE_WRITE_ERROR)
        return chosen;
    if (stream == nullptr) {
        errno = EINVAL;
        return CORVIDA_IMAGE_WRITE_ERROR;
    }
    const int status = putFrame(stream, *frame, chosen, layout);
    if (status != USB_CAMERA_OK)
        return status;
    // Flushing brings out write errors that would otherwise stay hidden in the buffer. The stream
    // remains open and belongs to the caller.
    return std::fflush(stream) == 0 ? kOk : kWriteError;
}

int Corvida_saveFrame(const CorvidaOutData* frame, const char* path, int format)
{
    return Corvida_saveFrameLayout(frame, nullptr, path, format);
}

// Writes to a temporary file beside path and renames it at the end, so a failed save leaves any
// earlier file at path as it was. On write errors errno holds the cause.
int Corvida_saveFrameLayout(const CorvidaOutData* frame, const CorvidaPixelLayout* layout, const char* path, int format)
{
    const int chosen = Corvida_imageFormatForLayout(frame, layout, format);
    if (chosen >= CORVIDA_IMAGE_WRITE_ERROR)
        return chosen;
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return CORVIDA_IMAGE_WRITE_ERROR;
    }
    char* temporary = nullptr;
    int fd = -1;
    if (!makeTemporary(path, temporary, fd))
        return CORVIDA_IMAGE_WRITE_ERROR;
    // From here on the stream owns fd and fclose closes it; only when fdopen fails must it be
    // closed directly.
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int cause = errno;
        ::close(fd);
        unlink(temporary);
        std::free(temporary);
        errno = cause;
        return errno == ENOMEM ? kOutOfMemory : kWriteError;
    }
    int status = putFrame(file, *frame, chosen, layout);
    // Kept at once, because the clean-up calls below may overwrite errno.
    int cause = errno;
    // A later failure is recorded only if none came before, so status and cause describe the first
    // one.
    if (std::fflush(file) != 0 && status == USB_CAMERA_OK) {
        status = CORVIDA_IMAGE_WRITE_ERROR;
        cause = errno;
    }
    // fclose comes first in the condition so that it runs even after an error; otherwise the
    // stream would leak.
    if (std::fclose(file) != 0 && status == USB_CAMERA_OK) {
        status = CORVIDA_IMAGE_WRITE_ERROR;
        cause = errno;
    }
    // Comes after fclose, when all data has been handed to the system. The temporary lies in the
    // same directory, so rename can replace an existing file in one step.
    if (status == USB_CAMERA_OK && std::rename(temporary, path) != 0) {
        status = CORVIDA_IMAGE_WRITE_ERROR;
        cause = errno;
    }
    if (status != USB_CAMERA_OK)
        unlink(temporary);
    std::free(temporary);
    errno = cause;
    return status;
}

} // extern "C"
