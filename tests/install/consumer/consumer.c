/* A tiny application built against the installed SDK. */
#include <stdio.h>

#include "corvida/bringup.h"
#include "corvida/config_parser.h"
#include "corvida/corvida.h"
#include "corvida/image_file.h"
#include "corvida/log.h"

int main(void)
{
    printf("corvida %s, parser %s, %s\n", Corvida_version(), corvida_config_parser_version(),
           Corvida_statusName(USB_CAMERA_DATA_LEN_ERROR));
    printf("log level %d, %s, .%s\n", Corvida_getLogLevel(), Corvida_statusText(CORVIDA_BRINGUP_NO_BOARD),
           Corvida_imageExtension(CORVIDA_IMAGE_PNG));
    return Corvida_close(NULL);
}
