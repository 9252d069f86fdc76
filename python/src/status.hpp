// Failed library calls as C++ exceptions inside the module, turned into the
// corvida.Error classes of the Python package at the boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <pybind11/pybind11.h>

namespace corvida_py {

// What kind of failure, when the status code alone does not say it.
enum class Failure {
    Status,      // the status code decides the class
    Timeout,     // no frame arrived in time
    Disconnected // the board went away
};

// A failed call: its status code (0 when there is none), what was being
// done, and for configuration files the item at fault.
class StatusError : public std::exception {
  public:
    StatusError(int status, std::string operation, std::string detail = std::string(),
                Failure failure = Failure::Status);
    const char* what() const noexcept override { return message_.c_str(); }

    int status;
    Failure failure;
    std::string operation;
    std::string detail; // a sentence beside the status text, may be empty
    int line = 0;       // configuration file line, 0 = none
    std::string key;    // configuration item key, "" = none
    uint32_t section = 0;
    uint32_t received_size = 0; // frames that do not fit: bytes that arrive
    uint32_t expected_size = 0; // and bytes the configuration gives
    int os_error = 0;           // a file that could not be read: errno
    std::string filename;       // and the file

  private:
    std::string message_;
};

// Throws StatusError unless status is 0.
inline void check(int status, const char* operation)
{
    if (status != 0) {
        throw StatusError(status, operation);
    }
}

// "USB_CAMERA_DATA_LEN_ERROR" or "status 0x1234".
std::string statusName(int status);
// A sentence about the status code.
std::string statusText(int status);

// Registers the translation of StatusError into corvida.Error classes.
void registerErrors(pybind11::module_& module);

} // namespace corvida_py
