/* Includes both public headers in a C99 translation unit and takes the
 * address of every entry point, so that the build fails when a declaration
 * is not valid C or a symbol is missing from the libraries. Running it only
 * checks that it links and loads. */
#include <stdio.h>

#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/config_parser.h"
#include "corvida/corvida.h"
#include "corvida/doctor.h"
#include "corvida/frame_rate.h"
#include "corvida/group.h"
#include "corvida/log.h"
#include "corvida/pixel_layout.h"
#include "corvida/time_base.h"

/* Checks the libraries' C interface from plain C: the program gathers the functions' addresses in
   one table, looks for a null among them, tries the status macro on sample values and ends with
   the close of a null handle. The functions have many different signatures, so each address is
   cast to this one pointer type to fit the same array. Calling through a type that doesn't match
   the function is undefined in C, so the table is only compared with NULL and no entry is ever
   called through it. */
typedef void (*any_fn)(void);

/* The exit code is the result of the run. A null entry or a wrong macro answer returns 1 at once,
   so the later checks run only when the earlier ones pass; otherwise the value of the final close
   call becomes the exit code. That call is the only library function main runs, so no camera is
   opened here. */
int main(void)
{
    /* A name that no header declares stops the compile, and a declared function without a
       definition stops the link, both before this loop can run. The casts drop the parameter and
       return types, so a changed signature still compiles here. A new entry point is covered only
       once it has its own line in this list. */
    any_fn entries[] = {
        (any_fn)Corvida_autoopen,
        (any_fn)Corvida_open,
        (any_fn)Corvida_close,
        (any_fn)Corvida_scan,
        (any_fn)Corvida_scan_old,
        (any_fn)Corvida_beginCaptureImage,
        (any_fn)Corvida_endCaptureImage,
        (any_fn)Corvida_shot,
        (any_fn)Corvida_captureImage,
        (any_fn)Corvida_readImage,
        (any_fn)Corvida_del,
        (any_fn)Corvida_flush,
        (any_fn)Corvida_availableImage,
        (any_fn)Corvida_writeSensorReg,
        (any_fn)Corvida_readSensorReg,
        (any_fn)Corvida_getSensorCfg,
        (any_fn)Corvida_writeReg_8_8,
        (any_fn)Corvida_readReg_8_8,
        (any_fn)Corvida_writeReg_8_16,
        (any_fn)Corvida_readReg_8_16,
        (any_fn)Corvida_writeReg_16_8,
        (any_fn)Corvida_readReg_16_8,
        (any_fn)Corvida_writeReg_16_16,
        (any_fn)Corvida_readReg_16_16,
        (any_fn)Corvida_writeReg_16_32,
        (any_fn)Corvida_readReg_16_32,
        (any_fn)Corvida_VRCMD,
        (any_fn)Corvida_enableForceRead,
        (any_fn)Corvida_disableForceRead,
        (any_fn)Corvida_setboardConfig,
        (any_fn)Corvida_getboardConfig,
        (any_fn)Corvida_readUserData,
        (any_fn)Corvida_writeUserData,
        (any_fn)Corvida_getSingleFrame,
        (any_fn)Corvida_softTrigger,
        (any_fn)Corvida_setMode,
        (any_fn)Corvida_isFrameReady,
        (any_fn)Corvida_getUsbType,
        (any_fn)Corvida_registerCtrls,
        (any_fn)Corvida_setCtrl,
        (any_fn)Corvida_setCamCfg,
        (any_fn)init_lua,
        (any_fn)init_controller,
        (any_fn)register_ctrls,
        (any_fn)set_ctrl,
        (any_fn)deinit_controller,
        (any_fn)get_script_limits,
        (any_fn)set_script_limits,
        (any_fn)Corvida_getScriptLimits,
        (any_fn)Corvida_setScriptLimits,
        (any_fn)Corvida_getDefaultScriptLimits,
        (any_fn)Corvida_setDefaultScriptLimits,
        (any_fn)Corvida_interruptScripts,
        (any_fn)Corvida_setScriptInterruptFlag,
        (any_fn)Corvida_interruptMark,
        (any_fn)Corvida_interruptedSince,
        (any_fn)Corvida_sleepUnlessInterrupted,
        (any_fn)Corvida_getScriptOutcome,
        (any_fn)Corvida_checkScript,
        (any_fn)Corvida_tryScripts,
        (any_fn)Corvida_statusName,
        (any_fn)Corvida_version,
        (any_fn)Corvida_cfgFromConfig,
        (any_fn)Corvida_checkConfig,
        (any_fn)Corvida_checkConfigWarnings,
        (any_fn)Corvida_checkCameraExtras,
        (any_fn)Corvida_applyConfig,
        (any_fn)Corvida_openConfigFile,
        (any_fn)Corvida_openConfigFileBySerial,
        (any_fn)Corvida_openConfigFileEx,
        (any_fn)Corvida_getConfig,
        (any_fn)Corvida_setCtrlByName,
        (any_fn)Corvida_getControls,
        (any_fn)Corvida_statusText,
        (any_fn)Corvida_sectionLabel,
        (any_fn)Corvida_setLogHandler,
        (any_fn)Corvida_setLogLevel,
        (any_fn)Corvida_getLogLevel,
        (any_fn)Corvida_getLastUsbError,
        (any_fn)corvida_parse_config_lines,
        (any_fn)corvida_free_config_lines,
        (any_fn)Corvida_getStats,
        (any_fn)Corvida_resetStats,
        (any_fn)Corvida_timestampToRealtimeNs,
        (any_fn)Corvida_getFrameCounter,
        (any_fn)Corvida_waitFrame,
        (any_fn)Corvida_waitQueuedFrame,
        (any_fn)Corvida_getFrameMismatch,
        (any_fn)Corvida_listBoards,
        (any_fn)Corvida_registerHotplug,
        (any_fn)Corvida_deregisterHotplug,
        (any_fn)Corvida_findConfigFile,
        (any_fn)Corvida_configSearchPath,
        (any_fn)Corvida_getClockModel,
        (any_fn)Corvida_frameHostTimeNs,
        (any_fn)Corvida_peekImage,
        (any_fn)Corvida_groupOpen,
        (any_fn)Corvida_groupClose,
        (any_fn)Corvida_groupSize,
        (any_fn)Corvida_groupCamera,
        (any_fn)Corvida_groupCameraName,
        (any_fn)Corvida_groupStart,
        (any_fn)Corvida_groupStop,
        (any_fn)Corvida_groupSetTriggerMode,
        (any_fn)Corvida_groupTrigger,
        (any_fn)Corvida_groupNextSet,
        (any_fn)Corvida_groupReleaseSet,
        (any_fn)Corvida_groupGetStats,
        (any_fn)Corvida_groupGetCameraStats,
        (any_fn)Corvida_findBoardConfig,
        (any_fn)Corvida_doctorRun,
        (any_fn)Corvida_doctorVerdict,
        (any_fn)Corvida_doctorFindingCount,
        (any_fn)Corvida_doctorFinding,
        (any_fn)Corvida_doctorFormat,
        (any_fn)Corvida_doctorFree,
        (any_fn)Corvida_transferRingBytes,
        (any_fn)corvida_parse_camera_extras,
        (any_fn)corvida_config_file_kind,
        (any_fn)Corvida_setPixelLayout,
        (any_fn)Corvida_getPixelLayout,
        (any_fn)Corvida_frameLayout,
        (any_fn)Corvida_setFrameRate,
        (any_fn)Corvida_getFrameRate,
        (any_fn)Corvida_describeLayout,
        (any_fn)corvida_layout_from_name,
        (any_fn)Corvida_takeFrame,
        (any_fn)Corvida_returnFrame,
        (any_fn)Corvida_rateSample,
        (any_fn)Corvida_chooseFrameRate,
    };
    size_t i;
    /* The bound comes from the array itself, so adding or removing a line above needs no count to
       be kept in step. */
    for (i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        if (entries[i] == NULL) {
            /* The number is the zero-based position in the table: entry 2 is Corvida_close, the
               third line. The cast makes the argument match %u, since size_t can be wider than
               unsigned. */
            fprintf(stderr, "entry %u unresolved\n", (unsigned)i);
            /* Stops at the first null, so later ones are not reported in the same run. */
            return 1;
        }
    }
    /* Counts and statuses told apart in C as well. */
    if (CORVIDA_IS_STATUS(USB_CAMERA_OK) || CORVIDA_IS_STATUS(5) || !CORVIDA_IS_STATUS(USB_CAMERA_USB_ERROR) ||
        !CORVIDA_IS_STATUS(USB_CAMERA_STREAM_STOPPED_ERROR) || !CORVIDA_IS_STATUS(-1)) {
        /* One message stands for all five samples: 0 (USB_CAMERA_OK) and a small count such as 5
           must not read as statuses, while the two error codes and -1 must. The || chain stops at
           the first wrong answer, and the text doesn't tell which one it was. */
        fprintf(stderr, "CORVIDA_IS_STATUS is wrong\n");
        /* The same exit code as for a null entry, so only the text on stderr tells the two
           failures apart. */
        return 1;
    }
    /* The close of a null handle is a no-op that returns 0. */
    return Corvida_close(NULL);
}
