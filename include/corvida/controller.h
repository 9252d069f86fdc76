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

typedef int (*CorvidaRegWriteFn)(uint32_t address, uint32_t value, void* camera);
typedef int (*CorvidaRegReadFn)(uint32_t address, uint32_t* value, void* camera);
typedef int (*CorvidaVrFn)(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data,
                           void* camera);
typedef int (*CorvidaMessageFn)(const char* text);

typedef struct Controller {
    struct lua_State* lua;  /* owned */
    Control* controls;      /* borrowed array of the latest registration */
    uint32_t control_count;
    CorvidaRegWriteFn write_reg;
    CorvidaRegReadFn read_reg;
    CorvidaVrFn vr_read;  /* device to host */
    CorvidaVrFn vr_write; /* host to device */
    CorvidaMessageFn message;
    void* camera; /* camera of the latest set_ctrl */
} Controller;

CORVIDA_API struct lua_State* init_lua(void);
CORVIDA_API int init_controller(Controller** controller, CorvidaRegReadFn read_reg, CorvidaRegWriteFn write_reg,
                                CorvidaVrFn vr_read, CorvidaVrFn vr_write, CorvidaMessageFn message);
CORVIDA_API int register_ctrls(Controller* controller, Control* controls, uint32_t count);
CORVIDA_API int set_ctrl(Controller* controller, const char* name, int64_t value, void* camera);
CORVIDA_API void deinit_controller(Controller* controller);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_CONTROLLER_H */
