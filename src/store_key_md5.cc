// Store keys: MD5 over the method and URL (public) or over a process-unique
// id, the method and the URL (private), computed with OpenSSL's EVP digest
// through one context kept for the process, so computing a key allocates
// nothing.
#include "store_key_md5.h"

#include <cstdint>
#include <cstring>

#include <openssl/evp.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "debug.h"
#include "mem.h"
#include "url.h"

// Builds, compares, prints and parses the fixed-size keys that name store entries. Each key
// builder makes a local KeyDigest, feeds it the parts in a fixed order and returns the finished
// bytes by value, so changing an order or a width changes every key built that way. The compare
// and bucket functions work on raw key bytes, as a hash table hands them over.
const StoreKey null_key = {};

namespace {

// One digest at a time: the server is single-threaded and every key
// function finishes its digest before returning.
class KeyDigest {
  public:
    // Init starts the shared context afresh and drops whatever an earlier digest left in it. Two
    // KeyDigest objects alive at once would therefore mix their input.
    KeyDigest() {
        if (!ctx_)
            ctx_ = EVP_MD_CTX_new();
        assert(ctx_ != nullptr);
        const int ok = EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
        assert(ok == 1);
    }
    void update(const void *data, size_t len) {
        const int ok = EVP_DigestUpdate(ctx_, data, len);
        assert(ok == 1);
    }
    // Ends the digest; the next key needs a new KeyDigest, whose constructor sets the context up
    // again.
    StoreKey final() {
        StoreKey key;
        unsigned int n = 0;
        const int ok = EVP_DigestFinal_ex(ctx_, key.bytes, &n);
        assert(ok == 1 && n == MD5_DIGEST_CHARS);
        return key;
    }

  private:
    static EVP_MD_CTX *ctx_;
};

EVP_MD_CTX *KeyDigest::ctx_ = nullptr;

} // namespace

int storeKeyCompare(const void *a, const void *b) {
    const unsigned char *A = static_cast<const unsigned char *>(a);
    const unsigned char *B = static_cast<const unsigned char *>(b);
    // Bytes compare as unsigned, so 0x80 sorts after 0x7F.
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        if (A[i] < B[i])
            return -1;
        if (A[i] > B[i])
            return 1;
    }
    return 0;
}

unsigned int storeKeyBucket(const void *key, unsigned int buckets) {
    uint32_t word;
    // Copied rather than cast, since a key is a byte array with no promised alignment.
    memcpy(&word, key, sizeof(word));
    // With 256 buckets the mask is 0xFF, so a word of 0x12345 lands in bucket 0x45.
    return word & (buckets - 1);
}

const char *storeKeyToHex(const cache_key *key) {
    static char buf[MD5_DIGEST_CHARS * 2 + 1];
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        buf[2 * i] = digits[key[i] >> 4];
        buf[2 * i + 1] = digits[key[i] & 0x0F];
    }
    buf[MD5_DIGEST_CHARS * 2] = '\0';
    return buf;
}

// Gives -1 for anything else, the terminating zero included, which is how storeKeyFromHex notices
// a short text.
static int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<StoreKey> storeKeyFromHex(const char *text) {
    StoreKey key;
    for (int i = 0; i < MD5_DIGEST_CHARS; i++) {
        const int hi = hexValue(text[2 * i]);
        if (hi < 0)
            return std::nullopt;
        // Read only once the first digit proved valid, so a short text is never read past its end.
        const int lo = hexValue(text[2 * i + 1]);
        if (lo < 0)
            return std::nullopt;
        key.bytes[i] = static_cast<cache_key>((hi << 4) | lo);
    }
    if (text[2 * MD5_DIGEST_CHARS] != '\0')
        return std::nullopt;  // a longer text is some other name, not this key
    return key;
}

StoreKey storeKeyFromBytes(const cache_key *bytes) {
    StoreKey key;
    memcpy(key.bytes, bytes, MD5_DIGEST_CHARS);
    return key;
}

// The id and method go in as four bytes each in host order, while the public keys take the method
// as one byte.
StoreKey storeKeyPrivate(const char *url, int method, int id) {
    assert(id > 0);
    KeyDigest md5;
    const int32_t id32 = id;
    const int32_t method32 = method;
    md5.update(&id32, sizeof(id32));
    md5.update(&method32, sizeof(method32));
    md5.update(url, strlen(url));
    return md5.final();
}

// Only the low byte of method counts, so methods must differ within 0 to 255 to get different
// keys.
StoreKey storeKeyPublicForUrl(const char *url, int method) {
    const unsigned char m = static_cast<unsigned char>(method);
    KeyDigest md5;
    md5.update(&m, sizeof(m));
    md5.update(url, strlen(url));
    return md5.final();
}

StoreKey storeKeyPublicForRequestMethod(request_t *request, int method) {
    const unsigned char m = static_cast<unsigned char>(method);
    const char *url = urlFormatFull(request);
    KeyDigest md5;
    md5.update(&m, sizeof(m));
    md5.update(url, strlen(url));
    // Without vary_headers the digest input has the same form as in storeKeyPublicForUrl, so both
    // give one key for the same URL and method.
    if (request->vary_headers)
        md5.update(request->vary_headers, strlen(request->vary_headers));
    return md5.final();
}

StoreKey storeKeyPublicForRequest(request_t *request) {
    return storeKeyPublicForRequestMethod(request, request->method);
}

cache_key *storeKeyClone(StoreKey key) {
    cache_key *dup = static_cast<cache_key *>(memTypeAlloc(MEM_MD5_DIGEST));
    memcpy(dup, key.bytes, MD5_DIGEST_CHARS);
    return dup;
}

cache_key *storeKeyCopyInto(cache_key *dst, StoreKey src) {
    memcpy(dst, src.bytes, MD5_DIGEST_CHARS);
    return dst;
}

void storeKeyFreeCopy(const cache_key *key) {
    memTypeFree(const_cast<cache_key *>(key), MEM_MD5_DIGEST);
}

bool operator==(const StoreKey &a, const StoreKey &b) {
    return memcmp(a.bytes, b.bytes, MD5_DIGEST_CHARS) == 0;
}

int storeKeyIsNull(StoreKey key) {
    return key == null_key;
}
