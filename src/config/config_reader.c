/* Configuration text reader: splits text into section headers, name/value
 * lines, continuation lines and code blocks and hands each to a handler. */
#define _FILE_OFFSET_BITS 64    /* large files open on 32-bit systems too */
#define _POSIX_C_SOURCE 200809L /* open, fstat, fdopen */

#include "config/config_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvida/config_parser.h"

#include "config/config_alloc.h"

void* (*corvida_config_realloc_hook)(void* block, size_t size) = NULL;

#define CODE_START_MARKER "======CODE_BLOCK_START======"
#define CODE_END_MARKER "======CODE_BLOCK_END======"
#define BLOCK_INITIAL_ROOM 100
#define BLOCK_GROWTH 100

/* All state of one parse; nothing outlives the call. */
typedef struct ParseState {
    LineReader reader;
    void* stream;
    ConfigHandler handler;
    void* user;
    char* line;    /* the current line: short_line or long_line */
    int line_lost; /* the current line was too long to keep; it reads as empty */
    char short_line[CONFIG_LINE_SIZE];
    char* long_line; /* lines of more than one read, grown as needed */
    size_t long_room;
    char section[CONFIG_NAME_SIZE];
    char remembered[CONFIG_NAME_SIZE]; /* name of the latest name/value line */
    long long line_number;
    long long error_line;
    ReaderPosition* position; /* may be null */
} ParseState;

/* Text of the code block being read. */
typedef struct BlockText {
    char* text;
    size_t used;
    size_t room;
    size_t total; /* running total that decides growth */
    int failed;   /* out of memory: the block is dropped */
} BlockText;

/* The C locale's space class, independent of the caller's locale. */
static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

static char* skip_blanks(char* text)
{
    while (is_blank(*text)) {
        ++text;
    }
    return text;
}

static size_t trimmed_length(const char* text, size_t length)
{
    while (length > 0 && is_blank(text[length - 1])) {
        --length;
    }
    return length;
}

static void trim_trailing(char* text) { text[trimmed_length(text, strlen(text))] = '\0'; }

static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

static int equals_ignoring_case(const char* text, const char* marker)
{
    for (; *text && *marker; ++text, ++marker) {
        if (lower_ascii(*text) != lower_ascii(*marker)) {
            return 0;
        }
    }
    return *text == *marker;
}

static void copy_name(char* dest, const char* source)
{
    size_t n = 0;
    while (n < CONFIG_NAME_SIZE - 1 && source[n] != '\0') {
        dest[n] = source[n];
        ++n;
    }
    dest[n] = '\0';
}

char* seek_delimiter(char* text, const char* characters)
{
    char* p = text;
    for (; *p != '\0'; ++p) {
        if (characters != NULL && strchr(characters, *p) != NULL) {
            return p;
        }
        if (p > text && is_blank(p[-1]) && (*p == ';' || (p[0] == '/' && p[1] == '/'))) {
            return p;
        }
    }
    return p;
}

static void tell_error(ParseState* s, const char* why)
{
    if (why != NULL && s->position != NULL && s->position->line_error != NULL) {
        s->position->line_error(s->position->error_user, s->line_number, s->line_lost ? "" : s->line, why);
    }
}

/* why: for the position's line_error; null when the handler refused the
 * line (it says why itself). */
static void note_error(ParseState* s, const char* why)
{
    if (s->error_line == 0) {
        s->error_line = s->line_number;
    }
    tell_error(s, why);
}

static void call_handler_at(ParseState* s, const char* name, const char* value, int continuation)
{
    if (s->position != NULL) {
        s->position->continuation = continuation;
    }
    if (s->handler(s->user, s->section, name, value) == 0) {
        note_error(s, NULL);
    }
}

static void call_handler(ParseState* s, const char* name, const char* value) { call_handler_at(s, name, value, 0); }

/* A read that filled the buffer without reaching a line feed: the physical
 * line goes on. */
static int read_unfinished(const char* piece, size_t length)
{
    return length == CONFIG_LINE_SIZE - 1 && piece[length - 1] != '\n';
}

static int long_line_room(ParseState* s, size_t needed, size_t bound)
{
    if (needed <= s->long_room) {
        return 1;
    }
    size_t room = s->long_room <= SIZE_MAX / 2 && s->long_room * 2 > needed ? s->long_room * 2 : needed;
    if (room > bound + 1) {
        room = bound + 1;
    }
    char* grown = config_realloc(s->long_line, room);
    if (grown == NULL) {
        return 0;
    }
    s->long_line = grown;
    s->long_room = room;
    return 1;
}

/* Reads the next physical line whole into s->line. A line that does not fit
 * in one read is gathered in long_line; beyond `bound` bytes, or without
 * memory for it, the rest is consumed, line_lost is set and the line reads
 * as empty. Returns 0 at the end of the input. */
static int read_line_within(ParseState* s, size_t bound)
{
    s->line = s->short_line;
    s->line_lost = 0;
    if (s->reader(s->short_line, CONFIG_LINE_SIZE, s->stream) == NULL) {
        return 0;
    }
    s->short_line[CONFIG_LINE_SIZE - 1] = '\0';
    ++s->line_number;
    if (s->position != NULL) {
        s->position->line = s->line_number;
    }
    size_t used = strlen(s->short_line);
    if (!read_unfinished(s->short_line, used)) {
        return 1;
    }
    int lost = !long_line_room(s, 2 * CONFIG_LINE_SIZE, bound);
    if (!lost) {
        memcpy(s->long_line, s->short_line, used + 1);
    }
    char piece[CONFIG_LINE_SIZE];
    while (s->reader(piece, CONFIG_LINE_SIZE, s->stream) != NULL) {
        piece[CONFIG_LINE_SIZE - 1] = '\0';
        size_t length = strlen(piece);
        if (!lost && (length > bound - used || !long_line_room(s, used + length + 1, bound))) {
            lost = 1;
        }
        if (!lost) {
            memcpy(s->long_line + used, piece, length + 1);
            used += length;
        }
        if (!read_unfinished(piece, length)) {
            break;
        }
    }
    if (lost) {
        s->short_line[0] = '\0';
        s->line_lost = 1;
    } else {
        s->line = s->long_line;
    }
    return 1;
}

static int read_line(ParseState* s) { return read_line_within(s, CONFIG_LINE_MAX); }

/* Out of memory for the block text: the line where it happened becomes the
 * error line (unless there is one already) and the block is dropped, but its
 * remaining lines are still consumed up to the end marker, so they are not
 * misread as configuration lines and the rest of the file is parsed. */
static void block_fail(ParseState* s, BlockText* block)
{
    note_error(s, s->line_lost ? "a line of the code block is too long to keep" : "out of memory for the code block");
    free(block->text);
    block->text = NULL;
    block->failed = 1;
}

static void block_append(ParseState* s, BlockText* block, const char* piece, size_t length, int newline)
{
    if (block->failed) {
        return;
    }
    if (length + 3 > SIZE_MAX - BLOCK_GROWTH - block->total) {
        block_fail(s, block);
        return;
    }
    block->total += length + 3;
    if (block->total > block->room) {
        size_t room = block->total + BLOCK_GROWTH;
        char* grown = config_realloc(block->text, room);
        if (grown == NULL) {
            block_fail(s, block);
            return;
        }
        block->text = grown;
        block->room = room;
    }
    memcpy(block->text + block->used, piece, length);
    block->used += length;
    if (newline) {
        block->text[block->used++] = '\n';
    }
    block->text[block->used] = '\0';
}

/* Reads a code block after its start line. Returns 0 when the input ends
 * inside the block, which ends the parse. A line too long to keep drops the
 * block (its remaining lines are still consumed). */
static int read_code_block(ParseState* s)
{
    BlockText block = {NULL, 0, BLOCK_INITIAL_ROOM, 0, 0};
    block.text = config_realloc(NULL, BLOCK_INITIAL_ROOM);
    if (block.text == NULL) {
        block_fail(s, &block);
    } else {
        block.text[0] = '\0';
    }
    for (;;) {
        if (!read_line_within(s, SIZE_MAX - 1)) {
            s->error_line = s->line_number;
            tell_error(s, "the code block runs into the end of the file (no end marker)");
            free(block.text);
            return 0;
        }
        if (s->line_lost) {
            if (!block.failed) {
                block_fail(s, &block);
            }
            continue;
        }
        size_t end = trimmed_length(s->line, strlen(s->line));
        s->line[end] = '\0';
        char* text = skip_blanks(s->line);
        if (*text == '[' && *seek_delimiter(text + 1, "]") == ']') {
            s->error_line = s->line_number;
            tell_error(s, "the code block runs into a section header (no end marker before it)");
            free(block.text);
            return 1;
        }
        if (equals_ignoring_case(text, CODE_END_MARKER)) {
            if (!block.failed) {
                call_handler(s, NULL, block.text);
            }
            free(block.text);
            return 1;
        }
        block_append(s, &block, s->line, end, 1);
    }
}

static void read_section_header(ParseState* s, char* text)
{
    char* end = seek_delimiter(text + 1, "]");
    if (*end != ']') {
        note_error(s, "a section header without its closing ']'");
        return;
    }
    /* "[a][b][c]" chains into the section "a||b||c". */
    while (end[1] == '[') {
        end[0] = '|';
        end[1] = '|';
        end = seek_delimiter(end + 2, "]");
        if (*end != ']') {
            break;
        }
    }
    *end = '\0';
    copy_name(s->section, text + 1);
    s->remembered[0] = '\0';
    call_handler(s, NULL, NULL);
}

static void read_name_value(ParseState* s, char* text)
{
    char* separator = seek_delimiter(text, "=:");
    if (*separator != '=' && *separator != ':') {
        note_error(s, "neither a section, nor KEY = VALUE, nor a code block");
        return;
    }
    *separator = '\0';
    trim_trailing(text);
    char* value = separator + 1;
    *seek_delimiter(value, NULL) = '\0';
    trim_trailing(value);
    value = skip_blanks(value);
    copy_name(s->remembered, text);
    call_handler(s, text, value);
}

int parse_config_source(LineReader reader, void* stream, ConfigHandler handler, void* user)
{
    return parse_config_source_at(reader, stream, handler, user, NULL);
}

int parse_config_source_at(LineReader reader, void* stream, ConfigHandler handler, void* user, ReaderPosition* position)
{
    if (reader == NULL || handler == NULL) {
        return -1;
    }
    ParseState s;
    memset(&s, 0, sizeof s);
    s.position = position;
    s.reader = reader;
    s.stream = stream;
    s.handler = handler;
    s.user = user;
    while (read_line(&s)) {
        if (s.line_lost) {
            note_error(&s, "the line is longer than 65536 bytes");
            continue;
        }
        char* line = s.line;
        if (s.line_number == 1 && (unsigned char)line[0] == 0xEF && (unsigned char)line[1] == 0xBB &&
            (unsigned char)line[2] == 0xBF) {
            line += 3;
        }
        trim_trailing(line);
        char* text = skip_blanks(line);
        if (*text == '\0' || *text == ';' || *text == '#' || (text[0] == '/' && text[1] == '/')) {
            continue;
        }
        /* Before the header and marker tests: an indented line after a
         * name/value line is always a further value of that name. */
        if (s.remembered[0] != '\0' && is_blank(line[0])) {
            call_handler_at(&s, s.remembered, text, 1);
        } else if (*text == '[') {
            read_section_header(&s, text);
        } else if (equals_ignoring_case(text, CODE_START_MARKER)) {
            if (s.position != NULL) {
                s.position->block_start = s.line_number;
            }
            if (!read_code_block(&s)) {
                break;
            }
        } else {
            read_name_value(&s, text);
        }
    }
    free(s.long_line);
    return s.error_line > INT_MAX ? INT_MAX : (int)s.error_line;
}

/* fgets, except that a carriage return not followed by a line feed (old Mac
 * line ends) ends a line too: it is delivered as a line feed. */
static char* stdio_line_reader(char* buffer, int size, void* stream)
{
    FILE* file = (FILE*)stream;
    if (buffer == NULL || size < 2) {
        return NULL;
    }
    int n = 0;
    while (n < size - 1) {
        int c = getc(file);
        if (c == EOF) {
            break;
        }
        if (c == '\r') {
            int next = getc(file);
            if (next != EOF) {
                ungetc(next, file);
            }
            if (next != '\n') {
                buffer[n++] = '\n';
                break;
            }
        }
        buffer[n++] = (char)c;
        if (c == '\n') {
            break;
        }
    }
    buffer[n] = '\0';
    return n > 0 ? buffer : NULL;
}

/* A read error of the stream makes the result -1: an unreadable file must
 * not pass for an empty one. */
static int parse_stdio_at(FILE* file, ConfigHandler handler, void* user, ReaderPosition* position)
{
    if (file == NULL) {
        return -1;
    }
    int result = parse_config_source_at(stdio_line_reader, file, handler, user, position);
    return ferror(file) ? -1 : result;
}

/* Regular files only: /dev/zero or /dev/urandom never end, a FIFO may wait
 * for a writer for ever, a directory is no text. Such a path is refused
 * before it is opened (opening some devices does something), and the file
 * opened is checked again, without waiting for a FIFO's writer. errno is
 * EISDIR for a directory and EINVAL for the others. */
static FILE* open_regular_file(const char* path)
{
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return NULL;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return NULL;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int cause = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = cause;
        return NULL;
    }
    FILE* file = fdopen(fd, "r");
    if (file == NULL) {
        int cause = errno;
        close(fd);
        errno = cause;
    }
    return file;
}

const char* corvida_config_file_kind(const char* path)
{
    struct stat info;
    if (path == NULL || stat(path, &info) != 0 || S_ISREG(info.st_mode)) {
        return NULL;
    }
    if (S_ISDIR(info.st_mode)) {
        return "a directory";
    }
    if (S_ISFIFO(info.st_mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(info.st_mode)) {
        return "a character device";
    }
    if (S_ISBLK(info.st_mode)) {
        return "a block device";
    }
    if (S_ISSOCK(info.st_mode)) {
        return "a socket";
    }
    return "a special file";
}

int parse_config_stdio(FILE* file, ConfigHandler handler, void* user)
{
    return parse_stdio_at(file, handler, user, NULL);
}

int parse_config_path(const char* path, ConfigHandler handler, void* user)
{
    return parse_config_path_at(path, handler, user, NULL);
}

int parse_config_path_at(const char* path, ConfigHandler handler, void* user, ReaderPosition* position)
{
    if (path == NULL) {
        return -1;
    }
    FILE* file = open_regular_file(path);
    if (file == NULL) {
        return -1;
    }
    int result = parse_stdio_at(file, handler, user, position);
    fclose(file);
    return result;
}

int parse_config_text(const char* text, ConfigHandler handler, void* user)
{
    if (text == NULL) {
        return -1;
    }
    TextSource source = {text, strlen(text)};
    return parse_config_source(text_line_reader, &source, handler, user);
}

char* text_line_reader(char* buffer, int size, void* source)
{
    TextSource* text = (TextSource*)source;
    if (text == NULL || buffer == NULL || text->remaining == 0 || size < 2) {
        return NULL;
    }
    size_t limit = (size_t)size - 1;
    size_t n = 0;
    while (n < limit && n < text->remaining) {
        char c = text->cursor[n];
        /* A carriage return not followed by a line feed ends the line. */
        if (c == '\r' && (n + 1 == text->remaining || text->cursor[n + 1] != '\n')) {
            buffer[n++] = '\n';
            break;
        }
        buffer[n++] = c;
        if (c == '\n') {
            break;
        }
    }
    buffer[n] = '\0';
    text->cursor += n;
    text->remaining -= n;
    return buffer;
}
