// A raw libusb reader of the virtual board's image stream: it opens the
// first (or the index-th) board of a product (52CB:52CB unless told) in its
// own libusb context, starts its stream and keeps 32 transfers (of 128 KiB
// unless told) in flight, as the camera library does. The baseline of the
// streaming benchmarks.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <vector>

inline constexpr int kInFlight = 32;
inline constexpr int kTransferSize = 0x20000;

// One raw reader: the device open, the stream started, a ring of transfers.
class RawReader {
  public:
    // `transfer_size`: bytes per transfer, as the board's transfer level
    // gives them to the library.
    bool open(int index = 0, uint16_t vendor = 0x52CB, uint16_t product = 0x52CB, int transfer_size = kTransferSize)
    {
        if (libusb_init(&ctx_) != 0)
            return false;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0, seen = 0; i < count && !handle_; ++i) {
            libusb_device_descriptor desc{};
            if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == vendor &&
                desc.idProduct == product && seen++ == index && libusb_open(list[i], &handle_) != 0)
                handle_ = nullptr;
        }
        if (count >= 0)
            libusb_free_device_list(list, 1);
        if (!handle_ || libusb_claim_interface(handle_, 0) != 0)
            return false;
        // The stream request (boards without it accept and ignore it), then
        // the board logic's reset, hold and run.
        libusb_control_transfer(handle_, 0x40, 0xA1, 0, 0, nullptr, 0, 1000);
        for (uint8_t v : {0xC0, 0x40, 0x00})
            libusb_control_transfer(handle_, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
        buffers_.assign(kInFlight, std::vector<uint8_t>(static_cast<size_t>(transfer_size)));
        for (int i = 0; i < kInFlight; ++i) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, handle_, 0x82, buffers_[size_t(i)].data(), transfer_size, done, this, 5000);
            transfers_.push_back(t);
            if (libusb_submit_transfer(t) != 0)
                return false;
            active_++;
        }
        return true;
    }

    // Waits for `count` completed transfers; false when the stream failed.
    bool read(int count)
    {
        int target = completed_ + count;
        while (completed_ < target && !failed_)
            libusb_handle_events(ctx_);
        return !failed_;
    }

    // Waits until `bytes` more have arrived since the last call's target
    // (not since its last transfer), so that over many calls the reader
    // moves exactly `bytes` per call, as a decoder moves a frame's stream
    // bytes; false when the stream failed.
    bool readBytes(int64_t bytes)
    {
        target_bytes_ += bytes;
        while (received_ < target_bytes_ && !failed_)
            libusb_handle_events(ctx_);
        return !failed_;
    }

    // Waits for `count` frame ends: a board paced below what the host reads
    // ends its transfer, short, after each frame. False when the stream
    // failed.
    bool readFrameEnds(int count)
    {
        const int64_t target = short_transfers_ + count;
        while (short_transfers_ < target && !failed_)
            libusb_handle_events(ctx_);
        return !failed_;
    }

    int64_t bytesReceived() const { return received_; }

    ~RawReader()
    {
        resubmit_ = false;
        for (libusb_transfer* t : transfers_)
            libusb_cancel_transfer(t);
        while (active_ > 0)
            libusb_handle_events(ctx_);
        for (libusb_transfer* t : transfers_)
            libusb_free_transfer(t);
        if (handle_) {
            uint8_t hold[] = {0xC0, 0x40};
            for (uint8_t v : hold)
                libusb_control_transfer(handle_, 0x40, 0xD7, 0x4600, 0x0300, &v, 1, 1000);
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (ctx_)
            libusb_exit(ctx_);
    }

  private:
    static void LIBUSB_CALL done(libusb_transfer* t)
    {
        auto* self = static_cast<RawReader*>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED) {
            self->completed_++;
            self->received_ += t->actual_length;
            if (t->actual_length < t->length)
                self->short_transfers_++;
        } else if (t->status != LIBUSB_TRANSFER_CANCELLED)
            self->failed_ = true;
        if (!self->resubmit_ || t->status != LIBUSB_TRANSFER_COMPLETED || libusb_submit_transfer(t) != 0)
            self->active_--;
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<libusb_transfer*> transfers_;
    int completed_ = 0;
    int64_t received_ = 0;
    int64_t target_bytes_ = 0;
    int64_t short_transfers_ = 0;
    int active_ = 0;
    bool failed_ = false;
    bool resubmit_ = true;
};
