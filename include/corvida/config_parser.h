/* Corvida configuration parser (libcorvida_config_parser): reads a camera
 * configuration file into plain records for the camera library.
 *
 * The file is line-oriented text:
 *
 *   [camera parameter]
 *   CFG_MODE  = 0
 *   TYPE      = sensor-name
 *   SIZE      = 1280, 720
 *   BIT_WIDTH = 8
 *   FORMAT    = 0, 0          ; (a << 8) | b
 *   I2C_MODE  = 2
 *   I2C_ADDR  = 0x20
 *   TRANS_LVL = 64
 *
 *   [board parameter]
 *   VRCMD = 0xD7, 0x4600, 0x0100, 1, 0x05
 *   [board parameter][dev3][inf2]          ; same as "board parameter||dev3||inf2"
 *   VRCMD = 0xF6, 0x0000, 0x0000, 3, 0x03, 0x04, 0x0C
 *
 *   [register parameter]
 *   REG   = 0x3012, 0x0100
 *   DELAY = 10
 *
 *   [control parameter]
 *   MIN_VALUE = 0
 *   MAX_VALUE = 255
 *   STEP      = 1
 *   DEF       = 64
 *   CTRL_NAME = Exposure
 *   FUNC_NAME = set_exposure
 *   ======CODE_BLOCK_START======
 *   function set_exposure(val)
 *       writeReg(0x3012, val)
 *   end
 *   ======CODE_BLOCK_END======
 *
 * Every physical line is read whole and counts as one line, up to 65536
 * bytes outside code blocks (a longer line is a line in error); lines of a
 * code block have no bound but memory.
 *
 * Section and key names are compared exactly, letter case included; unknown
 * sections and keys are ignored. ";" or "//" after a blank starts a comment,
 * as do lines beginning with ";", "#" or "//". An indented line right after a
 * name/value line repeats that name with a new value (in board and register
 * sections it adds one more item of the same key).
 *
 * How an application uses the result:
 *  - camera_param: copy into the CorvidaCfg used to open the camera.
 *  - param_items: send in file order. The upper 16 bits of item_type name the
 *    section (CORVIDA_SECTION_*), the low 8 bits the key (CORVIDA_ITEM_*):
 *    "VRCMD" items are vendor requests to the board, "REG" items sensor
 *    register writes, "DELAY" items pauses; what each of the up to 16 values
 *    means is the application's convention (for example request, value,
 *    index, length, data bytes for VRCMD; address, value for REG;
 *    milliseconds for DELAY). Items of the variant sections apply only to the
 *    matching board, as reported by Corvida_getUsbType: dev2 is a
 *    generation-2 board, dev3 a generation-3 board, inf3/inf2 its USB 3 or
 *    USB 2 connection. Items of variant 0 apply to every board.
 *  - controls: pass the array and control_count to Corvida_registerCtrls;
 *    keep them alive while the camera uses them.
 *
 * Parsing keeps no state between calls; several threads may parse different
 * files at the same time. */
#ifndef CORVIDA_CONFIG_PARSER_H
#define CORVIDA_CONFIG_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/control.h"
#include "corvida/export.h"
#include "corvida/layout_check.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORVIDA_CONFIG_PARSER_VERSION "0.1.0"

/* Section codes: bits 24..31 the kind, bits 16..23 the board variant. */
#define CORVIDA_SECTION_CAMERA 0x01000000u             /* "camera parameter" */
#define CORVIDA_SECTION_CAMERA_DEV2 0x01020000u        /* "camera parameter||dev2": FRAME_RATE only */
#define CORVIDA_SECTION_CAMERA_DEV3_INF3 0x01030000u   /* "camera parameter||dev3||inf3": FRAME_RATE only */
#define CORVIDA_SECTION_CAMERA_DEV3_INF2 0x01040000u   /* "camera parameter||dev3||inf2": FRAME_RATE only */
#define CORVIDA_SECTION_BOARD 0x02000000u              /* "board parameter" */
#define CORVIDA_SECTION_BOARD_DEV2 0x02020000u         /* "board parameter||dev2" */
#define CORVIDA_SECTION_BOARD_DEV3_INF3 0x02030000u    /* "board parameter||dev3||inf3" */
#define CORVIDA_SECTION_BOARD_DEV3_INF2 0x02040000u    /* "board parameter||dev3||inf2" */
#define CORVIDA_SECTION_REGISTER 0x03000000u           /* "register parameter" */
#define CORVIDA_SECTION_REGISTER_DEV3_INF3 0x03030000u /* "register parameter||dev3||inf3" */
#define CORVIDA_SECTION_REGISTER_DEV3_INF2 0x03040000u /* "register parameter||dev3||inf2" */
#define CORVIDA_SECTION_CONTROL 0x04000000u            /* "control parameter" */

/* Section kinds (bits 24..31) and variants (bits 16..23). */
#define CORVIDA_KIND_CAMERA 1u
#define CORVIDA_KIND_BOARD 2u
#define CORVIDA_KIND_REGISTER 3u
#define CORVIDA_KIND_CONTROL 4u
#define CORVIDA_VARIANT_ALL 0u
#define CORVIDA_VARIANT_DEV2 2u
#define CORVIDA_VARIANT_DEV3_INF3 3u
#define CORVIDA_VARIANT_DEV3_INF2 4u

/* Key codes in the low bits of ParamItem.item_type. */
#define CORVIDA_ITEM_REG 1u
#define CORVIDA_ITEM_VRCMD 2u
#define CORVIDA_ITEM_DELAY 3u

/* Parts of ParamItem.item_type: the section bits, the section kind, its
 * variant and the key code. */
#define CORVIDA_ITEM_SECTION(item_type) ((uint32_t)(item_type)&0xFFFF0000u)
#define CORVIDA_ITEM_KIND(item_type) (((uint32_t)(item_type) >> 24) & 0xFFu)
#define CORVIDA_ITEM_VARIANT(item_type) (((uint32_t)(item_type) >> 16) & 0xFFu)
#define CORVIDA_ITEM_KEY(item_type) ((uint32_t)(item_type)&0xFFu)

/* Size of CameraParam.type. */
#define CORVIDA_CAMERA_TYPE_SIZE 50
/* Most values one item can hold. */
#define CORVIDA_ITEM_MAX_VALUES 16

/* The "camera parameter" section. A field changes only when its key is in
 * the file, so the caller's initial values stay for omitted keys. */
typedef struct CameraParam {
    int32_t cfg_mode; /* "CFG_MODE" */
    /* "TYPE": zero-padded; a value of 50 or more characters fills all 50
     * bytes and leaves no terminator. */
    char type[CORVIDA_CAMERA_TYPE_SIZE];
    uint32_t width;    /* "SIZE" = width, height (exactly two numbers) */
    uint32_t height;   /* "SIZE": the second number */
    uint8_t bit_width; /* "BIT_WIDTH", low 8 bits */
    uint16_t format;   /* "FORMAT" = a, b gives (a << 8) | b; "FORMAT" = a gives a << 8 */
    uint8_t i2c_mode;  /* "I2C_MODE", low 8 bits */
    uint16_t i2c_addr; /* "I2C_ADDR", low 16 bits */
    int32_t trans_lvl; /* "TRANS_LVL" */
} CameraParam;

/* One "REG", "VRCMD" or "DELAY" line of a board or register section. */
typedef struct ParamItem {
    uint32_t item_type;                       /* section code | key code, e.g. 0x02020002 for VRCMD in dev2 */
    uint32_t values[CORVIDA_ITEM_MAX_VALUES]; /* the comma-separated numbers in order */
    uint8_t value_count;                      /* entries of values that are used */
} ParamItem;

/* Everything one configuration file holds. The arrays and every control's
 * code text come from the C heap and belong to the caller. */
typedef struct CameraConfig {
    CameraParam camera_param; /* the "camera parameter" section */
    ParamItem* param_items;   /* board and register items in file order */
    uint32_t item_count;      /* entries of param_items */
    Control* controls;        /* one per "control parameter" section, in file order */
    uint32_t control_count;   /* entries of controls */
} CameraConfig;

/* Reads the file at path into config. Start from a zero-filled CameraConfig
 * (at least param_items, controls and both counts zero); a record that
 * already holds lists is appended to.
 *
 * Returns 0 when every line was read without error, -1 when the file cannot
 * be opened or read (errno says why; the record is then unchanged unless a
 * read error struck part-way), otherwise the number of the first line in error. Every line that
 * could be read has been applied either way, and a read error part-way can
 * leave lists behind too, so release the record after every call, whatever
 * the result (corvida_free_config is safe on a record left untouched).
 * Numbers that do not parse read as 0.
 *
 * Lines in error are: a line of more than 65536 bytes outside a code block,
 * a "[" without "]", a line with neither "=" nor ":", a
 * code block that runs into the end of the file or into a "[...]" line, a
 * board or register item with more than 16 numbers (the item is not stored),
 * and a line whose data could not be stored for lack of memory. */
CORVIDA_API int corvida_parse_config(const char* path, CameraConfig* config);

/* Releases what corvida_parse_config allocated (every control's code, the
 * control array and the item array) and sets the lists and counts to zero;
 * camera_param is left as is. Safe on a zero-filled record and on null.
 * Releasing the three kinds of block with free() yourself is equally valid. */
CORVIDA_API void corvida_free_config(CameraConfig* config);

/* Where the records of a parse came from in the file, for messages that
 * name a line. Filled by corvida_parse_config_lines; the arrays come from
 * the C heap and are released with corvida_free_config_lines. A line number
 * of 0 means unknown (the record was kept but its line could not be). */
typedef struct CorvidaConfigLines {
    uint32_t* item_lines;    /* line of each ParamItem, item_count entries */
    uint32_t item_count;     /* entries of item_lines */
    uint32_t* control_lines; /* line of each control's "[control parameter]" header */
    uint32_t* code_lines;    /* line of each control's code block start marker, 0 = no block */
    uint32_t control_count;  /* entries of control_lines and code_lines */
} CorvidaConfigLines;

/* corvida_parse_config that also records the line of every item and
 * control into lines (start from a zero-filled record; may be null). The
 * result and the CameraConfig are exactly those of corvida_parse_config.
 * Release lines with corvida_free_config_lines whatever the result. */
CORVIDA_API int corvida_parse_config_lines(const char* path, CameraConfig* config, CorvidaConfigLines* lines);

/* Releases the arrays of lines and zeroes it; safe on a zero-filled record
 * and on null. */
CORVIDA_API void corvida_free_config_lines(CorvidaConfigLines* lines);

/* Severity of a diagnostic. */
#define CORVIDA_DIAG_WARNING 1 /* something the parser ignores: likely a mistake */
#define CORVIDA_DIAG_ERROR 2   /* a value not read as written: the record says other than the file */

/* What a diagnostic is about. */
enum {
    CORVIDA_DIAG_LINE_ERROR = 1,      /* a line in error (the parse's result names the first) */
    CORVIDA_DIAG_UNKNOWN_SECTION = 2, /* a section the parser does not know: its lines are ignored */
    CORVIDA_DIAG_UNKNOWN_KEY = 3,     /* a key its section does not have: the line is ignored */
    CORVIDA_DIAG_NO_SECTION = 4,      /* a name/value line before any section: ignored */
    CORVIDA_DIAG_NOT_A_NUMBER = 5,    /* a number that is not one, or has more after its digits */
    CORVIDA_DIAG_OUT_OF_RANGE = 6,    /* a number beyond what its field holds (kept cut or saturated) */
    CORVIDA_DIAG_VALUE_COUNT = 7,     /* too few or too many numbers for the key (the line is ignored) */
    CORVIDA_DIAG_TEXT_CUT = 8,        /* a text longer than its field: cut */
    CORVIDA_DIAG_CODE_IGNORED = 9,    /* a code block outside a "[control parameter]" section */
    CORVIDA_DIAG_NO_CAMERA = 10,      /* the file has no "[camera parameter]" section (line 0) */
    CORVIDA_DIAG_EMPTY_VALUE = 11     /* a key without a value */
};

/* Room of the texts of a diagnostic, terminator included. */
#define CORVIDA_DIAG_TEXT_SIZE 128

/* One problem the parser saw, with where it is and what the file says. */
typedef struct CorvidaConfigDiagnostic {
    uint32_t line;                            /* file line as the parser counts lines; 0 = the whole file */
    int severity;                             /* CORVIDA_DIAG_WARNING or CORVIDA_DIAG_ERROR */
    int kind;                                 /* CORVIDA_DIAG_* above */
    char section[CORVIDA_DIAG_TEXT_SIZE];     /* the section as written ("[board parameter][dev2]"), "" = none */
    char key[CORVIDA_DIAG_TEXT_SIZE];         /* the key ("SIZE"), "" = none */
    char text[CORVIDA_DIAG_TEXT_SIZE];        /* the value or line as written (cut with "..."), "" = none */
    char message[2 * CORVIDA_DIAG_TEXT_SIZE]; /* one sentence: what is wrong and what the parser made of it */
} CorvidaConfigDiagnostic;

/* Receives each diagnostic, in file order (line 0 ones last); the record is
 * valid only during the call. */
typedef void (*CorvidaConfigDiagnosticFn)(void* user, const CorvidaConfigDiagnostic* diagnostic);

/* corvida_parse_config_lines that also reports every problem it sees to
 * report (may be null): lines in error, unknown sections and keys, lines
 * outside a section, numbers it cannot read as written ("abc", "0x1OO",
 * numbers beyond their field), wrong numbers of values, texts cut to their
 * field, code blocks it ignores and a missing camera section. The result,
 * the CameraConfig and lines are exactly those of corvida_parse_config_lines
 * (lines may be null); a file without CORVIDA_DIAG_ERROR diagnostics and
 * with result 0 says what it means to the parser. */
CORVIDA_API int corvida_parse_config_diagnose(const char* path, CameraConfig* config, CorvidaConfigLines* lines,
                                              CorvidaConfigDiagnosticFn report, void* user);

/* A FRAME_RATE as read: frames per second = num / den. */
typedef struct CorvidaRateEntry {
    uint32_t num;   /* 0 when absent or unreadable */
    uint32_t den;   /* at least 1 */
    uint32_t line;  /* its line, 0 = absent */
    uint32_t valid; /* 1 when read as a rate above 0 */
} CorvidaRateEntry;

/* Entries of CorvidaCameraExtras.variant_rate: a board variant
 * (CORVIDA_VARIANT_DEV2, _DEV3_INF3, _DEV3_INF2) less 2. */
#define CORVIDA_RATE_VARIANTS 3

/* Optional camera parameters that CameraParam has no room for, read by
 * corvida_parse_camera_extras. Readers that do not know these keys ignore
 * them, so files that use them still work with older readers.
 *   PIXEL_LAYOUT = NAME   how a raw frame's bytes make a picture (see
 *                         corvida/pixel_layout.h): grey, bayer_rggb,
 *                         bayer_bggr, bayer_grbg, bayer_gbrg, yuyv, uyvy,
 *                         pair_side_by_side, pair_stacked, default
 *   FRAME_RATE = RATE     frames per second the sensor is set up for:
 *                         30, 29.97, 30000/1001 or 30000, 1001
 *   AE_EXPOSURE = NAME    the control the exposure loop drives as exposure
 *                         (default: the control called Exposure)
 *   AE_GAIN = NAME        ... as gain (default: the control called Gain)
 *   AE_DELAY = N          frames until an exposure or gain change shows in
 *                         the picture, 1..64 (1: the next frame)
 * FRAME_RATE may also stand in "[camera parameter][dev2]",
 * "[camera parameter][dev3][inf3]" and "[camera parameter][dev3][inf2]"
 * (the board variants of the board and register sections): the rate of
 * those boards when it differs from the common one (a sensor set up
 * slower for a USB 2 link, say). These sections hold nothing else.
 * New fields are only ever appended: set size to
 * sizeof(CorvidaCameraExtras) before the call. */
typedef struct CorvidaCameraExtras {
    uint32_t size;              /* in: bytes of the caller's record */
    char pixel_layout[32];      /* the name as written, blanks trimmed; "" when absent (longer names are cut) */
    uint32_t pixel_layout_line; /* its line, 0 = absent */
    uint32_t frame_rate_num;    /* frames per second = num / den; 0/1 when absent or unreadable */
    uint32_t frame_rate_den;    /* the rate's denominator, at least 1 */
    uint32_t frame_rate_line;   /* its line, 0 = absent */
    uint32_t frame_rate_valid;  /* 1 when FRAME_RATE was read as a rate above 0; 0 when absent or unreadable */
    /* Second version (records of the first version's size are filled as
     * before). Names as written, blanks trimmed, "" when absent. */
    char ae_exposure[CORVIDA_CONTROL_NAME_SIZE];
    uint32_t ae_exposure_line; /* 0 = absent */
    char ae_gain[CORVIDA_CONTROL_NAME_SIZE];
    uint32_t ae_gain_line;
    uint32_t ae_delay;      /* 1..64; 0 when absent or unreadable */
    uint32_t ae_delay_line; /* 0 = absent */
    /* Third version: FRAME_RATE of the variant sections, by variant less 2
     * ([dev2], [dev3][inf3], [dev3][inf2]); Corvida_configFrameRate
     * (corvida/bringup.h) chooses a board's. */
    CorvidaRateEntry variant_rate[CORVIDA_RATE_VARIANTS];
} CorvidaCameraExtras;

/* Bytes of the first and second versions of CorvidaCameraExtras. */
#define CORVIDA_CAMERA_EXTRAS_V1_SIZE 56
#define CORVIDA_CAMERA_EXTRAS_V2_SIZE 328

/* Reads the optional camera parameters of the file at path into extras
 * (the last line of a key wins, as for the other camera parameters).
 * Result as corvida_parse_config: 0, -1 when the file cannot be read, or
 * the first line in error; also -1 for a null record or a size smaller
 * than the record's first version (CORVIDA_CAMERA_EXTRAS_V1_SIZE); no more
 * than size bytes are filled. Allocates nothing. */
CORVIDA_API int corvida_parse_camera_extras(const char* path, CorvidaCameraExtras* extras);

/* The parser reads regular files only: a directory, a FIFO (which may wait
 * for a writer for ever), a device (/dev/zero, which never ends) or a socket
 * is refused like a file that cannot be read (-1; errno EISDIR for a
 * directory, EINVAL for the others). For messages, what path names when it
 * is not a regular file: "a directory", "a FIFO", "a character device", "a
 * block device", "a socket" or "a special file"; NULL for a regular file
 * and for a path that cannot be examined. */
CORVIDA_API const char* corvida_config_file_kind(const char* path);

/* Parser library version as "MAJOR.MINOR.PATCH". */
CORVIDA_API const char* corvida_config_parser_version(void);

#ifdef __cplusplus
}
#endif

CORVIDA_LAYOUT_CHECK(offsetof(CameraParam, type) == 4, param_type);
CORVIDA_LAYOUT_CHECK(offsetof(CameraParam, width) == 56, param_width);
CORVIDA_LAYOUT_CHECK(offsetof(CameraParam, trans_lvl) == 72, param_trans_lvl);
CORVIDA_LAYOUT_CHECK(sizeof(CameraParam) == 76, param_size);
CORVIDA_LAYOUT_CHECK(offsetof(ParamItem, value_count) == 68, item_value_count);
CORVIDA_LAYOUT_CHECK(sizeof(ParamItem) == 72, item_size);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCameraExtras, ae_exposure) == CORVIDA_CAMERA_EXTRAS_V1_SIZE, extras_v1_size);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCameraExtras, variant_rate) == CORVIDA_CAMERA_EXTRAS_V2_SIZE, extras_v2_size);
CORVIDA_LAYOUT_CHECK(sizeof(CorvidaCameraExtras) == 376, extras_size);

#endif /* CORVIDA_CONFIG_PARSER_H */
