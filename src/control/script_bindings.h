// Functions bound into every controller's Lua state.
#ifndef CORVIDA_SCRIPT_BINDINGS_H
#define CORVIDA_SCRIPT_BINDINGS_H

#include <lua.hpp>

struct Controller;

namespace corvida {

// The controller a state belongs to, kept in the state's extra space (null
// for a state made by init_lua alone). Threads of the state share it.
inline const Controller* state_owner(lua_State* L) { return *static_cast<Controller**>(lua_getextraspace(L)); }
inline void set_state_owner(lua_State* L, Controller* owner)
{
    *static_cast<Controller**>(lua_getextraspace(L)) = owner;
}

// Stores "SendVR", "GetVR", "writeReg" and "readReg" as globals of the state,
// in that order. May raise a Lua error (out of memory): call it protected.
void register_script_bindings(lua_State* L);

} // namespace corvida

#endif // CORVIDA_SCRIPT_BINDINGS_H
