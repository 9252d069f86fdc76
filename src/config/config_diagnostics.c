/* What the configuration model ignores or cannot read as written, reported
 * to the caller of corvida_parse_config_diagnose. Nothing here changes what
 * is stored. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/camera_config.h"
#include "config/config_reader.h"

/* Copies text cut to size, with "..." when it does not fit. */
static void copy_cut(char* dest, size_t size, const char* text, size_t length)
{
    /* The strict comparison leaves a byte for the terminator. A longer text keeps its first size -
       4 bytes, and the four bytes copied after them are three dots and the terminating null: with
       size 8, "abcdefghij" becomes "abcd...". size must therefore be at least 4. */
    if (length < size) {
        memcpy(dest, text, length);
        dest[length] = '\0';
        return;
    }
    memcpy(dest, text, size - 4);
    memcpy(dest + size - 4, "...", 4);
}

/* "a||b" as written: "[a][b]". */
static void section_label(char* dest, size_t size, const char* section)
{
    size_t n = 0;
    dest[n++] = '[';
    /* One round writes at most two characters, and the closing bracket and the null need two more.
       Entering with n at most size - 4 leaves n at most size - 2, so the bracket and the null
       still fit. A long section name is cut without dots. */
    for (const char* p = section; *p != '\0' && n + 3 < size; ++p) {
        if (p[0] == '|' && p[1] == '|') {
            dest[n++] = ']';
            dest[n++] = '[';
            /* Steps over the second bar; the loop's own increment steps over the first. */
            ++p;
        } else {
            dest[n++] = *p;
        }
    }
    dest[n++] = ']';
    dest[n] = '\0';
}

/* The reader delivers a code block when it meets the end marker, so position->line is then the
   marker's line and block_start is the line where the block began. Returns 0, meaning no line,
   without a position or when the number does not fit the 32-bit field. */
static uint32_t diagnostic_line(const ConfigBuild* build, int code_block)
{
    if (build->position == NULL) {
        return 0;
    }
    long long line = code_block ? build->position->block_start : build->position->line;
    return line > 0 && line <= (long long)UINT32_MAX ? (uint32_t)line : 0;
}

/* Calls build->report without testing it, so callers must have done so. The record lives on this
   stack frame: the callback has to copy whatever it wants to keep. Fields without a source stay
   empty through the memset, and vsnprintf cuts a message that is too long. args is used up here,
   and the caller ends it. */
static void report_at(ConfigBuild* build, uint32_t line, int severity, int kind, const char* key, const char* text,
                      const char* format, va_list args)
{
    CorvidaConfigDiagnostic d;
    memset(&d, 0, sizeof d);
    d.line = line;
    d.severity = severity;
    d.kind = kind;
    if (build->section != NULL && build->section[0] != '\0') {
        section_label(d.section, sizeof d.section, build->section);
    }
    if (key != NULL) {
        copy_cut(d.key, sizeof d.key, key, strlen(key));
    }
    if (text != NULL) {
        copy_cut(d.text, sizeof d.text, text, strlen(text));
    }
    vsnprintf(d.message, sizeof d.message, format, args);
    build->report(build->report_user, &d);
}

void diagnose(ConfigBuild* build, int severity, int kind, const char* key, const char* text, const char* format, ...)
{
    if (build == NULL || build->report == NULL) {
        return;
    }
    va_list args;
    va_start(args, format);
    report_at(build, diagnostic_line(build, 0), severity, kind, key, text, format, args);
    va_end(args);
}

/* Unlike diagnose, this has no test for build->report; diagnose_ignored, which calls it, has
   returned already when there is none. */
static void diagnose_block(ConfigBuild* build, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_at(build, diagnostic_line(build, 1), CORVIDA_DIAG_WARNING, CORVIDA_DIAG_CODE_IGNORED, NULL, NULL, format,
              args);
    va_end(args);
}

/* The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return,
   the same set the reader trims. */
static int is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/* One number of length bytes at text, read as the model reads it. */
static void check_number(ConfigBuild* build, const char* key, const char* text, size_t length, int bits)
{
    char piece[CORVIDA_DIAG_TEXT_SIZE];
    /* Trimming moves text and length together, because a list piece ends at a comma and not at a
       null. */
    while (length > 0 && is_blank(*text)) {
        ++text;
        --length;
    }
    while (length > 0 && is_blank(text[length - 1])) {
        --length;
    }
    copy_cut(piece, sizeof piece, text, length);
    if (length == 0) {
        diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_EMPTY_VALUE, key, "", "%s: a number is missing; it reads as 0",
                 key);
        return;
    }
    /* strtoll needs the piece terminated: the copy is, unless it was cut. */
    int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    char* end = NULL;
    /* strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
       otherwise be taken for this number's. */
    errno = 0;
    long long value = strtoll(piece, &end, base);
    int range = errno == ERANGE;
    if (end == piece) {
        diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_NOT_A_NUMBER, key, piece,
                 "%s: '%s' is not a number; it reads as 0", key, piece);
        return;
    }
    /* length is the whole trimmed piece, so characters left after the digits show up here: "12ab"
       reads as 12 with two left over. A piece that was cut by copy_cut also ends here, since the
       copy is shorter than length. */
    if ((size_t)(end - piece) < length) {
        diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_NOT_A_NUMBER, key, piece, "%s: '%s': only %lld is read", key,
                 piece, value);
        return;
    }
    /* Fields of 8 and 16 bits are held to the 32-bit limits first, then to their own width below.
       For example, 3000000000 with bits 32 is reported as reading 2147483647. For 64 bits only
       ERANGE counts, and value is then already the limit strtoll saturated to. */
    if (range || (bits <= 32 && (value > INT32_MAX || value < INT32_MIN))) {
        long long kept = bits > 32 ? value : value < 0 ? INT32_MIN : INT32_MAX;
        diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_OUT_OF_RANGE, key, piece,
                 "%s: '%s' does not fit %d bits; it reads as %lld", key, piece, bits > 32 ? 64 : 32, kept);
        return;
    }
    /* Narrow fields are treated as unsigned and keep the low bits: with bits 8, 300 is reported as
       44 and -1 as 255. This is a warning, whereas the cases above are errors. The mask is applied
       to an unsigned value so that negative numbers have a defined bit pattern. */
    if (bits < 32 && (value < 0 || value >= (1LL << bits))) {
        diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_OUT_OF_RANGE, key, piece,
                 "%s: %lld does not fit its %d bits; only %lld is kept", key, value, bits,
                 (long long)((unsigned long long)value & ((1ULL << bits) - 1)));
    }
}

void diagnose_numbers(ConfigBuild* build, const char* key, const char* value, int list, int bits)
{
    if (build == NULL || build->report == NULL) {
        return;
    }
    if (!list) {
        /* Commas get no special treatment here, so "1,2" is reported as reading only 1. */
        check_number(build, key, value, strlen(value), bits);
        return;
    }
    if (*value == '\0') {
        diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_EMPTY_VALUE, key, "", "%s has no values", key);
        return;
    }
    /* The loop header advances nothing; the body moves p past the piece and then past its comma.
       "1,,2" checks 1 and 2, while in "1, ,2" the middle piece has a length of 1 and is reported
       as a missing number. */
    for (const char* p = value; *p != '\0';) {
        size_t length = strcspn(p, ",");
        if (length > 0) { /* empty pieces are skipped by the model too */
            check_number(build, key, p, length, bits);
        }
        p += length;
        if (*p == ',') {
            ++p;
        }
    }
}

static int starts_ignoring_case(const char* text, const char* prefix)
{
    /* A text shorter than the prefix fails at its null, which differs from the prefix character
       there, so nothing is read beyond its end. */
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (tolower((unsigned char)*text) != tolower((unsigned char)*prefix)) {
            return 0;
        }
    }
    return 1;
}

/* Camera keys read by corvida_parse_camera_extras, not by the model. */
static const CodeEntry camera_extra_keys[] = {{"PIXEL_LAYOUT", 1}, {"FRAME_RATE", 2}, {"AE_EXPOSURE", 3},
                                              {"AE_GAIN", 4},      {"AE_DELAY", 5},   {NULL, 0}};

static int known_key(uint32_t section_code, const char* name);

static const CodeEntry* keys_of(uint32_t section_code)
{
    /* The top byte of a section code is its kind; the lower bits tell variants apart. Kinds other
       than camera and control share the item keys. */
    switch (section_code >> 24) {
    case CORVIDA_KIND_CAMERA:
        return config_camera_keys;
    case CORVIDA_KIND_CONTROL:
        return config_control_keys;
    default:
        return config_item_keys;
    }
}

/* "[camera parameter][dev2]" and the other variants: FRAME_RATE only. */
static int camera_variant(uint32_t section_code)
{
    return (section_code >> 24) == CORVIDA_KIND_CAMERA && section_code != CORVIDA_SECTION_CAMERA;
}

static int known_key(uint32_t section_code, const char* name)
{
    /* Must come before the table lookup: a variant has the camera kind, so keys_of would give it
       the full camera key table. */
    if (camera_variant(section_code))
        return strcmp(name, "FRAME_RATE") == 0;
    /* The extra keys count as known in the main camera section although the model does not store
       them, because corvida_parse_camera_extras reads them from the same text. */
    return lookup_code(keys_of(section_code), name) != 0 ||
           (section_code == CORVIDA_SECTION_CAMERA && lookup_code(camera_extra_keys, name) != 0);
}

static void unknown_section(ConfigBuild* build)
{
    static const char* const known[] = {"camera parameter", "board parameter", "register parameter",
                                        "control parameter"};
    const char* hint = "";
    for (size_t i = 0; i < sizeof known / sizeof *known; ++i) {
        size_t n = strlen(known[i]);
        /* Matches a known name apart from its case: "Camera parameter" gets the hint, "camera
           parameter" does not. The prefix comparison also covers names with a variant after them. */
        if (starts_ignoring_case(build->section, known[i]) && strncmp(build->section, known[i], n) != 0) {
            hint = " (section names are case-sensitive)";
        }
    }
    /* The lengths take in the two bars, so this catches a known section followed by a variant that
       has no code, such as "[board parameter][dev9]", which arrives as "board parameter||dev9". */
    if (hint[0] == '\0' && (strncmp(build->section, "board parameter||", 17) == 0 ||
                            strncmp(build->section, "camera parameter||", 18) == 0 ||
                            strncmp(build->section, "register parameter||", 20) == 0)) {
        hint = " (variants are [dev2], [dev3][inf3] and [dev3][inf2]; registers have no [dev2])";
    }
    char label[CORVIDA_DIAG_TEXT_SIZE];
    section_label(label, sizeof label, build->section);
    diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_UNKNOWN_SECTION, NULL, NULL,
             "unknown section %s; its lines are ignored%s", label, hint);
}

static void unknown_key(ConfigBuild* build, const char* name, uint32_t section_code)
{
    const char* hint = "";
    static const CodeEntry* const tables[] = {config_camera_keys, config_item_keys, config_control_keys};
    for (size_t i = 0; i < 3; ++i) {
        /* The section's own table is left out, since the name was not found there. */
        if (tables[i] != keys_of(section_code) && lookup_code(tables[i], name) != 0) {
            hint = " (it belongs in another section)";
        }
    }
    char upper[CONFIG_NAME_SIZE];
    size_t n = 0;
    for (; name[n] != '\0' && n + 1 < sizeof upper; ++n) {
        upper[n] = (char)toupper((unsigned char)name[n]);
    }
    upper[n] = '\0';
    /* Declared at function level because hint may point into it until diagnose is called. The 32
       extra bytes hold the fixed words around the key and the null. */
    char case_hint[CONFIG_NAME_SIZE + 32];
    /* The case hint is tried when no other section has the key as written, and only if
       upper-casing changes the name into a key of this section. */
    if (hint[0] == '\0' && strcmp(upper, name) != 0 && lookup_code(keys_of(section_code), upper) != 0) {
        snprintf(case_hint, sizeof case_hint, " (keys are case-sensitive: %s)", upper);
        hint = case_hint;
    }
    /* Overrides both earlier hints, as changing the case or the section's key would not help a
       variant, which takes a single key. */
    if (camera_variant(section_code))
        hint = " (a board variant's camera section holds only FRAME_RATE)";
    char label[CORVIDA_DIAG_TEXT_SIZE];
    section_label(label, sizeof label, build->section);
    diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_UNKNOWN_KEY, name, NULL,
             "unknown key '%s' in %s; the line is ignored%s", name, label, hint);
}

/* An indented "KEY = value" is another value of the key above, which is
 * seldom meant when KEY is a key of the section. */
static void continuation_key(ConfigBuild* build, const char* name, const char* value, uint32_t section_code)
{
    /* value is the whole indented line. Under PIXEL_LAYOUT, the line "  FRAME_RATE = 30" arrives
       with name "PIXEL_LAYOUT" and value "FRAME_RATE = 30"; the text before the separator, less
       trailing blanks, is FRAME_RATE, a known key, so it is reported. */
    size_t length = strcspn(value, "=:");
    if (value[length] == '\0' || length == 0) {
        return;
    }
    char key[CONFIG_NAME_SIZE];
    while (length > 0 && is_blank(value[length - 1])) {
        --length;
    }
    /* A candidate that does not fit with its null is passed over rather than cut, since a cut name
       could match a different key. */
    if (length == 0 || length >= sizeof key) {
        return;
    }
    memcpy(key, value, length);
    key[length] = '\0';
    if (strcmp(key, name) != 0 && known_key(section_code, key)) {
        diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_UNKNOWN_KEY, key, value,
                 "this indented line is another value of %s, not a %s line: remove the indentation", name, key);
    }
}

/* The null arguments tell the call's kind: both null is a section header, a null name alone is a
   code block, and otherwise it is a name/value or continuation line. build->section must already
   be set for this call, as the tests below read it. */
void diagnose_ignored(ConfigBuild* build, const char* name, const char* value, uint32_t section_code)
{
    if (build == NULL || build->report == NULL) {
        return;
    }
    int continuation = build->position != NULL && build->position->continuation;
    if (name == NULL && value == NULL) { /* a section starts */
        /* The count starts again at each header, so every control section may have one block
           without a warning. */
        build->code_blocks = 0;
        if (section_code == 0) {
            unknown_section(build);
        } else if (section_code == CORVIDA_SECTION_CAMERA) {
            build->saw_camera = 1;
        }
        return;
    }
    if (build->section[0] == '\0') {
        if (name != NULL) {
            diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_NO_SECTION, name, value,
                     "'%s' comes before any section; it is ignored", name);
        } else {
            diagnose_block(build, "a code block before any section is ignored");
        }
        return;
    }
    if (section_code == 0) {
        return; /* said once at the section header */
    }
    if (name == NULL) {
        if (section_code != CORVIDA_SECTION_CONTROL) {
            /* Testing for exactly 2 reports the second block once; a third or later one in the
               same section adds no further message. */
            diagnose_block(build, "a code block outside a [control parameter] section is ignored");
        } else if (++build->code_blocks == 2) {
            diagnose_block(build, "a second code block in one control section replaces the first");
        }
        return;
    }
    if (!known_key(section_code, name)) {
        /* A continuation repeats the name of the line above, which was reported when it was read,
           so its further values stay quiet. */
        if (!continuation) {
            unknown_key(build, name, section_code);
        }
        return;
    }
    if (continuation) {
        continuation_key(build, name, value != NULL ? value : "", section_code);
    }
}
