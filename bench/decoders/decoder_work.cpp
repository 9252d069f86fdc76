// A fixed amount of decoding work for instruction counting: decodes FRAMES
// frames of 640 x 480 x 2 bytes with one stream decoder, or copies the same
// transfers into six rotating frame buffers as the baseline. Run it under an
// instruction counter twice with different FRAMES; the difference divided by
// the extra bytes is the cost per byte (instructions-per-byte.sh does this).
//
//   decoder_work memcpy|marker|header FRAMES
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/corvida.h"
#include "decoder_streams.hpp"

namespace {

constexpr uint32_t kWidth = 640, kHeight = 480, kBytesPerPixel = 2;
constexpr uint32_t kFrameBytes = kWidth * kHeight * kBytesPerPixel;

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 3 ? argv[1] : "";
    const long frames = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if ((mode != "memcpy" && mode != "marker" && mode != "header") || frames <= 0) {
        std::fprintf(stderr, "usage: decoder_work memcpy|marker|header FRAMES\n");
        return 2;
    }
    std::vector<decoder_bench::Bytes> transfers =
        mode == "header" ? decoder_bench::headerTransfers(kFrameBytes) : decoder_bench::markerTransfers(kFrameBytes);

    if (mode == "memcpy") {
        decoder_bench::RotatingSlots slots(kFrameBytes);
        unsigned sum = 0;
        for (long f = 0; f < frames; ++f)
            sum += slots.copyFrame(transfers)[f % 512];
        return sum == 0xFFFFFFFFu ? 1 : 0;
    }

    // No board: the configuration only sizes the frame slots.
    VxUsbCameraLib camera;
    CorvidaCfg cfg{};
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.bytes_per_pixel = kBytesPerPixel;
    cfg.format_mode = CORVIDA_FORMAT_RAW;
    if (camera.setCamCfg(&cfg) != USB_CAMERA_OK) {
        std::fprintf(stderr, "decoder_work: could not size the frame slots\n");
        return 1;
    }
    uint32_t fill_offset = 0;
    long delivered = 0;
    for (long f = 0; f < frames; ++f) {
        for (decoder_bench::Bytes& t : transfers) {
            uint8_t done = 0;
            const int length = static_cast<int>(t.size());
            if (mode == "marker")
                camera.DecodeFrameUseMarker(t.data(), length, fill_offset, done);
            else
                camera.DecodeFrameUseUVC(t.data(), length, fill_offset, done);
            delivered += done;
        }
        camera.flush(); // the next frame goes into the next slot
    }
    if (delivered != frames) {
        std::fprintf(stderr, "decoder_work: %ld of %ld frames decoded\n", delivered, frames);
        return 1;
    }
    return 0;
}
