// Trigger mode on the board CPLD: who supports it, and the register
// sequences of setMode, softTrigger, isFrameReady.
#include <gtest/gtest.h>

#include "stream_fixture.h"

using namespace streamtest;

namespace {

// One simulated board per row: its product id, CPLD version and build date, and the 1 or 0 that
// supportSingleMode() must return for it.
struct SupportCase {
    const char* name;
    // Shown by name in failure messages, not as raw bytes.
    friend void PrintTo(const SupportCase& c, std::ostream* os) { *os << c.name; }
    uint16_t product_id;
    uint8_t cpld_version;
    uint8_t year, month, day;
    int supported;
};

// The rows sit on both sides of each limit. With version 23, the date 18/8/17 is accepted and
// 18/8/16 is not; the number in that row's name is 18 * 1000 + 8 * 100 + 16. Version 22 is refused
// even with a later date. The type1 and type4 rows also carry a late date, so the date cannot be
// what refuses them.
const SupportCase kSupportCases[] = {
    {"type2_new_cpld", 0x52CB, 23, 18, 8, 17, 1},
    {"type2_other_product", 0x02F1, 23, 22, 1, 1, 1},
    {"build_date_exactly_18816", 0x52CB, 23, 18, 8, 16, 0},
    {"cpld_version_22", 0x52CB, 22, 22, 1, 1, 0},
    {"type1", 0x1234, 0x30, 22, 1, 1, 0},
    {"type4", 0x03F1, 0x30, 22, 1, 1, 0},
};

class TriggerSupport : public ::testing::TestWithParam<SupportCase> {};

// Keeps the order of sending, so the result can be compared with an expected sequence for one
// register.
std::vector<CpldWrite> writesTo(const std::vector<CpldWrite>& writes, uint8_t reg)
{
    std::vector<CpldWrite> found;
    for (const CpldWrite& write : writes)
        if (write.reg == reg)
            found.push_back(write);
    return found;
}

} // namespace

TEST_P(TriggerSupport, DecidedByDeviceTypeCpldVersionAndBuildDate)
{
    const SupportCase& c = GetParam();
    Testbed bed;
    BoardConfig config;
    config.product_id = c.product_id;
    config.cpld_version = c.cpld_version;
    config.cpld_year = c.year;
    config.cpld_month = c.month;
    config.cpld_day = c.day;
    bed.add_board(config);
    Camera camera(cfgFor(64, 8, 1));
    ASSERT_EQ(0, camera.status());

    EXPECT_EQ(c.supported, camera.object().supportSingleMode());
    const int unsupported = c.supported ? 0 : USB_CAMERA_UNSUPPORTED_ERROR;
    // Opening the camera and the support query also talk to the board; clearing here leaves only
    // the trigger's own writes to count.
    bed.clear_trace();
    EXPECT_EQ(unsupported, Corvida_softTrigger(camera.handle()));
    // A supported board sees the three writes of the register 3 pulse. An unsupported one must see
    // no CPLD write at all, not just return the error.
    EXPECT_EQ(c.supported ? 3u : 0u, cpldWrites(bed).size());
    // On a supported board this 0 is the content of register 9, meaning no frame is ready, rather
    // than a success status.
    EXPECT_EQ(c.supported ? 0 : USB_CAMERA_UNSUPPORTED_ERROR, Corvida_isFrameReady(camera.handle()));
    EXPECT_EQ(unsupported, Corvida_setMode(camera.handle(), 1));
}

// The prefix makes the suite Boards/TriggerSupport, separate from the plain TEST below that reuses
// the name. The row names become test name suffixes, so they must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Boards, TriggerSupport, ::testing::ValuesIn(kSupportCases),
                         [](const ::testing::TestParamInfo<SupportCase>& info) { return info.param.name; });

TEST(TriggerSupport, RegisterReadFailureMeansNoSupport)
{
    Testbed bed;
    corvida::sim::Board& board = bed.add_board();
    Camera camera(cfgFor(64, 8, 1));
    ASSERT_EQ(0, camera.status());
    // Shows that the default board has support, so the 0 further down can only come from the
    // injected fault.
    ASSERT_EQ(1, camera.object().supportSingleMode());

    // Reading the build day (register 7) stalls once.
    board.add_control_fault({0xD6, corvida::sim::ControlFault::Kind::Stall, std::nullopt, uint16_t(7 << 8), 1});
    // The fault is good for one read. This call uses it up and the next one succeeds, so the
    // answer is worked out from the registers on each call and a failure is not remembered.
    EXPECT_EQ(0, camera.object().supportSingleMode());
    EXPECT_EQ(1, camera.object().supportSingleMode());
}

TEST(TriggerMode, SetModeWritesTheCpldSequence)
{
    Testbed bed;
    bed.add_board();
    Camera camera(cfgFor(64, 8, 1));
    ASSERT_EQ(0, camera.status());

    bed.clear_trace();
    ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
    EXPECT_EQ((std::vector<CpldWrite>{{3, 0xC0}, {3, 0x40}, {8, 0x81}, {8, 0x80}}), cpldWrites(bed));
    EXPECT_EQ(1, Access::singleMode(camera.object()));
    // The low bit of 0x81 is only pulsed: the second write takes it away and 0x80 stays.
    EXPECT_EQ(0x80u, bed.board(0).reg(kCpld, 8));

    // Any mode but 1 is continuous mode.
    for (int mode : {2, 0}) {
        bed.clear_trace();
        ASSERT_EQ(0, Corvida_setMode(camera.handle(), mode));
        EXPECT_EQ((std::vector<CpldWrite>{{3, 0xC0}, {3, 0x40}, {8, 0x00}}), cpldWrites(bed)) << mode;
        EXPECT_EQ(0, Access::singleMode(camera.object()));
    }
}

TEST(TriggerMode, UnsupportedModeLeavesRegister8AndKeepsSingleMode)
{
    Testbed bed;
    BoardConfig config;
    config.cpld_version = 22;
    bed.add_board(config);
    Camera camera(cfgFor(64, 8, 1));
    ASSERT_EQ(0, camera.status());

    bed.clear_trace();
    EXPECT_EQ(USB_CAMERA_UNSUPPORTED_ERROR, Corvida_setMode(camera.handle(), 1));
    EXPECT_TRUE(writesTo(cpldWrites(bed), 8).empty());
    // The flag reads 1 although the call was refused, unlike after a failed write to register 3,
    // which leaves the earlier mode in place.
    EXPECT_EQ(1, Access::singleMode(camera.object()));
}

TEST(TriggerMode, FailedStreamControlWriteIsReportedAndModeUnchanged)
{
    Testbed bed;
    corvida::sim::Board& board = bed.add_board();
    Camera camera(cfgFor(64, 8, 1));
    ASSERT_EQ(0, camera.status());

    // Starts from mode 1, so that a switch to 0 that wrongly took effect would show in the flag.
    ASSERT_EQ(0, Corvida_setMode(camera.handle(), 1));
    board.add_control_fault({0xD7, corvida::sim::ControlFault::Kind::Stall, std::nullopt, uint16_t(3 << 8), 1});
    bed.clear_trace();
    EXPECT_NE(0, Corvida_setMode(camera.handle(), 0));
    EXPECT_EQ(1, Access::singleMode(camera.object()));
    // Register 3 is written first, so its failure must end the sequence before register 8 is
    // touched.
    EXPECT_TRUE(writesTo(cpldWrites(bed), 8).empty());
}

TEST(TriggerMode, SoftTriggerPulsesRegister3AndFrameReadyIsTheRawRegister)
{
    Testbed bed;
    bed.add_board();
    Camera camera(cfgFor(64, 8, 1));
    ASSERT_EQ(0, camera.status());

    bed.clear_trace();
    ASSERT_EQ(0, Corvida_softTrigger(camera.handle()));
    // Bit 0x20 goes up and down again while 0x40 stays set throughout.
    EXPECT_EQ((std::vector<CpldWrite>{{3, 0x40}, {3, 0x60}, {3, 0x40}}), writesTo(cpldWrites(bed), 3));

    EXPECT_EQ(0, Corvida_isFrameReady(camera.handle()));
    bed.board(0).set_reg(kCpld, 9, 1);
    EXPECT_EQ(1, Corvida_isFrameReady(camera.handle()));

    bed.board(0).add_control_fault({0xD6, corvida::sim::ControlFault::Kind::Stall, std::nullopt, uint16_t(9 << 8), 1});
    const int status = Corvida_isFrameReady(camera.handle());
    // A register value is at most 0xFF, so a larger result can be told apart as an error status.
    EXPECT_GT(status, 0xFF);
}
