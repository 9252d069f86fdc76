// Frames as image files: which format a frame gets, the bytes of each
// format, streams, and files that appear only when complete.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <png.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "corvida/image_file.h"
#include "image_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame over `bytes` with the given geometry.
CorvidaOutData frameOf(Bytes& bytes, uint32_t width, uint32_t height, uint8_t bytes_per_pixel,
                       uint32_t format_mode = CORVIDA_FORMAT_RAW)
{
    // Value-initialising zeroes each field not set below. So bits_per_pixel is 0 in a frame from
    // here, and tests that depend on the sample depth set it themselves.
    CorvidaOutData frame{};
    frame.cfg.width = width;
    frame.cfg.height = height;
    frame.cfg.bytes_per_pixel = bytes_per_pixel;
    frame.cfg.format_mode = format_mode;
    // The size is the real length of the buffer, not width * height * bytes_per_pixel. That lets a
    // test build a frame whose bytes do not fit its geometry just by passing a longer or shorter
    // buffer.
    frame.cfg.image_size = static_cast<uint32_t>(bytes.size());
    // The frame borrows the buffer: `bytes` must outlive it and must not be resized while the
    // frame is in use.
    frame.data = bytes.data();
    return frame;
}

// Repeatable test bytes. i * 7 alone would repeat after 256 bytes, so i / 256 moves each further
// block on by one: byte 0 is 0, byte 1 is 7, byte 256 is 1793 mod 256 = 1. Lines that get swapped
// or shifted therefore tend to show up in a comparison.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return bytes;
}

// A fresh, empty folder for one test.
std::string scratchFolder(const char* name)
{
    // The process id keeps test runs that go on at the same time out of each other's folders. A
    // folder left by an earlier process with the same id is removed first, or the mkdir below
    // would fail on it.
    std::string path = testing::TempDir() + "image-" + name + "-" + std::to_string(getpid());
    std::system(("rm -rf '" + path + "'").c_str());
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
    // checks.
    EXPECT_EQ(0, mkdir(path.c_str(), 0777));
    // The closing slash lets callers append a file name directly.
    return path + "/";
}

// Names in the order readdir gives them, which is unspecified, so a caller expecting several files
// has to sort. Entries starting with a dot are skipped, which drops "." and "..". A folder that
// cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

} // namespace

TEST(ImageFile, EachFrameGetsTheFormatItCanBe)
{
    // Exactly 64 * 4 = 256 bytes, the one frame here whose bytes match its geometry, so it can
    // become any of the uncompressed formats.
    Bytes grey = pattern(64 * 4);
    Bytes odd = pattern(64 * 4 + 3); // not a whole number of lines
    // Seven bytes with a JPEG start and end marker. They have nothing to do with the 640 by 480 in
    // the configuration; the frame counts as JPEG through its format mode.
    Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    Bytes wide = pattern(63 * 4); // 63-byte lines are no whole 16-bit samples
    const CorvidaOutData frames[] = {frameOf(grey, 64, 4, 1), frameOf(odd, 64, 4, 1),
                                     frameOf(jpeg, 640, 480, 1, CORVIDA_FORMAT_JPEG), frameOf(wide, 63, 4, 2)};
    // `frame` indexes the frames above. The rules the rows pin down: a format the bytes cannot
    // fill falls back to raw, a JPEG frame stays JPEG whatever is asked, and a number that is no
    // format (9 or -1) is an error rather than a fallback.
    const struct {
        int frame;
        int asked;
        int gets;
    } cases[] = {
        {0, CORVIDA_IMAGE_AUTO, CORVIDA_IMAGE_PNG}, {0, CORVIDA_IMAGE_PNG, CORVIDA_IMAGE_PNG},
        {0, CORVIDA_IMAGE_PGM, CORVIDA_IMAGE_PGM},  {0, CORVIDA_IMAGE_RAW, CORVIDA_IMAGE_RAW},
        {0, CORVIDA_IMAGE_JPEG, CORVIDA_IMAGE_RAW}, {1, CORVIDA_IMAGE_PNG, CORVIDA_IMAGE_RAW},
        {1, CORVIDA_IMAGE_AUTO, CORVIDA_IMAGE_RAW}, {2, CORVIDA_IMAGE_PNG, CORVIDA_IMAGE_JPEG},
        {2, CORVIDA_IMAGE_RAW, CORVIDA_IMAGE_JPEG}, {2, CORVIDA_IMAGE_AUTO, CORVIDA_IMAGE_JPEG},
        {3, CORVIDA_IMAGE_PGM, CORVIDA_IMAGE_RAW},  {0, 9, CORVIDA_IMAGE_FORMAT_ERROR},
        {0, -1, CORVIDA_IMAGE_FORMAT_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << " as " << c.asked);
        EXPECT_EQ(c.gets, Corvida_imageFormatFor(&frames[c.frame], c.asked));
    }
    // The copy still points at valid data, so the size of 0 alone has to make the frame count as
    // empty.
    CorvidaOutData empty = frames[0];
    empty.cfg.image_size = 0;
    EXPECT_EQ(CORVIDA_IMAGE_EMPTY_FRAME, Corvida_imageFormatFor(&empty, CORVIDA_IMAGE_AUTO));
    EXPECT_EQ(CORVIDA_IMAGE_EMPTY_FRAME, Corvida_imageFormatFor(nullptr, CORVIDA_IMAGE_AUTO));
    // The folder in this path is not expected to exist, so getting the empty-frame status instead
    // of a write error shows that the frame is judged before the file is opened.
    EXPECT_EQ(CORVIDA_IMAGE_EMPTY_FRAME, Corvida_saveFrame(&empty, "/nonexistent/x.png", CORVIDA_IMAGE_PNG));
    EXPECT_STREQ("jpg", Corvida_imageExtension(CORVIDA_IMAGE_JPEG));
    // AUTO is a request and not a format a file can have, so it has no extension.
    EXPECT_EQ(nullptr, Corvida_imageExtension(CORVIDA_IMAGE_AUTO));
}

TEST(ImageFile, GreyPicturesInPngAndPgmKeepTheirSampleValues)
{
    const std::string folder = scratchFolder("grey");
    for (uint8_t sample_bytes : {1, 2}) {
        SCOPED_TRACE(int(sample_bytes));
        const uint32_t width = 5, height = 3;
        // 15 samples: 15 bytes in the first pass and 30 in the second. The size is a multiple of
        // sample_bytes, which keeps bytes[i + 1] below within the buffer.
        Bytes bytes = pattern(width * height * sample_bytes);
        const CorvidaOutData frame = frameOf(bytes, width, height, sample_bytes);
        std::vector<uint16_t> values;
        // The expected samples are worked out here independently of the library. With two bytes a
        // sample the first pair is 0 and 7, so the first value is 0 | 7 << 8 = 1792.
        for (size_t i = 0; i < bytes.size(); i += sample_bytes)
            values.push_back(sample_bytes == 2 ? uint16_t(bytes[i] | bytes[i + 1] << 8) : bytes[i]); // LSB first

        const std::string png_path = folder + "frame.png";
        ASSERT_EQ(0, Corvida_saveFrame(&frame, png_path.c_str(), CORVIDA_IMAGE_PNG));
        DecodedImage png;
        ASSERT_TRUE(readPng(png_path, png));
        EXPECT_EQ(width, png.width);
        EXPECT_EQ(height, png.height);
        // The depth must follow bytes_per_pixel, as bits_per_pixel is still 0 in this frame.
        EXPECT_EQ(8 * sample_bytes, png.depth);
        EXPECT_EQ(PNG_COLOR_TYPE_GRAY, png.color_type);
        // Equal values mean no scaling and no byte swap on the way: PNG stores 16-bit samples most
        // significant byte first, while the frame has them the other way round.
        EXPECT_EQ(values, png.samples);

        const std::string pgm_path = folder + "frame.pgm";
        ASSERT_EQ(0, Corvida_saveFrame(&frame, pgm_path.c_str(), CORVIDA_IMAGE_PGM));
        // The maximum value in a PGM header also tells readers the sample width: above 255 each
        // sample takes two bytes. One newline ends the header, and the samples start right after
        // it.
        const std::string header = "P5\n5 3\n" + std::string(sample_bytes == 2 ? "65535" : "255") + "\n";
        Bytes expected(header.begin(), header.end());
        // The 16-bit value 1792 (0x0700) is expected as 07 00, though the frame holds it as 00 07.
        for (uint16_t v : values) {
            if (sample_bytes == 2)
                expected.push_back(uint8_t(v >> 8)); // PGM: most significant byte first
            expected.push_back(uint8_t(v));
        }
        EXPECT_EQ(expected, readFileBytes(pgm_path));
    }
    // Both passes save under the same two names, so the second pass also replaces existing files.
    // Exactly two names left means that no temporary file stayed behind.
    EXPECT_EQ((std::vector<std::string>{"frame.pgm", "frame.png"}), [&] {
        auto names = filesIn(folder);
        std::sort(names.begin(), names.end());
        return names;
    }());
}

TEST(ImageFile, JpegAndRawFramesAreWrittenAsReceived)
{
    const std::string folder = scratchFolder("bytes");
    Bytes jpeg = {0xFF, 0xD8, 0x10, 0x20, 0xFF, 0xD9};
    // One byte more than 10 by 10 pixels need, so AUTO cannot make a picture of it and has to fall
    // back to raw.
    Bytes odd = pattern(101);
    const CorvidaOutData frames[] = {frameOf(jpeg, 640, 480, 1, CORVIDA_FORMAT_JPEG), frameOf(odd, 10, 10, 1)};
    // PNG is asked for on purpose: the JPEG bytes must reach the file unchanged and not be decoded
    // or wrapped.
    ASSERT_EQ(0, Corvida_saveFrame(&frames[0], (folder + "a.jpg").c_str(), CORVIDA_IMAGE_PNG));
    EXPECT_EQ(jpeg, readFileBytes(folder + "a.jpg"));
    ASSERT_EQ(0, Corvida_saveFrame(&frames[1], (folder + "b.raw").c_str(), CORVIDA_IMAGE_AUTO));
    EXPECT_EQ(odd, readFileBytes(folder + "b.raw"));
}

TEST(ImageFile, FramesGoToAStreamOneAfterAnother)
{
    // An unnamed temporary file that goes away when it is closed, so this test needs no scratch
    // folder.
    FILE* stream = std::tmpfile();
    ASSERT_NE(nullptr, stream);
    Bytes a = pattern(4);
    Bytes b = {9, 8, 7, 6};
    const CorvidaOutData frames[] = {frameOf(a, 2, 2, 1), frameOf(b, 2, 2, 1)};
    // Three writes with no seek between them, so each must go on where the last one ended. A PGM
    // frame takes an 11-byte header and 4 samples, the raw frame just its 4 bytes: 15 + 15 + 4 =
    // 34 bytes in all.
    ASSERT_EQ(0, Corvida_writeFrame(&frames[0], stream, CORVIDA_IMAGE_PGM));
    ASSERT_EQ(0, Corvida_writeFrame(&frames[1], stream, CORVIDA_IMAGE_PGM));
    ASSERT_EQ(0, Corvida_writeFrame(&frames[1], stream, CORVIDA_IMAGE_RAW));
    // A stream opened for both directions needs a flush or a reposition between writing and
    // reading; the rewind does that and also returns to the start.
    std::rewind(stream);
    std::string text;
    // `c` is an int so that a byte of 255 can be told from EOF.
    for (int c; (c = std::fgetc(stream)) != EOF;)
        text.push_back(static_cast<char>(c));
    std::fclose(stream);
    const std::string one = "P5\n2 2\n255\n" + std::string(a.begin(), a.end());
    const std::string two = "P5\n2 2\n255\n" + std::string(b.begin(), b.end());
    EXPECT_EQ(one + two + std::string(b.begin(), b.end()), text);

    // A stream opened for reading refuses writes, which gives a write failure without needing a
    // full disk.
    FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(nullptr, read_only);
    EXPECT_EQ(CORVIDA_IMAGE_WRITE_ERROR, Corvida_writeFrame(&frames[0], read_only, CORVIDA_IMAGE_RAW));
    std::fclose(read_only);
    EXPECT_EQ(CORVIDA_IMAGE_WRITE_ERROR, Corvida_writeFrame(&frames[0], nullptr, CORVIDA_IMAGE_RAW));
}

// A write that fails part-way leaves neither a partial file nor a
// temporary one, and an earlier file under the name stays as it was.
TEST(ImageFile, AFailedSaveLeavesTheOldFileAndNoPartialOne)
{
    const std::string folder = scratchFolder("atomic");
    const std::string path = folder + "frame.png";
    {
        // A file already under the target name, with content no frame could be mistaken for. The
        // checks below look for these three bytes again.
        FILE* old = std::fopen(path.c_str(), "w");
        std::fputs("old", old);
        std::fclose(old);
    }
    Bytes bytes(256 * 256); // noise, so that the PNG stays large too
    // A fixed seed gives the same noise in each run. The top byte of each step is taken because
    // the low bits of such a generator repeat after short cycles; the unsigned multiplication
    // wraps by definition.
    uint32_t seed = 12345;
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const CorvidaOutData frame = frameOf(bytes, 256, 256, 1);

    // Files may not grow beyond 4 KiB for a moment; the write fails with
    // EFBIG instead of a signal.
    rlimit saved{};
    // The old limit is kept so that it can be put back. Just the soft limit is lowered below: an
    // unprivileged process may raise that again up to the hard limit, but could not raise a
    // lowered hard limit.
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    // By default SIGXFSZ ends the process, so it has to be ignored before the limit comes down.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    // The results are stored and checked later. A fatal check here would return with the small
    // limit and the ignored signal still in force for the tests that follow. Each format is well
    // over the limit: the raw frame alone has 65536 bytes.
    const int raw = Corvida_saveFrame(&frame, path.c_str(), CORVIDA_IMAGE_RAW);
    // Copied at once, since the next calls may overwrite errno.
    const int raw_errno = errno;
    const int pgm = Corvida_saveFrame(&frame, path.c_str(), CORVIDA_IMAGE_PGM);
    const int png = Corvida_saveFrame(&frame, path.c_str(), CORVIDA_IMAGE_PNG);
    // Limit first, then signal handling: as long as the limit is low, a write past it must not
    // raise a deadly signal.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(CORVIDA_IMAGE_WRITE_ERROR, raw);
    EXPECT_EQ(EFBIG, raw_errno);
    EXPECT_EQ(CORVIDA_IMAGE_WRITE_ERROR, pgm);
    EXPECT_EQ(CORVIDA_IMAGE_WRITE_ERROR, png);
    // All three failed saves aimed at this path, so one that opened it for writing directly would
    // have cut the old content.
    EXPECT_EQ((Bytes{'o', 'l', 'd'}), readFileBytes(path));
    EXPECT_EQ(std::vector<std::string>{"frame.png"}, filesIn(folder));

    // Here the file cannot even be created, as its folder is missing. The status is the same as
    // for a failed write, so errno is what tells the causes apart.
    EXPECT_EQ(CORVIDA_IMAGE_WRITE_ERROR,
              Corvida_saveFrame(&frame, (folder + "no/such/folder.raw").c_str(), CORVIDA_IMAGE_RAW));
    EXPECT_EQ(ENOENT, errno);
    // With the limit back, the same frame replaces the old file. The path ends in .png but the
    // bytes are raw: the format comes from the argument and not from the name.
    ASSERT_EQ(0, Corvida_saveFrame(&frame, path.c_str(), CORVIDA_IMAGE_RAW));
    EXPECT_EQ(bytes, readFileBytes(path));
    EXPECT_EQ(std::vector<std::string>{"frame.png"}, filesIn(folder));
}

// Colour previews by pixel layout: a uniform colour in each Bayer order (8
// and 12-bit samples) comes back as that colour at every pixel, edges
// included, only when the order is read right; 4:2:2 converts within
// rounding; a layout that does not describe the bytes gives the grey PNG.
TEST(ImageFile, ColourPngByPixelLayout)
{
    const std::string folder = scratchFolder("colour");
    const std::string path = folder + "colour.png";
    // Three different values, so that any two channels swapped by mistake give a mismatch.
    const uint8_t rgb[3] = {200, 100, 50};
    const uint32_t width = 6, height = 4;
    // The loop and the kOrders lookup rely on the four Bayer constants being consecutive and in
    // the same sequence as kOrders.
    for (uint32_t order = CORVIDA_LAYOUT_BAYER_RGGB; order <= CORVIDA_LAYOUT_BAYER_GBRG; ++order) {
        for (uint8_t sample_bytes : {1, 2}) {
            SCOPED_TRACE(std::string(corvida_layout_name(order)) + " " + std::to_string(sample_bytes));
            static const char* const kOrders[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
            Bytes bytes;
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    // The place in the 2 by 2 tile picks the letter: row parity times 2 plus
                    // column parity. For GRBG, x = 1, y = 0 gives index 1, an R site, and x = 0, y
                    // = 1 gives index 2, a B site.
                    const char c = kOrders[order - CORVIDA_LAYOUT_BAYER_RGGB][(y % 2) * 2 + x % 2];
                    // Two-byte samples use the 12-bit range: 200 * 16 = 3200, below 4096. The PNG
                    // must show 200 again, which needs the depth of 12 set below. Taking the top
                    // byte of a 16-bit sample would give 3200 >> 8 = 12.
                    const uint16_t v = rgb[c == 'R' ? 0 : c == 'G' ? 1 : 2] * (sample_bytes == 2 ? 16 : 1);
                    bytes.push_back(uint8_t(v));
                    if (sample_bytes == 2)
                        bytes.push_back(uint8_t(v >> 8));
                }
            }
            CorvidaOutData frame = frameOf(bytes, width, height, sample_bytes);
            frame.cfg.bits_per_pixel = sample_bytes == 2 ? 12 : 8;
            CorvidaPixelLayout layout;
            ASSERT_EQ(0, Corvida_describeLayout(&frame.cfg, order, &layout));
            ASSERT_EQ(0, Corvida_saveFrameLayout(&frame, &layout, path.c_str(), CORVIDA_IMAGE_PNG_COLOUR));
            DecodedImage png;
            ASSERT_TRUE(readPng(path, png));
            ASSERT_EQ(PNG_COLOR_TYPE_RGB, png.color_type);
            ASSERT_EQ(width * height * 3, png.samples.size());
            for (size_t i = 0; i < png.samples.size(); ++i)
                ASSERT_EQ(rgb[i % 3], png.samples[i]) << "sample " << i;
            // Every other format keeps the mosaic as it came.
            ASSERT_EQ(0, Corvida_saveFrameLayout(&frame, &layout, path.c_str(), CORVIDA_IMAGE_PNG));
            ASSERT_TRUE(readPng(path, png));
            EXPECT_EQ(PNG_COLOR_TYPE_GRAY, png.color_type);
        }
    }

    // 4:2:2 of the same colour (BT.601, limited range), both byte orders.
    const uint8_t luma = 123, cb = 92, cr = 175;
    for (uint32_t order : {CORVIDA_LAYOUT_YUYV, CORVIDA_LAYOUT_UYVY}) {
        SCOPED_TRACE(corvida_layout_name(order));
        Bytes bytes;
        // Each round adds four bytes for two pixels that share one cb and cr, so 24 pixels take 12
        // rounds and 48 bytes.
        for (uint32_t i = 0; i < width * height / 2; ++i) {
            const Bytes pair = order == CORVIDA_LAYOUT_YUYV ? Bytes{luma, cb, luma, cr} : Bytes{cb, luma, cr, luma};
            bytes.insert(bytes.end(), pair.begin(), pair.end());
        }
        // bytes_per_pixel stays 1 although 4:2:2 data has two bytes a pixel. The layout has to be
        // accepted for the 48 bytes really there.
        CorvidaOutData frame = frameOf(bytes, width, height, 1, CORVIDA_FORMAT_RAW16_A);
        CorvidaPixelLayout layout;
        ASSERT_EQ(0, Corvida_describeLayout(&frame.cfg, order, &layout));
        ASSERT_EQ(0, Corvida_saveFrameLayout(&frame, &layout, path.c_str(), CORVIDA_IMAGE_PNG_COLOUR));
        DecodedImage png;
        ASSERT_TRUE(readPng(path, png));
        ASSERT_EQ(width * height * 3, png.samples.size());
        for (size_t i = 0; i < png.samples.size(); ++i)
            ASSERT_NEAR(rgb[i % 3], png.samples[i], 3) << "sample " << i;
    }

    // A layout of other bytes than the frame's (a frame cut short): as
    // without a layout, here raw bytes.
    Bytes whole_bytes = pattern(width * height), short_bytes = pattern(width * height - 2);
    const CorvidaOutData whole = frameOf(whole_bytes, width, height, 1);
    CorvidaOutData cut = frameOf(short_bytes, width, height, 1);
    CorvidaPixelLayout layout;
    // Described from the whole frame and then used with both, so the cut frame meets a layout that
    // matches its geometry but not its size.
    ASSERT_EQ(0, Corvida_describeLayout(&whole.cfg, CORVIDA_LAYOUT_BAYER_RGGB, &layout));
    EXPECT_EQ(CORVIDA_IMAGE_PNG_COLOUR, Corvida_imageFormatForLayout(&whole, &layout, CORVIDA_IMAGE_PNG_COLOUR));
    EXPECT_EQ(CORVIDA_IMAGE_RAW, Corvida_imageFormatForLayout(&cut, &layout, CORVIDA_IMAGE_PNG_COLOUR));
    // Without a layout a colour request falls back to the grey PNG, because the whole frame does
    // have complete lines.
    EXPECT_EQ(CORVIDA_IMAGE_PNG, Corvida_imageFormatForLayout(&whole, nullptr, CORVIDA_IMAGE_PNG_COLOUR));
}

// Colour lines for streams and previews are the colour PNG's lines (one
// demosaic for both), 8- and 16-bit; a frame the layout does not describe,
// a JPEG frame or a line below the picture gives no line.
TEST(ImageFile, ColourLinesAreThoseOfTheColourPng)
{
    const std::string path = scratchFolder("colour-lines") + "colour.png";
    const uint32_t width = 6, height = 4;
    for (uint8_t sample_bytes : {1, 2}) {
        SCOPED_TRACE(sample_bytes);
        // Varying samples rather than one colour: with a uniform picture, a wrong line or a
        // different interpolation could still compare equal.
        Bytes bytes = pattern(width * height * sample_bytes);
        CorvidaOutData frame = frameOf(bytes, width, height, sample_bytes);
        frame.cfg.bits_per_pixel = sample_bytes == 2 ? 16 : 8;
        CorvidaPixelLayout layout;
        ASSERT_EQ(0, Corvida_describeLayout(&frame.cfg, CORVIDA_LAYOUT_BAYER_GRBG, &layout));
        ASSERT_EQ(0, Corvida_saveFrameLayout(&frame, &layout, path.c_str(), CORVIDA_IMAGE_PNG_COLOUR));
        DecodedImage png;
        ASSERT_TRUE(readPng(path, png));
        Bytes lines;
        // Each line is asked for by number with a fresh buffer of width * 3 = 18 bytes, then
        // joined in picture order for the comparison.
        for (uint32_t y = 0; y < height; ++y) {
            Bytes line(width * 3);
            ASSERT_EQ(0, Corvida_colourLine(&frame, &layout, y, line.data()));
            lines.insert(lines.end(), line.begin(), line.end());
        }
        // The PNG reader holds samples as 16-bit values, so the 8-bit line bytes are widened
        // before comparing.
        EXPECT_EQ(png.samples, std::vector<uint16_t>(lines.begin(), lines.end()));

        Bytes line(width * 3);
        // Lines are numbered from 0, so `height` is the first one below the picture. It has a
        // status of its own, unlike a layout that does not fit.
        EXPECT_EQ(CORVIDA_IMAGE_EMPTY_FRAME, Corvida_colourLine(&frame, &layout, height, line.data()));
        EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_colourLine(&frame, nullptr, 0, line.data()));
        // Shares the data with `frame` and differs by one sample in size. The full buffer is still
        // there, so the refusal has to come from comparing sizes.
        CorvidaOutData cut = frame;
        cut.cfg.image_size -= sample_bytes;
        EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_colourLine(&cut, &layout, 0, line.data()));
        CorvidaOutData jpeg = frame;
        jpeg.cfg.format_mode = CORVIDA_FORMAT_JPEG;
        EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_colourLine(&jpeg, &layout, 0, line.data()));
    }
}

// A pixel at full depth by layout: grey samples unscaled (8 and 12 bits in
// 16), the site colour of each Bayer order, both 4:2:2 orders; positions
// outside the picture and JPEG frames give no value.
TEST(ImageFile, PixelValuesAtFullDepth)
{
    const uint32_t width = 4, height = 2;
    Bytes grey8 = pattern(width * height);
    Bytes grey16;
    // The values run from 0x0ABC down to 0x0AB5. They fit 12 bits and need both bytes, so a
    // dropped or swapped byte changes the result.
    for (uint32_t i = 0; i < width * height; ++i) {
        const uint16_t v = static_cast<uint16_t>(0x0ABC - i);
        grey16.push_back(uint8_t(v));
        grey16.push_back(uint8_t(v >> 8));
    }
    // The tens digit names the component: 1x is luma, 2x is U, 3x is V. The eight pixels have
    // lumas 10 to 17, and each pair shares one U and one V. Pixel (3, 1) is the eighth, so it
    // reads 17, 23, 33. The second buffer holds the same picture in the other byte order.
    Bytes yuyv = {10, 20, 11, 30, 12, 21, 13, 31, 14, 22, 15, 32, 16, 23, 17, 33};
    Bytes uyvy = {20, 10, 30, 11, 21, 12, 31, 13, 22, 14, 32, 15, 23, 16, 33, 17};
    // `want` lists the channel count, the values, the channel names and the depth. Grey
    // expectations follow from y * 4 + x, so (3, 1) is sample 7. A depth of 0, as in the "gbrg 16
    // red" case, must come back as the full 16 bits of the two-byte sample.
    struct Case {
        const char* name;
        Bytes* bytes;
        uint8_t bytes_per_pixel;
        uint32_t format_mode, layout, bits, x, y;
        CorvidaPixelValue want;
    } cases[] = {
        {"grey 8", &grey8, 1, CORVIDA_FORMAT_RAW, CORVIDA_LAYOUT_GREY, 8, 3, 1, {1, {grey8[7]}, "", 8, 0}},
        {"grey 12 in 16", &grey16, 2, CORVIDA_FORMAT_RAW, CORVIDA_LAYOUT_GREY, 12, 2, 1, {1, {0x0ABC - 6}, "", 12, 0}},
        {"rggb blue", &grey8, 1, CORVIDA_FORMAT_RAW, CORVIDA_LAYOUT_BAYER_RGGB, 8, 1, 1, {1, {grey8[5]}, "B", 8, 0}},
        {"bggr red", &grey8, 1, CORVIDA_FORMAT_RAW, CORVIDA_LAYOUT_BAYER_BGGR, 8, 3, 1, {1, {grey8[7]}, "R", 8, 0}},
        {"grbg green", &grey8, 1, CORVIDA_FORMAT_RAW, CORVIDA_LAYOUT_BAYER_GRBG, 8, 0, 0, {1, {grey8[0]}, "G", 8, 0}},
        {"gbrg 16 red",
         &grey16,
         2,
         CORVIDA_FORMAT_RAW,
         CORVIDA_LAYOUT_BAYER_GBRG,
         0,
         0,
         1,
         {1, {0x0ABC - 4}, "R", 16, 0}},
        {"yuyv", &yuyv, 1, CORVIDA_FORMAT_RAW16_A, CORVIDA_LAYOUT_YUYV, 8, 3, 1, {3, {17, 23, 33}, "YUV", 8, 0}},
        {"uyvy", &uyvy, 1, CORVIDA_FORMAT_RAW16_A, CORVIDA_LAYOUT_UYVY, 8, 2, 0, {3, {12, 21, 31}, "YUV", 8, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorvidaOutData frame = frameOf(*c.bytes, width, height, c.bytes_per_pixel, c.format_mode);
        frame.cfg.bits_per_pixel = static_cast<uint8_t>(c.bits);
        CorvidaPixelLayout layout;
        ASSERT_EQ(0, Corvida_describeLayout(&frame.cfg, c.layout, &layout));
        CorvidaPixelValue got;
        ASSERT_EQ(0, Corvida_pixelValue(&frame, &layout, c.x, c.y, &got));
        EXPECT_EQ(c.want.channels, got.channels);
        // Just the channels in use are compared; this test demands nothing of the remaining
        // entries.
        for (uint32_t k = 0; k < c.want.channels; ++k)
            EXPECT_EQ(c.want.values[k], got.values[k]) << k;
        EXPECT_STREQ(c.want.names, got.names);
        EXPECT_EQ(c.want.bits, got.bits);

        // Width and height themselves are the first positions outside, so these two calls catch an
        // off-by-one in either bound.
        EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_pixelValue(&frame, &layout, width, 0, &got));
        EXPECT_EQ(USB_CAMERA_CONFIG_INVALID_ERROR, Corvida_pixelValue(&frame, &layout, 0, height, &got));
        // The layout and the bytes still fit each other; the format mode alone has to make the
        // call refuse.
        CorvidaOutData jpeg = frame;
        jpeg.cfg.format_mode = CORVIDA_FORMAT_JPEG;
        EXPECT_EQ(USB_CAMERA_PIXEL_LAYOUT_ERROR, Corvida_pixelValue(&jpeg, &layout, 0, 0, &got));
    }
}
