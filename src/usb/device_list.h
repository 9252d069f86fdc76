// The system's USB device list in the default context, with the vendor
// filter shared by the scans and the opens.
#ifndef CORVIDA_SRC_USB_DEVICE_LIST_H
#define CORVIDA_SRC_USB_DEVICE_LIST_H

#include <cstdint>
#include <libusb.h>
#include <sys/types.h>

#include "corvida/corvida.h"

namespace corvida {

// Owns the list (and the references it holds) until destruction.
class DeviceList {
  public:
    DeviceList() : count_(libusb_get_device_list(nullptr, &devices_)) {}
    ~DeviceList()
    {
        if (count_ >= 0)
            libusb_free_device_list(devices_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    bool valid() const { return count_ >= 0; }
    ssize_t size() const { return count_ < 0 ? 0 : count_; }
    libusb_device* operator[](ssize_t i) const { return devices_[i]; }

    // Calls visit(position, device, descriptor) for each device in list
    // order until it returns false. Returns false when a descriptor cannot
    // be read, which ends the walk.
    template <class Visit> bool walk(Visit visit) const
    {
        for (ssize_t i = 0; i < size(); ++i) {
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(devices_[i], &descriptor) != LIBUSB_SUCCESS)
                return false;
            if (!visit(i, devices_[i], descriptor))
                break;
        }
        return true;
    }

  private:
    libusb_device** devices_ = nullptr;
    ssize_t count_;
};

// Vendor id 0 stands for either default vendor.
inline bool vendorMatches(uint16_t wanted, uint16_t id_vendor)
{
    if (wanted == 0)
        return id_vendor == CORVIDA_VENDOR_ID_A || id_vendor == CORVIDA_VENDOR_ID_B;
    return id_vendor == wanted;
}

} // namespace corvida

#endif
