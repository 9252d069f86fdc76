// The shipped library through its public header: parse a file, use the
// records, release them either way the header allows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "corvida/config_parser.h"
#include "temp_file.h"

namespace {

const char kFile[] = "[camera parameter]\nSIZE = 1280, 720\nI2C_ADDR = 0x20\n"
                     "[board parameter][dev2]\nVRCMD = 0xD7, 0x4600\n"
                     "[control parameter]\nFUNC_NAME = set_gain\n"
                     "======CODE_BLOCK_START======\nfunction set_gain(v) end\n======CODE_BLOCK_END======\n";

TEST(ConfigParserApi, ParseUseAndRelease)
{
    TempFile file(kFile);
    const std::string& path = file.path;
    CameraConfig config{};
    ASSERT_EQ(corvida_parse_config(path.c_str(), &config), 0);
    EXPECT_EQ(config.camera_param.width, 1280u);
    EXPECT_EQ(config.camera_param.i2c_addr, 0x20);
    ASSERT_EQ(config.item_count, 1u);
    uint32_t type = config.param_items[0].item_type;
    EXPECT_EQ(CORVIDA_ITEM_SECTION(type), CORVIDA_SECTION_BOARD_DEV2);
    EXPECT_EQ(CORVIDA_ITEM_KIND(type), CORVIDA_KIND_BOARD);
    EXPECT_EQ(CORVIDA_ITEM_VARIANT(type), CORVIDA_VARIANT_DEV2);
    EXPECT_EQ(CORVIDA_ITEM_KEY(type), CORVIDA_ITEM_VRCMD);
    ASSERT_EQ(config.control_count, 1u);
    EXPECT_STREQ(config.controls[0].code, "function set_gain(v) end\n");
    corvida_free_config(&config);
    EXPECT_EQ(config.controls, nullptr);
    EXPECT_EQ(config.param_items, nullptr);
    EXPECT_EQ(config.item_count + config.control_count, 0u);
    EXPECT_EQ(config.camera_param.width, 1280u);
    corvida_free_config(&config);
    corvida_free_config(nullptr);

    // Releasing with free() is equally valid.
    ASSERT_EQ(corvida_parse_config(path.c_str(), &config), 0);
    for (uint32_t i = 0; i < config.control_count; ++i) {
        std::free(config.controls[i].code);
    }
    std::free(config.controls);
    std::free(config.param_items);
    unlink(path.c_str());

    EXPECT_EQ(corvida_parse_config(path.c_str(), &config), -1);
    EXPECT_STREQ(corvida_config_parser_version(), CORVIDA_CONFIG_PARSER_VERSION);
}

} // namespace

// The optional camera parameters: what each FRAME_RATE text reads as, the
// layout name as written, their lines, and a file without them; the main
// parse of the same file does not change.
TEST(ConfigParserApi, CameraExtras)
{
    const struct {
        const char* text;
        uint32_t num, den, valid;
    } rates[] = {
        {"30", 30, 1, 1},
        {"29.97", 2997, 100, 1},
        {"30000/1001", 30000, 1001, 1},
        {"30000, 1001", 30000, 1001, 1},
        {" 7.5 ; comment", 75, 10, 1},
        {"0", 0, 1, 0},
        {"30/0", 0, 1, 0},
        {"fast", 0, 1, 0},
        {"1.1234567", 0, 1, 0},
        {"9999999999", 0, 1, 0},
        {"30 fps", 0, 1, 0},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(r.text);
        TempFile file(std::string("[camera parameter]\nSIZE = 64, 32\nPIXEL_LAYOUT =  Bayer_RGGB  \nFRAME_RATE = ") +
                      r.text + "\n");
        CorvidaCameraExtras extras{};
        extras.size = sizeof extras;
        ASSERT_EQ(corvida_parse_camera_extras(file.path.c_str(), &extras), 0);
        EXPECT_EQ(extras.frame_rate_num, r.num);
        EXPECT_EQ(extras.frame_rate_den, r.den);
        EXPECT_EQ(extras.frame_rate_valid, r.valid);
        EXPECT_EQ(extras.frame_rate_line, 4u);
        EXPECT_STREQ(extras.pixel_layout, "Bayer_RGGB");
        EXPECT_EQ(extras.pixel_layout_line, 3u);
        CameraConfig config{};
        EXPECT_EQ(corvida_parse_config(file.path.c_str(), &config), 0);
        EXPECT_EQ(config.camera_param.width, 64u);
        corvida_free_config(&config);
    }

    TempFile plain(kFile);
    CorvidaCameraExtras extras{};
    extras.size = sizeof extras;
    ASSERT_EQ(corvida_parse_camera_extras(plain.path.c_str(), &extras), 0);
    EXPECT_EQ(extras.pixel_layout_line + extras.frame_rate_line + extras.frame_rate_valid, 0u);
    EXPECT_STREQ(extras.pixel_layout, "");
    EXPECT_EQ(extras.frame_rate_den, 1u);
    // In other sections the keys mean nothing.
    TempFile elsewhere("[board parameter]\nFRAME_RATE = 30\n");
    ASSERT_EQ(corvida_parse_camera_extras(elsewhere.path.c_str(), &extras), 0);
    EXPECT_EQ(extras.frame_rate_line, 0u);

    extras.size = 8; // an older, smaller record
    EXPECT_EQ(corvida_parse_camera_extras(plain.path.c_str(), &extras), -1);
    EXPECT_EQ(corvida_parse_camera_extras(plain.path.c_str(), nullptr), -1);
    extras.size = sizeof extras;
    EXPECT_EQ(corvida_parse_camera_extras("/nonexistent/camera.cfg", &extras), -1);
}
