/*
 * Puts three virtual boards on a testbed's bus and goes through them with plain libusb calls, from
 * listing to closing. The boards are added before libusb starts, so the first device list already
 * holds them. Descriptors, the vendor reply and the trace are printed for reading, not compared.
 */
#include "corvida_sim/virtual_board.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

using namespace corvida::sim;

TEST(Probe, Enumerate)
{
    Testbed bed;
    BoardConfig a;
    bed.add_board(a);
    BoardConfig b;
    b.vendor_id = 0x04B4;
    b.product_id = 0x03F1;
    b.speed = LinkSpeed::Super;
    bed.add_board(b);
    bed.add_board(BoardConfig::foreign(0x1234, 0x5678));
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 3);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        printf("%zd: %04x:%04x %04x speed %d\n", i, d.idVendor, d.idProduct, d.bcdDevice,
               libusb_get_device_speed(list[i]));
    }
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(list[2], &h), 0);
    unsigned char buf[64];
    int r = libusb_control_transfer(h, 0xC0, 0x80, 0, 0, buf, 2, 1000);
    printf("fw r=%d %d.%d\n", r, buf[0], buf[1]);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    // The board may see the close a little later, so this waits before the trace is printed.
    usleep(300000);
    for (auto& ev : bed.trace())
        printf("%s\n", ev.to_json().c_str());
}
