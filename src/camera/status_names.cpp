// Names and sentences of the status codes, from the one table.
#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida/exposure.h"
#include "corvida/group.h"
#include "corvida/image_file.h"
#include "corvida/record.h"
#include "corvida/status.h"

// Every row agrees with the constant its library declares.
#define CORVIDA_STATUS_CHECK_ROW(name, code, text) static_assert(name == code, #name " differs from its table row");
CORVIDA_STATUS_TABLE(CORVIDA_STATUS_CHECK_ROW)
#undef CORVIDA_STATUS_CHECK_ROW

extern "C" const char* Corvida_statusName(int status) { return corvida_status_name(status); }

extern "C" const char* Corvida_statusText(int status) { return corvida_status_text(status); }
