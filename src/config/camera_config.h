/* Camera configuration model: the handler that turns reader calls into a
 * CameraConfig, its number parsing, and diagnostic dumps. */
#ifndef CORVIDA_CAMERA_CONFIG_H
#define CORVIDA_CAMERA_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/config_parser.h"

typedef struct CodeEntry {
    const char* name;
    uint32_t code;
} CodeEntry;

/* State of one parse into a CameraConfig; the user pointer of
 * camera_config_handler. */
typedef struct ConfigBuild {
    CameraConfig* config;
    /* The current "control parameter" section got no record (out of
     * memory): its lines are dropped instead of landing on the previous
     * control. */
    int control_lost;
    /* Optional: the line of each item and control goes here, read from
     * position. A line that cannot be recorded is left 0. */
    CorvidaConfigLines* lines;
    const struct ReaderPosition* position;
    /* Optional: every problem seen goes here (see config_diagnostics.c). */
    CorvidaConfigDiagnosticFn report;
    void* report_user;
    const char* section; /* the section of the current handler call */
    int saw_camera;      /* a "[camera parameter]" section was seen */
    int code_blocks;     /* code blocks of the current control section */
} ConfigBuild;

extern const CodeEntry config_section_codes[];
extern const CodeEntry config_item_keys[];
extern const CodeEntry config_control_keys[];
extern const CodeEntry config_camera_keys[];

/* Code of the entry whose name equals text exactly, or 0 (also for null). */
uint32_t lookup_code(const CodeEntry* table, const char* text);

/* Decimal, or hexadecimal after "0x"/"0X"; saturates at the type's limits;
 * 0 when there is no digit. A sign before "0x" reads as decimal, hence 0. */
int32_t parse_int32(const char* text);
int64_t parse_int64(const char* text);

/* Stores the comma-separated numbers of text into item->values (at most
 * CORVIDA_ITEM_MAX_VALUES, empty pieces skipped) and their stored number in
 * item->value_count. Returns how many numbers the text holds, which may be
 * more than were stored. */
size_t parse_value_list(ParamItem* item, const char* text);

/* Diagnostics of one handler call (config_diagnostics.c); each does nothing
 * without build->report. */
void diagnose(ConfigBuild* build, int severity, int kind, const char* key, const char* text, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;
/* Checks the numbers of value for key as the model reads them: `list` for
 * comma-separated lists (each piece one number), else the whole value is
 * one number; `bits` is the width of the field they land in (8, 16, 32 or
 * 64). */
void diagnose_numbers(ConfigBuild* build, const char* key, const char* value, int list, int bits);
/* Section start, unknown keys, continuation lines and code blocks: what the
 * handler ignores. */
void diagnose_ignored(ConfigBuild* build, const char* name, const char* value, uint32_t section_code);

/* ConfigHandler over a ConfigBuild. */
int camera_config_handler(void* user, const char* section, const char* name, const char* value);

/* Diagnostics: parameters and controls to standard error; item headers to
 * standard error, item values to standard output. */
void dump_camera_param(const CameraParam* param);
void dump_controls(const CameraConfig* config);
void dump_param_items(const CameraConfig* config);

#endif /* CORVIDA_CAMERA_CONFIG_H */
