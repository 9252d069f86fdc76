#include "config_file.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common.h"

namespace corvida_tool {

LoadedConfig::~LoadedConfig()
{
    for (uint32_t i = 0; i < data.control_count; ++i) {
        std::free(data.controls[i].code);
    }
    std::free(data.controls);
    std::free(data.param_items);
}

int loadConfig(const std::string& path, LoadedConfig& config)
{
    config.path = path;
    int result = corvida_parse_config(path.c_str(), &config.data);
    if (result < 0) {
        return kExitFile;
    }
    config.error_line = result;
    return result == 0 ? kExitOk : kExitConfigSyntax;
}

int loadConfigOrReport(const std::string& path, LoadedConfig& config)
{
    int code = loadConfig(path, config);
    if (code == kExitFile) {
        printError("cannot open configuration file '%s'", printable(path).c_str());
    } else if (code == kExitConfigSyntax) {
        std::string text = configLineText(path, config.error_line);
        printError("%s:%d: first line in error: %s", printable(path).c_str(), config.error_line, text.c_str());
    }
    return code;
}

std::string configLineText(const std::string& path, int line, size_t limit)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return std::string();
    }
    // The parser reads with a 200-byte buffer; a longer physical line is
    // read, and counted, in pieces.
    char buffer[200];
    std::string text;
    for (int number = 1; std::fgets(buffer, sizeof buffer, file); ++number) {
        if (number == line) {
            text = buffer;
            break;
        }
    }
    std::fclose(file);
    if (line == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    text = printable(text);
    if (text.size() > limit) {
        text = text.substr(0, limit) + "...";
    }
    return text;
}

CorvidaCfg cameraCfgFromConfig(const CameraParam& param)
{
    CorvidaCfg cfg = {};
    cfg.camera_type = static_cast<uint32_t>(param.cfg_mode);
    cfg.width = static_cast<uint32_t>(param.width);
    cfg.height = static_cast<uint32_t>(param.height);
    cfg.bits_per_pixel = static_cast<uint8_t>(param.bit_width);
    cfg.bytes_per_pixel = param.bit_width > 8 ? 2 : 1;
    cfg.format_mode = static_cast<uint32_t>(param.format) >> 8;
    cfg.i2c_mode = static_cast<uint32_t>(param.i2c_mode);
    cfg.i2c_address = static_cast<uint32_t>(param.i2c_addr);
    cfg.transfer_level = static_cast<uint32_t>(param.trans_lvl);
    return cfg;
}

std::string sectionLabel(uint32_t section)
{
    switch (section) {
    case 0x02000000u:
        return "[board parameter]";
    case 0x02020000u:
        return "[board parameter][dev2]";
    case 0x02030000u:
        return "[board parameter][dev3][inf3]";
    case 0x02040000u:
        return "[board parameter][dev3][inf2]";
    case 0x03000000u:
        return "[register parameter]";
    case 0x03030000u:
        return "[register parameter][dev3][inf3]";
    case 0x03040000u:
        return "[register parameter][dev3][inf2]";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "[section 0x%08X]", static_cast<unsigned>(section));
        return text;
    }
    }
}

const char* itemKeyName(uint32_t item_type)
{
    switch (item_type & 0xFFFFu) {
    case 1:
        return "REG";
    case 2:
        return "VRCMD";
    case 3:
        return "DELAY";
    default:
        return "?";
    }
}

bool sectionApplies(uint32_t section, uint8_t usb_type, uint8_t usb_speed)
{
    uint32_t kind = section >> 24;
    if (kind != 2 && kind != 3) {
        return false;
    }
    switch ((section >> 16) & 0xFFu) {
    case 0:
        return true;
    case 2:
        return usb_type == 2;
    case 3:
        return usb_type == 3 && usb_speed == 3;
    case 4:
        return usb_type == 3 && usb_speed == 2;
    default:
        return false;
    }
}

std::string describeItem(const ParamItem& item)
{
    std::string text = itemKeyName(item.item_type);
    text += " =";
    unsigned count = item.value_count < 16 ? item.value_count : 16;
    bool decimal = (item.item_type & 0xFFFFu) == 3; // DELAY: milliseconds
    for (unsigned i = 0; i < count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, decimal ? "%s %u" : "%s 0x%X", i ? "," : "",
                      static_cast<unsigned>(item.values[i]));
        text += number;
    }
    return text;
}

int writeRegister(void* handle, uint32_t i2c_mode, uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    switch (i2c_mode) {
    case CORVIDA_I2C_MODE_8_8:
        return Corvida_writeReg_8_8(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_8_16:
        return Corvida_writeReg_8_16(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_16_8:
        return Corvida_writeReg_16_8(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_16_16:
        return Corvida_writeReg_16_16(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_16_32:
        return Corvida_writeReg_16_32(handle, i2c_address, reg, value);
    default:
        return USB_CAMERA_CONTROL_TRANSFER_ERROR;
    }
}

int readRegister(void* handle, uint32_t i2c_mode, uint32_t i2c_address, uint32_t reg, uint32_t* value)
{
    switch (i2c_mode) {
    case CORVIDA_I2C_MODE_8_8:
        return Corvida_readReg_8_8(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_8_16:
        return Corvida_readReg_8_16(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_16_8:
        return Corvida_readReg_16_8(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_16_16:
        return Corvida_readReg_16_16(handle, i2c_address, reg, value);
    case CORVIDA_I2C_MODE_16_32:
        return Corvida_readReg_16_32(handle, i2c_address, reg, value);
    default:
        return USB_CAMERA_CONTROL_TRANSFER_ERROR;
    }
}

int HandleTarget::vendorRequest(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data)
{
    return Corvida_setboardConfig(handle_, request, value, index, length, data);
}

int HandleTarget::sensorWrite(uint32_t reg, uint32_t value) { return Corvida_writeSensorReg(handle_, reg, value); }

int HandleTarget::deviceWrite(uint32_t i2c_address, uint32_t reg, uint32_t value)
{
    return writeRegister(handle_, i2c_mode_, i2c_address, reg, value);
}

void HandleTarget::delay(uint32_t milliseconds)
{
    // In slices, so that an interrupt does not wait out a long pause.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!interrupted()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            break;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
}

static constexpr uint32_t kMaxVendorData = 12;
static constexpr uint32_t kMaxDelay = 60000;

// Checks one item's values; on a problem fills `problem`.
static bool checkItem(const ParamItem& item, std::string& problem)
{
    unsigned count = item.value_count < 16 ? item.value_count : 16;
    const uint32_t* v = item.values;
    switch (item.item_type & 0xFFFFu) {
    case 2: { // VRCMD
        if (count < 3) {
            problem = "needs at least REQUEST, VALUE, INDEX";
            return false;
        }
        if (v[0] > 0xFF || v[1] > 0xFFFF || v[2] > 0xFFFF) {
            problem = "REQUEST must be 0..0xFF, VALUE and INDEX 0..0xFFFF";
            return false;
        }
        unsigned data_count = count > 4 ? count - 4 : 0;
        uint32_t length = count >= 4 ? v[3] : 0;
        if (length > kMaxVendorData) {
            problem = "LENGTH must be at most 12";
            return false;
        }
        if (data_count > length) {
            problem = "more DATA bytes than LENGTH";
            return false;
        }
        for (unsigned i = 4; i < count; ++i) {
            if (v[i] > 0xFF) {
                problem = "DATA bytes must be 0..0xFF";
                return false;
            }
        }
        return true;
    }
    case 1: // REG
        if (count != 2 && count != 3) {
            problem = "needs REGISTER, VALUE or I2C_ADDRESS, REGISTER, VALUE";
            return false;
        }
        if (count == 3 && v[0] > 0xFF) {
            problem = "I2C_ADDRESS must be 0..0xFF";
            return false;
        }
        return true;
    case 3: // DELAY
        if (count != 1 || v[0] > kMaxDelay) {
            problem = "needs one MILLISECONDS value, at most 60000";
            return false;
        }
        return true;
    default:
        problem = "unknown item kind";
        return false;
    }
}

int sendItems(const CameraConfig& config, uint8_t usb_type, uint8_t usb_speed, ItemTarget& target, unsigned& sent)
{
    sent = 0;
    // Check every item that will be sent before sending any, so that a bad
    // file does not leave the board half configured.
    for (uint32_t i = 0; i < config.item_count; ++i) {
        const ParamItem& item = config.param_items[i];
        if (!sectionApplies(itemSection(item.item_type), usb_type, usb_speed)) {
            continue;
        }
        std::string problem;
        if (!checkItem(item, problem)) {
            printError("item %u of %s (%s): %s", i + 1, sectionLabel(itemSection(item.item_type)).c_str(),
                       describeItem(item).c_str(), problem.c_str());
            return kExitConfigSyntax;
        }
    }
    for (uint32_t i = 0; i < config.item_count; ++i) {
        const ParamItem& item = config.param_items[i];
        if (!sectionApplies(itemSection(item.item_type), usb_type, usb_speed)) {
            continue;
        }
        if (interrupted()) {
            return kExitInterrupted;
        }
        unsigned count = item.value_count < 16 ? item.value_count : 16;
        const uint32_t* v = item.values;
        int status = USB_CAMERA_OK;
        switch (item.item_type & 0xFFFFu) {
        case 2: {
            uint8_t data[kMaxVendorData] = {};
            for (unsigned k = 4; k < count; ++k) {
                data[k - 4] = static_cast<uint8_t>(v[k]);
            }
            uint32_t length = count >= 4 ? v[3] : 0;
            status = target.vendorRequest(static_cast<uint8_t>(v[0]), static_cast<uint16_t>(v[1]),
                                          static_cast<uint16_t>(v[2]), length, length ? data : nullptr);
            break;
        }
        case 1:
            status = count == 2 ? target.sensorWrite(v[0], v[1]) : target.deviceWrite(v[0], v[1], v[2]);
            break;
        case 3:
            target.delay(v[0]);
            break;
        }
        if (status != USB_CAMERA_OK) {
            printError("item %u of %s (%s) failed: %s", i + 1, sectionLabel(itemSection(item.item_type)).c_str(),
                       describeItem(item).c_str(), statusText(status).c_str());
            return kExitStatus;
        }
        ++sent;
    }
    return kExitOk;
}

bool parseControlSetting(const std::string& text, ControlSetting& setting, std::string& problem)
{
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        problem = "control setting '" + printable(text) + "' is not NAME=VALUE";
        return false;
    }
    setting.name = text.substr(0, equals);
    if (!parseI64(text.substr(equals + 1), setting.value)) {
        problem =
            "control setting '" + printable(text) + "': '" + printable(text.substr(equals + 1)) + "' is not an integer";
        return false;
    }
    return true;
}

static bool equalIgnoringCase(const char* a, const std::string& b)
{
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return a[i] == '\0' && i == b.size();
}

const Control* findControl(const CameraConfig& config, const std::string& name)
{
    for (uint32_t i = 0; i < config.control_count; ++i) {
        if (name == config.controls[i].func_name) {
            return &config.controls[i];
        }
    }
    for (uint32_t i = 0; i < config.control_count; ++i) {
        if (config.controls[i].ctrl_name[0] && equalIgnoringCase(config.controls[i].ctrl_name, name)) {
            return &config.controls[i];
        }
    }
    return nullptr;
}

int registerControls(void* handle, const CameraConfig& config, bool strict)
{
    if (config.control_count == 0) {
        return kExitOk;
    }
    // Flush our own output first: the library prints script errors to
    // standard output.
    std::fflush(stdout);
    int result = Corvida_registerCtrls(handle, config.controls, config.control_count);
    std::fflush(stdout);
    if (result > 0) {
        printError("registering the controls failed: %s", statusText(result).c_str());
        return kExitStatus;
    }
    if (result < 0) {
        if (strict) {
            printError("%d control script%s failed to load (the script error is printed above)", -result,
                       result == -1 ? "" : "s");
            return kExitStatus;
        }
        printWarning("%d control script%s failed to load (the script error is printed above)", -result,
                     result == -1 ? "" : "s");
    }
    return kExitOk;
}

int applyControlSettings(void* handle, const CameraConfig& config, const std::vector<ControlSetting>& settings,
                         bool verbose)
{
    for (const ControlSetting& setting : settings) {
        const Control* control = findControl(config, setting.name);
        if (!control) {
            printError("the configuration file has no control '%s' (see 'corvida ctrl list')",
                       printable(setting.name).c_str());
            return kExitUsage;
        }
        // The control library clamps to the control's limits; say so, and
        // report the value that is applied.
        int64_t value = setting.value;
        int64_t applied = value < control->min_value ? control->min_value : value;
        applied = control->max_value < applied ? control->max_value : applied;
        if (applied != value) {
            printWarning("%s: %lld is outside %lld..%lld; the control uses %lld", control->func_name,
                         static_cast<long long>(value), static_cast<long long>(control->min_value),
                         static_cast<long long>(control->max_value), static_cast<long long>(applied));
        }
        std::fflush(stdout);
        int result = Corvida_setCtrl(handle, control->func_name, value);
        std::fflush(stdout);
        if (result != 0) {
            if (isStatus(result) && Corvida_statusName(result)) {
                printError("setting control %s failed: %s", control->func_name, statusText(result).c_str());
            } else {
                printError("setting control %s failed (the script error is printed above)", control->func_name);
            }
            return kExitStatus;
        }
        if (verbose) {
            if (applied != value) {
                std::printf("%s = %lld (clamped from %lld)\n", control->func_name, static_cast<long long>(applied),
                            static_cast<long long>(value));
            } else {
                std::printf("%s = %lld\n", control->func_name, static_cast<long long>(applied));
            }
        }
    }
    return kExitOk;
}

} // namespace corvida_tool
