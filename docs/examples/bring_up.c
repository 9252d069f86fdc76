/* Bring a camera up from its configuration file, set a control by name and
 * save three frames as image files.
 *   cc bring_up.c $(pkg-config --cflags --libs corvida corvida_image) */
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
        CorvidaOutData* frame = NULL;
        if (Corvida_captureImage(camera) == USB_CAMERA_STREAM_STATE_ERROR)
            status = USB_CAMERA_STREAM_STATE_ERROR;
        while (Corvida_readImage(camera, &frame) == USB_CAMERA_OK && saved < 3) {
            /* PNG for raw frames, .jpg for JPEG frames as received; a frame
             * without image bytes has no extension and is skipped. */
            int format = Corvida_imageFormatFor(frame, CORVIDA_IMAGE_AUTO);
            const char* extension = Corvida_imageExtension(format);
            char name[32];
            if (extension != NULL) {
                snprintf(name, sizeof name, "frame%d.%s", saved++, extension);
                if (Corvida_saveFrame(frame, name, format) == USB_CAMERA_OK)
                    printf("%s\n", name);
            }
            Corvida_del(camera);
        }
    }
    Corvida_endCaptureImage(camera);
    if (status != USB_CAMERA_OK)
        fprintf(stderr, "%s: %s\n", path, Corvida_statusText(status));
    Corvida_close(camera); /* also releases the configuration */
    return status == USB_CAMERA_OK ? 0 : 1;
}
