// Shared part of the two stream decoder targets: a camera object without
// USB whose geometry, format and frame buffers come from the input, fed
// transfers built from the input, with the frame ring checked after every
// transfer.
//
// Input: a header (format, geometry, options), then transfers until the
// input ends. Each transfer is an operation byte, a 24-bit length and either
// its raw bytes or a description of its blocks (marker stream) or packets
// (header stream); bytes the input does not supply are a filler pattern.
// Every transfer and every frame buffer is its own allocation of exactly its
// length, so the sanitizer sees any access outside either.
#ifndef CORVIDA_TESTS_FUZZ_DECODER_HARNESS_H
#define CORVIDA_TESTS_FUZZ_DECODER_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "corvida/UsbCameraLib.hpp"
#include "corvida/log.h"

#include "camera_access.h"

namespace fuzz {

using Access = VxUsbCameraLibTestAccess;

[[noreturn]] inline void fail(const char* what, unsigned long long a = 0, unsigned long long b = 0)
{
    std::fprintf(stderr, "decoder finding: %s (%llu, %llu)\n", what, a, b);
    std::abort();
}

// Reads the input front to back; past its end every read gives 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u24() { return static_cast<uint32_t>(u16() | u8() << 16); }
    // Copies up to n input bytes to `to`; returns how many there were.
    size_t take(uint8_t* to, size_t n)
    {
        const size_t have = at_ < size_ ? size_ - at_ : 0;
        const size_t k = n < have ? n : have;
        if (k != 0)
            std::memcpy(to, data_ + at_, k);
        at_ += k;
        return k;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Bytes of a frame as the stream decoders expect them for a format mode.
inline uint32_t expectedLength(uint32_t format_mode, uint32_t w, uint32_t h, uint32_t bpp)
{
    switch (format_mode) {
    case 0:
    case 4:
        return w * h * bpp;
    case 1:
    case 2:
        return w * h * 2;
    case 5:
    case 6:
        return w * h * bpp * 2;
    default:
        return 0;
    }
}

inline void fillPattern(std::vector<uint8_t>& t, size_t from, uint32_t seed)
{
    for (size_t i = from; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(i * 7 + seed);
}

struct Setup {
    uint32_t format_mode;
    uint32_t width;
    uint32_t height;
    uint8_t bytes_per_pixel;
    bool ever_forced = false;
};

// Geometry, format and buffers from the input header. Either the library's
// own buffer sizing, or slots of an exact size near the frame's (exact sizes
// let the sanitizer see an overrun that the library's rounding would hide).
inline Setup configure(VxUsbCameraLib& cam, Input& in)
{
    Setup s{};
    s.format_mode = in.u8() & 0x0F;
    s.width = 1 + in.u16() % 1024;
    s.height = 1 + in.u8() % 128;
    s.bytes_per_pixel = in.u8() % 4;
    const uint8_t options = in.u8();
    const uint16_t delta = in.u16();
    const uint16_t start = in.u16();
    Access::setFormat(cam, s.width, s.height, s.bytes_per_pixel, s.format_mode);
    const uint32_t frame = expectedLength(s.format_mode, s.width, s.height, s.bytes_per_pixel);
    switch ((options >> 2) & 3) {
    case 0:
        cam.InitVideoBuff();
        break;
    case 1:
        Access::allocateSlots(cam, frame != 0 ? frame : s.width * s.height);
        break;
    case 2:
        Access::allocateSlots(cam, frame > delta ? frame - delta : 1 + delta % 4096);
        break;
    default:
        Access::allocateSlots(cam, frame + delta % 8192);
        break;
    }
    if (options & 1) {
        cam.enableForceRead();
        s.ever_forced = true;
    }
    Access::singleMode(cam) = (options & 2) ? 1 : 0;
    if (options & 0x10) {
        Access::lastFrameCounter(cam) = start;
        Access::lastFrameId(cam) = start & 1;
    }
    return s;
}

// Takes one frame out of the ring and checks what a reader would get.
inline bool takeFrame(VxUsbCameraLib& cam, const Setup& s)
{
    CorvidaOutData* frame = nullptr;
    if (cam.read(frame) != USB_CAMERA_OK)
        return false;
    const uint32_t size = frame->cfg.image_size;
    if (size > Access::bufferSize(cam))
        fail("frame larger than its slot", size, Access::bufferSize(cam));
    const uint32_t expected = expectedLength(s.format_mode, s.width, s.height, s.bytes_per_pixel);
    const bool raw = expected != 0 && frame->cfg.format_mode == s.format_mode;
    if (raw && !s.ever_forced && size != expected)
        fail("raw frame of the wrong length delivered", size, expected);
    if (size != 0) {
        // Every byte the frame claims is readable (the sanitizer checks).
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < size; i += 97)
            sum = static_cast<uint8_t>(sum + frame->data[i]);
        sum = static_cast<uint8_t>(sum + frame->data[size - 1]);
    }
    cam.del();
    return true;
}

// Ring state that must hold after every decoder call.
inline void checkRing(VxUsbCameraLib& cam, uint8_t* const (&buffers)[6], uint32_t result, uint8_t done,
                      uint32_t status_a, uint32_t status_b, uint32_t status_c)
{
    if (result > 0xFF && result != status_a && result != status_b && result != status_c)
        fail("unexpected status", result);
    if (result <= 0xFF && result != done)
        fail("result is neither a status nor the frame count", result, done);
    if (Access::fillOffset(cam) > Access::bufferSize(cam))
        fail("frame in progress past its slot", Access::fillOffset(cam), Access::bufferSize(cam));
    if (Access::readIndex(cam) >= 6 || Access::writeIndex(cam) >= 6)
        fail("ring index out of range", Access::readIndex(cam), Access::writeIndex(cam));
    for (int i = 0; i < 6; ++i)
        if (Access::slot(cam, i).data != buffers[i])
            fail("a slot changed its buffer", static_cast<unsigned long long>(i));
}

// Runs the whole input through one decoder. `build` makes a structured
// transfer of the given length.
template <typename Build, typename Decode>
void run(const uint8_t* data, size_t size, Build build, Decode decode, uint32_t status_a, uint32_t status_b,
         uint32_t status_c = 0)
{
    // A line per dropped frame would slow the fuzzer down for nothing.
    static const bool quiet = (Corvida_setLogLevel(CORVIDA_LOG_QUIET), true);
    (void)quiet;
    Input in(data, size);
    auto cam = std::make_unique<VxUsbCameraLib>();
    Setup s = configure(*cam, in);
    uint8_t* buffers[6];
    for (int i = 0; i < 6; ++i)
        buffers[i] = Access::slot(*cam, i).data;

    for (int transfers = 0; !in.empty() && transfers < 64; ++transfers) {
        const uint8_t op = in.u8();
        const uint32_t length = in.u24() % (0x20000 + 1024);
        std::vector<uint8_t> t(length);
        if (op & 1) {
            fillPattern(t, in.take(t.data(), t.size()), op);
        } else {
            fillPattern(t, 0, op);
            build(t, in);
        }
        if (op & 0x10) {
            if (s.ever_forced)
                cam->disableForceRead();
            else
                cam->enableForceRead();
            s.ever_forced = true;
        }
        uint8_t done = 0xAB;
        const uint32_t result = decode(*cam, t, done);
        checkRing(*cam, buffers, result, done, status_a, status_b, status_c);
        if (op & 2)
            while (takeFrame(*cam, s)) {
            }
        else if (op & 4)
            takeFrame(*cam, s);
    }
    while (takeFrame(*cam, s)) {
    }
}

} // namespace fuzz

#endif
