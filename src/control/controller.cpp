// Control registry and script host: the controls of the latest registration
// and a private Lua 5.4 interpreter. It knows nothing of cameras; everything it
// does to one goes through the callbacks and the untyped camera pointer.
//
// Outside a protected call a Lua error (running out of memory included) would
// abort the process, so every use of the state below runs inside a C function
// called with lua_pcall, and the stack is left as it was found.
#include "corvida/controller.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <lua.hpp>

#include "control/script_bindings.h"
#include "control/script_budget.h"
#include "control/script_sandbox.h"

namespace {

int run_protected(lua_State* L, lua_CFunction body, void* data)
{
    lua_pushcclosure(L, body, 0);
    lua_pushlightuserdata(L, data);
    return lua_pcall(L, 1, 0, 0);
}

void report(const Controller* controller, const char* text)
{
    if (controller->message != nullptr)
        controller->message(text);
}

// Passes the error value on top of the stack to the message callback. Strings
// and numbers are their own text; any other value has none, so its type is
// named instead.
void report_error(lua_State* L, const Controller* controller)
{
    corvida::script_budget_failed(L);
    if (controller->message == nullptr)
        return;
    char budget[256];
    if (corvida::script_budget_outcome(L, budget, sizeof budget) != 0) {
        controller->message(budget);
        return;
    }
    const char* text = lua_tolstring(L, -1, nullptr);
    char fallback[64];
    if (text == nullptr) {
        std::snprintf(fallback, sizeof fallback, "(error object is a %s value)", luaL_typename(L, -1));
        text = fallback;
    }
    controller->message(text);
}

int open_state(lua_State* L)
{
    CorvidaScriptLimits limits;
    corvida::script_limits_get(L, &limits);
    corvida::open_script_libraries(L, (limits.flags & CORVIDA_SCRIPT_FULL_LIBRARIES) != 0);
    corvida::register_script_bindings(L);
    return 0;
}

int apply_libraries(lua_State* L)
{
    corvida::set_full_script_libraries(L, lua_toboolean(L, 1) != 0);
    return 0;
}

// What a call is named by in the budget's messages.
void describe(char* text, size_t size, const Control& control, const char* doing)
{
    const int name_length = static_cast<int>(strnlen(control.ctrl_name, sizeof control.ctrl_name));
    const int func_length = static_cast<int>(strnlen(control.func_name, sizeof control.func_name));
    std::snprintf(text, size, "control \"%.*s\" (%.*s), %s", name_length, control.ctrl_name, func_length,
                  control.func_name, doing);
}

struct Registration {
    Controller* controller;
    const char* code;
    bool failed;
};

int register_one(lua_State* L)
{
    auto* call = static_cast<Registration*>(lua_touserdata(L, 1));
    int status = luaL_loadstring(L, call->code);
    if (status == LUA_OK)
        status = lua_pcallk(L, 0, LUA_MULTRET, 0, 0, nullptr);
    // A script that caught its budget's error and returned failed all the
    // same.
    if (status != LUA_OK || corvida::script_budget_spent(L)) {
        call->failed = true;
        report_error(L, call->controller);
    }
    return 0; // the chunk's results are dropped with this frame
}

struct Setting {
    Controller* controller;
    const char* name;
    int64_t value;
    int result;
};

int set_one(lua_State* L)
{
    auto* call = static_cast<Setting*>(lua_touserdata(L, 1));
    Controller* controller = call->controller;
    lua_pushlightuserdata(L, controller);
    lua_setglobal(L, "ctrl_state");

    if (lua_getglobal(L, call->name) != LUA_TFUNCTION) {
        char text[256];
        std::snprintf(text, sizeof text, "%s not a function\n", call->name);
        report(controller, text);
        return 0;
    }
    // Scripts receive a float (3 arrives as 3.0).
    lua_pushnumber(L, static_cast<lua_Number>(call->value));
    if (lua_pcallk(L, 1, 0, 0, 0, nullptr) != LUA_OK || corvida::script_budget_spent(L)) {
        report_error(L, controller);
        return 0;
    }
    call->result = 0;
    return 0;
}

// func_name is compared within its field, so an unterminated one is never read
// past.
bool names_control(const Control& control, const char* name)
{
    size_t length = strnlen(control.func_name, sizeof control.func_name);
    return std::strlen(name) == length && std::memcmp(control.func_name, name, length) == 0;
}

int64_t clamp(const Controller* controller, const char* name, int64_t value)
{
    if (controller->controls == nullptr)
        return value;
    for (uint32_t i = 0; i < controller->control_count; ++i) {
        const Control& control = controller->controls[i];
        if (!names_control(control, name))
            continue;
        if (value < control.min_value)
            value = control.min_value;
        if (control.max_value < value)
            value = control.max_value;
        break;
    }
    return value;
}

int negated(uint32_t failures) { return failures > INT_MAX ? -INT_MAX : -static_cast<int>(failures); }

} // namespace

extern "C" {

lua_State* init_lua(void)
{
    lua_State* L = corvida::script_state_new();
    if (L == nullptr)
        return nullptr;
    corvida::set_state_owner(L, nullptr);
    corvida::script_budget_begin(L, "opening the script host");
    lua_pushcclosure(L, open_state, 0);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

// When the controller or its interpreter cannot be made, nothing is kept: the
// pointer is set to null and the result is -1.
int init_controller(Controller** controller, CorvidaRegReadFn read_reg, CorvidaRegWriteFn write_reg,
                    CorvidaVrFn vr_read, CorvidaVrFn vr_write, CorvidaMessageFn message)
{
    if (controller == nullptr)
        return -1;
    *controller = nullptr;
    auto* made = static_cast<Controller*>(std::calloc(1, sizeof(Controller)));
    if (made == nullptr)
        return -1;
    made->lua = init_lua();
    if (made->lua == nullptr) {
        std::free(made);
        return -1;
    }
    corvida::set_state_owner(made->lua, made);
    made->read_reg = read_reg;
    made->write_reg = write_reg;
    made->vr_read = vr_read;
    made->vr_write = vr_write;
    made->message = message;
    *controller = made;
    return 0;
}

int register_ctrls(Controller* controller, Control* controls, uint32_t count)
{
    if (controller == nullptr)
        return negated(count);
    if (controls == nullptr)
        count = 0;
    controller->controls = controls;
    controller->control_count = count;

    lua_State* L = controller->lua;
    uint32_t failures = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A control without code is skipped, not failed: its function may come
        // from another control's script, since all share one state. If none
        // defines it, setting the control reports it.
        if (controls[i].code == nullptr)
            continue;
        Registration call{controller, controls[i].code, false};
        char what[320];
        describe(what, sizeof what, controls[i], "loading its script");
        corvida::script_budget_begin(L, what);
        int top = lua_gettop(L);
        if (run_protected(L, register_one, &call) != LUA_OK) {
            call.failed = true;
            report_error(L, controller);
        }
        lua_settop(L, top);
        if (call.failed)
            ++failures;
    }
    return negated(failures);
}

int set_ctrl(Controller* controller, const char* name, int64_t value, void* camera)
{
    if (controller == nullptr || name == nullptr)
        return -1;
    controller->camera = camera;
    Setting call{controller, name, clamp(controller, name, value), -1};
    lua_State* L = controller->lua;
    char what[320];
    std::snprintf(what, sizeof what, "setting %.200s", name);
    corvida::script_budget_begin(L, what);
    int top = lua_gettop(L);
    if (run_protected(L, set_one, &call) != LUA_OK) {
        call.result = -1;
        report_error(L, controller);
    }
    lua_settop(L, top);
    return call.result;
}

void deinit_controller(Controller* controller)
{
    if (controller == nullptr)
        return;
    // Closing the state runs the finalizers of script objects, and they may
    // call the bindings. The camera of the latest set_ctrl may be going or
    // gone by now, so from here on the bindings reach nothing.
    controller->read_reg = nullptr;
    controller->write_reg = nullptr;
    controller->vr_read = nullptr;
    controller->vr_write = nullptr;
    controller->camera = nullptr;
    if (controller->lua != nullptr) {
        // Finalizers run under a budget too, so a script cannot hang the close.
        corvida::script_budget_begin(controller->lua, "closing the script host");
        lua_close(controller->lua);
    }
    std::free(controller);
}

int get_script_limits(const Controller* controller, CorvidaScriptLimits* limits)
{
    if (controller == nullptr || controller->lua == nullptr || limits == nullptr)
        return -1;
    corvida::script_limits_get(controller->lua, limits);
    return 0;
}

int set_script_limits(Controller* controller, const CorvidaScriptLimits* limits)
{
    if (controller == nullptr || controller->lua == nullptr || limits == nullptr)
        return -1;
    lua_State* L = controller->lua;
    corvida::script_limits_set(L, *limits);
    corvida::script_budget_begin(L, "changing the script libraries");
    int top = lua_gettop(L);
    lua_pushcclosure(L, apply_libraries, 0);
    lua_pushboolean(L, (limits->flags & CORVIDA_SCRIPT_FULL_LIBRARIES) != 0);
    const int status = lua_pcall(L, 1, 0, 0);
    lua_settop(L, top);
    return status == LUA_OK ? 0 : -1;
}

int Corvida_getDefaultScriptLimits(CorvidaScriptLimits* limits)
{
    if (limits == nullptr)
        return -1;
    corvida::script_default_limits_get(limits);
    return 0;
}

int Corvida_setDefaultScriptLimits(const CorvidaScriptLimits* limits)
{
    if (limits == nullptr)
        return -1;
    corvida::script_default_limits_set(*limits);
    return 0;
}

void Corvida_interruptScripts(void) { corvida::script_interrupt(); }

void Corvida_setScriptInterruptFlag(const volatile sig_atomic_t* flag) { corvida::script_interrupt_flag(flag); }

unsigned Corvida_interruptMark(void) { return corvida::script_interrupt_mark(); }

int Corvida_interruptedSince(unsigned mark) { return corvida::script_interrupted_since(mark) ? 1 : 0; }

int Corvida_sleepUnlessInterrupted(uint32_t milliseconds, unsigned mark)
{
    // Short slices: an interrupt may come from a signal handler, which can
    // only set a flag or a counter. The time left is what nanosleep says it
    // slept (a pause is at least as long as asked).
    constexpr int64_t kSliceNs = 10 * 1000000;
    int64_t left_ns = static_cast<int64_t>(milliseconds) * 1000000;
    for (;;) {
        if (corvida::script_interrupted_since(mark))
            return CORVIDA_SCRIPT_INTERRUPTED;
        if (left_ns <= 0)
            return 0;
        const int64_t slice_ns = left_ns < kSliceNs ? left_ns : kSliceNs;
        const timespec pause{0, static_cast<long>(slice_ns)};
        timespec rest{0, 0};
        if (nanosleep(&pause, &rest) == 0)
            left_ns -= slice_ns;
        else
            left_ns -= slice_ns - (static_cast<int64_t>(rest.tv_sec) * 1000000000 + rest.tv_nsec);
    }
}

} // extern "C"
