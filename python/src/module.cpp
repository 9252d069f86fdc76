// The extension module corvida._corvida; the package corvida re-exports it.
#include <cstdio>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "boards.hpp"
#include "camera.hpp"
#include "frame.hpp"
#include "group.hpp"
#include "hotplug.hpp"
#include "log.hpp"
#include "recording.hpp"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

// Builds the Python face of one camera: small read-only value types first, then the frame
// iterator, then Camera itself, and last the function that opens one. The order matters for help
// texts, since pybind11 writes a signature when a method is defined and can only use the Python
// name of a type bound by then. Most entries forward straight to a C++ member; the lambdas are
// there where a value has to be converted, checked or formatted on the way. After these bindings
// the module's entry point adds the remaining parts and constants.
void bindCamera(py::module_& m)
{
    // Fields bound with def_readonly can be read from Python but not assigned: an attempt raises
    // AttributeError, so a script cannot alter the identity it was given.
    py::class_<CameraInfo>(m, "CameraInfo", "Identity of an open camera board.")
        .def_readonly("device_type", &CameraInfo::device_type, "Device type 1 to 4.")
        .def_readonly("generation", &CameraInfo::generation, "Board generation.")
        .def_readonly("usb_speed", &CameraInfo::usb_speed, "Link speed class: 2 for USB 2, 3 for USB 3.")
        .def_readonly("firmware", &CameraInfo::firmware, "Firmware version as 'MAJOR.MINOR', '' when unknown.")
        .def_readonly("cpld_version", &CameraInfo::cpld_version, "Board logic (CPLD) version, None without one.")
        .def_readonly("cpld_date", &CameraInfo::cpld_date, "Board logic build date 'YYYY-MM-DD', or None.")
        .def_readonly("vendor_id", &CameraInfo::vendor_id)
        .def_readonly("serial", &CameraInfo::serial)
        .def("__repr__", [](const CameraInfo& i) {
            // An empty firmware string is shown as a question mark, so the text never has a gap.
            // Generation 2 on USB 3 without a known firmware and with serial 17 reads
            // "<corvida.CameraInfo generation 2, USB 3, firmware ?, serial 17>".
            return "<corvida.CameraInfo generation " + std::to_string(i.generation) + ", USB " +
                   std::to_string(i.usb_speed) + ", firmware " + (i.firmware.empty() ? "?" : i.firmware) + ", serial " +
                   i.serial + ">";
        });

    // The C++ type is ControlInfo but Python sees the name Control. The member behind "default" is
    // called default_value because default is a reserved word in C++, while it is an ordinary
    // attribute name in Python.
    py::class_<ControlInfo>(m, "Control", "A control of the camera's configuration file.")
        .def_readonly("name", &ControlInfo::name)
        .def_readonly("function", &ControlInfo::function, "The control script's function.")
        .def_readonly("minimum", &ControlInfo::minimum)
        .def_readonly("maximum", &ControlInfo::maximum)
        .def_readonly("step", &ControlInfo::step)
        .def_readonly("default", &ControlInfo::default_value)
        .def("__repr__", [](const ControlInfo& c) {
            // A control Gain with limits 0 and 255 and default 16 reads "<corvida.Control 'Gain'
            // 0..255 default 16>"; the step is left out.
            return "<corvida.Control '" + c.name + "' " + std::to_string(c.minimum) + ".." + std::to_string(c.maximum) +
                   " default " + std::to_string(c.default_value) + ">";
        });

#ifdef CORVIDA_PY_HAVE_STATS
    // This type and Camera's statistics methods further down hang on the same macro and must stay
    // together: a method returning a CorvidaStats that pybind11 has not been told about would fail
    // with TypeError at the call. Python code that has to run on builds without the macro must
    // expect both the class and the methods to be absent.
    py::class_<CorvidaStats>(m, "Statistics", "Stream statistics of a camera since it opened or was reset.")
        .def_readonly("frames_delivered", &CorvidaStats::frames_delivered)
        .def_readonly("frames_dropped", &CorvidaStats::frames_dropped, "Frames lost, all causes.")
        .def_readonly("dropped_queue_full", &CorvidaStats::dropped_queue_full,
                      "Frames dropped because the application did not take them in time.")
        .def_readonly("dropped_sequence_gap", &CorvidaStats::dropped_sequence_gap,
                      "Frames missing by the stream's frame counter.")
        .def_readonly("dropped_wrong_length", &CorvidaStats::dropped_wrong_length)
        .def_readonly("dropped_no_start", &CorvidaStats::dropped_no_start)
        .def_readonly("dropped_cut", &CorvidaStats::dropped_cut)
        .def_readonly("transfers_timed_out", &CorvidaStats::transfers_timed_out)
        .def_readonly("transfers_failed", &CorvidaStats::transfers_failed)
        .def_readonly("transfers_completed", &CorvidaStats::transfers_completed)
        .def_readonly("bytes_received", &CorvidaStats::bytes_received)
        .def_readonly("last_device_error", &CorvidaStats::last_device_error,
                      "libusb status of the last device error, 0 for none.")
        .def_readonly("time_base", &CorvidaStats::time_base,
                      "Time stamps: 0 none, 1 board clock (100 ns since 1601), 2 host ticks (100 ns since 1970).")
        .def_readonly("frames_per_second", &CorvidaStats::frames_per_second, "Over the last second.")
        .def_readonly("bytes_per_second", &CorvidaStats::bytes_per_second, "Over the last second.")
        .def_property_readonly(
            "exposure_mode", [](const CorvidaStats& s) { return Corvida_exposureModeName(s.exposure_mode); },
            "The exposure loop's mode: off, continuous, locked, one-shot.")
        .def_readonly("exposure_value", &CorvidaStats::exposure_value, "Exposure the loop set.")
        .def_readonly("gain_value", &CorvidaStats::gain_value, "Gain the loop set.")
        .def_readonly("exposure_level", &CorvidaStats::exposure_level, "Last measured level, 0..1 (-1: none).")
        .def("__repr__", [](const CorvidaStats& s) {
            char text[160];
            // The casts to unsigned long long make the arguments match %llu whatever integer type
            // the counters have on the platform. snprintf cuts the text at the buffer's end and
            // still terminates it. The rate is in decimal megabytes: 125000000 bytes per second
            // prints as 125.0 MB/s.
            std::snprintf(text, sizeof text, "<corvida.Statistics delivered %llu, dropped %llu, %.1f fps, %.1f MB/s>",
                          static_cast<unsigned long long>(s.frames_delivered),
                          static_cast<unsigned long long>(s.frames_dropped), s.frames_per_second,
                          s.bytes_per_second / 1e6);
            // The copy into a std::string is needed because pybind11 converts the result after the
            // lambda has returned, when the local buffer no longer exists.
            return std::string(text);
        });
#endif

    // Returning the iterator by reference from __iter__ and __enter__ gives back the same Python
    // object, since pybind11 finds the one already wrapping that address. So "for" and "with" work
    // on one shared position, not on copies. __exit__ returns None, which lets an exception raised
    // inside the with block carry on after close().
    py::class_<FrameIterator>(m, "FrameIterator", "Frames as they arrive; see Camera.frames().")
        .def("__iter__", [](FrameIterator& it) -> FrameIterator& { return it; })
        .def("__next__", &FrameIterator::next)
        .def("close", &FrameIterator::close, "Ends the iteration; stops the stream if the iteration started it.")
        .def("__enter__", [](FrameIterator& it) -> FrameIterator& { return it; })
        .def("__exit__", [](FrameIterator& it, py::args) { it.close(); });

    // The shared_ptr holder lets C++ code own a camera together with Python. frames() relies on
    // it: its lambda receives a share of the camera and moves that into the iterator it makes.
    // With the default unique_ptr holder, the lambdas taking a shared_ptr would not work.
    py::class_<Camera, std::shared_ptr<Camera>>(m, "Camera",
                                                "An open camera. Use it as a context manager, or call close().")
        .def("close", &Camera::close, "Stops the stream and releases the board. Later calls do nothing.")
        .def_property_readonly("closed", &Camera::closed)
        .def_property_readonly("config", &Camera::configPath, "The configuration file it was opened with.")
        .def("__repr__",
             [](Camera& c) {
                 // Closed is tested first, so a closed camera is reported as closed and
                 // streaming() is not asked at all. An open one reads, for example,
                 // "<corvida.Camera cam.cfg streaming>".
                 return "<corvida.Camera " + c.configPath() +
                        (c.closed()      ? " closed>"
                         : c.streaming() ? " streaming>"
                                         : " open>");
             })
        .def("__enter__", [](std::shared_ptr<Camera> c) { return c; })
        .def("__exit__", [](Camera& c, py::args) { c.close(); })
        .def_property_readonly("info", &Camera::info)
        .def_property_readonly(
            "width", [](Camera& c) { return c.cfg().width; }, "Configured image width in pixels.")
        .def_property_readonly(
            "height", [](Camera& c) { return c.cfg().height; }, "Configured image height in lines.")
        .def_property_readonly("bytes_per_pixel", [](Camera& c) { return c.cfg().bytes_per_pixel; })
        .def_property_readonly("format_mode", [](Camera& c) { return c.cfg().format_mode; })
        .def_property_readonly(
            "frame_bytes",
            [](Camera& c) -> py::object {
                uint64_t bytes = 0;
                // The configuration is taken into a local variable because the size call wants its
                // address, and the local stays put for the length of that call.
                const CorvidaCfg cfg = c.cfg();
                // Two cases give None: a configuration the size rule refuses, and a size of 0
                // although the call succeeded. A caller can therefore allocate a buffer from any
                // number returned here, but must handle None before doing arithmetic with it.
                if (Corvida_frameSize(&cfg, &bytes, nullptr) != USB_CAMERA_OK || bytes == 0)
                    return py::none();
                return py::int_(bytes);
            },
            "Length of every frame of the configured raw format; None for JPEG (any length).")
        .def("read_sensor", &Camera::readSensor, py::arg("reg"),
             "Reads a sensor register (configured I2C address and mode).")
        .def("write_sensor", &Camera::writeSensor, py::arg("reg"), py::arg("value"), "Writes a sensor register.")
        .def("read_register", &Camera::readRegister, py::arg("device"), py::arg("reg"), py::arg("mode") = py::none(),
             "Reads a register of any I2C device on the board; mode is an I2C_MODE_* constant (default: the "
             "configured one).")
        .def("write_register", &Camera::writeRegister, py::arg("device"), py::arg("reg"), py::arg("value"),
             py::arg("mode") = py::none(), "Writes a register of any I2C device on the board.")
        .def("read_user_data", &Camera::readUserData, py::arg("address"), py::arg("length"),
             "Reads bytes of the board's 1024 bytes of user data.")
        .def(
            "write_user_data",
            [](Camera& c, int64_t address, const py::buffer& data) {
                // Anything with the buffer protocol (bytes, bytearray, arrays), not text.
                PyObject* bytes = PyBytes_FromObject(data.ptr());
                // The raw memory counts, not the elements: a little-endian uint16 array holding 1
                // and 256 gives the four bytes 01 00 00 01. Text never gets this far, as str has
                // no buffer protocol and pybind11 refuses the argument with TypeError.
                if (bytes == nullptr) {
                    // A failed conversion has already set a Python exception; error_already_set
                    // picks that one up, so the caller sees Python's own message.
                    throw py::error_already_set();
                }
                // PyBytes_FromObject returns a new reference, which reinterpret_steal takes over.
                // Borrowing it instead would add a second reference that nobody drops and leak the
                // bytes at every write.
                c.writeUserData(address, py::reinterpret_steal<py::bytes>(bytes));
            },
            py::arg("address"), py::arg("data"), "Writes bytes into the board's user data.")
        .def_property_readonly("controls", &Camera::controls, "The controls of the configuration file.")
        .def("set_control", &Camera::setControl, py::arg("name"), py::arg("value"),
             "Sets a control by name (letter case ignored); returns the value applied after clamping to its "
             "limits.")
        .def("start", &Camera::start, "Starts the stream.")
        .def("stop", &Camera::stop,
             "Stops the stream; ends a frame iteration running on another thread. Does nothing when stopped.")
        .def_property_readonly("streaming", &Camera::streaming)
        .def(
            "frames",
            [](std::shared_ptr<Camera> c, std::optional<int64_t> count, std::optional<double> timeout, bool copy) {
                // The count is taken as a signed number so that a negative one arrives here and
                // gets a ValueError with a clear text; with an unsigned parameter pybind11 would
                // refuse -1 with a general TypeError. The error comes from the frames() call
                // itself, not from the first step of the loop. 0 is valid and is different from
                // None, which sets no limit.
                if (count && *count < 0) {
                    throw py::value_error("count must be 0 or more, or None for every frame");
                }
                return FrameIterator(std::move(c), count ? std::optional<uint64_t>(*count) : std::nullopt, timeout,
                                     copy);
            },
            py::arg("count") = py::none(), py::arg("timeout") = 5.0, py::arg("copy") = true,
            "Iterates over the next frames (all of them when count is None), starting the stream if it is not "
            "running and stopping it again at the end. timeout: seconds to wait for each frame (None: for "
            "ever); on a time-out corvida.TimeoutError is raised and the stream stopped. copy=False: each "
            "frame's array views the library's frame memory, lent to you until the array is gone (at most 16 "
            "frames at once; beyond that frames are copied).")
        .def(
            "read_frame",
            [](Camera& c, std::optional<double> timeout, bool copy) { return c.nextFrame(timeout, true, copy); },
            py::arg("timeout") = 5.0, py::arg("copy") = true,
            "The next frame, starting the stream if needed (it keeps running). None when the stream was stopped "
            "from another thread while waiting. copy=False: as for frames().")
        .def(
            "read_frame_into",
            [](Camera& c, py::array into, std::optional<double> timeout) {
                // The parameter is a plain py::array, which accepts only an existing NumPy array.
                // A list is refused with TypeError; were it converted, the frame would land in a
                // temporary the caller never sees. The pointer refers to this lambda's own
                // parameter, which holds a reference to the array until nextFrame returns.
                return c.nextFrame(timeout, true, true, &into);
            },
            py::arg("array"), py::arg("timeout") = 5.0,
            "The next frame, its bytes copied into array (writable, C-contiguous, of at least the frame's bytes; "
            "for example the array of an earlier frame): no new memory per frame. The frame's array is then "
            "array itself, viewed in the frame's shape when it holds exactly the frame's bytes.")
#ifdef CORVIDA_PY_HAVE_STATS
        .def("statistics", &Camera::statistics,
             "Stream statistics (Statistics); may be read while another thread captures.")
        .def("reset_statistics", &Camera::resetStatistics, "Sets the statistics back to zero.")
#endif
        .def_property("auto_exposure", &Camera::autoExposure, &Camera::setAutoExposure,
                      "The exposure loop: set False (off), True (on, target 0.4), a target level (0.01..0.99 of "
                      "full scale), 'locked' or 'one-shot'; reads False, the target, or 'locked'. It drives the "
                      "configuration's Exposure and Gain controls while frames are read (docs/controls.md).")
        .def_property_readonly("exposure_state", &Camera::exposureState,
                               "The exposure loop's state: mode, converged, limits, exposure, gain, level, target, "
                               "frames, changes, status.")
        .def_property("trigger_mode", &Camera::triggerMode, &Camera::setTriggerMode,
                      "True: frames only on trigger(); needs board logic that supports it.")
        .def("trigger", &Camera::trigger, "Triggers one frame in trigger mode.")
        .def("single_frame", &Camera::singleFrame, py::arg("timeout") = 1.0,
             "Takes one frame with the stream stopped: in trigger mode the triggered one, otherwise the "
             "stream runs for one frame.");

    // None of the three arguments has a default, so the Python side must pass each one; None for
    // config or serial arrives as an empty optional. A board that is negative or does not fit 32
    // bits is refused by pybind11 with TypeError before open() runs.
    m.def(
        "_open",
        [](const std::optional<std::string>& path, uint32_t board, std::optional<std::string> serial) {
            return Camera::open(path, board, serial);
        },
        py::arg("config"), py::arg("board"), py::arg("serial"));
}

} // namespace corvida_py

// The name given to the macro forms the initialisation function that Python looks up on import, so
// it must equal the extension's file name up to the suffix. The body runs at import with the GIL
// held, and an exception from any of these calls makes the import fail with ImportError.
PYBIND11_MODULE(_corvida, m)
{
    m.doc() = "Corvida camera boards: the extension behind the corvida package.";
    corvida_py::registerErrors(m);
    // Value types come before the classes that use them, for the same reason as inside bindCamera:
    // signatures in the help texts take the Python names known at that moment. Keep this in mind
    // when adding a part or moving a call.
    corvida_py::bindFrame(m);
    corvida_py::bindBoards(m);
    corvida_py::bindHotplug(m);
    corvida_py::bindCamera(m);
    corvida_py::bindGroup(m);
    corvida_py::bindLog(m);
    corvida_py::bindRecording(m);
    // Values for the mode argument of read_register and write_register, taken from the SDK's
    // constants so that scripts need not repeat the numbers.
    m.attr("I2C_MODE_8_8") = CORVIDA_I2C_MODE_8_8;
    m.attr("I2C_MODE_8_16") = CORVIDA_I2C_MODE_8_16;
    m.attr("I2C_MODE_16_8") = CORVIDA_I2C_MODE_16_8;
    m.attr("I2C_MODE_16_16") = CORVIDA_I2C_MODE_16_16;
    m.attr("I2C_MODE_16_32") = CORVIDA_I2C_MODE_16_32;
    m.attr("library_version") = Corvida_version();
}
