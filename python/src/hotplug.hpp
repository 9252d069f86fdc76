// Arrivals and removals of camera boards, as corvida.watch_boards() yields
// them.
#pragma once

#include <pybind11/pybind11.h>

namespace corvida_py {

void bindHotplug(pybind11::module_& module);

} // namespace corvida_py
