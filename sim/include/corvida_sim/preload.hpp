// Running code under umockdev's preload library.
//
// libusb only reaches the virtual boards when umockdev's preload library is
// loaded first in the process. Programs that create a Testbed themselves call
// ensure_preload() at the top of main(); programs started by the launcher get
// the environment from child_environment().
#pragma once

#include <string>
#include <vector>

namespace corvida::sim {

inline constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

// True when the preload library is loaded in this process.
bool preload_active();

// Returns when the preload library is active. Otherwise starts the running
// program again (same argv) with the library first in LD_PRELOAD and does not
// return; exits with status 127 if that fails.
//
// Sanitizer builds: AddressSanitizer insists on being first in the library
// list, which the preload library cannot be at the same time, so the
// environment also gets ASAN_OPTIONS=verify_asan_link_order=0 (the order
// check only; the sanitizer itself works as usual).
void ensure_preload(char** argv);

// The environment of a child process that should see the testbed at `root`:
// the current environment with UMOCKDEV_DIR, LD_PRELOAD and ASAN_OPTIONS set
// as above. Entries are "NAME=value".
std::vector<std::string> child_environment(const std::string& root);

} // namespace corvida::sim
