#include "frame.hpp"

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

Frame copyFrame(const CorvidaOutData& out)
{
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
    const size_t size = cfg.image_size;
    frame.array = py::none();
    frame.jpeg = py::none();

    void* target = nullptr;
    if (cfg.format_mode == CORVIDA_FORMAT_JPEG) {
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (raw == nullptr) {
            throw py::error_already_set();
        }
        frame.jpeg = py::reinterpret_steal<py::bytes>(raw);
        target = PyBytes_AS_STRING(raw);
    } else {
        // Whole rows of the configured pixel size make a 2-D image; a frame
        // of any other length (delivered by force-read) stays a flat row of
        // bytes.
        const size_t element = cfg.bytes_per_pixel == 2 ? 2 : 1;
        const size_t row = static_cast<size_t>(cfg.width) * element;
        py::array array;
        if (row != 0 && size != 0 && size % row == 0) {
            py::dtype type = element == 2 ? py::dtype("<u2") : py::dtype("u1");
            array = py::array(type, std::vector<py::ssize_t>{static_cast<py::ssize_t>(size / row),
                                                             static_cast<py::ssize_t>(cfg.width)});
        } else {
            array = py::array(py::dtype("u1"), std::vector<py::ssize_t>{static_cast<py::ssize_t>(size)});
        }
        target = array.mutable_data();
        frame.array = array;
    }
    if (size != 0) {
        py::gil_scoped_release unlocked;
        std::memcpy(target, out.data, size);
    }
    return frame;
}

// Writes the frame through the SDK's image writer (under a temporary name,
// renamed when complete).
static void saveFrame(const Frame& frame, const std::filesystem::path& path, const std::string& format)
{
    static const std::pair<const char*, int> kFormats[] = {{"auto", CORVIDA_IMAGE_AUTO},
                                                           {"png", CORVIDA_IMAGE_PNG},
                                                           {"pgm", CORVIDA_IMAGE_PGM},
                                                           {"jpeg", CORVIDA_IMAGE_JPEG},
                                                           {"raw", CORVIDA_IMAGE_RAW}};
    int chosen = -1;
    for (const auto& known : kFormats) {
        if (format == known.first) {
            chosen = known.second;
        }
    }
    if (chosen < 0) {
        throw py::value_error("format must be 'auto', 'png', 'pgm', 'jpeg' or 'raw'");
    }
    CorvidaOutData out = {};
    out.cfg = frame.cfg;
    out.timestamp = frame.timestamp;
    if (!frame.jpeg.is_none()) {
        out.data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(frame.jpeg.ptr()));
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
        errno = 0;
        status = Corvida_saveFrame(&out, name.c_str(), chosen);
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
    py::class_<Frame>(module, "Frame", "One frame, copied from the camera: the caller owns it.")
        .def_readonly("array", &Frame::array,
                      "Raw frames: a height x width numpy array of uint8, or of little-endian uint16 for two "
                      "bytes per pixel. None for JPEG frames.")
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
             "Saves the frame as an image file: 'png' (8- or 16-bit grey), 'pgm', 'jpeg' (JPEG frames as "
             "received) or 'raw' (the bytes); 'auto' chooses PNG for raw frames and JPEG for JPEG frames. The "
             "file appears complete or not at all.")
        .def("__repr__", [](const Frame& f) {
            return "<corvida.Frame " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
                   (f.format_mode == CORVIDA_FORMAT_JPEG ? "JPEG" : std::to_string(f.bytes_per_pixel * 8) + "-bit") +
                   " " + std::to_string(f.size) + " bytes>";
        });
}

} // namespace corvida_py
