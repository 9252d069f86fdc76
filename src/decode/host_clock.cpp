// Host clock readings in 100 ns units.
#include "host_clock.h"

#include <chrono>
#include <ctime>

namespace corvida {

// Turns the host's clocks into plain integers: wall time as 100 ns ticks counted from 1970 or from
// 1601, and steady time in nanoseconds, with no state kept between calls.
int64_t ticksFromTimespec(int64_t tv_sec, int64_t tv_nsec) { return tv_sec * 10000000 + tv_nsec / 100; }

int64_t hostClockTicks()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    return ticksFromTimespec(static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec));
}

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int hostFileTime(uint64_t* out)
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Division drops the remainder before the epoch shift: 250 ns past 1970 becomes the offset
    // plus 2.
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    *out = static_cast<uint64_t>(nanoseconds / 100) + kFileTimeEpochOffset;
    return 0;
}

} // namespace corvida
