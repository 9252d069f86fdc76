/* Line-oriented reader of configuration text: sections, name/value lines,
 * continuation lines and code blocks, delivered to a handler callback. */
#ifndef CORVIDA_CONFIG_READER_H
#define CORVIDA_CONFIG_READER_H

#include <stddef.h>
#include <stdio.h>

/* Size of one read from the line source. A physical line longer than
 * CONFIG_LINE_SIZE - 1 bytes takes several reads, which are joined: every
 * physical line is one line, read and counted whole. */
#define CONFIG_LINE_SIZE 200
/* The longest physical line kept outside code blocks (its line feed
 * included). A longer line is consumed to its end and is a line in error;
 * so is a long line for which there is no memory. Script lines inside code
 * blocks are bounded by memory alone. */
#define CONFIG_LINE_MAX 65536
/* Room for a section or remembered name, terminator included. */
#define CONFIG_NAME_SIZE 50

/* Line source with the contract of fgets: stores at most size - 1 bytes,
 * stops after a line feed, terminates; returns null at the end. */
typedef char* (*LineReader)(char* buffer, int size, void* stream);

/* Called for a section start (name and value null), a name/value line, a
 * continuation line (the remembered name) and a code block (name null, value
 * the block text). Texts are valid only during the call. Returns nonzero
 * when the line is accepted, 0 when it is in error. */
typedef int (*ConfigHandler)(void* user, const char* section, const char* name, const char* value);

typedef struct TextSource {
    const char* cursor;
    size_t remaining;
} TextSource;

/* Where the reader is, for handlers that record lines: updated before
 * every handler call. */
typedef struct ReaderPosition {
    long long line;        /* the line being handled (a code block: its end marker) */
    long long block_start; /* the start marker of the latest code block */
    int continuation;      /* the line being handled is an indented further value */
    /* Optional: told of every line in error that the reader finds itself
     * (not of lines the handler refuses), with the line as read and why. */
    void (*line_error)(void* user, long long line, const char* text, const char* why);
    void* error_user;
} ReaderPosition;

/* Each returns 0, or the number of the first line in error; the stdio, path
 * and text forms return -1 when there is no input to read. */
int parse_config_source(LineReader reader, void* stream, ConfigHandler handler, void* user);
int parse_config_stdio(FILE* file, ConfigHandler handler, void* user);
int parse_config_path(const char* path, ConfigHandler handler, void* user);
int parse_config_text(const char* text, ConfigHandler handler, void* user);
/* The same, keeping position (may be null) up to date. */
int parse_config_source_at(LineReader reader, void* stream, ConfigHandler handler, void* user,
                           ReaderPosition* position);
int parse_config_path_at(const char* path, ConfigHandler handler, void* user, ReaderPosition* position);

char* text_line_reader(char* buffer, int size, void* source);

/* First position in text that holds a character of characters (null for
 * none), an inline comment (";" or "//" after a blank) or the terminator. */
char* seek_delimiter(char* text, const char* characters);

#endif /* CORVIDA_CONFIG_READER_H */
