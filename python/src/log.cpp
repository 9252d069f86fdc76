// The library's messages handed to a Python callable.
#include "log.hpp"

#include <pybind11/pybind11.h>

#include "corvida/log.h"

namespace py = pybind11;

namespace corvida_py {

namespace {

// Never destroyed: the interpreter may be gone when the process ends.
py::object* python_handler = nullptr;

void forward(int level, const char* message, void*)
{
    if (_Py_IsFinalizing()) {
        return;
    }
    py::gil_scoped_acquire gil;
    if (python_handler == nullptr) {
        return;
    }
    try {
        (*python_handler)(level, message);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("corvida log handler");
    }
}

void setHandler(const py::object& handler)
{
    if (!handler.is_none() && !PyCallable_Check(handler.ptr())) {
        throw py::type_error("the log handler must be callable, or None");
    }
    // The library may be inside the old handler on another thread, which
    // waits for the GIL: let go of it while the library switches.
    {
        py::gil_scoped_release unlocked;
        Corvida_setLogHandler(nullptr, nullptr);
    }
    py::object* old = python_handler;
    python_handler = handler.is_none() ? nullptr : new py::object(handler);
    delete old;
    if (python_handler != nullptr) {
        py::gil_scoped_release unlocked;
        Corvida_setLogHandler(forward, nullptr);
    }
}

} // namespace

void bindLog(py::module_& module)
{
    module.def("set_log_handler", &setHandler, py::arg("handler"),
               "Sends the library's messages to handler(level, message) instead of standard error; None goes "
               "back to standard error. The handler runs on the thread that caused the message.");
    module.def(
        "set_log_level",
        [](int level) {
            py::gil_scoped_release unlocked;
            Corvida_setLogLevel(level);
        },
        py::arg("level"), "Passes on messages up to level (LOG_QUIET to LOG_DEBUG).");
    module.def("get_log_level", [] {
        py::gil_scoped_release unlocked;
        return Corvida_getLogLevel();
    });
    module.attr("LOG_QUIET") = static_cast<int>(CORVIDA_LOG_QUIET);
    module.attr("LOG_ERROR") = static_cast<int>(CORVIDA_LOG_ERROR);
    module.attr("LOG_WARN") = static_cast<int>(CORVIDA_LOG_WARN);
    module.attr("LOG_INFO") = static_cast<int>(CORVIDA_LOG_INFO);
    module.attr("LOG_DEBUG") = static_cast<int>(CORVIDA_LOG_DEBUG);
}

} // namespace corvida_py
