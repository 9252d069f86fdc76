// Size-prefixed records: a caller built against an older header (a smaller
// record, down to the first published size) and one built against a newer
// header (a larger record) both get what fits and the size filled; below
// the first size the call is refused and the record left alone.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera.h"
#include "corvida/boards.h"
#include "corvida/config_parser.h"
#include "corvida/time_base.h"
#include "corvida_sim/virtual_board.hpp"
#include "records/sized_record.h"
#include "temp_file.h"

namespace {

// A record of the caller's size in a larger buffer whose tail must stay
// untouched: the library may write only the bytes the caller said it has.
struct CallerRecord {
    std::vector<uint8_t> bytes;
    uint32_t caller_size;
    explicit CallerRecord(uint32_t size) : bytes(size + 64, 0xA5), caller_size(size)
    {
        std::memcpy(bytes.data(), &size, sizeof size);
        std::memset(bytes.data() + sizeof size, 0, size - sizeof size);
    }
    void* data() { return bytes.data(); }
    uint32_t size() const { return corvida_sized_record_size(bytes.data()); }
    // Nothing written past the caller's record, nor into its part beyond
    // the bytes filled.
    bool tailUntouched(uint32_t filled) const
    {
        for (size_t i = filled; i < bytes.size(); ++i)
            if (bytes[i] != (i < caller_size ? 0 : 0xA5))
                return false;
        return true;
    }
};

struct Entry {
    const char* record;
    uint32_t first_size;   // the first published size
    uint32_t current_size; // sizeof of this build's record
    // Fills the record at data; true when the call succeeded.
    std::function<bool(void* data)> fill;
};

} // namespace

TEST(SizedRecord, TheRuleItself)
{
    struct Full {
        uint32_t size;
        uint32_t a, b, c;
    } full{sizeof(Full), 1, 2, 3};
    for (uint32_t caller : {4u, 8u, 12u, 16u, 24u}) {
        CallerRecord out(caller);
        const uint32_t filled = corvida_fill_sized_record(out.data(), &full, sizeof full, 8);
        if (caller < 8) {
            EXPECT_EQ(filled, 0u);
            EXPECT_EQ(out.size(), caller) << "a refused record stays as it was";
            continue;
        }
        EXPECT_EQ(filled, std::min<uint32_t>(caller, sizeof full));
        EXPECT_EQ(out.size(), filled);
        EXPECT_TRUE(out.tailUntouched(filled));
    }
}

TEST(SizedRecord, EveryFillingEntryFollowsIt)
{
    corvida::sim::Testbed bed;
    bed.add_board();
    CorvidaCfg cfg{};
    cfg.width = 64;
    cfg.height = 32;
    cfg.bytes_per_pixel = 1;
    cfg.bits_per_pixel = 8;
    cfg.i2c_mode = 3;
    cfg.i2c_address = 0x10;
    corvida_test::Camera camera(cfg);
    ASSERT_EQ(camera.status(), 0);
    TempFile file("[camera parameter]\nSIZE = 64, 32\nFRAME_RATE = 25\n", "extras.cfg");

    const std::vector<Entry> entries = {
        {"CorvidaBoardInfo", CORVIDA_BOARD_INFO_V1_SIZE, sizeof(CorvidaBoardInfo),
         [&](void* d) { return Corvida_getBoardInfo(camera.handle(), static_cast<CorvidaBoardInfo*>(d)) == 0; }},
        {"CorvidaStats", 8, sizeof(CorvidaStats),
         [&](void* d) { return Corvida_getStats(camera.handle(), static_cast<CorvidaStats*>(d)) == 0; }},
        {"CorvidaClockModel", 8, sizeof(CorvidaClockModel),
         [&](void* d) { return Corvida_getClockModel(camera.handle(), static_cast<CorvidaClockModel*>(d)) == 0; }},
        {"CorvidaCameraExtras", CORVIDA_CAMERA_EXTRAS_V1_SIZE, sizeof(CorvidaCameraExtras),
         [&](void* d) {
             return corvida_parse_camera_extras(file.path.c_str(), static_cast<CorvidaCameraExtras*>(d)) == 0;
         }},
    };
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.record);
        ASSERT_GE(e.current_size, e.first_size);
        struct Caller {
            uint32_t size;
            bool accepted;
            uint32_t filled;
        } callers[] = {
            {e.first_size - 1, false, 0},                // below the first version
            {e.first_size, true, e.first_size},          // an older caller
            {e.current_size, true, e.current_size},      // this header's
            {e.current_size + 32, true, e.current_size}, // a newer header's
        };
        for (const Caller& c : callers) {
            CallerRecord out(c.size);
            EXPECT_EQ(e.fill(out.data()), c.accepted) << "size " << c.size;
            EXPECT_EQ(out.size(), c.accepted ? c.filled : c.size) << "size " << c.size;
            EXPECT_TRUE(out.tailUntouched(c.accepted ? c.filled : c.size)) << "size " << c.size;
        }
    }
}
