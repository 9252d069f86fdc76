// The camera object's private state, as the tests, fuzz targets and
// benchmarks reach it (the one friend the class grants them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "corvida/UsbCameraLib.hpp"

// Only pointers to Controller are handed out here, so the forward declaration is enough. A test
// that looks inside one has to include its definition itself.
struct Controller;

// Functions that return a reference let the caller write the camera's field directly; those that
// return a value only show it. Nothing here takes a lock, so a call made while another thread
// captures reads whatever the field holds at that moment.
struct VxUsbCameraLibTestAccess {
    // Identity and USB handle.
    static CorvidaDeviceInfo& deviceInfo(VxUsbCameraLib& cam) { return cam.device_info; }
    static uint32_t& deviceVersion(VxUsbCameraLib& cam) { return cam.device_version; }
    static uint8_t deviceType(VxUsbCameraLib& cam) { return cam.device_type; }
    static bool isOpen(VxUsbCameraLib& cam) { return cam.is_open; }
    static USB2DriverInfo* record(VxUsbCameraLib& cam) { return cam.device_record; }
    static int64_t& lastSync(VxUsbCameraLib& cam) { return cam.last_sync_time; }
    static uint32_t& i2cMode(VxUsbCameraLib& cam) { return cam.i2c_mode; }
    static Controller* controller(VxUsbCameraLib& cam) { return cam.controller; }

    // Camera parameters, set without the checks of setCamCfg.
    static void setFormat(VxUsbCameraLib& cam, uint32_t width, uint32_t height, uint8_t bytes_per_pixel,
                          uint32_t format_mode)
    {
        // Sets only these four fields. The slots, buffer_size and frame_size stay as they were, so
        // a test that goes on to decode has to size the slots itself with allocateSlots.
        cam.width = width;
        cam.height = height;
        cam.bytes_per_pixel = bytes_per_pixel;
        cam.format_mode = format_mode;
    }
    static void setIdentity(VxUsbCameraLib& cam, const CorvidaCfg& cfg, uint8_t device_type)
    {
        // device_type is a parameter of its own, while the other fields are copied from cfg. The
        // frame ring, device_info and device_version are left alone.
        cam.camera_type = cfg.camera_type;
        cam.vendor_id = cfg.vendor_id;
        cam.width = cfg.width;
        cam.height = cfg.height;
        cam.bytes_per_pixel = cfg.bytes_per_pixel;
        cam.bits_per_pixel = cfg.bits_per_pixel;
        cam.i2c_address = cfg.i2c_address;
        cam.i2c_mode = cfg.i2c_mode;
        cam.format_mode = cfg.format_mode;
        cam.transfer_level = cfg.transfer_level;
        cam.device_type = device_type;
    }

    // Frame ring.
    // Gives every slot a buffer of exactly `size` bytes (none for 0), so that
    // the sanitizer sees any access past the end, and empties the ring.
    static void allocateSlots(VxUsbCameraLib& cam, uint32_t size)
    {
        // Freeing first makes repeated calls possible, as free accepts the null pointer of a slot
        // without a buffer. Any data pointer taken from a slot before the call is dangling
        // afterwards.
        for (CorvidaOutData& slot : cam.frame_slots) {
            std::free(slot.data);
            // Size 0 is handled apart because malloc(0) may return a pointer that is not null.
            slot.data = size != 0 ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
        }
        cam.buffer_size = size;
        // Equal indices mean an empty ring, and offset 0 makes the next frame start at the
        // beginning of slot 0.
        cam.read_index = 0;
        cam.write_index = 0;
        cam.fill_offset = 0;
    }
    static void setIndices(VxUsbCameraLib& cam, uint32_t read, uint32_t write)
    {
        // The values are stored unchecked. Both must be valid positions in frame_slots, since
        // fillSlot indexes the array with write_index as it stands.
        cam.read_index = read;
        cam.write_index = write;
    }
    static uint32_t readIndex(VxUsbCameraLib& cam) { return cam.read_index; }
    static uint32_t writeIndex(VxUsbCameraLib& cam) { return cam.write_index; }
    static CorvidaOutData* slots(VxUsbCameraLib& cam) { return cam.frame_slots; }
    static CorvidaOutData& slot(VxUsbCameraLib& cam, uint32_t i) { return cam.frame_slots[i]; }
    // The reference belongs to the slot that write_index names at the time of the call. Call it
    // again after the index has moved.
    static CorvidaOutData& fillSlot(VxUsbCameraLib& cam) { return cam.frame_slots[cam.write_index]; }
    static uint32_t& fillOffset(VxUsbCameraLib& cam) { return cam.fill_offset; }
    static uint32_t bufferSize(VxUsbCameraLib& cam) { return cam.buffer_size; }
    static uint32_t frameSize(VxUsbCameraLib& cam) { return cam.frame_size; }

    // Stream decoders.
    static uint16_t& lastFrameCounter(VxUsbCameraLib& cam) { return cam.last_frame_counter; }
    static uint8_t& lastFrameId(VxUsbCameraLib& cam) { return cam.last_frame_id; }
    static uint32_t decodeMarker(VxUsbCameraLib& cam, std::vector<uint8_t>& transfer, uint8_t& frames_done)
    {
        // Decoding goes on at the camera's own fill_offset, so a test can start in the middle of a
        // frame by setting fillOffset first. This wrapper does not store the returned value. The
        // vector is passed as writable memory, and its size must fit an int.
        return cam.DecodeFrameUseMarker(transfer.data(), static_cast<int>(transfer.size()), cam.fill_offset,
                                        frames_done);
    }
    static uint32_t decodeUvc(VxUsbCameraLib& cam, std::vector<uint8_t>& transfer, uint8_t& frames_done)
    {
        // Uses the same fill_offset as decodeMarker, so reset it when one camera object is used to
        // try both decoders.
        return cam.DecodeFrameUseUVC(transfer.data(), static_cast<int>(transfer.size()), cam.fill_offset, frames_done);
    }

    // Trigger and single-frame modes.
    static int32_t& singleMode(VxUsbCameraLib& cam) { return cam.single_mode; }
    static int32_t oneshotStarted(VxUsbCameraLib& cam) { return cam.oneshot_started; }

    // Transfer ring.
    static int32_t captureStarted(VxUsbCameraLib& cam) { return cam.capture_started; }
    static int32_t streamingStopped(VxUsbCameraLib& cam) { return cam.streaming_stopped.load(); }
    static int32_t inFlight(VxUsbCameraLib& cam) { return cam.transfers_in_flight.load(); }
    static int32_t transferIndex(VxUsbCameraLib& cam) { return cam.transfer_index; }
    static uint32_t transferSize(VxUsbCameraLib& cam) { return cam.transfer_size; }
    static void setStreamTimeout(VxUsbCameraLib& cam, uint32_t ms) { cam.stream_timeout_ms = ms; }
    // Completed transfers that wait for capture to decode their data.
    static int heldForDecoding(VxUsbCameraLib& cam)
    {
        // A null entry is a position with nothing held, so an array of nulls gives 0.
        return static_cast<int>(std::count_if(std::begin(cam.received_transfers), std::end(cam.received_transfers),
                                              [](const libusb_transfer* transfer) { return transfer != nullptr; }));
    }
    // True when capture has taken every completed transfer of the ring.
    static bool ringDrained(VxUsbCameraLib& cam)
    {
        // The lengths are loaded one after the other, not as one snapshot. The answer is lasting
        // only when no more data can arrive, so callers check that the board is idle as well.
        return std::all_of(std::begin(cam.transfer_lengths), std::end(cam.transfer_lengths),
                           [](const auto& length) { return length.load() == 0; });
    }
    static std::vector<libusb_transfer*> transfers(VxUsbCameraLib& cam)
    {
        // Copies the pointers, null ones included, so positions match the ring. The transfers
        // still belong to the camera.
        return {std::begin(cam.transfers), std::end(cam.transfers)};
    }
    static int allocatedTransfers(VxUsbCameraLib& cam)
    {
        int count = 0;
        // A position counts once if it has a transfer, a buffer or both, so the result lies
        // between 0 and kTransferCount. With a buffer left behind but its transfer gone it still
        // adds 1; a result of 0 therefore proves that both kinds were released.
        for (int i = 0; i < VxUsbCameraLib::kTransferCount; ++i)
            count += cam.transfers[i] != nullptr || cam.transfer_buffers[i] != nullptr;
        return count;
    }
};

using Access = VxUsbCameraLibTestAccess;
