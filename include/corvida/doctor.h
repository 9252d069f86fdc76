/* Can this host carry its boards? A check before streaming, shared by the
 * `corvida doctor` command, the Python module and `corvida serve`
 * (libcorvida_bringup).
 *
 * For every camera board on the bus, and the configuration each would
 * stream, it judges:
 *   - access: can this user open the board (else the udev rule that allows it);
 *   - link: the negotiated speed against what the board supports (a USB 3
 *     board on a USB 2 link), the host controller and port it hangs on;
 *   - bandwidth: the configuration's bytes per second at its FRAME_RATE,
 *     summed per USB bus of each host controller against that link's
 *     practical budget;
 *   - memory: the transfer-ring bytes every configured camera pins
 *     (Corvida_transferRingBytes), summed, against the kernel's usbfs
 *     memory limit (/sys/module/usbcore/parameters/usbfs_memory_mb);
 *   - the SDK: its version, the configuration search path and which file
 *     each board gets, and a recording folder when one is given.
 * Each finding has a verdict; the report's verdict is the worst of them.
 *
 *   CorvidaDoctorReport* report = NULL;
 *   Corvida_doctorRun(NULL, &report);
 *   size_t length = Corvida_doctorFormat(report, CORVIDA_DOCTOR_FORMAT_TEXT, NULL, 0);
 *   char* text = malloc(length + 1);
 *   Corvida_doctorFormat(report, CORVIDA_DOCTOR_FORMAT_TEXT, text, length + 1);
 *   int verdict = Corvida_doctorVerdict(report); // 0 good, 1 warnings, 2 cannot stream
 *   Corvida_doctorFree(report);
 */
#ifndef CORVIDA_DOCTOR_H
#define CORVIDA_DOCTOR_H

#include <stddef.h>
#include <stdint.h>

#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Verdicts, in order of weight (also the exit status of `corvida doctor`). */
#define CORVIDA_DOCTOR_OK 0      /* nothing to do */
#define CORVIDA_DOCTOR_WARNING 1 /* it may work, or work worse than it could; the fix says how to do better */
#define CORVIDA_DOCTOR_FAIL 2    /* a board cannot stream as configured */

/* Formats of Corvida_doctorFormat. */
#define CORVIDA_DOCTOR_FORMAT_TEXT 0 /* a line per finding: "ok|warning|FAIL  area  subject: text", fixes indented */
#define CORVIDA_DOCTOR_FORMAT_JSON 1 /* one JSON object: verdict, findings, boards, controllers (docs/tool.md) */

/* One judged fact. */
typedef struct CorvidaDoctorFinding {
    int32_t verdict; /* CORVIDA_DOCTOR_* */
    /* "access", "link", "bandwidth", "memory", "config", "sdk" or "record". */
    char area[16];
    /* What it is about: "board 0 (1-2.4, VB00000000000001)", "controller
     * 0000:00:14.0 bus 1", "host". */
    char subject[96];
    char text[384]; /* what was found, with its numbers */
    char fix[384];  /* what to do about it; "" when nothing */
} CorvidaDoctorFinding;

/* What to check. Zero-fill it, or pass NULL for the defaults. */
typedef struct CorvidaDoctorOptions {
    uint32_t size; /* sizeof(CorvidaDoctorOptions); new fields are only ever appended */
    /* Configuration files the boards will stream with. None: each board
     * gets the file the configuration search finds for it. One: every
     * board streams it (as a camera group does). Several: board i (as
     * Corvida_open counts them) gets file i; boards beyond the list use the
     * search. */
    const char* const* config_files;
    uint32_t config_count;
    /* A folder recordings will be written to (checked for being a folder
     * this user may write, and its free space); NULL: not checked. */
    const char* record_dir;
} CorvidaDoctorOptions;

/* The findings of one run and the facts behind them (opaque). */
typedef struct CorvidaDoctorReport CorvidaDoctorReport;

/* Lists the boards (opening each for a moment, as Corvida_listBoards),
 * reads the configurations and the kernel's limits, and judges them into a
 * new *report, freed with Corvida_doctorFree. Run it while the boards are
 * not streaming. Result: 0 (the verdicts are in the report, also when no
 * board is attached), USB_CAMERA_CONFIG_INVALID_ERROR for a null report or
 * an options size below the first version's, USB_CAMERA_OUT_OF_MEMORY_ERROR. */
CORVIDA_API int Corvida_doctorRun(const CorvidaDoctorOptions* options, CorvidaDoctorReport** report);

/* The worst verdict of the report (CORVIDA_DOCTOR_*); CORVIDA_DOCTOR_FAIL for NULL. */
CORVIDA_API int Corvida_doctorVerdict(const CorvidaDoctorReport* report);

/* The findings, in the order of the text form. */
CORVIDA_API uint32_t Corvida_doctorFindingCount(const CorvidaDoctorReport* report);
/* Finding index, valid until Corvida_doctorFree; NULL past the end. */
CORVIDA_API const CorvidaDoctorFinding* Corvida_doctorFinding(const CorvidaDoctorReport* report, uint32_t index);

/* Writes the report as text or JSON (CORVIDA_DOCTOR_FORMAT_*) into out
 * (size bytes, always terminated when size > 0; out may be NULL with size
 * 0 to measure). Result: the length of the whole form without its
 * terminator (out was cut when it is size or more); 0 for a null report or
 * an unknown format. */
CORVIDA_API size_t Corvida_doctorFormat(const CorvidaDoctorReport* report, int format, char* out, size_t size);

/* Frees a report of Corvida_doctorRun (NULL is ignored). */
CORVIDA_API void Corvida_doctorFree(CorvidaDoctorReport* report);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_DOCTOR_H */
