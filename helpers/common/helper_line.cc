// Request line reader of the helper programs (see helper_line.h).
#include "helper_line.h"

#include <cstring>

bool helper_line::hasNul(const char *buf) const
{
    return memchr(buf, '\0', len) != nullptr;
}

helper_line_status helperReadLine(FILE *in, char *buf, size_t size, helper_line *line)
{
    line->len = 0;
    line->newline = false;
    bool tooLong = false;
    // Held as an int so that a 0xff byte stays distinct from EOF.
    int c;
    while ((c = getc(in)) != EOF) {
        if (c == '\n') {
            line->newline = true;
            break;
        }
        if (line->len < size - 1)
            buf[line->len++] = (char)c;
        else
            tooLong = true;
    }
    buf[line->len] = '\0';
    // Bytes cut off by end of input still count as a line, with newline left false; the call after
    // that finds nothing more and reports the end.
    if (c == EOF && line->len == 0 && !tooLong)
        return HELPER_LINE_EOF;
    return tooLong ? HELPER_LINE_TOO_LONG : HELPER_LINE_OK;
}
