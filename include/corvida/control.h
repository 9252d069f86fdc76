/* Descriptor of one scripted camera control.
 *
 * Shared by libcorvida_config_parser, which fills an array of these from a
 * configuration file, and libCorvidaLib, which registers them with a camera
 * (Corvida_registerCtrls) and calls their Lua functions (Corvida_setCtrl). */
#ifndef CORVIDA_CONTROL_H
#define CORVIDA_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORVIDA_CONTROL_NAME_SIZE 128

/* One camera control: its limits, names and Lua script. */
typedef struct Control {
    int64_t min_value;                         /* "MIN_VALUE": values below are raised to it */
    int64_t max_value;                         /* "MAX_VALUE": values above are lowered to it */
    int32_t step;                              /* "STEP": informational */
    int64_t def_value;                         /* "DEF": informational default */
    uint32_t reserved;                         /* unused */
    char ctrl_name[CORVIDA_CONTROL_NAME_SIZE]; /* "CTRL_NAME", terminated */
    char func_name[CORVIDA_CONTROL_NAME_SIZE]; /* "FUNC_NAME": Lua global to call */
    char* code;                                /* the control's Lua script, terminated; may be null */
} Control;

#ifdef __cplusplus
}
#endif

CORVIDA_LAYOUT_CHECK(offsetof(Control, min_value) == 0, control_min_value);
CORVIDA_LAYOUT_CHECK(offsetof(Control, max_value) == 8, control_max_value);
CORVIDA_LAYOUT_CHECK(offsetof(Control, step) == 16, control_step);
CORVIDA_LAYOUT_CHECK(offsetof(Control, def_value) == 24, control_def_value);
CORVIDA_LAYOUT_CHECK(offsetof(Control, reserved) == 32, control_reserved);
CORVIDA_LAYOUT_CHECK(offsetof(Control, ctrl_name) == 36, control_ctrl_name);
CORVIDA_LAYOUT_CHECK(offsetof(Control, func_name) == 164, control_func_name);
CORVIDA_LAYOUT_CHECK(offsetof(Control, code) == (sizeof(void*) == 8 ? 296 : 292), control_code);
CORVIDA_LAYOUT_CHECK(sizeof(Control) == (sizeof(void*) == 8 ? 304 : 296), control_size);

#endif /* CORVIDA_CONTROL_H */
