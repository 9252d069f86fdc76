// Control registry and script host. Placeholder until this part is built.
#include "corvida/controller.h"

extern "C" {
struct lua_State* init_lua(void) { return nullptr; }
int init_controller(Controller** controller, CorvidaRegReadFn, CorvidaRegWriteFn, CorvidaVrFn, CorvidaVrFn,
                    CorvidaMessageFn)
{
    if (controller != nullptr)
        *controller = nullptr;
    return 0;
}
int register_ctrls(Controller*, Control*, uint32_t) { return -1; }
int set_ctrl(Controller*, const char*, int64_t, void*) { return -1; }
void deinit_controller(Controller*) {}
}
