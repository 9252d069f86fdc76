// Frame times on the host's real-time clock, through the board clock model.
#include <cstring>
#include <limits>

#include "camera/camera_units.h"
#include "corvida/UsbCameraLib.hpp"
#include "decode/clock_model.h"
#include "decode/host_clock.h"
#include "records/sized_record.h"

namespace {

constexpr uint32_t kSlots = VxUsbCameraLib::kFrameSlotCount;

// Multiplying by 100 overflows above about 9.22e16 ticks, so larger values are pinned to the int64
// limits. Ticks since 1601 are near 1.3e17 and would be pinned, which is why frameHostTimeNs
// subtracts the epoch offset before converting.
int64_t saturatedNs(int64_t ticks)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 100;
    if (ticks > kMax)
        return std::numeric_limits<int64_t>::max();
    if (ticks < -kMax)
        return std::numeric_limits<int64_t>::min();
    return ticks * 100;
}

} // namespace

// Compares addresses slot by slot, so a pointer from outside the ring gives -1 and is never
// dereferenced. A slot that holds no queued frame also gives -1. With 8 slots, r = 6 and w = 1,
// three frames are queued: slot 7 is at position 1, while slot 3 comes out at 5 and is refused.
int VxUsbCameraLib::queuedPosition(const CorvidaOutData* frame) const
{
    uint32_t slot = 0;
    while (slot < kSlots && &frame_slots[slot] != frame)
        ++slot;
    if (slot == kSlots)
        return -1;
    const uint32_t w = write_index.load(std::memory_order_acquire);
    const uint32_t r = read_index.load(std::memory_order_relaxed);
    // Equal indexes count as empty, so the ring shows at most kSlots - 1 frames.
    const uint32_t queued = w >= r ? w - r : w + kSlots - r;
    const uint32_t position = slot >= r ? slot - r : slot + kSlots - r;
    return position < queued ? static_cast<int>(position) : -1;
}

int VxUsbCameraLib::peek(uint32_t position, CorvidaOutData*& frame)
{
    const uint32_t w = write_index.load(std::memory_order_acquire);
    const uint32_t r = read_index.load(std::memory_order_relaxed);
    const uint32_t queued = w >= r ? w - r : w + kSlots - r;
    if (position >= queued) {
        frame = nullptr;
        return USB_CAMERA_QUEUE_EMPTY_ERROR;
    }
    // The read index is not moved, so the frame stays queued.
    frame = &frame_slots[(r + position) % kSlots];
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::frameHostTimeNs(const CorvidaOutData* frame, int64_t* realtime_ns)
{
    if (frame == nullptr || realtime_ns == nullptr || queuedPosition(frame) < 0)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    // The subtraction is valid only because queuedPosition has already matched the pointer to a
    // slot.
    const auto slot = static_cast<size_t>(frame - frame_slots);
    const uint32_t base = stats.time_base.load(std::memory_order_relaxed);
    // A zero stamp (AssignTimeStamp writes it when the board does not stamp frames), a clock model
    // without a reference yet, or a host stamp of -1 all fall through to the time kept for the
    // slot.
    if (base == CORVIDA_TIME_BASE_BOARD_CLOCK && frame->timestamp != 0) {
        int64_t host = 0;
        if (units->clock.toHost(static_cast<int64_t>(frame->timestamp), host)) {
            *realtime_ns = saturatedNs(host - static_cast<int64_t>(corvida::kFileTimeEpochOffset));
            return USB_CAMERA_OK;
        }
    } else if (base == CORVIDA_TIME_BASE_HOST_TICKS && frame->timestamp != 0 &&
               static_cast<int64_t>(frame->timestamp) != -1) {
        *realtime_ns = saturatedNs(static_cast<int64_t>(frame->timestamp));
        return USB_CAMERA_OK;
    }
    *realtime_ns = frame_queued_ns[slot];
    return USB_CAMERA_OK;
}

int VxUsbCameraLib::getClockModel(CorvidaClockModel* model)
{
    if (model == nullptr || model->size < 8)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaClockModel out{};
    out.time_base = stats.time_base.load(std::memory_order_relaxed);
    const corvida::SharedClockModel::Figures clock = units->clock.figures();
    out.syncs = clock.syncs;
    // 0 covers both a stepping board and one whose behaviour is still unknown.
    out.free_running = clock.free_running ? 1 : 0;
    out.offset_ns = saturatedNs(clock.offset);
    out.drift_ppm = clock.drift_ppm;
    // An offset of 25000 ticks gives 2.5 here and 2500000 in offset_ns.
    out.offset_ms = static_cast<double>(clock.offset) / 1e4; // 100 ns ticks
    corvida_fill_sized_record(model, &out, sizeof out, 8);
    return USB_CAMERA_OK;
}

extern "C" {

int Corvida_getClockModel(void* handle, CorvidaClockModel* model)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->getClockModel(model);
}

int Corvida_frameHostTimeNs(void* handle, const CorvidaOutData* frame, int64_t* realtime_ns)
{
    if (handle == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->frameHostTimeNs(frame, realtime_ns);
}

int Corvida_peekImage(void* handle, uint32_t position, CorvidaOutData** frame)
{
    // A null handle leaves *frame untouched, whereas a position past the queue sets it to null.
    if (handle == nullptr || frame == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return static_cast<VxUsbCameraLib*>(handle)->peek(position, *frame);
}

} // extern "C"
