// corvida.Recording and corvida.RecordedFrame: recordings read in place.
#pragma once

#include <pybind11/pybind11.h>

namespace corvida_py {

void bindRecording(pybind11::module_& module);

} // namespace corvida_py
