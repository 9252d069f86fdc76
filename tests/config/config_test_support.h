// Helpers shared by the configuration parser tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "temp_file.h"

extern "C" {
#include "config/camera_config.h"
#include "config/config_reader.h"
}

namespace config_test {

// One handler call seen by RecordingHandler.
struct Call {
    bool has_name;
    bool has_value;
    std::string section;
    std::string name;
    std::string value;
};

// Collects the reader's calls; refuses values equal to `refuse`.
struct Recording {
    std::vector<Call> calls;
    std::string refuse = "\x01never";
    int result = 0;
};

int recording_handler(void* user, const char* section, const char* name, const char* value);

Recording record_text(const std::string& text);

// A CameraConfig filled from text, released when it goes out of scope.
struct Parsed {
    CameraConfig config{};
    int result = 0;
    Parsed() = default;
    explicit Parsed(const std::string& text);
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() { corvida_free_config(&config); }
    void parse(const std::string& text);
};

// Allocation hook of the test build: the allocation with index fail_at
// (counting from 0 after reset) fails; every requested size is recorded.
struct AllocationScript {
    AllocationScript(long fail_at = -1);
    ~AllocationScript();
    long count() const;
    std::vector<size_t> sizes() const;
};

} // namespace config_test
