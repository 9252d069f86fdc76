// The MCAP writer on its own: the file it writes is walked record by record
// here and every length, offset and CRC the format asks for is checked
// (chunks split where asked, message indexes pointing at their messages,
// the summary grouped and found by its offsets). The export's round trip
// through the MCAP project's reader is in mcap_export_test.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "mcap/mcap_writer.h"

namespace {

using corvida_mcap::Writer;

// Assembles an n-byte little-endian number from the last byte down: the bytes 34 12 (hex) with n =
// 2 give 0x12 and then 0x1234. It does no bounds check, so callers establish first that n bytes
// are there; n is at most 8.
uint64_t le(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// CRC-32 as zlib computes it, started at 0; the chunk, data section and summary checks all go
// through it.
uint32_t crc(const uint8_t* p, size_t n) { return uint32_t(::crc32_z(0, p, n)); }

// One record as walk() finds it. `offset` counts from the start of the walked vector, so inside a
// chunk it is relative to the chunk's records. `body` points into that vector, which must outlive
// the record and keep its size.
struct Record {
    uint8_t op;
    uint64_t offset, length; // of the whole record
    const uint8_t* body;
    uint64_t size;
};

// Records from `from` to `to`; fails the test when lengths do not chain.
std::vector<Record> walk(const std::vector<uint8_t>& f, uint64_t from, uint64_t to)
{
    std::vector<Record> out;
    // A record is an opcode byte, an 8-byte body size and the body: one at 8 with a body of 20
    // ends at 37, where the next begins.
    for (uint64_t at = from; at < to;) {
        // EXPECT notes the failure but lets the function go on, so the same condition is tested
        // again to stop before reading past `to`.
        EXPECT_LE(at + 9, to);
        if (at + 9 > to)
            break;
        uint64_t size = le(&f[at + 1], 8);
        EXPECT_LE(at + 9 + size, to);
        if (at + 9 + size > to)
            break;
        out.push_back({f[at], at, 9 + size, &f[at + 9], size});
        at += 9 + size;
    }
    return out;
}

// Writes a file with two channels sharing one schema and returns its bytes. It returns a value, so
// it can only use EXPECT; a failure here does not end the calling test.
std::vector<uint8_t> writeFile(uint64_t chunk_bytes, int messages, size_t message_size, bool metadata)
{
    char path[] = "/tmp/corvida-mcap-writer-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    Writer w;
    Writer::Options o;
    o.chunk_bytes = chunk_bytes;
    EXPECT_EQ(w.open(fd, o), 0);
    uint16_t schema = w.addSchema("pkg/msg/A", "ros2msg", "uint8[] data\n");
    uint16_t a = w.addChannel(schema, "/a", "cdr", {{"k", "v"}});
    uint16_t b = w.addChannel(schema, "/b", "cdr", {});
    std::vector<uint8_t> data(message_size);
    for (int i = 0; i < messages; ++i) {
        // Message i starts with byte i and counts up, wrapping at 256, so neighbouring messages
        // differ.
        for (size_t j = 0; j < data.size(); ++j)
            data[j] = uint8_t(i + j);
        // Every third message goes to /b: of five, 0, 1, 3 and 4 are on /a and 2 is on /b. Times
        // start at 1000 and rise by 10; the statistics check relies on that 1000.
        EXPECT_EQ(w.addMessage(i % 3 == 2 ? b : a, uint32_t(i), 1000 + uint64_t(i) * 10, 1000 + uint64_t(i) * 10,
                               data.data(), data.size()),
                  0);
    }
    if (metadata)
        w.addMetadata("camera0/board", {{"serial", "S1"}, {"firmware", "1.2"}});
    // Must come before the file is read back, as the test looks for the summary and the footer at
    // its end.
    EXPECT_EQ(w.finish(), 0);
    std::vector<uint8_t> bytes;
    FILE* in = std::fopen(path, "rb");
    // If the file cannot be opened the result is empty, and the size check at the start of the
    // test stops there.
    for (int c; in && (c = std::fgetc(in)) != EOF;)
        bytes.push_back(uint8_t(c));
    if (in)
        std::fclose(in);
    ::unlink(path);
    return bytes;
}

struct Case {
    const char* name;
    uint64_t chunk_bytes;
    int messages;
    size_t message_size;
    size_t chunks; // expected
};

// Lets gtest print the case by name instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WriterLayout : public ::testing::TestWithParam<Case> {};

TEST_P(WriterLayout, EveryOffsetLengthAndCrcHolds)
{
    const Case& c = GetParam();
    std::vector<uint8_t> f = writeFile(c.chunk_bytes, c.messages, c.message_size, true);
    // Two magics of 8 bytes, at least one record header of 9 and the footer of 29: below that the
    // subtractions that follow could wrap around.
    ASSERT_GT(f.size(), 16u + 9 + 29);
    ASSERT_EQ(0, std::memcmp(f.data(), corvida_mcap::kMagic, 8));
    ASSERT_EQ(0, std::memcmp(&f[f.size() - 8], corvida_mcap::kMagic, 8));
    // The footer has a fixed length, 9 + 8 + 8 + 4 = 29, so it is found by counting back from the
    // closing magic.
    const uint64_t footer = f.size() - 8 - 29;
    ASSERT_EQ(f[footer], corvida_mcap::kFooter);
    const uint64_t summary_start = le(&f[footer + 9], 8);
    const uint64_t offsets_start = le(&f[footer + 17], 8);
    // The CRC runs from the summary's start through the footer's two offsets and stops right
    // before the CRC field itself, at footer + 25.
    EXPECT_EQ(le(&f[footer + 25], 4), crc(&f[summary_start], size_t(footer + 25 - summary_start)));

    std::vector<Record> data = walk(f, 8, summary_start);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data.front().op, corvida_mcap::kHeader);
    const Record& end = data.back();
    ASSERT_EQ(end.op, corvida_mcap::kDataEnd);
    // Covers everything from the opening magic up to, but not including, the data end record.
    EXPECT_EQ(le(end.body, 4), crc(f.data(), size_t(end.offset)));

    // Chunks: CRC of their records, and message indexes that point at
    // messages of their channel and time.
    size_t chunks = 0, messages = 0;
    std::map<uint64_t, uint64_t> chunk_at; // offset -> length
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i].op != corvida_mcap::kChunk)
            continue;
        ++chunks;
        chunk_at[data[i].offset] = data[i].length;
        const uint8_t* b = data[i].body;
        // The chunk body holds two times (0 and 8), the uncompressed size (16), the CRC (24), the
        // compression name's length (28), the stored size (32) and the records (40). The last two
        // positions hold only while the name is empty, which is asserted below.
        const uint64_t records_size = le(b + 16, 8);
        ASSERT_EQ(le(b + 24, 4), crc(b + 40, size_t(records_size)));
        ASSERT_EQ(le(b + 28, 4), 0u); // no compression
        ASSERT_EQ(le(b + 32, 8), records_size);
        // Copied out so that positions count from the chunk's first record, as the offsets in the
        // message indexes do.
        std::vector<uint8_t> records(b + 40, b + 40 + records_size);
        std::vector<Record> inner = walk(records, 0, records.size());
        size_t in_chunk = 0;
        for (const Record& r : inner)
            in_chunk += r.op == corvida_mcap::kMessage;
        messages += in_chunk;
        // The limit can only be asked of chunks whose messages are small beside it: 4096 against 4
        // * 500 is checked, 4096 against 4 * 10000 is not.
        if (c.chunk_bytes >= c.message_size * 4) {
            EXPECT_LE(records_size, c.chunk_bytes) << "chunk " << chunks;
        }
        size_t indexed = 0;
        // A chunk's message indexes follow it directly; the first record of another kind ends
        // them.
        for (size_t j = i + 1; j < data.size() && data[j].op == corvida_mcap::kMessageIndex; ++j) {
            const uint8_t* mi = data[j].body;
            const uint16_t channel = uint16_t(le(mi, 2));
            // An entry is 16 bytes, a time and an offset, so a stated length of 48 means three
            // entries, starting at body + 6.
            const uint64_t n = le(mi + 2, 4) / 16;
            for (uint64_t k = 0; k < n; ++k) {
                const uint64_t t = le(mi + 6 + k * 16, 8), at = le(mi + 14 + k * 16, 8);
                ASSERT_LT(at, records.size());
                ASSERT_EQ(records[at], corvida_mcap::kMessage);
                // After the 9-byte record header a message has its channel (2 bytes), sequence (4)
                // and log time (8), hence +9 and +15.
                EXPECT_EQ(le(&records[at + 9], 2), channel);
                EXPECT_EQ(le(&records[at + 15], 8), t);
                ++indexed;
            }
        }
        EXPECT_EQ(indexed, in_chunk);
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(messages, size_t(c.messages));

    // The summary: groups by opcode, each found by a summary offset; the
    // chunk indexes point at the chunks; statistics count everything.
    std::vector<Record> summary = walk(f, summary_start, offsets_start);
    std::vector<Record> offsets = walk(f, offsets_start, footer);
    std::map<uint8_t, std::pair<uint64_t, uint64_t>> groups;
    for (const Record& r : offsets) {
        ASSERT_EQ(r.op, corvida_mcap::kSummaryOffset);
        groups[r.body[0]] = {le(r.body + 1, 8), le(r.body + 9, 8)};
    }
    uint8_t previous = 0;
    std::map<uint8_t, uint64_t> group_bytes;
    for (const Record& r : summary) {
        // A record continues the current group or opens a new one. The order A, A, B passes; A, B,
        // A fails at the last, because A already has bytes counted.
        EXPECT_TRUE(r.op == previous || !group_bytes.count(r.op)) << "summary not grouped";
        previous = r.op;
        ASSERT_TRUE(groups.count(r.op));
        EXPECT_GE(r.offset, groups[r.op].first);
        EXPECT_LE(r.offset + r.length, groups[r.op].first + groups[r.op].second);
        group_bytes[r.op] += r.length;
        if (r.op == corvida_mcap::kChunkIndex) {
            const uint64_t at = le(r.body + 16, 8);
            ASSERT_TRUE(chunk_at.count(at));
            EXPECT_EQ(le(r.body + 24, 8), chunk_at[at]);
        }
        if (r.op == corvida_mcap::kStatistics) {
            EXPECT_EQ(le(r.body, 8), uint64_t(c.messages));
            EXPECT_EQ(le(r.body + 8, 2), 1u);  // schemas
            EXPECT_EQ(le(r.body + 10, 4), 2u); // channels
            EXPECT_EQ(le(r.body + 18, 4), 1u); // metadata
            EXPECT_EQ(le(r.body + 22, 4), chunks);
            // The earliest message time, 0 when there are no messages.
            EXPECT_EQ(le(r.body + 26, 8), c.messages ? 1000u : 0u);
        }
        if (r.op == corvida_mcap::kMetadataIndex) {
            const uint64_t at = le(r.body, 8);
            ASSERT_LT(at, f.size());
            EXPECT_EQ(f[at], corvida_mcap::kMetadata);
        }
    }
    // With the bounds checked above, equal totals mean that each offset spans its group without a
    // gap.
    for (const auto& g : groups)
        EXPECT_EQ(group_bytes[g.first], g.second.second) << "group " << int(g.first);
    EXPECT_EQ(group_bytes.count(corvida_mcap::kChunkIndex), chunks ? 1u : 0u);
}

// A 500-byte message takes 9 + 22 + 500 = 531 bytes as a record, so seven fit in 4096 and 100
// messages need 15 chunks, the last holding two.
INSTANTIATE_TEST_SUITE_P(Cases, WriterLayout,
                         ::testing::Values(Case{"no_messages", 4096, 0, 10, 0}, Case{"one_chunk", 1 << 20, 30, 100, 1},
                                           Case{"many_chunks", 4096, 100, 500, 15},
                                           // A message larger than a chunk gets a chunk of its own.
                                           Case{"large_messages", 4096, 5, 10000, 5}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(McapWriter, WriteErrorsAreReported)
{
    // A file opened read-only: the first write fails, and finish says so.
    char path[] = "/tmp/corvida-mcap-writer-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // mkstemp opens for reading and writing, so the file is opened anew to get a descriptor that
    // refuses writes.
    int ro = ::open(path, O_RDONLY);
    Writer w;
    // The results of open and addMessage are not looked at: the error has to be remembered until
    // finish.
    w.open(ro, Writer::Options{});
    uint16_t ch = w.addChannel(0, "/a", "cdr", {});
    w.addMessage(ch, 0, 1, 1, "x", 1);
    EXPECT_NE(w.finish(), 0);
    ::unlink(path);
}

} // namespace
