/*
 * Turns one camera frame into the Frame object Python holds, and that object into pickled state or
 * an image file. copyFrame, viewFrame and fillFrame all start from describeFrame's record of plain
 * facts and differ in who owns the bytes: a new Python object, the library's lent frame, or the
 * caller's array. Raw bytes are shaped by rawArray, so fresh and unpickled frames follow one rule.
 * frameState and frameFromState are a pair and must agree on the order of their items. The code
 * expects the GIL and lets go of it just around the bulk copies and the file write.
 */
#include "frame.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "corvida/image_file.h"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

// Pass base whenever data is given: pybind11 makes a view over the memory when it gets a base, and
// copies the memory when it gets none, so without one the result would no longer share its bytes
// with data.
py::array rawArray(size_t size, int layout_status, const CorvidaPixelLayout& layout, void* data, py::handle base)
{
    // All three conditions matter, since the reshapes below need exactly as many bytes as the
    // layout promises. With 640 x 480 at one byte per pixel, 307200 bytes are a picture, while
    // 307199 come back as a flat row.
    const bool picture = layout_status == 0 && layout.layout != CORVIDA_LAYOUT_JPEG && layout.frame_bytes == size;
    // Anything that is no picture is counted in single bytes, so an odd length loses nothing in
    // the division below: 5 bytes give 5 elements, where a sample of 2 would give 2 and drop the
    // last byte.
    const py::ssize_t sample = picture ? layout.sample_bytes : 1;
    // The byte order is spelled out, so 16-bit pixel values read the same whatever the order of
    // the host.
    const py::dtype type = sample == 2 ? py::dtype("<u2") : py::dtype("u1");
    // Without data, numpy allocates the memory and leaves it unfilled; callers write through
    // mutable_data(). The element count is size over sample, so 614400 bytes of two-byte samples
    // make 307200 elements.
    py::array flat = data == nullptr
                         ? py::array(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(size) / sample})
                         : py::array(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(size) / sample},
                                     std::vector<py::ssize_t>{sample}, data, base);
    if (!picture) {
        return flat;
    }
    const py::ssize_t width = layout.width, height = layout.height;
    const py::ssize_t row = static_cast<py::ssize_t>(layout.row_bytes);
    switch (layout.layout) {
    case CORVIDA_LAYOUT_YUYV:
    case CORVIDA_LAYOUT_UYVY:
        // Two bytes per pixel: luma and one of the two chroma samples.
        return flat.attr("reshape")(py::make_tuple(height, width, 2));
    // The first image lies whole before the second, so the bytes are already in index order and a
    // plain reshape is enough.
    case CORVIDA_LAYOUT_PAIR_STACKED:
        return flat.attr("reshape")(py::make_tuple(2, height, width));
    // The two images alternate line by line, which no reshape can express, so strides do it. With
    // width 640, one byte per sample and rows of 1280 bytes, the strides are 640, 1280 and 1:
    // element [1, 2, 3] is at 640 + 2560 + 3 = 3203. Passing flat as base makes this a view that
    // keeps flat alive.
    case CORVIDA_LAYOUT_PAIR_SIDE_BY_SIDE:
        // Image, line, pixel: each line holds a line of both images.
        return py::array(type, std::vector<py::ssize_t>{2, height, width},
                         std::vector<py::ssize_t>{width * sample, row, sample}, flat.data(), flat);
    // Grey and Bayer frames land here, as does any layout without a case of its own. A new layout
    // with another shape needs its own case, or numpy raises when the element count does not fit.
    default:
        return flat.attr("reshape")(py::make_tuple(height, width));
    }
}

namespace {

// Everything of a frame but its bytes.
Frame describeFrame(const CorvidaOutData& out, int layout_status, const CorvidaPixelLayout& layout)
{
    // time_ns and counter are left empty here, so Python sees None unless the caller fills them in
    // afterwards.
    Frame frame;
    const CorvidaCfg& cfg = out.cfg;
    frame.timestamp = out.timestamp;
    frame.width = cfg.width;
    frame.height = cfg.height;
    frame.bits_per_pixel = cfg.bits_per_pixel;
    frame.bytes_per_pixel = cfg.bytes_per_pixel;
    frame.format_mode = cfg.format_mode;
    frame.size = cfg.image_size;
    frame.flagged = cfg.format_mode == CORVIDA_FORMAT_FLAGGED;
    frame.cfg = cfg;
    // layout is meaningful just when the status is 0; leaving the optional empty otherwise makes
    // Python's layout None and pickles the frame as having none.
    if (layout_status == 0) {
        frame.layout = layout;
    }
    // A default py::object holds a null pointer, which is not None. Both members are set so that
    // the is_none() tests in frameState and saveFrame work and Python can read the one that stays
    // unused.
    frame.array = py::none();
    frame.jpeg = py::none();
    return frame;
}

// Pickling (and so copy.copy, copy.deepcopy and multiprocessing): the
// frame's bytes and every fact about it, its description field by field
// so that the state does not depend on the record's memory layout.
py::tuple frameState(const Frame& f)
{
    const CorvidaCfg& c = f.cfg;
    py::tuple cfg =
        py::make_tuple(c.camera_type, c.vendor_id, c.width, c.height, c.bytes_per_pixel, c.bits_per_pixel,
                       c.i2c_address, c.image_size, c.usb_type, c.i2c_mode, c.format_mode, c.transfer_level);
    // The bytes as the board sent them (an array may view them strided, a
    // lent frame's JPEG bytes are a view): the state holds a copy.
    py::object jpeg = py::none();
    if (!f.jpeg.is_none()) {
        const py::buffer_info bytes = py::reinterpret_borrow<py::buffer>(f.jpeg).request();
        jpeg = py::bytes(static_cast<const char*>(bytes.ptr), static_cast<size_t>(bytes.size * bytes.itemsize));
    }
    py::object raw = py::none();
    if (!f.array.is_none()) {
        py::array array = py::reinterpret_borrow<py::array>(f.array);
        // The array may be larger than the frame when fillFrame was given a roomy one, and then
        // just the frame's own bytes at its start are kept: 307200 of a 1000000-byte array.
        const size_t size = std::min<size_t>(f.size, static_cast<size_t>(array.nbytes()));
        // Reads straight from the first byte, past any strides. This holds for the side-by-side
        // view too, because it starts at offset 0 and spans the same memory as the frame.
        raw = py::bytes(static_cast<const char*>(array.data()), size);
    }
    // Just the layout's code is stored; frameFromState works out the rest of the layout again from
    // it and cfg.
    py::object layout = f.layout ? py::object(py::int_(f.layout->layout)) : py::object(py::none());
    // The leading 1 marks the form of the state and is checked on reading. Adding, dropping or
    // moving an item means changing that number, the count of 15 and the indexes in frameFromState
    // together.
    return py::make_tuple(1, raw, jpeg, f.timestamp, f.width, f.height, f.bits_per_pixel, f.bytes_per_pixel,
                          f.format_mode, f.size, f.flagged, f.time_ns, f.counter, cfg, layout);
}

Frame frameFromState(const py::tuple& state)
{
    // The size is tested first, so a short tuple is turned down before its first item is read.
    if (state.size() != 15 || state[0].cast<int>() != 1) {
        throw py::value_error("not the state of a corvida.Frame");
    }
    Frame f;
    f.array = py::none();
    f.jpeg = state[2];
    f.timestamp = state[3].cast<uint64_t>();
    f.width = state[4].cast<uint32_t>();
    f.height = state[5].cast<uint32_t>();
    f.bits_per_pixel = state[6].cast<uint32_t>();
    f.bytes_per_pixel = state[7].cast<uint32_t>();
    f.format_mode = state[8].cast<uint32_t>();
    f.size = state[9].cast<uint32_t>();
    f.flagged = state[10].cast<bool>();
    f.time_ns = state[11].cast<std::optional<int64_t>>();
    f.counter = state[12].cast<std::optional<uint32_t>>();
    const py::tuple cfg = state[13].cast<py::tuple>();
    if (cfg.size() != 12) {
        throw py::value_error("not the state of a corvida.Frame");
    }
    CorvidaCfg& c = f.cfg;
    c.camera_type = cfg[0].cast<uint32_t>();
    c.vendor_id = cfg[1].cast<uint16_t>();
    c.width = cfg[2].cast<uint32_t>();
    c.height = cfg[3].cast<uint32_t>();
    c.bytes_per_pixel = cfg[4].cast<uint8_t>();
    c.bits_per_pixel = cfg[5].cast<uint8_t>();
    c.i2c_address = cfg[6].cast<uint32_t>();
    c.image_size = cfg[7].cast<uint32_t>();
    c.usb_type = cfg[8].cast<uint8_t>();
    c.i2c_mode = cfg[9].cast<uint32_t>();
    c.format_mode = cfg[10].cast<uint32_t>();
    c.transfer_level = cfg[11].cast<uint32_t>();
    // The layout again by the library's rule from the description, and
    // the array shaped by it over a copy of the bytes.
    CorvidaPixelLayout layout{};
    // Stays -1 when no layout was stored, which makes rawArray return a flat row of bytes, as the
    // frame had before pickling.
    int layout_status = -1;
    if (!state[14].is_none()) {
        layout_status = Corvida_describeLayout(&c, state[14].cast<uint32_t>(), &layout);
        if (layout_status == USB_CAMERA_OK) {
            f.layout = layout;
        }
    }
    if (!state[1].is_none()) {
        const std::string raw = state[1].cast<std::string>();
        py::array array = rawArray(raw.size(), layout_status, layout);
        // The sizes match in both cases: a flat row has raw.size() elements of one byte, and a
        // picture is accepted by rawArray just when its frame_bytes equals raw.size().
        std::memcpy(array.mutable_data(), raw.data(), raw.size());
        f.array = array;
    }
    return f;
}

} // namespace

Frame copyFrame(const CorvidaOutData& out, int layout_status, const CorvidaPixelLayout& layout)
{
    // Describes the frame first, then allocates the target with the GIL held, and copies last. The
    // slot behind out must stay valid for the whole call, also while other Python threads run
    // during the copy.
    Frame frame = describeFrame(out, layout_status, layout);
    const size_t size = out.cfg.image_size;
    void* target = nullptr;
    if (out.cfg.format_mode == CORVIDA_FORMAT_JPEG) {
        // A null source makes Python allocate the bytes object without filling it, so the data is
        // copied once. Writing into a bytes object is allowed here because no other code has seen
        // it yet.
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (raw == nullptr) {
            throw py::error_already_set();
        }
        // Takes over the new reference without adding one, so frame.jpeg is the sole owner and
        // target stays valid as long as frame does.
        frame.jpeg = py::reinterpret_steal<py::bytes>(raw);
        target = PyBytes_AS_STRING(raw);
    } else {
        py::array array = rawArray(size, layout_status, layout);
        target = array.mutable_data();
        frame.array = array;
    }
    // An empty frame skips the copy, so out.data is not touched and the GIL is not handed over for
    // nothing. Inside the block no Python object may be used; target was fetched beforehand for
    // that reason.
    if (size != 0) {
        py::gil_scoped_release unlocked;
        std::memcpy(target, out.data, size);
    }
    return frame;
}

Frame viewFrame(CorvidaOutData& lent, int layout_status, const CorvidaPixelLayout& layout)
{
    // The capsule owns the lent frame: it goes back when the last view is gone.
    py::capsule owner(&lent, [](void* p) { Corvida_returnFrame(static_cast<CorvidaOutData*>(p)); });
    // The capsule exists before anything else is built, so an exception from here on also gives
    // the frame back. Each view holds a reference to the capsule; the local one ends with this
    // function.
    Frame frame = describeFrame(lent, layout_status, layout);
    const size_t size = lent.cfg.image_size;
    if (lent.cfg.format_mode == CORVIDA_FORMAT_JPEG) {
        // A read-only byte view; bytes(frame.jpeg) copies.
        frame.jpeg = py::memoryview(py::array(py::dtype("u1"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(size)},
                                              std::vector<py::ssize_t>{1}, lent.data, owner));
    } else {
        frame.array = rawArray(size, layout_status, layout, lent.data, owner);
    }
    return frame;
}

Frame fillFrame(const CorvidaOutData& out, int layout_status, const CorvidaPixelLayout& layout, py::array& into)
{
    const size_t size = out.cfg.image_size;
    // Both checks come before the copy, so an array that is turned down keeps its contents. C
    // order without gaps is needed because the bytes are written as one block from the start.
    if (!(into.flags() & py::array::c_style) || !into.writeable()) {
        throw py::value_error("the array must be writable and C-contiguous");
    }
    // A larger array is accepted: the frame fills its first size bytes and the rest keep their old
    // values.
    if (static_cast<size_t>(into.nbytes()) < size) {
        throw py::value_error("the array holds " + std::to_string(into.nbytes()) + " bytes, the frame " +
                              std::to_string(size));
    }
    Frame frame = describeFrame(out, layout_status, layout);
    void* target = into.mutable_data();
    if (size != 0) {
        py::gil_scoped_release unlocked;
        std::memcpy(target, out.data, size);
    }
    // The caller's array itself, unless the frame fills it exactly as a
    // picture: then a view of it shaped like the frame.
    frame.array = into;
    if (static_cast<size_t>(into.nbytes()) == size && out.cfg.format_mode != CORVIDA_FORMAT_JPEG) {
        // The view takes its type from the layout, not from the caller's array: 614400 uint8
        // elements can come back as 480 x 640 uint16. With into as base, it shares and keeps alive
        // the caller's memory.
        frame.array = rawArray(size, layout_status, layout, target, into);
    }
    return frame;
}

// Writes the frame through the SDK's image writer (under a temporary name,
// renamed when complete).
static void saveFrame(const Frame& frame, const std::filesystem::path& path, const std::string& format)
{
    static const std::pair<const char*, int> kFormats[] = {
        {"auto", CORVIDA_IMAGE_AUTO}, {"png", CORVIDA_IMAGE_PNG}, {"pgm", CORVIDA_IMAGE_PGM},
        {"jpeg", CORVIDA_IMAGE_JPEG}, {"raw", CORVIDA_IMAGE_RAW}, {"colour", CORVIDA_IMAGE_PNG_COLOUR}};
    // -1 marks a name that is not in the table. The comparison is exact, so 'PNG' is refused.
    int chosen = -1;
    for (const auto& known : kFormats) {
        if (format == known.first) {
            chosen = known.second;
        }
    }
    if (chosen < 0) {
        throw py::value_error("format must be 'auto', 'png', 'pgm', 'jpeg', 'raw' or 'colour'");
    }
    // A borrowed record for the writer: out.data points into the frame's own bytes and nothing is
    // copied, so frame must outlive the call below.
    CorvidaOutData out = {};
    out.cfg = frame.cfg;
    out.timestamp = frame.timestamp;
    if (!frame.jpeg.is_none()) {
        // bytes, or the memoryview of a frame taken without a copy
        out.data = static_cast<uint8_t*>(py::reinterpret_borrow<py::buffer>(frame.jpeg).request().ptr);
    } else {
        // The array is the caller's: what it holds now is what is written.
        py::array array = py::reinterpret_borrow<py::array>(frame.array);
        out.data = static_cast<uint8_t*>(const_cast<void*>(array.data()));
    }
    const std::string name = path.string();
    int status;
    int error_number = 0;
    {
        py::gil_scoped_release unlocked;
        // Cleared so that a value left by some earlier call is not taken for the cause of this
        // one.
        errno = 0;
        status = Corvida_saveFrameLayout(&out, frame.layout ? &*frame.layout : nullptr, name.c_str(), chosen);
        error_number = errno;
    }
    if (status == CORVIDA_IMAGE_WRITE_ERROR && error_number != 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
        throw py::error_already_set();
    }
    check(status, ("saving a frame to " + name).c_str());
}

void bindFrame(py::module_& module)
{
    // The fields are read-only as attributes, so Python cannot rebind them, but the contents of a
    // writable array can still be changed, and save then writes the changed contents.
    py::class_<Frame>(module, "Frame", "One frame, copied from the camera: the caller owns it.")
        .def_readonly("array", &Frame::array,
                      "Raw frames: a numpy array of uint8, or of little-endian uint16 for two bytes per sample, "
                      "shaped by the pixel layout: height x width for grey and Bayer frames, height x width x 2 "
                      "for 4:2:2 (luma, chroma), 2 x height x width for a pair of images; a flat row of bytes for "
                      "a frame that is no whole picture. None for JPEG frames.")
        .def_property_readonly(
            "layout",
            [](const Frame& f) -> py::object {
                if (!f.layout) {
                    return py::none();
                }
                return py::str(corvida_layout_name(f.layout->layout));
            },
            "The pixel layout of the frame's bytes: 'grey', 'bayer_rggb', 'bayer_bggr', 'bayer_grbg', "
            "'bayer_gbrg', 'yuyv', 'uyvy', 'pair_side_by_side', 'pair_stacked' or 'jpeg'; None for a frame that "
            "is no whole picture (flagged by the board, or of the wrong length).")
        .def_readonly("jpeg", &Frame::jpeg, "JPEG frames: the bytes as the board sent them. None for raw frames.")
        .def_readonly("timestamp", &Frame::timestamp,
                      "Time stamp in 100 ns units: the board clock (counted from 1601-01-01) where the board "
                      "supplies it, otherwise host time, or 0.")
        .def_readonly("width", &Frame::width)
        .def_readonly("height", &Frame::height)
        .def_readonly("bits_per_pixel", &Frame::bits_per_pixel, "Sensor bit depth, as configured.")
        .def_readonly("bytes_per_pixel", &Frame::bytes_per_pixel)
        .def_readonly("format_mode", &Frame::format_mode, "Frame format (0 raw, 3 JPEG, 8 flagged by the board).")
        .def_readonly("size", &Frame::size, "Image bytes received.")
        .def_readonly("flagged", &Frame::flagged, "The board flagged this frame.")
        .def_readonly("time_ns", &Frame::time_ns,
                      "The time stamp as CLOCK_REALTIME nanoseconds (time.time_ns() scale), or None when the "
                      "library cannot tell.")
        .def_readonly("counter", &Frame::counter,
                      "The board's 16-bit frame counter (marker-delimited streams), or None where the stream "
                      "carries none.")
        .def("save", &saveFrame, py::arg("path"), py::arg("format") = "auto",
             "Saves the frame as an image file: 'png' (8- or 16-bit grey; a Bayer frame as its mosaic), 'pgm', "
             "'jpeg' (JPEG frames as received), 'raw' (the bytes) or 'colour' (an 8-bit RGB PNG for previews: "
             "Bayer frames demosaiced, 4:2:2 converted); 'auto' chooses PNG for raw frames and JPEG for JPEG "
             "frames. The file appears complete or not at all.")
        .def(py::pickle(&frameState, &frameFromState))
        .def("__repr__", [](const Frame& f) {
            // The bit figure is storage, not sensor depth: a 10-bit sensor stored in two bytes
            // shows as 16-bit. A 640 x 480 frame of one byte per pixel prints as <corvida.Frame
            // 640x480 8-bit 307200 bytes>.
            return "<corvida.Frame " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
                   (f.format_mode == CORVIDA_FORMAT_JPEG ? "JPEG" : std::to_string(f.bytes_per_pixel * 8) + "-bit") +
                   " " + std::to_string(f.size) + " bytes>";
        });
}

} // namespace corvida_py
