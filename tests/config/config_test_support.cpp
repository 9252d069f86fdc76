/*
 * Runs configuration text either into a list of the reader's handler calls or into a real
 * CameraConfig, and lets a test watch and fail the parser's allocations. While an AllocationScript
 * lives, the parser's hook points at a wrapper around realloc that counts and records requests.
 * That state is shared by the process, so one script must end before the next begins, and a script
 * has to exist before the parse it observes.
 */
#include "config_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace {

// The hook is process-wide; only tests that create an AllocationScript
// arm it, and they run on one thread.
std::mutex hook_mutex;
bool hook_armed = false;
long hook_fail_at = -1;
long hook_count = 0;
std::vector<size_t> hook_sizes;

} // namespace

extern "C" {
#include "config/config_alloc.h"
}

namespace {

void* config_test_realloc(void* block, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        if (hook_armed) {
            long index = hook_count++;
            hook_sizes.push_back(size);
            // Indexes count from 0, so the default of -1 matches no request. The failing request
            // is counted and recorded like the others.
            if (index == hook_fail_at) {
                return nullptr;
            }
        }
    }
    return std::realloc(block, size);
}

} // namespace

namespace config_test {

int recording_handler(void* user, const char* section, const char* name, const char* value)
{
    auto* rec = static_cast<Recording*>(user);
    rec->calls.push_back({name != nullptr, value != nullptr, section, name ? name : "", value ? value : ""});
    // Answers 0 only for a value equal to refuse; a call without a value is accepted.
    return !(value != nullptr && rec->refuse == value);
}

Recording record_text(const std::string& text)
{
    Recording rec;
    rec.result = parse_config_text(text.c_str(), recording_handler, &rec);
    return rec;
}

Parsed::Parsed(const std::string& text) { parse(text); }

void Parsed::parse(const std::string& text)
{
    ConfigBuild build{};
    build.config = &config;
    // config is not cleared first, so a second parse adds to the lists of the first.
    result = parse_config_text(text.c_str(), camera_config_handler, &build);
}

AllocationScript::AllocationScript(long fail_at)
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook_armed = true;
    corvida_config_realloc_hook = config_test_realloc;
    hook_fail_at = fail_at;
    hook_count = 0;
    hook_sizes.clear();
}

AllocationScript::~AllocationScript()
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook_armed = false;
    corvida_config_realloc_hook = nullptr;
}

long AllocationScript::count() const
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    return hook_count;
}

std::vector<size_t> AllocationScript::sizes() const
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    return hook_sizes;
}

} // namespace config_test
