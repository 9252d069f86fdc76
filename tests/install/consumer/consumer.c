/* A tiny application built against the installed SDK. */
#include <stdio.h>

#include "corvida/config_parser.h"
#include "corvida/corvida.h"

int main(void)
{
    printf("corvida %s, parser %s, %s\n", Corvida_version(), corvida_config_parser_version(),
           Corvida_statusName(USB_CAMERA_DATA_LEN_ERROR));
    return Corvida_close(NULL);
}
