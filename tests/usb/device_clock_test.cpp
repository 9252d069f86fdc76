// Device clock synchronisation: the three forced synchronisations of open,
// the payload handed to the board, and the one-second limit.
#include <ctime>
#include <gtest/gtest.h>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::Testbed;

namespace {

// Ticks of 100 ns between 1601, where Windows file times start, and 1970, where Unix time starts.
constexpr uint64_t kFileTimeOffset = 116444736000000000ull;

// Host time in 100 ns ticks since 1970: 1.5 seconds after the epoch gives 15000000.
int64_t nowTicks()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

// Runs from the last of eight bytes to the first, so 01 02 followed by zeros gives 0x0201. at()
// throws if fewer than eight bytes follow the offset.
uint64_t littleEndian(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes.at(offset + i);
    return value;
}

} // namespace

class DeviceClock : public ::testing::Test {
  protected:
    void SetUp() override
    {
        bed.add_board();
        // Taken before the camera opens, so it is a lower bound for each host time sent during
        // open.
        opened_at = nowTicks();
        camera = std::make_unique<Camera>();
        ASSERT_EQ(0, camera->status());
    }
    // Sync requests (0xB0 and 0xB1) in the order they were sent.
    std::vector<TraceEvent> syncRequests()
    {
        std::vector<TraceEvent> found;
        for (const TraceEvent& event : controls(bed))
            if (event.request == 0xB0 || event.request == 0xB1)
                found.push_back(event);
        return found;
    }
    // Declared before camera, so it is destroyed after it and the camera closes while its board
    // still exists.
    Testbed bed;
    int64_t opened_at = 0;
    std::unique_ptr<Camera> camera;
};

TEST_F(DeviceClock, OpenSynchronisesThreeTimesWithTheBoardsOwnReading)
{
    // Opening ended in SetUp, so this is the upper bound for the host times.
    const int64_t done = nowTicks();
    const auto sync = syncRequests();
    ASSERT_EQ(6u, sync.size());
    // Requests come in pairs: the read at the even place, the write that answers it at the odd
    // one. Of the 24 bytes read only the first 8 go back, followed by 8 bytes of host time, which
    // makes 16.
    for (size_t i = 0; i < sync.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0xB0, sync[i].request);
        EXPECT_EQ(0xC0, sync[i].request_type);
        EXPECT_EQ(24, sync[i].length);
        EXPECT_EQ(0xB1, sync[i + 1].request);
        EXPECT_EQ(0x40, sync[i + 1].request_type);
        EXPECT_EQ(0, sync[i + 1].value);
        EXPECT_EQ(0, sync[i + 1].index);
        ASSERT_EQ(16u, sync[i + 1].data.size());
        ASSERT_EQ(24u, sync[i].data.size());
        // Bytes 0..7 are the board's reading, passed back unchanged.
        EXPECT_TRUE(std::equal(sync[i].data.begin(), sync[i].data.begin() + 8, sync[i + 1].data.begin()));
        const uint64_t host = littleEndian(sync[i + 1].data, 8);
        EXPECT_GE(host, static_cast<uint64_t>(opened_at) + kFileTimeOffset);
        EXPECT_LE(host, static_cast<uint64_t>(done) + kFileTimeOffset);
    }
    // 100 ms pauses between the three.
    EXPECT_GE(sync[4].time_ns - sync[0].time_ns, 200000000u);
    // The board ends up with the host time of the third and last write.
    EXPECT_EQ(littleEndian(sync[5].data, 8), bed.board(0).last_sync_host_time());
}

TEST_F(DeviceClock, UnforcedSynchronisationAtMostOncePerSecond)
{
    struct Case {
        int64_t last_sync_offset; // relative to now
        bool sends;
    } cases[] = {
        {-5000000, false},  // half a second ago
        {-9000000, false},  // 0.9 s ago
        {-11000000, true},  // 1.1 s ago
        {+50000000, false}, // host clock stepped back
        {-60000000, true},
    };
    // One second is 10000000 ticks. The cases at 0.9 and 1.1 seconds leave a tenth of a second for
    // the time that passes between planting the value and the call. A last synchronisation in the
    // future gives a negative age and sends nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_sync_offset);
        const int64_t last = nowTicks() + c.last_sync_offset;
        Access::lastSync(camera->object()) = last;
        bed.clear_trace();
        camera->object().syncTimer(false);
        EXPECT_EQ(c.sends ? 2u : 0u, syncRequests().size());
        // A skipped call must leave the stored time alone; otherwise calls less than a second
        // apart would put off the next synchronisation forever.
        if (c.sends)
            EXPECT_GT(Access::lastSync(camera->object()), last);
        else
            EXPECT_EQ(last, Access::lastSync(camera->object()));
    }
}

TEST_F(DeviceClock, ForcedSynchronisationAlwaysSendsBothEvenWhenTheReadFails)
{
    // An unforced call would be skipped with this value, so only the force flag can cause the
    // requests below.
    Access::lastSync(camera->object()) = nowTicks();
    bed.board(0).add_control_fault(stallOf(0xB0));
    bed.clear_trace();
    camera->object().syncTimer(true);
    const auto sync = syncRequests();
    ASSERT_EQ(2u, sync.size());
    EXPECT_EQ(0xB1, sync[1].request);
    ASSERT_EQ(16u, sync[1].data.size());
    EXPECT_EQ(0u, littleEndian(sync[1].data, 0)); // no reading: zeros
    // The host half of the payload is still filled in when the board's half is missing.
    EXPECT_NE(0u, littleEndian(sync[1].data, 8));
}
