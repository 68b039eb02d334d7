// Reading the request lines of a helper program. Every request line must get
// exactly one answer, so a line too long for the program's buffer is still
// consumed whole and reported once, never split into several requests.
// Nothing here allocates; the caller owns the buffer.
#ifndef QUARN_HELPERS_HELPER_LINE_H
#define QUARN_HELPERS_HELPER_LINE_H

#include <cstddef>
#include <cstdio>

enum helper_line_status {
    HELPER_LINE_OK,       // the whole line is in the buffer
    HELPER_LINE_TOO_LONG, // the buffer holds its first size - 1 bytes; the rest was read and dropped
    HELPER_LINE_EOF       // end of input before any byte of a new line
};

struct helper_line {
    size_t len = 0;       // bytes in the buffer, without the newline
    bool newline = false; // the line ended with a newline (not with end of input)
    // The line holds a NUL byte: C-string handling would see only its start.
    bool hasNul(const char *buf) const;
};

// Reads one line from in into buf (size bytes, at least 2), without its
// newline and always NUL-terminated. A line fits when it has at most
// size - 1 bytes before its newline.
helper_line_status helperReadLine(FILE *in, char *buf, size_t size, helper_line *line);

#endif
