// Store keys: MD5 over the method and URL (public) or over a process-unique
// id, the method and the URL (private). Every lookup computes one, so the
// digest runs on a context on the stack: OpenSSL's EVP interface would take
// a provider context from the heap at every initialisation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "store_key_md5.h"

#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/md5.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "debug.h"
#include "mem.h"
#include "url.h"

const StoreKey null_key = {};

namespace {

class KeyDigest {
public:
    KeyDigest() { MD5_Init(&ctx_); }
    void update(const void *data, size_t len) { MD5_Update(&ctx_, data, len); }
    StoreKey final()
    {
        StoreKey key;
        static_assert(MD5_DIGEST_LENGTH == MD5_DIGEST_CHARS, "a store key is one MD5 digest");
        MD5_Final(key.bytes, &ctx_);
        return key;
    }

private:
    MD5_CTX ctx_;
};

} // namespace

int storeKeyCompare(const void *a, const void *b)
{
    const unsigned char *A = static_cast<const unsigned char *>(a);
    const unsigned char *B = static_cast<const unsigned char *>(b);
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        if (A[i] < B[i])
            return -1;
        if (A[i] > B[i])
            return 1;
    }
    return 0;
}

unsigned int storeKeyBucket(const void *key, unsigned int buckets)
{
    uint32_t word;
    memcpy(&word, key, sizeof(word));
    return word & (buckets - 1);
}

const char *storeKeyToHex(const cache_key *key)
{
    static char buf[MD5_DIGEST_CHARS * 2 + 1];
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        buf[2 * i] = digits[key[i] >> 4];
        buf[2 * i + 1] = digits[key[i] & 0x0F];
    }
    buf[MD5_DIGEST_CHARS * 2] = '\0';
    return buf;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<StoreKey> storeKeyFromHex(const char *text)
{
    StoreKey key;
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        const int hi = hexValue(text[2 * i]);
        if (hi < 0)
            return std::nullopt;
        const int lo = hexValue(text[2 * i + 1]);
        if (lo < 0)
            return std::nullopt;
        key.bytes[i] = static_cast<cache_key>((hi << 4) | lo);
    }
    if (text[2 * MD5_DIGEST_CHARS] != '\0')
        return std::nullopt; // a longer text is some other name, not this key
    return key;
}

StoreKey storeKeyFromBytes(const cache_key *bytes)
{
    StoreKey key;
    memcpy(key.bytes, bytes, MD5_DIGEST_CHARS);
    return key;
}

StoreKey storeKeyPrivate(const char *url, int method, int id)
{
    assert(id > 0);
    KeyDigest md5;
    const int32_t id32 = id;
    const int32_t method32 = method;
    md5.update(&id32, sizeof(id32));
    md5.update(&method32, sizeof(method32));
    md5.update(url, strlen(url));
    return md5.final();
}

StoreKey storeKeyPublicForUrl(const char *url, int method)
{
    const unsigned char m = static_cast<unsigned char>(method);
    KeyDigest md5;
    md5.update(&m, sizeof(m));
    md5.update(url, strlen(url));
    return md5.final();
}

StoreKey storeKeyPublicForRequestMethod(request_t *request, int method)
{
    const unsigned char m = static_cast<unsigned char>(method);
    const char *url = urlFormatFull(request);
    const char *vary = request->vary_headers;
    // A miss asks for the same keys three times (the lookup, then the GET
    // and HEAD copies its reply makes obsolete), and a popular URL comes
    // again and again: the last keys made are kept with their inputs.
    struct Made {
        bool valid = false;
        unsigned char method = 0;
        bool has_vary = false;
        std::string url, vary;
        StoreKey key;
    };
    thread_local Made made[2];
    thread_local int next_slot = 0;
    for (const Made &k : made) {
        if (k.valid && k.method == m && k.url == url && k.has_vary == (vary != nullptr) && (!vary || k.vary == vary))
            return k.key;
    }
    KeyDigest md5;
    md5.update(&m, sizeof(m));
    md5.update(url, strlen(url));
    if (vary)
        md5.update(vary, strlen(vary));
    Made &slot = made[next_slot];
    next_slot = (next_slot + 1) % 2;
    slot.valid = true;
    slot.method = m;
    slot.url = url;
    slot.has_vary = vary != nullptr;
    slot.vary = vary ? vary : "";
    slot.key = md5.final();
    return slot.key;
}

StoreKey storeKeyPublicForRequest(request_t *request)
{
    return storeKeyPublicForRequestMethod(request, request->method);
}

cache_key *storeKeyClone(StoreKey key)
{
    cache_key *dup = static_cast<cache_key *>(memTypeAlloc(MEM_MD5_DIGEST));
    memcpy(dup, key.bytes, MD5_DIGEST_CHARS);
    return dup;
}

cache_key *storeKeyCopyInto(cache_key *dst, StoreKey src)
{
    memcpy(dst, src.bytes, MD5_DIGEST_CHARS);
    return dst;
}

void storeKeyFreeCopy(const cache_key *key)
{
    memTypeFree(const_cast<cache_key *>(key), MEM_MD5_DIGEST);
}

bool operator==(const StoreKey &a, const StoreKey &b)
{
    return memcmp(a.bytes, b.bytes, MD5_DIGEST_CHARS) == 0;
}

int storeKeyIsNull(StoreKey key)
{
    return key == null_key;
}
