// Frames as image files: grey PNG and PGM pictures of raw frames, JPEG and
// raw frames as received; files appear under their name only when complete.
#include "corvida/image_file.h"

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
    const uint8_t* data;
    uint32_t width;        // samples per line
    uint32_t height;       // lines
    uint32_t sample_bytes; // 1, or 2 (least significant byte first)
};

// True when the frame's bytes are a whole number of lines of whole samples.
bool pictureOf(const CorvidaOutData& frame, Picture& picture)
{
    const uint32_t size = frame.cfg.image_size;
    const uint32_t height = frame.cfg.height;
    const uint32_t sample_bytes = frame.cfg.bytes_per_pixel;
    if (height == 0 || (sample_bytes != 1 && sample_bytes != 2))
        return false;
    const uint32_t line_bytes = size / height;
    if (line_bytes == 0 || static_cast<uint64_t>(line_bytes) * height != size || line_bytes % sample_bytes != 0)
        return false;
    picture = {frame.data, line_bytes / sample_bytes, height, sample_bytes};
    return picture.width <= 0x7FFFFFFF && picture.height <= 0x7FFFFFFF;
}

constexpr int kOk = USB_CAMERA_OK;
constexpr int kOutOfMemory = USB_CAMERA_OUT_OF_MEMORY_ERROR;
constexpr int kWriteError = CORVIDA_IMAGE_WRITE_ERROR;

int putBytes(FILE* file, const uint8_t* data, size_t size)
{
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        return CORVIDA_IMAGE_WRITE_ERROR;
    return USB_CAMERA_OK;
}

int putPgm(FILE* file, const Picture& picture)
{
    if (std::fprintf(file, "P5\n%u %u\n%u\n", static_cast<unsigned>(picture.width),
                     static_cast<unsigned>(picture.height), picture.sample_bytes == 2 ? 65535u : 255u) < 0)
        return CORVIDA_IMAGE_WRITE_ERROR;
    const size_t line_bytes = static_cast<size_t>(picture.width) * picture.sample_bytes;
    if (picture.sample_bytes == 1)
        return putBytes(file, picture.data, line_bytes * picture.height);
    // PGM stores 16-bit samples most significant byte first.
    auto* line = static_cast<uint8_t*>(std::malloc(line_bytes));
    if (line == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    int status = USB_CAMERA_OK;
    for (uint32_t y = 0; y < picture.height && status == USB_CAMERA_OK; ++y) {
        const uint8_t* source = picture.data + static_cast<size_t>(y) * line_bytes;
        for (size_t i = 0; i + 1 < line_bytes; i += 2) {
            line[i] = source[i + 1];
            line[i + 1] = source[i];
        }
        status = putBytes(file, line, line_bytes);
    }
    std::free(line);
    return status;
}

struct PngErrorState {
    jmp_buf jump;
    bool out_of_memory;
};

extern "C" void pngError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    state->out_of_memory = message != nullptr && std::strstr(message, "memory") != nullptr;
    longjmp(state->jump, 1);
}

extern "C" void pngWarning(png_structp, png_const_charp) {}

// Only plain data lives across setjmp here, as longjmp requires.
int putPng(FILE* file, const Picture& picture)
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
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        if (std::ferror(file))
            return CORVIDA_IMAGE_WRITE_ERROR;
        return state.out_of_memory ? kOutOfMemory : static_cast<int>(CORVIDA_IMAGE_ENCODE_ERROR);
    }
    png_init_io(png, file);
    // Fast compression: saving must keep up with the stream.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, picture.width, picture.height, picture.sample_bytes == 2 ? 16 : 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (picture.sample_bytes == 2)
        png_set_swap(png); // frame samples are least significant byte first
    const size_t line_bytes = static_cast<size_t>(picture.width) * picture.sample_bytes;
    for (uint32_t y = 0; y < picture.height; ++y)
        png_write_row(png, const_cast<png_bytep>(picture.data + static_cast<size_t>(y) * line_bytes));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::ferror(file) ? kWriteError : kOk;
}

int putFrame(FILE* file, const CorvidaOutData& frame, int format)
{
    Picture picture{};
    switch (format) {
    case CORVIDA_IMAGE_PNG:
        pictureOf(frame, picture);
        return putPng(file, picture);
    case CORVIDA_IMAGE_PGM:
        pictureOf(frame, picture);
        return putPgm(file, picture);
    default:
        return putBytes(file, frame.data, frame.cfg.image_size);
    }
}

// A name next to path that no other writer uses: path.part-PID-N.
bool makeTemporary(const char* path, char*& name, int& fd)
{
    static std::atomic<unsigned> counter{0};
    const size_t size = std::strlen(path) + 48;
    name = static_cast<char*>(std::malloc(size));
    if (name == nullptr) {
        errno = ENOMEM;
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(name, size, "%s.part-%ld-%u", path, static_cast<long>(getpid()), counter.fetch_add(1));
        fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return true;
        if (errno != EEXIST)
            break;
    }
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
    if (format < CORVIDA_IMAGE_AUTO || format > CORVIDA_IMAGE_RAW)
        return CORVIDA_IMAGE_FORMAT_ERROR;
    if (frame == nullptr || frame->data == nullptr || frame->cfg.image_size == 0)
        return CORVIDA_IMAGE_EMPTY_FRAME;
    if (frame->cfg.format_mode == CORVIDA_FORMAT_JPEG)
        return CORVIDA_IMAGE_JPEG;
    Picture picture{};
    if (format == CORVIDA_IMAGE_RAW || format == CORVIDA_IMAGE_JPEG || !pictureOf(*frame, picture))
        return CORVIDA_IMAGE_RAW;
    return format == CORVIDA_IMAGE_PGM ? CORVIDA_IMAGE_PGM : CORVIDA_IMAGE_PNG;
}

const char* Corvida_imageExtension(int format)
{
    switch (format) {
    case CORVIDA_IMAGE_PNG:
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
    const int chosen = Corvida_imageFormatFor(frame, format);
    if (chosen >= CORVIDA_IMAGE_WRITE_ERROR)
        return chosen;
    if (stream == nullptr) {
        errno = EINVAL;
        return CORVIDA_IMAGE_WRITE_ERROR;
    }
    const int status = putFrame(stream, *frame, chosen);
    if (status != USB_CAMERA_OK)
        return status;
    return std::fflush(stream) == 0 ? kOk : kWriteError;
}

int Corvida_saveFrame(const CorvidaOutData* frame, const char* path, int format)
{
    const int chosen = Corvida_imageFormatFor(frame, format);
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
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int cause = errno;
        ::close(fd);
        unlink(temporary);
        std::free(temporary);
        errno = cause;
        return errno == ENOMEM ? kOutOfMemory : kWriteError;
    }
    int status = putFrame(file, *frame, chosen);
    int cause = errno;
    if (std::fflush(file) != 0 && status == USB_CAMERA_OK) {
        status = CORVIDA_IMAGE_WRITE_ERROR;
        cause = errno;
    }
    if (std::fclose(file) != 0 && status == USB_CAMERA_OK) {
        status = CORVIDA_IMAGE_WRITE_ERROR;
        cause = errno;
    }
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
