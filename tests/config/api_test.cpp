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
