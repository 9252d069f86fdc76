// Filling CorvidaBringupError records: one line for users that names the
// file, the line and the item.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvida/bringup.h"

namespace corvida {

// Zeroes the record (null is allowed everywhere).
void clearError(CorvidaBringupError* error);

// Sets status and the message; returns status.
int failWith(CorvidaBringupError* error, int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Line of item `index` from lines, 0 when unknown.
uint32_t itemLine(const CorvidaConfigLines* lines, uint32_t index);

// "FILE:LINE: [section] KEY = values" for item `index`, as far as known.
void itemPlace(const CameraConfig* config, uint32_t index, const CorvidaConfigLines* lines, const char* path,
               char* text, size_t size);

// Sets line, section and key of item `index`.
void setItem(CorvidaBringupError* error, const CameraConfig* config, uint32_t index, const CorvidaConfigLines* lines);

// CORVIDA_BRINGUP_GEOMETRY_ERROR naming the SIZE the file gives.
int geometryError(CorvidaBringupError* error, const char* path, const CameraParam& param);

// The camera parameters as open takes them: a geometry whose frames fit
// (CORVIDA_BRINGUP_GEOMETRY_ERROR), a FORMAT mode that has frames and a
// TRANS_LVL of 0..128 (CORVIDA_BRINGUP_ITEM_ERROR, key set). 0 when usable.
int checkCameraParams(const CameraParam& param, const char* path, CorvidaBringupError* error);

// Checks item `index` for a camera in i2c_mode: 0, or
// CORVIDA_BRINGUP_ITEM_ERROR with the record filled.
int checkOneItem(const CameraConfig* config, uint32_t index, const CorvidaConfigLines* lines, const char* path,
                 uint32_t i2c_mode, CorvidaBringupError* error);

} // namespace corvida
