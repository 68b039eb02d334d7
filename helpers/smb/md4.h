// MD4 message digest: the NT password hash is MD4 of the password in
// 16-bit little-endian units. One-shot only; no caller hashes a stream.
#ifndef QUARN_HELPERS_SMB_MD4_H
#define QUARN_HELPERS_SMB_MD4_H

#include <cstddef>

void md4Digest(const void *data, size_t len, unsigned char out[16]);

#endif
