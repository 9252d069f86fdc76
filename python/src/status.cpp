#include "status.hpp"

#include <cstdio>

#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/log.h"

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
    switch (status) {
    case CORVIDA_BRINGUP_FILE_ERROR:
        return "CORVIDA_BRINGUP_FILE_ERROR";
    case CORVIDA_BRINGUP_SYNTAX_ERROR:
        return "CORVIDA_BRINGUP_SYNTAX_ERROR";
    case CORVIDA_BRINGUP_ITEM_ERROR:
        return "CORVIDA_BRINGUP_ITEM_ERROR";
    case CORVIDA_BRINGUP_NO_BOARD:
        return "CORVIDA_BRINGUP_NO_BOARD";
    case CORVIDA_BRINGUP_NO_CONTROL:
        return "CORVIDA_BRINGUP_NO_CONTROL";
    case CORVIDA_BRINGUP_GEOMETRY_ERROR:
        return "CORVIDA_BRINGUP_GEOMETRY_ERROR";
    case CORVIDA_BRINGUP_SCRIPT_ERROR:
        return "CORVIDA_BRINGUP_SCRIPT_ERROR";
    case CORVIDA_BOARD_BUSY:
        return "CORVIDA_BOARD_BUSY";
    case CORVIDA_CONFIG_NOT_FOUND:
        return "CORVIDA_CONFIG_NOT_FOUND";
    default:
        break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%04X", static_cast<unsigned>(status));
    return text;
}

std::string statusText(int status) { return Corvida_statusText(status); }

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
