// The recording file layout (docs/recording.md): a 64-byte file header,
// then records, each a 64-byte header and a payload padded to 64 bytes.
// All numbers little-endian. Only the encoding lives here; the reader and
// the writer share it.
#ifndef CORVIDA_RECORD_FORMAT_H
#define CORVIDA_RECORD_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvida_record {

constexpr uint32_t kVersion = 1;
constexpr size_t kAlign = 64;
constexpr size_t kFileHeaderSize = 64;
constexpr size_t kRecordHeaderSize = 64;
// "\x89CVR\r\n\x1a\n": a binary file, and line-ending conversions show.
constexpr uint8_t kSignature[8] = {0x89, 'C', 'V', 'R', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kRecordMagic = 0x1A525643; // "CVR\x1a"

enum RecordType : uint16_t {
    kInfo = 1,
    kFrame = 2,
    kLoss = 3,
    kEnd = 4,
    kSet = 5,
};

// Largest payloads the writer makes and the reader accepts.
constexpr uint32_t kMaxKey = 255;
constexpr uint32_t kMaxInfoValue = 16u << 20;

// File header fields.
constexpr size_t kFhVersion = 8;
constexpr size_t kFhHeaderSize = 12;
constexpr size_t kFhAlign = 16;
constexpr size_t kFhFlags = 20;
constexpr size_t kFhCreated = 24;
constexpr size_t kCrcAt = 60; // both headers: CRC-32 of bytes 0..59

// Record header fields common to all types.
constexpr size_t kRhMagic = 0;
constexpr size_t kRhType = 4;
constexpr size_t kRhHeaderSize = 6;
constexpr size_t kRhPayloadSize = 8;
constexpr size_t kRhPayloadCrc = 56;
// Frame records.
constexpr size_t kFrIndex = 16;
constexpr size_t kFrTimestamp = 24;
constexpr size_t kFrHostTime = 32;
constexpr size_t kFrCounter = 40;
constexpr size_t kFrWidth = 44;
constexpr size_t kFrHeight = 46;
constexpr size_t kFrBytesPerPixel = 48;
constexpr size_t kFrBitsPerPixel = 49;
constexpr size_t kFrFormatMode = 50;
constexpr size_t kFrFlags = 51;
constexpr size_t kFrCameraType = 52;
constexpr uint8_t kFrameHasCounter = 1;
constexpr uint8_t kFrameWrongLength = 2;
// Info records: payload = key bytes then value bytes.
constexpr size_t kInKeySize = 16;
constexpr size_t kInValueSize = 20;
// Loss records.
constexpr size_t kLoCause = 16;
constexpr size_t kLoCount = 24;
constexpr size_t kLoHostTime = 32;
constexpr size_t kLoBeforeFrame = 40;
// Frame set records (the index of a group's sets): payload = per camera
// the frame number (8 bytes, all ones = none) and host time (8 bytes).
constexpr size_t kSeNumber = 16;
constexpr size_t kSeTime = 24;
constexpr size_t kSeSkew = 32;
constexpr size_t kSeCount = 40;
constexpr size_t kSetMemberSize = 16;
// End records.
constexpr size_t kEnReason = 16;
constexpr size_t kEnFrames = 24;
constexpr size_t kEnHostTime = 32;

inline uint64_t padded(uint64_t size) { return (size + kAlign - 1) / kAlign * kAlign; }

inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

uint32_t crc32Of(const void* data, size_t size);

// Starts a record header of `type` for `payload_size` bytes (zeroed).
inline void beginRecord(uint8_t* h, RecordType type, uint64_t payload_size)
{
    std::memset(h, 0, kRecordHeaderSize);
    put32(h + kRhMagic, kRecordMagic);
    put16(h + kRhType, type);
    put16(h + kRhHeaderSize, uint16_t(kRecordHeaderSize));
    put64(h + kRhPayloadSize, payload_size);
}
// Seals a header (file or record) with its CRC.
inline void sealHeader(uint8_t* h) { put32(h + kCrcAt, crc32Of(h, kCrcAt)); }
inline bool headerSealed(const uint8_t* h) { return get32(h + kCrcAt) == crc32Of(h, kCrcAt); }

void makeFileHeader(uint8_t* h, int64_t created_ns);

} // namespace corvida_record

#endif // CORVIDA_RECORD_FORMAT_H
