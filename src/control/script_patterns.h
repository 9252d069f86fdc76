// Pattern functions of the script host that charge their work to the
// script's budget.
#ifndef CORVIDA_SCRIPT_PATTERNS_H
#define CORVIDA_SCRIPT_PATTERNS_H

#include <lua.hpp>

namespace corvida {

// Replaces string.find, string.match, string.gmatch and string.gsub of the
// state with versions that behave the same but are bounded by the budget.
void install_bounded_patterns(lua_State* L);

} // namespace corvida

#endif
