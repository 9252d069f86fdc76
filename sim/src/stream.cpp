/*
 * Produces the frames of a simulated camera and cuts them into the chunks a host reads.
 * StreamEngine::refill() works out from the elapsed time, or from a pending trigger, how many
 * frames are due, and calls produce() for each. That takes a picture from the recorded source, the
 * JPEG encoder, the scene or the byte patterns, wraps it with a trailing marker block or with
 * payload headers, and hands it to append(), which inserts the configured faults. The number of
 * the next frame ties these steps together: it selects the picture, the faults and the counter,
 * and moves on for lost and skipped frames too. Timed frames need set_running(true) first, while
 * triggers work without it.
 */
#include "stream.hpp"

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace corvida::sim {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kPayload = 16384;
constexpr size_t kHeader = 16;

bool listed(const std::vector<uint64_t>& frames, uint64_t n)
{
    return std::find(frames.begin(), frames.end(), n) != frames.end();
}

// A colour picture: horizontal and vertical ramps with a bar that moves with
// the frame number, all lifted by the brightness.
// The frame number and capture time a picture carries in its strip.
struct StripStamp {
    uint64_t index = 0;
    uint64_t clock = 0;
};

// Whether cell `c` of the strip is set (cell 0 always, 2..33 the index,
// 34.. the clock, most significant bit first).
bool strip_bit(uint32_t c, uint64_t index, uint64_t clock);

std::vector<uint8_t> encode_jpeg(const StreamConfig& s, uint32_t bar, uint8_t brightness,
                                 const StripStamp* stamp = nullptr)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &mem, &size);
    // libjpeg treats an empty image as an error, and its standard error handler ends the process,
    // so each side is at least 1.
    cinfo.image_width = std::max<uint32_t>(s.width, 1);
    cinfo.image_height = std::max<uint32_t>(s.height, 1);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(s.jpeg_quality, 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    uint32_t w = cinfo.image_width, h = cinfo.image_height;
    // Brightness saturates and does not wrap: 200 + 100 gives 255.
    auto lift = [&](uint32_t v) { return uint8_t(std::min<uint32_t>(v + brightness, 255)); };
    // Red and blue depend on the column only; each row differs in green.
    std::vector<uint8_t> row(size_t(w) * 3);
    uint32_t bar_width = std::max<uint32_t>(w / 16, 1);
    for (uint32_t x = 0; x < w; ++x) {
        // The bar is cut off at the right edge; it does not wrap round to column 0.
        bool on_bar = x >= bar && x < bar + bar_width;
        row[3 * x] = lift(on_bar ? 255 : x * 200 / w);
        row[3 * x + 2] = lift(on_bar ? 255 : 64);
    }
    // The strip, when asked for, in the top rows (white and black cells).
    const uint32_t cell = stamp ? scene_strip_cell(s) : 0;
    std::vector<uint8_t> strip_row;
    if (cell != 0) {
        strip_row.resize(size_t(w) * 3);
        // The cell number may run past the strip's last cell: at width 640 a cell is 6 columns and
        // x / cell reaches 106. strip_bit() gives black there.
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t v = strip_bit(x / cell, stamp->index, stamp->clock) ? 255 : 0;
            strip_row[3 * x] = strip_row[3 * x + 1] = strip_row[3 * x + 2] = v;
        }
    }
    while (cinfo.next_scanline < h) {
        // Eight scanlines fill one row of 8 x 8 luma blocks, so the picture below shares no luma
        // block with the strip.
        if (cell != 0 && cinfo.next_scanline < std::min<uint32_t>(8, h)) {
            JSAMPROW rows[1] = {strip_row.data()};
            jpeg_write_scanlines(&cinfo, rows, 1);
            continue;
        }
        uint8_t green = lift(cinfo.next_scanline * 200 / h);
        for (uint32_t x = 0; x < w; ++x)
            row[3 * x + 1] = green;
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The JPEG may have zero bytes before and after it, so the result need not begin with the
    // JPEG's own first byte. These bytes count towards the frame length.
    std::vector<uint8_t> out(s.jpeg_lead, 0);
    out.insert(out.end(), mem, mem + size);
    out.resize(out.size() + s.jpeg_trail, 0);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest() allocated this buffer and leaves it to the caller; jpeg_destroy_compress()
    // does not release it.
    free(mem);
    return out;
}

// Encoding is the costly part of a JPEG frame, and the picture repeats once
// the bar has crossed it, so encoded pictures are kept (a bounded number).
std::vector<uint8_t> jpeg_image(const StreamConfig& s, uint16_t number, uint8_t brightness)
{
    using Key = std::tuple<uint32_t, uint32_t, int, uint32_t, uint32_t, uint32_t, uint8_t>;
    static std::mutex mutex;
    static std::map<Key, std::vector<uint8_t>> cache;
    // The bar moves 8 columns a frame and starts again at the width: at 640 the pictures repeat
    // after 80 frames.
    uint32_t bar = (uint32_t(number) * 8) % std::max<uint32_t>(s.width, 1);
    // The key must hold everything encode_jpeg() reads when it has no stamp. A new setting that
    // changes the picture has to be added here, or a stale picture is returned.
    Key key{s.width, s.height, s.jpeg_quality, s.jpeg_lead, s.jpeg_trail, bar, brightness};
    // Held during encoding too, so a second thread wanting the same picture waits for it and does
    // not encode it again.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    // The whole cache is emptied at the limit. Callers hold copies, so no picture in use is lost.
    if (cache.size() >= 512)
        cache.clear();
    return cache.emplace(key, encode_jpeg(s, bar, brightness)).first->second;
}

} // namespace

Rgb colour_bar(uint32_t x, uint32_t width)
{
    static const Rgb kBars[4] = {{220, 30, 20}, {25, 210, 35}, {30, 40, 200}, {230, 230, 230}};
    // Columns left over by the division join the last bar: at width 642 a bar is 160 wide and
    // column 641 gives 4, held to 3. Widths below 4 would divide by zero and get the first bar
    // alone.
    const uint32_t bar = width < 4 ? 0 : std::min<uint32_t>(x / (width / 4), 3);
    return kBars[bar];
}

// Integer Rec. 601 luma, where the 500 rounds to nearest: (220, 30, 20) sums to 85670 and gives
// 86.
uint8_t bar_luma(Rgb c) { return uint8_t((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000); }

namespace {

uint8_t clamp_byte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// The colour-bar picture of `s.pattern` in n bytes (n follows the format
// mode: one or two bytes per sample).
std::vector<uint8_t> bar_image(const StreamConfig& s, uint32_t n)
{
    using P = StreamConfig::Pattern;
    std::vector<uint8_t> image(n, 0);
    const uint32_t w = s.width, h = s.height;
    const bool pair = s.pattern == P::PairSideBySide || s.pattern == P::PairStacked;
    const bool packed = s.pattern == P::YUYV || s.pattern == P::UYVY;
    const uint64_t pixels = uint64_t(w) * h * (pair ? 2 : 1);
    // The sample size comes from the byte count: 640 x 480 in 614400 bytes means two bytes each. A
    // pair has twice the pixels, so the same count means one byte there. The packed formats place
    // every byte themselves and so count as one.
    const uint32_t sample = packed || pixels == 0 || n / pixels < 2 ? 1 : 2;
    // Samples beyond n are dropped, so a frame of a shortened length is simply cut off.
    auto put = [&](uint64_t index, uint8_t value) {
        if (sample == 1) {
            if (index < n)
                image[index] = value;
        } else if (index * 2 + 1 < n) {
            // An 8-bit value becomes the top of a 12-bit one, low byte first: 255 turns into 4080,
            // stored as F0 0F.
            const uint16_t v = uint16_t(value * 16);
            image[index * 2] = uint8_t(v);
            image[index * 2 + 1] = uint8_t(v >> 8);
        }
    };
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb c = colour_bar(x, w);
            const uint64_t at = uint64_t(y) * w + x;
            switch (s.pattern) {
            case P::BayerRGGB:
            case P::BayerBGGR:
            case P::BayerGRBG:
            case P::BayerGBRG: {
                // Colour of each of the four positions of a 2 x 2 cell, in
                // the order of the layout's name.
                static const char* const kOrders[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
                // Relies on the four Bayer enumerators being consecutive and in the order of this
                // table.
                const char* order = kOrders[int(s.pattern) - int(P::BayerRGGB)];
                const char which = order[(y % 2) * 2 + x % 2];
                put(at, which == 'R' ? c.r : which == 'G' ? c.g : c.b);
                break;
            }
            case P::YUYV:
            case P::UYVY: {
                // Integer BT.601 conversion to limited range. For the (230, 230, 230) bar Y is
                // 50728 / 256 + 16 = 214, and both chroma values come to 128.
                const int y8 = (66 * c.r + 129 * c.g + 25 * c.b + 128) / 256 + 16;
                const int u8 = (-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256 + 128;
                const int v8 = (112 * c.r - 94 * c.g - 18 * c.b + 128) / 256 + 128;
                const bool yuyv = s.pattern == P::YUYV;
                put(at * 2 + (yuyv ? 0 : 1), clamp_byte(y8));
                // Two pixels share one U and one V: the even column supplies U and the odd one V,
                // each from its own colour without averaging.
                put(at * 2 + (yuyv ? 1 : 0), clamp_byte(x % 2 == 0 ? u8 : v8));
                break;
            }
            case P::PairSideBySide:
                put(uint64_t(y) * w * 2 + x, bar_luma(c));
                // The second picture has its bars in reverse order, so the two halves can be told
                // apart.
                put(uint64_t(y) * w * 2 + w + x, bar_luma(colour_bar(w - 1 - x, w)));
                break;
            case P::PairStacked:
                put(at, bar_luma(c));
                put(uint64_t(w) * h + at, bar_luma(colour_bar(w - 1 - x, w)));
                break;
            default:
                put(at, bar_luma(c));
                break;
            }
        }
    }
    return image;
}

} // namespace

uint8_t pattern_byte(uint16_t number, uint32_t offset, uint8_t brightness)
{
    // The sum is taken modulo 256. The terms for the higher offset bytes make each 256-byte block
    // start at another value (offset 256 gives 3 for frame 0), so a lost block shifts what
    // follows, which a plain ramp would hide.
    return uint8_t(offset + 3 * (offset >> 8) + 5 * (offset >> 16) + 17u * number + brightness);
}

uint32_t frame_length(const StreamConfig& s, uint16_t number, uint8_t brightness)
{
    uint32_t pixels = s.width * s.height;
    switch (s.format_mode) {
    case 1:
    case 2:
        return pixels * 2;
    case 3:
        // A JPEG's length is known only once it is encoded, so this call may encode; the picture
        // is kept for the frame_image() call that follows.
        return uint32_t(jpeg_image(s, number, brightness).size());
    case 5:
    case 6:
        return pixels * s.bytes_per_pixel * 2;
    default:
        return pixels * s.bytes_per_pixel;
    }
}

std::vector<uint8_t> frame_image(const StreamConfig& s, uint16_t number, uint8_t brightness,
                                 std::optional<uint32_t> length)
{
    std::vector<uint8_t> image;
    uint32_t n = length ? *length : frame_length(s, number, brightness);
    if (s.format_mode == 3) {
        image = jpeg_image(s, number, brightness);
        size_t have = image.size();
        // A length other than the JPEG's own cuts it short or lengthens it, and the added bytes
        // continue the byte pattern at their offsets.
        image.resize(n);
        for (size_t i = have; i < n; ++i)
            image[i] = pattern_byte(number, uint32_t(i), brightness);
        return image;
    }
    if (s.pattern != StreamConfig::Pattern::Ramp)
        return bar_image(s, n);
    // pattern_byte() a block of 256 bytes at a time: within a block only the
    // low byte of the offset changes.
    static const auto ramp = [] {
        // Holds 0..255 twice, so 256 bytes can be copied from any start value: from 200 they run
        // 200..255, then 0..199.
        std::array<uint8_t, 512> r{};
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = uint8_t(i);
        return r;
    }();
    image.resize(n);
    for (uint32_t block = 0; uint64_t(block) * 256 < n; ++block) {
        uint8_t base = pattern_byte(number, block * 256, brightness);
        size_t count = std::min<uint32_t>(256, n - block * 256);
        std::memcpy(image.data() + size_t(block) * 256, ramp.data() + base, count);
    }
    return image;
}

namespace {

// One set cell, one clear cell, 32 for the index and 64 for the clock.
constexpr uint32_t kStripCells = 98;

// Cell 33 is the index's lowest bit, cell 34 the clock's highest and cell 97 its lowest. Only the
// low 32 bits of the index fit. Cell 1 and the cells past the end are clear, and
// read_scene_strip() checks cell 1.
bool strip_bit(uint32_t c, uint64_t index, uint64_t clock)
{
    if (c == 0)
        return true;
    if (c >= 2 && c < 34)
        return (uint32_t(index) >> (33 - c)) & 1;
    if (c >= 34 && c < kStripCells)
        return (clock >> (97 - c)) & 1;
    return false;
}

// Bytes per sample of the scene's frames.
uint32_t scene_sample_bytes(const StreamConfig& s)
{
    const uint64_t pixels = uint64_t(s.width) * s.height;
    return pixels != 0 && frame_length(s) / pixels >= 2 ? 2 : 1;
}

// The colour a Bayer layout puts at (x, y), or 0 for grey.
char scene_channel(StreamConfig::Pattern layout, uint32_t x, uint32_t y)
{
    using P = StreamConfig::Pattern;
    static const char* const kOrders[] = {"RGGB", "BGGR", "GRBG", "GBRG"};
    if (layout < P::BayerRGGB || layout > P::BayerGBRG)
        return 0;
    return kOrders[int(layout) - int(P::BayerRGGB)][(y % 2) * 2 + x % 2];
}

} // namespace

uint32_t scene_full_scale(const StreamConfig& s)
{
    if (scene_sample_bytes(s) == 1)
        return 255;
    // Zero bits stands for the full 16. Ten bits give 1023, while one-byte samples use 255
    // whatever is configured.
    const uint32_t bits = s.scene_config.bits == 0 ? 16 : std::clamp<uint32_t>(s.scene_config.bits, 1, 16);
    return (1u << bits) - 1;
}

uint32_t scene_strip_cell(const StreamConfig& s)
{
    // Zero means there is no room for a strip. Otherwise the cells fit the width: at 640 each is 6
    // columns and the strip takes 588.
    return s.width < kStripCells ? 0 : std::max<uint32_t>(1, s.width / 100);
}

std::vector<uint8_t> scene_image(const StreamConfig& s, uint64_t index, double level, uint64_t clock,
                                 uint32_t test_pattern)
{
    using P = StreamConfig::Pattern;
    const uint32_t w = s.width, h = s.height;
    const uint32_t n = frame_length(s);
    StreamConfig layout = s;
    layout.scene = false;
    // The scene draws its own picture, so the byte ramp is replaced by plain grey; only test
    // pattern 2 brings it back.
    if (layout.pattern == P::Ramp)
        layout.pattern = P::Grey;
    if (test_pattern == 1)
        return bar_image(layout, n);
    if (test_pattern == 2) {
        layout.pattern = P::Ramp;
        return frame_image(layout, frame_counter(s, index), 0, n);
    }
    const uint32_t bytes = scene_sample_bytes(s);
    const uint32_t full = scene_full_scale(s);
    std::vector<uint8_t> image(n, 0);
    auto put = [&](uint64_t at, uint32_t v) {
        if (bytes == 1) {
            if (at < n)
                image[at] = uint8_t(v);
        } else if (at * 2 + 1 < n) {
            image[at * 2] = uint8_t(v);
            image[at * 2 + 1] = uint8_t(v >> 8);
        }
    };
    // A value (fraction of full scale at level 1) as a sample.
    auto sample = [&](double v) {
        const double x = v * level * full;
        // The limits are tested before the conversion, since a double outside the range of
        // uint32_t has no defined result. Too much light therefore clips at full scale.
        return x >= full ? full : x <= 0 ? 0u : uint32_t(x + 0.5);
    };
    if (test_pattern == 3) {
        for (uint64_t at = 0; at < uint64_t(w) * h; ++at)
            put(at, full / 2);
        return image;
    }
    // At height 480 the ramp fills rows 0 to 359 and the bars the rest, with an 80-pixel square on
    // rows 120 to 199.
    const uint32_t bars_top = h >= 4 ? h * 3 / 4 : h;
    const uint32_t side = std::max<uint32_t>(1, h / 6);
    const uint32_t object_top = h / 4;
    // The square moves 4 columns a frame and stays wholly inside the picture: at width 640 and
    // side 80 it starts over after 140 frames. A picture no wider than the square keeps it at
    // column 0.
    const uint32_t object_x = w > side ? uint32_t((index * 4) % (w - side)) : 0;
    const uint32_t object_value = sample(0.6);
    for (uint32_t y = 0; y < h; ++y) {
        const uint64_t row = uint64_t(y) * w;
        if (y < bars_top) {
            // At level 1 the background runs from 5% to 40% of full scale, which leaves the 60%
            // square brighter than all of it.
            const uint32_t v = sample(0.05 + 0.35 * double(y) / std::max<uint32_t>(1, bars_top - 1));
            for (uint32_t x = 0; x < w; ++x)
                put(row + x, v);
            if (y >= object_top && y < object_top + side)
                for (uint32_t x = object_x; x < std::min(w, object_x + side); ++x)
                    put(row + x, object_value);
            continue;
        }
        for (uint32_t x = 0; x < w; ++x) {
            const Rgb c = colour_bar(x, w);
            const char which = scene_channel(layout.pattern, x, y);
            // Under a Bayer layout a pixel gets only the colour its filter passes; otherwise it
            // gets the luma.
            const uint8_t part = which == 'R' ? c.r : which == 'G' ? c.g : which == 'B' ? c.b : bar_luma(c);
            put(row + x, sample(0.5 * part / 255.0));
        }
    }
    // Drawn last and at full scale whatever the light level, so the strip stays readable in a dark
    // or clipped scene.
    const uint32_t cell = s.scene_config.strip ? scene_strip_cell(s) : 0;
    if (cell != 0) {
        for (uint32_t y = 0; y < std::min<uint32_t>(8, h); ++y) {
            const uint64_t row = uint64_t(y) * w;
            for (uint32_t x = 0; x < w; ++x)
                put(row + x, strip_bit(x / cell, index, clock) ? full : 0);
        }
    }
    return image;
}

// Reverses the strip drawing. On false, index and clock are left as they were.
bool read_scene_strip(const StreamConfig& s, const std::vector<uint8_t>& image, uint32_t& index, uint64_t& clock)
{
    const uint32_t cell = scene_strip_cell(s);
    const uint32_t bytes = scene_sample_bytes(s);
    const uint32_t full = scene_full_scale(s);
    const uint32_t rows = std::min<uint32_t>(8, s.height);
    // Only the strip's rows must be there, so a frame cut off further down can still be read.
    if (cell == 0 || rows == 0 || image.size() < size_t(s.width) * rows * bytes)
        return false;
    // Each cell is read at its middle, on the middle row of the strip.
    auto bit = [&](uint32_t c) {
        // At width 640, cell 2 is read at row 4, column 2 * 6 + 3 = 15, away from the edges of its
        // neighbours.
        const size_t at = size_t(rows / 2) * s.width + size_t(c) * cell + cell / 2;
        const uint32_t v = bytes == 1 ? image[at] : uint32_t(image[at * 2] | image[at * 2 + 1] << 8);
        return v > full / 2;
    };
    // A set cell followed by a clear one marks a strip; an evenly black or white picture fails
    // here.
    if (!bit(0) || bit(1))
        return false;
    index = 0;
    clock = 0;
    for (uint32_t c = 2; c < 34; ++c)
        index = index << 1 | uint32_t(bit(c));
    for (uint32_t c = 34; c < kStripCells; ++c)
        clock = clock << 1 | uint64_t(bit(c));
    return true;
}

uint16_t frame_counter(const StreamConfig& s, uint64_t n)
{
    uint64_t counter = s.first_counter + n;
    // Jumps add up, each counting from its own frame onwards. A negative one works through
    // unsigned wrap-around, and the result is cut to 16 bits, so 65535 is followed by 0.
    for (const auto& [frame, jump] : s.counter_jumps)
        if (frame <= n)
            counter += uint64_t(int64_t(jump));
    return uint16_t(counter);
}

StreamEngine::StreamEngine(const StreamConfig& config, bool header_format)
    : config_(config), header_(header_format), fid_(uint8_t(config.first_fid & 1))
{
}

void StreamEngine::set_running(bool running, SteadyTime now)
{
    // Starting a running stream again changes nothing. A new start resets the time base but not
    // next_, so frame numbers go on.
    if (running && !running_) {
        start_ = now;
        if (config_.sensor_runs_free && config_.fps > 0) {
            // The first frame is the sensor's next one after the start.
            const double period = 1.0 / (config_.fps * clock_rate_);
            // One origin for all engines of the process, so their sensors share a phase. With a
            // period of 0.1 s and a start 0.234 s after the origin, the first frame comes at 0.3
            // s.
            static const SteadyTime power_on = std::chrono::steady_clock::now();
            const double since = std::chrono::duration<double>(now - power_on).count();
            const auto first = std::chrono::duration<double>(std::ceil(since / period) * period);
            start_ = power_on + std::chrono::duration_cast<SteadyTime::duration>(first);
        }
        // Counts the frames since the start that are already made or lost; refill() handles only
        // those due beyond it.
        due_base_ = 0;
        source_start_ = next_;
    }
    running_ = running;
}

void StreamEngine::reset(std::deque<Chunk>& out)
{
    // Bytes a test queued by hand are its own script; only a board that
    // makes its own frames throws away what it had ready.
    if (config_.generate)
        out.clear();
    triggers_.clear();
}

void StreamEngine::refill(std::deque<Chunk>& out, SteadyTime now, uint64_t clock, const SensorInputs& sensor)
{
    // Triggers that arrive while the board hangs are discarded, not saved for later.
    if (hung_ || !config_.generate) {
        triggers_.clear();
        return;
    }
    // A trigger makes one frame per call, running or not, stamped with the clock value that was
    // queued.
    if (!triggers_.empty()) {
        const uint64_t stamp = triggers_.front();
        triggers_.pop_front();
        produce(out, stamp, sensor);
        return;
    }
    if (!running_)
        return;
    uint64_t position;
    if (config_.source && !source_frame(next_, position))
        return; // the source has ended
    if (config_.frame_limit != 0 && next_ >= config_.frame_limit)
        return;
    bool timed = config_.source && config_.source_timed;
    // With no rate to keep, a frame is made whenever the queue is empty, so the reader sets the
    // pace.
    if (config_.fps <= 0 && !timed) {
        if (out.empty())
            produce(out, clock, sensor);
        return;
    }
    // Frames due since the start, the first at once, a burst back to back.
    double elapsed = std::chrono::duration<double>(now - start_).count() * clock_rate_;
    if (elapsed < 0)
        return; // a free-running sensor's first frame is not due yet
    // At 30 frames a second and 0.05 s, 1.5 rounds down to 1 and the first frame makes it 2; a
    // burst of 3 raises that to 5.
    uint64_t due = timed ? source_due(elapsed) : uint64_t(std::floor(elapsed * config_.fps)) + 1 + config_.burst_frames;
    if (due <= due_base_)
        return;
    uint64_t count = due - due_base_;
    // Frames past the limit are never made, so never lost either.
    if (config_.frame_limit != 0)
        count = std::min(count, config_.frame_limit - next_);
    uint32_t keep = std::max<uint32_t>(config_.fifo_frames, 1);
    if (count > keep) {
        // The board's FIFO holds `keep` frames; the older ones were lost.
        uint64_t lost = count - keep;
        // Lost frames still use up their numbers: with 5 due and room for 2, next_ moves on by 3
        // and the host sees the gap.
        dropped_ += lost;
        next_ += lost;
        // The bit flips once per frame, so an even number of losses cancels out.
        if (header_ && (lost & 1))
            fid_ ^= 1;
        count = keep;
    }
    due_base_ = due;
    if (config_.frame_limit != 0)
        count = next_ >= config_.frame_limit ? 0 : std::min(count, config_.frame_limit - next_);
    for (uint64_t i = 0; i < count; ++i) {
        // Each frame carries the board clock of its own capture, not that of
        // this refill: a host that reads late gets a backlog of frames
        // stamped a frame period apart, as a real board's.
        uint64_t stamp = clock;
        // Frames of a timed source keep the clock of this refill.
        if (!timed) {
            const uint64_t index = due - count + i; // frames due before this one
            // At 10 frames a second, 0.35 s after the start, frames 0 to 3 were due at 0, 0.1, 0.2
            // and 0.3 s. The last is 0.05 s late and is stamped 500000 ticks back. Burst frames
            // were all due at 0.
            const double due_at = index > config_.burst_frames ? double(index - config_.burst_frames) / config_.fps : 0;
            const double late_ticks = std::max(0.0, elapsed - due_at) * 1e7;
            // A frame due before the clock began gets 0; the subtraction must not wrap.
            stamp = clock - std::min<uint64_t>(clock, uint64_t(std::llround(late_ticks)));
        }
        produce(out, stamp, sensor);
    }
}

bool StreamEngine::source_frame(uint64_t n, uint64_t& position) const
{
    uint64_t frames = config_.source->frame_count();
    // On false, position is not set. Testing for an empty source first also keeps the modulo below
    // from dividing by zero.
    if (frames == 0 || (n >= frames && !config_.loop))
        return false;
    position = n % frames;
    return true;
}

uint64_t StreamEngine::source_due(double elapsed) const
{
    // The k-th frame since the start comes when its time after the start
    // frame's has passed; a looping source goes on from its first frame one
    // frame time (1/30 s) after its last.
    const FrameSource& src = *config_.source;
    uint64_t frames = src.frame_count();
    // Needs at least one frame, which refill() has checked through source_frame(). Frames at 0,
    // 0.1 and 0.2 s make a lap of about 0.233 s.
    double lap = src.seconds(frames - 1) + 1.0 / 30;
    double base = src.seconds(source_start_ % frames) + double(source_start_ / frames) * lap;
    auto time_of = [&](uint64_t k) {
        uint64_t n = source_start_ + k;
        return src.seconds(n % frames) + double(n / frames) * lap - base;
    };
    // The search resumes from the last result, so each call steps only over newly due frames. The
    // start frame is due at once, hence at least 1.
    uint64_t due = std::max<uint64_t>(due_base_, 1);
    while ((config_.loop || source_start_ + due < frames) && time_of(due) <= elapsed)
        ++due;
    return due;
}

// Appends `chunk`, first splitting out the faults that fall inside it.
void StreamEngine::append(std::deque<Chunk>& out, Chunk chunk, uint64_t& offset)
{
    // Offsets count every byte sent for the frame, headers, padding and marker included.
    uint64_t begin = offset, end = offset + chunk.bytes.size();
    std::vector<std::pair<uint64_t, StreamFault::Kind>> here;
    // A fault on the border of two chunks belongs to the later one; only the frame's last chunk
    // also takes a fault at its very end. The comparison needs next_ to still be this frame's
    // number.
    for (const StreamFault& f : config_.faults)
        if (f.frame == next_ && f.offset >= begin && (f.offset < end || (chunk.frame_end && f.offset == end)))
            here.emplace_back(f.offset, f.kind);
    std::sort(here.begin(), here.end(), [](auto& a, auto& b) { return a.first < b.first; });
    uint64_t pos = begin;
    for (const auto& [at, kind] : here) {
        // A fault 100 bytes into a 512-byte chunk gives a chunk of 100, the fault, then one of
        // 412. The end flags stay with the remainder, which is queued even when it is empty.
        if (at > pos) {
            Chunk part;
            part.bytes.assign(chunk.bytes.begin() + long(pos - begin), chunk.bytes.begin() + long(at - begin));
            out.push_back(std::move(part));
            pos = at;
        }
        Chunk fault;
        fault.fault = kind;
        out.push_back(std::move(fault));
    }
    if (pos > begin)
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + long(pos - begin));
    out.push_back(std::move(chunk));
    offset = end;
}

double StreamEngine::scene_level(uint64_t n, const SensorInputs& sensor)
{
    const StreamConfig::SceneConfig& c = config_.scene_config;
    const double exposure = sensor.exposure ? *sensor.exposure / std::max(c.exposure_unit, 1e-9) : 1.0;
    const double gain = sensor.gain ? *sensor.gain / std::max(c.gain_unit, 1e-9) : 1.0;
    // Call this once per frame, as each call adds to the history. The oldest entry is the one
    // applied: with a delay of 2, a frame uses the settings seen at the frame before it. Until the
    // history fills, the first settings hold.
    controls_.push_back(exposure * gain);
    while (controls_.size() > std::max<uint32_t>(c.control_delay, 1))
        controls_.pop_front();
    double light = c.illumination;
    // Steps multiply: factors of 0.5 at frames 10 and 20 leave a quarter of the light at frame 25.
    for (const auto& [frame, factor] : c.illumination_steps)
        if (frame <= n)
            light *= factor;
    return controls_.front() * light;
}

void StreamEngine::produce(std::deque<Chunk>& out, uint64_t clock, const SensorInputs& sensor)
{
    const uint8_t brightness = sensor.brightness;
    // A skipped frame uses up its number and its toggle like a sent one, so the host can notice
    // the gap.
    while (listed(config_.skipped_frames, next_)) {
        next_++;
        dropped_++;
        if (header_)
            fid_ ^= 1;
    }
    if (config_.frame_limit != 0 && next_ >= config_.frame_limit)
        return;
    uint64_t n = next_;
    uint16_t number = frame_counter(config_, n);
    std::vector<uint8_t> image;
    uint64_t position;
    if (config_.source && source_frame(n, position)) {
        image = config_.source->image(position);
        // A counter recorded with the source frame replaces the computed one.
        if (auto counter = config_.source->counter(position))
            number = *counter;
    } else {
        int64_t length = int64_t(frame_length(config_, number, brightness));
        auto delta = config_.length_delta.find(n);
        if (delta != config_.length_delta.end())
            length = std::max<int64_t>(0, length + delta->second);
        if (config_.format_mode == 3 && config_.scene_config.strip) {
            // A picture of its own per frame (not one of the kept ones): it
            // carries this frame's number and capture time.
            const StripStamp stamp{n, clock};
            image =
                encode_jpeg(config_, (uint32_t(number) * 8) % std::max<uint32_t>(config_.width, 1), brightness, &stamp);
            // The length above was measured on the picture without a strip, so the change is
            // applied to this picture's own size.
            if (delta != config_.length_delta.end())
                image.resize(size_t(std::max<int64_t>(0, int64_t(image.size()) + delta->second)), 0);
        } else if (config_.scene && config_.format_mode != 3) {
            scene_level_ = scene_level(n, sensor);
            // For scene frames the brightness control selects the test pattern.
            image = scene_image(config_, n, scene_level_, clock, brightness);
            image.resize(size_t(length), 0);
        } else {
            image = frame_image(config_, number, brightness, uint32_t(length));
        }
    }
    uint64_t offset = 0;

    if (!header_) {
        Chunk data;
        data.bytes = std::move(image);
        // 1000 bytes leave 488 in the last block and are padded to 1024. An exact multiple of the
        // block size gives 0.
        size_t valid = data.bytes.size() % kBlock;
        data.bytes.resize((data.bytes.size() + kBlock - 1) / kBlock * kBlock, 0);
        Chunk marker;
        marker.bytes.assign(kBlock, 0);
        uint8_t* m = marker.bytes.data();
        for (int i = 0; i < 9; ++i)
            m[i] = uint8_t(i + 1);
        m[9] = 0xAA;
        m[11] = listed(config_.flagged_frames, n) ? 1 : 0;
        // The counter is stored high byte first, but the clock below low byte first.
        m[14] = uint8_t(number >> 8);
        m[15] = uint8_t(number);
        for (int i = 0; i < 8; ++i)
            m[16 + i] = uint8_t(clock >> (8 * i));
        // A configured value replaces the true count, so the marker can disagree with the data
        // sent.
        auto b = config_.last_block_valid.find(n);
        uint16_t last = b != config_.last_block_valid.end() ? b->second : uint16_t(valid);
        m[510] = uint8_t(last >> 8);
        m[511] = uint8_t(last);
        // The marker closes the frame, so a fault at the frame's total length comes after it.
        marker.frame_end = true;
        if (!data.bytes.empty())
            append(out, std::move(data), offset);
        append(out, std::move(marker), offset);
    } else {
        size_t pos = 0;
        int index = 0;
        bool eof = !listed(config_.missing_eof, n);
        // The body runs at least once, so an empty picture still sends one payload with only a
        // header.
        do {
            // A payload carries up to 16368 image bytes: 20000 go out as 16368 and 3632.
            size_t take = std::min(kPayload - kHeader, image.size() - pos);
            bool last = pos + take == image.size();
            Chunk p;
            p.bytes.assign(kHeader, 0);
            bool bad = std::find(config_.bad_header.begin(), config_.bad_header.end(), std::make_pair(n, index)) !=
                       config_.bad_header.end();
            // The image starts at byte 16 although this length byte says 12; the bytes between
            // stay zero.
            p.bytes[0] = bad ? 0x0B : 12;
            p.bytes[1] = uint8_t(fid_ | (last && eof ? 2 : 0));
            if (config_.header_pts) {
                const double frame_time = 1e7 / (config_.fps > 0 ? config_.fps : 30);
                // Counted from the frame number and not the clock, so late refills do not disturb
                // it: at 25 frames a second frame 2 has 800000. It wraps at 32 bits.
                const uint32_t pts = uint32_t(uint64_t(std::llround(double(n) * frame_time)));
                p.bytes[1] |= 4;
                for (int i = 0; i < 4; ++i)
                    p.bytes[size_t(2 + i)] = uint8_t(pts >> (8 * i));
            }
            p.bytes.insert(p.bytes.end(), image.begin() + long(pos), image.begin() + long(pos + take));
            // Only a payload shorter than the maximum sets this, so a picture that exactly fills
            // its last payload has frame_end without end.
            p.end = p.bytes.size() < kPayload;
            p.frame_end = last;
            append(out, std::move(p), offset);
            pos += take;
            index++;
        } while (pos < image.size());
        // Flipped only after the last payload, since all payloads of a frame must carry the same
        // value.
        fid_ ^= 1;
    }
    // Advanced only now, because append() matches faults against it.
    next_++;
    produced_++;
}

} // namespace corvida::sim
