// C entry points: each one manages the life of a camera object or forwards
// one call to one operation of the UsbCameraLib interface.
#include <libusb.h>
#include <new>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/log.h"

namespace {

// Casts in two steps: the void* goes back to VxUsbCameraLib*, the type createInto stored, and then
// converts to the interface. Casting straight to UsbCameraLib* would skip any pointer adjustment
// between the two. The handle is not tested, so entries that use this helper need a live, non-null
// one.
UsbCameraLib* camera(void* handle) { return static_cast<VxUsbCameraLib*>(handle); }

// The open entries store the object before anything can fail, so that the
// caller always has something to hand to Corvida_close.
VxUsbCameraLib* createInto(void** handle)
{
    auto* object = new (std::nothrow) VxUsbCameraLib();
    // A failed allocation stores null here, which Corvida_close accepts, so the caller can clean
    // up the same way in either case.
    if (handle != nullptr)
        *handle = object;
    return object;
}

} // namespace

extern "C" {

const char* Corvida_version(void) { return CORVIDA_VERSION_STRING; }

int Corvida_autoopen(void** handle, CorvidaCfg* cfg)
{
    VxUsbCameraLib* object = createInto(handle);
    if (object == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    // A failed open does not delete the object. Its status is returned while *handle stays set, so
    // that the caller can still ask for the last libusb error before closing.
    return static_cast<UsbCameraLib*>(object)->open(cfg);
}

int Corvida_open(void** handle, CorvidaCfg* cfg, uint32_t index)
{
    VxUsbCameraLib* object = createInto(handle);
    if (object == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    return static_cast<UsbCameraLib*>(object)->open(cfg, index);
}

int Corvida_close(void* handle)
{
    if (handle == nullptr)
        return 0;
    auto* object = static_cast<VxUsbCameraLib*>(handle);
    // The camera is closed while the object is still whole; the destructor then frees buffers,
    // controller and attached data. The result of close() is dropped, so this entry returns 0 in
    // every case. Frames from Corvida_takeFrame may still be returned afterwards, because their
    // loan record outlives the camera.
    static_cast<UsbCameraLib*>(object)->close();
    delete object;
    return 0;
}

int Corvida_scan(CorvidaIndexinfo* list)
{
    // Scanning needs no handle from the caller: a temporary camera object does the work and is
    // deleted before the result is returned.
    auto* object = new (std::nothrow) VxUsbCameraLib();
    if (object == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    int result = static_cast<UsbCameraLib*>(object)->scan(list);
    delete object;
    return result;
}

int Corvida_beginCaptureImage(void* handle) { return camera(handle)->beginCapture(); }
int Corvida_endCaptureImage(void* handle) { return camera(handle)->endCapture(); }
int Corvida_captureImage(void* handle) { return camera(handle)->capture(); }
// The pointer is passed by reference for read() to fill, so frame itself must not be null. The
// frame stays in its queue slot until Corvida_del gives the slot up; takeFrame uses the same
// order, read() and then del().
int Corvida_readImage(void* handle, CorvidaOutData** frame) { return camera(handle)->read(*frame); }
int Corvida_del(void* handle) { return camera(handle)->del(); }
int Corvida_flush(void* handle) { return camera(handle)->flush(); }
int Corvida_availableImage(void* handle) { return camera(handle)->available(); }
void Corvida_enableForceRead(void* handle) { camera(handle)->enableForceRead(); }
void Corvida_disableForceRead(void* handle) { camera(handle)->disableForceRead(); }

int Corvida_writeSensorReg(void* handle, uint32_t reg, uint32_t value)
{
    return camera(handle)->writeSensorReg(reg, value);
}
int Corvida_readSensorReg(void* handle, uint32_t reg, uint32_t* value)
{
    return camera(handle)->readSensorReg(reg, value);
}
int Corvida_getSensorCfg(void* handle, CorvidaCfg* cfg) { return camera(handle)->getSensorCfg(cfg); }
// Resets the queue and reallocates all frame buffers when the configuration is accepted, so data
// pointers from Corvida_readImage must not be used across this call. Frames taken with
// Corvida_takeFrame own their buffers and are unaffected.
int Corvida_setCamCfg(void* handle, CorvidaCfg* cfg) { return camera(handle)->setCamCfg(cfg); }

// Generates a write and read pair for one width combination. The suffix is pasted into both the C
// name and the method name, so 8_16 makes Corvida_writeReg_8_16 call writeReg_8_16. Nothing here
// checks that a register or value fits its width; Corvida_writeRegister and Corvida_readRegister
// do that before calling these.
#define CORVIDA_REG_ENTRIES(suffix)                                                                                    \
    int Corvida_writeReg_##suffix(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t value)                    \
    {                                                                                                                  \
        return camera(handle)->writeReg_##suffix(i2c_address, reg, value);                                             \
    }                                                                                                                  \
    int Corvida_readReg_##suffix(void* handle, uint32_t i2c_address, uint32_t reg, uint32_t* value)                    \
    {                                                                                                                  \
        return camera(handle)->readReg_##suffix(i2c_address, reg, value);                                              \
    }
// The first number is the register address width and the second the value width. The mode table in
// register_access.cpp refers to these functions by name, so a combination removed here must go
// there too.
CORVIDA_REG_ENTRIES(8_8)
CORVIDA_REG_ENTRIES(8_16)
CORVIDA_REG_ENTRIES(16_8)
CORVIDA_REG_ENTRIES(16_16)
CORVIDA_REG_ENTRIES(16_32)
#undef CORVIDA_REG_ENTRIES

int Corvida_setboardConfig(void* handle, uint8_t request, uint16_t value, uint16_t index, uint32_t length,
                           uint8_t* buffer)
{
    // SendVRCommand needs somewhere to put the count, but this entry does not pass it on. A caller
    // that must know how many bytes moved uses Corvida_VRCMD.
    uint32_t transferred = 0;
    return camera(handle)->SendVRCommand(request, 0x00, value, index, length, buffer, &transferred);
}

int Corvida_getboardConfig(void* handle, uint8_t request, uint16_t value, uint16_t index, uint32_t length,
                           uint8_t* buffer)
{
    uint32_t transferred = 0;
    // Differs from Corvida_setboardConfig only in the direction byte: 0x80 reads from the board
    // into buffer, 0x00 writes buffer to it.
    return camera(handle)->SendVRCommand(request, 0x80, value, index, length, buffer, &transferred);
}

int Corvida_readUserData(void* handle, uint16_t address, uint8_t length, uint8_t* buffer)
{
    // The length is 8 bits wide, so one call covers at most 255 bytes; 300 bytes take two calls,
    // such as 255 and then 45 at address + 255.
    return camera(handle)->readUserData(address, length, buffer);
}
int Corvida_writeUserData(void* handle, uint16_t address, uint8_t length, uint8_t* buffer)
{
    return camera(handle)->writeUserData(address, length, buffer);
}

int Corvida_getSingleFrame(void* handle, CorvidaOutData** frame, int timeout)
{
    return camera(handle)->getSingleFrame(*frame, timeout);
}
int Corvida_softTrigger(void* handle) { return camera(handle)->softTrigger(); }
// A request refused because the board went away names the unplug.
static int triggerStatus(void* handle, int status)
{
    int usb_error = 0;
    // Only a failed request is looked up, so a success is never turned into an unplug by an error
    // code. With a nonzero status and a last error of LIBUSB_ERROR_NO_DEVICE the result is
    // USB_CAMERA_UNPLUGGED_ERROR; with LIBUSB_ERROR_TIMEOUT the original status passes through.
    if (status != 0 && Corvida_getLastUsbError(handle, &usb_error, nullptr, nullptr) == USB_CAMERA_OK &&
        usb_error == LIBUSB_ERROR_NO_DEVICE)
        return USB_CAMERA_UNPLUGGED_ERROR;
    return status;
}
int Corvida_armSoftTrigger(void* handle)
{
    // The request runs as an argument, hence before triggerStatus reads the last libusb error.
    return triggerStatus(handle, static_cast<VxUsbCameraLib*>(handle)->armSoftTrigger());
}
int Corvida_fireSoftTrigger(void* handle)
{
    return triggerStatus(handle, static_cast<VxUsbCameraLib*>(handle)->fireSoftTrigger());
}
int Corvida_setMode(void* handle, int mode) { return camera(handle)->setMode(mode); }
int Corvida_isFrameReady(void* handle) { return camera(handle)->isFrameReady(); }
int Corvida_getUsbType(void* handle, uint8_t* usb_type, uint8_t* usb_speed)
{
    return camera(handle)->getUsbType(usb_type, usb_speed);
}

int Corvida_getStats(void* handle, CorvidaStats* stats)
{
    // From here to Corvida_getFrameMismatch a null handle gives USB_CAMERA_CONFIG_INVALID_ERROR,
    // whereas Corvida_getControls and its neighbours answer USB_CAMERA_USB_ERROR.
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->getStats(stats);
}
int Corvida_resetStats(void* handle)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->resetStats();
}
int Corvida_timestampToRealtimeNs(void* handle, uint64_t timestamp, int64_t* realtime_ns)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->timestampToRealtimeNs(timestamp, realtime_ns);
}
int Corvida_getFrameCounter(void* handle, const CorvidaOutData* frame, uint32_t* counter)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->getFrameCounter(frame, counter);
}
int Corvida_frameWrongLength(void* handle, const CorvidaOutData* frame)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->frameWrongLength(frame);
}
int Corvida_waitFrame(void* handle, CorvidaOutData** frame, int timeout_ms)
{
    if (handle == nullptr) {
        // Clears the output even without a camera, so the caller never sees a stale frame pointer.
        if (frame != nullptr)
            *frame = nullptr;
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    }
    return static_cast<VxUsbCameraLib*>(handle)->waitFrame(frame, timeout_ms);
}
int Corvida_waitQueuedFrame(void* handle, CorvidaOutData** frame, int timeout_ms)
{
    // Checks frame before handle, so that *frame can be cleared on every path that follows.
    if (frame == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *frame = nullptr;
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->waitQueuedFrame(frame, timeout_ms);
}
int Corvida_getFrameMismatch(void* handle, CorvidaFrameMismatch* mismatch)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->getFrameMismatch(mismatch);
}

int Corvida_registerCtrls(void* handle, Control* controls, uint32_t count)
{
    return camera(handle)->registerCtrls(controls, count);
}
int Corvida_setCtrl(void* handle, const char* name, int64_t value)
{
    // The handle goes in twice: as the object to call and, unchanged, as the last argument.
    return camera(handle)->setCtrl(name, value, handle);
}

} // extern "C"

// Entry points with C++ linkage: their symbols encode the parameter types.
int Corvida_scan_old(unsigned int* list, unsigned short vendor_id)
{
    auto* object = new (std::nothrow) VxUsbCameraLib();
    if (object == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    int result = static_cast<UsbCameraLib*>(object)->scan(list, vendor_id);
    delete object;
    return result;
}

int Corvida_shot(void* handle) { return camera(handle)->shot(); }

int Corvida_VRCMD(void* handle, unsigned char request, unsigned char direction, unsigned short value,
                  unsigned short index, unsigned int length, unsigned char* buffer, unsigned int* transferred)
{
    // The caller chooses the direction and receives the transferred count, both of which the board
    // config entries settle themselves.
    return camera(handle)->SendVRCommand(request, direction, value, index, length, buffer, transferred);
}
