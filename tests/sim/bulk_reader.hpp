// Reads the bulk IN endpoint 0x82 with a ring of asynchronous libusb
// transfers, as a streaming host does, keeping every completion in order.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <vector>

struct Completion {
    int status;                 // libusb_transfer_status
    std::vector<uint8_t> bytes; // the bytes received
};

class BulkReader {
  public:
    BulkReader(libusb_device_handle* handle, int in_flight, int length, unsigned timeout_ms = 2000)
    {
        transfers_.resize(size_t(in_flight));
        buffers_.resize(size_t(in_flight), std::vector<uint8_t>(size_t(length)));
        for (size_t i = 0; i < transfers_.size(); ++i) {
            transfers_[i] = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(transfers_[i], handle, 0x82, buffers_[i].data(), length, callback, this,
                                      timeout_ms);
        }
    }
    ~BulkReader()
    {
        stop();
        for (libusb_transfer* t : transfers_)
            libusb_free_transfer(t);
    }

    // Submits the ring and handles events until `done(completions)` is true,
    // an error stopped a transfer, or `limit` passed. Returns done's verdict.
    template <class Done> bool run(libusb_context* ctx, Done done, std::chrono::milliseconds limit)
    {
        resubmit_ = true;
        for (libusb_transfer* t : transfers_)
            if (libusb_submit_transfer(t) == 0)
                active_++;
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done(completions) && std::chrono::steady_clock::now() < end && active_ > 0) {
            timeval tv{0, 20000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        bool ok = done(completions);
        stop(ctx);
        return ok;
    }

    // All bytes of successful completions, in order.
    std::vector<uint8_t> stream() const
    {
        std::vector<uint8_t> all;
        for (const Completion& c : completions)
            all.insert(all.end(), c.bytes.begin(), c.bytes.end());
        return all;
    }

    std::vector<Completion> completions;

  private:
    static void LIBUSB_CALL callback(libusb_transfer* t)
    {
        auto* self = static_cast<BulkReader*>(t->user_data);
        if (t->status != LIBUSB_TRANSFER_CANCELLED)
            self->completions.push_back({t->status, std::vector<uint8_t>(t->buffer, t->buffer + t->actual_length)});
        bool again = self->resubmit_ &&
                     (t->status == LIBUSB_TRANSFER_COMPLETED || t->status == LIBUSB_TRANSFER_TIMED_OUT) &&
                     libusb_submit_transfer(t) == 0;
        if (!again)
            self->active_--;
    }

    void stop(libusb_context* ctx = nullptr)
    {
        resubmit_ = false;
        if (active_ > 0)
            for (libusb_transfer* t : transfers_)
                libusb_cancel_transfer(t);
        while (active_ > 0 && ctx)
            libusb_handle_events(ctx);
    }

    std::vector<libusb_transfer*> transfers_;
    std::vector<std::vector<uint8_t>> buffers_;
    bool resubmit_ = false;
    int active_ = 0;
};
