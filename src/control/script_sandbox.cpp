// What control scripts can reach. The standard libraries are opened whole,
// then what reaches outside the camera (the shell, files, other modules, the
// debug library, binary chunks, which Lua does not verify) and finalizers
// (which no budget can stop) are moved into a table in the registry, from
// which the full-library setting puts them back.
#include "control/script_sandbox.h"

#include <cstring>

#include "camera/log.h"
#include "control/script_library.h"
#include "control/script_patterns.h"

namespace corvida {
namespace {

const char kStockKey[] = "corvida.stock_libraries";

// Globals taken away whole.
const char* const kRemovedGlobals[] = {"io", "package", "require", "dofile", "loadfile", "debug"};
// The functions of os that scripts keep: they read clocks and format dates.
const char* const kKeptOs[] = {"time", "clock", "date", "difftime"};

// load, with text chunks only: a mode without 't' loads nothing.
int text_load(lua_State* L)
{
    const int given = lua_gettop(L);
    const char* mode = luaL_optstring(L, 3, "bt");
    const char* allowed = std::strchr(mode, 't') != nullptr ? "t" : "";
    lua_settop(L, given < 3 ? 3 : given);
    lua_pushstring(L, allowed);
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    // The environment argument counts when present, even when nil.
    lua_call(L, given < 4 ? 3 : given, LUA_MULTRET);
    return lua_gettop(L);
}

// setmetatable, without finalizers: Lua runs __gc with the hooks off, so the
// budget could not end one that loops.
int guarded_setmetatable(lua_State* L)
{
    if (lua_type(L, 2) == LUA_TTABLE && lua_getfield(L, 2, "__gc") != LUA_TNIL)
        return luaL_error(L, "__gc metamethods are not available to control scripts");
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, 1);
    return 1;
}

// print, into the log: the arguments as tostring gives them, tab-separated.
// A Lua buffer, since tostring can raise (and C++ objects would not unwind).
int log_print(lua_State* L)
{
    const int count = lua_gettop(L);
    luaL_Buffer line;
    luaL_buffinit(L, &line);
    for (int i = 1; i <= count; ++i) {
        if (i > 1)
            luaL_addchar(&line, '\t');
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&line);
    }
    luaL_pushresult(&line);
    logMessage(CORVIDA_LOG_INFO, "control script: %s", lua_tostring(L, -1));
    return 0;
}

void push_stock(lua_State* L) { lua_getfield(L, LUA_REGISTRYINDEX, kStockKey); }

} // namespace

void open_script_libraries(lua_State* L, bool full)
{
    luaL_openlibs(L);
    lua_pushcfunction(L, log_print);
    lua_setglobal(L, "print");
    install_bounded_patterns(L);
    install_bounded_library(L);

    // The stock pieces, and the restricted os table.
    lua_newtable(L);
    for (const char* name : kRemovedGlobals) {
        lua_getglobal(L, name);
        lua_setfield(L, -2, name);
    }
    lua_getglobal(L, "os");
    lua_setfield(L, -2, "os");
    lua_getglobal(L, "load");
    lua_setfield(L, -2, "load");
    lua_getglobal(L, "setmetatable");
    lua_setfield(L, -2, "setmetatable");
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "dump");
    lua_setfield(L, -3, "dump");
    lua_pop(L, 1);

    lua_newtable(L); // os as scripts see it
    lua_getglobal(L, "os");
    for (const char* name : kKeptOs) {
        lua_getfield(L, -1, name);
        lua_setfield(L, -3, name);
    }
    lua_pop(L, 1);
    lua_setfield(L, -2, "restricted_os");

    lua_getfield(L, -1, "load");
    lua_pushcclosure(L, text_load, 1);
    lua_setfield(L, -2, "text_load");
    lua_getfield(L, -1, "setmetatable");
    lua_pushcclosure(L, guarded_setmetatable, 1);
    lua_setfield(L, -2, "guarded_setmetatable");
    lua_setfield(L, LUA_REGISTRYINDEX, kStockKey);

    set_full_script_libraries(L, full);
}

void set_full_script_libraries(lua_State* L, bool full)
{
    push_stock(L);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    for (const char* name : kRemovedGlobals) {
        if (full)
            lua_getfield(L, -1, name);
        else
            lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_getfield(L, -1, full ? "os" : "restricted_os");
    lua_setglobal(L, "os");
    lua_getfield(L, -1, full ? "load" : "text_load");
    lua_setglobal(L, "load");
    lua_getfield(L, -1, full ? "setmetatable" : "guarded_setmetatable");
    lua_setglobal(L, "setmetatable");
    lua_getglobal(L, "string");
    if (full)
        lua_getfield(L, -2, "dump");
    else
        lua_pushnil(L);
    lua_setfield(L, -2, "dump");
    lua_pop(L, 2);
}

} // namespace corvida
