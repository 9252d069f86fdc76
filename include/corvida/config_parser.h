/* Corvida configuration parser (libcorvida_config_parser): reads camera
 * configuration files into plain records for the camera library. */
#ifndef CORVIDA_CONFIG_PARSER_H
#define CORVIDA_CONFIG_PARSER_H

#include <stdint.h>

#include "corvida/control.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORVIDA_CONFIG_PARSER_VERSION "0.1.0"

CORVIDA_API const char* corvida_config_parser_version(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_CONFIG_PARSER_H */
