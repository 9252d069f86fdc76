// The raw libusb reader's capture of N frames, for cpu-per-gb.py: the
// baseline that reads the same stream with transfers of the same size as
// the library, and does nothing else. The board must be paced (each frame
// then ends its transfer short).
//   raw_capture VENDOR:PRODUCT TRANSFER_BYTES FRAMES
// Prints the stream bytes received.
#include "raw_reader.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    unsigned vendor = 0, product = 0;
    if (argc != 4 || std::sscanf(argv[1], "%x:%x", &vendor, &product) != 2) {
        std::fprintf(stderr, "usage: raw_capture VENDOR:PRODUCT TRANSFER_BYTES FRAMES\n");
        return 2;
    }
    const int transfer_bytes = std::atoi(argv[2]);
    const long frames = std::strtol(argv[3], nullptr, 10);
    RawReader reader;
    if (transfer_bytes <= 0 || frames <= 0 ||
        !reader.open(0, static_cast<uint16_t>(vendor), static_cast<uint16_t>(product), transfer_bytes)) {
        std::fprintf(stderr, "raw_capture: the board could not be opened\n");
        return 1;
    }
    if (!reader.readFrameEnds(static_cast<int>(frames))) {
        std::fprintf(stderr, "raw_capture: the stream failed\n");
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(reader.bytesReceived()));
    return 0;
}
