// What the board and register items of a configuration file mean: which
// board they are for, which values they may carry, and how they read in
// messages. Pure logic, no USB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvida/config_parser.h"

namespace corvida {

constexpr uint32_t kMaxVendorData = 12; // data bytes of one VRCMD item
constexpr uint32_t kMaxDelayMs = 60000; // longest DELAY item

inline uint32_t itemSection(uint32_t item_type) { return item_type & 0xFFFF0000u; }
inline uint32_t itemKey(uint32_t item_type) { return item_type & 0xFFu; }
inline unsigned itemValueCount(const ParamItem& item)
{
    return item.value_count < CORVIDA_ITEM_MAX_VALUES ? item.value_count : CORVIDA_ITEM_MAX_VALUES;
}

// "REG", "VRCMD", "DELAY", or "" for another key.
const char* itemKeyName(uint32_t item_type);

// Whether the items of `section` go to a board whose Corvida_getUsbType
// reports generation usb_type and link speed class usb_speed.
bool sectionApplies(uint32_t section, uint8_t usb_type, uint8_t usb_speed);
// The same for a board variant (CORVIDA_VARIANT_*) of any kind of section.
bool variantApplies(uint32_t variant, uint8_t usb_type, uint8_t usb_speed);

// "REG = 0x301A, 0x1" into text (DELAY values in decimal). No std::string
// here or anywhere in the library: its template code would be exported.
void describeItem(const ParamItem& item, char* text, size_t size);

// Checks one item for a camera in i2c_mode; false with the reason in
// `problem` when it must not be sent.
bool checkItem(const ParamItem& item, uint32_t i2c_mode, char* problem, size_t size);

} // namespace corvida
