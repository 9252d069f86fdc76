// Bring-up failures as records and one-line messages.
#include "bringup/bringup_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bringup/config_items.h"
#include "capture/frame_size.h"

namespace corvida {

// Zeroes the whole record, so fields that a later failure does not set read as 0 or empty.
void clearError(CorvidaBringupError* error)
{
    if (error != nullptr)
        std::memset(error, 0, sizeof *error);
}

// Returns the status it was given, so a caller can report and return in one statement. Only status
// and message are written: line, key and usb_error set beforehand survive. A message that is too
// long is cut.
int failWith(CorvidaBringupError* error, int status, const char* format, ...)
{
    if (error != nullptr) {
        error->status = status;
        va_list args;
        va_start(args, format);
        std::vsnprintf(error->message, sizeof error->message, format, args);
        va_end(args);
    }
    return status;
}

// 0 stands for an unknown line, also when the index lies past the recorded lines.
uint32_t itemLine(const CorvidaConfigLines* lines, uint32_t index)
{
    if (lines == nullptr || lines->item_lines == nullptr || index >= lines->item_count)
        return 0;
    return lines->item_lines[index];
}

void itemPlace(const CameraConfig* config, uint32_t index, const CorvidaConfigLines* lines, const char* path,
               char* text, size_t size)
{
    const ParamItem& item = config->param_items[index];
    const uint32_t line = itemLine(lines, index);
    char place[48];
    if (line != 0)
        std::snprintf(place, sizeof place, "%s%u: ", path ? ":" : "line ", line);
    else
        std::snprintf(place, sizeof place, "%sitem %u: ", path ? ": " : "", index + 1);
    const char* label = Corvida_sectionLabel(itemSection(item.item_type));
    char values[160];
    describeItem(item, values, sizeof values);
    std::snprintf(text, size, "%s%s%s %s", path ? path : "", place, label ? label : "[unknown section]", values);
}

void setItem(CorvidaBringupError* error, const CameraConfig* config, uint32_t index, const CorvidaConfigLines* lines)
{
    if (error == nullptr)
        return;
    const ParamItem& item = config->param_items[index];
    const uint32_t line = itemLine(lines, index);
    // A line number that does not fit an int is recorded as 0, the same as unknown.
    error->line = line > 0x7FFFFFFFu ? 0 : static_cast<int>(line);
    error->section = itemSection(item.item_type);
    std::snprintf(error->key, sizeof error->key, "%s", itemKeyName(item.item_type));
}

int geometryError(CorvidaBringupError* error, const char* path, const CameraParam& param)
{
    CorvidaCfg cfg{};
    // Converted again only for the figures in the message; the result is ignored because the
    // caller already knows it failed.
    Corvida_cfgFromConfig(&param, &cfg);
    const bool sides = cfg.width >= 1 && cfg.width <= 0xFFFF && cfg.height >= 1 && cfg.height <= 0xFFFF;
    // With both sides in range the message shows the frame size and its limit, the largest whole
    // number of packets that fits 32 bits. A width of 0 or 65536 gets the simpler message below.
    if (sides)
        return failWith(error, CORVIDA_BRINGUP_GEOMETRY_ERROR,
                        "%s%sno valid camera geometry: SIZE = %u, %u with %u bytes per pixel and FORMAT mode %u makes "
                        "frames of %llu bytes (at most %llu fit)",
                        path ? path : "", path ? ": " : "", static_cast<unsigned>(cfg.width),
                        static_cast<unsigned>(cfg.height), static_cast<unsigned>(cfg.bytes_per_pixel),
                        static_cast<unsigned>(cfg.format_mode),
                        static_cast<unsigned long long>(
                            frameImageBytes(cfg.format_mode, cfg.width, cfg.height, cfg.bytes_per_pixel)),
                        static_cast<unsigned long long>(UINT32_MAX / kFramePacketBytes * kFramePacketBytes));
    return failWith(error, CORVIDA_BRINGUP_GEOMETRY_ERROR,
                    "%s%sno valid camera geometry: SIZE = %u, %u (width and height must be 1..65535)", path ? path : "",
                    path ? ": " : "", static_cast<unsigned>(param.width), static_cast<unsigned>(param.height));
}

int checkCameraParams(const CameraParam& param, const char* path, CorvidaBringupError* error)
{
    CorvidaCfg cfg{};
    if (Corvida_cfgFromConfig(&param, &cfg) != USB_CAMERA_OK)
        return geometryError(error, path, param);
    const char* file = path ? path : "";
    const char* colon = path ? ": " : "";
    if (Corvida_frameSize(&cfg, nullptr, nullptr) == USB_CAMERA_UNSUPPORTED_ERROR) {
        // The modes that have frames, from the frame-size rule itself.
        char known[96] = "";
        size_t used = 0;
        for (uint32_t mode = 0; mode < 16 && used < sizeof known; ++mode) {
            CorvidaCfg probe = cfg;
            probe.format_mode = mode;
            if (Corvida_frameSize(&probe, nullptr, nullptr) == USB_CAMERA_OK)
                used += static_cast<size_t>(
                    std::snprintf(known + used, sizeof known - used, "%s%u", used ? ", " : "", mode));
        }
        if (error != nullptr)
            std::snprintf(error->key, sizeof error->key, "FORMAT");
        return failWith(error, CORVIDA_BRINGUP_ITEM_ERROR,
                        "%s%sFORMAT mode %u is not a frame format (the formats are %s: see CORVIDA_FORMAT_* in "
                        "corvida.h)",
                        file, colon, static_cast<unsigned>(cfg.format_mode), known);
    }
    if (cfg.transfer_level > kMaxTransferLevel) {
        if (error != nullptr)
            std::snprintf(error->key, sizeof error->key, "TRANS_LVL");
        return failWith(error, CORVIDA_BRINGUP_ITEM_ERROR,
                        "%s%sTRANS_LVL = %d is out of range: 0..%u (transfers of TRANS_LVL x %u bytes; 0: 128 KiB)",
                        file, colon, static_cast<int>(param.trans_lvl), static_cast<unsigned>(kMaxTransferLevel),
                        static_cast<unsigned>(kTransferLevelBytes));
    }
    return USB_CAMERA_OK;
}

int checkOneItem(const CameraConfig* config, uint32_t index, const CorvidaConfigLines* lines, const char* path,
                 uint32_t i2c_mode, CorvidaBringupError* error)
{
    char problem[160];
    // A good item leaves the error record untouched. Otherwise problem holds the reason, which is
    // put after the item's place.
    if (checkItem(config->param_items[index], i2c_mode, problem, sizeof problem))
        return USB_CAMERA_OK;
    setItem(error, config, index, lines);
    char place[384];
    itemPlace(config, index, lines, path, place, sizeof place);
    return failWith(error, CORVIDA_BRINGUP_ITEM_ERROR, "%s: %s", place, problem);
}

} // namespace corvida
