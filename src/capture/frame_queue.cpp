// Frame queue: a ring of six frame slots shared by one producer (the decoders
// inside capture) and one consumer (read, del, flush, available).
//
// write_index belongs to the producer, read_index to the consumer. Each side
// publishes its index with release ordering and loads the other's with
// acquire ordering, so a committed slot is complete before the consumer sees
// it and a released slot is no longer read before the producer refills it.
#include "capture/stream_stats.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/host_clock.h"

namespace {

constexpr uint32_t kSlots = VxUsbCameraLib::kFrameSlotCount;

uint32_t nextSlot(uint32_t index) { return index + 1 >= kSlots ? 0 : index + 1; }

} // namespace

int VxUsbCameraLib::read(CorvidaOutData*& frame)
{
    const uint32_t r = read_index.load(std::memory_order_relaxed);
    if (r == write_index.load(std::memory_order_acquire)) {
        frame = nullptr;
        return USB_CAMERA_QUEUE_EMPTY_ERROR;
    }
    frame = &frame_slots[r];
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::del()
{
    const uint32_t r = read_index.load(std::memory_order_relaxed);
    if (r == write_index.load(std::memory_order_acquire))
        return USB_CAMERA_QUEUE_EMPTY_ON_DELETE_ERROR;
    read_index.store(nextSlot(r), std::memory_order_release);
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::flush()
{
    read_index.store(write_index.load(std::memory_order_acquire), std::memory_order_release);
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::available()
{
    const uint32_t w = write_index.load(std::memory_order_acquire);
    const uint32_t r = read_index.load(std::memory_order_acquire);
    return static_cast<int>(w >= r ? w - r : w + kSlots - r);
}

// The slot of a queued frame of this camera, or kSlots: a released one may
// be refilled by the producer at any moment.
uint32_t VxUsbCameraLib::queuedSlot(const CorvidaOutData* frame) const
{
    uint32_t slot = 0;
    while (slot < kSlots && &frame_slots[slot] != frame)
        ++slot;
    const uint32_t w = write_index.load(std::memory_order_acquire);
    const uint32_t r = read_index.load(std::memory_order_relaxed);
    const uint32_t queued = w >= r ? w - r : w + kSlots - r;
    const uint32_t position = slot >= r ? slot - r : slot + kSlots - r;
    return slot == kSlots || position >= queued ? kSlots : slot;
}

int VxUsbCameraLib::frameWrongLength(const CorvidaOutData* frame)
{
    const uint32_t slot = frame == nullptr ? kSlots : queuedSlot(frame);
    if (slot == kSlots)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return frame_wrong_length[slot];
}

int VxUsbCameraLib::getFrameCounter(const CorvidaOutData* frame, uint32_t* counter)
{
    if (frame == nullptr || counter == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    const uint32_t slot = queuedSlot(frame);
    if (slot == kSlots)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    if (headerDelimited() || frame_counters[slot] == kNoFrameCounter)
        return USB_CAMERA_UNSUPPORTED_ERROR;
    *counter = frame_counters[slot];
    return USB_CAMERA_OK;
}

void VxUsbCameraLib::enableForceRead() { force_read.store(1, std::memory_order_relaxed); }

void VxUsbCameraLib::disableForceRead() { force_read.store(0, std::memory_order_relaxed); }

void VxUsbCameraLib::commitFrame(bool wrong_length)
{
    const uint32_t w = write_index.load(std::memory_order_relaxed);
    const uint32_t next = nextSlot(w);
    // Full ring: the finished frame stays in the fill slot and is overwritten
    // by the next one; frames the application may hold are never touched.
    if (next != read_index.load(std::memory_order_acquire)) {
        frame_wrong_length[w] = wrong_length ? 1 : 0;
        if (wrong_length)
            stats.forced_wrong_length.fetch_add(1, std::memory_order_relaxed);
        if (!decoding_on_arrival)
            measureExposure(frame_slots[w]);
        else if (arrived_slot_count < kSlots)
            arrived_slots[arrived_slot_count++] = static_cast<uint8_t>(w);
        frame_queued_ns[w] = corvida::hostClockTicks() * 100;
        // Sequentially consistent, as the waiters' count read after it (see
        // wakeQueueWaiters).
        write_index.store(next, std::memory_order_seq_cst);
        stats.frames_delivered.fetch_add(1, std::memory_order_relaxed);
        wakeQueueWaiters();
    } else {
        countDrop(stats.dropped_queue_full);
    }
}

// Called after a sequentially consistent store of what the waiters look
// for (write_index, queue_stops); they count themselves in just as strictly
// before they look. So either a waiter sees the new value, or this sees the
// waiter, and the mutex makes sure a waiter that looked before is already
// waiting when it is notified.
void VxUsbCameraLib::wakeQueueWaiters()
{
    if (queue_waiters.load(std::memory_order_seq_cst) == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(queue_wait_mutex);
    }
    queue_wait.notify_all();
}

bool VxUsbCameraLib::frameRingFull() const
{
    return nextSlot(write_index.load(std::memory_order_relaxed)) == read_index.load(std::memory_order_acquire);
}

bool VxUsbCameraLib::frameRingUsable() const
{
    // A failed buffer rebuild leaves buffer_size 0 or slots without a buffer.
    if (buffer_size == 0)
        return false;
    for (const CorvidaOutData& slot : frame_slots) {
        if (slot.data == nullptr)
            return false;
    }
    return true;
}
