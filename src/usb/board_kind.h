// What kind of board a product id and link speed make: the device type that
// picks the stream format and the board generation.
#pragma once

#include <cstdint>
#include <libusb.h>

namespace corvida {

// Board generation 1..3 by product id.
inline uint8_t generationFor(uint32_t product_id)
{
    if (product_id == 0x52CB || product_id == 0x02F1)
        return 2;
    if (product_id == 0x03F1 || product_id == 0x03F2)
        return 3;
    return 1;
}

// Device type 1..4: generation 3 boards are type 3 on a USB 3 link, 4 on USB 2.
inline uint8_t deviceTypeFor(uint32_t product_id, int libusb_speed)
{
    const uint8_t generation = generationFor(product_id);
    if (generation == 3)
        return libusb_speed > LIBUSB_SPEED_HIGH ? 3 : 4;
    return generation;
}

// 3 for a USB 3 link, else 2.
inline uint8_t linkFor(int libusb_speed) { return libusb_speed > LIBUSB_SPEED_HIGH ? 3 : 2; }

} // namespace corvida
