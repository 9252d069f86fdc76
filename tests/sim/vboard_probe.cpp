// An ordinary libusb program: lists the USB devices, talks to the first
// camera board and reads frames from it. Run by the launcher test.
//   vboard_probe FRAMES
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Both variables are written by on_transfer and read by main. The callback runs while main is
// inside libusb's event handling, on the same thread, so they need no lock.
int frames_seen = 0;
bool failed = false;
const uint8_t kSignature[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA};

void LIBUSB_CALL on_transfer(libusb_transfer* t)
{
    // A cancelled transfer is not resubmitted, which lets the ring drain at shutdown.
    if (t->status == LIBUSB_TRANSFER_CANCELLED)
        return;
    // A time-out lands here too, so a stream that stays silent ends the run with exit code 12.
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        failed = true;
        return;
    }
    // The signature is looked for only at 512-byte steps, and a shorter tail is ignored: with 1300
    // bytes, offsets 0 and 512 are tested. The counter is big-endian, so bytes 0x01 0x2C print as
    // 300.
    for (int at = 0; at + 512 <= t->actual_length; at += 512)
        if (std::memcmp(t->buffer + at, kSignature, 10) == 0)
            std::printf("frame %d counter %d\n", frames_seen++, t->buffer[at + 14] << 8 | t->buffer[at + 15]);
    // Resubmitting hands the buffer back to libusb, so the scan has to be finished first.
    if (libusb_submit_transfer(t) != 0)
        failed = true;
}

} // namespace

int main(int argc, char** argv)
{
    // Negative lists serial numbers, zero (also a missing or non-numeric argument) only queries
    // the camera, positive streams that many frames.
    int want = argc > 1 ? std::atoi(argv[1]) : 0;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 10;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device* camera = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d;
        libusb_get_device_descriptor(list[i], &d);
        std::printf("device %04x:%04x release %04x speed %d\n", d.idVendor, d.idProduct, d.bcdDevice,
                    libusb_get_device_speed(list[i]));
        if (!camera && (d.idVendor == 0x52CB || d.idVendor == 0x04B4))
            camera = list[i];
    }
    libusb_device_handle* h = nullptr;
    if (!camera)
        return 11;
    if (want < 0) {
        // Every camera's serial number.
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            uint8_t serial[16] = {};
            if ((d.idVendor == 0x52CB || d.idVendor == 0x04B4) && libusb_open(list[i], &h) == 0) {
                // Only a full 16-byte reply is printed; the precision in the format bounds the
                // read, as the array has no room for a terminator.
                if (libusb_control_transfer(h, 0xC0, 0xF7, 0x1FF0, 0x1000, serial, 16, 1000) == 16)
                    std::printf("serial %.16s\n", reinterpret_cast<char*>(serial));
                libusb_close(h);
            }
        }
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
        return 0;
    }
    // Shares exit code 11 with the no-camera case; the printed line tells them apart.
    if (const int opened = libusb_open(camera, &h); opened != 0) {
        std::printf("open %s\n", libusb_error_name(opened));
        libusb_free_device_list(list, 1);
        libusb_exit(ctx);
        return 11;
    }
    uint8_t buf[32] = {};
    if (libusb_control_transfer(h, 0xC0, 0x80, 0, 0, buf, 2, 1000) == 2)
        std::printf("firmware %d.%d\n", buf[0], buf[1]);
    if (libusb_control_transfer(h, 0xC0, 0xF7, 0x1FF0, 0x1000, buf, 16, 1000) == 16)
        std::printf("serial %.16s\n", reinterpret_cast<char*>(buf));
    if (want > 0) {
        libusb_claim_interface(h, 0);
        for (uint8_t v : {0xC0, 0x40, 0x00})
            libusb_control_transfer(h, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
        std::vector<libusb_transfer*> ring;
        // Sized once and never resized, so the pointers given to the transfers stay valid while
        // they are in flight.
        std::vector<std::vector<uint8_t>> buffers(8, std::vector<uint8_t>(65536));
        for (auto& b : buffers) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, h, 0x82, b.data(), int(b.size()), on_transfer, nullptr, 2000);
            libusb_submit_transfer(t);
            ring.push_back(t);
        }
        // May overshoot the wanted count, since one transfer can hold several frames.
        while (frames_seen < want && !failed)
            libusb_handle_events(ctx);
        for (libusb_transfer* t : ring)
            libusb_cancel_transfer(t);
        // Cancelling is only a request: the callbacks arrive during event handling, so these
        // rounds, about 200 ms when idle, come before the transfers are freed.
        for (int i = 0; i < 20; ++i) {
            timeval tv{0, 10000};
            libusb_handle_events_timeout(ctx, &tv);
        }
        for (libusb_transfer* t : ring)
            libusb_free_transfer(t);
        libusb_release_interface(h, 0);
    }
    libusb_close(h);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return failed ? 12 : 0;
}
