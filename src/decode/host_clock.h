// Host clock readings in 100 ns units.
#ifndef CORVIDA_SRC_DECODE_HOST_CLOCK_H
#define CORVIDA_SRC_DECODE_HOST_CLOCK_H

#include <cstdint>

namespace corvida {

// Unix epoch (1970-01-01 UTC) to FILETIME epoch (1601-01-01 UTC).
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ULL;

// Host ticks since 1970 from the real-time clock; -1 when it is unavailable.
int64_t hostClockTicks();

// Host file time (since 1601) from the system clock; always returns 0.
int hostFileTime(uint64_t* out);

// Nanoseconds of the monotonic clock (for time-outs and rates).
int64_t monotonicNs();

// Host ticks from a clock reading (exposed for tests of the arithmetic).
int64_t ticksFromTimespec(int64_t tv_sec, int64_t tv_nsec);

} // namespace corvida

#endif
