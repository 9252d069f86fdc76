/*
 * Makes sure this process runs under the umockdev preload library, and builds the environment that
 * gives child processes the same. The dynamic linker reads LD_PRELOAD only at program start, so
 * ensure_preload() sets it and executes the same binary again, with a marker variable that keeps a
 * failed preload from looping. child_environment() changes nothing in this process: it returns a
 * copy of the environment in which the preload, device directory and sanitizer settings are
 * replaced.
 */
#include "corvida_sim/preload.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace corvida::sim {

namespace {

constexpr const char* kReexecMarker = "CORVIDA_SIM_REEXEC";

// The launcher's and tests' guard for umockdev's device-file table
// (fd_table_guard.cpp): the build tree's while it exists, else the
// installed one. A bare name is looked for on LD_LIBRARY_PATH.
bool on_library_path(const std::string& name)
{
    const char* dirs = std::getenv("LD_LIBRARY_PATH");
    std::string list = dirs ? dirs : "";
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        // An empty entry, as in "a::b", is passed over and not taken as the current directory.
        if (end > start && access((list.substr(start, end - start) + "/" + name).c_str(), R_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string fd_guard_library()
{
    const std::string built = CORVIDA_FD_GUARD_BUILT;
    if (!built.empty() && built.find('/') == std::string::npos)
        return on_library_path(built) ? built : "";
    if (!built.empty() && access(built.c_str(), R_OK) == 0)
        return built;
    if (access(CORVIDA_FD_GUARD_INSTALLED, R_OK) == 0)
        return CORVIDA_FD_GUARD_INSTALLED;
    return "";
}

std::string with_preload(const char* current)
{
    std::string value = kPreloadLibrary;
    if (current && *current)
        value += std::string(":") + current;
    return value;
}

std::string with_asan_option(const char* current)
{
    std::string value = current ? current : "";
    // AddressSanitizer stops a program whose runtime is not first among its libraries, as happens
    // under a preload. A value the caller has set for this option is kept.
    if (value.find("verify_asan_link_order") == std::string::npos)
        value += std::string(value.empty() ? "" : ":") + "verify_asan_link_order=0";
    return value;
}

} // namespace

bool preload_active()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process. That handle still
    // counts as a reference, hence the dlclose().
    void* handle = dlopen(kPreloadLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

void ensure_preload(char** argv)
{
    if (preload_active())
        return;
    // The marker means this is already the second run, so another exec would only repeat itself
    // for ever.
    if (std::getenv(kReexecMarker)) {
        std::fprintf(stderr, "%s: %s is not loaded even though LD_PRELOAD names it\n", argv[0], kPreloadLibrary);
        std::exit(127);
    }
    setenv("LD_PRELOAD", with_preload(std::getenv("LD_PRELOAD")).c_str(), 1);
    setenv("ASAN_OPTIONS", with_asan_option(std::getenv("ASAN_OPTIONS")).c_str(), 1);
    setenv(kReexecMarker, "1", 1);
    // Returns only on failure; on success main() starts afresh with the same arguments.
    execv("/proc/self/exe", argv);
    std::perror("re-executing under the umockdev preload library");
    std::exit(127);
}

std::vector<std::string> child_environment(const std::string& root)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0 || std::strncmp(*e, "UMOCKDEV_DIR=", 13) == 0 ||
            std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 ||
            std::strncmp(*e, kReexecMarker, std::strlen(kReexecMarker)) == 0)
            continue;
        env.emplace_back(*e);
    }
    // Keep the caller's other preloads, without naming ours twice.
    std::string rest;
    if (const char* preload = std::getenv("LD_PRELOAD")) {
        std::string list = preload;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find_first_of(": ", start);
            if (end == std::string::npos)
                end = list.size();
            std::string item = list.substr(start, end - start);
            if (!item.empty() && item.find("libumockdev-preload") == std::string::npos &&
                item.find("libcorvida_fd_guard") == std::string::npos)
                rest += (rest.empty() ? "" : ":") + item;
            start = end + 1;
        }
    }
    std::string preload = with_preload(rest.c_str());
    const std::string guard = fd_guard_library();
    // The guard goes first because symbols are looked up in LD_PRELOAD order, which puts its
    // functions ahead of umockdev's.
    if (!guard.empty())
        preload = guard + ":" + preload;
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("UMOCKDEV_DIR=" + root);
    env.push_back("ASAN_OPTIONS=" + with_asan_option(std::getenv("ASAN_OPTIONS")));
    return env;
}

} // namespace corvida::sim
