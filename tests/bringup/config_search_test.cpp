// The configuration search path: which file a board gets, and why.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "corvida/bringup.h"

namespace {

// A scratch tree with the environment of the search pointed into it.
class SearchTree : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvida-search-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root_ = pattern;
        for (const char* dir :
             {"/env1", "/env2", "/home", "/home/.config", "/home/.config/corvida", "/xdg", "/xdg/corvida"})
            mkdir((root_ + dir).c_str(), 0755);
        saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("CORVIDA_CONFIG_PATH", (root_ + "/env1::" + root_ + "/env2").c_str(), 1);
        setenv("HOME", (root_ + "/home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override
    {
        unsetenv("CORVIDA_CONFIG_PATH");
        setenv("HOME", saved_home_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
    }
    void file(const std::string& path) { std::ofstream(root_ + path) << "[camera parameter]\n"; }
    std::string path(const std::string& relative) const { return root_ + relative; }

    std::string root_;
    std::string saved_home_;
};

CorvidaBoardIdentity board(const char* serial, uint16_t vendor = 0x52CB, uint16_t product = 0x03F1)
{
    CorvidaBoardIdentity b{};
    b.vendor_id = vendor;
    b.product_id = product;
    std::strncpy(reinterpret_cast<char*>(b.serial_number), serial, CORVIDA_SERIAL_NUMBER_SIZE);
    std::snprintf(b.serial, sizeof b.serial, "%s", serial);
    return b;
}

} // namespace

TEST_F(SearchTree, SerialAnywhereBeatsProductAndFoldersGoInOrder)
{
    struct Case {
        const char* files[3];
        const char* expected; // relative path, null: none
        int rule;
        const char* origin;
    } cases[] = {
        // The board's own file in a later folder wins over a product file in the first.
        {{"/env1/52cb-03f1.cfg", "/home/.config/corvida/SN1.cfg", nullptr},
         "/home/.config/corvida/SN1.cfg",
         CORVIDA_CONFIG_BY_SERIAL,
         "user"},
        // The first folder with the name wins; the empty entry between them is skipped.
        {{"/env2/SN1.cfg", "/env1/SN1.cfg", nullptr}, "/env1/SN1.cfg", CORVIDA_CONFIG_BY_SERIAL, "CORVIDA_CONFIG_PATH"},
        {{"/env2/52cb-03f1.cfg", "/home/.config/corvida/52cb-03f1.cfg", nullptr},
         "/env2/52cb-03f1.cfg",
         CORVIDA_CONFIG_BY_PRODUCT,
         "CORVIDA_CONFIG_PATH"},
        {{"/home/.config/corvida/52CB-03F1.cfg", nullptr, nullptr},
         "/home/.config/corvida/52CB-03F1.cfg",
         CORVIDA_CONFIG_BY_PRODUCT,
         "user"},
        // Other boards' files do not fit.
        {{"/env1/SN2.cfg", "/env1/52cb-03f2.cfg", nullptr}, nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected ? c.expected : "none");
        ASSERT_EQ(
            0,
            std::system(
                ("rm -f " + path("/env1/*") + " " + path("/env2/*") + " " + path("/home/.config/corvida/*")).c_str()));
        for (const char* f : c.files)
            if (f)
                file(f);
        const CorvidaBoardIdentity b = board("SN1");
        CorvidaConfigMatch match;
        const int status = Corvida_findConfigFile(&b, &match);
        if (c.expected == nullptr) {
            EXPECT_EQ(CORVIDA_CONFIG_NOT_FOUND, status);
            EXPECT_STREQ("", match.path);
            // The reason names what was looked for, and where.
            EXPECT_NE(nullptr, std::strstr(match.reason, "SN1.cfg, 52cb-03f1.cfg, 52CB-03F1.cfg"));
            EXPECT_NE(nullptr, std::strstr(match.reason, "/etc/corvida"));
            continue;
        }
        ASSERT_EQ(0, status) << match.reason;
        EXPECT_EQ(path(c.expected), match.path);
        EXPECT_EQ(c.rule, match.rule);
        EXPECT_STREQ(c.origin, match.origin);
        EXPECT_NE(nullptr, std::strstr(match.reason, match.path));
    }
}

TEST_F(SearchTree, ASerialThatIsNoPlainNameIsLookedForByItsDigits)
{
    // A board whose serial number spells a path must not reach outside the folder.
    mkdir(path("/env1/sub").c_str(), 0755);
    file("/env1/evil.cfg");
    const CorvidaBoardIdentity b = board("sub/../evil");
    CorvidaConfigMatch match;
    EXPECT_EQ(CORVIDA_CONFIG_NOT_FOUND, Corvida_findConfigFile(&b, &match));
    EXPECT_NE(nullptr, std::strstr(match.reason, "7375622f2e2e2f6576696c0000000000.cfg")) << match.reason;
    file("/env1/7375622f2e2e2f6576696c0000000000.cfg");
    ASSERT_EQ(0, Corvida_findConfigFile(&b, &match));
    EXPECT_EQ(CORVIDA_CONFIG_BY_SERIAL, match.rule);

    // A folder named like the file is no file; a board without a serial
    // number is looked for by its product only.
    mkdir(path("/env1/52cb-03f1.cfg").c_str(), 0755);
    const CorvidaBoardIdentity unread = board("");
    EXPECT_EQ(CORVIDA_CONFIG_NOT_FOUND, Corvida_findConfigFile(&unread, &match));
    EXPECT_EQ(0, std::strncmp(match.reason, "no configuration file: looked for 52cb-03f1.cfg,", 48)) << match.reason;
}

TEST_F(SearchTree, TheSearchPathListsItsFolders)
{
    setenv("XDG_CONFIG_HOME", path("/xdg").c_str(), 1);
    char folders[4096];
    const int length = Corvida_configSearchPath(folders, sizeof folders);
    EXPECT_EQ(static_cast<int>(std::strlen(folders)), length);
    const std::string expected = path("/env1") + ":" + path("/env2") + ":" + path("/xdg/corvida") + ":/etc/corvida:";
    EXPECT_EQ(expected, std::string(folders).substr(0, expected.size()));
    char small[8];
    EXPECT_EQ(length, Corvida_configSearchPath(small, sizeof small));
    EXPECT_EQ(7u, std::strlen(small));
    EXPECT_EQ(-1, Corvida_configSearchPath(nullptr, 1));
    CorvidaConfigMatch match;
    EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_findConfigFile(nullptr, &match));
}
