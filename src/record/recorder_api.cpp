// The writing entries of corvida/record.h, and what the recorder takes from
// a camera: its description, frame counters and loss events.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "corvida/pixel_layout.h"
#include "corvida/record.h"
#include "corvida/time_base.h"
#include "record/recorder.h"
#include "records/sized_record.h"

using corvida_record::Recorder;

namespace {

// Writes nothing when the buffer is null or has size 0. Longer text is cut to size - 1 characters,
// and the terminator is always written.
void setMessage(char* message, size_t size, const std::string& text)
{
    if (message && size)
        std::snprintf(message, size, "%s", text.c_str());
}

// Passes the text's length without its terminator, so the recorded value has exactly value.size()
// bytes and an empty string becomes a value of size 0.
int addText(Recorder& r, const std::string& key, const std::string& value)
{
    return r.addInfo(key, value.data(), uint32_t(value.size()));
}

// digits is a minimum width, padded with zeros: hex(0x1A, 4) gives "0x001a", while a value needing
// more digits is printed in full. The longest result, "0x" and eight digits, fits the buffer.
std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// Turns a fixed-size serial field into text. Trailing zero bytes are treated as padding: 41 42 00
// 00 becomes "AB". If what remains is empty or has a byte outside printable ASCII, the whole field
// is written as hex, padding included: 01 42 00 00 becomes "01420000".
std::string serialText(const uint8_t* serial, size_t size)
{
    size_t length = size;
    while (length > 0 && serial[length - 1] == 0)
        --length;
    bool printable = length > 0;
    for (size_t i = 0; i < length && printable; ++i)
        printable = serial[i] >= 0x20 && serial[i] < 0x7F;
    if (printable)
        return std::string(reinterpret_cast<const char*>(serial), length);
    std::string text;
    // substr(2) drops the "0x" that hex() puts before every byte.
    for (size_t i = 0; i < size; ++i)
        text += hex(serial[i], 2).substr(2);
    return text;
}

// Appends the file's bytes to text. The size is tested before each append, so reading stops once
// text holds 16 MiB; a longer file contributes only its beginning, and the call still returns
// true.
bool readFile(const char* path, std::string& text)
{
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (16u << 20))
        text.append(buffer, n);
    // The error flag has to be read before fclose, which ends the life of the stream.
    bool ok = !std::ferror(file);
    std::fclose(file);
    return ok;
}

// The camera statistics counted as loss events: frame causes, then
// transfer causes; the camera's other dropped frames count as device
// errors.
enum { kQueueFull, kGap, kLength, kNoStart, kDevice, kTimedOut, kFailed, kCount };

// Fills the first kCount entries of out in the order of the enum above; the eighth entry is left
// untouched, and no loop over kCount reads it.
void lossCounts(const CorvidaStats& s, uint64_t out[8])
{
    out[kQueueFull] = s.dropped_queue_full;
    out[kGap] = s.dropped_sequence_gap;
    out[kLength] = s.dropped_wrong_length;
    out[kNoStart] = s.dropped_no_start;
    uint64_t named = s.dropped_queue_full + s.dropped_sequence_gap + s.dropped_wrong_length + s.dropped_no_start;
    // With 10 frames dropped and 6 of them under the four named causes, 4 count as device errors.
    // The comparison keeps the unsigned subtraction from wrapping when the named causes add up to
    // more than the total.
    out[kDevice] = s.frames_dropped > named ? s.frames_dropped - named : 0;
    out[kTimedOut] = s.transfers_timed_out;
    out[kFailed] = s.transfers_failed;
}

// Indexed by the same enum as lossCounts, so a new cause needs its entry at the same position in
// both.
const uint32_t kCauseOf[kCount] = {
    CORVIDA_LOSS_QUEUE_FULL,   CORVIDA_LOSS_SEQUENCE_GAP,     CORVIDA_LOSS_WRONG_LENGTH,   CORVIDA_LOSS_NO_START,
    CORVIDA_LOSS_DEVICE_ERROR, CORVIDA_LOSS_TRANSFER_TIMEOUT, CORVIDA_LOSS_TRANSFER_FAILED};

// Records what the camera counted since the last call. A count below the
// previous one means the statistics were reset: it counts from 0.
int syncLosses(Recorder& r)
{
    // Held through the addLoss calls to the end, so two threads cannot both record the same
    // difference. The mutex is not recursive: a caller must not already hold camera_mutex.
    std::lock_guard<std::mutex> lock(r.camera_mutex);
    if (!r.camera)
        return USB_CAMERA_OK;
    CorvidaStats stats = {};
    stats.size = sizeof stats;
    // Unreadable statistics are not an error here. last_stats stays as it was, so the next
    // successful call still sees the whole difference.
    if (Corvida_getStats(r.camera, &stats) != USB_CAMERA_OK)
        return USB_CAMERA_OK;
    uint64_t now[8];
    lossCounts(stats, now);
    int result = USB_CAMERA_OK;
    for (int i = 0; i < kCount; ++i) {
        // With 5 at the last call and 8 now, 3 losses are recorded. With 5 before and 2 now, the
        // count restarted, so before is 0 and 2 are recorded.
        uint64_t before = r.have_stats && now[i] >= r.last_stats[i] ? r.last_stats[i] : 0;
        if (now[i] > before) {
            // A failure does not stop the loop: the other causes are still handled, and the last
            // failing status is returned.
            int status = r.addLoss(kCauseOf[i], now[i] - before);
            if (status != USB_CAMERA_OK)
                result = status;
        }
        r.last_stats[i] = now[i];
    }
    r.have_stats = true;
    return result;
}

} // namespace

extern "C" {

// The caller's pointer is nulled first and set only after create succeeds, so a failed call never
// leaves a stale recorder behind.
int Corvida_recorderCreate(CorvidaRecorder** recorder, const char* path, const CorvidaRecorderOptions* options,
                           char* message, size_t message_size)
{
    if (!recorder)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *recorder = nullptr;
    if (!path || !*path) {
        setMessage(message, message_size, "no file name");
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    }
    CorvidaRecorderOptions o = {};
    if (options) {
        // Copies no more than both sides have. Fields beyond a shorter caller's size keep the
        // zeros of o, and fields beyond this struct are ignored.
        size_t n = options->size < sizeof o ? options->size : sizeof o;
        std::memcpy(&o, options, n);
    }
    auto* r = new (std::nothrow) CorvidaRecorder;
    if (!r)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    std::string error;
    int status = r->recorder.create(path, o, error);
    // Done on success as well, so the caller's buffer does not keep an old message.
    setMessage(message, message_size, error);
    if (status != USB_CAMERA_OK) {
        // The destructor runs here on a recorder whose create failed, so it must cope with one
        // that was only partly set up.
        delete r;
        return status;
    }
    *recorder = r;
    return USB_CAMERA_OK;
}

int Corvida_recorderAddInfo(CorvidaRecorder* recorder, const char* key, const void* value, uint32_t value_size)
{
    if (!recorder || !key)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return recorder->recorder.addInfo(key, value, value_size);
}

// Only stores the value, replacing an earlier one of the same name. It reaches the recording when
// Corvida_recorderDescribeCamera looks it up by the control's func_name, so it must be set before
// that call.
int Corvida_recorderSetControlValue(CorvidaRecorder* recorder, const char* name, int64_t value)
{
    if (!recorder || !name || !*name)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    std::lock_guard<std::mutex> lock(recorder->recorder.camera_mutex);
    recorder->recorder.control_values[name] = value;
    return USB_CAMERA_OK;
}

// Writes the camera's description as info records, then attaches the camera for loss counting. A
// camera query that fails just leaves out its keys; only a failed record or an unreadable config
// file shows in the result. The file is read first, so that failure returns before anything is
// recorded.
int Corvida_recorderDescribeCamera(CorvidaRecorder* recorder, void* camera, const char* config_path)
{
    if (!recorder || !camera)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    Recorder& r = recorder->recorder;
    std::string config_text;
    if (config_path && !readFile(config_path, config_text))
        return CORVIDA_RECORD_IO_ERROR;

    int status = addText(r, "sdk.version", Corvida_version());
    // Keeps the first failure but goes on, so one refused key does not cost the others.
    auto add = [&](const char* key, const std::string& value) {
        int s = addText(r, key, value);
        if (status == USB_CAMERA_OK)
            status = s;
    };
    CorvidaCfg cfg = {};
    if (Corvida_getSensorCfg(camera, &cfg) == USB_CAMERA_OK) {
        add("camera.width", std::to_string(cfg.width));
        add("camera.height", std::to_string(cfg.height));
        add("camera.bytes_per_pixel", std::to_string(cfg.bytes_per_pixel));
        add("camera.bits_per_pixel", std::to_string(cfg.bits_per_pixel));
        add("camera.format_mode", std::to_string(cfg.format_mode));
        add("camera.camera_type", std::to_string(cfg.camera_type));
        add("camera.i2c_address", hex(cfg.i2c_address, 2));
        add("camera.i2c_mode", std::to_string(cfg.i2c_mode));
        add("camera.transfer_level", std::to_string(cfg.transfer_level));
        add("board.usb_type", std::to_string(cfg.usb_type));
        add("board.vendor_id", hex(cfg.vendor_id, 4));
        // The queue holds at least a few frames of the largest raw size.
        r.holdFrames(uint64_t(cfg.width) * cfg.height * 2 * (cfg.bytes_per_pixel ? cfg.bytes_per_pixel : 1));
    }
    CorvidaPixelLayout layout = {};
    if (Corvida_getPixelLayout(camera, &layout) == USB_CAMERA_OK)
        add("camera.pixel_layout", corvida_layout_name(layout.layout));
    // Kept as a fraction, so a rate such as 30000/1001 is recorded without rounding.
    uint32_t rate_num = 0, rate_den = 1;
    if (Corvida_getFrameRate(camera, &rate_num, &rate_den) == USB_CAMERA_OK && rate_num > 0 && rate_den > 0)
        add("camera.frame_rate", std::to_string(rate_num) + "/" + std::to_string(rate_den));
    uint8_t generation = 0, speed = 0;
    if (Corvida_getUsbType(camera, &generation, &speed) == USB_CAMERA_OK) {
        add("board.generation", std::to_string(generation));
        add("board.usb_speed", std::to_string(speed));
    }
    uint8_t firmware[2] = {};
    if (Corvida_getboardConfig(camera, 0x80, 0, 0, sizeof firmware, firmware) == USB_CAMERA_OK)
        add("board.firmware", std::to_string(firmware[0]) + "." + std::to_string(firmware[1]));
    uint32_t cpld = 0;
    if (Corvida_readReg_8_8(camera, 0x46, 0, &cpld) == USB_CAMERA_OK)
        add("board.cpld_version", hex(cpld, 2));
    uint8_t serial[CORVIDA_SERIAL_NUMBER_SIZE] = {};
    if (Corvida_readUserData(camera, 0x3F0, sizeof serial, serial) == USB_CAMERA_OK)
        add("board.serial", serialText(serial, sizeof serial));

    // These numbers also become the baseline for loss counting at the end of this function. Losses
    // the camera counts while the controls are being read are therefore picked up by the next
    // sync.
    CorvidaStats stats = {};
    stats.size = sizeof stats;
    if (Corvida_getStats(camera, &stats) == USB_CAMERA_OK) {
        const char* base = stats.time_base == CORVIDA_TIME_BASE_BOARD_CLOCK  ? "board_clock"
                           : stats.time_base == CORVIDA_TIME_BASE_HOST_TICKS ? "host_ticks"
                                                                             : "none";
        add("stream.time_base", base);
        // Header-delimited streams are the ones stamped with host ticks.
        add("stream.format", stats.time_base == CORVIDA_TIME_BASE_HOST_TICKS ? "header" : "marker");
    }
    const Control* controls = nullptr;
    uint32_t count = 0;
    if (Corvida_getControls(camera, &controls, &count) == USB_CAMERA_OK) {
        for (uint32_t i = 0; i < count; ++i) {
            const Control& c = controls[i];
            // Stays "unknown" for a control whose value was never given through
            // Corvida_recorderSetControlValue.
            std::string value = "unknown";
            {
                std::lock_guard<std::mutex> lock(r.camera_mutex);
                auto it = r.control_values.find(c.func_name);
                if (it != r.control_values.end())
                    value = std::to_string(it->second);
            }
            char text[256];
            // The name goes last and is appended outside the fixed buffer, so it may have any
            // length and contain spaces without disturbing the fields before it.
            std::snprintf(text, sizeof text,
                          "value=%s default=%" PRId64 " min=%" PRId64 " max=%" PRId64 " name=", value.c_str(),
                          c.def_value, c.min_value, c.max_value);
            add((std::string("control.") + c.func_name).c_str(), std::string(text) + c.ctrl_name);
        }
    }
    if (config_path) {
        add("config.path", config_path);
        add("config.text", config_text);
    }
    {
        std::lock_guard<std::mutex> lock(r.camera_mutex);
        r.camera = camera;
        r.have_stats = false;
    }
    // The statistics so far are not losses of this recording.
    {
        std::lock_guard<std::mutex> lock(r.camera_mutex);
        uint64_t now[8] = {};
        // If the camera had already counted 12 queue-full drops and shows 15 at the next sync,
        // only 3 are recorded.
        lossCounts(stats, now);
        std::memcpy(r.last_stats, now, sizeof now);
        r.have_stats = true;
    }
    return status;
}

// Passes no lent frame, so the frame stays the caller's. Unlike the camera variants below, it
// neither syncs losses nor asks the camera for frame details.
int Corvida_recorderAddFrame(CorvidaRecorder* recorder, const CorvidaOutData* frame, const CorvidaRecordFrameInfo* info)
{
    if (!recorder || !frame)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return recorder->recorder.addFrame(*frame, info);
}

} // extern "C"

namespace {

// The frame's counter and its host time on the SDK's time base (when it was
// taken), or host_time_ns when given.
CorvidaRecordFrameInfo cameraFrameInfo(Recorder& r, const CorvidaOutData* frame, int64_t host_time_ns)
{
    CorvidaRecordFrameInfo info = {};
    void* camera;
    {
        // The lock covers only the pointer copy; the camera calls below run without it, so the
        // camera must stay open until they return.
        std::lock_guard<std::mutex> lock(r.camera_mutex);
        camera = r.camera;
    }
    if (camera && Corvida_getFrameCounter(camera, frame, &info.counter) == USB_CAMERA_OK)
        info.has_counter = 1;
    // Only an answer of exactly 1 marks the frame; any other result, or no camera, gives 0.
    info.wrong_length = camera && Corvida_frameWrongLength(camera, frame) == 1 ? 1 : 0;
    // A nonzero time from the caller wins. 0 means the camera is asked, and if that fails the time
    // stays 0.
    info.host_time_ns = host_time_ns;
    // The frame's own time (when it was taken), not the moment it reached
    // the recorder.
    if (!info.host_time_ns && camera && Corvida_frameHostTimeNs(camera, frame, &info.host_time_ns) != USB_CAMERA_OK)
        info.host_time_ns = 0;
    return info;
}

} // namespace

extern "C" {

// Losses are synced first, so they are handed to the recorder ahead of the frame that follows
// them. The result is the frame's alone; a failed sync does not keep the frame out.
int Corvida_recorderAddCameraFrameAt(CorvidaRecorder* recorder, const CorvidaOutData* frame, int64_t host_time_ns)
{
    if (!recorder || !frame)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    Recorder& r = recorder->recorder;
    syncLosses(r);
    const CorvidaRecordFrameInfo info = cameraFrameInfo(r, frame, host_time_ns);
    return r.addFrame(*frame, &info);
}

int Corvida_recorderAddCameraFrame(CorvidaRecorder* recorder, const CorvidaOutData* frame)
{
    return Corvida_recorderAddCameraFrameAt(recorder, frame, 0);
}

int Corvida_recorderTakeCameraFrame(CorvidaRecorder* recorder)
{
    return Corvida_recorderTakeCameraFrameAt(recorder, 0);
}

// Moves the frame at the head of the camera's queue into the recording, without a copy by the
// caller's thread when the camera can lend it. No other thread may remove frames from this queue
// meanwhile, or the details read from the peeked frame would describe a different one.
int Corvida_recorderTakeCameraFrameAt(CorvidaRecorder* recorder, int64_t host_time_ns)
{
    if (!recorder)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    Recorder& r = recorder->recorder;
    void* camera;
    {
        std::lock_guard<std::mutex> lock(r.camera_mutex);
        camera = r.camera;
    }
    if (!camera)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaOutData* head = nullptr;
    if (Corvida_peekImage(camera, 0, &head) != USB_CAMERA_OK)
        return USB_CAMERA_QUEUE_EMPTY_ERROR;
    syncLosses(r);
    // Counter and time come from the queue, before the frame leaves it.
    const CorvidaRecordFrameInfo info = cameraFrameInfo(r, head, host_time_ns);
    CorvidaOutData* lent = nullptr;
    if (Corvida_takeFrame(camera, &lent) != USB_CAMERA_OK) {
        // Every loan out (or no memory for a spare): the frame is copied.
        const int status = r.addFrame(*head, &info);
        // The frame is removed only after addFrame has used its bytes, and whatever the status, so
        // a frame the recorder refused does not stay at the head and come up again.
        Corvida_del(camera);
        return status;
    }
    // From here the recorder owns the lent frame and gives it back even when it is not queued, so
    // it must not be returned here as well.
    return r.addFrame(*lent, &info, lent);
}

int Corvida_recorderAddSet(CorvidaRecorder* recorder, const CorvidaRecordingSet* set)
{
    if (!recorder || !set)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return recorder->recorder.addSet(*set);
}

// A null recorder gives the same value that last_frame_number_ starts with.
uint64_t Corvida_recorderLastFrameNumber(CorvidaRecorder* recorder)
{
    return recorder ? recorder->recorder.lastFrameNumber() : CORVIDA_RECORD_NO_FRAME;
}

// Lets losses be recorded while no frames arrive; the camera frame calls and close do this
// themselves.
int Corvida_recorderSyncLosses(CorvidaRecorder* recorder)
{
    if (!recorder)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return syncLosses(recorder->recorder);
}

// Does not touch the camera baseline, so a loss the camera also counts would be recorded again by
// the next sync.
int Corvida_recorderAddLoss(CorvidaRecorder* recorder, uint32_t cause, uint64_t count)
{
    if (!recorder)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    return recorder->recorder.addLoss(cause, count);
}

// The caller sets progress->size beforehand; a size too small to hold even that field is refused.
int Corvida_recorderProgress(CorvidaRecorder* recorder, CorvidaRecorderProgress* progress)
{
    if (!recorder || !progress || progress->size < sizeof(uint32_t))
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    CorvidaRecorderProgress full = {};
    recorder->recorder.progress(full);
    corvida_fill_sized_record(progress, &full, sizeof full, sizeof(uint32_t));
    return USB_CAMERA_OK;
}

// The order matters: the last losses are synced while the recording still accepts them, and
// progress is read after close but before the delete, so it shows the final state. A described
// camera must still be open here. The recorder is freed even when close fails, so the pointer is
// invalid afterwards; a null or too small progress is skipped without changing the result.
int Corvida_recorderClose(CorvidaRecorder* recorder, CorvidaRecorderProgress* progress)
{
    if (!recorder)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    syncLosses(recorder->recorder);
    int status = recorder->recorder.close();
    if (progress && progress->size >= sizeof(uint32_t))
        Corvida_recorderProgress(recorder, progress);
    delete recorder;
    return status;
}

} // extern "C"
