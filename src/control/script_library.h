// Library functions of the script host that charge their work to the
// script's budget, in place of Lua's own, whose loops run in C where the
// instruction hook never does.
#ifndef CORVIDA_SCRIPT_LIBRARY_H
#define CORVIDA_SCRIPT_LIBRARY_H

#include <lua.hpp>

namespace corvida {

// Replaces string.rep, table.concat, insert, move, remove, sort and unpack,
// xpcall, coroutine.wrap and coroutine.close with versions that behave the
// same but are bounded by the budget. May raise (out of memory).
void install_bounded_library(lua_State* L);

} // namespace corvida

#endif
