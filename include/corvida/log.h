/* Messages of the camera library (libCorvidaLib).
 *
 * Everything the library has to say (a frame dropped for its length, a
 * control script's error, a script calling a binding wrongly) goes through
 * one log function. By default it writes each message as one line to
 * standard error, never to standard output, so that a program writing
 * frames to standard output does not get them mixed with messages.
 *
 * The level is read once from the environment variable CORVIDA_LOG
 * ("quiet", "error", "warn", "info", "debug" or the digits 0..4, letter case
 * ignored) and is CORVIDA_LOG_WARN when it is unset or not understood;
 * Corvida_setLogLevel overrides it. A message is passed on when its level is
 * at most the current level.
 *
 * A message identical to the one before (same level, same text) is not
 * repeated: the run is folded, and the next different message (or a change
 * of handler or level) is preceded by one line with the folded message and
 * its count, "MESSAGE (N more times)", at the level of the folded message; a
 * run that goes on reports its count at most every 10 seconds.
 *
 * Messages name what they concern first ("camera 52CB:52CB (bus 1, device
 * 4): dropped a frame of 45056 bytes; the configuration expects 76800").
 *
 * The handler is called on the thread that caused the message, possibly
 * from inside Corvida_captureImage, and never for two messages at once. It
 * must not block for long. */
#ifndef CORVIDA_LOG_H
#define CORVIDA_LOG_H

#include "corvida/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message levels, from none to all. */
enum {
    CORVIDA_LOG_QUIET = 0, /* as a level: pass on nothing */
    CORVIDA_LOG_ERROR = 1, /* an operation failed (a control script's error) */
    CORVIDA_LOG_WARN = 2,  /* data was lost or a call was misused (a dropped frame) */
    CORVIDA_LOG_INFO = 3,  /* what the library did */
    CORVIDA_LOG_DEBUG = 4  /* details for developers */
};

/* A log destination: level of the message, its text (one line, no line
 * break at the end) and the user pointer given with it. */
typedef void (*CorvidaLogHandler)(int level, const char* message, void* user);

/* Sends messages to handler from now on; NULL goes back to standard error. */
CORVIDA_API void Corvida_setLogHandler(CorvidaLogHandler handler, void* user);

/* Sets the level (CORVIDA_LOG_QUIET..CORVIDA_LOG_DEBUG; values outside are
 * brought into that range). */
CORVIDA_API void Corvida_setLogLevel(int level);

/* The current level. */
CORVIDA_API int Corvida_getLogLevel(void);

/* Passes message (one line) to the log at level as the library's own
 * messages go, with the same level filter and folding of repeats: for the
 * SDK's other libraries (the bring-up) and programs that want their
 * messages in the same place. NULL does nothing. */
CORVIDA_API void Corvida_logMessage(int level, const char* message);

/* The last libusb error of this camera: code receives the libusb error code
 * (negative, LIBUSB_ERROR_*; 0 when none since the handle was created),
 * name its name ("LIBUSB_ERROR_ACCESS") and text libusb's description
 * ("Access denied (insufficient permissions)"); each may be NULL. Tells
 * "permission denied", "no such device" and "busy" apart from other USB
 * failures after a call returned USB_CAMERA_USB_ERROR or
 * USB_CAMERA_CONTROL_TRANSFER_ERROR. Works on the handle of a failed open
 * too. Result: USB_CAMERA_OK, or USB_CAMERA_USB_ERROR for a null handle. */
CORVIDA_API int Corvida_getLastUsbError(void* handle, int* code, const char** name, const char** text);

#ifdef __cplusplus
}
#endif

#endif /* CORVIDA_LOG_H */
