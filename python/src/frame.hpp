// One frame handed to Python: a copy of the library's frame slot that the
// caller owns.
#pragma once

#include <cstdint>
#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "corvida/corvida.h"
#include "corvida/pixel_layout.h"

namespace corvida_py {

struct Frame {
    pybind11::object array; // raw frames: height x width uint8 or little-endian uint16; else None
    pybind11::object jpeg;  // JPEG frames: the bytes as received; else None
    uint64_t timestamp = 0; // 100 ns units (board clock since 1601, or host time)
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits_per_pixel = 0;
    uint32_t bytes_per_pixel = 0;
    uint32_t format_mode = 0;
    uint32_t size = 0; // image bytes
    bool flagged = false;
    std::optional<int64_t> time_ns;           // the time stamp as CLOCK_REALTIME nanoseconds, when known
    std::optional<uint32_t> counter;          // the stream's frame counter, where the stream carries one
    CorvidaCfg cfg = {};                      // the library's description, for saving
    std::optional<CorvidaPixelLayout> layout; // the picture the bytes make; none for frames that are not one
};

// Copies a frame slot into arrays shaped by its layout (as the camera
// described it, status 0; any other status: a flat row of bytes). Needs
// the GIL; lets go of it for the copy itself.
Frame copyFrame(const CorvidaOutData& frame, int layout_status, const CorvidaPixelLayout& layout);

// The same without a copy: the arrays view the memory of a frame taken with
// Corvida_takeFrame, which is given back when the last array (or bytes
// view) of it is gone. Needs the GIL.
Frame viewFrame(CorvidaOutData& lent, int layout_status, const CorvidaPixelLayout& layout);

// Copies a queued frame's bytes into the caller's writable, C-contiguous
// array of at least as many bytes; the frame's array is then that array,
// reshaped to the frame's layout where its size fits exactly (else the
// caller's array as given). Needs the GIL; lets go of it for the copy.
Frame fillFrame(const CorvidaOutData& frame, int layout_status, const CorvidaPixelLayout& layout,
                pybind11::array& into);

// The array of one raw frame over memory (a new array when data is null):
// its shape and strides by the layout when layout_status is 0 and the
// bytes are a whole picture of it, else a flat row of bytes. base keeps
// data alive. Live and recorded frames are both shaped by it.
pybind11::array rawArray(size_t size, int layout_status, const CorvidaPixelLayout& layout, void* data = nullptr,
                         pybind11::handle base = pybind11::handle());

void bindFrame(pybind11::module_& module);

} // namespace corvida_py
