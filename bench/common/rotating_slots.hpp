// The copy baseline at a frame's footprint: each frame's transfers copied
// into the next of six frame buffers, as the decoders fill the six slots of
// the frame ring. Sources and buffers are as many and as large as the real
// ones, so the copy runs at the speed of memory, not of a hot cache.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench_copy {

using Bytes = std::vector<uint8_t>;

class RotatingSlots {
  public:
    static constexpr size_t kSlots = 6;

    // Buffers of `slot_bytes` each (a frame and the transfer it may spill).
    explicit RotatingSlots(size_t slot_bytes) : slots_(kSlots)
    {
        for (uint8_t*& slot : slots_) {
            slot = static_cast<uint8_t*>(std::malloc(slot_bytes));
            if (slot)
                std::memset(slot, 0, slot_bytes); // mapped before the first run
        }
    }
    ~RotatingSlots()
    {
        for (uint8_t* slot : slots_)
            std::free(slot);
    }
    RotatingSlots(const RotatingSlots&) = delete;
    RotatingSlots& operator=(const RotatingSlots&) = delete;

    // Copies one frame's transfers into the next slot; returns that slot.
    uint8_t* copyFrame(const std::vector<Bytes>& transfers)
    {
        uint8_t* slot = slots_[next_];
        next_ = (next_ + 1) % kSlots;
        size_t offset = 0;
        for (const Bytes& t : transfers) {
            std::memcpy(slot + offset, t.data(), t.size());
            offset += t.size();
        }
        return slot;
    }

  private:
    std::vector<uint8_t*> slots_;
    size_t next_ = 0;
};

} // namespace bench_copy
