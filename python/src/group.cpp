/*
 * Lets Python drive several cameras through one library group handle. The constructor opens the
 * group, and close or the destructor gives it up. Most operations fetch the handle through
 * openGroup, make one library call under call_mutex_, and turn a nonzero status into an exception
 * through fail. nextSet goes further: it keeps the mutex while it copies each camera's frame with
 * copyFrame, then hands the set back and records its skew and number.
 */
#include "group.hpp"

#include "camera.hpp"

#include <cmath>

#include <pybind11/stl.h>

#include "frame.hpp"
#include "interruptible.hpp"
#include "status.hpp"

namespace py = pybind11;

namespace corvida_py {

namespace {

// Whole milliseconds for the library's waits; None: without a limit.
int timeoutMs(std::optional<double> seconds)
{
    if (!seconds)
        return -1;
    // Infinity and NaN are refused here, since converting them to int would be undefined; None is
    // the way to wait without a limit.
    if (!std::isfinite(*seconds) || *seconds < 0)
        throw py::value_error("timeout must be a number of seconds from 0, or None");
    // The cap of 2e9 stays below the largest 32-bit int, 2147483647, so the cast cannot overflow.
    // Fractions of a millisecond are cut off: 2.5 s gives 2500, and 0.0004 s gives 0.
    return static_cast<int>(std::min(*seconds * 1000.0, 2e9));
}

} // namespace

Group::Group(const std::vector<std::string>& configs, const std::optional<std::vector<uint32_t>>& boards,
             const std::optional<std::vector<std::string>>& serials, std::optional<double> tolerance)
{
    // These lists hold bare pointers into the caller's strings. Both the lists and the strings
    // must stay unchanged until the open call has returned.
    std::vector<const char*> config_list;
    for (const std::string& path : configs)
        config_list.push_back(path.c_str());
    std::vector<const char*> serial_list;
    if (serials) {
        for (const std::string& serial : *serials)
            serial_list.push_back(serial.c_str());
    }
    CorvidaGroupSetup setup{};
    setup.size = sizeof setup;
    // boards wins when both lists are given, and count below follows the same choice. A list that
    // is given but empty still selects by that list, with a count of 0; just leaving out both
    // selects all.
    setup.select = boards    ? CORVIDA_GROUP_SELECT_INDEXES
                   : serials ? CORVIDA_GROUP_SELECT_SERIALS
                             : CORVIDA_GROUP_SELECT_ALL;
    setup.indexes = boards ? boards->data() : nullptr;
    setup.serials = serial_list.data();
    setup.count = static_cast<uint32_t>(boards ? boards->size() : serial_list.size());
    setup.configs = config_list.data();
    setup.config_count = static_cast<uint32_t>(config_list.size());
    // Without a tolerance the field keeps the 0 it got when setup was initialised. A value of
    // 0.002 s becomes 2000000 ns.
    if (tolerance) {
        if (!std::isfinite(*tolerance) || *tolerance <= 0)
            throw py::value_error("tolerance must be a positive number of seconds");
        setup.tolerance_ns = static_cast<int64_t>(*tolerance * 1e9);
    }
    CorvidaGroupError error;
    int status = 0;
    // Bring-ups may pause long: Ctrl-C ends them.
    group_ = runInterruptibly<CorvidaGroup*>(
        [&]() -> CorvidaGroup* {
            CorvidaGroup* opened = nullptr;
            status = Corvida_groupOpen(&opened, &setup, &error);
            return opened;
        },
        [](CorvidaGroup* opened) { Corvida_groupClose(opened); });
    if (status != 0)
        fail(status, error, "open_group");
}

Group::~Group()
{
    // The GIL is let go before waiting for the mutex, because nextSet takes the GIL back while it
    // holds the mutex; waiting here with the GIL held would leave both threads stuck.
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(call_mutex_);
    Corvida_groupClose(group_);
    group_ = nullptr;
}

// Does not return. Callers pass the error record filled by the same library call as the status,
// and the name of the operation for the message. A group timeout gets its own failure kind, so
// Python can tell it from other failures.
void Group::fail(int status, const CorvidaGroupError& error, const char* operation) const
{
    // The class follows the status: a camera's cause (unplugged: a
    // DisconnectedError) or the group's own.
    throw StatusError(status, operation, error.message,
                      status == CORVIDA_GROUP_TIMEOUT ? Failure::Timeout : Failure::Status);
}

// Turns use after close() into a state error for Python, rather than handing a null handle to the
// library.
CorvidaGroup* Group::openGroup() const
{
    if (group_ == nullptr)
        throw StatusError(CORVIDA_GROUP_STATE_ERROR, "group", "the group is closed");
    return group_;
}

void Group::close()
{
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(call_mutex_);
    Corvida_groupClose(group_);
    // Clearing the handle is what makes openGroup refuse later operations; running_ is reset with
    // it, so a closed group does not report that it runs.
    group_ = nullptr;
    running_ = false;
}

uint32_t Group::size() const { return Corvida_groupSize(group_); }

std::vector<std::string> Group::names() const
{
    std::vector<std::string> names;
    // The names are copied into std::string, so the returned list does not depend on the library's
    // memory.
    for (uint32_t i = 0; i < size(); ++i)
        names.push_back(Corvida_groupCameraName(group_, i));
    return names;
}

void Group::start()
{
    CorvidaGroup* group = openGroup();
    CorvidaGroupError error;
    int status = 0;
    {
        // Locals end in reverse order, so on leaving this block the mutex is dropped before the
        // GIL is taken back.
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(call_mutex_);
        status = Corvida_groupStart(group, &error);
    }
    if (status != 0)
        fail(status, error, "start");
    // Reached just after success, since fail throws; a failed start leaves the flag as it was.
    running_ = true;
}

void Group::stop()
{
    CorvidaGroup* group = openGroup();
    // No Python object is used from here on, so the GIL stays released to the end of the function.
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> lock(call_mutex_);
    Corvida_groupStop(group);
    running_ = false;
}

void Group::setTriggerMode(bool on)
{
    CorvidaGroup* group = openGroup();
    CorvidaGroupError error;
    int status = 0;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(call_mutex_);
        status = Corvida_groupSetTriggerMode(group, on ? 1 : 0, &error);
    }
    if (status != 0)
        fail(status, error, "trigger_mode");
}

void Group::setAutoExposure(const py::object& value, std::optional<int32_t> leader)
{
    uint32_t mode = 0;
    double target = 0;
    // Reads a Python object, so it must run while the GIL is still held. A bad value raises here,
    // before any camera is changed.
    exposureSetting(value, mode, target);
    CorvidaGroup* group = openGroup();
    CorvidaGroupError error;
    int status = 0;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(call_mutex_);
        // Without a leader each camera runs its own loop. A given leader is passed on as it is;
        // its range is not checked here.
        status = Corvida_groupSetAutoExposure(group, mode, target, leader ? *leader : CORVIDA_GROUP_EACH_OWN, &error);
    }
    if (status != 0)
        fail(status, error, "auto_exposure");
}

double Group::trigger()
{
    CorvidaGroup* group = openGroup();
    CorvidaGroupError error;
    int64_t spread = 0;
    int status = 0;
    {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(call_mutex_);
        status = Corvida_groupTrigger(group, &spread, &error);
    }
    if (status != 0)
        fail(status, error, "trigger");
    // From nanoseconds to seconds: a spread of 250000 ns returns 0.00025.
    return spread / 1e9;
}

py::tuple Group::nextSet(std::optional<double> timeout)
{
    CorvidaGroup* group = openGroup();
    const int wait = timeoutMs(timeout);
    CorvidaGroupError error;
    CorvidaFrameSet set;
    // Declared outside the block below but locked inside it: the wait for the mutex happens
    // without the GIL, while the mutex stays held after the GIL is back, until the function ends.
    // The frames in set belong to the group until it is released, so no other locked call may come
    // between.
    std::unique_lock<std::mutex> lock(call_mutex_, std::defer_lock);
    int status = 0;
    {
        py::gil_scoped_release unlocked;
        lock.lock();
        status = Corvida_groupNextSet(group, &set, wait, &error);
    }
    // A failed wait or timeout leaves through here, before the release calls, and the skew and
    // number of the previous set stay readable.
    if (status != 0)
        fail(status, error, "next_set");
    // The frames are copied while the set is held, then released.
    py::tuple frames(set.count);
    try {
        for (uint32_t c = 0; c < set.count; ++c) {
            CorvidaPixelLayout layout{};
            // A status other than 0 is no error here: copyFrame then returns that camera's frame
            // as a flat row of bytes.
            const int layout_status = Corvida_frameLayout(Corvida_groupCamera(group, c), set.frames[c], &layout);
            Frame frame = copyFrame(*set.frames[c], layout_status, layout);
            // copyFrame leaves time_ns empty; the group's host time for this camera fills it. The
            // counter is not set, so it reads None in Python.
            frame.time_ns = set.host_ns[c];
            frames[c] = py::cast(std::move(frame));
        }
    } catch (...) {
        Corvida_groupReleaseSet(group);
        throw;
    }
    // Safe to give back now because copyFrame made full copies; frames built with viewFrame could
    // not be used here.
    Corvida_groupReleaseSet(group);
    last_skew_ns_ = set.skew_ns;
    last_number_ = set.number;
    return frames;
}

py::dict Group::statistics()
{
    CorvidaGroup* group = openGroup();
    CorvidaGroupStats stats{};
    // The size field is filled in before the record goes to the library, here and for both
    // per-camera records below.
    stats.size = sizeof stats;
    py::list cameras;
    {
        std::lock_guard<std::mutex> lock(call_mutex_);
        Corvida_groupGetStats(group, &stats);
        for (uint32_t c = 0; c < stats.cameras; ++c) {
            CorvidaGroupCameraStats cam{};
            cam.size = sizeof cam;
            Corvida_groupGetCameraStats(group, c, &cam);
            CorvidaStats own{};
            own.size = sizeof own;
            // Dropped frames come from the camera's own counters, while matched and unmatched come
            // from the group's.
            Corvida_getStats(Corvida_groupCamera(group, c), &own);
            py::dict entry;
            entry["name"] = Corvida_groupCameraName(group, c);
            entry["matched"] = cam.frames_matched;
            entry["unmatched"] = cam.frames_unmatched;
            entry["dropped"] = own.frames_dropped;
            entry["stopped"] = cam.stopped != 0;
            // Times are given to Python in seconds: a period of 33333333 ns becomes 0.033333333,
            // and a clock offset of 16 ms becomes 0.016. Drift stays in parts per million.
            entry["frame_period"] = cam.frame_period_ns / 1e9;
            entry["clock_offset"] = cam.clock_offset_ms / 1e3;
            entry["clock_drift_ppm"] = cam.clock_drift_ppm;
            cameras.append(entry);
        }
    }
    py::dict result;
    result["sets"] = stats.sets;
    result["tolerance"] = stats.tolerance_ns / 1e9;
    result["max_skew"] = stats.max_skew_ns / 1e9;
    result["triggers"] = stats.triggers;
    result["last_trigger_spread"] = stats.last_trigger_spread_ns / 1e9;
    result["cameras"] = cameras;
    return result;
}

void bindGroup(py::module_& m)
{
    // No binding here uses a call guard, so methods are entered with the GIL held and release it
    // themselves where they wait. The four constructor arguments have no defaults, so Python must
    // pass each one, with None for boards, serials or tolerance where not wanted.
    py::class_<Group>(m, "Group", "Several camera boards opened, started, triggered and read as one.")
        .def(py::init<const std::vector<std::string>&, const std::optional<std::vector<uint32_t>>&,
                      const std::optional<std::vector<std::string>>&, std::optional<double>>(),
             py::arg("configs"), py::arg("boards"), py::arg("serials"), py::arg("tolerance"))
        .def("close", &Group::close, "Stops the group and closes every board. Later calls do nothing.")
        .def_property_readonly("closed", &Group::closed)
        .def("__len__", &Group::size)
        .def_property_readonly("names", &Group::names, "How messages name each camera, in group order.")
        .def("start", &Group::start, "Starts every camera's stream at about the same moment.")
        .def("stop", &Group::stop, "Stops every stream.")
        .def_property_readonly("running", &Group::running)
        .def("set_trigger_mode", &Group::setTriggerMode, py::arg("on"),
             "Trigger mode on or off for every camera, while the group is stopped.")
        .def("set_auto_exposure", &Group::setAutoExposure, py::arg("setting"), py::arg("leader") = py::none(),
             "The exposure loop for every camera (setting as Camera.auto_exposure); leader None: each camera its "
             "own loop, else that camera's loop and its exposure and gain for all (docs/groups.md).")
        .def("trigger", &Group::trigger,
             "Fires every camera's software trigger; returns the spread from the first to the last, in seconds.")
        .def("next_set", &Group::nextSet, py::arg("timeout") = 5.0,
             "The next frame set: a tuple of frames, one per camera, whose time_ns lie within the tolerance. "
             "Raises corvida.TimeoutError, or corvida.DisconnectedError naming a camera whose stream stopped.")
        .def_property_readonly("last_skew", &Group::lastSkew, "Skew of the last set, seconds.")
        .def_property_readonly("last_number", &Group::lastNumber, "Number of the last set, from 0.")
        .def("statistics", &Group::statistics, "Sets, tolerance, largest skew and each camera's counts and clock.");
}

} // namespace corvida_py
