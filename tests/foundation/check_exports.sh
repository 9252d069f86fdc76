#!/bin/sh
# Checks the dynamic symbol tables and dependencies of the libraries: every
# entry point and control-script function is exported under its expected
# name by the library it belongs to, nothing of the internals leaks out
# except the two classes, the camera library links only libusb and Lua
# (and the C and C++ runtimes), the parser only libc, and only the bring-up
# library links the two.
set -eu
set -f # the library patterns below are for case, not file names
lib="$1"
parser="$2"
bringup="$3"
image="$4"
group="$5"
record="$6"
# The build passes its own binutils, which read cross-built libraries too.
nm="${NM:-nm}"
readelf="${READELF:-readelf}"
status=0

defined=$("$nm" -D --defined-only "$lib" | awk '{print $3}')

expect() {
    if ! printf '%s\n' "$defined" | grep -qx "$1"; then
        echo "missing export: $1"
        status=1
    fi
}

for name in Corvida_autoopen Corvida_open Corvida_close Corvida_scan Corvida_beginCaptureImage \
    Corvida_endCaptureImage Corvida_captureImage Corvida_readImage Corvida_del Corvida_flush \
    Corvida_availableImage Corvida_writeSensorReg Corvida_readSensorReg Corvida_getSensorCfg \
    Corvida_writeReg_8_8 Corvida_readReg_8_8 Corvida_writeReg_8_16 Corvida_readReg_8_16 \
    Corvida_writeReg_16_8 Corvida_readReg_16_8 Corvida_writeReg_16_16 Corvida_readReg_16_16 \
    Corvida_writeReg_16_32 Corvida_readReg_16_32 Corvida_enableForceRead Corvida_disableForceRead \
    Corvida_setboardConfig Corvida_getboardConfig Corvida_readUserData Corvida_writeUserData \
    Corvida_getSingleFrame Corvida_softTrigger Corvida_setMode Corvida_isFrameReady Corvida_getUsbType \
    Corvida_registerCtrls Corvida_setCtrl Corvida_setCamCfg Corvida_getControls Corvida_statusName \
    Corvida_statusText Corvida_setLogHandler Corvida_setLogLevel Corvida_getLogLevel Corvida_logMessage \
    Corvida_getLastUsbError Corvida_attachData Corvida_attachedData Corvida_getStats Corvida_resetStats \
    Corvida_timestampToRealtimeNs Corvida_getFrameCounter Corvida_frameWrongLength Corvida_waitFrame \
    Corvida_waitQueuedFrame \
    Corvida_getFrameMismatch Corvida_streamEndText Corvida_registerWidths Corvida_writeRegister Corvida_readRegister \
    Corvida_getClockModel Corvida_frameHostTimeNs Corvida_peekImage \
    Corvida_listBoards Corvida_listAllBoards Corvida_freeBoards Corvida_registerHotplug Corvida_deregisterHotplug Corvida_setPixelLayout \
    Corvida_getPixelLayout Corvida_frameLayout Corvida_setFrameRate Corvida_getFrameRate Corvida_describeLayout \
    Corvida_takeFrame Corvida_returnFrame Corvida_rateSample Corvida_chooseFrameRate \
    Corvida_getScriptLimits Corvida_setScriptLimits Corvida_getDefaultScriptLimits \
    Corvida_setDefaultScriptLimits Corvida_interruptScripts Corvida_setScriptInterruptFlag Corvida_getScriptOutcome Corvida_checkScript \
    Corvida_interruptMark Corvida_interruptedSince Corvida_sleepUnlessInterrupted Corvida_tryScripts \
    init_lua init_controller register_ctrls set_ctrl deinit_controller get_script_limits set_script_limits \
    _Z16Corvida_scan_oldPjt _Z12Corvida_shotPv _Z13Corvida_VRCMDPvhhttjPhPj; do
    expect "$name"
done

# Everything else exported is named by the library's allow-list
# (src/camera/exports.map): the two classes' members exactly as listed there,
# and the unprefixed script-host names, which only corvida/controller.h may
# declare. Demangled names compare with "long long" read as "long", so that
# 32-bit and 64-bit builds check against the one list.
here=$(cd "$(dirname "$0")" && pwd)
map="$here/../../src/camera/exports.map"
include="$here/../../include/corvida"
listed=$(sed -n 's/^ *"\(.*\)";$/\1/p' "$map" | sed 's/long long/long/g' | sort -u)
exported=$(printf '%s\n' "$defined" | grep -v -e '^Corvida_' -e '^_init$' -e '^_fini$' -e '^_edata$' -e '^_end$' \
    -e '^__bss_start$' | c++filt | sed 's/long long/long/g' | sort -u)
unprefixed=$(grep -ho 'CORVIDA_API [^;(]*(' "$include"/controller.h | sed 's/.*[ *]\([A-Za-z_0-9]*\)($/\1/' |
    grep -v -e '^Corvida_' -e '^corvida_' | sort -u)
allowed=$(printf '%s\n%s\n' "$listed" "$unprefixed" | sort -u)
unexpected=$(printf '%s\n' "$exported" | grep -vxF "$allowed" || true)
if [ -n "$unexpected" ]; then
    echo "exports not on the allow-list:"
    printf '%s\n' "$unexpected"
    status=1
fi
# Each listed member is exported (the "long" twin of the other width aside,
# which the normalisation above folds in).
unlisted=$(printf '%s\n' "$allowed" | grep -vxF "$exported" || true)
if [ -n "$unlisted" ]; then
    echo "listed but not exported:"
    printf '%s\n' "$unlisted"
    status=1
fi
# Unprefixed names stay fenced in corvida/controller.h.
set +f
headers=$(ls "$include"/*.h "$include"/*.hpp)
set -f
for header in $headers; do
    [ "$header" = "$include/controller.h" ] && continue
    others=$(grep -ho 'CORVIDA_API [^;(]*(' "$header" | sed 's/.*[ *]\([A-Za-z_0-9]*\)($/\1/' |
        grep -v -e '^Corvida_' -e '^corvida_' -e '^__attribute__$' || true)
    if [ -n "$others" ]; then
        echo "$(basename "$header") declares unprefixed names: $others"
        status=1
    fi
done

# Weak symbols are the C++ runtime's template instantiations (std::string in
# a Debug build), not the library's own.
bringup_defined=$("$nm" -D --defined-only "$bringup" | awk '$2 != "W" && $2 != "V" && $2 != "u" {print $3}')
for name in Corvida_cfgFromConfig Corvida_checkConfig Corvida_checkConfigWarnings Corvida_checkCameraExtras Corvida_applyConfig Corvida_openConfigFile \
    Corvida_openConfigFileBySerial Corvida_openConfigFileEx Corvida_getConfig Corvida_setCtrlByName \
    Corvida_findConfigControl Corvida_sectionLabel Corvida_findConfigFile Corvida_configSearchPath \
    Corvida_findBoardConfig Corvida_describeItem Corvida_openConfigFileWaiting Corvida_waitForBoard; do
    if ! printf '%s\n' "$bringup_defined" | grep -qx "$name"; then
        echo "missing bring-up export: $name"
        status=1
    fi
done
unexpected=$(printf '%s\n' "$bringup_defined" | grep -v -e '^Corvida_' -e '^_init$' -e '^_fini$' \
    -e '^_edata$' -e '^_end$' -e '^__bss_start$' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected bring-up exports:"
    printf '%s\n' "$unexpected" | c++filt
    status=1
fi

group_defined=$("$nm" -D --defined-only "$group" | awk '{print $3}')
for name in Corvida_groupOpen Corvida_groupClose Corvida_groupSize Corvida_groupCamera Corvida_groupCameraName \
    Corvida_groupStart Corvida_groupStop Corvida_groupSetTriggerMode Corvida_groupTrigger Corvida_groupNextSet \
    Corvida_groupReleaseSet Corvida_groupGetStats Corvida_groupGetCameraStats; do
    if ! printf '%s\n' "$group_defined" | grep -qx "$name"; then
        echo "missing group export: $name"
        status=1
    fi
done
unexpected=$(printf '%s\n' "$group_defined" | grep -v -e '^Corvida_group' -e '^_init$' -e '^_fini$' \
    -e '^_edata$' -e '^_end$' -e '^__bss_start$' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected group exports:"
    printf '%s\n' "$unexpected" | c++filt
    status=1
fi

# The image and recording libraries: their C entry points only (no C++
# runtime templates).
for pair in "image:$image" "recording:$record"; do
    what=${pair%%:*}
    file=${pair#*:}
    unexpected=$("$nm" -D --defined-only "$file" | awk '{print $3}' | grep -v -e '^Corvida_' -e '^_init$' -e '^_fini$' \
        -e '^_edata$' -e '^_end$' -e '^__bss_start$' || true)
    if [ -n "$unexpected" ]; then
        echo "unexpected $what exports:"
        printf '%s\n' "$unexpected" | c++filt
        status=1
    fi
done
for name in Corvida_saveFrame Corvida_writeFrame Corvida_imageExtension; do
    "$nm" -D --defined-only "$image" | awk '{print $3}' | grep -qx "$name" || { echo "missing image export: $name"; status=1; }
done
for name in Corvida_recorderCreate Corvida_recorderAddFrame Corvida_recorderClose Corvida_recordingOpen \
    Corvida_recordingFrame Corvida_recordingFrameLayout Corvida_recordingSummary Corvida_recordingClose; do
    "$nm" -D --defined-only "$record" | awk '{print $3}' | grep -qx "$name" || { echo "missing recording export: $name"; status=1; }
done

# needs LIBRARY WHAT ALLOWED...: every DT_NEEDED entry of LIBRARY matches
# one of the ALLOWED patterns (or a sanitizer runtime).
needs() {
    file="$1"
    what="$2"
    shift 2
    for lib_needed in $("$readelf" -d "$file" | awk '/NEEDED/ {print $5}' | tr -d '[]'); do
        allowed=0
        for pattern in "$@" 'libasan.so.*' 'libubsan.so.*' 'libtsan.so.*'; do
            # shellcheck disable=SC2254
            case "$lib_needed" in $pattern) allowed=1 ;; esac
        done
        if [ "$allowed" -eq 0 ]; then
            echo "$what needs $lib_needed"
            status=1
        fi
    done
}
runtime='libc.so.* libm.so.* libstdc++.so.* libgcc_s.so.* ld-linux*'
# shellcheck disable=SC2086
needs "$lib" "the camera library" 'libusb-1.0.so.*' 'liblua5.4.so.*' $runtime
needs "$parser" "the config parser" 'libc.so.*'
# shellcheck disable=SC2086
needs "$bringup" "the bring-up library" 'libCorvidaLib.so.*' 'libcorvida_config_parser.so.*' $runtime
# shellcheck disable=SC2086
needs "$image" "the image library" 'libpng16.so.*' $runtime
# shellcheck disable=SC2086
# shellcheck disable=SC2086
needs "$record" "the recording library" 'libCorvidaLib.so.*' 'libz.so.*' $runtime
# shellcheck disable=SC2086
needs "$group" "the group library" 'libcorvida_bringup.so.*' 'libCorvidaLib.so.*' 'libcorvida_config_parser.so.*' \
    $runtime
for wanted in libCorvidaLib.so libcorvida_config_parser.so; do
    if ! "$readelf" -d "$bringup" | grep NEEDED | grep -q "$wanted"; then
        echo "the bring-up library does not link $wanted"
        status=1
    fi
done

[ "$status" -eq 0 ] && echo "exports ok"
exit "$status"
