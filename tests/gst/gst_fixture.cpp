/*
 * Describes the virtual boards and runs pipelines against them inside the test process. The suite
 * set-up has to run before a Pipeline is made, because it points GStreamer at the build's plugins
 * and initialises it. A Pipeline holds one reference to the parsed pipeline and one to its bus
 * from construction to destruction; samples come from the appsink named "sink", errors from the
 * bus.
 */
#include "gst_fixture.h"

#include <chrono>
#include <cstdlib>
#include <future>

using namespace corvida::sim;

namespace corvida_gst_test {

BoardConfig vgaBoard(double fps)
{
    BoardConfig board;
    board.stream.generate = true;
    board.stream.fps = fps;
    return board;
}

BoardConfig fhdBoard()
{
    BoardConfig board;
    board.vendor_id = 0x04B4;
    board.product_id = 0x03F2;
    board.speed = LinkSpeed::Super;
    board.stream.generate = true;
    board.stream.width = 1920;
    board.stream.height = 1080;
    board.stream.bytes_per_pixel = 2;
    return board;
}

BoardConfig jpegBoard()
{
    BoardConfig board;
    board.vendor_id = 0x04B4;
    board.product_id = 0x03F1;
    board.speed = LinkSpeed::Super;
    board.stream.generate = true;
    board.stream.width = 1280;
    board.stream.height = 720;
    board.stream.format_mode = 3;
    return board;
}

std::string configPath(const char* name) { return std::string(CORVIDA_CONFIG_DIR) + "/" + name; }

Pipeline::Pipeline(const std::string& description)
{
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    // Parsing can set an error and still return a pipeline, so the two are checked independently.
    if (error != nullptr) {
        ADD_FAILURE() << description << ": " << error->message;
        g_error_free(error);
    }
    if (pipeline_ != nullptr)
        bus_ = gst_element_get_bus(pipeline_);
}

Pipeline::~Pipeline()
{
    // GStreamer requires an element to be in the NULL state before its last reference goes, hence
    // the stop before the unref.
    if (pipeline_ != nullptr) {
        EXPECT_TRUE(stopWithin(10000)) << "the pipeline did not reach NULL";
        gst_object_unref(pipeline_);
    }
    if (bus_ != nullptr)
        gst_object_unref(bus_);
}

GstElement* Pipeline::byName(const char* name) const
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline_), name);
    if (element != nullptr)
        gst_object_unref(element); // the pipeline keeps it
    return element;
}

GstMessage* Pipeline::waitMessage(GstMessageType types, GstClockTime timeout)
{
    return gst_bus_timed_pop_filtered(bus_, timeout, types);
}

GstSample* Pipeline::pull(GstClockTime timeout)
{
    return gst_app_sink_try_pull_sample(GST_APP_SINK(byName("sink")), timeout);
}

GstStateChangeReturn Pipeline::setState(GstState state)
{
    // Only an asynchronous change is waited for, up to 10 seconds; if it is still unfinished then,
    // ASYNC is returned. Other results pass through unchanged.
    GstStateChangeReturn result = gst_element_set_state(pipeline_, state);
    if (result == GST_STATE_CHANGE_ASYNC)
        result = gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND);
    return result;
}

bool Pipeline::stopWithin(int limit_ms)
{
    GstElement* pipeline = pipeline_;
    // The change runs on a second thread so that it can be timed. The future of std::async waits
    // in its destructor, so returning after a timeout would hang too; the process is aborted
    // instead.
    auto done = std::async(std::launch::async, [pipeline] { gst_element_set_state(pipeline, GST_STATE_NULL); });
    if (done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready)
        return true;
    ADD_FAILURE() << "setting the pipeline to NULL hangs";
    std::abort(); // the state change cannot be abandoned
}

std::string Pipeline::errorText(GstClockTime timeout)
{
    GstMessage* message = waitMessage(GST_MESSAGE_ERROR, timeout);
    if (message == nullptr)
        return "";
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error->message;
    g_error_free(error);
    g_free(debug);
    gst_message_unref(message);
    return text;
}

void GstBoardTest::SetUpTestSuite()
{
    // Set only after the last assertion, so a failed set-up is tried again by the next suite.
    static bool ready = false;
    if (ready)
        return;
    // These variables must be in place before gst_init, which reads them when it loads the
    // registry.
    setenv("GST_REGISTRY", CORVIDA_GST_REGISTRY, 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    setenv("GST_PLUGIN_PATH", CORVIDA_GST_PLUGIN_DIR, 1);
    // Just the system plugins the tests use (see tests/gst/CMakeLists.txt).
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", CORVIDA_GST_TEST_PLUGIN_DIR, 1);
    // Initialisation may already register the plugin; the scan below then returns FALSE because
    // nothing changed, and the lookup by name accepts that case.
    gst_init(nullptr, nullptr);
    // The plugin of this build, whatever GST_PLUGIN_PATH says.
    ASSERT_TRUE(gst_registry_scan_path(gst_registry_get(), CORVIDA_GST_PLUGIN_DIR) ||
                gst_registry_find_plugin(gst_registry_get(), "corvida") != nullptr);
    GstElementFactory* factory = gst_element_factory_find("corvidasrc");
    ASSERT_NE(factory, nullptr) << "corvidasrc not found in " CORVIDA_GST_PLUGIN_DIR;
    gst_object_unref(factory);
    ready = true;
}

} // namespace corvida_gst_test
