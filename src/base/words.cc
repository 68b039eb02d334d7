// Quoted words and text tests; see words.h.
#include "words.h"
#include "MemBuf.h"

#include <cctype>
#include <cstring>

// Unescapes in place: d writes the word while p reads ahead, and d never passes p because each
// step writes at most one byte for every byte read. For example, a"b c"d becomes the single word
// ab cd.
char *strTokenQuoted(char *text, char **cursor)
{
    char *p = text ? text : *cursor;
    if (!p)
        return nullptr;
    while (*p && strchr(" \t\r\n", *p))
        ++p;
    // Leaves the cursor on the terminator, so further calls keep returning null.
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    char *word = p;
    char *d = p;
    int quoted = 0;
    while (*p) {
        if (*p == '\\') {
            ++p;
            // A backslash at the very end has nothing to escape and is dropped.
            if (!*p)
                break;
            *d++ = *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
            ++p;
        } else if (*p == '"') {
            quoted = !quoted;
            ++p;
        } else if (!quoted && strchr(" \t\r\n", *p)) {
            // Steps past the separator first, since the terminator written below may land on it.
            ++p;
            break;
        } else {
            *d++ = *p++;
        }
    }
    *d = '\0';
    *cursor = p;
    return word;
}

void memBufAppendQuoted(MemBuf *mb, const char *word)
{
    // A tab ends an unquoted word as a blank does; LF and CR are escaped.
    int quote = strpbrk(word, " \t") != nullptr;
    if (quote)
        memBufAppendBytes(mb, "\"", 1);
    for (const char *p = word; *p; ++p) {
        switch (*p) {
        case '"':
        case '\\':
            memBufAppendBytes(mb, "\\", 1);
            memBufAppendBytes(mb, p, 1);
            break;
        case '\n':
            memBufAppendBytes(mb, "\\n", 2);
            break;
        case '\r':
            memBufAppendBytes(mb, "\\r", 2);
            break;
        default:
            memBufAppendBytes(mb, p, 1);
        }
    }
    if (quote)
        memBufAppendBytes(mb, "\"", 1);
}

int strHasWhitespace(const char *s)
{
    return strpbrk(s, " \t\r\n") != nullptr;
}

int strHasControlChars(const char *s)
{
    // Bytes are read as unsigned, otherwise those from 128 up would be negative and all count as
    // below 32. Tab and newline count as control characters, as do 127 to 159.
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p)
        if (*p < 32 || (*p > 126 && *p < 160))
            return 1;
    return 0;
}

const char *strOrNullText(const char *s)
{
    return s ? s : "(NULL)";
}
