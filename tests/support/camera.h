// One camera opened by index through the C entry points (on a testbed of
// virtual boards); closed and destroyed at the end of its scope.
#pragma once

#include <cstdint>

#include "corvida/UsbCameraLib.hpp"

namespace corvida_test {

class Camera {
  public:
    explicit Camera(CorvidaCfg cfg, uint32_t index = 0) : cfg_(cfg) { status_ = Corvida_open(&handle_, &cfg_, index); }
    ~Camera() { Corvida_close(handle_); }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // The result of the open.
    int status() const { return status_; }
    void* handle() const { return handle_; }
    VxUsbCameraLib& object() const { return *static_cast<VxUsbCameraLib*>(handle_); }
    UsbCameraLib& api() const { return object(); }
    // The configuration as open wrote it back.
    CorvidaCfg& cfg() { return cfg_; }

  private:
    CorvidaCfg cfg_;
    void* handle_ = nullptr;
    int status_ = -1;
};

} // namespace corvida_test
