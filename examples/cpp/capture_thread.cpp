// Minimal C++ application: the camera object, with a consumer thread that
// reads and releases frames while the main thread drives the stream with
// the frame call.
//   capture_thread CONFIG_FILE [FRAMES]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <corvida/UsbCameraLib.hpp>
#include <corvida/bringup.h>
#include <corvida/config_parser.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CONFIG_FILE [FRAMES]\n", argv[0]);
        return 2;
    }
    const int frames = argc > 2 ? std::atoi(argv[2]) : 5;

    CameraConfig config = {};
    if (int line = corvida_parse_config(argv[1], &config)) {
        std::fprintf(stderr, "%s: %s %d\n", argv[1], line < 0 ? "cannot open" : "error in line", line);
        corvida_free_config(&config);
        return 2;
    }
    CorvidaCfg cfg = {};
    Corvida_cfgFromConfig(&config.camera_param, &cfg);

    // Created with new, destroyed as VxUsbCameraLib, closed exactly once.
    auto camera = std::make_unique<VxUsbCameraLib>();
    int status = camera->open(&cfg);
    if (status == USB_CAMERA_OK) {
        // The object is the handle of the C entry points: the file's items
        // for this board are sent and its controls registered. config must
        // outlive the camera.
        CorvidaBringupError error;
        status = Corvida_applyConfig(camera.get(), &config, &error);
        if (status != USB_CAMERA_OK) {
            std::fprintf(stderr, "%s\n", error.message);
        }
    }
    if (status == USB_CAMERA_OK) {
        status = camera->beginCapture();
    }

    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    // read, del and available may run on one other thread than capture.
    std::thread consumer([&] {
        while (!done || camera->available() > 0) {
            CorvidaOutData* frame = nullptr;
            if (camera->read(frame) != USB_CAMERA_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (received < frames) {
                std::printf("frame %d: %ux%u, %u bytes, time stamp %llu\n", received + 1, frame->cfg.width,
                            frame->cfg.height, frame->cfg.image_size,
                            static_cast<unsigned long long>(frame->timestamp));
                ++received;
            }
            camera->del();
        }
    });
    // Without a frame pointer the frame call returns once a frame has ended
    // on the stream, or with the one cause that ends the stream.
    while (status == USB_CAMERA_OK && received < frames) {
        status = Corvida_waitFrame(camera.get(), nullptr, 5000);
    }
    done = true;
    consumer.join();

    camera->endCapture();
    camera->close();
    corvida_free_config(&config);
    if (status != USB_CAMERA_OK) {
        std::fprintf(stderr, "camera: %s\n", Corvida_statusText(status));
        return 1;
    }
    return 0;
}
