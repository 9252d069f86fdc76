/* Version of the configuration parser library. */
#include "corvida/config_parser.h"

const char* corvida_config_parser_version(void) { return CORVIDA_CONFIG_PARSER_VERSION; }
