// Opening automatically and by index, device types, and closing.
#include <gtest/gtest.h>

#include "camera_fixture.h"

using namespace usbtest;
using corvida::sim::LinkSpeed;
using corvida::sim::Testbed;

// Opens and closes boards on a virtual bus and checks which board was taken, what was reported
// about it and what is left afterwards. The tests add boards to a Testbed, open them by index or
// automatically, and read the outcome from the configuration, the camera object, the board or the
// bus trace. Two numberings run side by side: the Testbed counts its boards in the order they were
// added, while device indexes skip boards with a foreign vendor. Where a Camera sits in an inner
// block, leaving the block closes it, so the checks that follow see the result of the close.
TEST(Open, AutomaticOpenTakesEitherDefaultVendorAndReportsIt)
{
    Testbed bed;
    bed.add_board(BoardConfig::foreign(0x1234, 0x0001));
    bed.add_board(boardWith(0x04B4, 0x02F1));
    CorvidaCfg cfg = defaultCfg();
    void* handle = nullptr;
    ASSERT_EQ(0, Corvida_autoopen(&handle, &cfg));
    EXPECT_EQ(0x04B4, cfg.vendor_id);
    EXPECT_EQ(2, cfg.usb_type);
    EXPECT_TRUE(bed.board(1).is_open());
    // The foreign board takes place 0 on the bus but is not counted, so the board at place 1 has
    // device index 0.
    EXPECT_EQ(0u, Access::record(*static_cast<VxUsbCameraLib*>(handle))->device_index);
    EXPECT_EQ(0, Corvida_close(handle));
    EXPECT_TRUE(closedSoon(bed.board(1)));
}

TEST(Open, DeviceTypeAndBoardGenerationFollowProductAndLink)
{
    // For 0x03F1 the type depends on the link as well as the product: 4 at high speed and 3 at
    // super speed, while its generation stays 3. Product 0x02F1 keeps type 2 and generation 2 even
    // on a super speed link.
    struct Case {
        uint16_t product;
        LinkSpeed speed;
        uint8_t device_type;
        uint8_t generation;
        uint8_t link;
    } cases[] = {
        {0x52CB, LinkSpeed::High, 2, 2, 2},  {0x02F1, LinkSpeed::Super, 2, 2, 3}, {0x03F1, LinkSpeed::High, 4, 3, 2},
        {0x03F1, LinkSpeed::Super, 3, 3, 3}, {0x03F2, LinkSpeed::Super, 3, 3, 3}, {0x1001, LinkSpeed::High, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << (c.speed == LinkSpeed::Super ? " super" : " high"));
        Testbed bed;
        BoardConfig config = boardWith(0x52CB, c.product);
        config.speed = c.speed;
        config.release = 0x0123;
        bed.add_board(config);
        Camera camera;
        ASSERT_EQ(0, camera.status());
        EXPECT_EQ(c.device_type, camera.cfg().usb_type);
        EXPECT_EQ(c.device_type, Access::deviceType(camera.object()));
        EXPECT_EQ(static_cast<uint32_t>(c.product) << 16 | 0x0123, Access::deviceVersion(camera.object()));
        uint8_t generation = 0, link = 0;
        EXPECT_EQ(0, Corvida_getUsbType(camera.handle(), &generation, &link));
        EXPECT_EQ(c.generation, generation);
        EXPECT_EQ(c.link, link);
        // The same field name carries two meanings: usb_type is the generation here but the device
        // type in the configuration. For 0x03F1 at high speed these are 3 and 4.
        EXPECT_EQ(c.generation, Access::deviceInfo(camera.object()).usb_type);
        EXPECT_EQ(c.link, Access::deviceInfo(camera.object()).usb_speed);
    }
}

TEST(Open, VendorFilterThatNoBoardHasFindsNothing)
{
    Testbed bed;
    bed.add_board(boardWith(0x52CB, 0x52CB));
    CorvidaCfg cfg = defaultCfg();
    cfg.vendor_id = 0x04B4;
    void* handle = nullptr;
    EXPECT_EQ(USB_CAMERA_USB_ERROR, Corvida_autoopen(&handle, &cfg));
    EXPECT_EQ(0, Corvida_close(handle));
    // An automatic open can write a vendor id back into the configuration, so the filter is set
    // again before the second attempt.
    cfg.vendor_id = 0x04B4;
    Camera camera(cfg);
    EXPECT_EQ(USB_CAMERA_USB_ERROR, camera.status());
    EXPECT_EQ(0, countKind(bed, 0, TraceEvent::Kind::Open));
}

TEST(Open, ByIndexCountsMatchingBoardsOnly)
{
    Testbed bed;
    bed.add_board(boardWith(0x52CB, 0x52CB));
    bed.add_board(BoardConfig::foreign(0x1234, 0x0001));
    bed.add_board(boardWith(0x04B4, 0x52CB));
    {
        // The matching boards are at places 0 and 2, so index 1 means place 2.
        Camera camera(defaultCfg(), 1);
        ASSERT_EQ(0, camera.status());
        EXPECT_EQ(0x04B4, camera.cfg().vendor_id);
        EXPECT_TRUE(bed.board(2).is_open());
        EXPECT_EQ(0, countKind(bed, 0, TraceEvent::Kind::Open));
        EXPECT_EQ(1u, Access::record(camera.object())->device_index);
    }
    {
        // Beyond the last board: an error, but still an object to close.
        Camera camera(defaultCfg(), 2);
        EXPECT_EQ(USB_CAMERA_USB_ERROR, camera.status());
        EXPECT_NE(nullptr, camera.handle());
    }
}

TEST(Open, IndexedBoardThatCannotBeOpenedHasNoFallback)
{
    Testbed bed;
    BoardConfig locked;
    locked.openable = false;
    bed.add_board(locked);
    bed.add_board();
    Camera camera;
    EXPECT_EQ(USB_CAMERA_USB_ERROR, camera.status());
    EXPECT_EQ(0, countKind(bed, 1, TraceEvent::Kind::Open));
}

TEST(Open, AutomaticOpenSkipsBoardsThatFailAndClosesThem)
{
    Testbed bed;
    BoardConfig locked;
    locked.openable = false;
    bed.add_board(locked);
    BoardConfig old_firmware = boardWith(0x52CB, 0x52CB);
    old_firmware.firmware_minor = 19;
    bed.add_board(old_firmware);
    bed.add_board(boardWith(0x04B4, 0x03F1)); // firmware 3.20

    // i2c_mode 4 needs firmware 3.20: board 1 fails, board 2 opens, and the
    // vendor id written back by board 1 does not narrow the search.
    CorvidaCfg cfg = defaultCfg();
    cfg.i2c_mode = 4;
    void* handle = nullptr;
    ASSERT_EQ(0, Corvida_autoopen(&handle, &cfg));
    EXPECT_EQ(0x04B4, cfg.vendor_id);
    EXPECT_TRUE(closedSoon(bed.board(1)));
    // Board 1 does open and fails only over the mode its firmware lacks, so the search itself has
    // to close it, exactly once.
    EXPECT_EQ(1, countKind(bed, 1, TraceEvent::Kind::Close));
    EXPECT_TRUE(bed.board(2).is_open());
    EXPECT_EQ(0, Corvida_close(handle));
}

TEST(Open, AutomaticOpenReportsTheLastFailureAndLeaksNoHandle)
{
    Testbed bed;
    bed.add_board(boardWith(0x52CB, 0x52CB));
    bed.add_board(boardWith(0x04B4, 0x52CB));
    // The count is taken after the boards are added, since each virtual board holds a socket of
    // its own that would otherwise look like a leak.
    const int before = descriptorsAfterWarmUp();
    CorvidaCfg cfg = defaultCfg();
    // A width of 0 is refused only once a board is open, so the search opens both boards in turn
    // and has to close both.
    cfg.width = 0;
    void* handle = nullptr;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_autoopen(&handle, &cfg));
    for (int board = 0; board < 2; ++board) {
        EXPECT_EQ(1, countKind(bed, board, TraceEvent::Kind::Open)) << board;
        EXPECT_TRUE(closedSoon(bed.board(board))) << board;
    }
    EXPECT_FALSE(Access::isOpen(*static_cast<VxUsbCameraLib*>(handle)));
    EXPECT_EQ(0, Corvida_close(handle));
    EXPECT_EQ(before, descriptorsSettleTo(before)) << describeDescriptors();
    EXPECT_EQ(0, liveUsbContexts());
}

TEST(Open, IndexOpenKeepsAFailedBoardOpenForClose)
{
    Testbed bed;
    bed.add_board();
    CorvidaCfg cfg = defaultCfg();
    cfg.bytes_per_pixel = 3;
    void* handle = nullptr;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_open(&handle, &cfg, 0));
    // Unlike the automatic open, an open by index leaves the device open after a refused
    // configuration, so Corvida_close still has the register write and the device close to do.
    EXPECT_TRUE(bed.board(0).is_open());
    // Clearing the register first makes sure that the 0x0F found at the end was written by the
    // close.
    bed.board(0).set_reg(0x46, 1, 0);
    EXPECT_EQ(0, Corvida_close(handle));
    EXPECT_TRUE(closedSoon(bed.board(0)));
    EXPECT_EQ(0x0Fu, bed.board(0).reg(0x46, 1));
}

TEST(Close, WritesCpldRegisterOneBeforeClosingTheDevice)
{
    Testbed bed;
    bed.add_board();
    {
        Camera camera;
        ASSERT_EQ(0, camera.status());
        // From here on the trace holds what the close does, which lets the checks take its first
        // event as the register write.
        bed.clear_trace();
    }
    ASSERT_TRUE(closedSoon(bed.board(0)));
    const auto events = bed.trace(0);
    ASSERT_FALSE(events.empty());
    const TraceEvent& write = events.front();
    EXPECT_EQ(TraceEvent::Kind::Control, write.kind);
    EXPECT_EQ(0x40, write.request_type);
    EXPECT_EQ(0xD7, write.request);
    // The value carries address 0x46 in its high byte and the index carries register 1 in its high
    // byte, giving 0x4600 and 0x0100; the byte sent is 0x0F.
    EXPECT_EQ(0x4600, write.value);
    EXPECT_EQ(0x0100, write.index);
    EXPECT_EQ(std::vector<uint8_t>{0x0F}, write.data);
    EXPECT_EQ(TraceEvent::Kind::Close, events.back().kind);
    for (const TraceEvent& event : events)
        EXPECT_NE(TraceEvent::Kind::Claim, event.kind);
}

// After a stream the interface is claimed: close writes CPLD register 1
// first, then releases the interface, then closes the device.
TEST(Close, WritesCpldRegisterOneBeforeReleasingTheClaimedInterface)
{
    Testbed bed;
    bed.add_board();
    {
        Camera camera;
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
        // Ending the capture does not release the interface, so the release has to come from the
        // close.
        ASSERT_EQ(0, Corvida_endCaptureImage(camera.handle()));
        ASSERT_EQ(1, countKind(bed, 0, TraceEvent::Kind::Claim));
        bed.clear_trace();
    }
    ASSERT_TRUE(closedSoon(bed.board(0)));
    std::vector<TraceEvent::Kind> order;
    for (const TraceEvent& event : bed.trace(0)) {
        // Only the exact register write counts among the control requests, so other control
        // traffic during the close does not disturb the order being compared.
        const bool close_write = event.kind == TraceEvent::Kind::Control && event.request == 0xD7 &&
                                 event.index == 0x0100 && event.data == std::vector<uint8_t>{0x0F};
        if (close_write || event.kind == TraceEvent::Kind::Release || event.kind == TraceEvent::Kind::Close)
            order.push_back(event.kind);
    }
    EXPECT_EQ(
        (std::vector<TraceEvent::Kind>{TraceEvent::Kind::Control, TraceEvent::Kind::Release, TraceEvent::Kind::Close}),
        order);
}

TEST(Close, OpenCloseCyclesLeaveNothingBehind)
{
    Testbed bed;
    bed.add_board();
    const int before = descriptorsAfterWarmUp();
    for (int i = 0; i < 3; ++i) {
        Camera camera;
        ASSERT_EQ(0, camera.status());
        EXPECT_NE(nullptr, Access::slots(camera.object())[5].data);
    }
    {
        // An object whose open found no board.
        Camera camera(defaultCfg(), 7);
        EXPECT_EQ(USB_CAMERA_USB_ERROR, camera.status());
    }
    EXPECT_EQ(before, descriptorsSettleTo(before)) << describeDescriptors();
    EXPECT_EQ(0, liveUsbContexts());
    EXPECT_TRUE(closedSoon(bed.board(0)));
}

TEST(Close, ReleasesFrameBuffersAndDeviceRecord)
{
    Testbed bed;
    bed.add_board();
    Camera camera;
    ASSERT_EQ(0, camera.status());
    EXPECT_EQ(0, camera.api().close());
    EXPECT_FALSE(Access::isOpen(camera.object()));
    EXPECT_EQ(nullptr, Access::record(camera.object()));
    for (int i = 0; i < VxUsbCameraLib::kFrameSlotCount; ++i)
        EXPECT_EQ(nullptr, Access::slots(camera.object())[i].data);
    // Closing again (as Corvida_close will) is harmless.
    EXPECT_EQ(0, camera.api().close());
}

TEST(Close, EndsARunningStreamBeforeReleasingTheDevice)
{
    Testbed bed;
    bed.add_board();
    const int before = descriptorsAfterWarmUp();
    {
        Camera camera;
        ASSERT_EQ(0, camera.status());
        ASSERT_EQ(0, Corvida_beginCaptureImage(camera.handle()));
        // Pending transfers show that the stream is running. Nothing ends the capture before the
        // block does, so the close has to stop it.
        EXPECT_GT(bed.board(0).pending_urbs(), 0);
        bed.clear_trace();
    }
    EXPECT_TRUE(closedSoon(bed.board(0)));
    EXPECT_EQ(0, bed.board(0).pending_urbs());
    EXPECT_EQ(before, descriptorsSettleTo(before)) << describeDescriptors();
    EXPECT_EQ(0, liveUsbContexts());

    // Every transfer was taken back before the close request went out.
    const auto events = bed.trace(0);
    // The size stands for not found, so the assertion after the loop also fails when the write is
    // missing. If several writes match, the last one counts.
    size_t close_write = events.size();
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].kind == TraceEvent::Kind::Control && events[i].request == 0xD7 && events[i].index == 0x0100)
            close_write = i;
    ASSERT_LT(close_write, events.size());
    int discarded = 0;
    for (size_t i = 0; i < close_write; ++i)
        discarded += events[i].kind == TraceEvent::Kind::Discard;
    EXPECT_GT(discarded, 0);
    for (size_t i = close_write; i < events.size(); ++i)
        EXPECT_NE(TraceEvent::Kind::Discard, events[i].kind) << i;
    EXPECT_EQ(0x0Fu, bed.board(0).reg(0x46, 1));
}
