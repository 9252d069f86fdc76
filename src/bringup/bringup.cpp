// Bringing a camera up from a configuration file: open, check and send the
// items for this board in file order, register the controls; and controls
// by name.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "bringup/board_choice.h"
#include "bringup/bringup_error.h"
#include "bringup/bringup_state.h"
#include "bringup/bringup_target.h"
#include "bringup/config_items.h"
#include "corvida/boards.h"
#include "corvida/bringup.h"
#include "corvida/log.h"
#include "corvida/pixel_layout.h"
#include "usb/board_protocol.h"

namespace corvida {

// Owns the release of a state in two situations: called by openFile on its failure paths, and
// handed to Corvida_attachData so that the camera runs it later. A null pointer is accepted
// because loadFile leaves the state null when its allocation fails.
void destroyBringupState(void* data)
{
    auto* state = static_cast<CorvidaBringupState*>(data);
    if (state == nullptr)
        return;
    // This also runs on a state whose loading stopped early, so config and lines may never have
    // reached the parser. The path comes from strdup and goes back through free, while the state
    // itself comes from new.
    corvida_free_config(&state->config);
    corvida_free_config_lines(&state->lines);
    std::free(state->path);
    delete state;
}

// Looks the state up with the same destroy function that openFile attaches it with. Keep the two
// in step: the cast relies on the attached data being a CorvidaBringupState. Callers test the
// result for null.
CorvidaBringupState* bringupState(void* handle)
{
    return static_cast<CorvidaBringupState*>(Corvida_attachedData(handle, destroyBringupState));
}

int lastUsbError(void* handle)
{
    // Stays 0, read by the callers as no libusb error, when the query writes nothing; its status
    // is not looked at.
    int code = 0;
    Corvida_getLastUsbError(handle, &code, nullptr, nullptr);
    return code;
}

namespace {

// The file name and lines of config when it is the one the camera owns.
const CorvidaBringupState* ownedState(void* handle, const CameraConfig* config)
{
    // Compares addresses, not contents: a copy of the camera's configuration yields null here, and
    // messages about it then carry neither the file's path nor its recorded lines.
    const CorvidaBringupState* state = bringupState(handle);
    return state != nullptr && &state->config == config ? state : nullptr;
}

// " (LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions))" when
// usb_error is the camera's last libusb error, else "".
struct UsbCause {
    // The text lives inside the object, so it outlasts the camera's own record. A temporary
    // UsbCause may be passed straight to failWith, since it exists until the end of that full
    // expression.
    char text[160] = "";
    UsbCause(void* handle, int usb_error)
    {
        // The code is asked for again together with its name and compared with usb_error, so that
        // the words of some other error are not attached to this one. A usb_error of 0 leaves the
        // text empty.
        int code = 0;
        const char* name = nullptr;
        const char* description = nullptr;
        if (usb_error < 0 && Corvida_getLastUsbError(handle, &code, &name, &description) == USB_CAMERA_OK &&
            code == usb_error)
            std::snprintf(text, sizeof text, " (%s: %s)", name, description);
    }
};

// Null in ordinary use. The release store and the acquire load in sendItem make a target's fields
// visible to a thread that sees its pointer. The pointer is borrowed, so the target must stay
// alive while it is set.
std::atomic<const BringupTarget*> test_target{nullptr};

// Sends one item and returns a status. applyConfig calls it after sectionApplies and checkOneItem
// have accepted the item, and the values are used here without further checks of count or range. A
// test target replaces the hooks it provides; for a null hook the item goes to the camera.
int sendItem(void* handle, const ParamItem& item, uint32_t i2c_mode, unsigned interrupt_mark)
{
    const BringupTarget* target = test_target.load(std::memory_order_acquire);
    const uint32_t* v = item.values;
    const unsigned count = itemValueCount(item);
    // item_type carries both a section and a key. The section was used by applyConfig to decide
    // whether the item applies, so just the key matters here.
    switch (itemKey(item.item_type)) {
    // The values are request, value, index, length, then data bytes. For example 0x40, 0x10, 0, 2,
    // 0xAA, 0xBB gives length 2 with data[0] = 0xAA and data[1] = 0xBB.
    case CORVIDA_ITEM_VRCMD: {
        uint8_t data[kMaxVendorData] = {};
        for (unsigned k = 4; k < count; ++k)
            data[k - 4] = static_cast<uint8_t>(v[k]);
        // The length is the fourth value as written, not the number of data values; bytes without
        // a value are 0 from the initialiser. With fewer than four values there is no v[3] to
        // read, so the length is 0 and a null data pointer is passed.
        const uint32_t length = count >= 4 ? v[3] : 0;
        const auto request = static_cast<uint8_t>(v[0]);
        const auto value = static_cast<uint16_t>(v[1]);
        const auto index = static_cast<uint16_t>(v[2]);
        if (target != nullptr && target->vendor != nullptr)
            return target->vendor(target->user, request, value, index, length, length ? data : nullptr);
        return Corvida_setboardConfig(handle, request, value, index, length, length ? data : nullptr);
    }
    // A two-value item is register and value; a three-value item has one more number in front. The
    // target gets 0 for the absent one, and count lets it tell that from a three-value item that
    // begins with 0.
    case CORVIDA_ITEM_REG:
        if (target != nullptr && target->write_reg != nullptr)
            return count == 2 ? target->write_reg(target->user, i2c_mode, 0, v[0], v[1], count)
                              : target->write_reg(target->user, i2c_mode, v[0], v[1], v[2], count);
        // Two-value writes leave before the switch below, so i2c_mode has no influence on them
        // when they go to the camera.
        if (count == 2)
            return Corvida_writeSensorReg(handle, v[0], v[1]);
        // The mode is the board's, read by applyConfig, and selects the function for the register
        // and value widths. Any mode without a case of its own falls to the 16_32 write, so a new
        // mode needs its case added here.
        switch (i2c_mode) {
        case CORVIDA_I2C_MODE_8_8:
            return Corvida_writeReg_8_8(handle, v[0], v[1], v[2]);
        case CORVIDA_I2C_MODE_8_16:
            return Corvida_writeReg_8_16(handle, v[0], v[1], v[2]);
        case CORVIDA_I2C_MODE_16_8:
            return Corvida_writeReg_16_8(handle, v[0], v[1], v[2]);
        case CORVIDA_I2C_MODE_16_16:
            return Corvida_writeReg_16_16(handle, v[0], v[1], v[2]);
        default:
            return Corvida_writeReg_16_32(handle, v[0], v[1], v[2]);
        }
    // A target's delay hook returns nothing, so an item handled by it counts as sent. On the real
    // path a cut-short sleep comes back as CORVIDA_BRINGUP_INTERRUPTED, which applyConfig reports
    // apart from failures.
    case CORVIDA_ITEM_DELAY:
        if (target != nullptr && target->delay != nullptr) {
            target->delay(target->user, v[0]);
            return USB_CAMERA_OK;
        }
        // Up to 60 s each, and files have many: an interrupt ends the wait.
        if (Corvida_sleepUnlessInterrupted(v[0], interrupt_mark) != 0)
            return CORVIDA_BRINGUP_INTERRUPTED;
        return USB_CAMERA_OK;
    default:
        return CORVIDA_BRINGUP_ITEM_ERROR;
    }
}

// Works in three stages: check the items that apply to the board, send them in file order, then
// register the controls. lines and path may be null for a configuration the camera does not own. A
// failing item ends the call, whereas failing control scripts are just counted and logged.
int applyConfig(void* handle, const CameraConfig* config, const CorvidaConfigLines* lines, const char* path,
                uint32_t flags, unsigned interrupt_mark, CorvidaBringupError* error)
{
    clearError(error);
    if (handle == nullptr)
        return failWith(error, USB_CAMERA_USB_ERROR, "no camera handle given");
    if (config == nullptr)
        return failWith(error, CORVIDA_BRINGUP_ITEM_ERROR, "no configuration given");
    const char* file = path ? path : "configuration";

    // With the skip flag or without items the board is not asked for its kind, and the call goes
    // straight on to the controls.
    if ((flags & CORVIDA_BRINGUP_SKIP_ITEMS) == 0 && config->item_count > 0) {
        uint8_t usb_type = 0;
        uint8_t usb_speed = 0;
        // The type and speed decide which sections apply, and the sensor configuration supplies
        // the I2C mode. The second query is skipped when the first fails, so the message below
        // carries the first failure.
        int status = Corvida_getUsbType(handle, &usb_type, &usb_speed);
        CorvidaCfg cfg{};
        if (status == USB_CAMERA_OK)
            status = Corvida_getSensorCfg(handle, &cfg);
        if (status != USB_CAMERA_OK)
            return failWith(error, status, "%s: the board's kind cannot be read: %s", file, Corvida_statusText(status));

        // Every item for this board is checked before any is sent, so that
        // a bad file does not leave the board half configured.
        for (uint32_t i = 0; i < config->item_count; ++i) {
            // The sending loop must use this same filter. If the two differed, an item could be
            // sent that was never checked, or a file refused over an item meant for another board.
            if (!sectionApplies(itemSection(config->param_items[i].item_type), usb_type, usb_speed))
                continue;
            // Fills the error record itself, so its status is returned as it stands.
            status = checkOneItem(config, i, lines, path, cfg.i2c_mode, error);
            if (status != USB_CAMERA_OK)
                return status;
        }
        for (uint32_t i = 0; i < config->item_count; ++i) {
            const ParamItem& item = config->param_items[i];
            if (!sectionApplies(itemSection(item.item_type), usb_type, usb_speed))
                continue;
            // Remembered so that a libusb error left by an earlier transfer can be told from one
            // this item caused.
            const int before = lastUsbError(handle);
            // The interrupt is looked at before each item that applies, so a long run of register
            // writes stops between two of them and not just in a delay.
            status = Corvida_interruptedSince(interrupt_mark) ? static_cast<int>(CORVIDA_BRINGUP_INTERRUPTED)
                                                              : sendItem(handle, item, cfg.i2c_mode, interrupt_mark);
            if (status == USB_CAMERA_OK)
                continue;
            // Handled before the general failure because no transfer went wrong: the record names
            // the item but gets no libusb error. The item itself was either not started or was a
            // delay that was cut short.
            if (status == CORVIDA_BRINGUP_INTERRUPTED) {
                setItem(error, config, i, lines);
                char place[384];
                itemPlace(config, i, lines, path, place, sizeof place);
                return failWith(error, status, "%s: interrupted; it and the items after it were not sent", place);
            }
            const int after = lastUsbError(handle);
            setItem(error, config, i, lines);
            // An error counts as this item's when it changed, or when the status is itself a
            // control transfer failure. With before and after both -9, a failed control transfer
            // keeps -9, since the same error can occur twice, while any other status records 0.
            if (error != nullptr)
                error->usb_error =
                    after < 0 && (after != before || status == USB_CAMERA_CONTROL_TRANSFER_ERROR) ? after : 0;
            char place[384];
            itemPlace(config, i, lines, path, place, sizeof place);
            return failWith(error, status, "%s failed: %s%s", place, Corvida_statusText(status),
                            UsbCause(handle, error ? error->usb_error : 0).text);
        }
    }

    // Also reached when the items were skipped or there were none, so an interrupt is noticed
    // before any control script is loaded.
    if (Corvida_interruptedSince(interrupt_mark))
        return failWith(error, CORVIDA_BRINGUP_INTERRUPTED, "%s: interrupted before its controls were registered",
                        file);
    if (config->control_count > 0) {
        // A negative result is minus the number of failed scripts: -3 becomes 3. Widening to 64
        // bits first keeps the negation defined even for the smallest int.
        const int result = Corvida_registerCtrls(handle, config->controls, config->control_count);
        if (result < 0) {
            const unsigned failed = static_cast<unsigned>(-static_cast<int64_t>(result));
            // The call still returns USB_CAMERA_OK after failed scripts, so this field and the log
            // message are how a caller learns of them. The camera stays usable with the controls
            // that did load.
            if (error != nullptr)
                error->failed_controls = failed;
            char message[320];
            std::snprintf(message, sizeof message, "%s: %u control script%s failed to load", file, failed,
                          failed == 1 ? "" : "s");
            Corvida_logMessage(CORVIDA_LOG_WARN, message);
        }
    }
    // A script stopped by the interrupt failed only because of it.
    if (Corvida_interruptedSince(interrupt_mark))
        return failWith(error, CORVIDA_BRINGUP_INTERRUPTED, "%s: interrupted while its controls were registered", file);
    return USB_CAMERA_OK;
}

} // namespace

// The serial number as listed (Corvida_serialText), or its 32 hex digits
// in either letter case.
bool serialMatches(const uint8_t* serial, const char* wanted)
{
    // The listed form is compared first and must match exactly, letter case included; the hex form
    // is tried when it differs.
    char text[CORVIDA_SERIAL_TEXT_SIZE];
    Corvida_serialText(serial, text);
    if (std::strcmp(text, wanted) == 0)
        return true;
    // The exact length keeps the indexing by pairs below within the string.
    if (std::strlen(wanted) != 2 * CORVIDA_SERIAL_NUMBER_SIZE)
        return false;
    for (size_t i = 0; i < CORVIDA_SERIAL_NUMBER_SIZE; ++i) {
        const char pair[3] = {wanted[2 * i], wanted[2 * i + 1], '\0'};
        char* end = nullptr;
        // strtoul alone would skip a space or take a sign, reading "+5" as 5, so the first
        // character must be a hex digit. The end test catches a bad second one, as in "5g". Both
        // "a5" and "A5" read as 165. The end pointer is looked at last because strtoul sets it.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || std::strtoul(pair, &end, 16) != serial[i] ||
            *end != '\0')
            return false;
    }
    return true;
}

// Index of the board with this serial number, -1 when none, or a status
// (positive) when the boards cannot be listed.
int findSerial(const char* serial, int& found)
{
    // The index goes into found, not into the return value. The function returns 0 with found set,
    // -1 with found still -1 when no board matches, or a positive status.
    found = -1;
    const int count = Corvida_scan(nullptr);
    // A negative scan result is turned into USB_CAMERA_USB_ERROR, because callers read -1 as no
    // such board and test for failures with a positive status.
    if (CORVIDA_IS_STATUS(count))
        return count < 0 ? USB_CAMERA_USB_ERROR : count;
    // Room for boards plugged in between the two scans.
    const size_t room = static_cast<size_t>(count) + 64;
    auto* boards = static_cast<CorvidaIndexinfo*>(std::calloc(room, sizeof(CorvidaIndexinfo)));
    if (boards == nullptr)
        return USB_CAMERA_OUT_OF_MEMORY_ERROR;
    const int listed = Corvida_scan(boards);
    for (int i = 0; !CORVIDA_IS_STATUS(listed) && i < listed && static_cast<size_t>(i) < room; ++i) {
        if (serialMatches(boards[i].serial_number, serial)) {
            // The index recorded in the entry is what the open needs; the position in this array
            // is not used for it.
            found = boards[i].usb_index;
            break;
        }
    }
    // Released before the status is examined, so a failed second scan gives the memory back too.
    std::free(boards);
    if (CORVIDA_IS_STATUS(listed))
        return listed;
    return found < 0 ? -1 : USB_CAMERA_OK;
}

namespace {

// Line `number` of the file (counted as the parser counts: physical lines),
// printable and cut to 80 characters; empty when there is none.
void lineText(const char* path, int number, char* text, size_t size)
{
    // Set first so that a file that cannot be opened, a number past the last line or a number of 0
    // all leave an empty string.
    text[0] = '\0';
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return;
    size_t used = 0;
    int line = 1;
    for (int c; line <= number && (c = std::fgetc(file)) != EOF;) {
        // Line feeds, carriage returns and the pair end lines, as for the parser.
        if (c == '\r') {
            // Looks one character ahead so that a carriage return and line feed count as one line
            // end. Anything else is put back, since after a lone carriage return it belongs to the
            // next line.
            const int next = std::fgetc(file);
            if (next != '\n' && next != EOF)
                std::ungetc(next, file);
            c = '\n';
        }
        if (c == '\n') {
            ++line;
            continue;
        }
        if (line != number)
            continue;
        // Keeps room for the three dots and the terminator. With the callers' 96 bytes the limit
        // of 80 is met first, so a long line becomes 80 characters plus "...".
        if (used + 4 >= size || used >= 80) {
            std::snprintf(text + used, size - used, "...");
            break;
        }
        text[used++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        text[used] = '\0';
    }
    std::fclose(file);
    // The regions overlap, hence memmove; the extra 1 brings the terminator along.
    if (number == 1 && std::strncmp(text, "???", 3) == 0)
        std::memmove(text, text + 3, std::strlen(text + 3) + 1); // a byte-order mark
}

// The first value of a file that does not read as written.
struct FirstUnread {
    CorvidaConfigDiagnostic diagnostic{};
    bool found = false;
};

// Called by the parser during corvida_parse_config_diagnose. It keeps the first diagnostic of
// error severity and ignores milder ones. The structure is copied because loadFile reads it after
// the parser has returned.
void keepFirstError(void* user, const CorvidaConfigDiagnostic* d)
{
    auto* first = static_cast<FirstUnread*>(user);
    if (!first->found && d->severity == CORVIDA_DIAG_ERROR) {
        first->diagnostic = *d;
        first->found = true;
    }
}

// Reads the file into a new state; 0 or a failure with the record filled.
int loadFile(const char* path, CorvidaBringupState*& state, CorvidaBringupError* error)
{
    // Assigned before anything else can fail and not released here: on failure the caller receives
    // whatever was built so far, or null, and must destroy it.
    state = new (std::nothrow) CorvidaBringupState();
    if (state == nullptr)
        return failWith(error, USB_CAMERA_OUT_OF_MEMORY_ERROR, "%s: %s", path,
                        Corvida_statusText(USB_CAMERA_OUT_OF_MEMORY_ERROR));
    state->path = strdup(path);
    if (state->path == nullptr)
        return failWith(error, USB_CAMERA_OUT_OF_MEMORY_ERROR, "%s: %s", path,
                        Corvida_statusText(USB_CAMERA_OUT_OF_MEMORY_ERROR));
    // Cleared before the parse and saved straight after it, so the reason reported is the parser's
    // own and not one left earlier or set by a later call.
    errno = 0;
    FirstUnread unread;
    const int result = corvida_parse_config_diagnose(path, &state->config, &state->lines, keepFirstError, &unread);
    const int cause = errno;
    // The parser's result is negative when the file cannot be read, the number of the first
    // unreadable line when positive, and 0 otherwise.
    if (result < 0) {
        const char* kind = corvida_config_file_kind(path);
        if (kind != nullptr)
            failWith(error, CORVIDA_BRINGUP_FILE_ERROR,
                     "%s: cannot read the configuration file: it is %s, not a regular file", path, kind);
        else
            failWith(error, CORVIDA_BRINGUP_FILE_ERROR, "%s: cannot read the configuration file: %s", path,
                     cause ? std::strerror(cause) : "read error");
        errno = cause != 0 ? cause : EIO; // the system's reason, for callers that map it (Python's OSError)
        return CORVIDA_BRINGUP_FILE_ERROR;
    }
    // A value that does not read above the first unreadable line is the
    // first line in error.
    if (result > 0 &&
        !(unread.found && unread.diagnostic.line != 0 && unread.diagnostic.line < static_cast<uint32_t>(result))) {
        if (error != nullptr)
            error->line = result;
        char text[96];
        lineText(path, result, text, sizeof text);
        return failWith(error, CORVIDA_BRINGUP_SYNTAX_ERROR, "%s:%d: %s (first line in error): %s", path, result,
                        Corvida_statusText(CORVIDA_BRINGUP_SYNTAX_ERROR), text);
    }
    // A value that does not read as written would configure the camera
    // with something the file does not say.
    if (unread.found) {
        const CorvidaConfigDiagnostic& d = unread.diagnostic;
        if (error != nullptr) {
            // The parser counts in unsigned numbers; a line too large for the record's int is
            // stored as 0 instead of turning negative.
            error->line = d.line > 0x7FFFFFFFu ? 0 : static_cast<int>(d.line);
            // Keys of items and camera parameters fit; longer ones are cut.
            std::memcpy(error->key, d.key, sizeof error->key - 1);
            error->key[sizeof error->key - 1] = '\0';
        }
        char text[96];
        lineText(path, static_cast<int>(d.line), text, sizeof text);
        return failWith(error, CORVIDA_BRINGUP_SYNTAX_ERROR, "%s:%u: %s: %s", path, d.line, d.message, text);
    }
    state->extras.size = sizeof state->extras;
    // This goes through the file a second time, by its path, so it can fail to read even though
    // the first pass succeeded.
    if (corvida_parse_camera_extras(path, &state->extras) != 0)
        return failWith(error, CORVIDA_BRINGUP_FILE_ERROR, "%s: cannot read the configuration file", path);
    // Before a board is opened: the camera's frames are those of the file.
    return Corvida_checkCameraExtras(&state->extras, &state->config.camera_param, path, error);
}

// The file's pixel layout and frame rate (checked by loadFile), given to the
// open camera.
int applyExtras(void* camera, const CorvidaBringupState& state, CorvidaBringupError* error)
{
    // A line number of 0 marks a setting the file does not contain, and the camera is then left as
    // it is. Just the pixel layout can make this function fail; the results of the other settings
    // are not looked at.
    const CorvidaCameraExtras& extras = state.extras;
    if (extras.pixel_layout_line != 0) {
        const int status =
            Corvida_setPixelLayout(camera, static_cast<uint32_t>(corvida_layout_from_name(extras.pixel_layout)));
        if (status != USB_CAMERA_OK) {
            if (error != nullptr)
                error->line = static_cast<int>(extras.pixel_layout_line);
            return failWith(error, status, "%s:%u: PIXEL_LAYOUT = %s: %s", state.path, extras.pixel_layout_line,
                            extras.pixel_layout, Corvida_statusText(status));
        }
    }
    uint8_t usb_type = 0, usb_speed = 0;
    Corvida_getUsbType(camera, &usb_type, &usb_speed);
    // The rate depends on the board's type and speed, which is why it is worked out here on the
    // open camera. It is set when the lookup reports that the file has one.
    uint32_t rate_num = 0, rate_den = 1;
    if (Corvida_configFrameRate(&extras, usb_type, usb_speed, &rate_num, &rate_den) != 0)
        Corvida_setFrameRate(camera, rate_num, rate_den);
    // The exposure loop's controls and delay; it starts only when asked.
    if (extras.ae_exposure_line != 0 || extras.ae_gain_line != 0)
        Corvida_setExposureControls(camera, extras.ae_exposure, extras.ae_gain);
    if (extras.ae_delay != 0) {
        CorvidaExposureSettings settings{};
        settings.size = sizeof settings;
        // The settings are read, changed in one field and written back, so the delay from the file
        // does not reset the camera's other exposure settings.
        Corvida_getExposureSettings(camera, &settings);
        settings.delay_frames = extras.ae_delay;
        Corvida_setExposureSettings(camera, &settings);
    }
    return USB_CAMERA_OK;
}

// Counts opens, not repeats: after a wrong board in attempts 1 to 4 the choice is made again, and
// after the fifth openFile gives up.
constexpr int kOpenAttempts = 5;

// Whether the open camera is the board with this serial number (true when
// its serial number cannot be read: nothing tells otherwise).
bool openedBoardIs(void* camera, const char* serial)
{
    // Asks the opened board itself, because the listing that produced the index may be out of date
    // by now.
    uint8_t number[CORVIDA_SERIAL_NUMBER_SIZE] = {};
    if (Corvida_readUserData(camera, kSerialNumberAddress, sizeof number, number) != USB_CAMERA_OK)
        return true;
    return serialMatches(number, serial);
}

// Chooses the board; 0 with `index` (-1: the first that opens) or a failure.
int chooseBoard(uint32_t board_index, const char* serial, int& index, CorvidaBringupError* error)
{
    // A serial number takes precedence; board_index is not looked at when one is given.
    if (serial != nullptr) {
        const int status = findSerial(serial, index);
        if (status > 0)
            return failWith(error, status, "listing the camera boards failed: %s", Corvida_statusText(status));
        if (index < 0)
            return failWith(error, CORVIDA_BRINGUP_NO_BOARD, "no camera board with serial number '%s'", serial);
        return USB_CAMERA_OK;
    }
    const int count = Corvida_scan(nullptr);
    if (CORVIDA_IS_STATUS(count))
        return failWith(error, count, "listing the camera boards failed: %s", Corvida_statusText(count));
    if (count <= 0)
        return failWith(error, CORVIDA_BRINGUP_NO_BOARD, "no camera board found");
    // The scan above is made for this case too, so an empty bus is reported as no board before any
    // open is tried. The index -1 makes openFile use Corvida_autoopen.
    if (board_index == CORVIDA_BRINGUP_ANY_BOARD) {
        index = -1;
        return USB_CAMERA_OK;
    }
    // Indexes count from 0: with 3 boards, 2 is accepted and 3 is refused.
    if (board_index >= static_cast<uint32_t>(count))
        return failWith(error, CORVIDA_BRINGUP_NO_BOARD, "no camera board at index %u (%d found)", board_index, count);
    index = static_cast<int>(board_index);
    return USB_CAMERA_OK;
}

// Chooses the board for an open without a file and finds its file on the
// search path (see Corvida_findBoardConfig).
int findBoardAndFile(uint32_t board_index, const char* serial, CorvidaConfigMatch& match, uint32_t& index)
{
    // match doubles as the message carrier: its reason holds the explanation on failure, and
    // openFile copies that into the error record. Clearing it first removes whatever the caller's
    // structure held.
    std::memset(&match, 0, sizeof match);
    auto fail = [&match](int status, const char* format, auto... values) {
        std::snprintf(match.reason, sizeof match.reason, format, values...);
        return status;
    };
    CorvidaBoardIdentity* boards = nullptr;
    const int listed = Corvida_listAllBoards(&boards);
    if (CORVIDA_IS_STATUS(listed))
        return fail(listed, "listing the camera boards failed: %s", Corvida_statusText(listed));
    const CorvidaBoardIdentity* chosen = nullptr;
    // Chooses by serial number if given, else by index, else the first free board for which a
    // configuration file is found. The index is compared with the one in the entry, not with the
    // position in the list.
    for (int i = 0; i < listed && chosen == nullptr; ++i) {
        const CorvidaBoardIdentity& board = boards[i];
        if (serial != nullptr) {
            if (serialMatches(board.serial_number, serial))
                chosen = &board;
        } else if (board_index != CORVIDA_BRINGUP_ANY_BOARD) {
            if (board.index == board_index)
                chosen = &board;
        } else if (board.state == CORVIDA_BOARD_STATE_FREE) {
            // A scratch result: just the success matters here, and the search is run again for the
            // chosen board to fill match.
            CorvidaConfigMatch found{};
            if (Corvida_findConfigFile(&board, &found) == USB_CAMERA_OK)
                chosen = &board;
        }
    }
    if (chosen == nullptr && board_index == CORVIDA_BRINGUP_ANY_BOARD && serial == nullptr && listed > 0)
        chosen = &boards[0]; // no free board has a file: name the first one's search
    if (chosen == nullptr) {
        Corvida_freeBoards(boards);
        if (serial != nullptr)
            return fail(CORVIDA_BRINGUP_NO_BOARD, "no camera board with serial number '%s'", serial);
        if (board_index != CORVIDA_BRINGUP_ANY_BOARD)
            return fail(CORVIDA_BRINGUP_NO_BOARD, "no camera board at index %u (%d found)", board_index, listed);
        return fail(CORVIDA_BRINGUP_NO_BOARD, "%s", "no camera board found");
    }
    // chosen points into the list that is freed next, so the identity is copied out first.
    const CorvidaBoardIdentity board = *chosen;
    Corvida_freeBoards(boards);
    // Set before the file search, so a caller learns which board was meant even when no file is
    // found for it.
    index = board.index;
    const int status = Corvida_findConfigFile(&board, &match);
    if (status != USB_CAMERA_OK) {
        // fail prints into match.reason, and snprintf must not read from the buffer it writes to,
        // so the text is copied aside first.
        char reason[sizeof match.reason];
        std::snprintf(reason, sizeof reason, "%s", match.reason);
        return fail(status, "camera board %u (serial %.40s): %.1900s", board.index,
                    board.serial[0] ? board.serial : "unknown", reason);
    }
    return USB_CAMERA_OK;
}

// The file is read and checked before a board is opened, so a bad file leaves the hardware
// untouched. The state belongs to this function until it is attached, then to the camera. The
// caller's handle stays null until everything has succeeded.
int openFile(void** handle, const char* path, uint32_t board_index, const char* serial, uint32_t flags,
             unsigned interrupt_mark, CorvidaBringupError* error)
{
    clearError(error);
    if (handle == nullptr)
        return failWith(error, USB_CAMERA_USB_ERROR, "no handle variable given");
    *handle = nullptr;
    // After the search the function calls itself with the path found and the index of the board it
    // was found for. A request for any board thus becomes one for that particular board, so that
    // file and board stay together.
    if (path == nullptr) {
        // No file given: the board's own file from the search path.
        CorvidaConfigMatch match{};
        uint32_t index = 0;
        const int status = findBoardAndFile(board_index, serial, match, index);
        if (status != USB_CAMERA_OK)
            return failWith(error, status, "%s", match.reason);
        // The prefix takes at most 25 characters, 15 of text and 10 digits, so the extra 32 bytes
        // hold it without cutting the reason.
        char message[sizeof match.reason + 32];
        std::snprintf(message, sizeof message, "camera board %u: %s", index, match.reason);
        Corvida_logMessage(CORVIDA_LOG_INFO, message);
        return openFile(handle, match.path, index, serial, flags, interrupt_mark, error);
    }

    // The steps up to the open run while status is still OK, so the first failure skips the rest
    // and is cleaned up in one place.
    CorvidaBringupState* state = nullptr;
    int status = loadFile(path, state, error);
    CorvidaCfg cfg{};
    if (status == USB_CAMERA_OK)
        status = checkCameraParams(state->config.camera_param, path, error);
    if (status == USB_CAMERA_OK)
        Corvida_cfgFromConfig(&state->config.camera_param, &cfg);
    int index = -1;
    if (status == USB_CAMERA_OK)
        status = chooseBoard(board_index, serial, index, error);
    if (status == USB_CAMERA_OK && Corvida_interruptedSince(interrupt_mark))
        status = failWith(error, CORVIDA_BRINGUP_INTERRUPTED, "%s: interrupted before a board was opened", path);
    if (status != USB_CAMERA_OK) {
        // Releasing memory may change errno, and loadFile leaves the system's reason there for the
        // caller.
        const int cause = errno;
        destroyBringupState(state);
        errno = cause;
        return status;
    }

    void* camera = nullptr;
    // A board chosen by its serial number is opened at its place in the
    // list, which a board plugged in meanwhile can move (the opening sees
    // the bus a moment later than the listing): the opened board's serial
    // number is checked, and the choice made again when it is another's.
    for (int attempt = 1;; ++attempt) {
        status =
            index < 0 ? Corvida_autoopen(&camera, &cfg) : Corvida_open(&camera, &cfg, static_cast<uint32_t>(index));
        // Leaves the loop on failure as well as on success; the two are told apart below. Without
        // a serial number there is nothing to compare, so the first open is final.
        if (camera == nullptr || status != USB_CAMERA_OK || serial == nullptr || openedBoardIs(camera, serial))
            break;
        // The wrong board is closed before the next choice, so it is not held open while the right
        // one is looked for. Clearing the pointer keeps a closed handle from being used again.
        Corvida_close(camera);
        camera = nullptr;
        status = attempt < kOpenAttempts ? chooseBoard(board_index, serial, index, error)
                                         : failWith(error, CORVIDA_BRINGUP_NO_BOARD,
                                                    "the board with serial number '%s' kept moving on the bus", serial);
        if (status != USB_CAMERA_OK) {
            destroyBringupState(state);
            return status;
        }
    }
    // Without a handle there is no camera to ask for a libusb error, so the message has the status
    // alone.
    if (camera == nullptr) {
        destroyBringupState(state);
        return failWith(error, status, "opening a camera board failed: %s", Corvida_statusText(status));
    }
    if (status != USB_CAMERA_OK) {
        // An open can fail and still yield a handle. The libusb error and its text are taken from
        // it before the close, after which the handle may no longer be used.
        const int usb_error = lastUsbError(camera);
        const UsbCause cause(camera, usb_error);
        Corvida_close(camera);
        destroyBringupState(state);
        if (error != nullptr)
            error->usb_error = usb_error;
        char board[32] = "a camera board";
        if (index >= 0)
            std::snprintf(board, sizeof board, "camera board %d", index);
        return failWith(error, status, "%s: opening %s failed: %s%s", path, board, Corvida_statusText(status),
                        cause.text);
    }
    // From here the camera owns the configuration; closing it releases both.
    status = Corvida_attachData(camera, state, destroyBringupState);
    // The attachment did not take place, so the state is still this function's and is released by
    // hand after the close.
    if (status != USB_CAMERA_OK) {
        Corvida_close(camera);
        destroyBringupState(state);
        return failWith(error, status, "%s: %s", path, Corvida_statusText(status));
    }
    // The file's extras are applied before its items are sent and its controls registered. From
    // here on a failure needs just the close, since destroying the state as well would free it
    // twice.
    status = applyExtras(camera, *state, error);
    if (status == USB_CAMERA_OK)
        status = applyConfig(camera, &state->config, &state->lines, state->path, flags, interrupt_mark, error);
    if (status != USB_CAMERA_OK) {
        Corvida_close(camera);
        return status;
    }
    *handle = camera;
    return USB_CAMERA_OK;
}

// The control called name, by the camera library's one rule.
const Control* findControl(const Control* controls, uint32_t count, const char* name)
{
    return Corvida_findControl(controls, count, name);
}

} // namespace

// Passing null returns sendItem to the camera.
void setBringupTargetForTesting(const BringupTarget* target) { test_target.store(target, std::memory_order_release); }

} // namespace corvida

extern "C" {

int Corvida_applyConfig(void* handle, const CameraConfig* config, CorvidaBringupError* error)
{
    // When config is the one the camera was opened with, messages can name its file and lines; any
    // other configuration is applied without them.
    const CorvidaBringupState* owned = handle != nullptr ? corvida::ownedState(handle, config) : nullptr;
    return corvida::applyConfig(handle, config, owned ? &owned->lines : nullptr, owned ? owned->path : nullptr, 0,
                                Corvida_interruptMark(), error);
}

int Corvida_findBoardConfig(uint32_t board_index, const char* serial, CorvidaConfigMatch* match, uint32_t* index)
{
    if (match == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    uint32_t found = 0;
    const int status = corvida::findBoardAndFile(board_index, serial, *match, found);
    // Written on failure too: 0 when no board was chosen, or the chosen board's index when only
    // its file search failed.
    if (index != nullptr)
        *index = found;
    return status;
}

int Corvida_openConfigFile(void** handle, const char* path, uint32_t board_index, CorvidaBringupError* error)
{
    return corvida::openFile(handle, path, board_index, nullptr, 0, Corvida_interruptMark(), error);
}

int Corvida_openConfigFileBySerial(void** handle, const char* path, const char* serial, CorvidaBringupError* error)
{
    // Refused here because openFile takes a null serial number to mean a choice by index and would
    // open board 0. The handle and the record are reset first, as openFile does.
    if (serial == nullptr) {
        if (handle != nullptr)
            *handle = nullptr;
        corvida::clearError(error);
        return corvida::failWith(error, CORVIDA_BRINGUP_NO_BOARD, "no serial number given");
    }
    // The index 0 has no effect, since a serial number that is not null decides the choice.
    return corvida::openFile(handle, path, 0, serial, 0, Corvida_interruptMark(), error);
}

int Corvida_openConfigFileEx(void** handle, const char* path, uint32_t board_index, const char* serial, uint32_t flags,
                             CorvidaBringupError* error)
{
    // Takes a new interrupt mark for this call, so Corvida_openConfigFileWaiting, which calls it
    // once per attempt, keeps its own mark for the wait as a whole.
    return corvida::openFile(handle, path, board_index, serial, flags, Corvida_interruptMark(), error);
}

const CameraConfig* Corvida_getConfig(void* handle)
{
    if (handle == nullptr)
        return nullptr;
    // The result points into the state attached to the camera, so it must not be freed by the
    // caller or used after the camera is closed. It is null for a camera with no such state.
    const CorvidaBringupState* state = corvida::bringupState(handle);
    return state != nullptr ? &state->config : nullptr;
}

// Finds the control by name, limits the value to its range and runs its script. The lookup covers
// the controls registered with the camera, whichever configuration they came from.
int Corvida_setCtrlByName(void* handle, const char* name, int64_t value, int64_t* applied)
{
    if (handle == nullptr)
        return USB_CAMERA_USB_ERROR;
    if (name == nullptr)
        return CORVIDA_BRINGUP_NO_CONTROL;
    const Control* controls = nullptr;
    uint32_t count = 0;
    Corvida_getControls(handle, &controls, &count);
    const Control* control = corvida::findControl(controls, count, name);
    if (control == nullptr)
        return CORVIDA_BRINGUP_NO_CONTROL;
    // The clamping of the control host, so that the caller learns the value
    // the script receives.
    if (value < control->min_value)
        value = control->min_value;
    if (control->max_value < value)
        value = control->max_value;
    // Stored before the script runs, so the caller gets the limited value even if the script then
    // fails. With a range of 0 to 255, a request for 300 reports 255.
    if (applied != nullptr)
        *applied = value;
    // The script is addressed by the control's func_name, which need not be the text the caller
    // searched with.
    if (Corvida_setCtrl(handle, control->func_name, value) != 0) {
        // A script stopped by its budget or an interrupt says so.
        const int outcome = Corvida_getScriptOutcome(handle, nullptr, 0);
        // A script that failed without a recorded outcome is reported with the general script
        // error, so a failure is never returned as 0.
        return outcome != 0 ? outcome : CORVIDA_BRINGUP_SCRIPT_ERROR;
    }
    return USB_CAMERA_OK;
}

const Control* Corvida_findConfigControl(const CameraConfig* config, const char* name)
{
    // Needs no camera, so a parsed configuration can be searched before a board is opened, by the
    // same rule as Corvida_setCtrlByName.
    return config != nullptr ? corvida::findControl(config->controls, config->control_count, name) : nullptr;
}

} // extern "C"
