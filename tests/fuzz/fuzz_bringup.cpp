// Bring-up from an arbitrary configuration file: the file is parsed with its
// lines, its geometry turned into a camera configuration, every item checked
// without a board, and the whole file applied to a camera object that has no
// board (so the checks, the first send and its error report run), then its
// controls registered and each set by name. The scripts run in the camera's
// own script host, with a small instruction budget; DELAY items are recorded,
// not slept.
//
// Every error record must come back with a terminated one-line message.
// Built against the static copy of the library (the libFuzzer build), the
// item sends go to a recording target that accepts them, so every item of
// the file is sent, and each register write must fit the widths of the
// camera's I2C mode.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "camera_access.h"
#if CORVIDA_FUZZ_STATIC
#include "bringup/bringup_target.h"
#endif
#include "corvida/UsbCameraLib.hpp"
#include "corvida/bringup.h"
#include "corvida/config_parser.h"
#include "corvida/log.h"

// Pauses of DELAY items end at once (the program exports this, so that the
// library's calls reach it instead of the C library's).
extern "C" int nanosleep(const struct timespec*, struct timespec*) { return 0; }

namespace {

[[noreturn]] void fail(const char* what, long long a = 0)
{
    std::fprintf(stderr, "bring-up finding: %s (%lld)\n", what, a);
    std::abort();
}

void checkError(const CorvidaBringupError& error, int status)
{
    if (std::memchr(error.message, 0, sizeof error.message) == nullptr ||
        std::memchr(error.key, 0, sizeof error.key) == nullptr)
        fail("error record not terminated");
    if (std::strchr(error.message, '\n') != nullptr)
        fail("error message of more than one line");
    if (status != 0 && error.status != status)
        fail("error record names another status", error.status);
}

int quiet_log_count = 0;
void quietLog(int, const char* message, void*)
{
    if (message == nullptr)
        fail("log message without a text");
    quiet_log_count += message[0] != 0;
}

// The input as a file the parser can open by name, without touching a disk.
struct MemoryFile {
    int fd = memfd_create("fuzz.cfg", 0);
    char path[64] = "";
    MemoryFile(const uint8_t* data, size_t size)
    {
        if (fd < 0 || (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size)))
            fail("memfd", errno);
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    ~MemoryFile() { close(fd); }
};

#if CORVIDA_FUZZ_STATIC
struct Recording {
    unsigned sends = 0;
};

int recordVendor(void* user, uint8_t, uint16_t, uint16_t, uint32_t length, const uint8_t* data)
{
    if (length != 0 && data == nullptr)
        fail("vendor request with a length and no data", length);
    ++static_cast<Recording*>(user)->sends;
    return 0;
}

int recordRegister(void* user, uint32_t i2c_mode, uint32_t, uint32_t reg, uint32_t value, unsigned count)
{
    // Register address and value widths of each I2C mode.
    static const struct {
        uint64_t reg_limit, value_limit;
    } widths[] = {{0xFF, 0xFF}, {0xFF, 0xFFFF}, {0xFFFF, 0xFF}, {0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFFFFFF}};
    if (i2c_mode >= sizeof widths / sizeof widths[0])
        fail("register write sent in an unknown I2C mode", i2c_mode);
    if (reg > widths[i2c_mode].reg_limit || value > widths[i2c_mode].value_limit)
        fail("register write that does not fit the I2C mode", reg);
    if (count != 2 && count != 3)
        fail("register write of an odd number of values", count);
    ++static_cast<Recording*>(user)->sends;
    return 0;
}

void recordDelay(void* user, uint32_t) { ++static_cast<Recording*>(user)->sends; }
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Corvida_setLogHandler(quietLog, nullptr);
        return true;
    }();
    (void)quiet;

    MemoryFile file(data, size);
    CameraConfig config{};
    CorvidaConfigLines lines{};
    const int parsed = corvida_parse_config_lines(file.path, &config, &lines);
    if (parsed < 0)
        fail("a readable file reported as unreadable");

    CorvidaBringupError error;
    CorvidaCfg cfg{};
    (void)Corvida_cfgFromConfig(&config.camera_param, &cfg);
    std::memset(&error, 0xAB, sizeof error);
    int status = Corvida_checkConfig(&config, &lines, file.path, &error);
    checkError(error, status);

#if CORVIDA_FUZZ_STATIC
    Recording recording;
    const corvida::BringupTarget target = {recordVendor, recordRegister, recordDelay, &recording};
    corvida::setBringupTargetForTesting(&target);
#endif
    auto* camera = new VxUsbCameraLib();
    // The shipped script host, with a smaller instruction budget so that
    // endless loops cost the fuzzer little.
    static const CorvidaScriptLimits limits = {0, 2000, 200000, 32u << 20};
    if (Corvida_setScriptLimits(camera, &limits) != USB_CAMERA_OK)
        fail("the script limits were refused");
    std::memset(&error, 0xAB, sizeof error);
    status = Corvida_applyConfig(camera, &config, &error);
    checkError(error, status);

    // The controls alone, as if every item had gone through.
    CameraConfig controls_only = config;
    controls_only.param_items = nullptr;
    controls_only.item_count = 0;
    std::memset(&error, 0xAB, sizeof error);
    status = Corvida_applyConfig(camera, &controls_only, &error);
    checkError(error, status);

    const Control* registered = nullptr;
    uint32_t count = 0;
    if (Corvida_getControls(camera, &registered, &count) == 0 && count != 0 && registered != config.controls)
        fail("the registered controls are not the file's");
    for (uint32_t i = 0; i < config.control_count && i < 8; ++i) {
        const Control& c = config.controls[i];
        const char* names[] = {c.func_name, c.ctrl_name};
        for (const char* name : names) {
            const int64_t value = static_cast<int64_t>(i) * 1000003 - 500000;
            int64_t applied = 0;
            const int result = Corvida_setCtrlByName(camera, name, value, &applied);
            if (result != 0 && result != CORVIDA_BRINGUP_NO_CONTROL && result != CORVIDA_BRINGUP_SCRIPT_ERROR &&
                result != CORVIDA_SCRIPT_BUDGET_ERROR && result != CORVIDA_SCRIPT_INTERRUPTED)
                fail("setting a control by name gave an unexpected status", result);
        }
    }
    delete camera;
#if CORVIDA_FUZZ_STATIC
    corvida::setBringupTargetForTesting(nullptr);
#endif
    corvida_free_config(&config);
    corvida_free_config_lines(&lines);
    return 0;
}
