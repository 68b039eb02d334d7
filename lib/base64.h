// Base64 as used in HTTP credentials and FTP/gopher glue: a lenient decoder
// into a static buffer, a strict-run decoder into caller-owned memory, and
// encoders into static buffers.
#ifndef QUARN_LIB_BASE64_H
#define QUARN_LIB_BASE64_H

#include <cstddef>

// Decodes text, skipping every character outside the alphabet; "=" counts as
// a zero sextet, so padding ends the decoded text. At most 8190 bytes.
// NULL gives NULL. Result: a static NUL-terminated buffer, valid until the
// next call.
const char *base64Decode(const char *text);

// Encodes NUL-terminated text, or len bytes. Output stops growing at about
// 8190 characters (input beyond that is dropped). Static buffer per encoder,
// valid until the next call of the same function.
const char *base64Encode(const char *text);
const char *base64EncodeBytes(const unsigned char *data, size_t len);

// Skips leading blanks and tabs, then decodes the run of alphabet characters
// that follows; nothing after the run is read. Returns a new NUL-terminated
// buffer (xmalloc; the caller releases it with xrelease) of floor(6n/8)
// bytes for a run of n characters; *len, when given, gets that count (the
// bytes may hold NULs: binary messages need it).
char *base64DecodeNew(const char *text, size_t *len = nullptr);

#endif
