// corvida rec export --video: a recording as a video file through
// GStreamer (built when GStreamer's development files are present).
#ifndef CORVIDA_TOOL_REC_VIDEO_H
#define CORVIDA_TOOL_REC_VIDEO_H

#include <cstdint>
#include <string>

#include "corvida/record.h"

namespace corvida_tool {

// Writes frames first..end-1 of the recording to a WebM (VP8) file at path.
// Returns the exit status (messages printed).
int exportVideo(CorvidaRecording* rec, uint64_t first, uint64_t end, const std::string& path);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_REC_VIDEO_H
