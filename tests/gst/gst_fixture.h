// Pipelines with corvidasrc in the test's own process, against a testbed of
// virtual boards: the plugin comes from the build tree.
#ifndef CORVIDA_TESTS_GST_FIXTURE_H
#define CORVIDA_TESTS_GST_FIXTURE_H

#include <string>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "corvida_sim/virtual_board.hpp"

namespace corvida_gst_test {

// A board of one of the sample configurations.
corvida::sim::BoardConfig vgaBoard(double fps = 0);
corvida::sim::BoardConfig fhdBoard();
corvida::sim::BoardConfig jpegBoard();
std::string configPath(const char* name);

// A parsed pipeline and its bus. Set to NULL (with a time limit) on
// destruction.
class Pipeline {
  public:
    explicit Pipeline(const std::string& description);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* get() const { return pipeline_; }
    GstElement* byName(const char* name) const; // borrowed
    // The next message of these types, or null after timeout.
    GstMessage* waitMessage(GstMessageType types, GstClockTime timeout);
    // The next sample of appsink "sink", or null at EOS or after timeout.
    GstSample* pull(GstClockTime timeout = 10 * GST_SECOND);
    // Changes state and waits for it; the result of the change.
    GstStateChangeReturn setState(GstState state);
    // Sets NULL; false when that took longer than limit_ms.
    bool stopWithin(int limit_ms);
    // Text of the first error message on the bus ("" when none came).
    std::string errorText(GstClockTime timeout = 5 * GST_SECOND);

  private:
    GstElement* pipeline_ = nullptr;
    GstBus* bus_ = nullptr;
};

// Loads the plugin of this build. Each test makes its own testbed (one at
// a time per process).
class GstBoardTest : public ::testing::Test {
  public:
    static void SetUpTestSuite();
};

} // namespace corvida_gst_test

#endif // CORVIDA_TESTS_GST_FIXTURE_H
