// Corvida camera object for C++ callers: the UsbCameraLib interface and its
// one implementation VxUsbCameraLib. C callers use the handle-based entry
// points of corvida.h, which forward to these operations.
//
// The object is created with new and destroyed as VxUsbCameraLib (the
// interface has no virtual destructor). Every open, successful or not, is
// followed by exactly one close() before the object is destroyed.
//
// The library exports both classes with the interface's operations and
// VxUsbCameraLib's constructor, destructor and the further members of the
// original interface (InitUsbContext, GetDeviceInfo, DecodeFrameUseMarker,
// syncTimer, InitController and the like). The members added since
// (armSoftTrigger, getBoardInfo, waitFrame, ...) are internal: a program
// reaches them through their C entry points, with the object as the camera
// handle (Corvida_waitFrame(camera, ...), say).
#ifndef CORVIDA_USBCAMERALIB_HPP
#define CORVIDA_USBCAMERALIB_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "corvida/boards.h"
#include "corvida/corvida.h"
#include "corvida/pixel_layout.h"
#include "corvida/time_base.h"

struct libusb_device_handle;
struct libusb_transfer;
namespace corvida {
struct ControlsAccess;
struct CameraExposure;
struct CameraUnits;
struct StreamStats;
} // namespace corvida
struct CorvidaFrameLoans;

// The open USB device of a camera object.
struct CORVIDA_API USB2DriverInfo {
    libusb_device_handle* handle; // none when no device is held
    uint8_t device_index;         // index passed to open; 0xFF while scanning
    int32_t reserved;             // 0 when opened, -1 while scanning
};

// What kind of board is open, rebuilt whenever camera parameters are set.
struct CORVIDA_API CorvidaDeviceInfo {
    uint8_t has_cpld;          // 1 when the CPLD answered the presence test
    uint32_t cpld_version;     // CPLD register 0
    uint32_t cpld_year;        // CPLD registers 5..7 (two-digit year, month,
    uint32_t cpld_month;       // day) when cpld_version > 0x22, else 0
    uint32_t cpld_day;         // CPLD build day, see cpld_year
    uint32_t firmware_version; // major << 8 | minor; 0 when unknown
    uint32_t usb_type;         // board generation 1..3
    uint32_t usb_speed;        // 2 = USB 2 link, 3 = USB 3 link
    uint32_t vendor_id;        // USB idVendor of the open board
    uint32_t product_id;       // USB idProduct of the open board
};

// The 39 operations of a camera, in this slot order.
class CORVIDA_API UsbCameraLib {
  public:
    // Opens the first matching board that can be used (C entry Corvida_autoopen).
    virtual int open(CorvidaCfg* cfg) = 0;
    // Ends a running stream and releases the board (Corvida_close).
    virtual int close() = 0;
    // Handles USB events and decodes until a frame ends: frames finished, or a status (Corvida_captureImage).
    virtual int capture() = 0;
    // Points frame at the oldest queued frame, which stays queued until del() (Corvida_readImage).
    virtual int read(CorvidaOutData*& frame) = 0;
    // Releases the oldest queued frame (Corvida_del).
    virtual int del() = 0;
    // Drops every queued frame (Corvida_flush).
    virtual int flush() = 0;
    // Number of queued frames (Corvida_availableImage).
    virtual int available() = 0;
    // Writes a sensor register with the configured i2c_address and i2c_mode (Corvida_writeSensorReg).
    virtual int writeSensorReg(uint32_t reg, uint32_t value) = 0;
    // Reads a sensor register with the configured i2c_address and i2c_mode (Corvida_readSensorReg).
    virtual int readSensorReg(uint32_t reg, uint32_t* value) = 0;
    // Copies the camera configuration in use into cfg (Corvida_getSensorCfg).
    virtual int getSensorCfg(CorvidaCfg* cfg) = 0;
    // Lists the devices of one vendor id by their place in the system's USB device list (Corvida_scan_old).
    virtual int scan(uint32_t* list, uint16_t vendor_id) = 0;
    // Lists the boards of both default vendor ids with their index and serial number (Corvida_scan).
    virtual int scan(CorvidaIndexinfo* list) = 0;
    // Opens the board at index among the matching boards (Corvida_open).
    virtual int open(CorvidaCfg* cfg, uint32_t index) = 0;
    // Starts the stream: arms the ring of bulk transfers (Corvida_beginCaptureImage).
    virtual int beginCapture() = 0;
    // Stops the stream (Corvida_endCaptureImage).
    virtual int endCapture() = 0;
    // Starts the stream when needed and runs one capture(); between shots no completions are processed (Corvida_shot).
    virtual int shot() = 0;
    // Register access to any I2C device on the board, by register address and value width in bits
    // (Corvida_writeReg_8_8, ...).
    virtual int writeReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t value) = 0;
    virtual int readReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t* value) = 0;
    virtual int writeReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t value) = 0;
    virtual int readReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t* value) = 0;
    virtual int writeReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t value) = 0;
    virtual int readReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t* value) = 0;
    virtual int writeReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t value) = 0;
    virtual int readReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t* value) = 0;
    virtual int writeReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t value) = 0;
    virtual int readReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t* value) = 0;
    // Sends a vendor request in either direction, carried as given (Corvida_VRCMD).
    virtual int SendVRCommand(uint8_t request, uint8_t direction, uint16_t value, uint16_t index, uint32_t length,
                              uint8_t* buffer, uint32_t* transferred) = 0;
    // Force read on or off: whether frames of the wrong length are delivered too (Corvida_enableForceRead,
    // Corvida_disableForceRead).
    virtual void enableForceRead() = 0;
    virtual void disableForceRead() = 0;
    // Reads or writes the board's user data, at most 32 bytes per call (Corvida_readUserData, Corvida_writeUserData).
    virtual int readUserData(uint16_t address, uint8_t length, uint8_t* buffer) = 0;
    virtual int writeUserData(uint16_t address, uint8_t length, uint8_t* buffer) = 0;
    // Triggers one frame in trigger mode (Corvida_softTrigger).
    virtual int softTrigger() = 0;
    // Frame-ready register value, 0 when none, or a status (Corvida_isFrameReady).
    virtual int isFrameReady() = 0;
    // Waits for one frame in trigger or single-frame mode (Corvida_getSingleFrame).
    virtual int getSingleFrame(CorvidaOutData*& frame, int timeout) = 0;
    // Switches between continuous (0) and trigger (1) mode (Corvida_setMode).
    virtual int setMode(int mode) = 0;
    // Board generation and link speed class (Corvida_getUsbType).
    virtual int getUsbType(uint8_t* usb_type, uint8_t* usb_speed) = 0;
    // Registers the controls and their scripts; the array is borrowed (Corvida_registerCtrls).
    virtual int registerCtrls(Control* controls, uint32_t count) = 0;
    // Runs the named control's script with value (Corvida_setCtrl).
    virtual int setCtrl(const char* name, int64_t value, void* camera) = 0;
    // Sets new camera parameters on the open board (Corvida_setCamCfg).
    virtual int setCamCfg(CorvidaCfg* cfg) = 0;

  protected:
    UsbCameraLib() = default;
    ~UsbCameraLib() = default; // never destroyed through the interface
};

// Internal state is private; tests reach it through this friend.
struct VxUsbCameraLibTestAccess;

// The camera object: USB access, streaming, frame ring and control scripts.
class CORVIDA_API VxUsbCameraLib final : public UsbCameraLib {
  public:
    static constexpr int kTransferCount = 32; // bulk transfers in the streaming ring
    static constexpr int kFrameSlotCount = 6; // frame slots of the frame ring
    static_assert(kFrameSlotCount == CORVIDA_QUEUE_FRAMES + 1, "one slot is always being filled");

    VxUsbCameraLib();
    ~VxUsbCameraLib();
    VxUsbCameraLib(const VxUsbCameraLib&) = delete;
    VxUsbCameraLib& operator=(const VxUsbCameraLib&) = delete;

    // UsbCameraLib
    int open(CorvidaCfg* cfg) override;
    int close() override;
    int capture() override;
    int read(CorvidaOutData*& frame) override;
    int del() override;
    int flush() override;
    int available() override;
    int writeSensorReg(uint32_t reg, uint32_t value) override;
    int readSensorReg(uint32_t reg, uint32_t* value) override;
    int getSensorCfg(CorvidaCfg* cfg) override;
    int scan(uint32_t* list, uint16_t vendor_id) override;
    int scan(CorvidaIndexinfo* list) override;
    int open(CorvidaCfg* cfg, uint32_t index) override;
    int beginCapture() override;
    int endCapture() override;
    int shot() override;
    int writeReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t value) override;
    int readReg_8_8(uint32_t i2c_address, uint32_t reg, uint32_t* value) override;
    int writeReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t value) override;
    int readReg_8_16(uint32_t i2c_address, uint32_t reg, uint32_t* value) override;
    int writeReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t value) override;
    int readReg_16_8(uint32_t i2c_address, uint32_t reg, uint32_t* value) override;
    int writeReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t value) override;
    int readReg_16_16(uint32_t i2c_address, uint32_t reg, uint32_t* value) override;
    int writeReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t value) override;
    int readReg_16_32(uint32_t i2c_address, uint32_t reg, uint32_t* value) override;
    int SendVRCommand(uint8_t request, uint8_t direction, uint16_t value, uint16_t index, uint32_t length,
                      uint8_t* buffer, uint32_t* transferred) override;
    void enableForceRead() override;
    void disableForceRead() override;
    int readUserData(uint16_t address, uint8_t length, uint8_t* buffer) override;
    int writeUserData(uint16_t address, uint8_t length, uint8_t* buffer) override;
    int softTrigger() override;
    // softTrigger in two steps (Corvida_armSoftTrigger, Corvida_fireSoftTrigger).
    int armSoftTrigger();
    int fireSoftTrigger();
    int isFrameReady() override;
    int getSingleFrame(CorvidaOutData*& frame, int timeout) override;
    int setMode(int mode) override;
    int getUsbType(uint8_t* usb_type, uint8_t* usb_speed) override;
    int registerCtrls(Control* controls, uint32_t count) override;
    int setCtrl(const char* name, int64_t value, void* camera) override;
    int setCamCfg(CorvidaCfg* cfg) override;

    // Opening and closing.
    int InitUsbContext(libusb_device_handle* handle, uint8_t& usb_type, uint8_t index);
    libusb_device_handle* NewCyUSBDevice(USB2DriverInfo* info);
    static void printUSBVersion(uint16_t bcd);

    // Board identification.
    void GetDeviceInfo();
    int detectCpld();
    // Identifies the board again and fills *info (Corvida_getBoardInfo).
    int getBoardInfo(CorvidaBoardInfo* info);

    // Vendor requests and registers.
    int CheckI2cStatus(uint8_t status, uint32_t result);
    int writeReg(uint32_t i2c_address, uint32_t reg, uint32_t value);
    int readReg(uint32_t i2c_address, uint32_t reg, uint32_t* value);

    // Camera parameters and frame buffers.
    int InitCameraPara(CorvidaCfg* cfg);
    int InitVideoBuff();
    uint32_t USB_GetBufferSize(uint32_t size);

    // Streaming transfers.
    static void read_callback(libusb_transfer* transfer);
    void cancel_libusb_transfer();

    // Trigger and single-frame modes.
    int clearImageFlag();
    int supportSingleMode();
    int beginCaptureOneShot(int timeout);
    int getSingleFrame2(CorvidaOutData*& frame, int timeout);

    // Frame queue: the decoders finish a frame with this.
    // Queues the frame in the fill slot; `wrong_length`: a forced frame of a
    // length its format does not allow (marked and counted).
    void commitFrame(bool wrong_length = false);

    // Stream decoders.
    int IsMarker(uint8_t* marker);
    uint32_t DecodeFrameUseMarker(uint8_t* data, int length, uint32_t& fill_offset, uint8_t& frames_done);
    uint32_t DecodeFrameUseUVC(uint8_t* data, int length, uint32_t& fill_offset, uint8_t& frames_done);

    // Frame stamping and device clock.
    void AssignTimeStamp(uint8_t* marker);
    void FillImagePara(CorvidaCfg* cfg, uint8_t* header);
    void syncTimer(bool force);

    // Control scripting.
    int InitController();

    // Stream statistics: counted on the capture path with relaxed atomics,
    // read and reset from any thread.
    int getStats(CorvidaStats* stats);
    int resetStats();
    int timestampToRealtimeNs(uint64_t timestamp, int64_t* realtime_ns);
    // Counter the stream carried for a queued frame (see Corvida_getFrameCounter).
    int getFrameCounter(const CorvidaOutData* frame, uint32_t* counter);
    int frameWrongLength(const CorvidaOutData* frame);
    uint32_t queuedSlot(const CorvidaOutData* frame) const;
    // Frame times in host time and the board clock's model (corvida/time_base.h).
    int peek(uint32_t position, CorvidaOutData*& frame);
    int frameHostTimeNs(const CorvidaOutData* frame, int64_t* realtime_ns);
    int getClockModel(CorvidaClockModel* model);

    // The frame call (Corvida_waitFrame) and what it found out about frames
    // that do not fit the configuration (Corvida_getFrameMismatch).
    int waitFrame(CorvidaOutData** frame, int timeout_ms);
    // The reading thread's wait for a queued frame (Corvida_waitQueuedFrame).
    int waitQueuedFrame(CorvidaOutData** frame, int timeout_ms);
    int getFrameMismatch(CorvidaFrameMismatch* mismatch);
    // Decoders: a frame of the configured length ended, or one of another
    // length (received: its bytes as the board sent them) was dropped.
    void noteFrameFits();
    void noteWrongLength(uint64_t received);
    // A frame that does not begin as the configuration's frames do (JPEG
    // without its start of image); received: its length, 0 when not known.
    void noteWrongStart(const uint8_t* head, size_t head_length, uint64_t received);
    void describeSettings(char* out, size_t size) const; // "W x H, B bytes per pixel, format_mode M"
    void publishMismatch(CorvidaFrameMismatch& found);   // the cause of the frame call from now on

    // Pixel layout and nominal frame rate (see corvida/pixel_layout.h).
    int setPixelLayout(uint32_t layout);
    int getPixelLayout(CorvidaPixelLayout* layout);
    int frameLayout(const CorvidaOutData* frame, CorvidaPixelLayout* layout);
    int setFrameRate(uint32_t numerator, uint32_t denominator);
    int getFrameRate(uint32_t* numerator, uint32_t* denominator);
    // Frames taken out of the queue (see Corvida_takeFrame).
    int takeFrame(CorvidaOutData** frame);

    // Exposure loop (src/exposure): created on first use.
    corvida::CameraExposure* exposureLoop();
    int setAutoExposure(uint32_t mode, double target);
    int getExposureState(CorvidaExposureState* state);

  private:
    friend struct VxUsbCameraLibTestAccess;
    friend struct CorvidaCameraQueries;
    friend struct corvida::ControlsAccess;

    // Keeps a libusb error code (negative) for Corvida_getLastUsbError.
    void noteUsbError(int code);

    // The units the camera is made of (src/camera/camera_units.h), made by
    // the constructor.
    corvida::CameraUnits* const units;

    bool acquireUsbContext();
    void dropDevice(libusb_device_handle* handle);
    int claimBoard(libusb_device_handle* handle);

    // Transfer ring helpers.
    int armTransfers(unsigned int timeout);
    void releaseTransfers();
    void waitForEvents();
    void restartFrameAssembly();
    void consumePosition();
    void prepareEndpoint();
    int singleModeStatus();
    bool captureStopped();

    // True when all six frame slots have a buffer of buffer_size bytes.
    bool frameRingUsable() const;
    // No slot is free for another finished frame.
    bool frameRingFull() const;

    // The capture loop proper; capture() adds a step of the exposure loop.
    int captureFrames();
    void measureExposure(const CorvidaOutData& frame); // a frame is committed
    void runExposureLoop();                            // after decoding
    uint32_t framesOnTheWay();                         // frames whose bytes arrived and wait to be decoded
    void releaseExposureLoop();
    std::atomic<corvida::CameraExposure*> exposure_loop{nullptr}; // read by the capturing thread
    std::once_flag exposure_once;

    // Frame call helpers (frame_wait.cpp).
    int streamEndCause();
    bool takeFrame(CorvidaOutData*& frame);
    void resetFrameMismatch();
    const char* cameraLabel();

    // Statistics helpers (stream_stats.cpp).
    void countDrop(std::atomic<uint64_t>& cause, uint64_t frames = 1);
    void countDeviceError(int32_t error);
    void countSequence(uint16_t counter);
    uint16_t framesMissingBefore(uint16_t counter);
    void countHeaderTiming(const uint8_t* header);
    void countHeaderGap(const uint8_t* packet, bool repeated);
    // A timed-out transfer lost `lost` bytes of the stream: the frame in
    // progress is cut and the decoder finds the next packet boundary.
    void cutFrame(const uint8_t* data, uint32_t lost);
    // Whether the bytes of a timed-out transfer end exactly where a frame
    // ends: they are then whole and decoded like any transfer.
    bool endsAtFrameEnd(uint8_t* data, uint32_t length);
    uint32_t decodeTransfer(uint8_t* data, uint32_t length, uint8_t& frames_done, bool timed_out);
    // A cut frame whose end never came is counted when the stream stops.
    void countPendingCut();
    void endSkippedMarkerFrame(const uint8_t* marker);
    void dropFrameInProgress(uint32_t lost);
    void updateRates();
    uint32_t expectedTimeBase() const;
    // The stream format and stamping of the open board.
    bool headerDelimited() const;
    bool boardStampsFrames() const;

    // Device identity and USB handle.
    bool is_open = false;
    USB2DriverInfo* device_record = nullptr;
    uint8_t device_type = 0;
    uint32_t usb_vendor_id = 0;
    uint32_t usb_product_id = 0;
    uint32_t device_version = 0;
    uint32_t usb_context_refs = 0; // default-context references taken by open, released by close

    // Board identification.
    CorvidaDeviceInfo device_info = {};

    // Camera parameters and frame buffers.
    uint32_t camera_type = 0;
    uint16_t vendor_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bytes_per_pixel = 0;
    uint8_t bits_per_pixel = 0;
    uint32_t i2c_address = 0;
    uint32_t i2c_mode = 0;
    uint32_t format_mode = 0;
    uint32_t transfer_level = 0;
    uint32_t packet_size = 1024;
    uint32_t frame_size = 0;
    uint32_t buffer_size = 0;
    std::atomic<uint8_t> config_updating{0};
    // Chosen pixel layout (CORVIDA_LAYOUT_*) and nominal frame rate; read by
    // the thread that takes frames.
    std::atomic<uint32_t> pixel_layout{0};
    std::atomic<uint64_t> frame_rate{1}; // numerator << 32 | denominator
    // Spare frame buffers lent out by takeFrame, created on first use;
    // it outlives the camera while frames are still lent.
    CorvidaFrameLoans* frame_loans = nullptr;
    void resizeFrameLoans();  // the frame buffers changed size
    void releaseFrameLoans(); // the camera goes away

    // Streaming transfers.
    libusb_transfer* transfers[kTransferCount] = {};
    uint8_t* transfer_buffers[kTransferCount] = {};
    uint8_t* received_buffers[kTransferCount] = {};
    // Per ring position: the completed transfer recorded there. It stays out
    // of libusb's hands until capture has consumed the position, so its
    // buffer cannot be refilled while its data waits to be decoded.
    libusb_transfer* received_transfers[kTransferCount] = {};
    // Written by read_callback, which may run on another camera's thread
    // (all cameras share the default USB context).
    std::atomic<int32_t> transfer_lengths[kTransferCount] = {};
    // Per ring position: bytes a timed-out or failed transfer held when it
    // ended (they are lost). Written before its transfer_lengths entry.
    int32_t lost_lengths[kTransferCount] = {};
    uint8_t callback_index = 0;
    int32_t transfer_index = 0;
    uint32_t transfer_size = 0x20000;
    uint32_t stream_timeout_ms = 5000; // of every stream transfer (tests shorten it)
    std::atomic<int32_t> streaming_stopped{1};
    int32_t capture_started = 0;
    int32_t capture_enable = 0;
    std::atomic<int32_t> transfers_in_flight{0}; // submitted, completion not yet delivered
    std::atomic<int32_t> ring_stopping{0};       // a cancellation began: completions are not resubmitted
    std::atomic<int32_t> stream_unplugged{0};    // the stream ended with the board gone
    std::atomic<int32_t> stream_halted{0};       // the endpoint stalled: cleared before the next start
    // Serialises capture against beginCapture, endCapture, close and the
    // single-frame operations; recursive because they call one another.
    std::recursive_mutex capture_mutex;

    // Frame queue: single producer (capture), single consumer.
    CorvidaOutData frame_slots[kFrameSlotCount] = {};
    // Per slot: the frame counter its marker carried, or kNoFrameCounter
    // (a frame committed without a marker). Written before the slot is
    // published, like the slot itself.
    static constexpr uint32_t kNoFrameCounter = 0xFFFFFFFFu;
    uint8_t frame_wrong_length[kFrameSlotCount] = {};
    uint32_t frame_counters[kFrameSlotCount] = {kNoFrameCounter, kNoFrameCounter, kNoFrameCounter,
                                                kNoFrameCounter, kNoFrameCounter, kNoFrameCounter};
    std::atomic<uint32_t> read_index{0};
    std::atomic<uint32_t> write_index{0};
    // Reading threads waiting in waitQueuedFrame, woken by commitFrame (only
    // when there are any) and by a stop, which moves queue_stops on.
    std::atomic<int32_t> queue_waiters{0};
    std::atomic<uint32_t> queue_stops{0};
    std::mutex queue_wait_mutex;
    std::condition_variable queue_wait;
    void wakeQueueWaiters();
    uint32_t fill_offset = 0;
    std::atomic<int32_t> force_read{0};

    // Trigger and single-frame modes.
    int32_t single_mode = 0;
    int32_t oneshot_started = 0;
    std::atomic<int32_t> trigger_checked{0}; // setMode(1) found the board's trigger mode

    // Stream decoders.
    uint32_t marker_block_size = 512;
    uint16_t last_frame_counter = 0xFFFF; // so that a first counter of 0 passes
    uint8_t last_frame_id = 0;
    // Header-delimited frame in progress: 1 when a payload of it was skipped,
    // 2 when it had no JPEG start and its packets are dropped; 0 otherwise.
    uint8_t uvc_frame_fault = 0;
    // Header-delimited: the frame of identifier last_frame_id saw its end, so
    // the next frame must carry the other identifier. Cleared at a start.
    bool frame_id_closed = false;
    // Marker-delimited frame in progress: 0 assembling; 1 cut by lost bytes,
    // dropped up to its marker and counted there; 2 already counted (it
    // outgrew the slot), dropped up to its marker.
    uint8_t marker_state = 0;
    // Bytes at the start of the next transfers that finish a block or packet
    // whose head a timed-out transfer lost.
    uint32_t stream_skip = 0;
    // Header-delimited: the frame in progress started right after a cut frame
    // whose end was never seen, so it may have lost its head (it then counts
    // as cut when it fails).
    bool uvc_suspect = false;
    // Header-delimited: the transfer being decoded timed out, so its last
    // packet may be cut short; a frame that fails there counts as cut.
    bool uvc_tail_timed_out = false;
    // A transfer holding several frames is decoded no further once the ring
    // is full: the decoders leave here the offset where the next frame
    // starts, and the next capture call goes on from it (0: done).
    uint32_t transfer_resume = 0;
    // Set by the capture loop only: direct decoder callers decode whole
    // transfers, dropping what the ring cannot take.
    bool pause_when_full = false;
    // Frames the stop decoded from what arrived before an unplug: the call
    // that finds the stream stopped returns them first.
    uint8_t frames_at_stop = 0;
    // Decoding on arrival: while the capture loop waits for USB events on
    // its own thread, a transfer that completes at the head of the ring is
    // decoded in its completion, so a frame is queued as soon as its last
    // transfer is in. What that finished is returned by the capture call.
    uint32_t arrived_frames = 0;
    uint32_t arrived_status = 0; // a decoder status, returned by the call
    bool arrival_held = false;   // the rest of this call's transfers wait for the loop
    void decodeOnArrival(int position);
    int arrivedResult() const;
    // Frames queued on arrival are measured for the exposure loop once the
    // event call has returned: its lock is never taken inside libusb's own
    // (the loop holds it while its control requests handle events).
    bool decoding_on_arrival = false;
    uint8_t arrived_slots[kFrameSlotCount] = {};
    uint8_t arrived_slot_count = 0;
    void measureArrived();
    // Header-delimited presentation times (header flag bit 2): of the last
    // frame start seen, and the shortest step between two frames so far.
    bool pts_valid = false;
    uint32_t last_pts = 0;
    uint32_t pts_interval = 0;

    // Device clock (its model is units->clock).
    int64_t last_sync_time = 0;
    // Per slot: host real time (ns) when the frame was queued, for frames
    // that carry no time stamp of their own.
    int64_t frame_queued_ns[kFrameSlotCount] = {};
    // Position of a queued slot in the queue, or -1 (consumer side).
    int queuedPosition(const CorvidaOutData* frame) const;

    // Control scripting.
    Controller* controller = nullptr;

    // Serialises a decode against the buffer rebuild of setCamCfg.
    std::mutex decode_mutex;

    // Data an owner attached (Corvida_attachData), released by the
    // destructor after the controller, which may borrow from it.
    void* attached_data = nullptr;
    void (*attached_release)(void*) = nullptr;

    // The statistics unit (units->stats), by the name the capture path
    // counts with.
    corvida::StreamStats& stats;
    // Set by a completion that failed: capture decodes what had arrived, then
    // drops the frame the error cut off. Cleared when a stream starts.
    std::atomic<int32_t> stream_failed{0};
    // The next frame counter starts a new run (after a start): no gap test.
    bool counter_restart = true;
    // Monotonic nanoseconds after which a waiting capture gives up and
    // returns 0; 0 = wait for data (the continuous single-frame path).
    int64_t capture_deadline_ns = 0;

    // Frames that do not fit the configuration, judged on the capture
    // thread: wrong-length frames in a row since the last frame that fitted.
    struct LengthWatch {
        uint32_t wrong = 0;    // of any length
        uint32_t same = 0;     // of the last wrong length
        uint32_t longer = 0;   // longer than the configuration allows
        uint32_t no_start = 0; // JPEG frames without their start of image
        uint64_t last_size = 0;
    };
    LengthWatch length_watch;
    std::atomic<int32_t> mismatch_found{0};
    std::mutex mismatch_mutex; // guards `mismatch` against readers on other threads
    CorvidaFrameMismatch mismatch = {};
    // Bytes of the frame in progress dropped because they did not fit the
    // slot (marker streams: cut off at the slot's end; header streams:
    // payloads skipped), so that its length as sent can be told.
    uint64_t overflow_bytes = 0;
    // "camera VVVV:PPPP at USB B-A" for messages; built at the first one.
    char camera_label[48] = {};
};

#endif // CORVIDA_USBCAMERALIB_HPP
