/* Control registry and script host: a private Lua 5.4 interpreter per
 * camera plus the controls registered with it. Everything it does to a
 * camera goes through the five callbacks and the untyped camera pointer. */
#ifndef CORVIDA_CONTROLLER_H
#define CORVIDA_CONTROLLER_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include "corvida/control.h"
#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lua_State;

/* Callbacks through which the scripts reach a camera: register write and
 * read, vendor requests in either direction, and messages for the user. */
typedef int (*CorvidaRegWriteFn)(uint32_t address, uint32_t value, void* camera);
typedef int (*CorvidaRegReadFn)(uint32_t address, uint32_t* value, void* camera);
typedef int (*CorvidaVrFn)(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data,
                           void* camera);
typedef int (*CorvidaMessageFn)(const char* text);

/* The script host of one camera. */
typedef struct Controller {
    struct lua_State* lua;       /* owned */
    Control* controls;           /* borrowed array of the latest registration */
    uint32_t control_count;      /* entries of controls */
    CorvidaRegWriteFn write_reg; /* sensor register write */
    CorvidaRegReadFn read_reg;   /* sensor register read */
    CorvidaVrFn vr_read;         /* device to host */
    CorvidaVrFn vr_write;        /* host to device */
    CorvidaMessageFn message;    /* text for the user */
    void* camera;                /* camera of the latest set_ctrl */
} Controller;

/* A new state with the standard libraries as the script host offers them
 * (see below), its budget, and the globals "SendVR", "GetVR", "writeReg"
 * and "readReg"; null when it cannot be made. Close it with lua_close. */
CORVIDA_API struct lua_State* init_lua(void);
/* Stores a new controller through `controller` and returns 0. When memory runs
 * out nothing is kept: null is stored and the result is -1. */
CORVIDA_API int init_controller(Controller** controller, CorvidaRegReadFn read_reg, CorvidaRegWriteFn write_reg,
                                CorvidaVrFn vr_read, CorvidaVrFn vr_write, CorvidaMessageFn message);
/* Borrows the array until the next registration and runs each control's code:
 * 0, or minus the number of scripts that failed. Controls with null code are
 * skipped. */
CORVIDA_API int register_ctrls(Controller* controller, Control* controls, uint32_t count);
/* Calls the global function `name` with `value` (clamped to the limits of the
 * first control of that name) as a float: 0, or -1 when it failed. */
CORVIDA_API int set_ctrl(Controller* controller, const char* name, int64_t value, void* camera);
/* Closes the interpreter and frees the controller; the registered array is
 * not touched. Script finalizers that run while the interpreter closes reach
 * no camera. */
CORVIDA_API void deinit_controller(Controller* controller);

/* ---- What control scripts may do ------------------------------------
 *
 * Configuration files travel (board makers publish them, users download
 * them), and their scripts run inside every program that sets a control. So
 * the script host opens Lua's standard libraries and then takes away what
 * reaches outside the camera: io, package, require, dofile, loadfile, debug,
 * string.dump, the loading of binary chunks (load takes text only), __gc
 * metamethods (setmetatable refuses them: Lua runs finalizers where no budget
 * can stop them), and every function of os except os.time, os.clock, os.date
 * and os.difftime. print
 * writes to the library's log (level info). The pattern functions
 * (string.find, match, gmatch, gsub) behave as in Lua but are bounded by the
 * budget below.
 *
 * Every call into a script (a script's load at registration, a control's
 * function) has a budget of instructions, of wall time and, for the whole
 * interpreter, of memory. A call over budget ends with a Lua error whose text
 * names the control and the budget; the camera stays usable and the next call
 * starts with a full budget. */

/* Default budget: far above what a control script needs (a few register
 * writes take some thousand instructions). */
#define CORVIDA_SCRIPT_DEFAULT_INSTRUCTIONS 50000000u
#define CORVIDA_SCRIPT_DEFAULT_MEMORY_BYTES (64u * 1024u * 1024u)
#define CORVIDA_SCRIPT_DEFAULT_MILLISECONDS 5000u

/* Flag of CorvidaScriptLimits: the scripts get Lua's standard libraries
 * whole (os.execute, io, require, ...). Only for files the application
 * trusts as it trusts its own code; the budget still applies. */
#define CORVIDA_SCRIPT_FULL_LIBRARIES 0x1u

/* A control script ran out of its budget of instructions, memory or time. */
#define CORVIDA_SCRIPT_BUDGET_ERROR 0xFFB1
/* A control script was stopped by Corvida_interruptScripts. */
#define CORVIDA_SCRIPT_INTERRUPTED 0xFFB2

/* Limits of the script host. A limit of 0 means none. */
typedef struct CorvidaScriptLimits {
    uint32_t flags;            /* CORVIDA_SCRIPT_FULL_LIBRARIES or 0 */
    uint32_t max_milliseconds; /* wall time of one call */
    uint64_t max_instructions; /* Lua instructions (and pattern-matching steps) of one call */
    uint64_t max_memory_bytes; /* memory of the interpreter, scripts' data included */
} CorvidaScriptLimits;

/* The limits of a controller's interpreter, and changes to them. Libraries
 * taken away are given back by CORVIDA_SCRIPT_FULL_LIBRARIES, and taken away
 * again without it; set them before registering controls. Results: 0, or -1
 * for a null argument. */
CORVIDA_API int get_script_limits(const Controller* controller, CorvidaScriptLimits* limits);
CORVIDA_API int set_script_limits(Controller* controller, const CorvidaScriptLimits* limits);

/* The same for the controller of a camera. Results: USB_CAMERA_OK, or
 * USB_CAMERA_CONFIG_INVALID_ERROR for a null argument. */
CORVIDA_API int Corvida_getScriptLimits(void* handle, CorvidaScriptLimits* limits);
CORVIDA_API int Corvida_setScriptLimits(void* handle, const CorvidaScriptLimits* limits);

/* The limits that every interpreter made from now on starts with (cameras
 * opened later, init_lua, init_controller). The controls of a camera opened
 * from a configuration file are registered at open, so a program that trusts
 * its files sets this before opening. Call it before other threads use the
 * library. Results: 0, or -1 for a null argument. */
CORVIDA_API int Corvida_getDefaultScriptLimits(CorvidaScriptLimits* limits);
CORVIDA_API int Corvida_setDefaultScriptLimits(const CorvidaScriptLimits* limits);

/* Ends every control script that is running now, in any camera, at its next
 * check (within about a thousand instructions, or when the binding it is in
 * returns): its call fails with CORVIDA_SCRIPT_INTERRUPTED. Safe to call from
 * a signal handler, and from any thread. */
CORVIDA_API void Corvida_interruptScripts(void);

/* A flag of the application's (set by its signal handler, say): while it is
 * not 0, every control script ends at its next check, also one that starts
 * after the flag was set, with CORVIDA_SCRIPT_INTERRUPTED. So a signal that
 * comes just before a script starts is not missed. NULL removes it. The flag
 * must stay valid until it is removed. */
CORVIDA_API void Corvida_setScriptInterruptFlag(const volatile sig_atomic_t* flag);

/* Interrupts also end the long waits of the SDK (a bring-up's DELAY items,
 * say), and an application's own: take a mark when the work begins, and
 * Corvida_interruptedSince(mark) is 1 once Corvida_interruptScripts was
 * called after it, or while the interrupt flag is set, else 0. */
CORVIDA_API unsigned Corvida_interruptMark(void);
CORVIDA_API int Corvida_interruptedSince(unsigned mark);

/* Sleeps milliseconds, or less when an interrupt comes after mark (it is
 * seen within about 10 ms): 0 after the whole time, else
 * CORVIDA_SCRIPT_INTERRUPTED. */
CORVIDA_API int Corvida_sleepUnlessInterrupted(uint32_t milliseconds, unsigned mark);

/* Why the latest failed call into a camera's scripts failed:
 * CORVIDA_SCRIPT_BUDGET_ERROR or CORVIDA_SCRIPT_INTERRUPTED, with the text
 * that was logged, or 0 when the latest call succeeded or failed by an error
 * of the script itself. text may be null. */
CORVIDA_API int Corvida_getScriptOutcome(void* handle, char* text, size_t size);

/* Severity of a problem found by Corvida_checkScript. */
#define CORVIDA_SCRIPT_PROBLEM_ERROR 1   /* the script does not compile */
#define CORVIDA_SCRIPT_PROBLEM_WARNING 2 /* it names something the script host takes away */

/* Receives one problem of a script: its line (counted from first_line), its
 * severity and a message. */
typedef void (*CorvidaScriptProblemFn)(int line, int severity, const char* message, void* user);

/* Checks a control script without running it: whether it compiles, and
 * which of the names that the script host takes away it uses (io,
 * os.execute, require, ...). first_line is the line of the script's first
 * line in its file; lines in the Lua compiler's texts are given in file
 * lines too. Returns the number of problems reported, or -1 for a null
 * script. Uses of those names are not errors where the application gives
 * the scripts the full libraries. */
CORVIDA_API int Corvida_checkScript(const char* code, int first_line, CorvidaScriptProblemFn report, void* user);

/* Receives one finding of Corvida_tryScripts: the control's index in the
 * array, the outcome (CORVIDA_SCRIPT_BUDGET_ERROR, CORVIDA_SCRIPT_INTERRUPTED,
 * or 0 when the script failed by itself while it loaded) and the text a
 * camera would log, which names the control and the call. */
typedef void (*CorvidaScriptTrialFn)(uint32_t control, int outcome, const char* text, void* user);

/* Runs the scripts of controls as a camera's script host would, under the
 * default limits, but with no camera behind them (register and vendor
 * requests reach nothing and return 0): every script's top level in order,
 * then each control's function with its DEF value (clamped to its limits).
 * The scripts get the restricted libraries even where the defaults give
 * the full ones (a check must not reach files or the shell).
 * Reports each script whose loading fails, and each call a budget or an
 * interrupt stops; a function that fails by itself without a board is not
 * reported, since a board may answer otherwise. A script that loops only on
 * what a board answers is not found either. Each stopped call takes its
 * budget (5 s of wall time by default). Result: the number of findings, or
 * -1 when no script host can be made. */
CORVIDA_API int Corvida_tryScripts(const Control* controls, uint32_t count, CorvidaScriptTrialFn report, void* user);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_CONTROLLER_H */
