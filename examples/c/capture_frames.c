/* Minimal C application: open a camera configured from its configuration
 * file, stream a few frames and close.
 *   capture_frames CONFIG_FILE [FRAMES] */
#include <stdio.h>
#include <stdlib.h>

#include <corvida/bringup.h>
#include <corvida/corvida.h>

int main(int argc, char** argv)
{
    void* camera = NULL;
    CorvidaBringupError error;
    int status, saved = 0, frames = argc > 2 ? atoi(argv[2]) : 5;

    if (argc < 2) {
        fprintf(stderr, "usage: %s CONFIG_FILE [FRAMES]\n", argv[0]);
        return 2;
    }
    /* Parses the file, opens the first board with its camera parameters,
     * sends the board's items and registers the controls. */
    status = Corvida_openConfigFile(&camera, argv[1], CORVIDA_BRINGUP_ANY_BOARD, &error);
    if (status != USB_CAMERA_OK) {
        fprintf(stderr, "%s\n", error.message);
        return 1;
    }
    status = Corvida_beginCaptureImage(camera);
    while (status == USB_CAMERA_OK && saved < frames) {
        /* The next frame (within 5 s), or the one cause there is none. */
        CorvidaOutData* frame = NULL;
        status = Corvida_waitFrame(camera, &frame, 5000);
        if (status == USB_CAMERA_OK) {
            printf("frame %d: %ux%u, %u bytes\n", ++saved, frame->cfg.width, frame->cfg.height, frame->cfg.image_size);
            Corvida_del(camera);
        }
    }
    Corvida_endCaptureImage(camera);
    if (status == USB_CAMERA_FRAME_MISMATCH_ERROR) {
        CorvidaFrameMismatch mismatch;
        Corvida_getFrameMismatch(camera, &mismatch);
        fprintf(stderr, "camera: %s\n", mismatch.text);
    } else if (status != USB_CAMERA_OK) {
        fprintf(stderr, "camera: %s: %s\n", Corvida_statusName(status), Corvida_statusText(status));
    }
    Corvida_close(camera); /* also releases the configuration */
    return status == USB_CAMERA_OK ? 0 : 1;
}
