// Reduced stand-in for the library's bring-up entry points, used only while
// the library does not have them (see bringup_api.hpp).
#include "boards.hpp"
#include "bringup_api.hpp"

#ifdef CORVIDA_PY_INTERIM_BRINGUP
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards configs. The functions below hold it just for the map work, not while a file is parsed or
// a board is opened.
std::mutex configs_mutex;
// The parsed configuration of each camera opened here, keyed by its handle. An entry owns what the
// parser allocated until corvida_py_forget() frees it.
std::map<void*, CameraConfig> configs;

// Returns the status it was given, so callers can write "return fail(...)". The whole struct is
// cleared first, so details an error does not have read as zero, and a long path is cut to the
// size of message.
int fail(CorvidaBringupError* error, int status, const char* path)
{
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
        error->status = status;
        std::snprintf(error->message, sizeof error->message, "%s: %s", path, Corvida_statusText(status));
    }
    return status;
}

int openIndex(void** handle, const char* path, uint32_t index, CorvidaBringupError* error)
{
    *handle = nullptr;
    CameraConfig config = {};
    int line = corvida_parse_config(path, &config);
    if (line != 0) {
        corvida_free_config(&config);
        int status = fail(error, line < 0 ? CORVIDA_BRINGUP_FILE_ERROR : CORVIDA_BRINGUP_SYNTAX_ERROR, path);
        if (error != nullptr) {
            error->line = line > 0 ? line : 0;
        }
        return status;
    }
    const CameraParam& param = config.camera_param;
    if (param.width < 1 || param.width > 65535 || param.height < 1 || param.height > 65535) {
        corvida_free_config(&config);
        return fail(error, CORVIDA_BRINGUP_GEOMETRY_ERROR, path);
    }
    int boards = Corvida_scan(nullptr);
    // A scan result from 0xFF00 up is a status, not a number of boards, so it must not serve as
    // the limit for index.
    if (boards >= 0xFF00 || index >= static_cast<uint32_t>(boards)) {
        corvida_free_config(&config);
        return fail(error, CORVIDA_BRINGUP_NO_BOARD, path);
    }
    CorvidaCfg cfg = {};
    cfg.camera_type = static_cast<uint32_t>(param.cfg_mode);
    cfg.width = param.width;
    cfg.height = param.height;
    cfg.bits_per_pixel = param.bit_width;
    // Samples wider than 8 bits take two bytes: a bit_width of 8 gives 1, a bit_width of 12 gives
    // 2.
    cfg.bytes_per_pixel = param.bit_width > 8 ? 2 : 1;
    // Drops the low byte of the format: 0x0301 becomes 3.
    cfg.format_mode = static_cast<uint32_t>(param.format) >> 8;
    cfg.i2c_mode = param.i2c_mode;
    cfg.i2c_address = param.i2c_addr;
    cfg.transfer_level = static_cast<uint32_t>(param.trans_lvl);
    void* camera = nullptr;
    int status = Corvida_open(&camera, &cfg, index);
    if (status == 0) {
        Corvida_registerCtrls(camera, config.controls, config.control_count);
    }
    if (status != 0) {
        Corvida_close(camera);
        corvida_free_config(&config);
        return fail(error, status, path);
    }
    std::lock_guard<std::mutex> lock(configs_mutex);
    // The entry takes over the parser's allocations, so this path, unlike the failing ones, does
    // not free config.
    configs[camera] = config;
    *handle = camera;
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
    }
    return 0;
}

} // namespace

int Corvida_openConfigFile(void** handle, const char* path, uint32_t board_index, CorvidaBringupError* error)
{
    return openIndex(handle, path, board_index, error);
}

// Scans once for the count and once for the list, then opens the first board whose formatted
// serial number equals the text given.
int Corvida_openConfigFileBySerial(void** handle, const char* path, const char* serial, CorvidaBringupError* error)
{
    *handle = nullptr;
    int count = Corvida_scan(nullptr);
    if (count >= 0xFF00) {
        return fail(error, count, path);
    }
    // The spare entries leave room for boards plugged in between the two scans: 2 boards counted
    // give a list of 18.
    std::vector<CorvidaIndexinfo> list(static_cast<size_t>(count) + 16);
    int listed = Corvida_scan(list.data());
    for (int i = 0; i < listed && i < static_cast<int>(list.size()); ++i) {
        if (corvida_py::formatSerial(list[static_cast<size_t>(i)].serial_number, CORVIDA_SERIAL_NUMBER_SIZE) ==
            serial) {
            // The entry's own usb_index is passed on, not its position in the list.
            return openIndex(handle, path, list[static_cast<size_t>(i)].usb_index, error);
        }
    }
    return fail(error, CORVIDA_BRINGUP_NO_BOARD, path);
}

// An unknown handle gives a null list and count 0, still with status 0. The list belongs to the
// map entry and is valid until corvida_py_forget().
int Corvida_getControls(void* handle, const Control** controls, uint32_t* count)
{
    std::lock_guard<std::mutex> lock(configs_mutex);
    auto it = configs.find(handle);
    *controls = it != configs.end() ? it->second.controls : nullptr;
    *count = it != configs.end() ? it->second.control_count : 0;
    return 0;
}

// Finds the control by ctrl_name, ignoring case, with the first match winning, but addresses the
// library by func_name.
int Corvida_setCtrlByName(void* handle, const char* name, int64_t value, int64_t* applied)
{
    const Control* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(configs_mutex);
        auto it = configs.find(handle);
        for (uint32_t i = 0; it != configs.end() && i < it->second.control_count && !found; ++i) {
            if (strcasecmp(it->second.controls[i].ctrl_name, name) == 0) {
                found = &it->second.controls[i];
            }
        }
    }
    if (found == nullptr) {
        return CORVIDA_BRINGUP_NO_CONTROL;
    }
    // Out-of-range values are clamped, not refused: with a range of 0 to 100, 250 becomes 100 and
    // -5 becomes 0. The step is not applied.
    int64_t v = value < found->min_value ? found->min_value : value > found->max_value ? found->max_value : value;
    if (applied != nullptr) {
        *applied = v;
    }
    return Corvida_setCtrl(handle, found->func_name, v) == 0 ? 0 : USB_CAMERA_CONTROL_TRANSFER_ERROR;
}

// Never returns null, which fail() relies on when it formats the text with %s.
const char* Corvida_statusText(int status)
{
    switch (status) {
    case CORVIDA_BRINGUP_FILE_ERROR:
        return "the configuration file is missing or unreadable";
    case CORVIDA_BRINGUP_SYNTAX_ERROR:
        return "a line of the configuration file is malformed";
    case CORVIDA_BRINGUP_NO_BOARD:
        return "no camera board at that index or with that serial number";
    case CORVIDA_BRINGUP_NO_CONTROL:
        return "no control of that name";
    case CORVIDA_BRINGUP_GEOMETRY_ERROR:
        return "the camera geometry is missing or invalid";
    default: {
        const char* name = Corvida_statusName(status);
        return name != nullptr ? name : "unknown status";
    }
    }
}

void corvida_py_forget(void* handle)
{
    std::lock_guard<std::mutex> lock(configs_mutex);
    auto it = configs.find(handle);
    if (it != configs.end()) {
        // Freed before the erase, which would drop the last pointers to the allocations.
        corvida_free_config(&it->second);
        configs.erase(it);
    }
}
#endif
