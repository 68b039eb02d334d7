// String: a counted string with 16-bit size and length over the string
// pools. All-zero memory is a valid empty String, so pooled records that
// hold Strings need no constructor. Move-only: copies are explicit
// (stringDuplicate), so exactly one owner ever releases the storage.
#ifndef QUARN_STRING_H
#define QUARN_STRING_H

#include <cstdint>

struct String {
    uint16_t size = 0;   // gross size of buf (what the string pools handed out); 0: borrowed text
    uint16_t len = 0;    // bytes of text, not counting the terminator
    char *buf = nullptr; // NUL-terminated storage, or NULL when empty

    String() = default;
    String(const String &) = delete;
    String &operator=(const String &) = delete;
    String(String &&other) noexcept;
    String &operator=(String &&other) noexcept;
    ~String();
};

// Texts of 65535 bytes or more (with the terminator: storage reaching 65536)
// cannot be held. Everything that may carry outside input reports that with
// -1 and leaves the target unchanged (append) or empty (the others); the
// caller turns it into its own error (a too-large header, a refused line).
#define STRING_MAX_LEN 65534

inline int strLen(const String &s)
{
    return s.len;
}
inline const char *strBuf(const String &s)
{
    return s.buf;
}
inline int strLen(const String *s)
{
    return s->len;
}
inline const char *strBuf(const String *s)
{
    return s->buf;
}

// Storage of at least size bytes (size must be < 65536); s must be empty.
void stringAllocBuf(String *s, int size);
// Whatever s held is released first. NULL gives the empty String. Returns 0, or -1 when the text is too long.
int stringFromCstr(String *s, const char *str);
int stringFromBytes(String *s, const char *bytes, int len);
// s refers to text it does not own, which outlives s (a table's static
// names): no storage is taken, release only forgets the text, and an append
// first moves it into storage of its own; nothing writes through it.
// The text must end at len (text[len] is its NUL) and len must be at most
// STRING_MAX_LEN; whatever s held is released first.
void stringFromStatic(String *s, const char *text, int len);
// A new String holding s's text up to its first NUL.
String stringDuplicate(const String *s);
// Returns the storage to the string pools; s becomes empty. Empty: no-op.
void stringRelease(String *s);
// Release, then stringFromCstr.
int stringAssignCstr(String *s, const char *str);
// Appends in place while the storage has room, else moves to storage of the
// exact new need (rounded up by the string pools). Returns -1 and changes
// nothing when the result would reach 65535 bytes of text.
[[nodiscard]] int stringAppendBytes(String *s, const char *str, int len);

#endif
