// The library's one way to say something: corvida::logMessage formats a
// message and passes it to the application's log handler (standard error
// by default), folding repeats. See corvida/log.h for the public side.
#pragma once

#include "corvida/log.h"

namespace corvida {

// True when a message of this level would be passed on; lets hot paths skip
// formatting.
bool logEnabled(int level);

// One message; a trailing line break of the text is dropped.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace corvida
