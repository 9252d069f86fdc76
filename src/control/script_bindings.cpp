// The four functions through which control scripts reach their camera. They
// keep no state: every call finds the controller through the global
// "ctrl_state" and calls one of its callbacks with the controller's camera.
// They never raise a Lua error: unusable arguments count as 0 and failures come
// back to the script as statuses.
#include "control/script_bindings.h"

#include <cstdint>
#include <cstdio>

#include <lua.hpp>

#include "camera/log.h"
#include "corvida/controller.h"

namespace {

// Data stage of a scripted vendor request.
constexpr lua_Unsigned kVrBufferSize = 16;

// The controller of the latest set_ctrl, or null before the first one. Only a
// light userdata is taken, as set_ctrl stores one, so that nothing else a
// script puts there (io.stdout, say) is mistaken for it; and in a state made
// by init_controller only the controller that owns the state, since a script
// can make a light userdata of its own (debug.upvalueid) and would otherwise
// have the bindings call through any address.
const Controller* find_controller(lua_State* L)
{
    const Controller* controller = nullptr;
    if (lua_getglobal(L, "ctrl_state") == LUA_TLIGHTUSERDATA)
        controller = static_cast<const Controller*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    const Controller* owner = corvida::state_owner(L);
    if (owner != nullptr && controller != owner)
        controller = nullptr;
    return controller;
}

// Truncates toward zero into 0..4294967295; negatives and NaN give 0.
uint32_t to_u32(lua_Number number)
{
    if (!(number > 0))
        return 0;
    if (number >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(number);
}

// Numbers and numeric strings give their value, anything else (absent
// arguments included) 0.
uint32_t number_at(lua_State* L, int index) { return to_u32(lua_tonumberx(L, index, nullptr)); }

int read_reg(lua_State* L)
{
    const Controller* controller = find_controller(L);
    uint32_t address = number_at(L, 1);
    uint32_t value = 0;
    int32_t status = 0;
    if (controller != nullptr && controller->read_reg != nullptr)
        status = controller->read_reg(address, &value, controller->camera);
    lua_pushnumber(L, status);
    lua_pushnumber(L, value);
    return 2;
}

int write_reg(lua_State* L)
{
    const Controller* controller = find_controller(L);
    uint32_t address = number_at(L, 1);
    uint32_t value = number_at(L, 2);
    int32_t status = 0;
    if (controller != nullptr && controller->write_reg != nullptr)
        status = controller->write_reg(address, value, controller->camera);
    lua_pushnumber(L, status);
    return 1;
}

// SendVR and GetVR: request, value, index, length, byte table. The table's
// elements fill the zeroed buffer; GetVR writes the buffer back into them.
int vendor_request(lua_State* L, CorvidaVrFn Controller::*callback, bool reply)
{
    const Controller* controller = find_controller(L);
    uint32_t request = number_at(L, 1);
    uint32_t value = number_at(L, 2);
    uint32_t index = number_at(L, 3);
    uint32_t length = number_at(L, 4);
    if (lua_type(L, 5) != LUA_TTABLE) {
        corvida::logMessage(CORVIDA_LOG_ERROR, "SensorVR: The fifth parameter is not a table.");
        lua_pushnumber(L, -1);
        return 1;
    }
    // The buffer holds 16 bytes, so a longer data stage cannot be carried:
    // such a request is refused rather than cut short behind the script's
    // back. Elements past the 16th are neither read nor written.
    if (length > kVrBufferSize) {
        lua_pushnumber(L, -1);
        return 1;
    }
    uint8_t buffer[kVrBufferSize] = {};
    lua_Unsigned count = lua_rawlen(L, 5);
    if (count > kVrBufferSize)
        count = kVrBufferSize;
    // One element on the stack at a time keeps within the guaranteed space.
    for (lua_Unsigned k = 1; k <= count; ++k) {
        lua_rawgeti(L, 5, static_cast<lua_Integer>(k));
        buffer[k - 1] = static_cast<uint8_t>(to_u32(lua_tonumberx(L, -1, nullptr)));
        lua_pop(L, 1);
    }

    int32_t status = 0;
    CorvidaVrFn send = controller != nullptr ? controller->*callback : nullptr;
    if (send != nullptr)
        status = send(static_cast<uint8_t>(request), static_cast<uint16_t>(value), static_cast<uint16_t>(index), length,
                      buffer, controller->camera);

    if (reply) {
        for (lua_Unsigned k = 1; k <= count; ++k) {
            lua_pushnumber(L, buffer[k - 1]);
            lua_rawseti(L, 5, static_cast<lua_Integer>(k));
        }
    }
    lua_pushnumber(L, status);
    return 1;
}

int send_vr(lua_State* L) { return vendor_request(L, &Controller::vr_write, false); }

int get_vr(lua_State* L) { return vendor_request(L, &Controller::vr_read, true); }

} // namespace

namespace corvida {

void register_script_bindings(lua_State* L)
{
    lua_pushcclosure(L, send_vr, 0);
    lua_setglobal(L, "SendVR");
    lua_pushcclosure(L, get_vr, 0);
    lua_setglobal(L, "GetVR");
    lua_pushcclosure(L, write_reg, 0);
    lua_setglobal(L, "writeReg");
    lua_pushcclosure(L, read_reg, 0);
    lua_setglobal(L, "readReg");
}

} // namespace corvida
