/* Compile-time checks of the public record layouts. The records cross the
 * library boundary by value and by pointer, so their field offsets must be
 * the same for every compiler that builds against these headers, on x86-64
 * and on 32-bit ARM hard-float alike. Included by corvida.h. */
#ifndef CORVIDA_LAYOUT_H
#define CORVIDA_LAYOUT_H

#include <stddef.h>

#include "corvida/layout_check.h"

/* The record types must be complete before this point, as neither include above declares them. The
   second argument becomes part of a typedef name in C, so keep each one distinct. */
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, camera_type) == 0, cfg_camera_type);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, vendor_id) == 4, cfg_vendor_id);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, width) == 8, cfg_width);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, height) == 12, cfg_height);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, bytes_per_pixel) == 16, cfg_bytes_per_pixel);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, bits_per_pixel) == 17, cfg_bits_per_pixel);
/* bits_per_pixel sits at byte 17, so an i2c_address at 20 leaves bytes 18 and 19 between them. */
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, i2c_address) == 20, cfg_i2c_address);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, image_size) == 24, cfg_image_size);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, usb_type) == 28, cfg_usb_type);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, i2c_mode) == 32, cfg_i2c_mode);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, format_mode) == 36, cfg_format_mode);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaCfg, transfer_level) == 40, cfg_transfer_level);
CORVIDA_LAYOUT_CHECK(sizeof(CorvidaCfg) == 44, cfg_size);

CORVIDA_LAYOUT_CHECK(offsetof(CorvidaOutData, cfg) == 0, out_cfg);
/* cfg ends at byte 44; the four bytes after it bring timestamp to 48, a multiple of 8. */
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaOutData, timestamp) == 48, out_timestamp);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaOutData, data) == 56, out_data);
/* With a 4-byte data pointer, as on 32-bit ARM, the pointer ends at 60 and padding must fill the
   record to 64. */
CORVIDA_LAYOUT_CHECK(sizeof(CorvidaOutData) == 64, out_size);

CORVIDA_LAYOUT_CHECK(offsetof(CorvidaIndexinfo, usb_index) == 0, index_usb_index);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaIndexinfo, serial_number) == 1, index_serial_number);
/* 1 + 16 bytes: an odd size means the record has alignment 1, so array elements follow each other
   every 17 bytes. */
CORVIDA_LAYOUT_CHECK(sizeof(CorvidaIndexinfo) == 17, index_size);

/* Selected fields pin this record: swapping two equal-sized fields between checked offsets would
   still compile. */
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, time_base) == 4, stats_time_base);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, frames_delivered) == 8, stats_frames_delivered);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, bytes_received) == 80, stats_bytes_received);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, last_device_error) == 88, stats_last_device_error);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, frames_per_second) == 96, stats_frames_per_second);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, dropped_cut) == 112, stats_dropped_cut);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, exposure_mode) == 120, stats_exposure_mode);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, exposure_level) == 144, stats_exposure_level);
CORVIDA_LAYOUT_CHECK(offsetof(CorvidaStats, forced_wrong_length) == 152, stats_forced_wrong_length);
/* forced_wrong_length starts at 152, leaving 8 bytes; appending a field that enlarges the record
   stops the build here. */
CORVIDA_LAYOUT_CHECK(sizeof(CorvidaStats) == 160, stats_size);

#endif /* CORVIDA_LAYOUT_H */
