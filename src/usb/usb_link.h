// The USB link to one board: vendor control requests on endpoint 0 and the
// wire forms of the requests built on them (user data, registers). It needs
// an open device handle and nothing of a camera: the board listing reads
// serial numbers through it alone, and the camera object sends its
// requests through it.
#ifndef CORVIDA_SRC_USB_USB_LINK_H
#define CORVIDA_SRC_USB_USB_LINK_H

#include <atomic>
#include <cstdint>

#include "corvida/corvida.h"

struct libusb_device_handle;

namespace corvida {

// One vendor request as it goes on the wire (bmRequestType gets the vendor
// type bits added to direction).
struct VendorRequest {
    uint8_t request = 0;
    uint8_t direction = 0; // kToDevice or kToHost
    uint16_t value = 0;
    uint16_t index = 0;
    uint32_t length = 0;
};

// The user-data request for address and length, or a range or size error
// (range before size: address 1000 with length 40 is a range error).
int userDataRequest(bool read, uint16_t address, uint8_t length, VendorRequest& out);

// Register requests, by register address and value width in bytes
// (1, 2 or 4 value bytes; 1 or 2 address bytes). Values travel most
// significant byte first; reads get one I2C status byte after the value.
struct RegisterWidth {
    uint8_t address_bytes;
    uint8_t value_bytes;
    uint8_t write_request;
    uint8_t read_request;
};
constexpr RegisterWidth kRegister8x8{1, 1, 0xD7, 0xD6};
constexpr RegisterWidth kRegister8x16{1, 2, 0xD5, 0xD4};
constexpr RegisterWidth kRegister16x8{2, 1, 0xE0, 0xDF};
constexpr RegisterWidth kRegister16x16{2, 2, 0xE1, 0xE2};
constexpr RegisterWidth kRegister16x32{2, 4, 0xE5, 0xE6};

// The request that writes value (its bytes in data[0..value_bytes)), or
// reads it (value, then the status byte, into value_bytes + 1 bytes).
VendorRequest registerWrite(const RegisterWidth& width, uint32_t i2c_address, uint32_t reg, uint32_t value,
                            uint8_t* data);
VendorRequest registerRead(const RegisterWidth& width, uint32_t i2c_address, uint32_t reg);
// The value of a read reply.
uint32_t registerValue(const RegisterWidth& width, const uint8_t* reply);

// Sends vendor requests over a device handle and keeps the last libusb
// error (negative) it met. The error may be stored from another thread
// (stream completions), so it is atomic.
class UsbLink {
  public:
    // USB_CAMERA_OK, or USB_CAMERA_CONTROL_TRANSFER_ERROR with the libusb
    // error kept. A handle of none is USB_CAMERA_USB_ERROR.
    int send(libusb_device_handle* handle, const VendorRequest& request, uint8_t* buffer);
    // The 16-byte serial number in the board's user data.
    int readSerialNumber(libusb_device_handle* handle, uint8_t* serial_number);

    void noteError(int code)
    {
        if (code < 0)
            last_error_.store(code, std::memory_order_relaxed);
    }
    int lastError() const { return last_error_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int> last_error_{0};
};

} // namespace corvida

#endif
