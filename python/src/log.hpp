// corvida.set_log_handler() and the log level.
#pragma once

#include <pybind11/pybind11.h>

namespace corvida_py {

void bindLog(pybind11::module_& module);

} // namespace corvida_py
