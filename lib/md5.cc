// MD5 through OpenSSL EVP (see md5.h). A failure of the crypto library
// here means the library itself is broken, so it is treated as an
// allocation failure: reported through xfailureHook.
#include "md5.h"

#include "util.h"

#include <openssl/evp.h>

static void md5Failed(const char *what)
{
    if (xfailureHook)
        xfailureHook(what);
    xfailDefault(what);
}

void md5Digest(const void *data, size_t len, unsigned char out[16])
{
    unsigned int n = 0;
    if (EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) != 1 || n != 16)
        md5Failed("md5Digest: EVP_Digest failed");
}

Md5Ctx::~Md5Ctx()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(evp));
}

void md5Init(Md5Ctx *ctx)
{
    if (!ctx->evp)
        ctx->evp = EVP_MD_CTX_new();
    if (!ctx->evp || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx->evp), EVP_md5(), nullptr) != 1)
        md5Failed("md5Init: EVP_DigestInit_ex failed");
}

void md5Update(Md5Ctx *ctx, const void *data, size_t len)
{
    if (!ctx->evp || EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx->evp), data, len) != 1)
        md5Failed("md5Update: EVP_DigestUpdate failed");
}

void md5Final(Md5Ctx *ctx, unsigned char out[16])
{
    unsigned int n = 0;
    if (!ctx->evp || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx->evp), out, &n) != 1 || n != 16)
        md5Failed("md5Final: EVP_DigestFinal_ex failed");
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx->evp));
    ctx->evp = nullptr;
}
