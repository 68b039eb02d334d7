// MD5 for store keys and digest authentication, computed by OpenSSL's EVP
// interface. The one-shot form needs no state; the incremental form owns an
// EVP context from md5Init until md5Final or its destructor releases it.
#ifndef QUARN_LIB_MD5_H
#define QUARN_LIB_MD5_H

#include <cstddef>

enum { MD5_DIGEST_LENGTH_BYTES = 16 };

// out receives the 16-byte digest of len bytes at data.
void md5Digest(const void *data, size_t len, unsigned char out[16]);

// Incremental digest. Not copyable: the context belongs to one computation.
struct Md5Ctx {
    void *evp = nullptr; // EVP_MD_CTX *, created by md5Init
    Md5Ctx() = default;
    Md5Ctx(const Md5Ctx &) = delete;
    Md5Ctx &operator=(const Md5Ctx &) = delete;
    ~Md5Ctx();
};

void md5Init(Md5Ctx *ctx);
void md5Update(Md5Ctx *ctx, const void *data, size_t len);
// Writes the digest and releases the context; md5Init may start it again.
void md5Final(Md5Ctx *ctx, unsigned char out[16]);

#endif
