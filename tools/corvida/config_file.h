// Configuration files as the tool uses them: loading through the parser,
// the camera parameters for open, and the board and register items sent to
// a board in file order for its variant.
#ifndef CORVIDA_TOOL_CONFIG_FILE_H
#define CORVIDA_TOOL_CONFIG_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "corvida/config_parser.h"
#include "corvida/corvida.h"

namespace corvida_tool {

// A parsed configuration file; owns what the parser allocated.
struct LoadedConfig {
    LoadedConfig() = default;
    ~LoadedConfig();
    LoadedConfig(const LoadedConfig&) = delete;
    LoadedConfig& operator=(const LoadedConfig&) = delete;

    std::string path;
    CameraConfig data = {};
    int error_line = 0; // first line in error, 0 when none
};

// Parses path into config. Returns kExitOk, kExitFile when the file cannot
// be opened, or kExitConfigSyntax when a line is in error (config then holds
// every line that could be read). Prints nothing.
int loadConfig(const std::string& path, LoadedConfig& config);

// Loads and reports problems on standard error ("FILE:LINE: ...").
int loadConfigOrReport(const std::string& path, LoadedConfig& config);

// The text of line number `line` of the file, counted as the parser counts
// (a physical line longer than 199 bytes counts as several), made printable
// and cut to at most `limit` characters. Empty when there is no such line.
std::string configLineText(const std::string& path, int line, size_t limit = 100);

// Camera parameters of the file as a CorvidaCfg for open:
//   SIZE -> width, height; BIT_WIDTH -> bits_per_pixel, and bytes_per_pixel
//   1 up to 8 bits, 2 above; FORMAT (mode, sub-type) -> format_mode = mode;
//   I2C_MODE, I2C_ADDR, TRANS_LVL -> i2c_mode, i2c_address, transfer_level;
//   CFG_MODE -> camera_type (stored into every frame, not interpreted).
CorvidaCfg cameraCfgFromConfig(const CameraParam& param);

// Section part of an item type (bits 16..31) and its name as written in a
// file header, e.g. "[board parameter][dev3][inf2]".
inline uint32_t itemSection(uint32_t item_type) { return item_type & 0xFFFF0000u; }
std::string sectionLabel(uint32_t section);
const char* itemKeyName(uint32_t item_type);

// Whether the items of `section` are for a board whose getUsbType reports
// generation `usb_type` and link speed class `usb_speed`: the sections for
// every board always; dev2 on generation 2; dev3 with inf3 on generation 3
// over a USB 3 link; dev3 with inf2 on generation 3 over a USB 2 link.
bool sectionApplies(uint32_t section, uint8_t usb_type, uint8_t usb_speed);

// "VRCMD = 0xF6, 0x0000, ..." for messages.
std::string describeItem(const ParamItem& item);

// Where items go. Each call returns a status code (0 = done).
class ItemTarget {
  public:
    virtual ~ItemTarget() = default;
    // Host-to-device vendor request.
    virtual int vendorRequest(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data) = 0;
    // Sensor register with the configured address and widths.
    virtual int sensorWrite(uint32_t reg, uint32_t value) = 0;
    // Register of another I2C device, with the configured widths.
    virtual int deviceWrite(uint32_t i2c_address, uint32_t reg, uint32_t value) = 0;
    virtual void delay(uint32_t milliseconds) = 0;
};

// Sends through an open camera handle.
class HandleTarget : public ItemTarget {
  public:
    HandleTarget(void* handle, uint32_t i2c_mode) : handle_(handle), i2c_mode_(i2c_mode) {}
    int vendorRequest(uint8_t request, uint16_t value, uint16_t index, uint32_t length, uint8_t* data) override;
    int sensorWrite(uint32_t reg, uint32_t value) override;
    int deviceWrite(uint32_t i2c_address, uint32_t reg, uint32_t value) override;
    void delay(uint32_t milliseconds) override;

  private:
    void* handle_;
    uint32_t i2c_mode_;
};

// Writes one register of any I2C device with the widths of i2c_mode.
int writeRegister(void* handle, uint32_t i2c_mode, uint32_t i2c_address, uint32_t reg, uint32_t value);
int readRegister(void* handle, uint32_t i2c_mode, uint32_t i2c_address, uint32_t reg, uint32_t* value);

// Item values, by key:
//   VRCMD = REQUEST, VALUE, INDEX [, LENGTH [, DATA ...]]
//       a host-to-device vendor request; LENGTH (default: the number of
//       DATA bytes, at most 12) bytes of data, missing bytes sent as 0.
//   REG = REGISTER, VALUE            sensor register write
//   REG = I2C_ADDRESS, REGISTER, VALUE  register of another device on the
//       board's I2C bus, with the sensor's address and value widths
//   DELAY = MILLISECONDS             pause (at most 60000)
// Sends every item of an applicable section in file order and stops at the
// first failure. Returns kExitOk, kExitStatus (a send failed),
// kExitConfigSyntax (an item's values are malformed; nothing of it is sent)
// or kExitInterrupted, after printing the reason. `sent` counts items sent.
int sendItems(const CameraConfig& config, uint8_t usb_type, uint8_t usb_speed, ItemTarget& target, unsigned& sent);

// One --ctrl NAME=VALUE setting.
struct ControlSetting {
    std::string name;
    int64_t value = 0;
};

// Parses "NAME=VALUE"; false with the reason in `problem` when malformed.
bool parseControlSetting(const std::string& text, ControlSetting& setting, std::string& problem);

// The control whose FUNC_NAME equals name, or else whose CTRL_NAME equals it
// ignoring case; null when none.
const Control* findControl(const CameraConfig& config, const std::string& name);

// Registers the file's controls with the camera. Returns kExitOk, or
// kExitStatus when the library refused (a status code) or when
// `strict` and a script failed to load; prints the reason.
int registerControls(void* handle, const CameraConfig& config, bool strict);

// Sets each control in order; stops at the first failure. Every name must
// belong to a control of the file (kExitUsage otherwise).
int applyControlSettings(void* handle, const CameraConfig& config, const std::vector<ControlSetting>& settings,
                         bool verbose);

} // namespace corvida_tool

#endif // CORVIDA_TOOL_CONFIG_FILE_H
