/* Diagnostic dumps of a parsed configuration. */
#include <inttypes.h>
#include <stdio.h>

#include "config/camera_config.h"

/* Prints parsed records as text, one function for each kind of record. The functions only read
   their argument, which must not be null; a null or empty array prints nothing. Text fields are
   printed with their size as the precision, so that one without a terminator is not read past its
   end. */
void dump_camera_param(const CameraParam* param)
{
    fprintf(stderr, "CFG_MODE : %d\n", (int)param->cfg_mode);
    fprintf(stderr, "TYPE     : %.*s\n", CORVIDA_CAMERA_TYPE_SIZE, param->type);
    fprintf(stderr, "WIDTH    : %d\n", (int)param->width);
    fprintf(stderr, "HEIGHT   : %d\n", (int)param->height);
    fprintf(stderr, "BIT_WIDTH: %d\n", (int)param->bit_width);
    fprintf(stderr, "FORMAT   : 0x%02X\n", (unsigned)param->format);
    fprintf(stderr, "I2C_MODE : %d\n", (int)param->i2c_mode);
    fprintf(stderr, "I2C_ADDR : %d\n", (int)param->i2c_addr);
    fprintf(stderr, "TRANS_LVL: %d\n", (int)param->trans_lvl);
}

void dump_controls(const CameraConfig* config)
{
    for (uint32_t i = 0; config->controls != NULL && i < config->control_count; ++i) {
        const Control* c = &config->controls[i];
        /* PRId64: full 64-bit decimals on 32-bit systems as well. */
        fprintf(stderr, "MIN_VALUE  = %" PRId64 "\n", c->min_value);
        fprintf(stderr, "MAX_VALUE  = %" PRId64 "\n", c->max_value);
        fprintf(stderr, "STEP       = %d\n", (int)c->step);
        fprintf(stderr, "DEF        = %" PRId64 "\n", c->def_value);
        fprintf(stderr, "CTRL_NAME\t= %.*s\n", CORVIDA_CONTROL_NAME_SIZE, c->ctrl_name);
        fprintf(stderr, "FUNC_NAME\t= %.*s\n", CORVIDA_CONTROL_NAME_SIZE, c->func_name);
        /* A control without a code block has null code and prints an empty line. */
        fprintf(stderr, "%s\n", c->code != NULL ? c->code : "");
    }
}

void dump_param_items(const CameraConfig* config)
{
    for (uint32_t i = 0; config->param_items != NULL && i < config->item_count; ++i) {
        const ParamItem* item = &config->param_items[i];
        uint32_t section = item->item_type >> 16;
        /* The section is the upper half of item_type, so 0x01020003 belongs to 0x0102. A header
           appears only when it differs from the previous item's; testing i first avoids reading
           before the array. */
        if (i == 0 || section != config->param_items[i - 1].item_type >> 16) {
            /* Pushes out buffered values so that they come before the next header when both
               streams share a terminal. */
            fflush(stdout);
            fprintf(stderr, "[0x%04X]\n", (unsigned)section);
        }
        unsigned count = item->value_count < CORVIDA_ITEM_MAX_VALUES ? item->value_count : CORVIDA_ITEM_MAX_VALUES;
        for (unsigned k = 0; k < count; ++k) {
            printf("0x%04X ", (unsigned)item->values[k]);
        }
        printf("\n");
    }
}
