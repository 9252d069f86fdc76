// Raw libusb access to the boards of a testbed, for the virtual-board tests.
#pragma once

#include <gtest/gtest.h>
#include <libusb.h>

#include <vector>

// Owns one libusb context and the handles opened through it. Each successful open adds its handle
// to a list, close() takes it off, and the destructor closes what is left before it ends the
// context, because libusb wants devices closed before libusb_exit. Positions are looked up in a
// fresh device list on each call.
class UsbSession {
  public:
    UsbSession() { EXPECT_EQ(libusb_init(&ctx_), 0); }
    ~UsbSession()
    {
        for (libusb_device_handle* h : handles_)
            libusb_close(h);
        libusb_exit(ctx_);
    }
    libusb_context* ctx() const { return ctx_; }

    std::vector<libusb_device_descriptor> descriptors(std::vector<int>* speeds = nullptr)
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        std::vector<libusb_device_descriptor> out;
        // When listing fails the count is negative, so the loop is skipped and the result is
        // empty.
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            EXPECT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
            out.push_back(d);
            if (speeds)
                speeds->push_back(libusb_get_device_speed(list[i]));
        }
        libusb_free_device_list(list, 1);
        return out;
    }

    // Opens the device at `position` of libusb's device list; returns the
    // libusb status and stores the handle (closed by the destructor).
    int open(int position, libusb_device_handle** handle)
    {
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        int r = LIBUSB_ERROR_NOT_FOUND;
        if (position < n)
            r = libusb_open(list[position], handle);
        // Dropping the list's references is fine after an open, since the handle keeps its own
        // reference to the device.
        libusb_free_device_list(list, 1);
        if (r == 0)
            handles_.push_back(*handle);
        return r;
    }

    libusb_device_handle* open(int position)
    {
        libusb_device_handle* h = nullptr;
        // A failed open marks the test as failed but does not stop it; the caller then gets null.
        EXPECT_EQ(open(position, &h), 0);
        return h;
    }

    void close(libusb_device_handle* h)
    {
        for (auto it = handles_.begin(); it != handles_.end(); ++it)
            if (*it == h) {
                // Forgotten here so that the destructor does not close it a second time.
                handles_.erase(it);
                break;
            }
        libusb_close(h);
    }

  private:
    libusb_context* ctx_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
};
