#!/bin/sh
# Checks the dynamic symbol tables of both libraries: every entry point and
# control-script function is exported under its expected name, nothing of the
# internals leaks out except the two classes, and the parser needs only libc.
set -eu
lib="$1"
parser="$2"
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
    Corvida_registerCtrls Corvida_setCtrl Corvida_setCamCfg \
    Corvida_cfgFromConfig Corvida_checkConfig Corvida_applyConfig Corvida_openConfigFile \
    Corvida_openConfigFileBySerial Corvida_openConfigFileEx Corvida_getConfig Corvida_setCtrlByName \
    Corvida_getControls Corvida_findConfigControl Corvida_statusText Corvida_sectionLabel Corvida_setLogHandler Corvida_setLogLevel \
    Corvida_getLogLevel Corvida_getLastUsbError Corvida_getStats Corvida_resetStats Corvida_timestampToRealtimeNs Corvida_getFrameCounter \
    Corvida_getScriptLimits Corvida_setScriptLimits Corvida_getDefaultScriptLimits \
    Corvida_setDefaultScriptLimits Corvida_interruptScripts Corvida_getScriptOutcome Corvida_checkScript \
    init_lua init_controller register_ctrls set_ctrl deinit_controller get_script_limits set_script_limits \
    _Z16Corvida_scan_oldPjt _Z12Corvida_shotPv _Z13Corvida_VRCMDPvhhttjPhPj; do
    expect "$name"
done

# Everything else exported must belong to the two classes, their records, or
# the small set of helpers declared in the public header.
unexpected=$(printf '%s\n' "$defined" | grep -v -e '^Corvida_' -e 'UsbCameraLib' -e 'USB2DriverInfo' \
    -e 'CorvidaDeviceInfo' -e '^_Z1[0-9]Corvida_' -e '^init_lua$' -e '^init_controller$' \
    -e '^register_ctrls$' -e '^set_ctrl$' -e '^deinit_controller$' -e '^get_script_limits$' \
    -e '^set_script_limits$' -e '^_init$' -e '^_fini$' \
    -e '^_edata$' -e '^_end$' -e '^__bss_start$' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected exports:"
    printf '%s\n' "$unexpected" | c++filt
    status=1
fi

needed=$("$readelf" -d "$parser" | awk '/NEEDED/ {print $5}' | tr -d '[]')
for lib_needed in $needed; do
    case "$lib_needed" in
    libc.so.*) ;;
    libasan.so.* | libubsan.so.* | libtsan.so.*) ;; # sanitizer builds
    *)
        echo "config parser needs $lib_needed"
        status=1
        ;;
    esac
done

[ "$status" -eq 0 ] && echo "exports ok"
exit "$status"
