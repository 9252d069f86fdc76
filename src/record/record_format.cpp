/*
 * Computes the CRC-32 that seals file and record headers, builds the file header, and sorts and
 * names the loss causes by their code.
 */
#include "record/record_format.h"

#include "corvida/record.h"

#include <zlib.h>

namespace corvida_record {

uint32_t crc32Of(const void* data, size_t size)
{
    // zlib takes uInt lengths; headers and info values are far below that.
    return uint32_t(::crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

void makeFileHeader(uint8_t* h, int64_t created_ns)
{
    std::memset(h, 0, kFileHeaderSize);
    std::memcpy(h, kSignature, sizeof kSignature);
    put32(h + kFhVersion, kVersion);
    put32(h + kFhHeaderSize, uint32_t(kFileHeaderSize));
    put32(h + kFhAlign, uint32_t(kAlign));
    put32(h + kFhFlags, 0);
    put64(h + kFhCreated, uint64_t(created_ns));
    // Sealing comes last: the CRC covers bytes 0 to 59, so a field set afterwards would no longer
    // match it.
    sealHeader(h);
}

} // namespace corvida_record

// Any code other than the two transfer causes counts as frames, unknown ones included.
extern "C" int Corvida_lossCountsFrames(uint32_t cause)
{
    return cause != CORVIDA_LOSS_TRANSFER_TIMEOUT && cause != CORVIDA_LOSS_TRANSFER_FAILED ? 1 : 0;
}

extern "C" const char* Corvida_lossCauseName(uint32_t cause)
{
    switch (cause) {
    case 1:
        return "queue_full";
    case 2:
        return "sequence_gap";
    case 3:
        return "wrong_length";
    case 4:
        return "no_start";
    case 5:
        return "device_error";
    case 6:
        return "transfer_timeout";
    case 7:
        return "transfer_failed";
    case 8:
        return "recorder_queue_full";
    case 9:
        return "not_written";
    case 10:
        return "other";
    // Callers must expect null; the MCAP export writes "unknown" for it.
    default:
        return nullptr;
    }
}
