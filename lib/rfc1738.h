// URL escaping and unescaping. Encoders return a heap buffer owned by this
// module and reused by the next call of any encoder: copy the result before
// encoding again.
#ifndef QUARN_LIB_RFC1738_H
#define QUARN_LIB_RFC1738_H

// mode 0: escape unsafe, control and non-ASCII bytes and "%";
// mode -1: the same but keep "%" (text already partly escaped);
// mode +1: also escape the reserved characters ; / ? : @ = &.
// Escapes are "%" and two lower-case hex digits.
const char *rfc1738EncodeMode(const char *text, int mode);
const char *rfc1738Encode(const char *text);
const char *rfc1738EncodePart(const char *text);
const char *rfc1738EncodeReserved(const char *text);

// Unescapes in place. "%%" and "%00" become "%", so the result never holds
// a NUL before its end; a "%" not followed by a hex pair stays as it is.
void rfc1738Decode(char *text);

#endif
