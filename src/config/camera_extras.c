/* The optional camera parameters ("PIXEL_LAYOUT", "FRAME_RATE", also per
 * board variant, the exposure loop's "AE_EXPOSURE", "AE_GAIN", "AE_DELAY") that the
 * CameraParam record has no fields for: a second handler over the same
 * reader, so that corvida_parse_config and its records stay as they are. */
#include <stdint.h>
#include <string.h>

#include "config/config_reader.h"
#include "corvida/config_parser.h"
#include "records/sized_record.h"

/* Picks two optional camera values out of a configuration file with a handler of its own.
   corvida_parse_camera_extras resets the caller's record and hands the reader an ExtrasBuild that
   points at that record and at a ReaderPosition on its stack. The reader updates this position
   before each handler call, which is how extras_handler learns the line number. When a key is
   repeated, the last line wins, even if its value is bad. */
typedef struct ExtrasBuild {
    CorvidaCameraExtras* extras;
    const ReaderPosition* position;
} ExtrasBuild;

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* Reads decimal digits into *value (at most 9, so that it cannot wrap);
 * returns how many were read, -1 when there are more. */
static int read_digits(const char** text, uint32_t* value)
{
    int count = 0;
    *value = 0;
    while (**text >= '0' && **text <= '9') {
        if (++count > 9)
            return -1;
        *value = *value * 10u + (uint32_t)(**text - '0');
        ++*text;
    }
    return count;
}

/* "30", "29.97", "30000/1001" or "30000, 1001": 1 with the fraction, else 0. */
static int read_rate(const char* text, uint32_t* num, uint32_t* den)
{
    while (is_blank(*text))
        ++text;
    uint32_t whole = 0;
    int digits = read_digits(&text, &whole);
    if (digits <= 0)
        return 0;
    *num = whole;
    *den = 1;
    if (*text == '.') {
        ++text;
        uint32_t fraction = 0;
        const char* start = text;
        int places = read_digits(&text, &fraction);
        /* Six places keep scale within 1000000. "29.97" gives whole 29, fraction 97 and scale 100,
           hence 2997/100; "30." has no places and gives 30/1. */
        if (places < 0 || places > 6)
            return 0;
        uint32_t scale = 1;
        for (const char* p = start; p < text; ++p)
            scale *= 10u;
        /* Tested in 64 bits because the 32-bit product could wrap: "4295.000000" would need
           4295000000 and is refused. */
        if ((uint64_t)whole * scale + fraction > UINT32_MAX)
            return 0;
        *num = whole * scale + fraction;
        *den = scale;
    } else {
        while (is_blank(*text))
            ++text;
        if (*text == '/' || *text == ',') {
            ++text;
            while (is_blank(*text))
                ++text;
            if (read_digits(&text, den) <= 0 || *den == 0)
                return 0;
        }
    }
    while (is_blank(*text))
        ++text;
    /* Anything left over refuses the whole value, so "30 fps" fails, as does a rate of zero. */
    return *text == '\0' && *num != 0;
}

/* value without leading and trailing blanks into out (size bytes, cut). */
static void copy_trimmed(char* out, size_t size, const char* value)
{
    while (is_blank(*value))
        ++value;
    size_t length = strlen(value);
    while (length > 0 && is_blank(value[length - 1]))
        --length;
    if (length >= size)
        length = size - 1;
    memset(out, 0, size);
    memcpy(out, value, length);
}

static void read_rate_entry(CorvidaRateEntry* entry, const char* value, uint32_t line)
{
    uint32_t num = 0, den = 1;
    entry->valid = (uint32_t)read_rate(value, &num, &den);
    entry->num = entry->valid ? num : 0;
    entry->den = entry->valid ? den : 1;
    entry->line = line;
}

/* The board variant sections of the camera parameters, by variant less 2. */
static const char* const variant_sections[CORVIDA_RATE_VARIANTS] = {
    "camera parameter||dev2", "camera parameter||dev3||inf3", "camera parameter||dev3||inf2"};

static int extras_handler(void* user, const char* section, const char* name, const char* value)
{
    ExtrasBuild* build = (ExtrasBuild*)user;
    if (section == NULL || name == NULL || value == NULL)
        return 1;
    CorvidaCameraExtras* extras = build->extras;
    const uint32_t line = (uint32_t)build->position->line;
    if (strcmp(section, "camera parameter") != 0) {
        for (int i = 0; i < CORVIDA_RATE_VARIANTS; ++i)
            if (strcmp(section, variant_sections[i]) == 0 && strcmp(name, "FRAME_RATE") == 0)
                read_rate_entry(&extras->variant_rate[i], value, line);
        return 1;
    }
    if (strcmp(name, "PIXEL_LAYOUT") == 0) {
        copy_trimmed(extras->pixel_layout, sizeof extras->pixel_layout, value);
        extras->pixel_layout_line = line;
    } else if (strcmp(name, "AE_EXPOSURE") == 0) {
        copy_trimmed(extras->ae_exposure, sizeof extras->ae_exposure, value);
        extras->ae_exposure_line = line;
    } else if (strcmp(name, "AE_GAIN") == 0) {
        copy_trimmed(extras->ae_gain, sizeof extras->ae_gain, value);
        extras->ae_gain_line = line;
    } else if (strcmp(name, "AE_DELAY") == 0) {
        const char* text = value;
        while (is_blank(*text))
            ++text;
        uint32_t frames = 0;
        int digits = read_digits(&text, &frames);
        while (is_blank(*text))
            ++text;
        extras->ae_delay = digits > 0 && *text == '\0' && frames >= 1 && frames <= 64 ? frames : 0;
        extras->ae_delay_line = line;
    } else if (strcmp(name, "FRAME_RATE") == 0) {
        CorvidaRateEntry rate;
        read_rate_entry(&rate, value, line);
        extras->frame_rate_valid = rate.valid;
        extras->frame_rate_num = rate.num;
        extras->frame_rate_den = rate.den;
        extras->frame_rate_line = rate.line;
    }
    return 1;
}

int corvida_parse_camera_extras(const char* path, CorvidaCameraExtras* extras)
{
    if (extras == NULL || extras->size < CORVIDA_CAMERA_EXTRAS_V1_SIZE)
        return -1;
    /* Read into a whole record; the caller gets as much as its size holds. */
    CorvidaCameraExtras all;
    memset(&all, 0, sizeof all);
    all.frame_rate_den = 1;
    for (int i = 0; i < CORVIDA_RATE_VARIANTS; ++i)
        all.variant_rate[i].den = 1;
    ReaderPosition position;
    memset(&position, 0, sizeof position);
    ExtrasBuild build = {&all, &position};
    const int result = parse_config_path_at(path, extras_handler, &build, &position);
    all.size = sizeof all;
    corvida_fill_sized_record(extras, &all, sizeof all, CORVIDA_CAMERA_EXTRAS_V1_SIZE);
    return result;
}
