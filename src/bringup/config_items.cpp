// Item rules of configuration files, the CorvidaCfg of a file's camera
// parameters, and the board-free check of a whole configuration.
#include "bringup/config_items.h"

#include <cstdio>
#include <cstring>

#include "bringup/bringup_error.h"
#include "capture/frame_size.h"
#include "corvida/bringup.h"
#include "corvida/corvida.h"
#include "corvida/pixel_layout.h"
#include "decode/frame_rules.h"

namespace corvida {
namespace {

// Largest REGISTER and VALUE that a REG item may carry in one I2C mode, both inclusive. The name
// only goes into the message for a refused item.
struct RegisterWidths {
    uint32_t max_register;
    uint32_t max_value;
    const char* name;
};

// Register address and value widths of each I2C mode; null beyond mode 4.
const RegisterWidths* widthsOf(uint32_t i2c_mode)
{
    // The I2C mode is the index, so the order of the rows is the meaning of modes 0 to 4. The
    // table is static because callers keep a pointer into it after the return.
    static const RegisterWidths widths[] = {
        {0xFF, 0xFF, "8-bit register, 8-bit value"},
        {0xFF, 0xFFFF, "8-bit register, 16-bit value"},
        {0xFFFF, 0xFF, "16-bit register, 8-bit value"},
        {0xFFFF, 0xFFFF, "16-bit register, 16-bit value"},
        {0xFFFF, 0xFFFFFFFFu, "16-bit register, 32-bit value"},
    };
    return i2c_mode < sizeof widths / sizeof widths[0] ? &widths[i2c_mode] : nullptr;
}

// A reason for refusing an item, into the caller's buffer.
struct Problem {
    char* text;
    size_t size;
    // Always returns false, so that a check can write its reason and refuse the item in one return
    // statement. The reason is printed through "%s", so a percent sign in it stays plain text.
    bool operator()(const char* reason) const
    {
        std::snprintf(text, size, "%s", reason);
        return false;
    }
    // The format must take two unsigned values and a string, in that order. It may stop early, as
    // the I2C_MODE message does, which uses only the first.
    bool operator()(const char* format, unsigned a, unsigned b, const char* name) const
    {
        std::snprintf(text, size, format, a, b, name);
        return false;
    }
};

// Checks REQUEST, VALUE, INDEX and then the optional LENGTH and DATA bytes. The count is tested
// first, so no value is judged that the item does not carry.
bool checkVendorRequest(const uint32_t* v, unsigned count, const Problem& problem)
{
    if (count < 3) {
        return problem("needs at least REQUEST, VALUE, INDEX");
    }
    if (v[0] > 0xFF || v[1] > 0xFFFF || v[2] > 0xFFFF) {
        return problem("REQUEST must be 0..0xFF, VALUE and INDEX 0..0xFFFF");
    }
    // A missing LENGTH counts as 0, so three values make a request without data.
    const uint32_t length = count >= 4 ? v[3] : 0;
    // The 12 in the message is written out by hand and has to follow kMaxVendorData.
    if (length > kMaxVendorData) {
        return problem("LENGTH must be at most 12");
    }
    // Testing count > 4 first keeps the unsigned subtraction from wrapping when there is no DATA.
    // Fewer bytes than LENGTH are accepted: LENGTH 4 with one byte gives 1 > 4, which is false.
    // LENGTH 0 with one byte is refused.
    if (count > 4 && count - 4 > length) {
        return problem("more DATA bytes than LENGTH");
    }
    for (unsigned i = 4; i < count; ++i) {
        if (v[i] > 0xFF) {
            return problem("DATA bytes must be 0..0xFF");
        }
    }
    return true;
}

// REGISTER and VALUE are read from the end of the list, so the two-value and the three-value form
// share the same width checks. The count must be settled first, because it is used to index the
// values.
bool checkRegister(const uint32_t* v, unsigned count, uint32_t i2c_mode, const Problem& problem)
{
    if (count != 2 && count != 3) {
        return problem("needs REGISTER, VALUE or I2C_ADDRESS, REGISTER, VALUE");
    }
    // Only the three-value form starts with a device address; with two values v[0] is the
    // register, whose limit depends on the mode.
    if (count == 3 && v[0] > 0xFF) {
        return problem("I2C_ADDRESS must be 0..0xFF");
    }
    const RegisterWidths* widths = widthsOf(i2c_mode);
    if (widths == nullptr) {
        return problem("I2C_MODE %u has no register widths (0..4)", i2c_mode, 0, "");
        return false;
    }
    // Nothing is cut to fit: a register or value too wide for the mode would
    // reach another register or carry another value than the file says.
    const uint32_t reg = v[count - 2];
    const uint32_t value = v[count - 1];
    if (reg > widths->max_register) {
        return problem("REGISTER must be 0..0x%X for I2C_MODE %u (%s)", widths->max_register, i2c_mode, widths->name);
    }
    // For example, VALUE 0x100 is refused in mode 0, where the limit is 0xFF, but passes in mode
    // 1, where it is 0xFFFF. In mode 4 the limit is the whole 32-bit range, so this never refuses.
    if (value > widths->max_value) {
        return problem("VALUE must be 0..0x%X for I2C_MODE %u (%s)", widths->max_value, i2c_mode, widths->name);
    }
    return true;
}

} // namespace

const char* itemKeyName(uint32_t item_type)
{
    switch (itemKey(item_type)) {
    case CORVIDA_ITEM_REG:
        return "REG";
    case CORVIDA_ITEM_VRCMD:
        return "VRCMD";
    case CORVIDA_ITEM_DELAY:
        return "DELAY";
    default:
        return "";
    }
}

// Camera parameter sections never apply here, whatever their variant: only board and register
// sections hold items that are sent.
bool sectionApplies(uint32_t section, uint8_t usb_type, uint8_t usb_speed)
{
    const uint32_t kind = CORVIDA_ITEM_KIND(section);
    if (kind != CORVIDA_KIND_BOARD && kind != CORVIDA_KIND_REGISTER)
        return false;
    return variantApplies(CORVIDA_ITEM_VARIANT(section), usb_type, usb_speed);
}

// A generation-2 board matches its variant at any link speed, while generation 3 needs speed class
// 3 or 2 exactly. An unknown variant applies to no board.
bool variantApplies(uint32_t variant, uint8_t usb_type, uint8_t usb_speed)
{
    switch (variant) {
    case CORVIDA_VARIANT_ALL:
        return true;
    case CORVIDA_VARIANT_DEV2:
        return usb_type == 2;
    case CORVIDA_VARIANT_DEV3_INF3:
        return usb_type == 3 && usb_speed == 3;
    case CORVIDA_VARIANT_DEV3_INF2:
        return usb_type == 3 && usb_speed == 2;
    default:
        return false;
    }
}

void describeItem(const ParamItem& item, char* text, size_t size)
{
    const char* key = itemKeyName(item.item_type);
    int used = std::snprintf(text, size, "%s =", *key ? key : "?");
    const bool decimal = itemKey(item.item_type) == CORVIDA_ITEM_DELAY; // milliseconds
    const unsigned count = itemValueCount(item);
    // snprintf returns the length the whole text would need, so after a cut `used` reaches or
    // passes size and the loop ends before text + used leaves the buffer. The sign is tested
    // before the cast, which would turn a negative result into a huge size.
    for (unsigned i = 0; i < count && used >= 0 && static_cast<size_t>(used) < size; ++i) {
        // The comma comes before every value but the first. For 0x301A and 1, "REG =" is 5
        // characters, " 0x301A" brings `used` to 12 and ", 0x1" to 17.
        used += std::snprintf(text + used, size - static_cast<size_t>(used), decimal ? "%s %u" : "%s 0x%X",
                              i ? "," : "", static_cast<unsigned>(item.values[i]));
    }
}

// The text is emptied first, so an accepted item leaves no old reason behind. With size 0 nothing
// is written and only the result tells the verdict.
bool checkItem(const ParamItem& item, uint32_t i2c_mode, char* text, size_t size)
{
    const Problem problem{text, size};
    if (size > 0)
        text[0] = '\0';
    // The count is capped at the size of the values array, so the checks below cannot read past it
    // even if the item claims more.
    const unsigned count = itemValueCount(item);
    const uint32_t* v = item.values;
    switch (itemKey(item.item_type)) {
    case CORVIDA_ITEM_VRCMD:
        return checkVendorRequest(v, count, problem);
    case CORVIDA_ITEM_REG:
        return checkRegister(v, count, i2c_mode, problem);
    case CORVIDA_ITEM_DELAY:
        // 0 and 60000 ms both pass, 60001 does not. The count is tested before v[0], so an item
        // without values is refused for that. The limit in the message must follow kMaxDelayMs.
        if (count != 1 || v[0] > kMaxDelayMs) {
            return problem("needs one MILLISECONDS value, at most 60000");
        }
        return true;
    default:
        return problem("unknown item kind");
    }
}

namespace {

// "PATH:LINE: " or "line LINE: " before a message about a camera extra.
int extraError(CorvidaBringupError* error, int status, const char* path, uint32_t line, const char* what,
               const char* detail)
{
    if (path != nullptr)
        failWith(error, status, "%s:%u: %s%s", path, static_cast<unsigned>(line), what, detail);
    else
        failWith(error, status, "line %u: %s%s", static_cast<unsigned>(line), what, detail);
    // The record holds the line as an int, so a number beyond its range becomes 0 instead of
    // turning negative. The record may be null, hence the test before writing to it.
    if (error != nullptr)
        error->line = line > 0x7FFFFFFFu ? 0 : static_cast<int>(line);
    return status;
}

} // namespace
} // namespace corvida

extern "C" {

// Formats into a local buffer first, so the result is the full length even when the caller's
// buffer is too small or null. The length excludes the terminator: a buffer needs one byte more.
size_t Corvida_describeItem(const ParamItem* item, char* text, size_t size)
{
    if (item == nullptr) {
        if (text != nullptr && size > 0)
            text[0] = '\0';
        return 0;
    }
    // A value takes at most 12 characters with its comma and space, in hexadecimal or decimal, and
    // has 16 here. The other 16 hold the key, the equals sign and the terminator, so nothing is
    // cut.
    char line[16 * CORVIDA_ITEM_MAX_VALUES + 16]; // "DELAY =" and ", 0xFFFFFFFF" per value
    corvida::describeItem(*item, line, sizeof line);
    if (text != nullptr && size > 0)
        std::snprintf(text, size, "%s", line);
    return std::strlen(line);
}

// Matches the whole section value, kind and variant together. A value without a case gives null,
// so a caller must test the result before printing it unless it passes a section listed here.
const char* Corvida_sectionLabel(uint32_t section)
{
    switch (section) {
    case CORVIDA_SECTION_CAMERA:
        return "[camera parameter]";
    case CORVIDA_SECTION_CAMERA_DEV2:
        return "[camera parameter][dev2]";
    case CORVIDA_SECTION_CAMERA_DEV3_INF3:
        return "[camera parameter][dev3][inf3]";
    case CORVIDA_SECTION_CAMERA_DEV3_INF2:
        return "[camera parameter][dev3][inf2]";
    case CORVIDA_SECTION_BOARD:
        return "[board parameter]";
    case CORVIDA_SECTION_BOARD_DEV2:
        return "[board parameter][dev2]";
    case CORVIDA_SECTION_BOARD_DEV3_INF3:
        return "[board parameter][dev3][inf3]";
    case CORVIDA_SECTION_BOARD_DEV3_INF2:
        return "[board parameter][dev3][inf2]";
    case CORVIDA_SECTION_REGISTER:
        return "[register parameter]";
    case CORVIDA_SECTION_REGISTER_DEV3_INF3:
        return "[register parameter][dev3][inf3]";
    case CORVIDA_SECTION_REGISTER_DEV3_INF2:
        return "[register parameter][dev3][inf2]";
    default:
        return nullptr;
    }
}

// The cfg is filled completely before the geometry is judged, so its fields can be used even when
// the result is CORVIDA_BRINGUP_GEOMETRY_ERROR. Only a null argument leaves it untouched.
int Corvida_cfgFromConfig(const CameraParam* param, CorvidaCfg* cfg)
{
    if (param == nullptr || cfg == nullptr)
        return USB_CAMERA_CONFIG_INVALID_ERROR;
    *cfg = CorvidaCfg{};
    cfg->camera_type = static_cast<uint32_t>(param->cfg_mode);
    cfg->width = param->width;
    cfg->height = param->height;
    cfg->bits_per_pixel = param->bit_width;
    // Samples wider than 8 bits take two bytes: a width of 8 gives 1, a width of 10 gives 2.
    cfg->bytes_per_pixel = param->bit_width > 8 ? 2 : 1;
    // The mode is in the bits above the low byte: 0x0301 gives 3, and the low byte is dropped.
    cfg->format_mode = static_cast<uint32_t>(param->format) >> 8;
    cfg->i2c_mode = param->i2c_mode;
    cfg->i2c_address = param->i2c_addr;
    cfg->transfer_level = static_cast<uint32_t>(param->trans_lvl);
    // Only the verdict is wanted, so both outputs are null. Just the one status is turned into a
    // geometry error; any other result counts as usable.
    return Corvida_frameSize(cfg, nullptr, nullptr) == USB_CAMERA_CONFIG_INVALID_ERROR
               ? static_cast<int>(CORVIDA_BRINGUP_GEOMETRY_ERROR)
               : static_cast<int>(USB_CAMERA_OK);
}

// Stops at the first problem, so the record describes one fault at a time. The camera parameters
// come before the items because their I2C mode decides which register widths the items are held
// to.
int Corvida_checkConfig(const CameraConfig* config, const CorvidaConfigLines* lines, const char* path,
                        CorvidaBringupError* error)
{
    corvida::clearError(error);
    if (config == nullptr)
        return corvida::failWith(error, CORVIDA_BRINGUP_ITEM_ERROR, "no configuration given");
    const int status = corvida::checkCameraParams(config->camera_param, path, error);
    if (status != USB_CAMERA_OK)
        return status;
    CorvidaCfg cfg;
    // The result can be ignored: the parameters have just passed checkCameraParams, and i2c_mode
    // is set whatever the geometry verdict.
    Corvida_cfgFromConfig(&config->camera_param, &cfg);
    for (uint32_t i = 0; i < config->item_count; ++i) {
        const int item_status = corvida::checkOneItem(config, i, lines, path, cfg.i2c_mode, error);
        if (item_status != USB_CAMERA_OK)
            return item_status;
    }
    return USB_CAMERA_OK;
}

// Returns the number of warnings, or -1 without a configuration. Unlike Corvida_checkConfig it
// does not stop at the first finding, and with a null report it only counts.
int Corvida_checkConfigWarnings(const CameraConfig* config, const CorvidaConfigLines* lines,
                                CorvidaConfigWarningFn report, void* user)
{
    if (config == nullptr)
        return -1;
    int count = 0;
    char text[320];
    // Passes on whatever `text` holds, so the message must be written before each call. The buffer
    // is reused for the next warning: a callback that keeps the message has to copy it.
    auto warn = [&](int line, const char* key) {
        ++count;
        if (report != nullptr)
            report(line, key, text, user);
    };
    const int32_t level = config->camera_param.trans_lvl;
    const uint32_t packet = corvida::kHeaderPacketSize;
    // Level 0 is left out because it selects the default size. Testing level > 0 first also keeps
    // negative levels away from the unsigned cast.
    if (level > 0 && static_cast<uint32_t>(level) * corvida::kTransferLevelBytes < packet) {
        std::snprintf(text, sizeof text,
                      "TRANS_LVL = %d makes bulk transfers of %u bytes, smaller than one %u-byte packet of a "
                      "header-stream board (generation 3, except product id 0x03F2): such a board's frames cannot be "
                      "cut from them; use %u..%u, or 0 for 128 KiB",
                      static_cast<int>(level), static_cast<unsigned>(level) * corvida::kTransferLevelBytes,
                      static_cast<unsigned>(packet), static_cast<unsigned>(packet / corvida::kTransferLevelBytes),
                      static_cast<unsigned>(corvida::kMaxTransferLevel));
        warn(0, "TRANS_LVL");
    }
    // The waits of each kind of board, by the rule that chooses its items.
    const struct {
        uint8_t usb_type, usb_speed;
        const char* boards;
    } kinds[] = {
        {2, 2, "generation-2 boards"}, {3, 3, "generation-3 boards on USB 3"}, {3, 2, "generation-3 boards on USB 2"}};
    // The sum is 64 bits wide because the values are not held to kMaxDelayMs here, and many 32-bit
    // waits could overflow a 32-bit total.
    uint64_t longest = 0;
    const char* boards = nullptr;
    uint32_t first = 0; // its first DELAY
    bool every = true;
    for (const auto& kind : kinds) {
        uint64_t total = 0;
        // item_count is no valid index, so it marks that no DELAY has been found yet for this kind
        // of board.
        uint32_t at = config->item_count;
        for (uint32_t i = 0; i < config->item_count; ++i) {
            const ParamItem& item = config->param_items[i];
            if (corvida::itemKey(item.item_type) != CORVIDA_ITEM_DELAY || item.value_count == 0 ||
                !corvida::sectionApplies(corvida::itemSection(item.item_type), kind.usb_type, kind.usb_speed))
                continue;
            total += item.values[0];
            if (at == config->item_count)
                at = i;
        }
        // Compares with the longest total so far, skipping the first kind, which has nothing to
        // compare with. Totals of 5, 5 and 7 clear `every` at the third kind; 7, 5 and 7 clear it
        // at the second.
        if (boards != nullptr && total != longest)
            every = false;
        // The first kind is taken even with a total of 0, and on a tie the earlier kind stays.
        // `first` may then be item_count, but it is only used below when the total is above the
        // limit, which takes at least one DELAY.
        if (boards == nullptr || total > longest) {
            longest = total;
            boards = kind.boards;
            first = at;
        }
    }
    if (longest > CORVIDA_CONFIG_LONG_WAIT_MS) {
        // Whole seconds, split below: 3725000 ms gives 3725 s, printed as 1h 02m 05s.
        const unsigned long long seconds = longest / 1000;
        std::snprintf(text, sizeof text,
                      "the DELAY items add up to %llu ms (%lluh %02llum %02llus) for %s: a bring-up waits that long "
                      "(an interrupt, Ctrl-C, ends it)",
                      static_cast<unsigned long long>(longest), seconds / 3600, seconds / 60 % 60, seconds % 60,
                      every ? "every board" : boards);
        const uint32_t line = corvida::itemLine(lines, first);
        warn(line > 0x7FFFFFFFu ? 0 : static_cast<int>(line), "DELAY");
    }
    return count;
}

// Starts from the general FRAME_RATE and lets a valid rate for the board's own variant replace it.
// Returns 1 with a rate and 0 without; the outputs are written in both cases, and either may be
// null.
int Corvida_configFrameRate(const CorvidaCameraExtras* extras, uint8_t usb_type, uint8_t usb_speed, uint32_t* num,
                            uint32_t* den)
{
    uint32_t n = 0, d = 1;
    if (extras != nullptr) {
        if (extras->frame_rate_valid != 0) {
            n = extras->frame_rate_num;
            d = extras->frame_rate_den;
        }
        // The record states its own size, so the variant rates are read only when it is large
        // enough to hold them.
        if (extras->size >= sizeof(CorvidaCameraExtras)) {
            for (uint32_t i = 0; i < CORVIDA_RATE_VARIANTS; ++i) {
                const CorvidaRateEntry& rate = extras->variant_rate[i];
                // Entry i belongs to variant DEV2 + i, so the order of variant_rate must follow
                // the numbering of the variants.
                if (rate.valid != 0 && corvida::variantApplies(CORVIDA_VARIANT_DEV2 + i, usb_type, usb_speed)) {
                    n = rate.num;
                    d = rate.den;
                }
            }
        }
    }
    if (num != nullptr)
        *num = n;
    // Without a rate the denominator is 1, so 0/1 is reported and a caller can still divide.
    if (den != nullptr)
        *den = n != 0 ? d : 1;
    return n != 0 ? 1 : 0;
}

// A line number other than 0 means the key was in the file; absent keys are not checked. The first
// fault ends the check, in the order layout, general rate, variant rates, AE_DELAY.
int Corvida_checkCameraExtras(const CorvidaCameraExtras* extras, const CameraParam* param, const char* path,
                              CorvidaBringupError* error)
{
    corvida::clearError(error);
    if (extras == nullptr)
        return corvida::failWith(error, CORVIDA_BRINGUP_ITEM_ERROR, "no configuration given");
    char what[96];
    if (extras->pixel_layout_line != 0) {
        const int layout = corvida_layout_from_name(extras->pixel_layout);
        const char* name = extras->pixel_layout;
        // An empty name reads "PIXEL_LAYOUT without a value", any other "PIXEL_LAYOUT = name";
        // extraError adds the rest of the sentence.
        std::snprintf(what, sizeof what, "PIXEL_LAYOUT%s%s", name[0] != '\0' ? " = " : " without a value", name);
        if (layout < 0)
            return corvida::extraError(
                error, USB_CAMERA_PIXEL_LAYOUT_ERROR, path, extras->pixel_layout_line, what,
                " is not a pixel layout (grey, bayer_rggb, bayer_bggr, bayer_grbg, bayer_gbrg, yuyv, "
                "uyvy, pair_side_by_side, pair_stacked)");
        CorvidaCfg cfg;
        CorvidaPixelLayout described;
        // Whether the layout fits can only be judged against a usable geometry. Without
        // parameters, or with a SIZE that is refused, only the name is checked;
        // Corvida_checkConfig reports the geometry itself.
        if (param != nullptr && Corvida_cfgFromConfig(param, &cfg) == USB_CAMERA_OK) {
            const int status = Corvida_describeLayout(&cfg, static_cast<uint32_t>(layout), &described);
            if (status != USB_CAMERA_OK) {
                char detail[160];
                std::snprintf(detail, sizeof detail, " does not fit the frames of SIZE and FORMAT: %s",
                              Corvida_statusText(status));
                return corvida::extraError(error, status, path, extras->pixel_layout_line, what, detail);
            }
        }
    }
    static const char kNotARate[] = " is not a frame rate above 0 (30, 29.97, 30000/1001)";
    // A line without a valid rate means that the key was there but its value could not be used.
    if (extras->frame_rate_line != 0 && extras->frame_rate_valid == 0)
        return corvida::extraError(error, CORVIDA_BRINGUP_ITEM_ERROR, path, extras->frame_rate_line, "FRAME_RATE",
                                   kNotARate);
    if (extras->size >= sizeof(CorvidaCameraExtras)) {
        for (int i = 0; i < CORVIDA_RATE_VARIANTS; ++i) {
            const CorvidaRateEntry& rate = extras->variant_rate[i];
            if (rate.line != 0 && rate.valid == 0) {
                // The shift moves i variants on from the dev2 section, as the variant lies above
                // the low 16 bits. Entry 0 is therefore labelled [camera parameter][dev2].
                std::snprintf(what, sizeof what, "FRAME_RATE of %s",
                              Corvida_sectionLabel(CORVIDA_SECTION_CAMERA_DEV2 + (uint32_t(i) << 16)));
                return corvida::extraError(error, CORVIDA_BRINGUP_ITEM_ERROR, path, rate.line, what, kNotARate);
            }
        }
    }
    // Asks only that the record reaches the end of ae_delay_line, not the full structure size, so
    // a record ending right there is still checked. The size test must come first, since it guards
    // the reads after it.
    if (extras->size >= offsetof(CorvidaCameraExtras, ae_delay_line) + sizeof extras->ae_delay_line &&
        extras->ae_delay_line != 0 && extras->ae_delay == 0)
        return corvida::extraError(error, CORVIDA_BRINGUP_ITEM_ERROR, path, extras->ae_delay_line, "AE_DELAY",
                                   " is not a number of frames from 1 to 64");
    return USB_CAMERA_OK;
}

} // extern "C"
