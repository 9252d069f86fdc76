// A camera group as Python sees it: several boards opened, started and read
// as one, frame sets as tuples of frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "corvida/group.h"

namespace corvida_py {

class Group {
  public:
    // configs: one path for every board or one per board; boards or serials
    // choose the boards, neither means every board the configuration fits.
    Group(const std::vector<std::string>& configs, const std::optional<std::vector<uint32_t>>& boards,
          const std::optional<std::vector<std::string>>& serials, std::optional<double> tolerance);
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void close();
    bool closed() const { return group_ == nullptr; }
    uint32_t size() const;
    std::vector<std::string> names() const;
    void start();
    void stop();
    bool running() const { return running_; }
    void setTriggerMode(bool on);
    void setAutoExposure(const pybind11::object& value, std::optional<int32_t> leader);
    double trigger();
    // The next set as a tuple of frames (copies); None after timeout seconds
    // only when raise_timeout is false.
    pybind11::tuple nextSet(std::optional<double> timeout);
    pybind11::dict statistics();
    double lastSkew() const { return last_skew_ns_ / 1e9; }
    uint64_t lastNumber() const { return last_number_; }

  private:
    CorvidaGroup* openGroup() const;
    [[noreturn]] void fail(int status, const CorvidaGroupError& error, const char* operation) const;

    CorvidaGroup* group_ = nullptr;
    bool running_ = false;
    int64_t last_skew_ns_ = 0;
    uint64_t last_number_ = 0;
    mutable std::mutex call_mutex_;
};

void bindGroup(pybind11::module_& module);

} // namespace corvida_py
