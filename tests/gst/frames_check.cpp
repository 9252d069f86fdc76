// gst_frames_check FOLDER COUNT raw|jpeg
//
// Checks the PNG files a gst-launch-1.0 pipeline wrote from a default
// virtual board: COUNT files, in name order, each a frame the board sent
// after the previous one. raw: the 640 x 480 one-byte pattern, byte for
// byte. jpeg: 1280 x 720 JPEG pictures, decoded by the pipeline and here,
// the same within rounding of the colour conversions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "corvida_sim/virtual_board.hpp"
#include "image_files.h"

using namespace corvida::sim;

namespace {

std::vector<std::string> pngFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Mean absolute difference of the colours of an 8-bit RGB or RGBA picture
// and an RGB picture of the same size.
double meanDifference(const DecodedImage& picture, const DecodedImage& rgb)
{
    const size_t pixels = size_t(rgb.width) * rgb.height;
    if (picture.width != rgb.width || picture.height != rgb.height || rgb.components != 3 ||
        (picture.components != 3 && picture.components != 4) || picture.samples.size() != pixels * picture.components)
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
        for (size_t c = 0; c < 3; ++c)
            sum += std::abs(int(picture.samples[i * picture.components + c]) - int(rgb.samples[i * 3 + c]));
    }
    return sum / double(pixels * 3);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[3], "raw") != 0 && std::strcmp(argv[3], "jpeg") != 0)) {
        std::fprintf(stderr, "usage: %s FOLDER COUNT raw|jpeg\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const size_t count = std::strtoul(argv[2], nullptr, 10);
    const bool jpeg = std::strcmp(argv[3], "jpeg") == 0;
    StreamConfig stream;
    if (jpeg) {
        stream.width = 1280;
        stream.height = 720;
        stream.format_mode = 3;
    }

    std::vector<std::string> files = pngFiles(folder);
    if (files.size() != count) {
        std::fprintf(stderr, "%s: %zu PNG files, expected %zu\n", folder.c_str(), files.size(), count);
        return 1;
    }
    // A frame is searched among the next frames the board may have sent.
    const uint64_t search = jpeg ? 200 : 2000;
    std::map<uint64_t, DecodedImage> decoded;
    uint64_t next = 0;
    for (const std::string& name : files) {
        DecodedImage image;
        if (!readPng(folder + "/" + name, image)) {
            std::fprintf(stderr, "%s: not a PNG file\n", name.c_str());
            return 1;
        }
        if (image.width != stream.width || image.height != stream.height || image.depth != 8) {
            std::fprintf(stderr, "%s: %ux%u, %d bits, expected %ux%u, 8 bits\n", name.c_str(), image.width,
                         image.height, image.depth, stream.width, stream.height);
            return 1;
        }
        bool found = false;
        for (uint64_t n = next; n < next + search && !found; ++n) {
            std::vector<uint8_t> sent = frame_image(stream, frame_counter(stream, n));
            if (jpeg) {
                DecodedImage& reference = decoded[n];
                if (reference.samples.empty() && !decodeJpeg(sent, reference))
                    break;
                found = meanDifference(image, reference) < 3.0;
            } else {
                found = image.components == 1 && image.samples.size() == sent.size() &&
                        std::equal(sent.begin(), sent.end(), image.samples.begin());
            }
            if (found)
                next = n + 1;
        }
        if (!found) {
            std::fprintf(stderr, "%s: no frame the board sent after frame %llu\n", name.c_str(),
                         static_cast<unsigned long long>(next));
            return 1;
        }
    }
    std::printf("%zu frames of the board in %s\n", count, folder.c_str());
    return 0;
}
