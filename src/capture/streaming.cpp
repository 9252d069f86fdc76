// Streaming transfers: the ring of bulk transfers on endpoint 0x82, their
// completion handler and the capture loop that feeds the stream decoders.
//
// Completions run only inside USB event handling, which this file starts
// from capture() and from the cancellation of the ring. All cameras share
// the default libusb context, so a completion of this camera may run on a
// thread that is capturing from another camera: the completion handler
// writes only atomics and the slots it publishes through them.
//
// A completed transfer is not resubmitted by its completion handler but by
// capture, once it has consumed the transfer's ring position. libusb copies
// a completion's data into the transfer's buffer when it reaps it, and any
// thread handling events may reap: a buffer handed back before its data was
// decoded would be refilled with newer data behind the decoder's back. Each
// transfer therefore holds at most one ring position, so the 32 positions
// never overrun, and a host that falls behind has fewer transfers in flight
// (the board then drops frames, which its frame counter reveals).
//
// While capture waits for events on its own thread, a completion at the head
// of the ring is decoded and resubmitted right in its handler: a frame is
// queued the moment its last transfer is reaped, not once the event call has
// reaped everything else that arrived, and the frame's bytes are copied as
// they come rather than all at once after the last of them.
#include "capture/frame_size.h"
#include "capture/stream_stats.h"
#include "corvida/UsbCameraLib.hpp"
#include "corvida/boards.h"
#include "decode/frame_rules.h"
#include "decode/host_clock.h"
#include "usb/board_protocol.h"

#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

constexpr uint8_t kStreamEndpoint = 0x82;
constexpr uint8_t kRequestStreamStart = 0xA1;
constexpr uint8_t kRequestStreamStop = 0xA2;
// Upper bound of one wait for USB events: a wait with nothing pending would
// otherwise block until libusb's own event-handling timeout.
constexpr long kEventWaitUs = 100 * 1000;

// Marks in transfer_lengths besides a positive byte count.
constexpr int32_t kNothingPending = 0;
constexpr int32_t kTimedOut = -1;
constexpr int32_t kEmpty = -2;
// A device error ended the stream here: what follows it is not decoded
// (bytes are missing before it), and capture never moves past it.
constexpr int32_t kFailed = -3;

static_assert(VxUsbCameraLib::kTransferCount == int(corvida::kStreamTransferCount), "one ring size");

int nextPosition(int position) { return position + 1 < VxUsbCameraLib::kTransferCount ? position + 1 : 0; }

// The camera whose capture loop this thread is waiting for events for.
thread_local VxUsbCameraLib* t_waiting_camera = nullptr;

} // namespace

void VxUsbCameraLib::waitForEvents()
{
    timeval wait = {0, kEventWaitUs};
    libusb_handle_events_timeout_completed(nullptr, &wait, nullptr);
}

// Makes sure every position has a transfer and a buffer, fills each transfer
// for the stream endpoint and submits it. A position whose buffer or
// transfer cannot be allocated is never submitted. Transfers that went out
// stay in flight whatever the result.
int VxUsbCameraLib::armTransfers(unsigned int timeout)
{
    prepareEndpoint();
    bool out_of_memory = false;
    bool submit_failed = false;
    bool usbfs_limit = false;
    for (int i = 0; i < kTransferCount; ++i) {
        if (transfer_buffers[i] == nullptr) {
            transfer_buffers[i] = static_cast<uint8_t*>(std::malloc(transfer_size));
        }
        if (transfers[i] == nullptr) {
            transfers[i] = libusb_alloc_transfer(0);
        }
        if (transfer_buffers[i] == nullptr || transfers[i] == nullptr) {
            out_of_memory = true;
            continue;
        }
        if (device_record == nullptr || device_record->handle == nullptr) {
            submit_failed = true;
            continue;
        }
        libusb_fill_bulk_transfer(transfers[i], device_record->handle, kStreamEndpoint, transfer_buffers[i],
                                  static_cast<int>(transfer_size), read_callback, this, timeout);
        transfers_in_flight.fetch_add(1, std::memory_order_acq_rel);
        if (const int status = libusb_submit_transfer(transfers[i])) {
            noteUsbError(status);
            transfers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
            countDeviceError(status);
            stream_failed.store(1);
            submit_failed = true;
            // usbfs answers ENOMEM when the buffers of every program's
            // transfers would pass its memory limit, not when the host is
            // out of memory: that has a cause and a fix of its own.
            usbfs_limit = usbfs_limit || status == LIBUSB_ERROR_NO_MEM;
        }
    }
    if (out_of_memory) {
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
    if (usbfs_limit) {
        return CORVIDA_USBFS_MEMORY_LIMIT;
    }
    return submit_failed ? USB_CAMERA_STREAM_STATE_ERROR : 0;
}

// Before transfers go out for a new stream or single frame: the ring runs
// again, and a stalled endpoint, which stays halted until cleared, is
// cleared (no start after a stall could ever receive data otherwise).
void VxUsbCameraLib::prepareEndpoint()
{
    ring_stopping.store(0);
    stream_failed.store(0);
    stream_unplugged.store(0);
    frames_at_stop = 0;
    if (stream_halted.exchange(0) != 0 && device_record != nullptr && device_record->handle != nullptr) {
        libusb_clear_halt(device_record->handle, kStreamEndpoint);
    }
}

// The board starts sending at a frame boundary: bytes of a frame cut off by
// the last stop must not be glued to the first new frame.
void VxUsbCameraLib::restartFrameAssembly()
{
    std::lock_guard<std::mutex> decoding(decode_mutex);
    fill_offset = 0;
    transfer_resume = 0;
    counter_restart = true;
    frame_id_closed = false;
    marker_state = 0;
    stream_skip = 0;
    uvc_frame_fault = 0;
    uvc_suspect = false;
    pts_valid = false;
    pts_interval = 0;
    // Single frames restart the stream each time: the frames that do not
    // fit are judged across them, from the application's own start.
    if (single_mode == 0)
        resetFrameMismatch();
}

bool VxUsbCameraLib::headerDelimited() const
{
    return usb_product_id != 0x03F2 && (device_type == 3 || device_type == 4);
}

// After a device error the positions that had already arrived are still
// decoded: the stream counts as stopped once they are all consumed. A frame
// the error cut off is then dropped and counted.
bool VxUsbCameraLib::captureStopped()
{
    if (streaming_stopped.load() == 0)
        return false;
    if (stream_failed.load() == 0)
        return true;
    if (transfer_lengths[transfer_index].load(std::memory_order_acquire) > 0)
        return false;
    std::lock_guard<std::mutex> decoding(decode_mutex);
    int32_t& lost = lost_lengths[transfer_index];
    if (lost > 0 && stream_unplugged.load() != 0 && !config_updating.load()) {
        // What arrived before the unplug is decoded: frames that ended in it
        // were whole on the wire. Only the frame the unplug struck in is cut.
        // (The bytes of a stall, babble or I/O error are not trusted.)
        uint8_t frames = 0;
        const uint32_t start = transfer_resume;
        decodeTransfer(received_buffers[transfer_index] + start, static_cast<uint32_t>(lost) - start, frames, true);
        frames_at_stop = static_cast<uint8_t>(frames_at_stop + frames);
        if (transfer_resume != 0)
            return false; // the rest once the application has taken a frame
        lost = 0;
    }
    dropFrameInProgress(lost > 0 ? static_cast<uint32_t>(lost) : 0);
    lost = 0;
    return true;
}

// Cancels the ring and frees every transfer and buffer; nothing is freed
// before its cancellation has been delivered.
void VxUsbCameraLib::releaseTransfers()
{
    cancel_libusb_transfer();
    for (int i = 0; i < kTransferCount; ++i) {
        std::free(transfer_buffers[i]);
        transfer_buffers[i] = nullptr;
        if (transfers[i] != nullptr) {
            libusb_free_transfer(transfers[i]);
            transfers[i] = nullptr;
        }
        received_buffers[i] = nullptr;
        received_transfers[i] = nullptr;
        transfer_resume = 0;
        lost_lengths[i] = 0;
        transfer_lengths[i].store(kNothingPending, std::memory_order_relaxed);
    }
}

int VxUsbCameraLib::beginCapture()
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    if (capture_started) {
        return 0;
    }
    // A ring left by the single-frame path is released, not reused: its
    // buffers may be of another size, and nothing of it may stay in flight
    // behind the new ring.
    releaseTransfers();
    oneshot_started = 0;

    capture_started = 1;
    streaming_stopped.store(0);
    if (transfer_level != 0) {
        transfer_size = corvida::transferBytes(transfer_level);
        // A header-stream board ends a transfer with each 16384-byte packet:
        // a smaller transfer would split the packet, and its rest would start
        // the next transfer without a header. Such levels get one packet a
        // transfer (config --check warns about them).
        if (headerDelimited() && transfer_size < corvida::kHeaderPacketSize)
            transfer_size = corvida::kHeaderPacketSize;
    }
    for (auto& length : transfer_lengths) {
        length.store(kNothingPending, std::memory_order_relaxed);
    }
    // Nothing is in flight, so both ends of the ring start over together.
    callback_index = 0;
    transfer_index = 0;
    restartFrameAssembly();
    if (device_record != nullptr && device_record->handle != nullptr) {
        noteUsbError(libusb_claim_interface(device_record->handle, 0));
    }

    // On a failure the transfers that went out stay in flight and
    // capture_started stays set; endCapture recovers.
    const int status = armTransfers(stream_timeout_ms);
    if (status != 0) {
        return status;
    }

    if (device_type == 3 || device_type == 4) {
        uint32_t transferred = 0;
        SendVRCommand(kRequestStreamStart, 0, 0, 0, 0, nullptr, &transferred);
    }
    const int reset = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0xC0);
    const int hold = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
    const int run = writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x00);
    if (device_info.has_cpld != 0 && reset != 0 && hold != 0 && run != 0) {
        // The board logic refused the whole start: no frame will ever come.
        // The ring is taken back (no stop sequence: the board refuses it too).
        streaming_stopped.store(1);
        capture_started = 0;
        releaseTransfers();
        transfer_index = 0;
        return run;
    }
    return 0;
}

void VxUsbCameraLib::read_callback(libusb_transfer* transfer)
{
    auto* self = static_cast<VxUsbCameraLib*>(transfer->user_data);
    const int position = self->callback_index;
    self->received_buffers[position] = transfer->buffer;

    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        self->stats.transfers_completed.fetch_add(1, std::memory_order_relaxed);
        self->stats.bytes_received.fetch_add(static_cast<uint64_t>(transfer->actual_length), std::memory_order_relaxed);
        // Held until capture consumes the position (see the top of the file).
        self->received_transfers[position] = transfer;
        self->transfer_lengths[position].store(transfer->actual_length > 0 ? transfer->actual_length : kEmpty,
                                               std::memory_order_release);
        self->callback_index = static_cast<uint8_t>(nextPosition(position));
        if (t_waiting_camera == self)
            self->decodeOnArrival(position);
        break;
    case LIBUSB_TRANSFER_TIMED_OUT:
        // Bytes of a partly filled transfer are dropped.
        self->stats.transfers_timed_out.fetch_add(1, std::memory_order_relaxed);
        self->received_transfers[position] = transfer;
        self->lost_lengths[position] = transfer->actual_length;
        self->transfer_lengths[position].store(kTimedOut, std::memory_order_release);
        self->callback_index = static_cast<uint8_t>(nextPosition(position));
        break;
    case LIBUSB_TRANSFER_CANCELLED:
        self->transfer_lengths[position].store(kNothingPending, std::memory_order_release);
        self->streaming_stopped.store(1);
        break;
    default:
        // Error, stall, overflow or a vanished device: the stream is stopped
        // until endCapture. The transfer is not resubmitted, since a stalled
        // endpoint would complete it again at once for as long as anything
        // handles events.
        self->countDeviceError(static_cast<int32_t>(transfer->status));
        self->stream_failed.store(1);
        self->lost_lengths[position] = transfer->actual_length;
        self->transfer_lengths[position].store(kFailed, std::memory_order_release);
        self->streaming_stopped.store(1);
        if (transfer->status == LIBUSB_TRANSFER_STALL) {
            self->stream_halted.store(1);
        }
        if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
            self->stream_unplugged.store(1);
        }
        self->noteUsbError(transfer->status == LIBUSB_TRANSFER_NO_DEVICE  ? LIBUSB_ERROR_NO_DEVICE
                           : transfer->status == LIBUSB_TRANSFER_STALL    ? LIBUSB_ERROR_PIPE
                           : transfer->status == LIBUSB_TRANSFER_OVERFLOW ? LIBUSB_ERROR_OVERFLOW
                                                                          : LIBUSB_ERROR_IO);
        self->callback_index = static_cast<uint8_t>(nextPosition(position));
        break;
    }

    // Last: once the count drops, a cancelling thread may free the transfer.
    self->transfers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

// Capture is done with the position at transfer_index: its transfer goes
// back to libusb (unless the ring is being stopped) and the index moves on.
// A transfer whose resubmission fails drops out of the ring.
void VxUsbCameraLib::consumePosition()
{
    const int position = transfer_index;
    libusb_transfer* transfer = received_transfers[position];
    received_transfers[position] = nullptr;
    transfer_lengths[position].store(kNothingPending, std::memory_order_relaxed);
    transfer_index = nextPosition(position);
    if (transfer == nullptr || ring_stopping.load() != 0 || streaming_stopped.load() != 0) {
        return;
    }
    transfers_in_flight.fetch_add(1, std::memory_order_acq_rel);
    const int status = libusb_submit_transfer(transfer);
    if (status != 0) {
        transfers_in_flight.fetch_sub(1, std::memory_order_acq_rel);
        countDeviceError(status);
    }
}

// Runs in the completion of the transfer at `position`, on the thread whose
// capture loop waits for it (so it holds capture_mutex). Only the plain case
// is taken here: the next position in order, completed with data or empty,
// nothing paused or stopping. Anything else stays recorded for the loop.
void VxUsbCameraLib::decodeOnArrival(int position)
{
    if (arrival_held || position != transfer_index || transfer_resume != 0 || config_updating.load() != 0 ||
        streaming_stopped.load() != 0 || ring_stopping.load() != 0 || stream_failed.load() != 0)
        return;
    const int32_t length = transfer_lengths[position].load(std::memory_order_relaxed);
    if (length == kEmpty) {
        consumePosition();
        return;
    }
    // With the ring full the next frame would be dropped: the loop decodes
    // on once the application has taken one.
    if (length <= 0 || frameRingFull())
        return;
    // setCamCfg may hold it while it rebuilds the buffers: the loop decodes
    // this position once it is done.
    std::unique_lock<std::mutex> decoding(decode_mutex, std::try_to_lock);
    if (!decoding.owns_lock() || config_updating.load() != 0)
        return;
    uint8_t frames = 0;
    decoding_on_arrival = true;
    const uint32_t result = decodeTransfer(received_buffers[position], static_cast<uint32_t>(length), frames, false);
    decoding_on_arrival = false;
    decoding.unlock();
    arrived_frames += frames;
    // One transfer's frames per capture call, as when the loop decodes: the
    // frames behind it are decoded as soon as the caller comes back.
    if (frames != 0)
        arrival_held = true;
    if (result > 0xFF) {
        // Reported by this call; what follows is decoded by the next.
        arrived_status = result;
        arrival_held = true;
    }
    if (transfer_resume != 0) {
        arrival_held = true; // the ring is full: the loop goes on from there
        return;
    }
    consumePosition();
}

// After the event call: the frames queued on arrival, whose bytes no decode
// has touched since (only this thread decodes), are measured.
void VxUsbCameraLib::measureArrived()
{
    for (uint8_t i = 0; i < arrived_slot_count; ++i)
        measureExposure(frame_slots[arrived_slots[i]]);
    arrived_slot_count = 0;
}

// What the capture call returns for frames decoded on arrival: a decoder
// status, else the number of frames that ended.
int VxUsbCameraLib::arrivedResult() const
{
    return static_cast<int>(arrived_status != 0 ? arrived_status : std::min<uint32_t>(arrived_frames, 254));
}

uint32_t VxUsbCameraLib::framesOnTheWay()
{
    // Bytes the host holds and has not decoded: the frame being assembled
    // and the completed transfers waiting in the ring.
    uint64_t bytes = fill_offset;
    for (const std::atomic<int32_t>& length : transfer_lengths) {
        const int32_t n = length.load(std::memory_order_acquire);
        if (n > 0)
            bytes += static_cast<uint64_t>(n);
    }
    return frame_size == 0 ? 0 : static_cast<uint32_t>((bytes + frame_size - 1) / frame_size);
}

int VxUsbCameraLib::capture()
{
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);
    const int result = captureFrames();
    runExposureLoop();
    return result;
}

int VxUsbCameraLib::captureFrames()
{
    if (captureStopped()) {
        const uint8_t decoded = frames_at_stop;
        frames_at_stop = 0;
        return decoded != 0 ? static_cast<int>(decoded) : static_cast<int>(USB_CAMERA_STREAM_STATE_ERROR);
    }
    updateRates();
    arrived_frames = 0;
    arrived_status = 0;
    arrival_held = false;
    if (capture_enable == 0) {
        return 0;
    }
    // The clock synchronisation's requests handle USB events while they
    // wait: transfers that complete meanwhile are decoded as they arrive, so
    // the synchronisation does not hold up the frames behind it.
    t_waiting_camera = this;
    syncTimer(false);
    t_waiting_camera = nullptr;
    measureArrived();
    if (arrived_frames != 0 || arrived_status != 0)
        return arrivedResult();

    // A device error is reported by the next call (0xFF20): the call that
    // sees the stream stop returns what it has, 0 when nothing was decoded.
    uint8_t frames_done = 0;
    uint32_t result = 0;
    for (;;) {
        if (frames_done != 0) {
            return static_cast<int>(result);
        }
        if (captureStopped()) {
            const uint8_t decoded = frames_at_stop;
            frames_at_stop = 0;
            return decoded != 0 ? decoded : static_cast<int>(result);
        }
        for (;;) {
            std::atomic<int32_t>& entry = transfer_lengths[transfer_index];
            const int32_t length = entry.load(std::memory_order_acquire);
            if (length > 0 || streaming_stopped.load()) {
                break;
            }
            if (length == kTimedOut) {
                // The bytes it held are lost, and the frame they belong to is
                // cut, unless they end exactly at a frame's end (a pause
                // between frames): then they are whole and decoded.
                int32_t& lost = lost_lengths[transfer_index];
                bool whole = false;
                if (lost > 0) {
                    std::lock_guard<std::mutex> decoding(decode_mutex);
                    const uint32_t start = transfer_resume;
                    uint8_t* data = received_buffers[transfer_index] + start;
                    const uint32_t bytes = static_cast<uint32_t>(lost) - start;
                    whole = !config_updating.load() && endsAtFrameEnd(data, bytes);
                    if (whole) {
                        result = decodeTransfer(data, bytes, frames_done, true);
                    } else {
                        transfer_resume = 0;
                        cutFrame(data, bytes);
                    }
                    if (transfer_resume != 0)
                        return static_cast<int>(result); // the rest comes with the next call
                }
                // An empty one lost nothing: a streaming caller gets the call
                // back (0, no frame) once per transfer, as for a lost one, so
                // that a silent board never holds it for ever. A single
                // frame's own time-out stays the failure it reports.
                const bool empty = lost <= 0;
                lost = 0;
                consumePosition();
                if (empty && oneshot_started == 0)
                    return static_cast<int>(result);
                return whole ? static_cast<int>(result) : USB_CAMERA_TRANSFER_FAILED_ERROR;
            }
            if (length == kEmpty) {
                consumePosition();
                continue;
            }
            if (capture_deadline_ns != 0 && corvida::monotonicNs() >= capture_deadline_ns) {
                return static_cast<int>(result);
            }
            if (transfers_in_flight.load(std::memory_order_acquire) == 0) {
                // No transfer is left that could ever complete: waiting
                // would hang, so the stream counts as stopped by the device.
                streaming_stopped.store(1);
                break;
            }
            t_waiting_camera = this;
            waitForEvents();
            t_waiting_camera = nullptr;
            measureArrived();
            if (arrived_frames != 0 || arrived_status != 0)
                return arrivedResult();
            updateRates();
        }
        std::atomic<int32_t>& ready = transfer_lengths[transfer_index];
        if (config_updating.load()) {
            // setCamCfg holds decode_mutex while it rebuilds the buffers.
            {
                std::lock_guard<std::mutex> hold(decode_mutex);
            }
            std::this_thread::yield();
            continue;
        }
        const int32_t length = ready.load(std::memory_order_acquire);
        if (length <= 0) {
            if (length != kFailed) {
                consumePosition();
            }
            return static_cast<int>(result);
        }
        {
            std::lock_guard<std::mutex> decoding(decode_mutex);
            if (config_updating.load()) {
                continue;
            }
            const uint32_t start = transfer_resume;
            result = decodeTransfer(received_buffers[transfer_index] + start, static_cast<uint32_t>(length) - start,
                                    frames_done, false);
        }
        if (transfer_resume != 0)
            continue; // frames_done is set: the rest comes with the next call
        consumePosition();
        if (result > 254) {
            return static_cast<int>(result);
        }
    }
}

// Decodes `length` bytes of a transfer from where its decoding stopped;
// leaves transfer_resume at the offset of what is left, or 0.
uint32_t VxUsbCameraLib::decodeTransfer(uint8_t* data, uint32_t length, uint8_t& frames_done, bool timed_out)
{
    const uint32_t start = transfer_resume;
    transfer_resume = 0;
    uint32_t result = 0;
    pause_when_full = true;
    if (headerDelimited()) {
        uvc_tail_timed_out = timed_out;
        result = DecodeFrameUseUVC(data, static_cast<int>(length), fill_offset, frames_done);
        uvc_tail_timed_out = false;
    } else {
        result = DecodeFrameUseMarker(data, static_cast<int>(length), fill_offset, frames_done);
    }
    pause_when_full = false;
    if (transfer_resume != 0)
        transfer_resume += start;
    return result;
}

void VxUsbCameraLib::cancel_libusb_transfer()
{
    ring_stopping.store(1);
    for (libusb_transfer* transfer : transfers) {
        if (transfer != nullptr) {
            libusb_cancel_transfer(transfer);
        }
    }
    // Every cancellation (or a last normal completion, which is no longer
    // resubmitted) has to be delivered before the ring may be touched. The
    // cancellation is repeated because a completion running on another
    // thread may have resubmitted its transfer just before the stop began.
    while (transfers_in_flight.load(std::memory_order_acquire) > 0) {
        waitForEvents();
        for (libusb_transfer* transfer : transfers) {
            if (transfer != nullptr) {
                libusb_cancel_transfer(transfer);
            }
        }
    }
    callback_index = 0;
}

int VxUsbCameraLib::endCapture()
{
    // Stop a capture waiting on another thread first, so that it returns
    // and frees the lock.
    streaming_stopped.store(1);
    if (transfers_in_flight.load() > 0) {
        libusb_interrupt_event_handler(nullptr);
    }
    // A reading thread waiting for frames returns too.
    queue_stops.fetch_add(1);
    wakeQueueWaiters();
    std::lock_guard<std::recursive_mutex> lock(capture_mutex);

    if (device_type == 3) {
        uint32_t transferred = 0;
        SendVRCommand(kRequestStreamStop, 0, 0, 0, 0, nullptr, &transferred);
    }
    streaming_stopped.store(1);
    capture_started = 0;
    oneshot_started = 0;
    releaseTransfers();
    transfer_index = 0;
    {
        std::lock_guard<std::mutex> decoding(decode_mutex);
        countPendingCut();
    }
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0xC0);
    writeReg_8_8(corvida::kCpldAddress, corvida::kCpldStreamRegister, 0x40);
    return 0;
}
