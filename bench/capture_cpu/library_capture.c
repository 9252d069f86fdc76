/* The library's own capture of N frames from a configuration file, as an
 * application runs it (begin, capture, read, del), for cpu-per-gb.py:
 *   library_capture CONFIG N
 * Prints the image bytes received. */
#include <stdio.h>
#include <stdlib.h>

#include "corvida/bringup.h"
#include "corvida/corvida.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: library_capture CONFIG FRAMES\n");
        return 2;
    }
    const long frames = strtol(argv[2], NULL, 10);
    void* camera = NULL;
    CorvidaBringupError error;
    if (Corvida_openConfigFile(&camera, argv[1], 0, &error) != 0) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    unsigned long long bytes = 0;
    long got = 0;
    if (Corvida_beginCaptureImage(camera) == 0) {
        while (got < frames) {
            CorvidaOutData* frame = NULL;
            if (Corvida_readImage(camera, &frame) == 0) {
                bytes += frame->cfg.image_size;
                ++got;
                Corvida_del(camera);
                continue;
            }
            if (Corvida_captureImage(camera) == USB_CAMERA_STREAM_STATE_ERROR)
                break;
        }
        Corvida_endCaptureImage(camera);
    }
    Corvida_close(camera);
    printf("%llu\n", bytes);
    return got == frames ? 0 : 1;
}
