// The frame call: wait for the next frame, or for the one cause that ends
// the wait without one. It runs the capture loop itself, swallows the losses
// of single frames (they are counted in the statistics) and tells a stream
// that cannot deliver (frames that do not fit the configuration, a board
// that is gone, a stalled endpoint, a stop) from one that is merely slow.
//
// Frames that do not fit are judged on the capture thread from what the
// decoders report: a few wrong-length frames in a row, with no frame of the
// right length between them, of one and the same length or all longer than
// the configuration allows. Occasional bad frames never add up to that.
#include "camera/camera_units.h"
#include "camera/log.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/frame_rules.h"
#include "decode/host_clock.h"

#include <libusb.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Wrong-length frames in a row that make a mismatch: of one length, or all
// longer than allowed; or of any lengths at all.
constexpr uint32_t kMismatchSameFrames = 3;
constexpr uint32_t kMismatchAnyFrames = 8;

constexpr int64_t kNsPerMs = 1000000;

uint32_t clampU32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

} // namespace

const char* VxUsbCameraLib::cameraLabel()
{
    if (camera_label[0] == '\0') {
        unsigned bus = 0;
        unsigned address = 0;
        if (device_record != nullptr && device_record->handle != nullptr) {
            libusb_device* device = libusb_get_device(device_record->handle);
            bus = libusb_get_bus_number(device);
            address = libusb_get_device_address(device);
        }
        std::snprintf(camera_label, sizeof camera_label, "camera %04X:%04X (bus %u, device %u)", usb_vendor_id,
                      usb_product_id, bus, address);
    }
    return camera_label;
}

void VxUsbCameraLib::resetFrameMismatch()
{
    length_watch = LengthWatch{};
    overflow_bytes = 0;
    std::lock_guard<std::mutex> lock(mismatch_mutex);
    mismatch = CorvidaFrameMismatch{};
    mismatch_found.store(0);
}

void VxUsbCameraLib::noteFrameFits() { length_watch = LengthWatch{}; }

void VxUsbCameraLib::noteWrongLength(uint64_t received)
{
    // Frames of any length were asked for: nothing is dropped, nothing judged.
    if (force_read.load(std::memory_order_relaxed) != 0)
        return;
    const bool jpeg = format_mode == CORVIDA_FORMAT_JPEG;
    // JPEG frames may have any length up to the frame buffer.
    const uint64_t expected =
        jpeg ? buffer_size : corvida::frameImageBytes(format_mode, width, height, bytes_per_pixel);
    LengthWatch& watch = length_watch;
    ++watch.wrong;
    watch.same = received == watch.last_size ? watch.same + 1 : 1;
    watch.longer = received > expected ? watch.longer + 1 : 0;
    watch.last_size = received;

    const char* label = corvida::logEnabled(CORVIDA_LOG_WARN) ? cameraLabel() : "";
    corvida::logMessage(CORVIDA_LOG_WARN, "%s: dropped a frame of %" PRIu64 " bytes; the configuration %s %" PRIu64,
                        label, received, jpeg ? "allows at most" : "expects", expected);

    if (mismatch_found.load() != 0 ||
        (watch.same < kMismatchSameFrames && watch.longer < kMismatchSameFrames && watch.wrong < kMismatchAnyFrames))
        return;
    CorvidaFrameMismatch found{};
    found.received_size = clampU32(received);
    found.expected_size = clampU32(expected);
    found.frames = watch.wrong;
    char settings[96];
    describeSettings(settings, sizeof settings);
    if (jpeg)
        std::snprintf(found.text, sizeof found.text,
                      "JPEG frames of %" PRIu64 " bytes arrive, more than the %" PRIu64
                      " the configuration allows (%s)",
                      received, expected, settings);
    else if (watch.same >= kMismatchSameFrames || watch.longer >= kMismatchSameFrames)
        std::snprintf(found.text, sizeof found.text,
                      "frames of %" PRIu64 " bytes arrive, the configuration expects %" PRIu64 " (%s)", received,
                      expected, settings);
    else
        std::snprintf(found.text, sizeof found.text,
                      "frames of varying lengths (the last %" PRIu64
                      " bytes) arrive, the configuration expects %" PRIu64 " (%s)",
                      received, expected, settings);
    publishMismatch(found);
}

void VxUsbCameraLib::noteWrongStart(const uint8_t* head, size_t head_length, uint64_t received)
{
    if (force_read.load(std::memory_order_relaxed) != 0)
        return;
    LengthWatch& watch = length_watch;
    ++watch.no_start;
    const char* label = corvida::logEnabled(CORVIDA_LOG_WARN) ? cameraLabel() : "";
    corvida::logMessage(CORVIDA_LOG_WARN, "%s: dropped a frame without a JPEG start of image", label);
    // A lost first packet drops one frame now and then; frames that never
    // start as JPEG come from a board that sends no JPEG at all.
    if (mismatch_found.load() != 0 || watch.no_start < kMismatchSameFrames)
        return;
    CorvidaFrameMismatch found{};
    found.received_size = clampU32(received);
    found.expected_size = clampU32(buffer_size);
    found.frames = watch.no_start;
    char bytes[32] = "";
    for (size_t i = 0; i < head_length && i < 4; ++i) {
        const size_t used = std::strlen(bytes);
        std::snprintf(bytes + used, sizeof bytes - used, "%s%02X", i > 0 ? " " : "", head[i]);
    }
    char length[40] = "";
    if (received != 0)
        std::snprintf(length, sizeof length, " of %" PRIu64 " bytes", received);
    char settings[96];
    describeSettings(settings, sizeof settings);
    char line[320];
    std::snprintf(line, sizeof line,
                  "frames%s arrive that do not start as JPEG (they begin %s, a JPEG image begins FF D8), the "
                  "configuration expects JPEG frames (%s)",
                  length, bytes[0] != '\0' ? bytes : "empty", settings);
    std::snprintf(found.text, sizeof found.text, "%.*s", static_cast<int>(sizeof found.text - 1), line);
    publishMismatch(found);
}

void VxUsbCameraLib::describeSettings(char* out, size_t size) const
{
    std::snprintf(out, size, "%u x %u, %u byte%s per pixel, format_mode %u", width, height, bytes_per_pixel,
                  bytes_per_pixel == 1 ? "" : "s", format_mode);
}

void VxUsbCameraLib::publishMismatch(CorvidaFrameMismatch& found)
{
    found.width = width;
    found.height = height;
    found.bytes_per_pixel = bytes_per_pixel;
    found.format_mode = format_mode;
    {
        std::lock_guard<std::mutex> lock(mismatch_mutex);
        mismatch = found;
    }
    mismatch_found.store(1);
    corvida::logMessage(CORVIDA_LOG_WARN, "%s: its frames do not fit the configuration: %s", cameraLabel(), found.text);
}

int VxUsbCameraLib::getFrameMismatch(CorvidaFrameMismatch* out)
{
    if (out == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::lock_guard<std::mutex> lock(mismatch_mutex);
    *out = mismatch;
    if (mismatch_found.load() == 0)
        *out = CorvidaFrameMismatch{};
    return USB_CAMERA_OK;
}

// Why a stopped stream stopped: a device error (from the failed transfer,
// or a ring whose resubmissions the USB stack refused), else a stop.
int VxUsbCameraLib::streamEndCause()
{
    int error = 0;
    if (stream_failed.load() != 0) {
        error = units->link.lastError();
        if (error == 0)
            error = LIBUSB_ERROR_IO;
    } else if (capture_started != 0 && transfers_in_flight.load() == 0 &&
               stats.last_device_error.load(std::memory_order_relaxed) < 0) {
        error = stats.last_device_error.load(std::memory_order_relaxed);
    }
    switch (error) {
    case 0:
        return USB_CAMERA_STREAM_STOPPED_ERROR;
    case LIBUSB_ERROR_NO_DEVICE:
        return USB_CAMERA_UNPLUGGED_ERROR;
    case LIBUSB_ERROR_PIPE:
        return USB_CAMERA_ENDPOINT_STALL_ERROR;
    default:
        return USB_CAMERA_DEVICE_ERROR;
    }
}

// The oldest queued frame that holds an image. A JPEG frame queued without
// one (no start or no end of image) already counts as dropped: it is
// released here, never handed out.
bool VxUsbCameraLib::takeFrame(CorvidaOutData*& frame)
{
    while (read(frame) == USB_CAMERA_OK) {
        if (frame->cfg.image_size != 0 || frame->cfg.format_mode != CORVIDA_FORMAT_JPEG)
            return true;
        del();
    }
    frame = nullptr;
    return false;
}

int VxUsbCameraLib::waitQueuedFrame(CorvidaOutData** frame, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    const uint32_t stops = queue_stops.load();
    queue_waiters.fetch_add(1);
    int result = USB_CAMERA_NO_FRAME_YET;
    {
        std::unique_lock<std::mutex> lock(queue_wait_mutex);
        for (;;) {
            (void)write_index.load(std::memory_order_seq_cst); // ordered after the count (wakeQueueWaiters)
            if (takeFrame(*frame)) {
                result = USB_CAMERA_OK;
                break;
            }
            if (timeout_ms == 0 || queue_stops.load() != stops)
                break;
            if (timeout_ms < 0)
                queue_wait.wait(lock);
            else if (queue_wait.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (takeFrame(*frame))
                    result = USB_CAMERA_OK;
                break;
            }
        }
    }
    queue_waiters.fetch_sub(1);
    return result;
}

int VxUsbCameraLib::waitFrame(CorvidaOutData** frame, int timeout_ms)
{
    if (frame != nullptr)
        *frame = nullptr;
    // Held throughout: a stop from another thread (endCapture) first marks
    // the stream stopped and wakes the wait, which then returns and lets it in.
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    // 0: no limit (capture's own convention for its deadline).
    const int64_t deadline = timeout_ms < 0 ? 0 : corvida::monotonicNs() + int64_t(timeout_ms) * kNsPerMs;
    if (timeout_ms == 0) {
        // Take in what has arrived, so that a caller polling with 0 still
        // makes progress.
        timeval none = {0, 0};
        libusb_handle_events_timeout_completed(nullptr, &none, nullptr);
    }
    for (;;) {
        // Frames that arrived before anything went wrong come first.
        if (frame != nullptr && takeFrame(*frame))
            return USB_CAMERA_OK;
        if (mismatch_found.load() != 0)
            return USB_CAMERA_FRAME_MISMATCH_ERROR;
        if (capture_started == 0 || (streaming_stopped.load() != 0 && captureStopped())) {
            // The stop decodes what arrived before an unplug: those first.
            frames_at_stop = 0;
            if (frame != nullptr && takeFrame(*frame))
                return USB_CAMERA_OK;
            return streamEndCause();
        }

        capture_deadline_ns = deadline;
        const int result = capture();
        capture_deadline_ns = 0;

        if (!CORVIDA_IS_STATUS(result) && result > 0) {
            if (frame == nullptr)
                return USB_CAMERA_OK;
            continue;
        }
        // Otherwise the wait ran out, the stream stopped (the checks above
        // tell why, once the frames that arrived before are read), or one
        // frame was lost.
        if (deadline != 0 && streaming_stopped.load() == 0 && corvida::monotonicNs() >= deadline) {
            if (frame != nullptr && takeFrame(*frame))
                return USB_CAMERA_OK;
            return mismatch_found.load() != 0 ? USB_CAMERA_FRAME_MISMATCH_ERROR : USB_CAMERA_NO_FRAME_YET;
        }
    }
}
