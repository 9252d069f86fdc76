// The standard libraries as the script host offers them to control scripts.
#ifndef CORVIDA_SCRIPT_SANDBOX_H
#define CORVIDA_SCRIPT_SANDBOX_H

#include <lua.hpp>

namespace corvida {

// Opens the standard libraries, keeps a copy of what the host takes away,
// and takes it away unless `full` is set. print goes to the library's log and
// the pattern functions are bounded either way. May raise a Lua error (out of
// memory): call it protected.
void open_script_libraries(lua_State* L, bool full);

// Gives the full libraries back, or takes them away again. May raise.
void set_full_script_libraries(lua_State* L, bool full);

} // namespace corvida

#endif
