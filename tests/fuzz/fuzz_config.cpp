// Configuration reader and model from memory: any bytes, NUL and high bytes
// included, read through the in-memory line source and through a C stream
// over the same bytes. Both must give the same records, and the records must
// keep their limits (value counts, terminated names, item kinds).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "config/camera_config.h"
#include "config/config_reader.h"
}

namespace {

// Ends the process instead of returning a status, because a driver may ignore the target's return
// value, as replay_main.cpp does; an abort shows in either build.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_config: %s\n", what);
    std::abort();
}

// Every diagnostic is complete: a known kind and severity, terminated texts
// and a message.
void checkDiagnostic(void*, const CorvidaConfigDiagnostic* d)
{
    // Runs from inside the parse, so a malformed diagnostic stops the target before the records
    // are looked at. strnlen returns the array's size when it finds no NUL, which is how an
    // unterminated text is caught without reading past its array.
    if (d->severity != CORVIDA_DIAG_WARNING && d->severity != CORVIDA_DIAG_ERROR)
        fail("diagnostic of no severity");
    if (d->kind < CORVIDA_DIAG_LINE_ERROR || d->kind > CORVIDA_DIAG_EMPTY_VALUE)
        fail("diagnostic of no kind");
    if (strnlen(d->section, sizeof d->section) == sizeof d->section ||
        strnlen(d->key, sizeof d->key) == sizeof d->key || strnlen(d->text, sizeof d->text) == sizeof d->text ||
        strnlen(d->message, sizeof d->message) == sizeof d->message || d->message[0] == '\0')
        fail("diagnostic text not terminated or empty");
}

// Reads the bytes through one of the two sources into config and returns the reader's result. What
// the parse allocates belongs to the caller, who releases it with corvida_free_config.
int parse(const uint8_t* data, size_t size, bool stdio, CameraConfig& config)
{
    // Both runs must start from identical bytes, padding included, because same() compares
    // camera_param with memcmp.
    std::memset(&config, 0, sizeof config);
    ConfigBuild build{};
    build.config = &config;
    build.report = checkDiagnostic;
    if (!stdio) {
        TextSource source{reinterpret_cast<const char*>(data), size};
        return parse_config_source(text_line_reader, &source, camera_config_handler, &build);
    }
    // fmemopen takes a non-const buffer, but mode "r" only reads from it, so casting const away
    // does not let the input change between the two parses.
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (file == nullptr)
        fail("fmemopen failed");
    const int result = parse_config_stdio(file, camera_config_handler, &build);
    std::fclose(file);
    return result;
}

void check(const CameraConfig& config)
{
    // An empty array must be a null pointer and a filled one must not be, so the loops below can
    // index without a null test of their own.
    if ((config.item_count == 0) != (config.param_items == nullptr))
        fail("item array and count disagree");
    if ((config.control_count == 0) != (config.controls == nullptr))
        fail("control array and count disagree");
    for (uint32_t i = 0; i < config.item_count; ++i) {
        const ParamItem& item = config.param_items[i];
        const uint32_t kind = CORVIDA_ITEM_KIND(item.item_type);
        const uint32_t key = CORVIDA_ITEM_KEY(item.item_type);
        if (item.value_count > CORVIDA_ITEM_MAX_VALUES)
            fail("item holds more than 16 values");
        if ((kind != CORVIDA_KIND_BOARD && kind != CORVIDA_KIND_REGISTER) || key < 1 || key > 3)
            fail("item of an unknown section or key");
        // Bits 8 to 15 must be clear: a type with 0x0100 set fails here even when its kind and key
        // are valid.
        if ((item.item_type & 0xFF00u) != 0)
            fail("item type has stray bits");
    }
    for (uint32_t i = 0; i < config.control_count; ++i) {
        const Control& control = config.controls[i];
        // memchr is bounded by the array, so a missing terminator is found without overrunning it.
        // same() later relies on terminated names for its strcmp calls.
        if (std::memchr(control.ctrl_name, 0, sizeof control.ctrl_name) == nullptr ||
            std::memchr(control.func_name, 0, sizeof control.func_name) == nullptr)
            fail("control name not terminated");
        if (control.code != nullptr)
            (void)std::strlen(control.code); // the sanitizer checks it is terminated in its block
    }
}

bool same(const CameraConfig& a, const CameraConfig& b)
{
    // The counts are compared before any element, since the loops below index b with a's counts.
    if (std::memcmp(&a.camera_param, &b.camera_param, sizeof a.camera_param) != 0 || a.item_count != b.item_count ||
        a.control_count != b.control_count)
        return false;
    for (uint32_t i = 0; i < a.item_count; ++i) {
        const ParamItem& x = a.param_items[i];
        const ParamItem& y = b.param_items[i];
        // value_count is known to be equal before it sets the memcmp length, and slots past it are
        // ignored because they are not part of the record.
        if (x.item_type != y.item_type || x.value_count != y.value_count ||
            std::memcmp(x.values, y.values, x.value_count * sizeof x.values[0]) != 0)
            return false;
    }
    for (uint32_t i = 0; i < a.control_count; ++i) {
        const Control& x = a.controls[i];
        const Control& y = b.controls[i];
        // Scripts must be both null or both present; only then does strcmp run, so it never gets a
        // null pointer.
        if (x.min_value != y.min_value || x.max_value != y.max_value || x.step != y.step ||
            x.def_value != y.def_value || std::strcmp(x.ctrl_name, y.ctrl_name) != 0 ||
            std::strcmp(x.func_name, y.func_name) != 0 || (x.code == nullptr) != (y.code == nullptr) ||
            (x.code != nullptr && std::strcmp(x.code, y.code) != 0))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CameraConfig from_text;
    const int text_result = parse(data, size, false, from_text);
    // Only a negative result is a finding here. Zero or a positive one is accepted, and the stream
    // run must then return the same number.
    if (text_result < 0)
        fail("a text in memory reported as unreadable");
    check(from_text);

    // glibc refuses a stream over zero bytes; the empty input is covered above.
    if (size != 0) {
        CameraConfig from_stream;
        const int stream_result = parse(data, size, true, from_stream);
        if (stream_result != text_result || !same(from_text, from_stream))
            fail("the stream and the text in memory read differently");
        corvida_free_config(&from_stream);
    }
    corvida_free_config(&from_text);
    return 0;
}
