// The layout rule of a recorded frame, shared by the reader's entry and
// the MCAP export: the camera's pixel layout as recorded, else the format
// mode's own; a frame whose bytes are no whole picture of it (a wrong
// length delivered by forced read) is told apart.
#pragma once

#include <cstdint>

#include "corvida/pixel_layout.h"
#include "corvida/record.h"

namespace corvida_record {

// The recording's layout code from its "camera.pixel_layout" entry (the
// name as written in a configuration file); DEFAULT without one.
uint32_t recordedLayoutCode(const char* name, uint32_t size);

// *layout of frame f in layout_code (DEFAULT: the format mode's). 0 when
// the frame's bytes are a whole picture of it (JPEG frames: layout JPEG),
// else USB_CAMERA_PIXEL_LAYOUT_ERROR (*layout still describes the layout
// where there is one).
int recordedFrameLayout(const CorvidaRecordingFrame& f, uint32_t layout_code, CorvidaPixelLayout& layout);

} // namespace corvida_record
