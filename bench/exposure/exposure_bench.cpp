// The exposure loop's cost per frame: the CPU time it spends measuring and
// deciding per frame (running, converged), as a ratio to the capturing
// thread's CPU time per frame without it, in alternating blocks of the same
// board in the same process. Prints the ratio per frame format.
//   exposure_bench [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"

using namespace corvida::sim;

namespace {

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Format {
    const char* name;
    uint32_t width, height;
    uint8_t bytes;
    StreamConfig::Pattern layout;
};

std::string configFor(const Format& f)
{
    std::ifstream in(std::string(CORVIDA_CONFIG_DIR) + "/vga-raw8.cfg");
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    auto replace = [&](const std::string& key, const std::string& line) {
        const size_t at = text.find("\n" + key);
        const size_t end = text.find('\n', at + 1);
        text.replace(at + 1, end - at - 1, line);
    };
    replace("SIZE", "SIZE = " + std::to_string(f.width) + ", " + std::to_string(f.height));
    replace("BIT_WIDTH", f.bytes == 2 ? "BIT_WIDTH = 16" : "BIT_WIDTH = 8");
    return text;
}

// CPU seconds of this thread per frame over `frames` frames.
double capturePerFrame(void* camera, int frames)
{
    const double start = threadSeconds();
    for (int n = 0; n < frames; ++n) {
        CorvidaOutData* frame = nullptr;
        if (Corvida_waitFrame(camera, &frame, 5000) != USB_CAMERA_OK) {
            std::fprintf(stderr, "no frame\n");
            std::exit(1);
        }
        Corvida_del(camera);
    }
    return (threadSeconds() - start) / frames;
}

} // namespace

int main(int argc, char** argv)
{
    ensure_preload(argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const Format formats[] = {{"640x480 grey 8-bit", 640, 480, 1, StreamConfig::Pattern::Grey},
                              {"1920x1080 Bayer 16-bit", 1920, 1080, 2, StreamConfig::Pattern::BayerRGGB}};
    std::printf("exposure loop cost per frame, ratio to the capture's own CPU per frame (median of %d rounds)\n",
                rounds);
    for (const Format& f : formats) {
        Testbed bed;
        BoardConfig b;
        b.stream.generate = true;
        b.stream.width = f.width;
        b.stream.height = f.height;
        b.stream.bytes_per_pixel = f.bytes;
        b.stream.scene = true;
        b.stream.pattern = f.layout;
        b.stream.fps = 0;
        b.stream.scene_config.illumination = 1.6; // converged near the default values
        bed.add_board(b);
        const std::string path = "/tmp/exposure_bench_" + std::to_string(f.width) + ".cfg";
        {
            std::ofstream out(path);
            out << configFor(f);
        }
        void* camera = nullptr;
        CorvidaBringupError error{};
        if (Corvida_openConfigFile(&camera, path.c_str(), 0, &error) != USB_CAMERA_OK) {
            std::fprintf(stderr, "%s\n", error.message);
            return 1;
        }
        Corvida_beginCaptureImage(camera);
        const int frames = f.width > 1000 ? 10 : 30; // alternating blocks
        capturePerFrame(camera, frames);             // warm up
        // The loop's own CPU time (it counts what it spends measuring and
        // deciding) against the capture's CPU per frame without it, in
        // alternating blocks.
        std::vector<double> ratios;
        double off_sum = 0;
        for (int r = 0; r < rounds; ++r) {
            Corvida_setAutoExposure(camera, CORVIDA_AE_OFF);
            const double off = capturePerFrame(camera, frames);
            Corvida_setAutoExposure(camera, CORVIDA_AE_CONTINUOUS);
            capturePerFrame(camera, frames);
            CorvidaExposureState state{};
            state.size = sizeof state;
            Corvida_getExposureState(camera, &state);
            const double loop = state.frames ? double(state.cpu_ns) * 1e-9 / double(state.frames) : 0;
            ratios.push_back(loop / off);
            off_sum += off;
        }
        Corvida_endCaptureImage(camera);
        Corvida_close(camera);
        std::remove(path.c_str());
        std::sort(ratios.begin(), ratios.end());
        std::printf("  %-24s capture %.3f ms/frame; the loop %.1f %% of it (quartiles %.1f %%, %.1f %%)\n", f.name,
                    1e3 * off_sum / rounds, 100 * ratios[ratios.size() / 2], 100 * ratios[ratios.size() / 4],
                    100 * ratios[ratios.size() * 3 / 4]);
    }
    return 0;
}
