// Hostile input: seeded random mutations of configuration text, binary and
// enormous input, and parses on several threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config_test_support.h"

using namespace config_test;

namespace {

// The seed mixes line endings and starts with a byte order mark. Its last block is cut off by
// "[x]", so error handling runs even before any mutation.
const std::string kSeed = "\xEF\xBB\xBF; camera board\n"
                          "[camera parameter]\r\nCFG_MODE = 1\nTYPE = sensor ; note\nSIZE = 1280, 720\n"
                          "FORMAT = 1, 2\nI2C_ADDR = 0x20\n  0x30\n"
                          "[board parameter][dev3][inf2]\nVRCMD = 0xD7, 0x4600, 0x0100, 1, 0x05\n"
                          "[register parameter]\nREG = 0x3012, 0x0100\n  0x3013, 0x01\nDELAY = 10\n"
                          "[control parameter]\nMIN_VALUE = 0\nMAX_VALUE = 0xFFFF\nSTEP = 1\nDEF = 64\n"
                          "CTRL_NAME = Exposure\nFUNC_NAME = set_exposure\n"
                          "======CODE_BLOCK_START======\nfunction set_exposure(v)\n  writeReg(0x3012, v)\nend\n"
                          "======CODE_BLOCK_END======\n"
                          "[control parameter]\nFUNC_NAME = f\n======CODE_BLOCK_START======\n[x]\n";

// Pieces that mean something to the reader. The number list can push an item towards the
// value_count bound that check_record tests.
const char* const kFragments[] = {"[",
                                  "]",
                                  "][",
                                  "=",
                                  ":",
                                  ",",
                                  ";",
                                  " ;",
                                  "//",
                                  " //",
                                  "\n",
                                  "\r\n",
                                  "  ",
                                  "0x",
                                  "-0x",
                                  "\xEF\xBB\xBF",
                                  "======CODE_BLOCK_START======\n",
                                  "======CODE_BLOCK_END======\n",
                                  "[control parameter]\n",
                                  "REG = ",
                                  "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17",
                                  "[register parameter]\n"};

// Makes 1 to 8 random edits. All randomness comes from the caller's generator, so a fixed seed
// repeats the run with the same build.
std::string mutate(std::string text, std::mt19937& rng)
{
    std::uniform_int_distribution<int> op(0, 5);
    int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        // May equal text.size(), which insert and erase accept; anything larger would make them
        // throw.
        size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (op(rng)) {
        case 0: // random byte, NUL and high bytes included
            text.insert(at, 1, static_cast<char>(rng() & 0xFF));
            break;
        case 1: // flip a byte
            if (!text.empty()) {
                // The mask is 1 to 255, never 0, so the byte does change; the modulo brings a
                // position at the end back to index 0.
                text[at % text.size()] ^= static_cast<char>(1 + rng() % 255);
            }
            break;
        case 2: // delete a run
            text.erase(at, rng() % 40);
            break;
        case 3: // duplicate a run
            // substr returns a copy, so the run may overlap the insertion point. Its length, 0 to
            // 119, is clipped at the end of the text.
            text.insert(at, text.substr(rng() % (text.size() + 1), rng() % 120));
            break;
        case 4: // syntax fragment
            text.insert(at, kFragments[rng() % (sizeof kFragments / sizeof kFragments[0])]);
            break;
        default: // a line longer than the line buffer
            // 150 to 449 copies of one printable character, from blank (32) to "~" (126).
            text.insert(at, std::string(150 + rng() % 300, static_cast<char>(' ' + rng() % 95)));
            break;
        }
    }
    return text;
}

// What must hold for any input.
void check_record(const CameraConfig& config, int result, size_t max_lines)
{
    // -1 would mean an unreadable source, so a result is 0 or a line number. n bytes hold at most
    // n line ends and thus n + 1 lines, the limit the callers pass.
    EXPECT_GE(result, 0);
    EXPECT_LE(static_cast<size_t>(result), max_lines);
    for (uint32_t i = 0; i < config.item_count; ++i) {
        EXPECT_LE(config.param_items[i].value_count, CORVIDA_ITEM_MAX_VALUES);
    }
    for (uint32_t i = 0; i < config.control_count; ++i) {
        const Control& c = config.controls[i];
        // The search stays within the array, so a name that fills it without a terminator is
        // caught instead of being read past its end.
        EXPECT_NE(std::memchr(c.ctrl_name, 0, sizeof c.ctrl_name), nullptr);
        EXPECT_NE(std::memchr(c.func_name, 0, sizeof c.func_name), nullptr);
        // Block texts are empty or end with a line feed.
        if (c.code != nullptr && c.code[0] != '\0') {
            EXPECT_EQ(c.code[std::strlen(c.code) - 1], '\n');
        }
    }
}

TEST(ConfigRobustness, SeededMutations)
{
    std::mt19937 rng(20261218);
    std::string text = kSeed;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        // Mutations pile up: iterations 1 to 49 each edit the text left by the one before, then 50
        // starts from the seed again.
        text = (iteration % 50 == 0) ? kSeed : mutate(text, rng);
        if (text.size() > 20000) {
            text = kSeed;
        }
        SCOPED_TRACE(iteration);
        // In memory the text ends at its first NUL; through a stream every
        // byte is read.
        {
            Parsed parsed(text);
            check_record(parsed.config, parsed.result, text.size() + 1);
        }
        // Opened for reading only, so const can be cast away; text must stay unchanged until
        // fclose. An empty text may be refused with null, and the stream half is then skipped.
        FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (stream != nullptr) {
            CameraConfig config{};
            ConfigBuild build{};
            build.config = &config;
            int result = parse_config_stdio(stream, camera_config_handler, &build);
            fclose(stream);
            check_record(config, result, text.size() + 1);
            corvida_free_config(&config);
        }
        // The text carries over, so later iterations could repeat the same failure; the trace
        // names the first one.
        if (testing::Test::HasFailure()) {
            break;
        }
    }
}

TEST(ConfigRobustness, EnormousInput)
{
    // One physical line of 256 KiB inside a block stays whole.
    std::string huge(256 * 1024, 'a');
    Parsed block("[control parameter]\n======CODE_BLOCK_START======\n" + huge + "\n======CODE_BLOCK_END======\n");
    EXPECT_EQ(block.result, 0);
    ASSERT_EQ(block.config.control_count, 1u);
    ASSERT_NE(block.config.controls[0].code, nullptr);
    // The extra character is the line feed that ends each block line: 262144 + 1.
    EXPECT_EQ(std::strlen(block.config.controls[0].code), huge.size() + 1);

    // Outside a block the same line is beyond the bound: one line in error.
    Parsed line("[register parameter]\nREG = 1\n" + huge + "\n");
    EXPECT_EQ(line.result, 3);
    EXPECT_EQ(line.config.item_count, 1u);

    std::string many = "[register parameter]\n";
    for (int i = 0; i < 50000; ++i) {
        many += "REG = 1, 2, 3\n";
    }
    Parsed items(many);
    EXPECT_EQ(items.config.item_count, 50000u);
}

TEST(ConfigRobustness, ParallelParsesDoNotInterfere)
{
    auto text_for = [](int t) {
        std::string text = "[register parameter]\n";
        for (int i = 0; i < 200; ++i) {
            // The empty value between the commas is dropped, so t = 2, i = 5 reads as 2, 5, 0x2:
            // three values. Decimal and hex agree because t stays below 4.
            text += "REG = " + std::to_string(t) + ",, " + std::to_string(i) + ", 0x" + std::to_string(t) + "\n";
        }
        return text + "[control parameter]\nFUNC_NAME = f" + std::to_string(t) + "\nbad line " + std::to_string(t) +
               "\n";
    };
    std::vector<std::unique_ptr<TempFile>> files;
    for (int t = 0; t < 4; ++t) {
        files.push_back(std::make_unique<TempFile>(text_for(t)));
    }
    // Each thread writes only its own element, so no lock is needed, and the counts are read after
    // the joins.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value since the loop changes it while threads run; files and failures
        // are referenced and outlive the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                CameraConfig config{};
                int result = corvida_parse_config(files[t]->path.c_str(), &config);
                bool ok = result == 204 && config.item_count == 200 && config.control_count == 1 &&
                          config.controls[0].func_name == "f" + std::to_string(t);
                for (uint32_t i = 0; ok && i < config.item_count; ++i) {
                    const ParamItem& item = config.param_items[i];
                    ok = item.value_count == 3 && item.values[0] == static_cast<uint32_t>(t) && item.values[1] == i &&
                         item.values[2] == static_cast<uint32_t>(t);
                }
                failures[t] += ok ? 0 : 1;
                corvida_free_config(&config);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

} // namespace
