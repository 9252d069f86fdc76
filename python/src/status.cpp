#include "status.hpp"

#include <cstdio>

#include "bringup_api.hpp"

namespace py = pybind11;

namespace corvida_py {

StatusError::StatusError(int status_, std::string operation_, std::string detail_, Failure failure_)
    : status(status_), failure(failure_), operation(std::move(operation_)), detail(std::move(detail_))
{
    message_ = operation + ": " + (detail.empty() && status != 0 ? statusText(status) : detail);
    if (status != 0) {
        message_ += " [" + statusName(status) + "]";
    }
}

std::string statusName(int status)
{
    if (const char* name = Corvida_statusName(status)) {
        return name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%04X", static_cast<unsigned>(status));
    return text;
}

std::string statusText(int status)
{
    const char* text = Corvida_statusText(status);
    return text != nullptr && *text != '\0' ? text : statusName(status);
}

void registerErrors(py::module_& module)
{
    (void)module;
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) {
                std::rethrow_exception(pending);
            }
        } catch (const StatusError& error) {
            const char* failure = error.failure == Failure::Timeout        ? "timeout"
                                  : error.failure == Failure::Disconnected ? "disconnected"
                                                                           : "status";
            py::object make = py::module_::import("corvida._errors").attr("_from_failure");
            py::object name = py::none();
            py::object text = py::none();
            if (error.status != 0) {
                name = py::str(statusName(error.status));
                text = py::str(statusText(error.status));
            }
            py::object instance = make(error.what(), error.status, name, text, error.operation, failure, error.line,
                                       error.key, error.section);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
        }
    });
}

} // namespace corvida_py
