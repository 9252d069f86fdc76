// Recordings as one MCAP file (Corvida_recordingExportMcap): ROS 2 messages
// (ros2msg schemas, CDR encoding) that players and the MCAP libraries open.
//
// Each recording is read once, record after record, with pread: frame
// bytes go from the recording straight into the chunk being built, so the
// export holds one chunk whatever the recordings' size. Several
// recordings (a group's cameras and its index of sets) are merged by host
// time, each in its own order.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "corvida/pixel_layout.h"
#include "corvida/record.h"
#include "mcap/mcap_writer.h"
#include "record/frame_layout.h"
#include "record/record_format.h"
#include "record/recording_reader.h"
#include "records/sized_record.h"

using corvida_mcap::StringMap;
using namespace corvida_record;

namespace {

const char kSeparator[] = "\n================================================================================\n";

// A ros2msg schema is the message's own text, then the text of each type it uses, each behind a
// separator and opening with a MSG line.
const char kTimeMsg[] = "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n";
const char kHeaderMsg[] = "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n";

// Header itself contains a Time, so both definitions have to follow the message.
std::string withHeader(const char* text) { return std::string(text) + kSeparator + kHeaderMsg + kSeparator + kTimeMsg; }

// CDR carries no field names, so the order and types in these texts must match the writes in
// Exporter's frame(), loss() and set(). A field changed in one place alone makes a player misread
// the rest of the message.
const char kImageMsg[] = "std_msgs/Header header\n"
                         "uint32 height\n"
                         "uint32 width\n"
                         "string encoding\n"
                         "uint8 is_bigendian\n"
                         "uint32 step\n"
                         "uint8[] data\n";
const char kCompressedMsg[] = "std_msgs/Header header\n"
                              "string format\n"
                              "uint8[] data\n";
const char kCameraInfoMsg[] = "std_msgs/Header header\n"
                              "uint32 height\n"
                              "uint32 width\n"
                              "string distortion_model\n"
                              "float64[] d\n"
                              "float64[9] k\n"
                              "float64[9] r\n"
                              "float64[12] p\n"
                              "uint32 binning_x\n"
                              "uint32 binning_y\n"
                              "sensor_msgs/RegionOfInterest roi\n";
const char kRoiMsg[] = "MSG: sensor_msgs/RegionOfInterest\n"
                       "uint32 x_offset\n"
                       "uint32 y_offset\n"
                       "uint32 height\n"
                       "uint32 width\n"
                       "bool do_rectify\n";
// The cause code is kept beside the name, because a code without a name is exported as "unknown".
const char kLossMsg[] = "# Frames (or transfers) lost between two frames of a camera, by cause.\n"
                        "builtin_interfaces/Time stamp\n"
                        "string cause\n"
                        "uint32 cause_code\n"
                        "uint64 count\n"
                        "uint64 before_frame\n";
// The three lists run in parallel: entry i of topics, frames and stamps is about the same camera.
const char kSetMsg[] = "# Frames of a camera group taken together: one per camera, by position.\n"
                       "builtin_interfaces/Time stamp\n"
                       "uint64 number\n"
                       "int64 skew_ns\n"
                       "string[] topics\n"
                       "uint64[] frames\n"
                       "builtin_interfaces/Time[] stamps\n";

// CDR (little endian, XCDR1 alignment): fields aligned to their size,
// counted from after the four-byte encapsulation header.
struct Cdr {
    // The encapsulation header is there from the start, which is why align() takes 4 off the size.
    std::vector<uint8_t> b{0x00, 0x01, 0x00, 0x00};
    // Pads with zeros up to a multiple of n. With 9 bytes held, the body is 5 long, so align(4)
    // adds 3 and the next field starts at body offset 8.
    void align(size_t n)
    {
        while ((b.size() - 4) % n)
            b.push_back(0);
    }
    // Writes one primitive, low byte first whatever the host's byte order. n is both its size and
    // its alignment, so a string or a whole struct cannot go through here.
    void raw(uint64_t v, size_t n)
    {
        align(n);
        for (size_t i = 0; i < n; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    }
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) { raw(v, 4); }
    void u64(uint64_t v) { raw(v, 8); }
    // For float64 arrays of fixed length: these have no count in front, and 0.0 is all zero bits.
    void f64zeros(size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            raw(0, 8);
    }
    // The length counts the closing zero: "jpeg" is written as 5 and then five bytes, an empty
    // string as 1 and then one zero byte.
    void str(const std::string& s)
    {
        u32(uint32_t(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    void time(int64_t ns)
    {
        // For a negative time, % would give a negative remainder, and the cast would turn that
        // into a huge nanosec; such a time becomes 0.
        if (ns < 0)
            ns = 0;
        // 1500000000 ns gives sec 1 and nanosec 500000000.
        raw(uint32_t(int32_t(ns / 1000000000)), 4);
        raw(uint32_t(ns % 1000000000), 4);
    }
    void header(int64_t ns, const std::string& frame_id)
    {
        time(ns);
        str(frame_id);
    }
};

// Log times are unsigned, so a negative host time becomes 0 instead of a value near the top of the
// range.
uint64_t logTime(int64_t ns) { return ns > 0 ? uint64_t(ns) : 0; }

// The ROS image encoding of a layout, or null for one without (the
// pairs: shown as one grey picture).
const char* encodingOf(uint32_t layout, uint32_t sample_bytes)
{
    // The sample width changes the Bayer and grey names; the two YUV layouts have one name each.
    const bool wide = sample_bytes == 2;
    switch (layout) {
    case CORVIDA_LAYOUT_BAYER_RGGB:
        return wide ? "bayer_rggb16" : "bayer_rggb8";
    case CORVIDA_LAYOUT_BAYER_BGGR:
        return wide ? "bayer_bggr16" : "bayer_bggr8";
    case CORVIDA_LAYOUT_BAYER_GRBG:
        return wide ? "bayer_grbg16" : "bayer_grbg8";
    case CORVIDA_LAYOUT_BAYER_GBRG:
        return wide ? "bayer_gbrg16" : "bayer_gbrg8";
    case CORVIDA_LAYOUT_YUYV:
        return "yuv422_yuy2";
    case CORVIDA_LAYOUT_UYVY:
        return "yuv422"; // ROS's yuv422 is U Y0 V Y1
    default:
        return wide ? "mono16" : "mono8";
    }
}

// What goes before the image bytes of a frame's message, and the geometry.
struct ImageHead {
    bool compressed = false;
    uint32_t width = 0, height = 0, step = 0;
    std::string encoding;
};

ImageHead imageHead(const CorvidaRecordingFrame& f, uint32_t layout_code)
{
    ImageHead head;
    if (f.format_mode == CORVIDA_FORMAT_JPEG) {
        head.compressed = true;
        head.width = f.width;
        head.height = f.height;
        head.encoding = "jpeg";
        return head;
    }
    CorvidaPixelLayout layout = {};
    // Viewers expect step times height to equal the data length, so just a frame that fills its
    // layout gets that layout's dimensions.
    if (recordedFrameLayout(f, layout_code, layout) == USB_CAMERA_OK) {
        head.width = layout.frame_width;
        head.height = layout.frame_height;
        head.step = layout.row_bytes;
        head.encoding = encodingOf(layout.layout, layout.sample_bytes);
        return head;
    }
    // A frame that is no whole picture (a wrong length delivered by forced
    // read): its bytes as one line, so that none is lost.
    head.width = f.image_size;
    // An empty frame has height 0, so step times height still equals the data length: 0 for no
    // bytes, 1000 x 1 for 1000 bytes.
    head.height = f.image_size ? 1 : 0;
    head.step = f.image_size;
    head.encoding = "mono8";
    return head;
}

enum class Event { None, Frame, Loss, Set };

// One recording being read.
struct Source {
    std::string path;
    Reader reader;
    std::string name; // "camera0": topics and metadata names
    uint32_t layout = CORVIDA_LAYOUT_DEFAULT;
    std::map<std::string, StringMap> metadata; // by the key's first part
    bool named = false;
    // Channel ids, with 0 for a channel that is not made yet. The image, compressed and info
    // channels are made by the first frame that needs them; run() later tells cameras from other
    // recordings by this.
    uint16_t image = 0, compressed = 0, info = 0, loss = 0;
    // Frames exported so far; loss() writes it as before_frame.
    uint64_t frames = 0;
    // The next event.
    Event event = Event::None;
    // The raw header of the pending event. frame(), loss() and set() read their fields from it, so
    // it has to stay untouched until the event is written.
    uint8_t h[kRecordHeaderSize];
    uint64_t start = 0, payload = 0;
    int64_t time = 0;
};

// Splits a key at its first dot: "camera.pixel_layout" becomes "pixel_layout" in the group
// "camera". A key without a dot goes whole into the group "recording".
void addEntry(Source& s, const std::string& key, const std::string& value)
{
    size_t dot = key.find('.');
    std::string group = dot == std::string::npos ? "recording" : key.substr(0, dot);
    std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
    StringMap& m = s.metadata[group];
    for (auto& kv : m) {
        if (kv.first == name) { // the last entry of a key counts, as for the reader
            kv.second = value;
            return;
        }
    }
    m.push_back({name, value});
    if (key == "camera.pixel_layout") {
        s.layout = recordedLayoutCode(value.data(), uint32_t(value.size()));
    }
}

// Reads records up to the next frame, loss or set; description entries
// on the way are kept for the metadata.
bool advance(Source& s)
{
    s.event = Event::None;
    while (s.reader.nextRecord(s.h, s.start, s.payload)) {
        switch (get16(s.h + kRhType)) {
        case kFrame:
            // The image size must fit the 32-bit image_size and the 32-bit length in the message.
            // A larger frame is passed over; continue moves the while loop on to the next record.
            if (s.payload > UINT32_MAX)
                continue;
            s.event = Event::Frame;
            s.time = int64_t(get64(s.h + kFrHostTime));
            return true;
        case kLoss:
            s.event = Event::Loss;
            s.time = int64_t(get64(s.h + kLoHostTime));
            return true;
        case kSet:
            s.event = Event::Set;
            // A set is merged and logged at its time plus its skew: time 1000 with skew 40 takes
            // its place at 1040. The stamp inside the message stays the plain time.
            s.time = int64_t(get64(s.h + kSeTime)) + int64_t(get64(s.h + kSeSkew));
            return true;
        case kInfo: {
            uint32_t key_size = get32(s.h + kInKeySize);
            uint32_t value_size = get32(s.h + kInValueSize);
            // The sizes are checked before memory is taken for them. The sum is formed in 64 bits
            // so that it cannot wrap, which bounds the payload to 255 bytes plus 16 MiB.
            if (key_size == 0 || key_size > kMaxKey || value_size > kMaxInfoValue ||
                uint64_t(key_size) + value_size != s.payload)
                continue;
            std::string bytes(size_t(s.payload), '\0');
            // An entry that cannot be read or fails its CRC is left out, and the export goes on.
            if (!s.reader.readAt(s.start, &bytes[0], bytes.size()) ||
                crc32Of(bytes.data(), bytes.size()) != get32(s.h + kRhPayloadCrc))
                continue;
            addEntry(s, bytes.substr(0, key_size), bytes.substr(key_size));
            break;
        }
        default:
            break;
        }
    }
    // The event stays None, by which run() knows that this source has nothing more.
    return false;
}

class Exporter {
  public:
    Exporter(corvida_mcap::Writer& w, std::vector<std::unique_ptr<Source>>& sources) : w_(w), sources_(sources) {}

    int run(const CorvidaMcapOptions& o, CorvidaMcapResult& result, std::string& error);

  private:
    void name(Source& s, size_t index);
    bool frame(Source& s);
    bool loss(Source& s);
    bool set(Source& s, std::string& error);
    uint16_t schema(const std::string& name, const char* text);

    corvida_mcap::Writer& w_;
    std::vector<std::unique_ptr<Source>>& sources_;
    // Schema ids by name, so that all cameras share one schema per message type.
    std::map<std::string, uint16_t> schemas_;
    // One channel for the sets of all sources, made by the first set; 0 until then.
    uint16_t sets_channel_ = 0;
    CorvidaMcapResult counts_ = {};
    std::vector<uint8_t> frame_buffer_;
};

// Registers a schema once and then returns the stored id. The three sensor_msgs names bring their
// own text, so callers pass null for them; any other name needs a real text, as it is turned into
// a std::string.
uint16_t Exporter::schema(const std::string& name, const char* text)
{
    auto it = schemas_.find(name);
    if (it != schemas_.end())
        return it->second;
    std::string data;
    if (name == "sensor_msgs/msg/Image")
        data = withHeader(kImageMsg);
    else if (name == "sensor_msgs/msg/CompressedImage")
        data = withHeader(kCompressedMsg);
    else if (name == "sensor_msgs/msg/CameraInfo")
        data = withHeader(kCameraInfoMsg) + kSeparator + kRoiMsg;
    else
        data = std::string(text) + kSeparator + kTimeMsg;
    uint16_t id = w_.addSchema(name, "ros2msg", data);
    schemas_[name] = id;
    return id;
}

// Settles the source's name, which its topics and metadata are built from, so it has to run before
// the source's first event is exported.
void Exporter::name(Source& s, size_t index)
{
    if (s.named)
        return;
    s.named = true;
    // The place in the list is a fallback. A recording with a "group.position" entry keeps that
    // number, so its topics do not depend on the order in which the files were given.
    unsigned position = unsigned(index);
    auto group = s.metadata.find("group");
    if (group != s.metadata.end()) {
        for (const auto& kv : group->second) {
            // A value that does not start with a number reads as position 0.
            if (kv.first == "position")
                position = unsigned(std::strtoul(kv.second.c_str(), nullptr, 10));
        }
    }
    s.name = "camera" + std::to_string(position);
    StringMap meta = {{"recording", s.path}};
    // Made up front, unlike the image channels, so the topic exists even where no loss follows.
    s.loss = w_.addChannel(schema("corvida_msgs/msg/FrameLoss", kLossMsg), "/" + s.name + "/losses", "cdr", meta);
}

bool Exporter::frame(Source& s)
{
    CorvidaRecordingFrame f = {};
    const uint8_t* h = s.h;
    f.number = get64(h + kFrIndex);
    // advance() lets no frame above UINT32_MAX through, so the cast keeps the value.
    f.image_size = uint32_t(s.payload);
    f.timestamp = get64(h + kFrTimestamp);
    f.host_time_ns = int64_t(get64(h + kFrHostTime));
    f.counter = get32(h + kFrCounter);
    f.width = get16(h + kFrWidth);
    f.height = get16(h + kFrHeight);
    f.bytes_per_pixel = h[kFrBytesPerPixel];
    f.bits_per_pixel = h[kFrBitsPerPixel];
    f.format_mode = h[kFrFormatMode];
    f.has_counter = (h[kFrFlags] & kFrameHasCounter) ? 1 : 0;
    ImageHead head = imageHead(f, s.layout);
    // The choice is made per frame: a recording that holds both JPEG and raw frames gets both
    // topics.
    uint16_t& channel = head.compressed ? s.compressed : s.image;
    if (!channel) {
        StringMap meta = {{"recording", s.path}};
        channel = head.compressed
                      ? w_.addChannel(schema("sensor_msgs/msg/CompressedImage", nullptr),
                                      "/" + s.name + "/image/compressed", "cdr", meta)
                      : w_.addChannel(schema("sensor_msgs/msg/Image", nullptr), "/" + s.name + "/image", "cdr", meta);
    }
    if (!s.info)
        s.info = w_.addChannel(schema("sensor_msgs/msg/CameraInfo", nullptr), "/" + s.name + "/camera_info", "cdr",
                               {{"recording", s.path}});
    Cdr cdr;
    cdr.header(f.host_time_ns, s.name);
    if (head.compressed) {
        cdr.str(head.encoding);
    } else {
        cdr.u32(head.height);
        cdr.u32(head.width);
        cdr.str(head.encoding);
        cdr.u8(0); // little endian samples
        cdr.u32(head.step);
    }
    // The length of the data sequence. Bytes need no alignment, so the image follows these four
    // bytes directly and head and image can share one block.
    cdr.u32(f.image_size);
    // The stream's frame counter where the stream has one (a gap in the
    // sequence is a gap of the stream), else the recorder's frame number.
    const uint32_t sequence = f.has_counter ? f.counter : uint32_t(f.number);
    const uint64_t t = logTime(f.host_time_ns);
    // Room for head and image together, with the host time as both log and publish time. On null,
    // run() looks for the cause in w_.error().
    uint8_t* p = w_.beginMessage(channel, sequence, t, t, cdr.b.size() + f.image_size);
    if (!p)
        return false;
    std::memcpy(p, cdr.b.data(), cdr.b.size());
    // Read in pieces that stay in the cache for their CRC.
    uint8_t* image = p + cdr.b.size();
    // 0 is zlib's starting value and each call carries on from the last, so the result is one CRC
    // over the whole image. 600 KiB are read as 256, 256 and 88 KiB.
    uint32_t crc = 0;
    for (uint32_t done = 0; done < f.image_size;) {
        const uint32_t piece = std::min<uint32_t>(f.image_size - done, 256u << 10);
        if (!s.reader.readAt(s.start + done, image + done, piece)) {
            // The failure is in the recording, not in the writer, so errno carries it to run(),
            // which falls back on errno when w_.error() is 0.
            errno = EIO;
            return false;
        }
        crc = uint32_t(::crc32_z(crc, image + done, piece));
        done += piece;
    }
    // Has to follow the loop: only now does crc cover all image_size bytes.
    w_.knownCrc(image, f.image_size, crc);
    Cdr info;
    info.header(f.host_time_ns, s.name);
    // The size must agree with the image message. A frame that is no whole picture therefore has
    // its one-line shape here too.
    info.u32(head.compressed ? f.height : head.height);
    info.u32(head.compressed ? f.width : head.width);
    info.str("");
    info.u32(0); // d: none
    // The matrices k, r and p in field order. ROS takes a zero first element of k as an
    // uncalibrated camera.
    info.f64zeros(9 + 9 + 12);
    // Two binning values, then the region of interest as four numbers and a flag. In ROS, zeros
    // here stand for no binning and the full picture.
    info.u32(0);
    info.u32(0);
    for (int i = 0; i < 4; ++i)
        info.u32(0);
    info.u8(0);
    if (w_.addMessage(s.info, sequence, t, t, info.b.data(), info.b.size()) != 0)
        return false;
    // Counted once both messages are in, so a later loss refers to frames that the file really
    // holds.
    ++s.frames;
    ++counts_.images;
    return true;
}

bool Exporter::loss(Source& s)
{
    uint32_t cause = get32(s.h + kLoCause);
    // Null for a code without a name, such as 11.
    const char* cause_name = Corvida_lossCauseName(cause);
    Cdr cdr;
    cdr.time(s.time);
    cdr.str(cause_name ? cause_name : "unknown");
    cdr.u32(cause);
    cdr.u64(get64(s.h + kLoCount));
    // The source's frames exported up to here: a loss after 120 image messages says 120.
    cdr.u64(s.frames);
    const uint64_t t = logTime(s.time);
    // The sequence number runs over the losses of all sources together.
    if (w_.addMessage(s.loss, uint32_t(counts_.losses), t, t, cdr.b.data(), cdr.b.size()) != 0)
        return false;
    ++counts_.losses;
    return true;
}

bool Exporter::set(Source& s, std::string& error)
{
    CorvidaRecordingSet set = {};
    if (!s.reader.parseSet(s.h, s.start, s.payload, set))
        return true; // a damaged set record: skipped, as the reader does
    if (!sets_channel_)
        sets_channel_ =
            w_.addChannel(schema("corvida_msgs/msg/FrameSet", kSetMsg), "/group/sets", "cdr", {{"recording", s.path}});
    Cdr cdr;
    cdr.time(set.time_ns);
    cdr.u64(set.number);
    // The cast keeps the two's complement bits, so a negative skew reads back correctly as int64.
    cdr.u64(uint64_t(set.skew_ns));
    // Each of the three lists needs its own count in front, although the counts are equal.
    cdr.u32(set.count);
    for (uint32_t i = 0; i < set.count; ++i)
        cdr.str("/camera" + std::to_string(i) + "/image");
    cdr.u32(set.count);
    for (uint32_t i = 0; i < set.count; ++i)
        cdr.u64(set.frames[i]);
    cdr.u32(set.count);
    for (uint32_t i = 0; i < set.count; ++i)
        cdr.time(set.frame_host_ns[i]);
    const uint64_t t = logTime(s.time);
    if (w_.addMessage(sets_channel_, uint32_t(set.number), t, t, cdr.b.data(), cdr.b.size()) != 0) {
        // run() keeps a text that is already set and would otherwise build its general one.
        error = "cannot write a set";
        return false;
    }
    ++counts_.sets;
    return true;
}

int Exporter::run(const CorvidaMcapOptions& o, CorvidaMcapResult& result, std::string& error)
{
    uint64_t total = 0;
    for (auto& s : sources_)
        total += s->reader.fileSize();
    for (size_t i = 0; i < sources_.size(); ++i) {
        // From here on each source holds one event read ahead, and the merge compares just these.
        advance(*sources_[i]);
        // Named after the description that leads a recording.
        name(*sources_[i], i);
    }
    uint64_t last_report = 0;
    for (;;) {
        Source* next = nullptr;
        for (auto& s : sources_) {
            // The comparison is strict, so on equal times the source listed first goes first.
            // expandFolder() lists sets.cvr after the cameras, so a set at time 100 comes after
            // camera frames pending at 100.
            if (s->event != Event::None && (!next || s->time < next->time))
                next = s.get();
        }
        if (!next)
            break;
        bool ok = true;
        switch (next->event) {
        case Event::Frame:
            ok = frame(*next);
            break;
        case Event::Loss:
            ok = loss(*next);
            break;
        case Event::Set:
            ok = set(*next, error);
            break;
        case Event::None:
            break;
        }
        if (!ok) {
            int e = w_.error() ? w_.error() : errno;
            if (error.empty())
                error = std::string("cannot write the MCAP file: ") + std::strerror(e ? e : EIO);
            return e == ENOSPC || e == EFBIG ? CORVIDA_RECORD_DISK_FULL : CORVIDA_RECORD_IO_ERROR;
        }
        // Only after the event is written, since advance() overwrites the header that the handlers
        // read.
        advance(*next);
        if (o.progress) {
            uint64_t done = 0;
            for (auto& s : sources_)
                done += s->reader.position();
            // At least 16 MiB must have been read between two reports, so the callback is not run
            // for each record.
            if (done - last_report >= (16u << 20)) {
                last_report = done;
                if (o.progress(o.user, done, total) != 0) {
                    error = "stopped by the progress callback";
                    return CORVIDA_RECORD_ENDED;
                }
            }
        }
    }
    // Every byte read: the last report (the file is not finished yet, so a
    // stop still leaves nothing behind).
    if (o.progress && o.progress(o.user, total, total) != 0) {
        error = "stopped by the progress callback";
        return CORVIDA_RECORD_ENDED;
    }
    // Entries can stand anywhere in a recording, so the metadata is complete only after every
    // source has been read to its end.
    for (auto& s : sources_) {
        for (const auto& group : s->metadata)
            w_.addMetadata(s->name + "/" + group.first, group.second);
    }
    int e = w_.finish();
    if (e) {
        error = std::string("cannot write the MCAP file: ") + std::strerror(e);
        return e == ENOSPC || e == EFBIG ? CORVIDA_RECORD_DISK_FULL : CORVIDA_RECORD_IO_ERROR;
    }
    counts_.cameras = 0;
    // A source counts as a camera if a frame gave it an image channel; an index of sets does not.
    for (auto& s : sources_)
        counts_.cameras += s->image || s->compressed ? 1 : 0;
    counts_.messages = w_.messages();
    counts_.chunks = w_.chunks();
    counts_.bytes_read = total;
    counts_.bytes_written = w_.bytesWritten();
    result = counts_;
    return USB_CAMERA_OK;
}

void setMessage(char* message, size_t size, const std::string& text)
{
    // A longer text is cut to the buffer and still ends in a zero byte.
    if (message && size)
        std::snprintf(message, size, "%s", text.c_str());
}

// A group recording's folder: its cameraN.cvr in order, then sets.cvr.
bool expandFolder(const std::string& dir, std::vector<std::string>& out)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // The numbers must run without a gap: with camera0, camera1 and camera3 present, the list ends
    // at camera1.
    for (unsigned i = 0;; ++i) {
        std::string p = dir + "/camera" + std::to_string(i) + ".cvr";
        if (::stat(p.c_str(), &st) != 0)
            break;
        out.push_back(p);
    }
    std::string sets = dir + "/sets.cvr";
    if (::stat(sets.c_str(), &st) == 0)
        out.push_back(sets);
    // True for any folder, even one where nothing was found, so that the caller reports it as
    // empty instead of opening it as a recording.
    return true;
}

} // namespace

extern "C" int Corvida_recordingExportMcap(const char* const* paths, uint32_t count, const char* mcap_path,
                                           const CorvidaMcapOptions* options, CorvidaMcapResult* result, char* message,
                                           size_t message_size)
{
    if (!paths || count == 0 || !mcap_path || !*mcap_path) {
        setMessage(message, message_size, "no recording or no output file");
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    }
    CorvidaMcapOptions o = {};
    if (options) {
        // Copies no more than the caller's struct holds. Fields beyond options->size stay zero,
        // and a longer struct is cut to the fields known here.
        size_t n = options->size < sizeof o ? options->size : sizeof o;
        std::memcpy(&o, options, n);
    }
    try {
        std::vector<std::string> inputs;
        for (uint32_t i = 0; i < count; ++i) {
            if (!paths[i]) {
                setMessage(message, message_size, "a recording's path is missing");
                return USB_CAMERA_CONFIG_INVALID_ERROR;
            }
            std::vector<std::string> found;
            if (expandFolder(paths[i], found)) {
                if (found.empty()) {
                    setMessage(message, message_size,
                               std::string("the folder '") + paths[i] + "' holds no group recording (camera0.cvr)");
                    return CORVIDA_RECORD_IO_ERROR;
                }
                inputs.insert(inputs.end(), found.begin(), found.end());
            } else {
                inputs.push_back(paths[i]);
            }
        }
        std::vector<std::unique_ptr<Source>> sources;
        // All recordings are opened before the output file, so one that cannot be read ends the
        // call without creating or truncating anything at mcap_path.
        for (const std::string& path : inputs) {
            auto s = std::make_unique<Source>();
            s->path = path;
            std::string error;
            int status = s->reader.openStream(path.c_str(), error);
            if (status != USB_CAMERA_OK) {
                setMessage(message, message_size, "cannot read the recording '" + path + "': " + error);
                return status;
            }
            sources.push_back(std::move(s));
        }
        // Without the overwrite flag, O_EXCL makes open fail on an existing file, which then stays
        // as it is.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | ((o.flags & CORVIDA_MCAP_OVERWRITE) ? O_TRUNC : O_EXCL);
        int fd = ::open(mcap_path, flags, 0666);
        if (fd < 0) {
            int e = errno;
            setMessage(message, message_size,
                       std::string("cannot create '") + mcap_path + "': " + std::strerror(e) +
                           (e == EEXIST ? " (give the overwrite option to replace it)" : ""));
            return CORVIDA_RECORD_IO_ERROR;
        }
        corvida_mcap::Writer writer;
        corvida_mcap::Writer::Options wo;
        // 0 keeps the writer's own chunk size.
        if (o.chunk_bytes)
            wo.chunk_bytes = o.chunk_bytes;
        wo.library = std::string("corvida ") + Corvida_version();
        int e = writer.open(fd, wo);
        CorvidaMcapResult counts = {};
        std::string error;
        int status = USB_CAMERA_OK;
        if (e) {
            error = std::string("cannot write the MCAP file: ") + std::strerror(e);
            status = CORVIDA_RECORD_IO_ERROR;
        } else {
            Exporter exporter(writer, sources);
            status = exporter.run(o, counts, error);
        }
        if (status != USB_CAMERA_OK) {
            ::unlink(mcap_path); // no half-written file is left to be taken for a whole one
            setMessage(message, message_size, error);
            return status;
        }
        // A result whose size does not even cover the size field is left untouched.
        if (result && result->size >= sizeof(uint32_t)) {
            corvida_fill_sized_record(result, &counts, sizeof counts, sizeof(uint32_t));
        }
        setMessage(message, message_size, "");
        return USB_CAMERA_OK;
    } catch (const std::bad_alloc&) {
        setMessage(message, message_size, "out of memory");
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    }
}
