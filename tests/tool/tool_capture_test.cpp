// corvida capture against streaming virtual boards: every sample
// configuration saves the requested frames, whose pixels are the board's
// pattern (PNG read back with libpng, JPEG with libjpeg-turbo); a control
// visibly changes the picture; trigger and single-frame modes; a board that
// stalls or goes away.
#include <cstdio>
#include <dirent.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvida_sim/preload.hpp"
#include "corvida_sim/virtual_board.hpp"
#include "image_files.h"
#include "run_process.h"

using namespace corvida::sim;

namespace {

struct Camera {
    const char* config;
    BoardConfig board;
    const char* extension;
};

BoardConfig vgaBoard()
{
    BoardConfig board;
    board.stream.generate = true;
    board.stream.width = 640;
    board.stream.height = 480;
    board.stream.bytes_per_pixel = 1;
    return board;
}

BoardConfig fhdBoard()
{
    BoardConfig board;
    board.stream.generate = true;
    board.vendor_id = 0x04B4;
    board.product_id = 0x03F2;
    board.speed = LinkSpeed::Super;
    board.stream.width = 1920;
    board.stream.height = 1080;
    board.stream.bytes_per_pixel = 2;
    return board;
}

BoardConfig jpegBoard()
{
    BoardConfig board;
    board.stream.generate = true;
    board.vendor_id = 0x04B4;
    board.product_id = 0x03F1;
    board.speed = LinkSpeed::Super;
    // A smaller picture than the configuration's 1280 x 720 (which only
    // sizes the frame buffers for JPEG): the board encodes every frame, and
    // in sanitizer builds under load a large one takes longer than a
    // transfer's time-out.
    board.stream.width = 320;
    board.stream.height = 240;
    board.stream.bytes_per_pixel = 1;
    board.stream.format_mode = 3;
    return board;
}

std::string configPath(const char* name) { return std::string(CORVIDA_CONFIG_DIR "/") + name; }

ProcessResult runTool(const Testbed& bed, std::vector<std::string> args, int timeout = 120)
{
    args.insert(args.begin(), CORVIDA_TOOL_PATH);
    return runProcess(args, timeout, child_environment(bed.root_dir()));
}

std::string freshFolder(const std::string& name)
{
    std::string path = scratchDir() + "capture-" + name;
    runProcess({"/bin/rm", "-rf", path});
    return path;
}

std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                names.push_back(entry->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The frame bytes a saved file holds: PNG samples as the frame carried them
// (16-bit samples least significant byte first), other files as they are.
bool frameBytes(const std::string& path, std::vector<uint8_t>& bytes, std::string& problem)
{
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".png") != 0) {
        bytes = readFileBytes(path);
        return !bytes.empty();
    }
    DecodedImage image;
    if (!readPng(path, image) || image.components != 1) {
        problem = "not a grey PNG";
        return false;
    }
    bytes.clear();
    for (uint16_t sample : image.samples) {
        bytes.push_back(static_cast<uint8_t>(sample));
        if (image.depth == 16) {
            bytes.push_back(static_cast<uint8_t>(sample >> 8));
        }
    }
    return true;
}

// Checks that the files of `folder` are `count` frames the board produced,
// in production order, with the pattern at `brightness`.
void expectBoardFrames(const Board& board, const std::string& folder, size_t count, const char* extension,
                       uint8_t brightness)
{
    std::vector<std::string> files = filesIn(folder);
    ASSERT_EQ(files.size(), count) << folder;
    const StreamConfig stream = board.config().stream;
    uint64_t next = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        char expected_name[32];
        std::snprintf(expected_name, sizeof expected_name, "frame_%06zu.%s", i + 1, extension);
        EXPECT_EQ(files[i], expected_name);
        std::vector<uint8_t> bytes;
        std::string problem;
        ASSERT_TRUE(frameBytes(folder + "/" + files[i], bytes, problem)) << files[i] << ": " << problem;
        std::optional<uint64_t> match;
        for (uint64_t n = next; n <= board.frames_sent() && !match; ++n) {
            if (frame_image(stream, frame_counter(stream, n), brightness) == bytes) {
                match = n;
            }
        }
        ASSERT_TRUE(match) << files[i] << " is no frame the board sent after frame " << next << " (" << bytes.size()
                           << " bytes)";
        next = *match + 1;
        if (stream.format_mode == 3) {
            DecodedImage image;
            ASSERT_TRUE(decodeJpeg(bytes, image)) << files[i];
            EXPECT_EQ(image.width, stream.width);
            EXPECT_EQ(image.height, stream.height);
        }
    }
}

double meanSample(const DecodedImage& image)
{
    double sum = 0;
    for (uint16_t sample : image.samples) {
        sum += sample;
    }
    return image.samples.empty() ? 0 : sum / image.samples.size();
}

} // namespace

TEST(ToolCapture, EverySampleConfigurationSavesTheBoardsFrames)
{
    const Camera cameras[] = {
        {"vga-raw8.cfg", vgaBoard(), "png"},
        {"fhd-raw16.cfg", fhdBoard(), "png"},
        {"hd-jpeg.cfg", jpegBoard(), "jpg"},
    };
    for (const Camera& camera : cameras) {
        SCOPED_TRACE(camera.config);
        Testbed bed;
        Board& board = bed.add_board(camera.board);
        std::string folder = freshFolder(camera.config);
        ProcessResult r = runTool(bed, {"capture", "-n", "2", "-o", folder, configPath(camera.config)});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("captured 2 frames in ", 0), 0u) << r.out;
        // A slow (sanitizer) build may see a transfer time out between JPEG
        // frames; the frames themselves must be whole and in order.
        if (camera.board.stream.format_mode != 3) {
            EXPECT_NE(r.out.find("errors: none"), std::string::npos) << r.out;
        }
        expectBoardFrames(board, folder, 2, camera.extension, 0);
    }
}

// --format colour on Bayer boards, 8- and 16-bit samples: RGB PNG files
// whose pixels show the board's colour bars (the image library's demosaic).
TEST(ToolCapture, ColourFormatDemosaicsBayerFrames)
{
    for (uint8_t bytes : {1, 2}) {
        SCOPED_TRACE(int(bytes));
        Testbed bed;
        BoardConfig board = vgaBoard();
        board.stream.bytes_per_pixel = bytes;
        board.stream.pattern = StreamConfig::Pattern::BayerRGGB;
        bed.add_board(board);
        const std::string folder = freshFolder(bytes == 1 ? "colour8" : "colour16");
        const std::string config = folder + ".cfg";
        {
            std::FILE* f = std::fopen(config.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fprintf(f,
                         "[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = %d\nFORMAT = 0, 0\nI2C_MODE = 3\n"
                         "I2C_ADDR = 0x10\nPIXEL_LAYOUT = bayer_rggb\n",
                         bytes == 1 ? 8 : 12);
            std::fclose(f);
        }
        ProcessResult r = runTool(bed, {"capture", "-q", "-n", "1", "-f", "colour", "-o", folder, config});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        DecodedImage image;
        ASSERT_TRUE(readPng(folder + "/frame_000001.png", image));
        ASSERT_EQ(image.components, 3);
        ASSERT_EQ(image.depth, 8);
        ASSERT_EQ(image.width, 640u);
        for (uint32_t x : {80u, 240u, 400u, 560u}) {
            const Rgb want = colour_bar(x, 640);
            const size_t at = (size_t(240) * 640 + x) * 3;
            EXPECT_NEAR(image.samples[at], want.r, 12) << "column " << x;
            EXPECT_NEAR(image.samples[at + 1], want.g, 12) << "column " << x;
            EXPECT_NEAR(image.samples[at + 2], want.b, 12) << "column " << x;
        }
        std::remove(config.c_str());
    }
}

TEST(ToolCapture, TestPatternControlChangesTheSavedPicture)
{
    {
        Testbed bed;
        Board& board = bed.add_board(vgaBoard());
        std::string folder = freshFolder("vga-pattern");
        ProcessResult r = runTool(bed, {"capture", "-n", "2", "-o", folder, "--format", "raw", "--ctrl",
                                        "setTestPattern=40", configPath("vga-raw8.cfg")});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(board.reg(0x10, 0x70), 40u);
        expectBoardFrames(board, folder, 2, "raw", 40);
    }
    // JPEG: the same frame number comes out brighter.
    Testbed bed;
    Board& board = bed.add_board(jpegBoard());
    std::string folder = freshFolder("jpeg-pattern");
    ProcessResult r =
        runTool(bed, {"capture", "-n", "1", "-o", folder, "--ctrl", "test pattern=60", configPath("hd-jpeg.cfg")});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    expectBoardFrames(board, folder, 1, "jpg", 60);
    DecodedImage saved, plain;
    ASSERT_TRUE(decodeJpeg(readFileBytes(folder + "/frame_000001.jpg"), saved));
    std::vector<uint8_t> first = frame_image(board.config().stream, 0);
    ASSERT_TRUE(decodeJpeg(first, plain));
    EXPECT_GT(meanSample(saved), meanSample(plain) + 20);
}

// --auto-exposure: the loop takes a dim scene to the target and the summary
// says where it ended; JPEG frames are refused by name.
TEST(ToolCapture, AutoExposureReachesTheTargetAndSaysSo)
{
    {
        Testbed bed;
        BoardConfig dim = vgaBoard();
        dim.stream.scene = true;
        dim.stream.fps = 60;
        dim.stream.scene_config.illumination = 0.2;
        Board& board = bed.add_board(dim);
        const std::string stats = scratchDir() + "exposure-stats.json";
        ProcessResult r = runTool(bed, {"capture", "-n", "30", "--format", "none", "--auto-exposure", "45%", "--stats",
                                        stats, configPath("vga-raw8.cfg")});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("exposure loop: converged"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("of target 0.450"), std::string::npos) << r.out;
        // The scene's mean is about a quarter of full scale at level 1.
        EXPECT_NEAR(board.scene_level() * 0.247, 0.45, 0.05);
        std::vector<uint8_t> bytes = readFileBytes(stats);
        const std::string json(bytes.begin(), bytes.end());
        EXPECT_NE(json.find("\"mode\": \"continuous\",\n    \"converged\": true"), std::string::npos) << json;
    }
    Testbed bed;
    bed.add_board(jpegBoard());
    ProcessResult r =
        runTool(bed, {"capture", "-n", "1", "--format", "none", "--auto-exposure", configPath("hd-jpeg.cfg")});
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err.find("cannot measure"), std::string::npos) << r.err;
}

TEST(ToolCapture, TriggerAndSingleFrameModes)
{
    for (const char* mode : {"--trigger", "--single"}) {
        SCOPED_TRACE(mode);
        Testbed bed;
        Board& board = bed.add_board(vgaBoard());
        std::string folder = freshFolder(std::string("mode") + mode);
        ProcessResult r =
            runTool(bed, {"capture", mode, "-n", "2", "-o", folder, "--format", "pgm", configPath("vga-raw8.cfg")});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        std::vector<std::string> files = filesIn(folder);
        ASSERT_EQ(files.size(), 2u);
        std::vector<uint8_t> pgm = readFileBytes(folder + "/" + files[0]);
        const std::string header = "P5\n640 480\n255\n";
        ASSERT_EQ(pgm.size(), header.size() + 640 * 480);
        EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + header.size()), header);
        EXPECT_EQ(board.reg(0x46, 8), 0u) << "back in continuous mode";
    }
    // Board logic too old for trigger mode.
    BoardConfig old = vgaBoard();
    old.cpld_version = 22;
    Testbed bed;
    bed.add_board(old);
    ProcessResult r = runTool(bed, {"capture", "--trigger", "-o", freshFolder("old-cpld"), configPath("vga-raw8.cfg")});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("switching to trigger mode failed: USB_CAMERA_UNSUPPORTED_ERROR"), std::string::npos) << r.err;
}

TEST(ToolCapture, BoardThatStopsSendingOrGoesAway)
{
    // The fault strikes at frame 2: the transfer that ends frame 1 is then
    // never completed, so only frame 0 reaches the host.
    {
        BoardConfig config = vgaBoard();
        config.stream.faults.push_back(StreamFault{StreamFault::Kind::Hang, 2, 0});
        Testbed bed;
        bed.add_board(config);
        std::string folder = freshFolder("hang");
        ProcessResult r =
            runTool(bed, {"capture", "-n", "3", "--timeout", "1", "-o", folder, configPath("vga-raw8.cfg")});
        EXPECT_EQ(r.exit_status, 5) << r.out << r.err;
        EXPECT_NE(r.err.find("corvida: saved 1 of 3 frames: no usable frame for 1 s"), std::string::npos) << r.err;
        EXPECT_EQ(filesIn(folder).size(), 1u);
        // The time-out counts from the last frame, not from a transfer's own
        // 5 s time-out.
        double seconds = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "captured 1 frame in %lf s", &seconds), 1) << r.out;
        EXPECT_LT(seconds, 4.0);
    }
    // A device error ends the run with its cause, in the message and among
    // the errors. (Single frames clear a stall: the next one streams again.)
    const struct {
        StreamFault::Kind kind;
        const char* cause;
        std::vector<const char*> modes;
    } faults[] = {{StreamFault::Kind::Unplug, "the board was unplugged", {"--count", "--single"}},
                  {StreamFault::Kind::Stall, "the board's image endpoint stalled and the stream stopped", {"--count"}}};
    for (const auto& fault : faults) {
        for (const char* mode : fault.modes) {
            SCOPED_TRACE(std::string(fault.cause) + " " + mode);
            BoardConfig config = vgaBoard();
            config.stream.faults.push_back(StreamFault{fault.kind, 2, 1000});
            Testbed bed;
            bed.add_board(config);
            std::vector<std::string> args = {
                "capture", "-n", "3", "-o", freshFolder("unplug"), configPath("vga-raw8.cfg")};
            if (std::string(mode) == "--single")
                args.insert(args.begin() + 1, mode);
            ProcessResult r = runTool(bed, args);
            EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(std::string("corvida: capture stopped: ") + fault.cause), std::string::npos) << r.err;
            // What arrived before the fault may be lost with it; the summary comes anyway.
            EXPECT_EQ(r.out.rfind("captured ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find(std::string("errors: ") + fault.cause), std::string::npos) << r.out;
        }
    }
}

#ifdef CORVIDA_EXAMPLE_C
TEST(Examples, StreamFromAVirtualBoard)
{
    for (const char* example : {CORVIDA_EXAMPLE_C, CORVIDA_EXAMPLE_CPP}) {
        SCOPED_TRACE(example);
        Testbed bed;
        bed.add_board(vgaBoard());
        ProcessResult r = runProcess({example, configPath("vga-raw8.cfg"), "2"}, 60, child_environment(bed.root_dir()));
        EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("frame 2: 640x480, 307200 bytes"), std::string::npos) << r.out;
    }
}
#endif

TEST(ToolCapture, DurationAndFramesOfTheWrongLength)
{
    {
        BoardConfig config = vgaBoard();
        config.stream.fps = 30;
        Testbed bed;
        bed.add_board(config);
        ProcessResult r =
            runTool(bed, {"capture", "--duration", "0.5", "--format", "none", configPath("vga-raw8.cfg")});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        unsigned frames = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "captured %u frame", &frames), 1) << r.out;
        EXPECT_GE(frames, 1u);
        EXPECT_LE(frames, 30u);
        EXPECT_NE(r.out.find("; not saved"), std::string::npos) << r.out;
    }
    // Frame 1 is 100 bytes short: dropped and counted, or with --force-read
    // delivered and kept as raw bytes, since it is no whole picture.
    BoardConfig config = vgaBoard();
    config.stream.length_delta[1] = -100;
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "force-read" : "plain");
        Testbed bed;
        Board& board = bed.add_board(config);
        std::string folder = freshFolder(force ? "forced" : "unforced");
        std::vector<std::string> args = {"capture", "-n", "3", "-o", folder, configPath("vga-raw8.cfg")};
        if (force) {
            args.insert(args.begin() + 1, "--force-read");
        }
        ProcessResult r = runTool(bed, args);
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        // Counted by the library (delivered when forced), not a capture error.
        EXPECT_NE(r.out.find("errors: none;"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(force ? "wrong length 0" : "wrong length 1"), std::string::npos) << r.out;
        std::vector<std::string> files = filesIn(folder);
        ASSERT_EQ(files.size(), 3u);
        if (force) {
            EXPECT_EQ(files[1], "frame_000002.raw");
            EXPECT_EQ(readFileBytes(folder + "/" + files[1]),
                      frame_image(board.config().stream, 1, 0, 640 * 480 - 100));
            EXPECT_NE(r.out.find("(1 of unexpected size as raw)"), std::string::npos) << r.out;
        } else {
            std::vector<uint8_t> second;
            std::string problem;
            ASSERT_TRUE(frameBytes(folder + "/" + files[1], second, problem)) << problem;
            EXPECT_EQ(second, frame_image(board.config().stream, 2)) << "frame 1 is left out";
        }
    }
}

TEST(ToolCapture, InterruptStopsCleanlyWithTheSummary)
{
    BoardConfig config = vgaBoard();
    config.stream.fps = 30;
    Testbed bed;
    bed.add_board(config);
    ProcessResult r =
        runProcess({CORVIDA_TOOL_PATH, "capture", "--duration", "60", "--format", "none", configPath("vga-raw8.cfg")},
                   60, child_environment(bed.root_dir()), 1500);
    EXPECT_EQ(r.exit_status, 130) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("captured ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "corvida: interrupted\n");
    // The camera was closed, not abandoned: the interface was released.
    EXPECT_FALSE(bed.trace(0, TraceEvent::Kind::Release).empty());
}

// A configuration that does not fit the board's frames: every way of
// capturing stops within two seconds with exit status 6 and one line naming
// the status, what arrives and what the file expects.
TEST(ToolCapture, ConfigurationThatDoesNotMatchTheBoardStopsAtOnce)
{
    auto writeConfig = [](const char* name, const char* text) {
        std::string path = scratchDir() + name;
        FILE* file = std::fopen(path.c_str(), "w");
        std::fputs(text, file);
        std::fclose(file);
        return path;
    };
    // 640 x 480 one-byte frames arrive; the file expects 1920 x 1080 x 2.
    const std::string too_large = writeConfig(
        "too-large.cfg", "[camera parameter]\nSIZE = 1920, 1080\nBIT_WIDTH = 16\nI2C_MODE = 3\nI2C_ADDR = 0x10\n");
    // Format mode 1: two bytes a pixel.
    const std::string two_bytes = writeConfig(
        "format-mode-1.cfg", "[camera parameter]\nSIZE = 640, 480\nBIT_WIDTH = 8\nFORMAT = 1, 0\nI2C_ADDR = 0x10\n");
    BoardConfig lead = vgaBoard(); // JPEG frames with bytes before their start marker
    lead.stream.format_mode = 3;
    lead.stream.width = 160;
    lead.stream.height = 120;
    lead.stream.jpeg_lead = 16;
    BoardConfig header_raw = fhdBoard();
    header_raw.product_id = 0x03F1; // header-delimited raw frames
    const struct Case {
        const char* name;
        BoardConfig board;
        std::string config;
        const char* says;
    } cases[] = {
        {"wrong size", vgaBoard(), too_large,
         "frames of 307200 bytes arrive, the configuration expects 4147200 (1920 x 1080, 2 bytes per pixel, "
         "format_mode 0)"},
        {"wrong format mode", vgaBoard(), two_bytes,
         "frames of 307200 bytes arrive, the configuration expects 614400 (640 x 480, 1 byte per pixel, format_mode "
         "1)"},
        {"JPEG on raw (marker)", vgaBoard(), configPath("hd-jpeg.cfg"),
         "frames of 307200 bytes arrive that do not start as JPEG (they begin "},
        {"JPEG on raw (header)", header_raw, configPath("hd-jpeg.cfg"), "frames arrive that do not start as JPEG"},
        {"JPEG after zero bytes", lead, configPath("hd-jpeg.cfg"), "do not start as JPEG (they begin 00 00 00 00"},
        {"raw on JPEG", jpegBoard(), configPath("vga-raw8.cfg"), "frames of varying lengths"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"--count", "--single", "--trigger"}) {
            if (std::string(mode) == "--trigger" && c.board.product_id != 0x52CB)
                continue; // the header boards' firmware has no trigger mode
            SCOPED_TRACE(std::string(c.name) + " " + mode);
            Testbed bed;
            bed.add_board(c.board);
            std::string folder = freshFolder("mismatch");
            std::vector<std::string> args = {"capture", "-o", folder, c.config};
            if (std::string(mode) != "--count")
                args.insert(args.begin() + 1, mode);
            ProcessResult r = runTool(bed, args);
            EXPECT_EQ(r.exit_status, 6) << r.out << r.err;
            EXPECT_NE(r.err.find("corvida: USB_CAMERA_FRAME_MISMATCH_ERROR: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            size_t summary = r.out.find("captured 0 frames in ");
            ASSERT_NE(summary, std::string::npos) << r.out;
            double seconds = 0;
            ASSERT_EQ(std::sscanf(r.out.c_str() + summary, "captured 0 frames in %lf s", &seconds), 1) << r.out;
            EXPECT_LT(seconds, 2.0) << "no wait for the stall time-out";
            EXPECT_TRUE(filesIn(folder).empty());
        }
    }
}

TEST(ToolCapture, FramesToStandardOutput)
{
    // Raw bytes, one frame after another; everything else goes to standard error.
    {
        Testbed bed;
        Board& board = bed.add_board(vgaBoard());
        ProcessResult r =
            runTool(bed, {"capture", "-n", "2", "-o", "-", "--format", "raw", configPath("vga-raw8.cfg")});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_EQ(r.out.size(), 2u * 640 * 480);
        std::vector<uint8_t> first(r.out.begin(), r.out.begin() + 640 * 480);
        std::vector<uint8_t> second(r.out.begin() + 640 * 480, r.out.end());
        EXPECT_EQ(first, frame_image(board.config().stream, 0));
        EXPECT_EQ(second, frame_image(board.config().stream, 1));
        EXPECT_NE(r.err.find("captured 2 frames in "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; written to standard output as raw"), std::string::npos) << r.err;
    }
    // A PGM stream: each image with its own header.
    Testbed bed;
    bed.add_board(vgaBoard());
    ProcessResult r = runTool(bed, {"capture", "-n", "2", "-o", "-", "--format", "pgm", configPath("vga-raw8.cfg")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string header = "P5\n640 480\n255\n";
    ASSERT_EQ(r.out.size(), 2 * (header.size() + 640 * 480));
    EXPECT_EQ(r.out.compare(0, header.size(), header), 0);
    EXPECT_EQ(r.out.compare(header.size() + 640 * 480, header.size(), header), 0);
}

TEST(ToolCapture, CountZeroRunsUntilTheBoardStopsAndFails)
{
    // No limit: the run goes on past the default 10 frames until the board
    // stops sending (frame 15 never ends) and --timeout ends it: a failure.
    // Paced, so that a consumer a loaded host holds up loses none of them.
    BoardConfig config = vgaBoard();
    config.stream.fps = 60;
    config.stream.faults.push_back(StreamFault{StreamFault::Kind::Hang, 15, 0});
    Testbed bed;
    bed.add_board(config);
    ProcessResult r =
        runTool(bed, {"capture", "-n", "0", "--timeout", "1", "--format", "none", configPath("vga-raw8.cfg")});
    EXPECT_EQ(r.exit_status, 5) << r.out << r.err;
    unsigned frames = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "captured %u frame", &frames), 1) << r.out;
    EXPECT_GT(frames, 10u) << "more than the default count";
    EXPECT_EQ(r.err, "corvida: the board stopped sending: no usable frame for 1 s\n");
}

namespace {

// The number after "KEY": in a JSON text (keys of the record are unique).
long long jsonNumber(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + key.size() + 4);
}

} // namespace

TEST(ToolCapture, SummaryAndStatisticsCountDeliveredAndDroppedFrames)
{
    // Frame 1 is short, and the counter skips two frames before frame 3.
    // Paced: a board sending as fast as the host reads outruns a consumer
    // that a loaded host holds up for a few milliseconds, and its frames then
    // rightly drop with the queue full, which is not what this counts.
    BoardConfig config = vgaBoard();
    config.stream.fps = 60;
    config.stream.length_delta[1] = -100;
    config.stream.counter_jumps[3] = 2;
    Testbed bed;
    bed.add_board(config);
    std::string stats = scratchDir() + "stats.json";
    ProcessResult r =
        runTool(bed, {"capture", "-n", "4", "--format", "none", "--stats", stats, configPath("vga-raw8.cfg")});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    size_t end = r.out.find(", dropped 3 (queue full 0, counter gap 2, wrong length 1, no start 0)\n");
    EXPECT_NE(end, std::string::npos) << r.out;
    EXPECT_NE(r.out.rfind("; delivered ", end), std::string::npos) << r.out;

    std::vector<uint8_t> bytes = readFileBytes(stats);
    std::string json(bytes.begin(), bytes.end());
    EXPECT_GE(jsonNumber(json, "delivered"), 4) << json;
    EXPECT_EQ(jsonNumber(json, "frames_saved"), 4) << json;
    EXPECT_EQ(jsonNumber(json, "total"), 3) << json;
    EXPECT_EQ(jsonNumber(json, "wrong_length"), 1) << json;
    EXPECT_EQ(jsonNumber(json, "sequence_gap"), 2) << json;
    EXPECT_EQ(jsonNumber(json, "queue_full"), 0) << json;
    EXPECT_GT(jsonNumber(json, "bytes_received"), 4 * 640 * 480) << json;
    EXPECT_NE(json.find("\"fps\": "), std::string::npos) << json;
    EXPECT_NE(json.find("\"time_base\": \"board_clock\""), std::string::npos) << json;
}

// Two programs on one board: the second is told the board is busy and the
// first keeps every frame, byte for byte.
TEST(ToolCapture, TheSecondProgramOnABoardGetsBusyAndTheFirstKeepsEveryFrame)
{
    Testbed bed;
    BoardConfig config = vgaBoard();
    config.stream.fps = 30;
    config.stream.fifo_frames = 64; // a loaded host loses nothing to the board's memory
    Board& board = bed.add_board(config);
    const std::string first_out = freshFolder("first");
    const std::string second_out = freshFolder("second");
    ProcessResult first;
    std::thread first_run([&] {
        first = runTool(bed, {"capture", "-q", "-n", "30", "-o", first_out, configPath("vga-raw8.cfg")});
    });
    for (int i = 0; i < 1000 && !board.streaming(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(board.streaming());
    ProcessResult second = runTool(bed, {"capture", "-q", "-n", "5", "-o", second_out, configPath("vga-raw8.cfg")});
    first_run.join();

    EXPECT_EQ(second.exit_status, 1) << second.err;
    EXPECT_NE(second.err.find("the board is busy"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("another program is using the board"), std::string::npos) << second.err;
    EXPECT_TRUE(filesIn(second_out).empty());

    ASSERT_EQ(first.exit_status, 0) << first.err;
    const std::vector<std::string> files = filesIn(first_out);
    ASSERT_EQ(files.size(), 30u);
    for (size_t i = 0; i < files.size(); ++i) {
        std::vector<uint8_t> bytes;
        std::string problem;
        ASSERT_TRUE(frameBytes(first_out + "/" + files[i], bytes, problem)) << problem;
        EXPECT_EQ(bytes, frame_image(config.stream, frame_counter(config.stream, i))) << files[i];
    }
    EXPECT_EQ(0u, board.frames_dropped());
}

// capture --wait without a file: it waits for a board, then takes the
// board's file from the search path.
TEST(ToolCapture, WaitsForTheBoardAndFindsItsFile)
{
    Testbed bed;
    const std::string folder = freshFolder("search");
    const std::string out = freshFolder("waited");
    ASSERT_EQ(0, runProcess({"/bin/mkdir", "-p", folder}).exit_status);
    ASSERT_EQ(0, runProcess({"/bin/cp", configPath("vga-raw8.cfg"), folder + "/LATECOMER.cfg"}).exit_status);
    std::vector<std::string> env = child_environment(bed.root_dir());
    env.push_back("CORVIDA_CONFIG_PATH=" + folder);
    std::thread plugging([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        BoardConfig config = vgaBoard();
        config.serial = "LATECOMER";
        bed.add_board(config);
    });
    ProcessResult r = runProcess({CORVIDA_TOOL_PATH, "capture", "--wait", "-q", "-n", "3", "-o", out}, 120, env);
    plugging.join();
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("waiting for a camera board"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("using " + folder + "/LATECOMER.cfg: serial number LATECOMER matches"), std::string::npos)
        << r.err;
    expectBoardFrames(bed.board(0), out, 3, "png", 0);

    // No board and no wait: the search names the missing board.
    Testbed empty;
    r = runProcess({CORVIDA_TOOL_PATH, "capture", "-q", "-n", "1", "-o", out}, 60, child_environment(empty.root_dir()));
    EXPECT_EQ(r.exit_status, 4) << r.err;
    // Interrupted while waiting: status 130.
    r = runProcess({CORVIDA_TOOL_PATH, "capture", "--wait", "-n", "1", "-o", out}, 60,
                   child_environment(empty.root_dir()), 500);
    EXPECT_EQ(r.exit_status, 130) << r.err;
}
