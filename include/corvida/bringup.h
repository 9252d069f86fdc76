/* Camera bring-up from a configuration file (libCorvidaLib).
 *
 * One call opens a board and configures it from a file:
 *
 *   void* camera = NULL;
 *   CorvidaBringupError error;
 *   if (Corvida_openConfigFile(&camera, "sensor.cfg", 0, &error) != 0) {
 *       fprintf(stderr, "%s\n", error.message);
 *       return 1;
 *   }
 *   Corvida_setCtrlByName(camera, "exposure", 400, NULL);
 *   ... Corvida_beginCaptureImage(camera) ...
 *   Corvida_close(camera);
 *
 * Bringing a camera up means: parse the file (libcorvida_config_parser),
 * turn its camera parameters into the CorvidaCfg of open, open the board,
 * choose the board and register items of the sections that apply to it (by
 * the generation and link speed of Corvida_getUsbType), check every one of
 * them, send them in file order (vendor requests, register writes, pauses),
 * and register the file's controls.
 *
 * These entries live in libCorvidaLib, which links the parser library for
 * them: a camera opened from a file owns the parsed configuration, whose
 * controls its control host borrows until the camera is destroyed, so the
 * two are released together by Corvida_close. The parser still needs only
 * the C library, and an application that only parses links only it.
 *
 * Items, by key (values in file order; numbers as the parser reads them):
 *   VRCMD = REQUEST, VALUE, INDEX [, LENGTH [, DATA ...]]
 *       a host-to-device vendor request; REQUEST 0..0xFF, VALUE and INDEX
 *       0..0xFFFF, LENGTH 0..12 (default 0), at most LENGTH DATA bytes of
 *       0..0xFF, missing ones sent as 0.
 *   REG = REGISTER, VALUE
 *       a sensor register, with the camera's I2C address and I2C mode.
 *   REG = I2C_ADDRESS, REGISTER, VALUE
 *       a register of another device on the board's I2C bus
 *       (I2C_ADDRESS 0..0xFF), with the sensor's register widths.
 *       REGISTER and VALUE must fit the widths of the camera's I2C mode
 *       (mode 0: 8/8 bits, 1: 8/16, 2: 16/8, 3: 16/16, 4: 16/32); nothing
 *       is cut to fit.
 *   DELAY = MILLISECONDS
 *       a pause of 0..60000 ms.
 * An interrupt (Corvida_interruptScripts, or the flag of
 * Corvida_setScriptInterruptFlag, which the tool sets on Ctrl-C) ends a
 * bring-up promptly, also inside a DELAY: nothing after it is sent, the
 * board is closed and the result is CORVIDA_BRINGUP_INTERRUPTED.
 * Items of "[board parameter]" and "[register parameter]" go to every
 * board; "[...][dev2]" to generation-2 boards; "[...][dev3][inf3]" to
 * generation-3 boards on a USB 3 link, "[...][dev3][inf2]" to generation-3
 * boards on a USB 2 link. Items of other boards' sections are neither
 * checked nor sent.
 *
 * Messages of the library itself go through corvida/log.h. */
#ifndef CORVIDA_BRINGUP_H
#define CORVIDA_BRINGUP_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/boards.h"
#include "corvida/config_parser.h"
#include "corvida/corvida.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the bring-up, beside the USB_CAMERA_* codes. */
enum {
    CORVIDA_BRINGUP_FILE_ERROR = 0xFF81,     /* the file is missing or unreadable */
    CORVIDA_BRINGUP_SYNTAX_ERROR = 0xFF82,   /* a line the parser refused */
    CORVIDA_BRINGUP_ITEM_ERROR = 0xFF83,     /* an item's values are malformed or out of range */
    CORVIDA_BRINGUP_NO_BOARD = 0xFF84,       /* no board at that index or with that serial number */
    CORVIDA_BRINGUP_NO_CONTROL = 0xFF85,     /* no control of that name */
    CORVIDA_BRINGUP_GEOMETRY_ERROR = 0xFF86, /* the camera geometry (SIZE) is missing or invalid */
    CORVIDA_BRINGUP_SCRIPT_ERROR = 0xFF87,   /* a control's script failed (its error is logged) */
    CORVIDA_BRINGUP_INTERRUPTED = 0xFF88     /* Corvida_interruptScripts or the interrupt flag ended it */
};

/* Board index for Corvida_openConfigFile: the first board that opens, as
 * Corvida_autoopen chooses it. */
#define CORVIDA_BRINGUP_ANY_BOARD 0xFFFFFFFFu

/* Flags of Corvida_openConfigFileEx. */
#define CORVIDA_BRINGUP_SKIP_ITEMS 0x1u /* send no board or register items; controls are registered */

/* Why a bring-up failed. Every entry that takes one fills it completely
 * (zeroes and an empty message on success). */
typedef struct CorvidaBringupError {
    int status;               /* USB_CAMERA_* or CORVIDA_BRINGUP_* code, 0 = none */
    int line;                 /* line of the item in the file, 0 = none or unknown */
    uint32_t section;         /* the item's section bits (item type & 0xFFFF0000), 0 = none */
    char key[16];             /* the item's key: "REG", "VRCMD", "DELAY", "" = none */
    char message[512];        /* one line for users naming file, line, item and the status text */
    int usb_error;            /* libusb error code behind status (negative), 0 = none */
    uint32_t failed_controls; /* control scripts that failed to load; the bring-up still succeeds */
} CorvidaBringupError;

/* The CorvidaCfg for open from a file's camera parameters:
 *   camera_type     = CFG_MODE (copied into every frame, not interpreted)
 *   vendor_id       = 0 (either default vendor)
 *   width, height   = SIZE
 *   bytes_per_pixel = 1 for BIT_WIDTH up to 8, 2 above
 *   bits_per_pixel  = BIT_WIDTH
 *   i2c_address     = I2C_ADDR
 *   image_size      = 0, usb_type = 0 (outputs)
 *   i2c_mode        = I2C_MODE
 *   format_mode     = the first FORMAT number (FORMAT = MODE, SUBTYPE)
 *   transfer_level  = TRANS_LVL
 * Result: 0, USB_CAMERA_CONFIG_INVALID_ERROR for a null argument, or
 * CORVIDA_BRINGUP_GEOMETRY_ERROR when SIZE is missing or a side is outside
 * 1..65535 (cfg is filled all the same). */
CORVIDA_API int Corvida_cfgFromConfig(const CameraParam* param, CorvidaCfg* cfg);

/* Checks every item of every section of config against the widths of the
 * file's own I2C_MODE, and the camera geometry, without a board: what a
 * bring-up would refuse on some board. lines and path (both may be null)
 * name lines and the file in the message. Result: 0 or the first failure's
 * code (CORVIDA_BRINGUP_ITEM_ERROR, CORVIDA_BRINGUP_GEOMETRY_ERROR);
 * error may be null. The camera parameters are checked as a bring-up
 * checks them before a board is opened: besides the geometry, a FORMAT mode
 * without frames (FORMAT = 99) and a TRANS_LVL outside 0..128 are
 * CORVIDA_BRINGUP_ITEM_ERROR, with key "FORMAT" or "TRANS_LVL". */
CORVIDA_API int Corvida_checkConfig(const CameraConfig* config, const CorvidaConfigLines* lines, const char* path,
                                    CorvidaBringupError* error);

/* Receives one warning of Corvida_checkConfigWarnings: the line it is about
 * (0 when none is known), the key ("TRANS_LVL", "DELAY") and one line of
 * text. */
typedef void (*CorvidaConfigWarningFn)(int line, const char* key, const char* message, void* user);

/* What a bring-up of config allows but will likely regret, without a board:
 *   - TRANS_LVL 1..7: bulk transfers smaller than one 16384-byte packet of
 *     a header-stream board (generation 3, except product id 0x03F2),
 *     whose frames cannot be cut from them;
 *   - DELAY items that add up to more than CORVIDA_CONFIG_LONG_WAIT_MS for
 *     one kind of board (generation 2; generation 3 on USB 3; on USB 2):
 *     a bring-up waits that long (an interrupt ends it).
 * lines (may be null) gives the DELAY's line. Result: the number of
 * warnings reported (report may be null), -1 for a null config. */
#define CORVIDA_CONFIG_LONG_WAIT_MS 10000u
CORVIDA_API int Corvida_checkConfigWarnings(const CameraConfig* config, const CorvidaConfigLines* lines,
                                            CorvidaConfigWarningFn report, void* user);

/* Checks the optional camera parameters a file gives (corvida_parse_camera_
 * extras) as a bring-up checks them, without a board: a PIXEL_LAYOUT that
 * names no layout (USB_CAMERA_PIXEL_LAYOUT_ERROR), a FRAME_RATE that is not
 * a rate above 0 (CORVIDA_BRINGUP_ITEM_ERROR), and, when param is not null
 * and its geometry is valid, a layout that does not fit the frames of its
 * SIZE, BIT_WIDTH and FORMAT (USB_CAMERA_PIXEL_LAYOUT_ERROR, by
 * Corvida_describeLayout). The message starts "PATH:LINE: " ("line LINE: "
 * when path is null) and error->line is the key's line. Result: 0 or the
 * first failure's code (the layout first); error may be null. */
CORVIDA_API int Corvida_checkCameraExtras(const CorvidaCameraExtras* extras, const CameraParam* param, const char* path,
                                          CorvidaBringupError* error);

/* The FRAME_RATE a configuration gives a board of generation usb_type on a
 * link of speed class usb_speed (as Corvida_getUsbType reports them, or
 * CorvidaBoardIdentity.generation and .link): its variant's
 * ("[camera parameter][dev2]", "[dev3][inf3]", "[dev3][inf2]", chosen as
 * the board and register sections are) when the file gives one, else the
 * common "[camera parameter]" one. The bring-up gives the camera this rate.
 * Result: 1 with the rate in *num / *den, 0 (0/1) when the file gives none
 * for that board; num and den may be NULL. */
CORVIDA_API int Corvida_configFrameRate(const CorvidaCameraExtras* extras, uint8_t usb_type, uint8_t usb_speed,
                                        uint32_t* num, uint32_t* den);

/* Applies config to an open camera: checks the items that apply to this
 * board (nothing is sent when one is refused), sends them in file order,
 * stopping at the first that fails (nothing after it is sent; the camera
 * stays open), then registers the controls. config must outlive the
 * handle (the camera borrows its controls). error may be NULL. Lines are
 * named in messages when config is the one the handle owns
 * (Corvida_getConfig). Result: 0 or the failure's code; control scripts that
 * fail to load are logged and counted in error->failed_controls without
 * failing. */
CORVIDA_API int Corvida_applyConfig(void* handle, const CameraConfig* config, CorvidaBringupError* error);

/* Parses the file at path, opens board board_index (as Corvida_open counts
 * boards; CORVIDA_BRINGUP_ANY_BOARD for the first that opens) with its
 * camera parameters and applies it. With path NULL the board's own file is
 * found by Corvida_findConfigFile (for CORVIDA_BRINGUP_ANY_BOARD: the first
 * free board that has one); CORVIDA_CONFIG_NOT_FOUND when none fits, with
 * what was looked for in error->message. On success *handle is an open,
 * configured camera that owns the configuration, closed with
 * Corvida_close; on failure *handle is NULL and nothing is left open.
 * CORVIDA_BRINGUP_FILE_ERROR leaves the system's reason in errno (ENOENT,
 * EACCES, ...), which the message names too. error may be NULL. */
CORVIDA_API int Corvida_openConfigFile(void** handle, const char* path, uint32_t board_index,
                                       CorvidaBringupError* error);

/* The same for the board whose serial number (user data 0x3F0, 16 bytes) is
 * serial: its text with trailing zero bytes dropped, or its 32 hex digits as
 * listed for serial numbers that are not text. */
CORVIDA_API int Corvida_openConfigFileBySerial(void** handle, const char* path, const char* serial,
                                               CorvidaBringupError* error);

/* Both in one: serial (when not NULL) chooses the board, else board_index;
 * flags are CORVIDA_BRINGUP_* flags. */
CORVIDA_API int Corvida_openConfigFileEx(void** handle, const char* path, uint32_t board_index, const char* serial,
                                         uint32_t flags, CorvidaBringupError* error);

/* Whether a bring-up result says the board is not there
 * (CORVIDA_BRINGUP_NO_BOARD) or not yet usable: held by another
 * (CORVIDA_BOARD_BUSY), or still coming up (USB_CAMERA_USB_ERROR,
 * USB_CAMERA_CONTROL_TRANSFER_ERROR). Corvida_openConfigFileWaiting waits
 * while it is so. */
static inline int corvida_board_not_ready(int status)
{
    return status == CORVIDA_BRINGUP_NO_BOARD || status == CORVIDA_BOARD_BUSY || status == USB_CAMERA_USB_ERROR ||
           status == USB_CAMERA_CONTROL_TRANSFER_ERROR;
}

/* How long Corvida_openConfigFileWaiting waits, and what ends it early. */
typedef struct CorvidaBoardWait {
    int32_t timeout_ms;      /* below 0: no limit; 0: one attempt */
    uint32_t interrupt_mark; /* Corvida_interruptMark() taken when the work began */
    int (*stop)(void* user); /* may be NULL; a result other than 0 ends the wait */
    void* user;              /* for stop */
} CorvidaBoardWait;

/* Waits until the chosen board is on the bus: the one whose serial number
 * is serial (as for Corvida_openConfigFileBySerial) when serial is not
 * NULL, else board board_index (CORVIDA_BRINGUP_ANY_BOARD: any board).
 * Looks again after each board that arrives and every 500 ms; ends early as
 * Corvida_openConfigFileWaiting does. Result: the board's index (as
 * Corvida_open counts), CORVIDA_BRINGUP_NO_BOARD after wait->timeout_ms,
 * CORVIDA_BRINGUP_INTERRUPTED, or the status of a failed listing. */
CORVIDA_API int Corvida_waitForBoard(const char* serial, uint32_t board_index, const CorvidaBoardWait* wait);

/* Corvida_openConfigFileEx, waiting for the board: while the board is not
 * there or not yet usable (corvida_board_not_ready), tries again after each
 * board that arrives and every 500 ms. Ends with the first other result (success included), with the
 * last attempt's result once wait->timeout_ms has passed, or with
 * CORVIDA_BRINGUP_INTERRUPTED (within 50 ms) when an interrupt came after
 * wait->interrupt_mark (Corvida_interruptScripts or the interrupt flag) or
 * wait->stop returned non-zero. wait NULL: no limit and no stop but the
 * interrupts. The one loop for waiting for a board and opening it again
 * after an unplug. */
CORVIDA_API int Corvida_openConfigFileWaiting(void** handle, const char* path, uint32_t board_index, const char* serial,
                                              uint32_t flags, const CorvidaBoardWait* wait, CorvidaBringupError* error);

/* The configuration a handle opened from a file owns, else NULL. */
CORVIDA_API const CameraConfig* Corvida_getConfig(void* handle);

/* Sets the registered control called name: its FUNC_NAME, or failing that
 * its FUNC_NAME or CTRL_NAME ignoring letter case. value is clamped to
 * MIN_VALUE..MAX_VALUE (below the minimum it becomes the minimum, then above
 * the maximum the maximum) and *applied (may be NULL) receives the value
 * the control's function is called with. Result: 0,
 * CORVIDA_BRINGUP_NO_CONTROL, CORVIDA_SCRIPT_BUDGET_ERROR or
 * CORVIDA_SCRIPT_INTERRUPTED when the script host stopped the script, or
 * CORVIDA_BRINGUP_SCRIPT_ERROR when the script failed by itself (the error
 * text is logged either way). */
CORVIDA_API int Corvida_setCtrlByName(void* handle, const char* name, int64_t value, int64_t* applied);

/* The control of a parsed configuration called name, by the rule of
 * Corvida_setCtrlByName (its FUNC_NAME, or failing that its FUNC_NAME or
 * CTRL_NAME ignoring letter case), without a camera: for refusing an
 * unknown name before a board is touched. NULL when there is none or
 * config or name is NULL; else a control inside config->controls. */
CORVIDA_API const Control* Corvida_findConfigControl(const CameraConfig* config, const char* name);

/* How Corvida_findConfigFile found a board's configuration file
 * (CorvidaConfigMatch.rule). */
#define CORVIDA_CONFIG_BY_SERIAL 1  /* SERIAL.cfg: this board's own file */
#define CORVIDA_CONFIG_BY_PRODUCT 2 /* VVVV-PPPP.cfg: the file of its vendor and product id */

/* Longest path of a configuration file the search reports. */
#define CORVIDA_CONFIG_PATH_SIZE 4096

/* What the configuration search found, and why. */
typedef struct CorvidaConfigMatch {
    char path[CORVIDA_CONFIG_PATH_SIZE]; /* the file, "" when none fits */
    int rule;                            /* CORVIDA_CONFIG_BY_*, 0 when none fits */
    /* Where the folder came from: "CORVIDA_CONFIG_PATH", "user" (the
     * user's configuration folder), "system" (/etc/corvida), "samples"
     * (the installed sample configurations); "" when none fits. */
    char origin[32];
    /* One line for users: why this file ("serial number VB01 matches
     * /etc/corvida/VB01.cfg (system folder)"), or which names were looked
     * for in which folders when none fits. */
    char reason[2048];
} CorvidaConfigMatch;

/* Finds the configuration file of a board without being given a path.
 * Names, in this order: "SERIAL.cfg" (the board's serial number in its
 * text form, CorvidaBoardIdentity.serial; a serial number with characters
 * other than letters, digits, '.', '_' and '-', or starting with '.', is
 * looked for by its 32 hex digits), then "vvvv-pppp.cfg" and
 * "VVVV-PPPP.cfg" (vendor and product id in four hex digits, lower case,
 * then upper case). Each name is looked for in every folder, in this
 * order: the entries of CORVIDA_CONFIG_PATH (separated by ':'), the user's
 * folder ($XDG_CONFIG_HOME/corvida, or ~/.config/corvida), /etc/corvida,
 * and the installed sample configurations (share/corvida/configs beside
 * the library's install). So a board's own file anywhere wins over a file
 * for its product. The first readable regular file wins. Result: 0 with
 * match filled, CORVIDA_CONFIG_NOT_FOUND (match->reason says what was
 * looked for), or USB_CAMERA_CONFIG_INVALID_ERROR for null arguments. */
CORVIDA_API int Corvida_findConfigFile(const CorvidaBoardIdentity* board, CorvidaConfigMatch* match);

/* Chooses a board as Corvida_openConfigFileEx does without a file (by
 * serial when not NULL, else board_index; CORVIDA_BRINGUP_ANY_BOARD: the
 * first free board that has a file) and finds its file. *index (may be
 * NULL) receives the board's index. Result: 0 with match filled,
 * CORVIDA_BRINGUP_NO_BOARD, CORVIDA_CONFIG_NOT_FOUND (match->reason says
 * which board and what was looked for), USB_CAMERA_CONFIG_INVALID_ERROR for
 * a null match. */
CORVIDA_API int Corvida_findBoardConfig(uint32_t board_index, const char* serial, CorvidaConfigMatch* match,
                                        uint32_t* index);

/* The folders Corvida_findConfigFile searches, in order, joined by ':'
 * into folders (size bytes, always terminated). Result: the length of the
 * whole list (folders was cut when it is size or more), or -1 for a null
 * folders with size above 0. */
CORVIDA_API int Corvida_configSearchPath(char* folders, size_t size);

/* The header of a section of camera variants, board or register items as written in a file
 * ("[board parameter][dev3][inf2]"), or NULL for another value. */
CORVIDA_API const char* Corvida_sectionLabel(uint32_t section);

/* An item of a board or register section as written in a file
 * ("VRCMD = 0xF6, 0x0, 0x0, 0x1, 0x1", "DELAY = 10": milliseconds in
 * decimal, other values in hexadecimal), for messages and listings.
 * Written into text (size bytes, always terminated when size > 0; text may
 * be NULL with size 0 to measure). Result: the length of the whole text,
 * 0 for a null item. */
CORVIDA_API size_t Corvida_describeItem(const ParamItem* item, char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_BRINGUP_H */
