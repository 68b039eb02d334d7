// The HTTP digest authentication computations: HA1 (with the session
// variant), the request digest and the hex conversions. Callers own every
// buffer; nothing here keeps state.
#ifndef QUARN_LIB_RFC2617_H
#define QUARN_LIB_RFC2617_H

enum { HASHLEN = 16, HASHHEXLEN = 32 };
typedef unsigned char HASH[HASHLEN];
typedef char HASHHEX[HASHHEXLEN + 1];

// 16 bytes to 32 lower-case hex characters and a NUL.
void digestBinToHex(const HASH bin, HASHHEX hex);
// 32 characters of 0-9 and a-f to 16 bytes. Always writes 16 bytes; returns
// 0 when a character is outside that set (its nibble is then 0), else 1.
int digestHexToBin(const char *hex, HASH bin);

// With user: HA1 = MD5(user:realm:password); without, HA1 as passed in is
// used. For "md5-sess" HA1 = MD5(HA1:nonce:cnonce). SessionKey gets HA1 in
// hex.
void digestComputeHA1(const char *alg, const char *user, const char *realm, const char *password, const char *nonce,
                      const char *cnonce, HASH HA1, HASHHEX SessionKey);

// Request digest: MD5(HA1:nonce:[nc:cnonce:qop:]HA2) with HA2 = MD5(method:uri
// [:HEntity for "auth-int"]). qop NULL or empty omits the bracketed part.
void digestComputeResponse(const HASHHEX HA1, const char *nonce, const char *ncount, const char *cnonce,
                           const char *qop, const char *method, const char *uri, const HASHHEX HEntity,
                           HASHHEX Response);

#endif
