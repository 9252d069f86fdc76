// The library's bring-up entry points (open a board from a configuration
// file, controls by name, status texts). Until the library offers them the
// module carries a reduced stand-in (bringup_interim.cpp) with the same
// names, which opens the board and registers the file's controls but sends
// no board or register items.
#pragma once

#include "corvida/corvida.h"

#if __has_include("corvida/bringup.h")
#include "corvida/bringup.h"
#else
#define CORVIDA_PY_INTERIM_BRINGUP 1
#include "corvida/config_parser.h"

enum {
    CORVIDA_BRINGUP_FILE_ERROR = 0xFF81,
    CORVIDA_BRINGUP_SYNTAX_ERROR = 0xFF82,
    CORVIDA_BRINGUP_ITEM_ERROR = 0xFF83,
    CORVIDA_BRINGUP_NO_BOARD = 0xFF84,
    CORVIDA_BRINGUP_NO_CONTROL = 0xFF85,
    CORVIDA_BRINGUP_GEOMETRY_ERROR = 0xFF86
};

struct CorvidaBringupError {
    int status;
    int line;
    uint32_t section;
    char key[16];
    char message[512];
};

int Corvida_openConfigFile(void** handle, const char* path, uint32_t board_index, CorvidaBringupError* error);
int Corvida_openConfigFileBySerial(void** handle, const char* path, const char* serial, CorvidaBringupError* error);
int Corvida_setCtrlByName(void* handle, const char* name, int64_t value, int64_t* applied);
int Corvida_getControls(void* handle, const Control** controls, uint32_t* count);
const char* Corvida_statusText(int status);
// Releases what the stand-in keeps for a handle; call before Corvida_close.
void corvida_py_forget(void* handle);
#endif
