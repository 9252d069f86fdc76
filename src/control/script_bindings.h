// Functions bound into every controller's Lua state.
#ifndef CORVIDA_SCRIPT_BINDINGS_H
#define CORVIDA_SCRIPT_BINDINGS_H

struct lua_State;

namespace corvida {

// Stores "SendVR", "GetVR", "writeReg" and "readReg" as globals of the state,
// in that order. May raise a Lua error (out of memory): call it protected.
void register_script_bindings(lua_State* L);

} // namespace corvida

#endif // CORVIDA_SCRIPT_BINDINGS_H
