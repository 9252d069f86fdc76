/*
 * Turns one snapshot of camera statistics into text for people and for programs. readStats fills a
 * CorvidaStats, which the formatters only read, so the summary line, the loss line and the JSON
 * agree when given the same snapshot. statsJson also takes the run's own totals and derives
 * averages from them. writeTextFile knows nothing of statistics and puts any finished text on
 * disk. Nothing is kept between calls.
 */
#include "capture_stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"

namespace corvida_tool {

bool readStats(void* handle, CorvidaStats& stats)
{
    std::memset(&stats, 0, sizeof stats);
    // Set after the memset, which would clear it, and before the call that receives the struct.
    stats.size = sizeof stats;
    if (Corvida_getStats(handle, &stats) == USB_CAMERA_OK) {
        return true;
    }
    // Wipes whatever the failed call may have left, size included, so the caller sees only zeros.
    std::memset(&stats, 0, sizeof stats);
    return false;
}

static std::string number(uint64_t value) { return std::to_string(static_cast<unsigned long long>(value)); }

std::string dropSummary(const CorvidaStats& stats)
{
    std::string text = "delivered " + number(stats.frames_delivered) + ", dropped " + number(stats.frames_dropped) +
                       " (queue full " + number(stats.dropped_queue_full) + ", counter gap " +
                       number(stats.dropped_sequence_gap) + ", wrong length " + number(stats.dropped_wrong_length) +
                       ", no start " + number(stats.dropped_no_start);
    // The cut count appears only when nonzero, so the usual line stays short; the closing bracket
    // is added at the return for both cases.
    if (stats.dropped_cut != 0) {
        text += ", cut " + number(stats.dropped_cut);
    }
    return text + ")";
}

std::string lossPlaces(const CorvidaStats& stats)
{
    if (stats.frames_dropped == 0)
        return "";
    // The first call, with no buffer, only asks for the length; the second fills the string. The
    // extra 1 is room for the terminator, which lands on the string's own.
    std::string line(Corvida_describeLosses(&stats, nullptr, 0), '\0');
    Corvida_describeLosses(&stats, &line[0], line.size() + 1);
    return line;
}

static const char* timeBaseName(uint32_t time_base)
{
    switch (time_base) {
    case CORVIDA_TIME_BASE_BOARD_CLOCK:
        return "board_clock";
    case CORVIDA_TIME_BASE_HOST_TICKS:
        return "host_ticks";
    default:
        return "none";
    }
}

static std::string decimal(double value)
{
    char text[64];
    // NaN is the one value that differs from itself; it becomes 0.000, since JSON has no NaN. 12.5
    // gives 12.500.
    std::snprintf(text, sizeof text, "%.3f", value == value ? value : 0.0);
    return text;
}

std::string statsJson(const CorvidaStats& stats, const RunFacts& run)
{
    // A negative or NaN duration also ends up as 0, which the averages below test before dividing.
    double seconds = run.seconds > 0 ? run.seconds : 0;
    std::string json = "{\n";
    // Writes one top-level member. Values arrive already formatted, so strings must bring their
    // own quotes; last drops the comma that JSON forbids before the closing brace.
    auto field = [&](const char* key, const std::string& value, bool last = false) {
        json += std::string("  \"") + key + "\": " + value + (last ? "\n" : ",\n");
    };
    field("seconds", decimal(seconds));
    field("frames_saved", number(run.frames_saved));
    field("bytes_saved", number(run.bytes_saved));
    field("delivered", number(stats.frames_delivered));
    json += "  \"dropped\": {\n";
    json += "    \"total\": " + number(stats.frames_dropped) + ",\n";
    json += "    \"queue_full\": " + number(stats.dropped_queue_full) + ",\n";
    json += "    \"sequence_gap\": " + number(stats.dropped_sequence_gap) + ",\n";
    json += "    \"wrong_length\": " + number(stats.dropped_wrong_length) + ",\n";
    json += "    \"no_start\": " + number(stats.dropped_no_start) + ",\n";
    json += "    \"cut\": " + number(stats.dropped_cut) + "\n";
    json += "  },\n";
    json += "  \"transfers\": {\n";
    json += "    \"completed\": " + number(stats.transfers_completed) + ",\n";
    json += "    \"timed_out\": " + number(stats.transfers_timed_out) + ",\n";
    json += "    \"failed\": " + number(stats.transfers_failed) + "\n";
    json += "  },\n";
    field("bytes_received", number(stats.bytes_received));
    field("last_device_error", std::to_string(stats.last_device_error));
    field("fps", decimal(stats.frames_per_second));
    field("bytes_per_second", decimal(stats.bytes_per_second));
    // Averages cover what was saved over the whole run, unlike fps above, which comes from the
    // camera's statistics: 300 frames in 10 seconds give 30.000.
    field("average_fps", decimal(seconds > 0 ? run.frames_saved / seconds : 0));
    field("average_bytes_per_second", decimal(seconds > 0 ? run.bytes_saved / seconds : 0));
    const char* mode = Corvida_exposureModeName(stats.exposure_mode);
    json += "  \"exposure\": {\n";
    json += std::string("    \"mode\": \"") + (mode != nullptr ? mode : "off") + "\",\n";
    json +=
        std::string("    \"converged\": ") + ((stats.exposure_flags & CORVIDA_AE_CONVERGED) ? "true" : "false") + ",\n";
    json += "    \"flags\": " + std::to_string(stats.exposure_flags) + ",\n";
    json += "    \"exposure_value\": " + std::to_string(stats.exposure_value) + ",\n";
    json += "    \"gain_value\": " + std::to_string(stats.gain_value) + ",\n";
    json += "    \"level\": " + decimal(stats.exposure_level) + "\n";
    json += "  },\n";
    field("time_base", std::string("\"") + timeBaseName(stats.time_base) + "\"", true);
    json += "}\n";
    return json;
}

std::string writeTextFile(const std::string& path, const std::string& text)
{
    std::string temp = path + ".part";
    FILE* file = std::fopen(temp.c_str(), "w");
    if (!file) {
        return "cannot create '" + printable(temp) + "': " + std::strerror(errno);
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the expression so the file is closed even after a short write. Its
    // result counts because buffered data may only reach the disk here.
    ok = std::fclose(file) == 0 && ok;
    // The rename runs only after a complete write, so a failed write leaves any earlier file at
    // path untouched.
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::string reason = "cannot write '" + printable(path) + "': " + std::strerror(errno);
        std::remove(temp.c_str());
        return reason;
    }
    return std::string();
}

} // namespace corvida_tool
