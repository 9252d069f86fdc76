/*
 * Carries failed library calls to Python as exceptions. A StatusError composes its message once,
 * when constructed; the translator set up by registerErrors later catches it at the module
 * boundary and hands its fields to a Python factory, which picks the exception object to raise.
 * Both stages take status names and texts from the same two helpers.
 */
#include "status.hpp"

#include <cstdio>

#include "corvida/corvida.h"
#include "corvida/status.h"

namespace py = pybind11;

namespace corvida_py {

StatusError::StatusError(int status_, std::string operation_, std::string detail_, Failure failure_)
    : status(status_), failure(failure_), operation(std::move(operation_)), detail(std::move(detail_))
{
    // Reads the members, since the parameters have been moved from. A detail replaces the status
    // text; with status 0 and no detail, nothing follows the colon.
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
    // Fits any int: 9 characters of prefix, at most 8 hex digits (negative values) and the
    // terminator. Status 0x12 gives "status 0x0012".
    char text[32];
    std::snprintf(text, sizeof text, "status 0x%04X", static_cast<unsigned>(status));
    return text;
}

std::string statusText(int status) { return Corvida_statusText(status); }

void registerErrors(py::module_& module)
{
    // Every status of the SDK by name, from the one table.
    py::dict codes;
#define CORVIDA_PY_STATUS_ROW(name, code, text) codes[#name] = code;
    CORVIDA_STATUS_TABLE(CORVIDA_PY_STATUS_ROW)
#undef CORVIDA_PY_STATUS_ROW
    module.attr("STATUS_CODES") = codes;
    // Exceptions other than StatusError leave the lambda again, so pybind11 passes them to the
    // next translator.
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
            // The filename is None unless os_error is set.
            py::object instance = make(error.what(), error.status, name, text, error.operation, failure, error.line,
                                       error.key, error.section, error.os_error,
                                       error.os_error != 0 ? py::object(py::str(error.filename)) : py::none());
            if (error.status == USB_CAMERA_FRAME_MISMATCH_ERROR) {
                instance.attr("received_size") = error.received_size;
                instance.attr("expected_size") = error.expected_size;
            }
            // The type raised is that of the object the factory returned; PyErr_SetObject takes
            // its own references, so instance may go out of scope.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
        }
    });
}

} // namespace corvida_py
