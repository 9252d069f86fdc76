// The virtual board seen through the real libusb: enumeration, the control
// endpoint, the trace and the faults.
#include "usb_session.hpp"

#include "corvida_sim/virtual_board.hpp"

#include <chrono>
#include <cstring>
#include <thread>

using namespace corvida::sim;
using Bytes = std::vector<uint8_t>;

namespace {

// IN vendor request; on success the reply, otherwise `status` gets the error.
Bytes vendor_in(libusb_device_handle* h, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                int* status = nullptr, unsigned timeout = 1000)
{
    // The buffer starts at the requested length and is cut to what arrived, so a short reply shows
    // in the result's size. An error gives an empty result, which looks like an empty reply unless
    // the caller passes status.
    Bytes buf(length);
    int r = libusb_control_transfer(h, 0xC0, request, value, index, buf.data(), length, timeout);
    if (status)
        *status = r < 0 ? r : 0;
    buf.resize(r < 0 ? 0 : size_t(r));
    return buf;
}

// The data is taken by value because libusb wants a pointer to writable bytes. The byte count of a
// successful transfer is turned into 0, so tests can compare with 0 or an error code.
int vendor_out(libusb_device_handle* h, uint8_t request, uint16_t value, uint16_t index, Bytes data)
{
    int r = libusb_control_transfer(h, 0x40, request, value, index, data.data(), uint16_t(data.size()), 1000);
    return r < 0 ? r : 0;
}

// Waits (briefly) for something the board sees on umockdev's thread.
template <class F> bool eventually(F f)
{
    // The condition is tried at once and then every 5 ms, for about a second in all, with a last
    // try after the final pause. It can run many times, so it must not change anything.
    for (int i = 0; i < 200; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

BoardConfig board(uint16_t vendor, uint16_t product, uint16_t release, LinkSpeed speed)
{
    BoardConfig c;
    c.vendor_id = vendor;
    c.product_id = product;
    c.release = release;
    c.speed = speed;
    return c;
}

} // namespace

TEST(VirtualBoardBus, ListsBoardsInOrderWithTheirIdentity)
{
    Testbed bed;
    bed.add_board(board(0x52CB, 0x52CB, 0x0100, LinkSpeed::High));
    bed.add_board(BoardConfig::foreign(0x1234, 0x5678));
    bed.add_board(board(0x04B4, 0x03F1, 0x0017, LinkSpeed::Super));
    bed.add_board(board(0x04B4, 0x03F2, 0x0018, LinkSpeed::High));

    UsbSession usb;
    std::vector<int> speeds;
    auto d = usb.descriptors(&speeds);
    ASSERT_EQ(d.size(), 4u);
    // The rows are in the order of the add_board calls. The foreign device was given no release or
    // speed, so its row holds the defaults, 0x0100 and high speed.
    struct Expect {
        uint16_t vendor, product, release;
        int speed;
    } expect[] = {{0x52CB, 0x52CB, 0x0100, LIBUSB_SPEED_HIGH},
                  {0x1234, 0x5678, 0x0100, LIBUSB_SPEED_HIGH},
                  {0x04B4, 0x03F1, 0x0017, LIBUSB_SPEED_SUPER},
                  {0x04B4, 0x03F2, 0x0018, LIBUSB_SPEED_HIGH}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i].idVendor, expect[i].vendor);
        EXPECT_EQ(d[i].idProduct, expect[i].product);
        EXPECT_EQ(d[i].bcdDevice, expect[i].release);
        EXPECT_EQ(speeds[i], expect[i].speed);
    }

    // Interface 0 has the bulk IN endpoint 0x82 with the link's packet size.
    libusb_device** list = nullptr;
    libusb_get_device_list(usb.ctx(), &list);
    // One board on a high-speed link and one on a SuperSpeed link are enough to see both packet
    // sizes, 512 and 1024. The positions can be used here because the order was checked above.
    for (int i : {0, 2}) {
        libusb_config_descriptor* cfg = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
        ASSERT_EQ(cfg->bNumInterfaces, 1);
        const libusb_interface_descriptor& alt = cfg->interface[0].altsetting[0];
        EXPECT_EQ(alt.bInterfaceNumber, 0);
        ASSERT_EQ(alt.bNumEndpoints, 1);
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x82);
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(alt.endpoint[0].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[0].wMaxPacketSize, i == 2 ? 1024 : 512);
        libusb_free_config_descriptor(cfg);
    }
    libusb_free_device_list(list, 1);
}

TEST(VirtualBoardControl, FirmwareVersionAndItsFailure)
{
    Testbed bed;
    BoardConfig c;
    c.firmware_major = 3;
    c.firmware_minor = 19;
    bed.add_board(c);
    // The same config is changed and used again. The first board must still answer below, so it
    // has to keep the settings it had when it was added.
    c.firmware_answers = false;
    bed.add_board(c);
    UsbSession usb;
    // Starting at 1 shows that the helper really set the status to 0.
    int status = 1;
    EXPECT_EQ(vendor_in(usb.open(0), 0x80, 0, 0, 2, &status), (Bytes{3, 19}));
    EXPECT_EQ(status, 0);
    vendor_in(usb.open(1), 0x80, 0, 0, 2, &status);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);

    auto ev = bed.trace(0, TraceEvent::Kind::Control);
    // A count of exactly one also shows that opening the device adds no control request of its own
    // to the trace.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].request_type, 0xC0);
    EXPECT_EQ(ev[0].request, 0x80);
    EXPECT_EQ(ev[0].length, 2);
    EXPECT_EQ(ev[0].data, (Bytes{3, 19}));
    EXPECT_EQ(bed.trace(1, TraceEvent::Kind::Control).at(0).result, TraceEvent::Result::Stall);
}

// Each write form stores a value that the matching read form returns, with the
// exact wire layout of both.
TEST(VirtualBoardControl, AllRegisterFormsWithStatusBytes)
{
    // One pair of write and read requests. wide means a 16-bit register address, and bytes is the
    // width of the value without the status byte.
    struct Form {
        uint8_t write, read;
        bool wide;
        int bytes;
    } forms[] = {{0xD7, 0xD6, false, 1},
                 {0xD5, 0xD4, false, 2},
                 {0xE0, 0xDF, true, 1},
                 {0xE1, 0xE2, true, 2},
                 {0xE5, 0xE6, true, 4}};
    Testbed bed;
    Board& b = bed.add_board();
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    for (const Form& f : forms) {
        SCOPED_TRACE(int(f.write));
        uint16_t reg = f.wide ? 0x3012 : 0x12;
        // A narrow register address goes into the high byte of wIndex, so 0x12 is sent as 0x1200.
        // A wide one, 0x3012, fills wIndex.
        uint16_t index = f.wide ? reg : uint16_t(reg << 8);
        Bytes value = Bytes{0x3A, 0x5C, 0x7E, 0x91};
        value.resize(size_t(f.bytes));
        ASSERT_EQ(vendor_out(h, f.write, 0x1000, index, value), 0);
        // Values travel with the highest byte first: the two bytes 3A 5C are stored as 0x3A5C. The
        // device address 0x10 is the high byte of wValue 0x1000.
        uint32_t stored = 0;
        for (uint8_t v : value)
            stored = stored << 8 | v;
        EXPECT_EQ(b.reg(0x10, reg), stored);

        Bytes expect = value;
        expect.push_back(0); // status byte: success
        EXPECT_EQ(vendor_in(h, f.read, 0x1000, index, uint16_t(f.bytes + 1)), expect);
        // A status other than 0 changes only the last byte of the reply; the value comes back as
        // before.
        b.set_i2c_status(0x10, reg, 7);
        expect.back() = 7;
        EXPECT_EQ(vendor_in(h, f.read, 0x1000, index, uint16_t(f.bytes + 1)), expect);
        // The status must be put back, since several forms use the same register and the next one
        // expects 0.
        b.set_i2c_status(0x10, reg, 0);

        // The trace grows with each form, so its last three control events are looked at: the
        // write, then the read with status 0, then the read with status 7.
        auto ev = bed.trace(0, TraceEvent::Kind::Control);
        ASSERT_GE(ev.size(), 3u);
        const TraceEvent& w = ev[ev.size() - 3];
        EXPECT_EQ(w.request_type, 0x40);
        EXPECT_EQ(w.request, f.write);
        EXPECT_EQ(w.value, 0x1000);
        EXPECT_EQ(w.index, index);
        EXPECT_EQ(w.length, f.bytes);
        EXPECT_EQ(w.data, value);
        EXPECT_EQ(ev.back().request_type, 0xC0);
        EXPECT_EQ(ev.back().data, expect);
    }
    // An 8-bit-address form reaches the same register file as the 16-bit ones;
    // a narrower read returns the low bytes.
    b.set_reg(0x10, 0x0034, 0x12345678);
    // wIndex 0x3400 selects register 0x34. Three bytes are asked for, of which the last is the
    // status, so two are left for the value and 0x12345678 gives 56 78.
    EXPECT_EQ(vendor_in(h, 0xD4, 0x1000, 0x3400, 3), (Bytes{0x56, 0x78, 0}));
    // The low byte of wValue is not part of the device address.
    EXPECT_EQ(vendor_in(h, 0xDF, 0x1034, 0x0034, 2), (Bytes{0x78, 0}));
}

TEST(VirtualBoardControl, OldBoardsAndAbsentDevicesAnswerWithoutSuccess)
{
    Testbed bed;
    BoardConfig old;
    old.release = 0x0017;
    bed.add_board(old);
    BoardConfig c;
    c.i2c_nak_status = 6;
    c.has_cpld = false;
    bed.add_board(c);
    UsbSession usb;
    // Release 0x17 and older: no status byte, the reply is just the value.
    bed.board(0).set_reg(0x10, 0x3012, 0xBEEF);
    // Three bytes are asked for and only two come, so a host can tell this kind of reply by its
    // length.
    EXPECT_EQ(vendor_in(usb.open(0), 0xE2, 0x1000, 0x3012, 3), (Bytes{0xBE, 0xEF}));
    // A device that is not on the bus reads as 0xFF with the NAK status; the
    // board without CPLD has nothing at 0x46, and writes there change nothing.
    libusb_device_handle* h = usb.open(1);
    // Nothing answers at device address 0x50, so the four value bytes are 0xFF and the status is
    // the configured 6.
    EXPECT_EQ(vendor_in(h, 0xE6, 0x5000, 0x0001, 5), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 6}));
    // The write itself reports success although no device took it. Only the read that follows
    // shows this, through its status byte.
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0400, {0x55}), 0);
    EXPECT_EQ(vendor_in(h, 0xD6, 0x4600, 0x0400, 2), (Bytes{0xFF, 6}));
    // A write shorter than its value width is refused.
    EXPECT_EQ(vendor_out(h, 0xE5, 0x1000, 0x0001, {1, 2}), LIBUSB_ERROR_PIPE);
}

TEST(VirtualBoardControl, CpldRegisters)
{
    Testbed bed;
    BoardConfig c;
    c.cpld_version = 0x22;
    c.cpld_year = 18;
    c.cpld_month = 8;
    c.cpld_day = 17;
    bed.add_board(c);
    c.cpld_scratch_keeps = false;
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    // Reads one register of the device at 0x46 with the narrow one-byte form; the two bytes are
    // the value and its status.
    auto read = [&](libusb_device_handle* dev, uint8_t reg) { return vendor_in(dev, 0xD6, 0x4600, reg << 8, 2); };
    EXPECT_EQ(read(h, 0), (Bytes{0x22, 0}));
    EXPECT_EQ(read(h, 5), (Bytes{18, 0}));
    EXPECT_EQ(read(h, 6), (Bytes{8, 0}));
    EXPECT_EQ(read(h, 7), (Bytes{17, 0}));
    // Version and date are read only; scratch register 4 keeps what is written.
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0000, {0x99}), 0);
    // The write to the version register was accepted, but the old value is still there.
    EXPECT_EQ(read(h, 0), (Bytes{0x22, 0}));
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0400, {0xA5}), 0);
    EXPECT_EQ(read(h, 4), (Bytes{0xA5, 0}));
    libusb_device_handle* forgetful = usb.open(1);
    EXPECT_EQ(vendor_out(forgetful, 0xD7, 0x4600, 0x0400, {0xA5}), 0);
    EXPECT_EQ(read(forgetful, 4), (Bytes{0x00, 0}));

    // Register 9 is read only and cleared by an acknowledge (bit 0) in register 8.
    Board& b = bed.board(0);
    // set_reg works from the board's side and can set a register that a host's write cannot
    // change, as the next two checks show.
    b.set_reg(0x46, 9, 1);
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0900, {0}), 0);
    EXPECT_EQ(read(h, 9), (Bytes{1, 0}));
    // 0x80 has bit 0 clear, so register 9 stays at 1. 0x81 has it set and clears register 9, while
    // register 8 keeps the whole value 0x81.
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0800, {0x80}), 0);
    EXPECT_EQ(read(h, 9), (Bytes{1, 0}));
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0800, {0x81}), 0);
    EXPECT_EQ(read(h, 9), (Bytes{0, 0}));
    EXPECT_EQ(b.reg(0x46, 8), 0x81u);
    EXPECT_EQ(vendor_out(h, 0xD7, 0x4600, 0x0100, {0x0F}), 0);
    EXPECT_EQ(b.reg(0x46, 1), 0x0Fu);
}

TEST(VirtualBoardControl, UserDataAndSerial)
{
    Testbed bed;
    BoardConfig c;
    c.serial = std::string("ABCDEFGHIJKLMNOP");
    c.user_data = {1, 2, 3};
    bed.add_board(c);
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    // The high byte of wIndex repeats the length: 0x1000 is 16 << 8, and the request asks for 16
    // bytes.
    Bytes serial = vendor_in(h, 0xF7, 0x1FF0, 0x1000, 16);
    EXPECT_EQ(std::string(serial.begin(), serial.end()), "ABCDEFGHIJKLMNOP");
    // Only three bytes were configured, so the fourth reads as 0.
    EXPECT_EQ(vendor_in(h, 0xF7, 0x1C00, 0x0400, 4), (Bytes{1, 2, 3, 0}));

    // The area starts at 0x1C00 and has 1024 bytes, so 24 bytes from offset 1000 end exactly at
    // its end. The serial number's addresses, 0x1FF0 to 0x1FFF, are offsets 1008 to 1023 and lie
    // inside this write, so the serial has to be read first.
    EXPECT_EQ(vendor_out(h, 0xF8, 0x1C00 + 1000, 24 << 8, Bytes(24, 0x5A)), 0);
    EXPECT_EQ(vendor_in(h, 0xF7, 0x1C00 + 1016, 8 << 8, 8), Bytes(8, 0x5A));
    EXPECT_EQ(bed.board(0).user_data()[1023], 0x5A);
    // Past the end of the area, or a length that disagrees with wIndex: stall.
    int status = 0;
    // One byte further on, 1001 + 24 = 1025 passes the end and the whole request is refused. The
    // request after it asks for 8 bytes while wIndex says 4.
    vendor_in(h, 0xF7, 0x1C00 + 1001, 24 << 8, 24, &status);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
    vendor_in(h, 0xF7, 0x1C00, 4 << 8, 8, &status);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
}

TEST(VirtualBoardControl, ClockFollowsTheHostTimeItIsGiven)
{
    Testbed bed;
    Board& b = bed.add_board();
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    Bytes first = vendor_in(h, 0xB0, 0, 0, 24);
    ASSERT_EQ(first.size(), 24u);

    const uint64_t host = 133000000000000000ull; // a file time in 2022
    // The host sends back the 8 clock bytes it has read, followed by its own time, both with the
    // lowest byte first. The board keeps the two numbers, and they are compared with what was
    // sent.
    Bytes sync(first.begin(), first.begin() + 8);
    for (int i = 0; i < 8; ++i)
        sync.push_back(uint8_t(host >> (8 * i)));
    ASSERT_EQ(vendor_out(h, 0xB1, 0, 0, sync), 0);
    EXPECT_EQ(b.last_sync_host_time(), host);
    uint64_t reading = 0;
    for (int i = 7; i >= 0; --i)
        reading = reading << 8 | first[size_t(i)];
    EXPECT_EQ(b.last_sync_reading(), reading);

    Bytes later = vendor_in(h, 0xB0, 0, 0, 24);
    uint64_t clock = 0;
    for (int i = 7; i >= 0; --i)
        clock = clock << 8 | later[size_t(i)];
    // The clock now runs on from the host's time. File time counts in steps of 100 ns, so 10000000
    // steps are one second.
    EXPECT_GE(clock, host);
    EXPECT_LT(clock, host + 10000000); // within a second of the sync
}

TEST(VirtualBoardControl, OtherRequestsAreAcceptedAndRecorded)
{
    Testbed bed;
    BoardConfig c;
    c.vendor_replies[0x33] = {9, 8, 7};
    bed.add_board(c);
    bed.add_board(BoardConfig::foreign(0x1234, 0x0001));
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    EXPECT_EQ(vendor_out(h, 0x44, 0x1234, 0x5678, {1, 2, 3}), 0);
    // The configured reply has three bytes but two are asked for, so it is cut. Request 0x34 has
    // no configured reply and gives zeros of the asked length.
    EXPECT_EQ(vendor_in(h, 0x33, 0, 0, 2), (Bytes{9, 8}));
    EXPECT_EQ(vendor_in(h, 0x34, 0, 0, 3), (Bytes{0, 0, 0}));
    EXPECT_EQ(vendor_out(h, 0xA1, 0, 0, {}), 0);
    // 0xA1 sets the stream request and 0xA2 takes it back; neither carries data.
    EXPECT_TRUE(bed.board(0).stream_requested());
    EXPECT_EQ(vendor_out(h, 0xA2, 0, 0, {}), 0);
    EXPECT_FALSE(bed.board(0).stream_requested());

    auto ev = bed.trace(0, TraceEvent::Kind::Control);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].request, 0x44);
    EXPECT_EQ(ev[0].value, 0x1234);
    EXPECT_EQ(ev[0].index, 0x5678);
    EXPECT_EQ(ev[0].data, (Bytes{1, 2, 3}));
    // The numbers are decimal in the JSON text: 0x44 is 68, 0x1234 is 4660 and 0x5678 is 22136.
    // The data bytes are written as hex digits instead.
    EXPECT_EQ(ev[0].to_json().find("\"bRequest\":68,\"wValue\":4660,\"wIndex\":22136,\"wLength\":3"),
              ev[0].to_json().find("\"bRequest\""));
    EXPECT_NE(ev[0].to_json().find("\"data\":\"010203\""), std::string::npos);

    // A device of another kind refuses vendor requests.
    int status = 0;
    vendor_in(usb.open(1), 0x80, 0, 0, 2, &status);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
}

TEST(VirtualBoardTrace, OpenClaimReleaseClose)
{
    Testbed bed;
    Board& b = bed.add_board();
    {
        // The session ends with this block, which closes the handle. The board sees the close on
        // another thread, hence the wait after the block.
        UsbSession usb;
        libusb_device_handle* h = usb.open(0);
        EXPECT_TRUE(b.is_open());
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        EXPECT_TRUE(b.is_claimed());
        // The board has no interface 1. The refused claim is still recorded, which is why Claim
        // appears twice in the list below.
        EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_NOT_FOUND);
        ASSERT_EQ(libusb_release_interface(h, 0), 0);
        EXPECT_FALSE(b.is_claimed());
    }
    ASSERT_TRUE(eventually([&] { return !b.is_open(); }));
    std::vector<TraceEvent::Kind> kinds;
    for (const TraceEvent& ev : bed.trace(0))
        if (ev.kind != TraceEvent::Kind::Ioctl)
            kinds.push_back(ev.kind);
    using K = TraceEvent::Kind;
    EXPECT_EQ(kinds, (std::vector<K>{K::Open, K::Claim, K::Claim, K::Release, K::Close}));
}

TEST(VirtualBoardFaults, StallAndTimeoutOnAChosenRequest)
{
    Testbed bed;
    Board& b = bed.add_board();
    // The first fault matches one register and is good for one request, so the same read succeeds
    // the second time. The second one is in force until clear_control_faults is called.
    b.add_control_fault({0xD6, ControlFault::Kind::Stall, 0x4600, 0x0300, 1});
    b.add_control_fault({0x80, ControlFault::Kind::Timeout, {}, {}, -1});
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    int status = 0;
    vendor_in(h, 0xD6, 0x4600, 0x0400, 2, &status); // other register: answered
    EXPECT_EQ(status, 0);
    vendor_in(h, 0xD6, 0x4600, 0x0300, 2, &status);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
    vendor_in(h, 0xD6, 0x4600, 0x0300, 2, &status); // the fault was for one request
    EXPECT_EQ(status, 0);

    vendor_in(h, 0x80, 0, 0, 2, &status, 100);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    // When its timeout passes, libusb withdraws the request from the kernel, and the trace shows
    // that as a discard on endpoint 0.
    auto discards = bed.trace(0, TraceEvent::Kind::Discard);
    ASSERT_EQ(discards.size(), 1u);
    EXPECT_EQ(discards[0].endpoint, 0);
    b.clear_control_faults();
    EXPECT_EQ(vendor_in(h, 0x80, 0, 0, 2, &status), (Bytes{3, 20}));
}

TEST(VirtualBoardFaults, BoardThatCannotBeOpened)
{
    Testbed bed;
    BoardConfig c;
    c.openable = false;
    bed.add_board(c);
    bed.add_board();
    UsbSession usb;
    EXPECT_EQ(usb.descriptors().size(), 2u);
    libusb_device_handle* h = nullptr;
    // The board stays in the device list although it cannot be opened, and a failed open must
    // neither remove it nor disturb its neighbour.
    EXPECT_EQ(usb.open(0, &h), LIBUSB_ERROR_IO);
    EXPECT_EQ(usb.descriptors().size(), 2u);
    EXPECT_EQ(usb.open(1, &h), 0);
}

TEST(VirtualBoardFaults, UnplugEndsTransfersAndRequests)
{
    Testbed bed;
    Board& b = bed.add_board();
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);

    libusb_transfer* t = libusb_alloc_transfer(0);
    Bytes buf(4096);
    int done = 0;
    // The transfer uses buf and done until it completes, so both must outlive it. The timeout of 5
    // seconds is far longer than the test needs, so that the unplug ends the transfer and not the
    // clock.
    libusb_fill_bulk_transfer(
        t, h, 0x82, buf.data(), int(buf.size()), [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = 1; },
        &done, 5000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // The unplug has to wait until the board holds the transfer; otherwise it could come first and
    // a different path would be tested.
    ASSERT_TRUE(eventually([&] { return b.pending_urbs() == 1; }));
    b.unplug();
    while (!done)
        libusb_handle_events_completed(usb.ctx(), &done);
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_NO_DEVICE);
    // The transfer may be freed only now, after its callback has run.
    libusb_free_transfer(t);

    int status = 0;
    // The handle is still open, but requests on it now fail at once with the same cause.
    vendor_in(h, 0x80, 0, 0, 2, &status);
    EXPECT_EQ(status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bed.trace(0, TraceEvent::Kind::Unplug).size(), 1u);
    EXPECT_EQ(usb.descriptors().size(), 0u); // gone from the bus

    // Plugged in again: a running libusb learns of it from the hotplug event
    // and can open it, as after a real replug.
    BoardConfig again;
    again.product_id = 0x02F1;
    Board& back = bed.add_board(again);
    // The hotplug event reaches libusb some time after add_board returns, so the list is read
    // again until the board appears.
    ASSERT_TRUE(eventually([&] { return usb.descriptors().size() == 1; }));
    EXPECT_EQ(usb.descriptors()[0].idProduct, 0x02F1);
    libusb_device_handle* h2 = usb.open(0);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(vendor_in(h2, 0x80, 0, 0, 2), (Bytes{3, 20}));
    EXPECT_TRUE(back.is_plugged());
}

TEST(VirtualBoardBulk, RawBytesAreCutAtEachTransfersLength)
{
    Testbed bed;
    Board& b = bed.add_board();
    Bytes stream(3000);
    for (size_t i = 0; i < stream.size(); ++i)
        stream[i] = uint8_t(i * 7);
    // The data is queued before the host opens the device and waits there until it is read.
    b.send(stream, true);
    b.send({}, true); // then a zero-length packet
    UsbSession usb;
    libusb_device_handle* h = usb.open(0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    Bytes got;
    std::vector<int> lengths;
    for (int i = 0; i < 4; ++i) {
        Bytes buf(1024);
        int n = 0;
        ASSERT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), 1024, &n, 1000), 0);
        lengths.push_back(n);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    // 3000 bytes are read as 1024 + 1024 + 952. The third transfer ends early on the short packet
    // instead of waiting to be filled, and the fourth returns the zero-length packet as a success
    // with 0 bytes.
    EXPECT_EQ(lengths, (std::vector<int>{1024, 1024, 952, 0}));
    EXPECT_EQ(got, stream);
    auto reaps = bed.trace(0, TraceEvent::Kind::Reap);
    ASSERT_EQ(reaps.size(), 4u);
    EXPECT_EQ(reaps[2].endpoint, 0x82);
    EXPECT_EQ(reaps[2].urb_length, 1024);
    EXPECT_EQ(reaps[2].actual, 952);
    EXPECT_EQ(bed.trace(0, TraceEvent::Kind::Submit).size(), 4u);

    // Nothing more to send: the transfer times out and is discarded.
    Bytes buf(512);
    int n = -1;
    // This has to come after the counts above, because it adds one more submit to the trace.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x82, buf.data(), 512, &n, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(bed.trace(0, TraceEvent::Kind::Discard).size(), 1u);
}

// As usbfs: one device file holds interface 0 at a time, and a bulk submit
// from another file fails too, since it would have to claim the interface.
TEST(VirtualBoardClaim, OneClaimerAcrossDeviceFiles)
{
    Testbed bed;
    Board& b = bed.add_board();
    // Each session opens the board for itself, which gives two device files that compete for the
    // interface.
    UsbSession first;
    UsbSession second;
    libusb_device_handle* holder = first.open(0);
    libusb_device_handle* other = second.open(0);
    ASSERT_EQ(libusb_claim_interface(holder, 0), 0);
    EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
    uint8_t buffer[512];
    int moved = 0;
    // libusb reports the refused submit (EBUSY) as an I/O error, as on a real host.
    EXPECT_EQ(libusb_bulk_transfer(other, 0x82, buffer, sizeof buffer, &moved, 100), LIBUSB_ERROR_IO);

    // Closing the holder's file frees the interface for the other.
    first.close(holder);
    // The board learns of the close a little later, so a claim made at once could still be refused
    // as busy.
    ASSERT_TRUE(eventually([&] { return !b.is_claimed(); }));
    EXPECT_EQ(libusb_claim_interface(other, 0), 0);
    EXPECT_TRUE(b.is_claimed());
}

TEST(VirtualBoardReplug, SameBoardAndPortNewAddress)
{
    Testbed bed;
    BoardConfig config;
    config.serial = "REPLUG-01";
    Board& before = bed.add_board(config);
    bed.add_board(); // a neighbour on its own port
    std::vector<uint8_t> written = {0xAB, 0xCD};
    {
        UsbSession usb;
        libusb_device_handle* h = usb.open(0);
        // This writes two bytes at the start of the user data, and wIndex 2 << 8 repeats the
        // length. The session closes with its block, so no handle is open during the replug.
        ASSERT_EQ(libusb_control_transfer(h, 0x40, 0xF8, 0x1C00, 2 << 8, written.data(), 2, 1000), 2);
    }
    const int old_index = before.index();
    // The replugged board is a new Board with a new index. The old one stays in the testbed,
    // marked as unplugged, and can still be asked by its old index.
    Board& after = bed.replug(old_index);
    EXPECT_FALSE(bed.board(old_index).is_plugged());
    EXPECT_TRUE(after.is_plugged());
    EXPECT_NE(after.index(), old_index);
    EXPECT_EQ(after.user_data()[0], 0xAB); // user data is board memory: it stays
    // Only the 9 characters given above are compared, so anything stored behind them does not
    // matter.
    EXPECT_EQ(after.config().serial.substr(0, 9), "REPLUG-01");

    UsbSession usb;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(usb.ctx(), &list);
    // The count is the board and its neighbour; the unplugged entry must no longer be on the bus.
    ASSERT_EQ(n, 2);
    // The replugged board keeps its port (listed first again) and gets a new address.
    uint8_t ports[7] = {};
    // A result of 1 means one port number, so the board sits directly on a root port with no hub
    // between.
    ASSERT_EQ(libusb_get_port_numbers(list[0], ports, 7), 1);
    EXPECT_EQ(ports[0], 99);
    EXPECT_EQ(libusb_get_device_address(list[0]), after.index() + 2);
    EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_HIGH);
    libusb_free_device_list(list, 1);
}
