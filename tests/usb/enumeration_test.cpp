// Listing boards: counts, indices, serial numbers and device-list positions.
#include <cstring>
#include <gtest/gtest.h>
#include <libusb.h>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::Testbed;

namespace {

// A fill value that shows whether a call wrote to a record. Zero would not do, because 0 is a
// valid first usb_index.
constexpr uint8_t kUntouched = 0xA5;

CorvidaIndexinfo untouchedEntry()
{
    CorvidaIndexinfo entry;
    std::memset(&entry, kUntouched, sizeof entry);
    return entry;
}

// Two boards; the first refuses the user-data read of its serial number.
void addBoardsRefusingTheFirstSerialRead(Testbed& bed)
{
    bed.add_board();
    BoardConfig second;
    second.serial = "SECOND-BOARD-002";
    bed.add_board(second);
    bed.board(0).add_control_fault(stallOf(0xF7));
}

} // namespace

TEST(Enumeration, EmptyBusCountsNothingAndWritesNothing)
{
    Testbed bed;
    // The only device on the bus has a foreign vendor, so "empty" here means free of cameras, not
    // free of devices.
    bed.add_board(BoardConfig::foreign(0x1D6B, 0x0002));
    CorvidaIndexinfo list[2] = {untouchedEntry(), untouchedEntry()};
    uint32_t positions[2] = {77, 77};

    EXPECT_EQ(0, Corvida_scan(list));
    EXPECT_EQ(0, Corvida_scan_old(positions, 0x52CB));
    EXPECT_EQ(kUntouched, list[0].usb_index);
    EXPECT_EQ(77u, positions[0]);
    EXPECT_EQ(0, countKind(bed, 0, TraceEvent::Kind::Open));
}

// Bus order: unopenable camera, foreign device, camera of the other vendor.
class EnumerationMixedBus : public ::testing::Test {
  protected:
    void SetUp() override
    {
        BoardConfig locked = boardWith(0x52CB, 0x52CB);
        // The board can't be opened but is still on the bus, so it keeps its place in counts and
        // indices while its serial stays unread.
        locked.openable = false;
        locked.serial = "LOCKED-BOARD-000";
        bed.add_board(locked);
        bed.add_board(BoardConfig::foreign(0x1234, 0x5678));
        BoardConfig second = boardWith(0x04B4, 0x03F1);
        // 16 raw bytes, no terminator, one of them zero.
        second.serial = std::string("SN-\x01\x00\xFFXYZ-7654321", 16);
        bed.add_board(second);
    }
    Testbed bed;
};

TEST_F(EnumerationMixedBus, ListsCamerasWithIndicesAndRawSerials)
{
    // One entry more than there are cameras, to show that nothing is written past the returned
    // count.
    CorvidaIndexinfo list[3] = {untouchedEntry(), untouchedEntry(), untouchedEntry()};
    ASSERT_EQ(2, Corvida_scan(list));

    EXPECT_EQ(0, list[0].usb_index);
    for (uint8_t byte : list[0].serial_number)
        EXPECT_EQ(kUntouched, byte); // could not be opened
    // Indices count cameras only: this one is board 2 of the testbed, but the foreign device
    // before it is skipped, so it gets index 1.
    EXPECT_EQ(1, list[1].usb_index);
    // Compared as 16 raw bytes, since a string comparison would stop at the zero byte in fifth
    // place.
    EXPECT_EQ(0, std::memcmp(list[1].serial_number, "SN-\x01\x00\xFFXYZ-7654321", 16));
    EXPECT_EQ(kUntouched, list[2].usb_index);

    // One user-data read of the serial, and the board is closed again.
    const auto reads = controls(bed, 2);
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(0xC0, reads[0].request_type);
    EXPECT_EQ(0xF7, reads[0].request);
    EXPECT_EQ(0x1FF0, reads[0].value);
    EXPECT_EQ(0x1000, reads[0].index);
    EXPECT_EQ(16, reads[0].length);
    EXPECT_EQ(1, countKind(bed, 2, TraceEvent::Kind::Open));
    EXPECT_TRUE(closedSoon(bed.board(2)));
    EXPECT_EQ(0, countKind(bed, 1, TraceEvent::Kind::Open));
    // The serial is read by a control transfer to the device, which needs no claimed interface.
    EXPECT_EQ(0, countKind(bed, 2, TraceEvent::Kind::Claim));
}

TEST_F(EnumerationMixedBus, CountingOpensNothing)
{
    // A null list asks for the count alone. The board that can't be opened is included, because
    // counting doesn't try to open it.
    EXPECT_EQ(2, Corvida_scan(nullptr));
    EXPECT_EQ(0, countKind(bed, 0, TraceEvent::Kind::Open));
    EXPECT_EQ(0, countKind(bed, 2, TraceEvent::Kind::Open));
}

TEST_F(EnumerationMixedBus, PositionsCountFromOneForTheGivenVendorOnly)
{
    // Positions cover every device on the bus, whatever its vendor: 0x04B4 has one match, but it
    // is the third device, so its position is 3. Vendor 0 is no wildcard; it matches nothing and
    // leaves the array at its initial zeros.
    struct Case {
        uint16_t vendor;
        int count;
        uint32_t position;
    } cases[] = {{0x52CB, 1, 1}, {0x1234, 1, 2}, {0x04B4, 1, 3}, {0x0000, 0, 0}};
    for (const Case& c : cases) {
        uint32_t positions[3] = {};
        EXPECT_EQ(c.count, Corvida_scan_old(positions, c.vendor)) << std::hex << c.vendor;
        EXPECT_EQ(c.position, positions[0]) << std::hex << c.vendor;
    }
    EXPECT_EQ(0, countKind(bed, 0, TraceEvent::Kind::Open));
    EXPECT_EQ(0, countKind(bed, 2, TraceEvent::Kind::Open));
}

// A board that rejects the user-data read still gets its index; its record's
// serial bytes stay as the caller left them.
TEST(Enumeration, RejectedSerialReadLeavesTheSerialUntouched)
{
    Testbed bed;
    addBoardsRefusingTheFirstSerialRead(bed);
    CorvidaIndexinfo list[2] = {untouchedEntry(), untouchedEntry()};
    ASSERT_EQ(2, Corvida_scan(list));
    EXPECT_EQ(0, list[0].usb_index);
    for (uint8_t byte : list[0].serial_number)
        EXPECT_EQ(kUntouched, byte);
    EXPECT_EQ(1, list[1].usb_index);
    EXPECT_EQ(0, std::memcmp(list[1].serial_number, "SECOND-BOARD-002", 16));
    EXPECT_TRUE(closedSoon(bed.board(0)));
}

TEST(Enumeration, RepeatedScansLeaveNothingOpen)
{
    Testbed bed;
    bed.add_board();
    const int before = descriptorsAfterWarmUp();
    // A real list is passed because a scan with a null list opens no board and would not exercise
    // the closing.
    CorvidaIndexinfo list[1];
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(1, Corvida_scan(list));
    // One descriptor lost per scan would add up to 20 here. The wait is needed because the virtual
    // bus closes its end late.
    EXPECT_EQ(before, descriptorsSettleTo(before)) << describeDescriptors();
    EXPECT_EQ(0, liveUsbContexts());
    EXPECT_TRUE(closedSoon(bed.board(0)));
    // Compared only after closedSoon has waited, since the board learns of the last close with a
    // delay.
    EXPECT_EQ(countKind(bed, 0, TraceEvent::Kind::Open), countKind(bed, 0, TraceEvent::Kind::Close));
}

// The board listing reads each serial number with the one user-data request
// and nothing else; a refused read names the board unreadable with the
// libusb error, and the next board is listed as usual.
TEST(Enumeration, ListingSendsOnlyTheSerialReadAndNamesARefusal)
{
    Testbed bed;
    addBoardsRefusingTheFirstSerialRead(bed);
    CorvidaBoardIdentity boards[2] = {};
    ASSERT_EQ(2, Corvida_listBoards(boards, 2));
    EXPECT_EQ(CORVIDA_BOARD_STATE_UNREADABLE, boards[0].state);
    EXPECT_EQ(LIBUSB_ERROR_PIPE, boards[0].usb_error);
    EXPECT_STREQ("", boards[0].serial);
    EXPECT_EQ(CORVIDA_BOARD_STATE_FREE, boards[1].state);
    EXPECT_STREQ("SECOND-BOARD-002", boards[1].serial);
    for (int board = 0; board < 2; ++board) {
        const auto events = controls(bed, board);
        ASSERT_EQ(1u, events.size()) << "board " << board;
        EXPECT_EQ(0xC0, events[0].request_type);
        EXPECT_EQ(0xF7, events[0].request);
        EXPECT_EQ(0x1C00 + 0x3F0, events[0].value);
        EXPECT_EQ(16 << 8, events[0].index);
        EXPECT_EQ(16, events[0].length);
    }
}
