// corvida.Recording: a recording read through libcorvida_record. Frames are
// NumPy arrays over the recording's read-only mapping (no copy); each array
// keeps the mapping alive, so arrays stay valid after the recording is
// closed.
#include "recording.hpp"
#include "frame.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "corvida/record.h"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

namespace {

// The open recording, shared by the Recording object and every array that
// points into its mapping.
struct Opened {
    // The struct must live in a shared_ptr and not be copied: a copy would hold the same handle,
    // and both destructors would close it. The file is closed when the last share goes, which can
    // be long after Recording.close().
    CorvidaRecording* rec = nullptr;
    ~Opened() { Corvida_recordingClose(rec); }
};

// The plain numbers are copies and need nothing from the file. Both Python objects are made from
// the same image bytes, so reading data after array costs no second load. The optional counter
// keeps a missing counter (None in Python) apart from a real counter value of 0.
struct RecordedFrame {
    py::object array; // raw frames: height x width uint8 or little-endian uint16; JPEG: None
    py::object data;  // every frame: its bytes as a flat uint8 array
    uint64_t index = 0;
    uint64_t number = 0;
    uint64_t timestamp = 0;
    int64_t host_time_ns = 0;
    std::optional<uint32_t> counter;
    uint32_t width = 0, height = 0, bytes_per_pixel = 0, bits_per_pixel = 0, format_mode = 0, size = 0;
    bool wrong_length = false;
};

// Holds one share of the open file plus a summary fetched once at opening. The summary's counts
// set the length, the index check and the loops below, while frame facts, losses and description
// entries are fetched from the library on demand. Except for length() and close(), each public
// method goes through open() first, so use after closing ends in ValueError and not in a call with
// a released handle.
class Recording {
  public:
    Recording(const std::filesystem::path& path, bool strict)
    {
        // The handle stays in a local variable until the open has succeeded; if the constructor
        // throws, this local is the only owner and its destructor runs on the way out.
        auto opened = std::make_shared<Opened>();
        char message[256] = "";
        int status = Corvida_recordingOpen(&opened->rec, path.c_str(), strict ? 1 : 0, message, sizeof message);
        if (status != USB_CAMERA_OK) {
            throw StatusError(status, "opening recording " + path.string(), message);
        }
        opened_ = opened;
        // The size field is filled in before the call, so the library is told the length of the
        // structure this code was compiled with.
        summary_.size = sizeof summary_;
        Corvida_recordingSummary(opened_->rec, &summary_);
    }

    // Does not check for closing, so len() still answers from the stored summary on a closed
    // recording, while indexing it raises ValueError.
    size_t length() const { return size_t(summary_.frames); }

    RecordedFrame frame(py::ssize_t position)
    {
        const Opened& o = open();
        // Negative positions count from the end as in Python lists. With 10 frames, -1 becomes 9
        // and is valid, -11 becomes -1 and is refused, and so is 10. The type must be IndexError,
        // which Python's sequence protocol expects. An empty recording refuses every position.
        if (position < 0)
            position += py::ssize_t(summary_.frames);
        if (position < 0 || uint64_t(position) >= summary_.frames)
            throw py::index_error("frame index out of range");
        CorvidaRecordingFrame f;
        Corvida_recordingFrame(o.rec, uint64_t(position), &f);
        RecordedFrame out;
        out.index = f.index;
        out.number = f.number;
        out.timestamp = f.timestamp;
        out.host_time_ns = f.host_time_ns;
        if (f.has_counter)
            out.counter = f.counter;
        out.width = f.width;
        out.height = f.height;
        out.bytes_per_pixel = f.bytes_per_pixel;
        out.bits_per_pixel = f.bits_per_pixel;
        out.format_mode = f.format_mode;
        out.size = f.image_size;
        out.wrong_length = f.wrong_length != 0;

        const uint8_t* bytes = nullptr;
        py::array flat;
        if (Corvida_recordingFrameData(o.rec, f.index, &bytes) == USB_CAMERA_OK) {
            // The capsule holds a reference to the mapping's owner.
            auto* keep = new std::shared_ptr<Opened>(opened_);
            py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<Opened>*>(p); });
            // Giving an owner as the base is what makes pybind11 wrap the pointer; without a base
            // it would copy the bytes into a new array.
            flat = py::array(py::dtype("u1"), std::vector<py::ssize_t>{py::ssize_t(f.image_size)},
                             std::vector<py::ssize_t>{1}, bytes, owner);
            // pybind11 marks an array with such a base as writable. The mapping is read-only, so a
            // write through the array would crash the process; with the flag cleared NumPy raises
            // ValueError instead.
            flat.attr("setflags")(py::arg("write") = false);
        } else {
            // Not mapped whole (a large file on a 32-bit system): copied.
            flat = py::array(py::dtype("u1"), std::vector<py::ssize_t>{py::ssize_t(f.image_size)});
            // The array made above owns its memory, exactly image_size bytes, so this frame needs
            // no share of the open file and outlives close() by itself.
            int status = Corvida_recordingReadFrame(o.rec, f.index, flat.mutable_data(), f.image_size);
            if (status != USB_CAMERA_OK)
                throw StatusError(status, "reading frame " + std::to_string(f.index));
        }
        out.data = flat;
        out.array = py::none();
        if (f.format_mode != CORVIDA_FORMAT_JPEG) {
            // Shaped by the layout rule, as live frames are.
            CorvidaPixelLayout layout = {};
            const int layout_status = Corvida_recordingFrameLayout(o.rec, f.index, &layout);
            // A failed layout is not raised here: its status travels to rawArray together with the
            // zeroed layout. The cast drops const only because rawArray takes a plain pointer; it
            // gives no right to write to the mapping.
            out.array = rawArray(f.image_size, layout_status, layout, const_cast<void*>(flat.data()), flat);
        }
        return out;
    }

    py::dict summary() const
    {
        // Called only for its check: the numbers would still be at hand after closing, but
        // summary() then raises ValueError as the other properties do.
        open();
        py::dict d;
        d["frames"] = summary_.frames;
        d["losses"] = summary_.losses;
        d["frames_lost"] = summary_.frames_lost;
        d["file_size"] = summary_.file_size;
        d["damaged_bytes"] = summary_.damaged_bytes;
        d["image_bytes"] = summary_.image_bytes;
        d["first_host_time_ns"] = summary_.first_host_time_ns;
        d["last_host_time_ns"] = summary_.last_host_time_ns;
        d["version"] = summary_.version;
        static const char* const kEnds[] = {"not_closed", "closed", "disk_full", "error", "repaired"};
        // The names stand in the order of the numeric codes, so 2 gives "disk_full". A code of 5
        // or more lies outside the table and reads as "error"; a new name needs the bound raised
        // with it.
        d["end"] = summary_.end < 5 ? kEnds[summary_.end] : "error";
        return d;
    }

    py::list losses() const
    {
        const Opened& o = open();
        py::list list;
        for (uint64_t i = 0; i < summary_.losses; ++i) {
            CorvidaRecordingLoss l;
            // An entry that cannot be read is left out, so the list may be shorter than the
            // "losses" number in the summary.
            if (Corvida_recordingLoss(o.rec, i, &l) != USB_CAMERA_OK)
                continue;
            py::dict d;
            const char* name = Corvida_lossCauseName(l.cause);
            d["cause"] = name ? name : "unknown";
            d["count"] = l.count;
            d["before_frame"] = l.before_frame;
            d["host_time_ns"] = l.host_time_ns;
            list.append(d);
        }
        return list;
    }

    // Description entries: text values as str, others as bytes.
    py::dict info() const
    {
        const Opened& o = open();
        py::dict d;
        for (uint64_t i = 0; i < summary_.info_entries; ++i) {
            const char* key = nullptr;
            const uint8_t* value = nullptr;
            uint32_t size = 0;
            if (Corvida_recordingInfoAt(o.rec, i, &key, &value, &size) != USB_CAMERA_OK)
                continue;
            // Strict decoding decides the type: the bytes 47 61 69 6E become the str "Gain", a
            // lone FF stays bytes. Binary data that happens to be valid UTF-8 therefore arrives as
            // str. The length is passed along, so zero bytes inside a value do not end it.
            PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(value), Py_ssize_t(size), nullptr);
            if (text) {
                d[key] = py::reinterpret_steal<py::str>(text);
            } else {
                // The failed decoding left a UnicodeDecodeError pending; it must be cleared before
                // further Python calls, which would otherwise run with an error set.
                PyErr_Clear();
                d[key] = py::bytes(reinterpret_cast<const char*>(value), size);
            }
        }
        return d;
    }

    // Per-frame facts as NumPy arrays of one value per frame.
    py::dict metadata() const
    {
        const Opened& o = open();
        const py::ssize_t n = py::ssize_t(summary_.frames);
        py::array_t<uint64_t> timestamp(n), number(n);
        py::array_t<int64_t> host_time(n), counter(n);
        py::array_t<uint32_t> size(n);
        // These accessors skip the bounds check on each element. That is sound because every array
        // was made with n elements and the loop stays below n.
        auto t = timestamp.mutable_unchecked<1>();
        auto num = number.mutable_unchecked<1>();
        auto h = host_time.mutable_unchecked<1>();
        auto c = counter.mutable_unchecked<1>();
        auto s = size.mutable_unchecked<1>();
        for (py::ssize_t i = 0; i < n; ++i) {
            CorvidaRecordingFrame f;
            Corvida_recordingFrame(o.rec, uint64_t(i), &f);
            t(i) = f.timestamp;
            num(i) = f.number;
            h(i) = f.host_time_ns;
            // The column is signed 64-bit so that -1 can mark a frame without a counter while the
            // largest 32-bit counter, 4294967295, still fits unchanged.
            c(i) = f.has_counter ? int64_t(f.counter) : -1;
            s(i) = f.image_size;
        }
        py::dict d;
        d["timestamp"] = timestamp;
        d["host_time_ns"] = host_time;
        d["counter"] = counter;
        d["size"] = size;
        d["number"] = number;
        return d;
    }

    // Gives up only this object's share; arrays still in use keep theirs. A second call finds an
    // empty pointer and does nothing.
    void close() { opened_.reset(); }

  private:
    // The reference is good only while opened_ holds its share, so use it within the calling
    // method and do not store it.
    const Opened& open() const
    {
        if (!opened_)
            throw py::value_error("the recording is closed");
        return *opened_;
    }

    std::shared_ptr<Opened> opened_;
    CorvidaRecordingSummary summary_ = {};
};

} // namespace

void bindRecording(py::module_& m)
{
    py::class_<RecordedFrame>(m, "RecordedFrame", "One frame of a recording, its bytes in place in the file.")
        .def_readonly("array", &RecordedFrame::array,
                      "Raw frames: height x width uint8 or little-endian uint16 array (read-only, no copy); "
                      "None for JPEG frames.")
        .def_readonly("data", &RecordedFrame::data, "The frame's bytes as a read-only uint8 array (no copy).")
        .def_property_readonly(
            "jpeg",
            [](const RecordedFrame& f) -> py::object {
                if (f.format_mode != CORVIDA_FORMAT_JPEG)
                    return py::none();
                // tobytes() builds a new bytes object at each access, independent of the mapping;
                // keep the result when it is needed more than once.
                return f.data.attr("tobytes")();
            },
            "JPEG frames: the bytes as received (a copy); else None.")
        .def_readonly("index", &RecordedFrame::index, "Position in the recording, from 0.")
        .def_readonly("number", &RecordedFrame::number, "The writer's frame number (a gap: frames lost to damage).")
        .def_readonly("timestamp", &RecordedFrame::timestamp, "The frame's time stamp (100 ns units).")
        .def_readonly("host_time_ns", &RecordedFrame::host_time_ns, "Host real time when it was recorded (ns).")
        .def_readonly("counter", &RecordedFrame::counter, "The stream's frame counter, or None.")
        .def_readonly("width", &RecordedFrame::width)
        .def_readonly("height", &RecordedFrame::height)
        .def_readonly("bytes_per_pixel", &RecordedFrame::bytes_per_pixel)
        .def_readonly("bits_per_pixel", &RecordedFrame::bits_per_pixel)
        .def_readonly("format_mode", &RecordedFrame::format_mode)
        .def_readonly("size", &RecordedFrame::size, "Image bytes.")
        .def_readonly("wrong_length", &RecordedFrame::wrong_length)
        .def("__repr__", [](const RecordedFrame& f) {
            return "<corvida.RecordedFrame " + std::to_string(f.index) + ": " + std::to_string(f.width) + "x" +
                   std::to_string(f.height) + ", " + std::to_string(f.size) + " bytes>";
        });

    py::class_<Recording>(m, "Recording", "A recording made by 'corvida record' or libcorvida_record, read in place.")
        .def(py::init<const std::filesystem::path&, bool>(), py::arg("path"), py::arg("strict") = false,
             "Opens a recording. A damaged or torn one opens with what precedes the damage unless strict.")
        .def("__len__", &Recording::length)
        .def("__getitem__", &Recording::frame, py::arg("index"))
        .def("__iter__",
             [](py::object self) {
                 // The length is read once, when the iteration begins, and each step then calls
                 // __getitem__, so frames are made one at a time. The bound method keeps the
                 // recording object alive. Closing it in mid-loop makes the next step raise
                 // ValueError.
                 return py::iter(py::module_::import("builtins")
                                     .attr("map")(self.attr("__getitem__"),
                                                  py::module_::import("builtins").attr("range")(py::len(self))));
             })
        .def_property_readonly("summary", &Recording::summary,
                               "Frames, losses, sizes, time span and how the recording ended.")
        .def_property_readonly("losses", &Recording::losses,
                               "Loss events: dicts of cause, count, before_frame and host_time_ns.")
        .def_property_readonly("info", &Recording::info,
                               "The description: configuration text, board identity, controls, SDK version.")
        .def_property_readonly("metadata", &Recording::metadata,
                               "Per-frame timestamp, host_time_ns, counter (-1: none), size and number arrays.")
        .def("close", &Recording::close, "Closes the recording; frames already taken stay valid.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Recording& r, py::args) { r.close(); });

    m.def(
        "export_mcap",
        [](const std::vector<std::filesystem::path>& recordings, const std::filesystem::path& output, bool overwrite,
           uint64_t chunk_bytes) {
            std::vector<std::string> names;
            for (const auto& p : recordings)
                names.push_back(p.string());
            // The pointers are taken in a second loop, once names is complete: a push_back that
            // makes the vector grow moves its strings, and pointers to short ones would then
            // dangle. names must also stay alive and unchanged until the export returns.
            std::vector<const char*> paths;
            for (const std::string& n : names)
                paths.push_back(n.c_str());
            CorvidaMcapOptions options = {};
            options.size = sizeof options;
            options.flags = overwrite ? CORVIDA_MCAP_OVERWRITE : 0;
            options.chunk_bytes = chunk_bytes;
            CorvidaMcapResult result = {};
            result.size = sizeof result;
            char message[512] = "";
            int status;
            {
                // An export can take long, so other Python threads may run meanwhile. Inside this
                // block only C++ data is touched; the exception and the dict come after it, when
                // the GIL is held again.
                py::gil_scoped_release release;
                status = Corvida_recordingExportMcap(paths.data(), uint32_t(paths.size()), output.c_str(), &options,
                                                     &result, message, sizeof message);
            }
            if (status != USB_CAMERA_OK)
                throw StatusError(status, "exporting to MCAP " + output.string(), message);
            py::dict d;
            d["cameras"] = result.cameras;
            d["images"] = result.images;
            d["losses"] = result.losses;
            d["sets"] = result.sets;
            d["messages"] = result.messages;
            d["chunks"] = result.chunks;
            d["bytes_written"] = result.bytes_written;
            return d;
        },
        py::arg("recordings"), py::arg("output"), py::arg("overwrite") = false, py::arg("chunk_bytes") = 0,
        "Writes recordings (files, or a group recording's folder) as one MCAP file of ROS 2 messages "
        "(docs/recording.md); returns the counts written.");
}

} // namespace corvida_py
