// String: counted strings over the string pools; appends that would pass
// the 16-bit limit are refused, never fatal, since headers come from outside.
#include "String.h"

#include "debug.h"
#include "mem.h"

#include <cstring>
#include <utility>

String::String(String &&other) noexcept : size(other.size), len(other.len), buf(other.buf)
{
    // The source gives up the pointer, so its destructor frees nothing and the storage keeps a
    // single owner.
    other.size = 0;
    other.len = 0;
    other.buf = nullptr;
}

String &String::operator=(String &&other) noexcept
{
    // Without this test a self-move would release the storage and lose the text.
    if (this != &other) {
        stringRelease(this);
        size = other.size;
        len = other.len;
        buf = other.buf;
        other.size = 0;
        other.len = 0;
        other.buf = nullptr;
    }
    return *this;
}

String::~String()
{
    stringRelease(this);
}

void stringAllocBuf(String *s, int size)
{
    assert(s);
    assert(s->buf == nullptr);
    assert(size >= 0);
    size_t sz = 0;
    s->buf = static_cast<char *>(memStringAlloc((size_t)size, &sz));
    assert(sz < 65536);
    s->size = (uint16_t)sz;
}

int stringFromCstr(String *s, const char *str)
{
    assert(s);
    stringRelease(s);
    if (!str)
        return 0;
    const size_t n = strlen(str);
    if (n > STRING_MAX_LEN)
        return -1;
    return stringFromBytes(s, str, (int)n);
}

int stringFromBytes(String *s, const char *bytes, int len)
{
    assert(s);
    assert(len >= 0);
    // The old storage goes before the copy, so bytes must not point into it; it also goes before
    // the length check, which is why a refusal leaves s empty.
    stringRelease(s);
    if (len > STRING_MAX_LEN)
        return -1;
    stringAllocBuf(s, len + 1);
    s->len = (uint16_t)len;
    if (len)
        memcpy(s->buf, bytes, len);
    s->buf[len] = '\0';
    return 0;
}

void stringFromStatic(String *s, const char *text, int len)
{
    assert(s && text);
    assert(len >= 0 && len <= STRING_MAX_LEN && text[len] == '\0');
    stringRelease(s);
    s->buf = const_cast<char *>(text);
    s->len = (uint16_t)len;
}

String stringDuplicate(const String *s)
{
    String r;
    if (s && s->buf)
        (void)stringFromBytes(&r, s->buf, (int)strnlen(s->buf, s->len));
    return r;
}

void stringRelease(String *s)
{
    assert(s);
    // Size 0 marks borrowed text, which is forgotten but not freed.
    if (s->buf && s->size)
        memStringFree(s->size, s->buf);
    s->size = s->len = 0;
    s->buf = nullptr;
}

int stringAssignCstr(String *s, const char *str)
{
    stringRelease(s);
    return stringFromCstr(s, str);
}

int stringAppendBytes(String *s, const char *str, int len)
{
    assert(s);
    if (!str && len == 0)
        return 0; // the text of an empty String: nothing to append
    assert(str && len >= 0);
    // Subtracting on the right keeps the test from overflowing: with 65534 bytes held, a len of
    // INT_MAX is simply compared with 0.
    if (len > STRING_MAX_LEN - (int)s->len) {
        debug(67, 2, "stringAppendBytes: refusing to grow a string of %d bytes by %d\n", s->len, len);
        return -1;
    }
    // Strictly less, to leave a byte for the terminator: 30 + 5 fits a size of 36, 30 + 6 does
    // not. Borrowed and empty Strings have size 0 and so go on to new storage.
    if (len + s->len < s->size) {
        if (len)
            memcpy(s->buf + s->len, str, len);
        s->len += len;
        s->buf[s->len] = '\0';
        return 0;
    }
    // The new text is built complete before s lets go of the old, so on this path str may point
    // into s's own text.
    String snew;
    stringAllocBuf(&snew, len + s->len + 1);
    snew.len = (uint16_t)(s->len + len);
    if (s->len)
        memcpy(snew.buf, s->buf, s->len);
    if (len)
        memcpy(snew.buf + s->len, str, len);
    snew.buf[snew.len] = '\0';
    *s = std::move(snew);
    return 0;
}
