/*
 * Turns a recording on disk into the configuration of a virtual board that plays it back.
 * load_replay() opens the recording, copies the board's identity and the first frame's geometry
 * into the BoardConfig, and installs a RecordingSource as the stream's frame source. That source
 * owns the recording handle and reads images, counters and times from it on demand, so the
 * recording stays open as long as the configuration or a copy shares the source.
 */
#include "corvida_sim/replay.hpp"

#include "corvida/record.h"

#include <cstdlib>

namespace corvida::sim {

namespace {

class RecordingSource : public FrameSource {
  public:
    explicit RecordingSource(CorvidaRecording* rec) : rec_(rec)
    {
        CorvidaRecordingSummary s = {};
        s.size = sizeof s;
        Corvida_recordingSummary(rec, &s);
        frames_ = s.frames;
        if (frames_) {
            CorvidaRecordingFrame f;
            Corvida_recordingFrame(rec_, 0, &f);
            first_ns_ = f.host_time_ns;
        }
    }
    ~RecordingSource() override { Corvida_recordingClose(rec_); }
    RecordingSource(const RecordingSource&) = delete;
    RecordingSource& operator=(const RecordingSource&) = delete;

    uint64_t frame_count() const override { return frames_; }
    // A frame that cannot be looked up or read gives an empty image, never a partly filled one.
    std::vector<uint8_t> image(uint64_t n) const override
    {
        CorvidaRecordingFrame f;
        std::vector<uint8_t> bytes;
        if (Corvida_recordingFrame(rec_, n, &f) != USB_CAMERA_OK)
            return bytes;
        bytes.resize(f.image_size);
        if (Corvida_recordingReadFrame(rec_, n, bytes.data(), bytes.size()) != USB_CAMERA_OK)
            bytes.clear();
        return bytes;
    }
    std::optional<uint16_t> counter(uint64_t n) const override
    {
        CorvidaRecordingFrame f;
        if (Corvida_recordingFrame(rec_, n, &f) != USB_CAMERA_OK || !f.has_counter)
            return std::nullopt;
        return uint16_t(f.counter);
    }
    // Time is relative to frame 0, so the first frame is at 0 s; one recorded 33,000,000 ns later
    // is at 0.033 s.
    double seconds(uint64_t n) const override
    {
        CorvidaRecordingFrame f;
        if (Corvida_recordingFrame(rec_, n, &f) != USB_CAMERA_OK)
            return 0;
        return double(f.host_time_ns - first_ns_) / 1e9;
    }

  private:
    CorvidaRecording* rec_;
    uint64_t frames_ = 0;
    int64_t first_ns_ = 0;
};

// A missing key reads as an empty string, which number() rejects. The value comes with a length,
// so it is copied by size and not up to a terminator.
std::string text(CorvidaRecording* rec, const char* key)
{
    const uint8_t* value = nullptr;
    uint32_t size = 0;
    if (Corvida_recordingInfo(rec, key, &value, &size) != USB_CAMERA_OK)
        return std::string();
    return std::string(reinterpret_cast<const char*>(value), size);
}

bool number(const std::string& t, unsigned long& out)
{
    if (t.empty())
        return false;
    char* end = nullptr;
    // Base 0 accepts decimal and prefixed hex, so "0x52CB" gives 21195. Trailing text makes the
    // result false, but `out` has been written by then; only empty input leaves it untouched.
    out = std::strtoul(t.c_str(), &end, 0);
    return *end == 0;
}

} // namespace

bool load_replay(const std::string& path, BoardConfig& board, std::string& error)
{
    CorvidaRecording* rec = nullptr;
    char message[256] = "";
    if (Corvida_recordingOpen(&rec, path.c_str(), 0, message, sizeof message) != USB_CAMERA_OK) {
        error = path + ": " + message;
        return false;
    }
    // From here on the source closes the recording, on the error return as well. `rec` stays
    // usable below because `source` outlives those calls.
    auto source = std::make_shared<RecordingSource>(rec);
    if (source->frame_count() == 0) {
        error = path + ": the recording holds no frames";
        return false;
    }
    unsigned long v;
    std::string format = text(rec, "stream.format");
    bool header = format == "header";
    // A recording without this key keeps the 2, since number() does not write on empty text.
    unsigned long usb_type = 2;
    number(text(rec, "board.usb_type"), usb_type);
    if (number(text(rec, "board.vendor_id"), v))
        board.vendor_id = uint16_t(v);
    if (number(text(rec, "board.product_id"), v))
        board.product_id = uint16_t(v);
    else if (usb_type == 3 || usb_type == 4)
        board.product_id = header ? 0x03F1 : 0x03F2;
    else
        board.product_id = 0x52CB;
    if (number(text(rec, "board.release"), v))
        board.release = uint16_t(v);
    std::string link = text(rec, "board.link");
    // An explicit link wins over the board type: "high" with type 3 gives High. Type 3 alone
    // implies Super only when no link was recorded.
    board.speed = link == "super" || (link.empty() && usb_type == 3) ? LinkSpeed::Super : LinkSpeed::High;
    std::string firmware = text(rec, "board.firmware");
    size_t dot = firmware.find('.');
    // "2.13" gives major 2 and minor 13; without a dot the board keeps the version it had.
    if (dot != std::string::npos) {
        board.firmware_major = uint8_t(std::atoi(firmware.c_str()));
        board.firmware_minor = uint8_t(std::atoi(firmware.c_str() + dot + 1));
    }
    if (number(text(rec, "board.cpld_version"), v))
        board.cpld_version = uint8_t(v);
    std::string serial = text(rec, "board.serial");
    if (!serial.empty())
        board.serial = serial;

    CorvidaRecordingFrame first;
    Corvida_recordingFrame(rec, 0, &first);
    StreamConfig& s = board.stream;
    s.generate = true;
    s.format = header ? StreamConfig::Format::Header : StreamConfig::Format::Marker;
    s.width = first.width;
    s.height = first.height;
    s.bytes_per_pixel = first.bytes_per_pixel ? first.bytes_per_pixel : 1;
    s.format_mode = first.format_mode;
    // The recorded counters carry on as recorded, gaps included.
    if (first.has_counter)
        s.first_counter = uint16_t(first.counter);
    s.source = source;
    return true;
}

} // namespace corvida::sim
