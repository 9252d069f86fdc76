// The one text for why a stream ended, for every client (tool, recorder,
// server, element, Python, group).
#include <cstdio>

#include "corvida/corvida.h"
#include "corvida/log.h"

extern "C" size_t Corvida_streamEndText(void* handle, int cause, char* text, size_t size)
{
    // Plain C formatting: the library exports no C++ runtime templates.
    char line[320];
    int n = 0;
    CorvidaFrameMismatch mismatch = {};
    int code = 0;
    const char* name = nullptr;
    const char* detail = nullptr;
    if (cause == USB_CAMERA_FRAME_MISMATCH_ERROR && handle != nullptr &&
        Corvida_getFrameMismatch(handle, &mismatch) == USB_CAMERA_OK && mismatch.text[0] != '\0') {
        n = std::snprintf(line, sizeof line, "the board's frames do not fit the configuration: %s", mismatch.text);
    } else if (cause == USB_CAMERA_DEVICE_ERROR && handle != nullptr &&
               Corvida_getLastUsbError(handle, &code, &name, &detail) == USB_CAMERA_OK && code != 0) {
        n = std::snprintf(line, sizeof line, "%s (%s: %s)", Corvida_statusText(cause), name ? name : "?",
                          detail ? detail : "");
    } else {
        n = std::snprintf(line, sizeof line, "%s", Corvida_statusText(cause));
    }
    size_t length = n > 0 ? size_t(n) : 0;
    length = length < sizeof line ? length : sizeof line - 1;
    if (text != nullptr && size > 0)
        std::snprintf(text, size, "%s", line);
    return length;
}
