// Control scripts compiled without running them, for checks of a
// configuration before any board is touched.
#include <cstdio>
#include <cstring>
#include <lua.hpp>

#include "corvida/bringup.h"
#include "corvida/corvida.h"

extern "C" int Corvida_compileScript(const char* code, char* message, size_t size, int* line)
{
    if (message != nullptr && size > 0)
        message[0] = '\0';
    if (line != nullptr)
        *line = 0;
    if (code == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    lua_State* lua = luaL_newstate();
    if (lua == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    // Text only: a precompiled chunk is never loaded.
    const int status = luaL_loadbufferx(lua, code, std::strlen(code), "=script", "t");
    int result = USB_CAMERA_OK;
    if (status != LUA_OK) {
        result = status == LUA_ERRMEM ? static_cast<int>(USB_CAMERA_OUT_OF_MEMORY_ERROR)
                                      : static_cast<int>(CORVIDA_BRINGUP_SCRIPT_ERROR);
        const char* text = lua_tostring(lua, -1);
        text = text != nullptr ? text : "syntax error";
        int at = 0;
        int consumed = 0;
        // "script:3: ')' expected near 'end'": the line apart from the text.
        if (std::sscanf(text, "script:%d:%n", &at, &consumed) == 1 && consumed > 0) {
            text += consumed;
            while (*text == ' ')
                ++text;
            if (line != nullptr)
                *line = at;
        }
        if (message != nullptr && size > 0)
            std::snprintf(message, size, "%s", text);
    }
    lua_close(lua);
    return result;
}
