/* Minimal C application: configure a camera from its configuration file,
 * stream a few frames and close.
 *   capture_frames CONFIG_FILE [FRAMES] */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <corvida/config_parser.h>
#include <corvida/corvida.h>

/* Items of the sections for every board, and of the variant of this board. */
static int applies(uint32_t item_type, uint8_t generation, uint8_t speed)
{
    uint32_t variant = CORVIDA_ITEM_VARIANT(item_type);
    return variant == CORVIDA_VARIANT_ALL || (variant == CORVIDA_VARIANT_DEV2 && generation == 2) ||
           (generation == 3 && variant == (speed == 3 ? CORVIDA_VARIANT_DEV3_INF3 : CORVIDA_VARIANT_DEV3_INF2));
}

/* REG = register, value; VRCMD = request, value, index, length, data...;
 * DELAY = milliseconds. */
static int send_item(void* camera, const ParamItem* item)
{
    const uint32_t* v = item->values;
    uint8_t data[12] = {0};
    uint32_t key = CORVIDA_ITEM_KEY(item->item_type), i;
    if (key == CORVIDA_ITEM_REG && item->value_count == 2) {
        return Corvida_writeSensorReg(camera, v[0], v[1]);
    } else if (key == CORVIDA_ITEM_VRCMD && item->value_count >= 4 && v[3] <= sizeof data &&
               item->value_count <= 4 + v[3]) {
        for (i = 4; i < item->value_count; i++) {
            data[i - 4] = (uint8_t)v[i];
        }
        return Corvida_setboardConfig(camera, (uint8_t)v[0], (uint16_t)v[1], (uint16_t)v[2], v[3], data);
    } else if (key == CORVIDA_ITEM_DELAY && item->value_count == 1) {
        struct timespec pause = {(time_t)(v[0] / 1000), (long)(v[0] % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return 0;
}

int main(int argc, char** argv)
{
    CameraConfig config = {0};
    CorvidaCfg cfg = {0};
    void* camera = NULL; /* every open is paired with one close */
    int status, saved = 0, frames = argc > 2 ? atoi(argv[2]) : 5;
    uint8_t generation = 0, speed = 0;
    uint32_t i;

    if (argc < 2) {
        fprintf(stderr, "usage: %s CONFIG_FILE [FRAMES]\n", argv[0]);
        return 2;
    }
    status = corvida_parse_config(argv[1], &config);
    if (status != 0) {
        fprintf(stderr, "%s: %s %d\n", argv[1], status < 0 ? "cannot open" : "error in line", status);
        corvida_free_config(&config);
        return 2;
    }
    cfg.width = config.camera_param.width;
    cfg.height = config.camera_param.height;
    cfg.bits_per_pixel = config.camera_param.bit_width;
    cfg.bytes_per_pixel = config.camera_param.bit_width > 8 ? 2 : 1;
    cfg.format_mode = config.camera_param.format >> 8;
    cfg.i2c_mode = config.camera_param.i2c_mode;
    cfg.i2c_address = config.camera_param.i2c_addr;
    cfg.transfer_level = (uint32_t)config.camera_param.trans_lvl;

    status = Corvida_autoopen(&camera, &cfg);
    if (status == USB_CAMERA_OK) {
        Corvida_getUsbType(camera, &generation, &speed);
        for (i = 0; i < config.item_count && status == USB_CAMERA_OK; i++) {
            if (applies(config.param_items[i].item_type, generation, speed))
                status = send_item(camera, &config.param_items[i]);
        }
    }
    if (status == USB_CAMERA_OK) {
        Corvida_registerCtrls(camera, config.controls, config.control_count);
        status = Corvida_beginCaptureImage(camera);
    }
    while (status == USB_CAMERA_OK && saved < frames) {
        CorvidaOutData* frame = NULL;
        int result = Corvida_captureImage(camera);
        if (result == USB_CAMERA_STREAM_STATE_ERROR)
            status = result;
        while (Corvida_readImage(camera, &frame) == USB_CAMERA_OK && saved < frames) {
            printf("frame %d: %ux%u, %u bytes\n", ++saved, frame->cfg.width, frame->cfg.height, frame->cfg.image_size);
            Corvida_del(camera);
        }
    }
    if (camera)
        Corvida_endCaptureImage(camera);
    if (status != USB_CAMERA_OK)
        fprintf(stderr, "camera: %s\n", Corvida_statusName(status));
    Corvida_close(camera); /* then the controls may go */
    corvida_free_config(&config);
    return status == USB_CAMERA_OK ? 0 : 1;
}
