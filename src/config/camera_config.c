/* Camera configuration model: stores camera parameters, board and register
 * items and controls from the calls of the configuration reader.
 *
 * The handler accepts every line; it refuses one (result 0, so the parse
 * reports it) only when the line cannot be stored: an item with more than
 * 16 numbers, or memory that could not be had. A failed growth leaves the
 * arrays as they were, so nothing is written through a missing buffer. */
#include "config/camera_config.h"

#include <stdlib.h>
#include <string.h>

#include "config/config_alloc.h"
#include "config/config_reader.h"

/* Turns the reader's section, name and value calls into a CameraConfig. camera_config_handler
   looks up the section's code, whose top byte decides whether a line sets a camera field, changes
   the newest control or appends a board or register item. ConfigBuild carries the state between
   calls: the target config, the current section, a lost control and the optional line and report
   hooks. Complaints about a line are made next to the storing, and its line number is recorded
   after the item or control exists. Parsing adds to what the config already holds, so it must
   start out initialised and be released with corvida_free_config. */
#define ITEM_ROOM_STEP 100

/* Keys start at 1 because lookup_code returns 0 for a name it does not find. */
enum ControlKey { KEY_MIN_VALUE = 1, KEY_MAX_VALUE, KEY_STEP, KEY_DEF, KEY_CTRL_NAME, KEY_FUNC_NAME };
enum CameraKey {
    KEY_CFG_MODE = 1,
    KEY_TYPE,
    KEY_BIT_WIDTH,
    KEY_I2C_MODE,
    KEY_I2C_ADDR,
    KEY_TRANS_LVL,
    KEY_SIZE,
    KEY_FORMAT
};

/* The top byte of a code is the section kind that camera_config_handler switches on. A variant
   such as "||dev2" matches only as this whole string, and the NULL name ends the table for
   lookup_code. */
const CodeEntry config_section_codes[] = {
    {"camera parameter", CORVIDA_SECTION_CAMERA},
    {"camera parameter||dev2", CORVIDA_SECTION_CAMERA_DEV2},
    {"camera parameter||dev3||inf3", CORVIDA_SECTION_CAMERA_DEV3_INF3},
    {"camera parameter||dev3||inf2", CORVIDA_SECTION_CAMERA_DEV3_INF2},
    {"board parameter", CORVIDA_SECTION_BOARD},
    {"board parameter||dev2", CORVIDA_SECTION_BOARD_DEV2},
    {"board parameter||dev3||inf3", CORVIDA_SECTION_BOARD_DEV3_INF3},
    {"board parameter||dev3||inf2", CORVIDA_SECTION_BOARD_DEV3_INF2},
    {"register parameter", CORVIDA_SECTION_REGISTER},
    {"register parameter||dev3||inf3", CORVIDA_SECTION_REGISTER_DEV3_INF3},
    {"register parameter||dev3||inf2", CORVIDA_SECTION_REGISTER_DEV3_INF2},
    {"control parameter", CORVIDA_SECTION_CONTROL},
    {NULL, 0},
};

/* These codes are ORed into the section code to form item_type, so their bits must stay clear of
   the bits used by the section codes. */
const CodeEntry config_item_keys[] = {
    {"REG", CORVIDA_ITEM_REG},
    {"DELAY", CORVIDA_ITEM_DELAY},
    {"VRCMD", CORVIDA_ITEM_VRCMD},
    {NULL, 0},
};

const CodeEntry config_control_keys[] = {
    {"MIN_VALUE", KEY_MIN_VALUE}, {"MAX_VALUE", KEY_MAX_VALUE}, {"STEP", KEY_STEP}, {"DEF", KEY_DEF},
    {"CTRL_NAME", KEY_CTRL_NAME}, {"FUNC_NAME", KEY_FUNC_NAME}, {NULL, 0},
};

const CodeEntry config_camera_keys[] = {
    {"CFG_MODE", KEY_CFG_MODE}, {"TYPE", KEY_TYPE},         {"BIT_WIDTH", KEY_BIT_WIDTH},
    {"I2C_MODE", KEY_I2C_MODE}, {"I2C_ADDR", KEY_I2C_ADDR}, {"TRANS_LVL", KEY_TRANS_LVL},
    {"SIZE", KEY_SIZE},         {"FORMAT", KEY_FORMAT},     {NULL, 0},
};

/* Exact, case-sensitive search that stops at the first match. 0 means not found or no text, so no
   table entry may use 0 as its code. */
uint32_t lookup_code(const CodeEntry* table, const char* text)
{
    if (text == NULL) {
        return 0;
    }
    for (; table->name != NULL; ++table) {
        if (strcmp(table->name, text) == 0) {
            return table->code;
        }
    }
    return 0;
}

/* Skips white space by hand so that the test for 0x sees the first digit. Base 10 is forced
   otherwise, so "010" is 10 and not octal 8, while "0x10" is 16. Text without digits gives 0. */
static long long parse_number(const char* text)
{
    if (text == NULL) {
        return 0;
    }
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    int base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
    return strtoll(text, NULL, base);
}

/* Clamps instead of wrapping: "3000000000" becomes 2147483647. Callers that store a narrower field
   cast the result further. */
int32_t parse_int32(const char* text)
{
    long long value = parse_number(text);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return (int32_t)value;
}

int64_t parse_int64(const char* text) { return (int64_t)parse_number(text); }

/* Walks the pieces itself (no strtok) so that parses on several threads do
 * not share a position. */
size_t parse_value_list(ParamItem* item, const char* text)
{
    /* Counts the pieces found, including those past the room in the item, so that the caller can
       tell an overlong list from a full one. Empty pieces do not count: "1,,2" gives two numbers. */
    size_t found = 0;
    const char* p = text != NULL ? text : "";
    while (*p != '\0') {
        if (*p == ',') {
            ++p;
            continue;
        }
        if (found < CORVIDA_ITEM_MAX_VALUES) {
            /* The number ends at the comma at the latest. */
            item->values[found] = (uint32_t)parse_int32(p);
        }
        ++found;
        /* Moves to the next comma or to the end of the text, so whatever follows the number within
           a piece is dropped: "5 6,7" yields 5 and 7. */
        p += strcspn(p, ",");
    }
    /* With 17 numbers value_count is 16 but the return value is 17; append_item relies on that
       difference to refuse the line. */
    item->value_count = (uint8_t)(found < CORVIDA_ITEM_MAX_VALUES ? found : CORVIDA_ITEM_MAX_VALUES);
    return found;
}

/* Copies at most size - 1 characters and zero-fills the rest. */
static void copy_text(char* dest, size_t size, const char* source)
{
    size_t n = 0;
    while (n < size - 1 && source[n] != '\0') {
        dest[n] = source[n];
        ++n;
    }
    /* n is at most size - 1 here, so at least one zero is written and the text is always
       terminated. */
    memset(dest + n, 0, size - n);
}

/* Needs a non-NULL value; the handler replaces a missing one by an empty string. Unknown keys
   change nothing, and a repeated key overwrites the earlier setting. */
static void set_camera_param(CameraParam* param, const char* name, const char* value)
{
    ParamItem numbers;
    size_t count;
    size_t n = 0;
    switch (lookup_code(config_camera_keys, name)) {
    case KEY_CFG_MODE:
        param->cfg_mode = parse_int32(value);
        break;
    case KEY_TYPE:
        /* The first 50 bytes, zero-padded, with no terminator when full. */
        while (n < CORVIDA_CAMERA_TYPE_SIZE && value[n] != '\0') {
            param->type[n] = value[n];
            ++n;
        }
        /* Clears what a longer TYPE from an earlier line may have left behind. */
        memset(param->type + n, 0, CORVIDA_CAMERA_TYPE_SIZE - n);
        break;
    case KEY_BIT_WIDTH:
        /* The cast keeps the low 8 bits, so 264 would be stored as 8; diagnose_camera_param passes
           the same width to diagnose_numbers. */
        param->bit_width = (uint8_t)parse_int32(value);
        break;
    case KEY_I2C_MODE:
        param->i2c_mode = (uint8_t)parse_int32(value);
        break;
    case KEY_I2C_ADDR:
        param->i2c_addr = (uint16_t)parse_int32(value);
        break;
    case KEY_TRANS_LVL:
        param->trans_lvl = parse_int32(value);
        break;
    case KEY_SIZE:
        /* Any other count leaves the previous width and height untouched, so the two are set
           together or not at all. */
        if (parse_value_list(&numbers, value) == 2) {
            param->width = numbers.values[0];
            param->height = numbers.values[1];
        }
        break;
    case KEY_FORMAT:
        count = parse_value_list(&numbers, value);
        if (count == 1) {
            /* A lone MODE goes to the high byte with subtype 0: "1" gives 0x0100, and "1, 2" in
               the branch below gives 0x0102. */
            param->format = (uint16_t)(numbers.values[0] << 8);
        } else if (count == 2) {
            param->format = (uint16_t)((numbers.values[0] << 8) | numbers.values[1]);
        }
        break;
    default:
        break;
    }
}

/* What set_camera_param cannot read of the line as written. */
static void diagnose_camera_param(ConfigBuild* build, const char* name, const char* value)
{
    ParamItem numbers;
    size_t count;
    switch (lookup_code(config_camera_keys, name)) {
    case KEY_CFG_MODE:
    case KEY_TRANS_LVL:
        /* The last argument follows the width of the field that set_camera_param stores, and the
           one before it is 1 for the keys read as lists. Change them together with the setter. */
        diagnose_numbers(build, name, value, 0, 32);
        break;
    case KEY_TYPE:
        /* Exactly CORVIDA_CAMERA_TYPE_SIZE characters still fit because type needs no terminator,
           hence > here and >= for the control names. */
        if (strlen(value) > CORVIDA_CAMERA_TYPE_SIZE) {
            diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_TEXT_CUT, name, value,
                     "TYPE is cut to its first %d characters", CORVIDA_CAMERA_TYPE_SIZE);
        }
        break;
    case KEY_BIT_WIDTH:
    case KEY_I2C_MODE:
        diagnose_numbers(build, name, value, 0, 8);
        break;
    case KEY_I2C_ADDR:
        diagnose_numbers(build, name, value, 0, 16);
        break;
    case KEY_SIZE:
        diagnose_numbers(build, name, value, 1, 32);
        /* Repeats the count test of set_camera_param on a scratch item. The two tests must agree,
           or the message would call a line ignored that was in fact stored. */
        if (parse_value_list(&numbers, value) != 2) {
            diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_VALUE_COUNT, name, value,
                     "SIZE needs two numbers (width, height); this line is ignored");
        }
        break;
    case KEY_FORMAT:
        diagnose_numbers(build, name, value, 1, 8);
        count = parse_value_list(&numbers, value);
        if (count != 1 && count != 2) {
            diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_VALUE_COUNT, name, value,
                     "FORMAT needs MODE or MODE, SUBTYPE; this line is ignored");
        }
        break;
    default:
        break;
    }
}

/* What set_control_value cannot read of the line as written. */
static void diagnose_control_value(ConfigBuild* build, const char* name, const char* value)
{
    switch (lookup_code(config_control_keys, name)) {
    case KEY_MIN_VALUE:
    case KEY_MAX_VALUE:
    case KEY_DEF:
        diagnose_numbers(build, name, value, 0, 64);
        break;
    case KEY_STEP:
        diagnose_numbers(build, name, value, 0, 32);
        break;
    case KEY_CTRL_NAME:
    case KEY_FUNC_NAME:
        /* copy_text keeps one byte for the terminator, so a text as long as the field already
           loses its last character. */
        if (strlen(value) >= CORVIDA_CONTROL_NAME_SIZE) {
            diagnose(build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_TEXT_CUT, name, value,
                     "%s is cut to its first %d characters", name, CORVIDA_CONTROL_NAME_SIZE - 1);
        }
        break;
    default:
        break;
    }
}

/* Gives the line where the current block began when block_start is set, otherwise the line being
   read. 0 stands for unknown: no position, or a number that does not fit 32 bits. */
static uint32_t current_line(const ConfigBuild* build, int block_start)
{
    if (build->position == NULL) {
        return 0;
    }
    long long line = block_start ? build->position->block_start : build->position->line;
    return line > 0 && line <= (long long)UINT32_MAX ? (uint32_t)line : 0;
}

/* Room for n line entries, grown like the item array. */
static size_t line_room(size_t n) { return ITEM_ROOM_STEP * (n / ITEM_ROOM_STEP + 1); }

/* Keeps item_lines as long as the item array; entries that cannot be had
 * stay missing (a shorter item_lines reads as unknown lines). */
static void record_item_line(ConfigBuild* build)
{
    CorvidaConfigLines* lines = build->lines;
    /* Runs after append_item has raised item_count, so the line list must be exactly one entry
       behind. Once an entry is missed the counts never match again, and later lines are dropped
       rather than attached to the wrong items. */
    if (lines == NULL || lines->item_count + 1 != build->config->item_count) {
        return;
    }
    size_t count = lines->item_count;
    /* The room is not stored but worked out from the count. At count 99 it goes from 100 to 200
       entries; at count 100 both sides are 200 and nothing is allocated. */
    if (lines->item_lines == NULL || line_room(count + 1) != line_room(count)) {
        size_t room = line_room(count + 1);
        if (room > SIZE_MAX / sizeof(uint32_t)) {
            return;
        }
        uint32_t* grown = config_realloc(lines->item_lines, room * sizeof(uint32_t));
        if (grown == NULL) {
            return;
        }
        lines->item_lines = grown;
    }
    lines->item_lines[count] = current_line(build, 0);
    lines->item_count = (uint32_t)count + 1;
}

static void record_control_line(ConfigBuild* build)
{
    CorvidaConfigLines* lines = build->lines;
    /* The new control must already be counted in the config, so the lists have to be one entry
       behind, as in record_item_line. */
    if (lines == NULL || lines->control_count + 1 != build->config->control_count) {
        return;
    }
    size_t count = (size_t)lines->control_count + 1;
    if (count > SIZE_MAX / sizeof(uint32_t)) {
        return;
    }
    uint32_t* headers = config_realloc(lines->control_lines, count * sizeof(uint32_t));
    if (headers == NULL) {
        return;
    }
    /* Stored before the second allocation, because the old block may have moved even if that one
       fails. control_count rises only after both arrays have room, which keeps them equally long. */
    lines->control_lines = headers;
    uint32_t* codes = config_realloc(lines->code_lines, count * sizeof(uint32_t));
    if (codes == NULL) {
        return;
    }
    lines->code_lines = codes;
    headers[count - 1] = current_line(build, 0);
    /* Stays 0, an unknown line, until record_code_line sees a code block for this control. */
    codes[count - 1] = 0;
    lines->control_count = (uint32_t)count;
}

static void record_code_line(ConfigBuild* build)
{
    CorvidaConfigLines* lines = build->lines;
    /* With equal counts the last entry belongs to the newest control, the one that just received
       the code. */
    if (lines != NULL && lines->control_count == build->config->control_count && lines->control_count > 0) {
        lines->code_lines[lines->control_count - 1] = current_line(build, 1);
    }
}

/* Adds one zeroed control at the end. On failure control_lost makes the handler skip the rest of
   the section, whose values would otherwise land in the previous control. */
static int append_control(ConfigBuild* build)
{
    CameraConfig* config = build->config;
    uint32_t count = config->control_count;
    if (count >= UINT32_MAX || (size_t)count + 1 > SIZE_MAX / sizeof(Control)) {
        build->control_lost = 1;
        return 0;
    }
    Control* grown = config_realloc(config->controls, ((size_t)count + 1) * sizeof(Control));
    if (grown == NULL) {
        build->control_lost = 1;
        return 0;
    }
    /* The zeroes make code NULL, which set_control_code and corvida_free_config rely on when they
       free it. */
    memset(&grown[count], 0, sizeof(Control));
    config->controls = grown;
    config->control_count = count + 1;
    return 1;
}

/* The control owns its copy of the text. The old code is freed only once the new copy exists, so a
   failure keeps it, and a second block in a section replaces the first. */
static int set_control_code(Control* control, const char* text)
{
    size_t length = strlen(text);
    char* copy = config_realloc(NULL, length + 1);
    if (copy == NULL) {
        return 0;
    }
    memcpy(copy, text, length + 1);
    free(control->code);
    control->code = copy;
    return 1;
}

static void set_control_value(Control* control, const char* name, const char* value)
{
    switch (lookup_code(config_control_keys, name)) {
    case KEY_MIN_VALUE:
        control->min_value = parse_int64(value);
        break;
    case KEY_MAX_VALUE:
        control->max_value = parse_int64(value);
        break;
    case KEY_STEP:
        /* Keeps the low 32 bits where parse_int32 would clamp: 4294967297 becomes 1. */
        control->step = (int32_t)(uint32_t)(uint64_t)parse_int64(value);
        break;
    case KEY_DEF:
        control->def_value = parse_int64(value);
        break;
    case KEY_CTRL_NAME:
        copy_text(control->ctrl_name, sizeof control->ctrl_name, value);
        break;
    case KEY_FUNC_NAME:
        copy_text(control->func_name, sizeof control->func_name, value);
        break;
    default:
        break;
    }
}

/* Room for n items: 100 * (n / 100 + 1). */
static uint64_t item_room(uint64_t n) { return ITEM_ROOM_STEP * (n / ITEM_ROOM_STEP + 1); }

static int append_item(CameraConfig* config, uint32_t item_type, const char* value)
{
    ParamItem item;
    /* Entries of values beyond value_count are stored as 0 instead of leftover stack contents. */
    memset(&item, 0, sizeof item);
    item.item_type = item_type;
    /* A line with more numbers than an item holds is refused whole rather
     * than sent to a board cut short. */
    if (parse_value_list(&item, value) > CORVIDA_ITEM_MAX_VALUES) {
        return 0;
    }
    uint32_t count = config->item_count;
    if (count >= UINT32_MAX) {
        return 0;
    }
    uint64_t room = item_room((uint64_t)count + 1);
    /* The room follows from item_count alone, so whatever fills param_items must allocate by
       item_room. The first item gets room for 100, the item at index 99 raises it to 200, and the
       next growth comes at index 199. */
    if (config->param_items == NULL || room != item_room(count)) {
        if (room > SIZE_MAX / sizeof(ParamItem)) {
            return 0;
        }
        ParamItem* grown = config_realloc(config->param_items, (size_t)room * sizeof(ParamItem));
        if (grown == NULL) {
            return 0;
        }
        config->param_items = grown;
    }
    config->param_items[count] = item;
    config->item_count = count + 1;
    return 1;
}

/* A call takes one of three forms: no name and no value opens a section, a value without a name is
   a code block, and a name is an ordinary line. */
int camera_config_handler(void* user, const char* section, const char* name, const char* value)
{
    ConfigBuild* build = (ConfigBuild*)user;
    if (build == NULL || build->config == NULL) {
        return 0;
    }
    CameraConfig* config = build->config;
    int section_start = name == NULL && value == NULL;
    if (section_start) {
        /* A new section of any kind ends the skipping that a failed append_control began. */
        build->control_lost = 0;
    }
    uint32_t code = lookup_code(config_section_codes, section);
    /* Keeps the caller's pointer, not a copy of the text. */
    build->section = section != NULL ? section : "";
    /* Comes before the return for unknown sections, so that their lines are passed on as well. */
    diagnose_ignored(build, name, value, code);
    if (code == 0) {
        return 1;
    }
    if (section_start) {
        /* Each control section header creates a control at once, even if no lines follow; the
           other kinds store nothing until a line arrives. */
        if (code != CORVIDA_SECTION_CONTROL) {
            return 1;
        }
        if (!append_control(build)) {
            return 0;
        }
        record_control_line(build);
        return 1;
    }
    if (value == NULL) {
        value = "";
    }
    switch (code >> 24) {
    case CORVIDA_KIND_CAMERA:
        /* A code block here has no name and is ignored, as are unknown keys.
         * The variant sections hold only FRAME_RATE (read with the extras). */
        if (name != NULL && code == CORVIDA_SECTION_CAMERA) {
            diagnose_camera_param(build, name, value);
            set_camera_param(&config->camera_param, name, value);
        }
        return 1;
    case CORVIDA_KIND_CONTROL:
        /* Answers 1 because the failure was already returned for the section header. */
        if (build->control_lost || config->controls == NULL || config->control_count == 0) {
            return 1;
        }
        if (name == NULL) {
            if (!set_control_code(&config->controls[config->control_count - 1], value)) {
                return 0;
            }
            record_code_line(build);
            return 1;
        }
        diagnose_control_value(build, name, value);
        set_control_value(&config->controls[config->control_count - 1], name, value);
        return 1;
    default: {
        /* Board and register sections; a code block here is ignored. */
        uint32_t key = lookup_code(config_item_keys, name);
        /* A code block ends here too, since lookup_code gives 0 for a NULL name. */
        if (key == 0) {
            return 1;
        }
        diagnose_numbers(build, name, value, 1, 32);
        if (!append_item(config, code | key, value)) {
            ParamItem probe;
            /* append_item returns 0 both for too many numbers and for lack of room, so the list is
               counted again to pick the message. */
            if (parse_value_list(&probe, value) > CORVIDA_ITEM_MAX_VALUES) {
                diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_VALUE_COUNT, name, value,
                         "%s has more than %d numbers; the item is not stored", name, CORVIDA_ITEM_MAX_VALUES);
            } else {
                diagnose(build, CORVIDA_DIAG_ERROR, CORVIDA_DIAG_LINE_ERROR, name, value,
                         "out of memory: the item is not stored");
            }
            return 0;
        }
        /* Must follow append_item, as it compares its own count with the raised item_count. */
        record_item_line(build);
        return 1;
    }
    }
}

/* Parses without line numbers or reports: the zeroed build leaves lines, position and report NULL. */
int corvida_parse_config(const char* path, CameraConfig* config)
{
    ConfigBuild build;
    memset(&build, 0, sizeof build);
    build.config = config;
    return parse_config_path(path, camera_config_handler, &build);
}

/* A line the reader itself finds in error. */
static void reader_line_error(void* user, long long line, const char* text, const char* why)
{
    ConfigBuild* build = (ConfigBuild*)user;
    CorvidaConfigDiagnostic d;
    memset(&d, 0, sizeof d);
    d.line = line > 0 && line <= (long long)UINT32_MAX ? (uint32_t)line : 0;
    d.severity = CORVIDA_DIAG_ERROR;
    d.kind = CORVIDA_DIAG_LINE_ERROR;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) {
        --n;
    }
    /* A text that fits is terminated by the zeroes from memset. A longer one keeps sizeof d.text -
       4 characters, and the last 4 bytes take the dots with their terminator. */
    if (n < sizeof d.text) {
        memcpy(d.text, text, n);
    } else {
        memcpy(d.text, text, sizeof d.text - 4);
        memcpy(d.text + sizeof d.text - 4, "...", 4);
    }
    snprintf(d.message, sizeof d.message, "line in error: %s", why);
    /* report is not tested because this function is installed only when there is one. The
       diagnostic lives on the stack, so its pointer is valid only during the call. */
    build->report(build->report_user, &d);
}

int corvida_parse_config_diagnose(const char* path, CameraConfig* config, CorvidaConfigLines* lines,
                                  CorvidaConfigDiagnosticFn report, void* user)
{
    ReaderPosition position;
    memset(&position, 0, sizeof position);
    ConfigBuild build;
    memset(&build, 0, sizeof build);
    build.config = config;
    build.lines = lines;
    build.position = &position;
    build.report = report;
    build.report_user = user;
    if (lines != NULL && config != NULL &&
        (lines->item_count != config->item_count || lines->control_count != config->control_count)) {
        /* Lines of an earlier parse that does not match: record nothing. */
        build.lines = NULL;
    }
    if (report != NULL) {
        position.line_error = reader_line_error;
        position.error_user = &build;
    }
    int result = parse_config_path_at(path, camera_config_handler, &build, &position);
    /* A negative result is returned without this warning. */
    if (result >= 0 && report != NULL && !build.saw_camera) {
        build.section = "";
        position.line = 0;
        diagnose(&build, CORVIDA_DIAG_WARNING, CORVIDA_DIAG_NO_CAMERA, NULL, NULL,
                 "no [camera parameter] section: the camera geometry (SIZE, BIT_WIDTH) is missing");
    }
    return result;
}

int corvida_parse_config_lines(const char* path, CameraConfig* config, CorvidaConfigLines* lines)
{
    /* Records line numbers without reporting anything. */
    return corvida_parse_config_diagnose(path, config, lines, NULL, NULL);
}

void corvida_free_config_lines(CorvidaConfigLines* lines)
{
    if (lines == NULL) {
        return;
    }
    free(lines->item_lines);
    free(lines->control_lines);
    free(lines->code_lines);
    /* Zeroed counts and pointers match an empty config again and make a second call harmless. */
    memset(lines, 0, sizeof *lines);
}

/* Frees what the config owns but not the struct itself, and leaves camera_param as it is. The code
   texts go first, since they are reached through the controls array. */
void corvida_free_config(CameraConfig* config)
{
    if (config == NULL) {
        return;
    }
    if (config->controls != NULL) {
        for (uint32_t i = 0; i < config->control_count; ++i) {
            free(config->controls[i].code);
        }
    }
    free(config->controls);
    free(config->param_items);
    config->controls = NULL;
    config->control_count = 0;
    config->param_items = NULL;
    config->item_count = 0;
}
