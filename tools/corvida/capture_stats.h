// The camera's stream statistics as corvida capture shows them: the drop
// counts of the summary line and the JSON record of --stats.
#ifndef CORVIDA_TOOL_CAPTURE_STATS_H
#define CORVIDA_TOOL_CAPTURE_STATS_H

#include <cstdint>
#include <string>

#include "corvida/corvida.h"

namespace corvida_tool {

// Reads the camera's statistics; false (stats zeroed) when it cannot.
bool readStats(void* handle, CorvidaStats& stats);

// "delivered 12, dropped 3 (queue full 1, counter gap 2, wrong length 0,
// no start 0)".
std::string dropSummary(const CorvidaStats& stats);

// Where the lost frames were lost (the SDK's line), "" when none was.
std::string lossPlaces(const CorvidaStats& stats);

// What the run saved, beside the camera's own counts.
struct RunFacts {
    uint64_t frames_saved = 0;
    uint64_t bytes_saved = 0;
    double seconds = 0;
};

// The statistics as one JSON object, keys named for what they count.
std::string statsJson(const CorvidaStats& stats, const RunFacts& run);

// Writes text to path under a temporary name, renamed when complete.
// Empty on success, otherwise the reason.
std::string writeTextFile(const std::string& path, const std::string& text);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_CAPTURE_STATS_H
