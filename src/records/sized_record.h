/* The rule of the size-prefixed records the libraries fill (CorvidaStats,
 * CorvidaBoardInfo, CorvidaCameraExtras, ...): each starts with a uint32_t
 * size that the caller sets to the bytes of its record, and new fields are
 * only ever appended. A filling entry accepts any size from the record's
 * first published size up, fills as much of the whole current record as
 * fits and stores the size it filled, so that callers built against an
 * older header (a smaller record) and against a newer one (a larger
 * record) both work. Header only, in C: the parser library uses it too. */
#ifndef CORVIDA_SIZED_RECORD_H
#define CORVIDA_SIZED_RECORD_H

#include <stdint.h>
#include <string.h>

/* Copies the whole current record full (full_size bytes, its size field
 * included) into the caller's record out, as far as out's size field says
 * it holds, and sets out's size field to the bytes filled. Result: the
 * bytes filled, or 0 (out untouched) when out's size is below first_size,
 * the record's first published size. */
static inline uint32_t corvida_fill_sized_record(void* out, const void* full, uint32_t full_size, uint32_t first_size)
{
    uint32_t caller = 0;
    memcpy(&caller, out, sizeof caller);
    if (caller < first_size || caller < sizeof caller)
        return 0;
    const uint32_t filled = caller < full_size ? caller : full_size;
    memcpy((uint8_t*)out + sizeof caller, (const uint8_t*)full + sizeof caller, filled - sizeof caller);
    memcpy(out, &filled, sizeof filled);
    return filled;
}

/* The caller's size of a record (its first field). */
static inline uint32_t corvida_sized_record_size(const void* record)
{
    uint32_t size = 0;
    memcpy(&size, record, sizeof size);
    return size;
}

#endif /* CORVIDA_SIZED_RECORD_H */
