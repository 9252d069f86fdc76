// The exposure loop through the shipped library on virtual boards whose
// scene follows exposure x gain: from a dark start and after light steps it
// reaches the target fast, without overshoot or hunting; at the limits it
// says so and stays put; a board without the controls gets a named status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <corvida_sim/virtual_board.hpp>

#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "temp_file.h"

using namespace corvida::sim;

namespace {

std::string sample(const char* name)
{
    std::ifstream in(std::string(CORVIDA_CONFIG_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of `key` in `text` replaced by `line` ("" drops it).
std::string with_line(std::string text, const std::string& key, const std::string& line)
{
    const size_t at = text.find("\n" + key);
    if (at == std::string::npos)
        return text;
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, line);
}

struct Case {
    const char* name;
    StreamConfig::Pattern layout;
    uint8_t bytes;            // per sample
    bool header;              // header-delimited stream (product 0x03F1)
    uint32_t sensor_delay;    // frames
    const char* config_delay; // AE_DELAY, or null
};

std::string config_for(const Case& c)
{
    std::string text = sample("vga-raw8.cfg");
    std::string extra = "CFG_MODE  = 0\n";
    if (c.layout != StreamConfig::Pattern::Grey)
        extra += "PIXEL_LAYOUT = bayer_rggb\n";
    if (c.config_delay)
        extra += std::string("AE_DELAY = ") + c.config_delay + "\n";
    text = with_line(text, "CFG_MODE", extra.substr(0, extra.size() - 1));
    if (c.bytes == 2)
        text = with_line(text, "BIT_WIDTH", "BIT_WIDTH = 16");
    text = with_line(text, "SIZE", "SIZE = 320, 240");
    return text;
}

BoardConfig board_for(const Case& c, double light, std::map<uint64_t, double> steps)
{
    BoardConfig b;
    if (c.header) {
        b.vendor_id = 0x04B4;
        b.product_id = 0x03F1;
        b.speed = LinkSpeed::Super;
    }
    StreamConfig& s = b.stream;
    s.generate = true;
    // Paced as a sensor is: a host that keeps up has at most about one frame
    // on the way (an unpaced board would fill every transfer in flight).
    // Small frames at 30 per second leave a slow (sanitizer) build on a
    // loaded machine time to keep up.
    s.width = 320;
    s.height = 240;
    s.fps = 30;
    s.bytes_per_pixel = c.bytes;
    s.scene = true;
    s.pattern = c.layout;
    s.scene_config.control_delay = c.sensor_delay;
    s.scene_config.strip = true; // tells which frame the host holds
    s.scene_config.illumination = light;
    s.scene_config.illumination_steps = std::move(steps);
    return b;
}

// The level of a frame as the test sees it (below the strip, every sample)
// and the board's index of it.
bool frame_level(const StreamConfig& s, const CorvidaOutData* frame, double& level, uint32_t& index)
{
    std::vector<uint8_t> bytes(frame->data, frame->data + frame->cfg.image_size);
    uint64_t clock = 0;
    if (!read_scene_strip(s, bytes, index, clock))
        return false;
    const uint32_t full = scene_full_scale(s);
    // The region the loop is given (measure_below_strip): from 5 % down.
    const size_t first = size_t(s.width) * size_t(std::ceil(0.05 * s.height)), count = size_t(s.width) * s.height;
    double sum = 0;
    for (size_t i = first; i < count; ++i)
        sum += s.bytes_per_pixel == 1 ? bytes[i] : double(bytes[2 * i] | bytes[2 * i + 1] << 8);
    level = sum / double(count - first) / full;
    return true;
}

struct Phase {
    int settle = -1; // frames from the phase's first frame to within 10 %
    double overshoot = 0;
    double spread = 0; // largest distance from the target after settling + 12 frames
};

void* open_board(const TempFile& file)
{
    void* handle = nullptr;
    CorvidaBringupError error{};
    EXPECT_EQ(Corvida_openConfigFile(&handle, file.path.c_str(), 0, &error), USB_CAMERA_OK) << error.message;
    return handle;
}

void measure_below_strip(void* handle)
{
    CorvidaExposureSettings settings{};
    settings.size = sizeof settings;
    ASSERT_EQ(Corvida_getExposureSettings(handle, &settings), USB_CAMERA_OK);
    settings.roi_y = 0.05;
    settings.roi_height = 0.95;
    ASSERT_EQ(Corvida_setExposureSettings(handle, &settings), USB_CAMERA_OK);
}

class ExposureOnBoard : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(ExposureOnBoard, ReachesTheTargetAfterEachStepWithoutHunting)
{
    const Case& c = GetParam();
    constexpr uint64_t kPhase = 120; // 12 frames to settle, then 100 steady
    // Dark (a tenth of the target at the default values), then 10 x
    // brighter, then half as bright.
    const std::vector<uint64_t> starts = {0, kPhase, 2 * kPhase};
    Testbed bed;
    Board& board = bed.add_board(board_for(c, 0.15, {{kPhase, 10.0}, {2 * kPhase, 0.5}}));
    const StreamConfig stream = board.config().stream;
    TempFile file(config_for(c));
    void* handle = open_board(file);
    ASSERT_NE(handle, nullptr);
    measure_below_strip(handle);
    const double target = 0.4;
    ASSERT_EQ(Corvida_setAutoExposureTarget(handle, CORVIDA_AE_CONTINUOUS, target), USB_CAMERA_OK);
    ASSERT_EQ(Corvida_beginCaptureImage(handle), USB_CAMERA_OK);
    std::vector<std::pair<uint32_t, double>> levels; // board frame index, level
    while (levels.empty() || levels.back().first < 3 * kPhase) {
        CorvidaOutData* frame = nullptr;
        ASSERT_EQ(Corvida_waitFrame(handle, &frame, 5000), USB_CAMERA_OK);
        double level = 0;
        uint32_t index = 0;
        ASSERT_TRUE(frame_level(stream, frame, level, index));
        levels.emplace_back(index, level);
        Corvida_del(handle);
    }
    CorvidaExposureState state{};
    state.size = sizeof state;
    ASSERT_EQ(Corvida_getExposureState(handle, &state), USB_CAMERA_OK);
    CorvidaStats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(Corvida_getStats(handle, &stats), USB_CAMERA_OK);
    Corvida_endCaptureImage(handle);
    Corvida_close(handle);

    EXPECT_EQ(state.mode, uint32_t(CORVIDA_AE_CONTINUOUS));
    EXPECT_TRUE(state.flags & CORVIDA_AE_CONVERGED);
    EXPECT_TRUE(state.flags & CORVIDA_AE_HAS_GAIN);
    EXPECT_STREQ(state.exposure_control, "setExposure");
    EXPECT_EQ(stats.exposure_mode, state.mode);
    EXPECT_EQ(stats.exposure_value, state.exposure);
    EXPECT_NEAR(state.level, target, 0.03 * target);
    std::string figures;
    for (size_t p = 0; p < starts.size(); ++p) {
        SCOPED_TRACE("phase " + std::to_string(p));
        Phase phase;
        const bool rising = p != 1; // dark start and darker: from below
        // Frames counted as the host received them (a frame a loaded host
        // lost on the way would count against the loop otherwise).
        int since = -1;
        for (const auto& [index, level] : levels) {
            if (index < starts[p] || index >= starts[p] + kPhase)
                continue;
            ++since;
            if (phase.settle < 0 && std::fabs(level / target - 1) <= 0.10)
                phase.settle = since;
            phase.overshoot = std::max(phase.overshoot, rising ? level / target - 1 : 1 - level / target);
            if (phase.settle >= 0 && since >= phase.settle + 12)
                phase.spread = std::max(phase.spread, std::fabs(level / target - 1));
        }
        EXPECT_GE(phase.settle, 0);
        EXPECT_LE(phase.settle, 12);
        EXPECT_LE(phase.overshoot, 0.15);
        EXPECT_LE(phase.spread, 0.03) << "steady for the rest of the phase (over 100 frames)";
        char line[160];
        std::snprintf(line, sizeof line, " [%s: %d frames, overshoot %.1f %%, then within %.1f %%]",
                      p == 0   ? "dark start"
                      : p == 1 ? "x10"
                               : "x0.5",
                      phase.settle, 100 * phase.overshoot, 100 * phase.spread);
        figures += line;
    }
    std::printf("%s:%s\n", c.name, figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ExposureOnBoard,
    testing::Values(Case{"grey8_marker_delay1", StreamConfig::Pattern::Grey, 1, false, 1, "1"},
                    Case{"grey8_marker_delay2", StreamConfig::Pattern::Grey, 1, false, 2, nullptr},
                    Case{"grey16_marker_delay3", StreamConfig::Pattern::Grey, 2, false, 3, "3"},
                    Case{"bayer8_header_delay2", StreamConfig::Pattern::BayerRGGB, 1, true, 2, nullptr},
                    Case{"bayer16_header_delay3", StreamConfig::Pattern::BayerRGGB, 2, true, 3, "3"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ExposureOnBoard, AtTheLimitsItSaysSoAndStaysPut)
{
    const Case c{"dim", StreamConfig::Pattern::Grey, 1, false, 2, nullptr};
    Testbed bed;
    Board& board = bed.add_board(board_for(c, 0.01, {}));
    TempFile file(config_for(c));
    void* handle = open_board(file);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Corvida_setAutoExposure(handle, CORVIDA_AE_CONTINUOUS), USB_CAMERA_OK);
    ASSERT_EQ(Corvida_beginCaptureImage(handle), USB_CAMERA_OK);
    CorvidaExposureState state{};
    state.size = sizeof state;
    uint64_t changes = 0;
    for (int n = 0; n < 60; ++n) {
        CorvidaOutData* frame = nullptr;
        ASSERT_EQ(Corvida_waitFrame(handle, &frame, 5000), USB_CAMERA_OK);
        Corvida_del(handle);
        ASSERT_EQ(Corvida_getExposureState(handle, &state), USB_CAMERA_OK);
        if (n == 30)
            changes = state.changes;
    }
    Corvida_endCaptureImage(handle);
    Corvida_close(handle);
    EXPECT_EQ(state.flags & ~uint32_t(CORVIDA_AE_HAS_GAIN),
              uint32_t(CORVIDA_AE_EXPOSURE_AT_MAX | CORVIDA_AE_GAIN_AT_MAX));
    EXPECT_EQ(state.exposure, 1000);
    EXPECT_EQ(state.gain, 63);
    EXPECT_EQ(state.changes, changes) << "no writes once at the limits";
    // The registers the scene follows hold the limits.
    EXPECT_EQ(board.reg(0x10, 0x3012), 1000u);
    EXPECT_EQ(board.reg(0x10, 0x305E), 63u);
}

TEST(ExposureOnBoard, ABoardWithoutTheControlsGetsANamedStatus)
{
    Testbed bed;
    const Case c{"none", StreamConfig::Pattern::Grey, 1, false, 1, nullptr};
    bed.add_board(board_for(c, 1, {}));
    std::string text = config_for(c);
    text.resize(text.find("[control parameter]"));
    TempFile file(text);
    void* handle = open_board(file);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Corvida_setAutoExposure(handle, CORVIDA_AE_CONTINUOUS), CORVIDA_EXPOSURE_NO_CONTROL);
    CorvidaExposureState state{};
    state.size = sizeof state;
    ASSERT_EQ(Corvida_getExposureState(handle, &state), USB_CAMERA_OK);
    EXPECT_EQ(state.mode, uint32_t(CORVIDA_AE_OFF));
    EXPECT_EQ(state.status, CORVIDA_EXPOSURE_NO_CONTROL);
    EXPECT_STREQ(Corvida_statusName(state.status), "CORVIDA_EXPOSURE_NO_CONTROL");
    Corvida_close(handle);
}
