/* Control registry and script host: a private Lua 5.4 interpreter per
 * camera plus the controls registered with it. Everything it does to a
 * camera goes through the five callbacks and the untyped camera pointer. */
#ifndef CORVIDA_CONTROLLER_H
#define CORVIDA_CONTROLLER_H

#include <stdint.h>

#include "corvida/control.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Callbacks through which the scripts reach a camera: register write and
 * read, vendor requests in either direction, and messages for the user. */
typedef int (*CorvidaRegWriteFn)(uint32_t address, uint32_t value, void* camera);
typedef int (*CorvidaRegReadFn)(uint32_t address, uint32_t* value, void* camera);
typedef int (*CorvidaVrFn)(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data,
                           void* camera);
typedef int (*CorvidaMessageFn)(const char* text);

/* The script host of one camera. */
typedef struct Controller {
    struct lua_State* lua;       /* owned */
    Control* controls;           /* borrowed array of the latest registration */
    uint32_t control_count;      /* entries of controls */
    CorvidaRegWriteFn write_reg; /* sensor register write */
    CorvidaRegReadFn read_reg;   /* sensor register read */
    CorvidaVrFn vr_read;         /* device to host */
    CorvidaVrFn vr_write;        /* host to device */
    CorvidaMessageFn message;    /* text for the user */
    void* camera;                /* camera of the latest set_ctrl */
} Controller;

/* A new state with the standard libraries and the globals "SendVR", "GetVR",
 * "writeReg" and "readReg"; null when it cannot be made. */
CORVIDA_API struct lua_State* init_lua(void);
/* Stores a new controller through `controller` and returns 0. When memory runs
 * out nothing is kept: null is stored and the result is -1. */
CORVIDA_API int init_controller(Controller** controller, CorvidaRegReadFn read_reg, CorvidaRegWriteFn write_reg,
                                CorvidaVrFn vr_read, CorvidaVrFn vr_write, CorvidaMessageFn message);
/* Borrows the array until the next registration and runs each control's code:
 * 0, or minus the number of scripts that failed. Controls with null code are
 * skipped. */
CORVIDA_API int register_ctrls(Controller* controller, Control* controls, uint32_t count);
/* Calls the global function `name` with `value` (clamped to the limits of the
 * first control of that name) as a float: 0, or -1 when it failed. */
CORVIDA_API int set_ctrl(Controller* controller, const char* name, int64_t value, void* camera);
/* Closes the interpreter and frees the controller; the registered array is
 * not touched. Script finalizers that run while the interpreter closes reach
 * no camera. */
CORVIDA_API void deinit_controller(Controller* controller);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_CONTROLLER_H */
