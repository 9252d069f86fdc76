/* Bring a camera up from its configuration file, set a control by name and
 * save three frames as image files.
 *   cc bring_up.c $(pkg-config --cflags --libs corvida_bringup corvida_image) */
#include <stdio.h>

#include <corvida/bringup.h>
#include <corvida/image_file.h>

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "camera.cfg";
    void* camera = NULL;
    CorvidaBringupError error;
    int64_t applied = 0;
    int status, saved = 0;

    /* Parse, open board 0, send its items, register the controls. */
    if (Corvida_openConfigFile(&camera, path, 0, &error) != USB_CAMERA_OK) {
        fprintf(stderr, "%s\n", error.message); /* names the file, line and item */
        return 1;
    }
    if (Corvida_setCtrlByName(camera, "exposure", 5000, &applied) == USB_CAMERA_OK)
        printf("exposure: %lld\n", (long long)applied); /* clamped to the control's limits */

    status = Corvida_beginCaptureImage(camera);
    while (status == USB_CAMERA_OK && saved < 3) {
        /* The next frame, or why there is none: no frame within 2 s, frames
         * that do not fit the file's camera parameters, a board unplugged,
         * a stalled endpoint, another USB error, a stopped stream. */
        CorvidaOutData* frame = NULL;
        status = Corvida_waitFrame(camera, &frame, 2000);
        if (status == USB_CAMERA_OK) {
            /* PNG for raw frames, .jpg for JPEG frames as received. */
            int format = Corvida_imageFormatFor(frame, CORVIDA_IMAGE_AUTO);
            char name[32];
            snprintf(name, sizeof name, "frame%d.%s", saved++, Corvida_imageExtension(format));
            if (Corvida_saveFrame(frame, name, format) == USB_CAMERA_OK)
                printf("%s\n", name);
            Corvida_del(camera);
        }
    }
    Corvida_endCaptureImage(camera);
    if (status == USB_CAMERA_FRAME_MISMATCH_ERROR) {
        CorvidaFrameMismatch mismatch;
        Corvida_getFrameMismatch(camera, &mismatch);
        fprintf(stderr, "%s: %s\n", path, mismatch.text); /* both sizes and the geometry */
    } else if (status != USB_CAMERA_OK) {
        fprintf(stderr, "%s: %s\n", path, Corvida_statusText(status));
    }
    Corvida_close(camera); /* also releases the configuration */
    return status == USB_CAMERA_OK ? 0 : 1;
}
