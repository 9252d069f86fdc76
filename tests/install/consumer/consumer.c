/* A tiny application built against the installed SDK. */
#include <stdio.h>

#include "corvida/bringup.h"
#include "corvida/config_parser.h"
#include "corvida/corvida.h"
#include "corvida/group.h"
#include "corvida/image_file.h"
#include "corvida/log.h"
#include "corvida/record.h"

int main(void)
{
    printf("corvida %s, parser %s, %s\n", Corvida_version(), corvida_config_parser_version(),
           Corvida_statusName(USB_CAMERA_DATA_LEN_ERROR));
    printf("log level %d, %s, .%s\n", Corvida_getLogLevel(), Corvida_statusText(CORVIDA_BRINGUP_NO_BOARD),
           Corvida_imageExtension(CORVIDA_IMAGE_PNG));
    /* The recording library: a few bytes that are no recording are refused. */
    static const char not_a_recording[64] = "not a recording";
    CorvidaRecording* recording = NULL;
    char message[256] = "";
    int status =
        Corvida_recordingOpenMemory(&recording, not_a_recording, sizeof not_a_recording, 0, message, sizeof message);
    printf("recording: %s (%s), loss cause %s\n", Corvida_statusName(status), message,
           Corvida_lossCauseName(CORVIDA_LOSS_SEQUENCE_GAP));
    if (status != CORVIDA_RECORD_FORMAT_ERROR || recording != NULL) {
        return 2;
    }
    /* The group library: a setup that names no boards is refused. */
    CorvidaGroupSetup setup = {0};
    setup.size = sizeof setup;
    CorvidaGroup* group = NULL;
    CorvidaGroupError error;
    status = Corvida_groupOpen(&group, &setup, &error);
    printf("group: %s (%s)\n", Corvida_statusName(status), error.message);
    if (status != CORVIDA_GROUP_SETUP_ERROR || group != NULL) {
        return 2;
    }
    return Corvida_close(NULL);
}
