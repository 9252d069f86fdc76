#include "image_writer.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

namespace corvida_tool {

bool parseImageFormat(const std::string& text, ImageFormat& format)
{
    if (text == "raw") {
        format = ImageFormat::Raw;
    } else if (text == "pgm") {
        format = ImageFormat::Pgm;
    } else if (text == "png") {
        format = ImageFormat::Png;
    } else if (text == "none") {
        format = ImageFormat::None;
    } else {
        return false;
    }
    return true;
}

const char* imageFormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Raw:
        return "raw";
    case ImageFormat::Pgm:
        return "PGM";
    case ImageFormat::Png:
        return "PNG";
    case ImageFormat::None:
        break;
    }
    return "none";
}

bool rawPictureGeometry(uint32_t size, uint32_t height, uint32_t sample_bytes, uint32_t& samples_per_line)
{
    if (height == 0 || (sample_bytes != 1 && sample_bytes != 2)) {
        return false;
    }
    uint64_t line_bytes = size / height;
    if (line_bytes == 0 || line_bytes * height != size || line_bytes % sample_bytes != 0) {
        return false;
    }
    samples_per_line = static_cast<uint32_t>(line_bytes / sample_bytes);
    return true;
}

static std::string systemError(const char* what, const std::string& path)
{
    return std::string(what) + " '" + path + "': " + std::strerror(errno);
}

// Writes to a temporary name and renames, so that a reader never sees a
// half-written file under the final name.
class AtomicFile {
  public:
    explicit AtomicFile(const std::string& path) : path_(path), temp_(path + ".part") {}
    ~AtomicFile()
    {
        if (file_) {
            std::fclose(file_);
            std::remove(temp_.c_str());
        }
    }
    std::string open()
    {
        file_ = std::fopen(temp_.c_str(), "wb");
        return file_ ? std::string() : systemError("cannot create", temp_);
    }
    FILE* get() { return file_; }
    std::string commit()
    {
        bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
        int saved = errno;
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok) {
            errno = saved ? saved : errno;
            std::string reason = systemError("cannot write", temp_);
            std::remove(temp_.c_str());
            return reason;
        }
        if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
            std::string reason = systemError("cannot rename to", path_);
            std::remove(temp_.c_str());
            return reason;
        }
        return std::string();
    }

  private:
    std::string path_;
    std::string temp_;
    FILE* file_ = nullptr;
};

static std::string putBytes(FILE* file, const uint8_t* data, size_t size)
{
    if (size && std::fwrite(data, 1, size, file) != size) {
        return std::string("cannot write: ") + std::strerror(errno);
    }
    return std::string();
}

static std::string putPgm(FILE* file, const RawPicture& picture)
{
    unsigned maxval = picture.sample_bytes == 2 ? 65535 : 255;
    std::fprintf(file, "P5\n%u %u\n%u\n", static_cast<unsigned>(picture.samples_per_line),
                 static_cast<unsigned>(picture.height), maxval);
    size_t line_bytes = static_cast<size_t>(picture.samples_per_line) * picture.sample_bytes;
    std::vector<uint8_t> line(line_bytes);
    for (uint32_t y = 0; y < picture.height; ++y) {
        const uint8_t* source = picture.data + y * line_bytes;
        if (picture.sample_bytes == 2) {
            // PGM stores 16-bit samples most significant byte first.
            for (size_t i = 0; i + 1 < line_bytes; i += 2) {
                line[i] = source[i + 1];
                line[i + 1] = source[i];
            }
            source = line.data();
        }
        if (std::fwrite(source, 1, line_bytes, file) != line_bytes) {
            return std::string("cannot write: ") + std::strerror(errno);
        }
    }
    return std::string();
}

// Reasons from the put functions name no file; a file's reason does.
static std::string withPath(const std::string& reason, const std::string& path)
{
    size_t colon = reason.find(':');
    if (reason.empty() || colon == std::string::npos) {
        return reason.empty() ? reason : reason + " ('" + path + "')";
    }
    return reason.substr(0, colon) + " '" + path + "'" + reason.substr(colon);
}

std::string writeBytes(const std::string& path, const uint8_t* data, size_t size)
{
    AtomicFile file(path);
    std::string error = file.open();
    if (error.empty()) {
        error = withPath(putBytes(file.get(), data, size), path);
    }
    return error.empty() ? file.commit() : error;
}

std::string writePgm(const std::string& path, const RawPicture& picture)
{
    AtomicFile file(path);
    std::string error = file.open();
    if (error.empty()) {
        error = withPath(putPgm(file.get(), picture), path);
    }
    return error.empty() ? file.commit() : error;
}

std::string streamBytes(FILE* stream, const uint8_t* data, size_t size) { return putBytes(stream, data, size); }

std::string streamPgm(FILE* stream, const RawPicture& picture) { return putPgm(stream, picture); }

namespace {

struct PngErrorState {
    jmp_buf jump;
    char message[200];
};

extern "C" void pngError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    longjmp(state->jump, 1);
}

extern "C" void pngWarning(png_structp, png_const_charp) {}

// Only plain data lives across setjmp here, as longjmp requires.
bool encodePng(FILE* file, const RawPicture& picture, PngErrorState& state)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
    if (!png) {
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(state.message, sizeof state.message, "out of memory");
        return false;
    }
    if (setjmp(state.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    // Fast compression: saving must keep up with the stream.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, picture.samples_per_line, picture.height, picture.sample_bytes == 2 ? 16 : 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (picture.sample_bytes == 2) {
        png_set_swap(png); // frame samples are little-endian
    }
    size_t line_bytes = static_cast<size_t>(picture.samples_per_line) * picture.sample_bytes;
    for (uint32_t y = 0; y < picture.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(picture.data + y * line_bytes));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

static std::string putPng(FILE* file, const RawPicture& picture)
{
    if (picture.samples_per_line == 0 || picture.height == 0 || picture.samples_per_line > 0x7FFFFFFF ||
        picture.height > 0x7FFFFFFF) {
        return "picture has no valid size";
    }
    PngErrorState state = {};
    if (!encodePng(file, picture, state)) {
        return std::string("cannot encode PNG: ") + state.message;
    }
    return std::string();
}

std::string writePng(const std::string& path, const RawPicture& picture)
{
    AtomicFile file(path);
    std::string error = file.open();
    if (error.empty()) {
        error = withPath(putPng(file.get(), picture), path);
    }
    return error.empty() ? file.commit() : error;
}

std::string streamPng(FILE* stream, const RawPicture& picture) { return putPng(stream, picture); }

} // namespace corvida_tool
