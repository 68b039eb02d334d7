// Store keys: the 16-byte MD5 digests that name entries in store_table, how
// they are computed for public and private entries, printed, parsed, copied
// and compared. Keys held by entries come from the "MD5 digest" pool.
#ifndef QUARN_STORE_KEY_MD5_H
#define QUARN_STORE_KEY_MD5_H

#include <cstddef>
#include <optional>

struct request_t;

#define MD5_DIGEST_CHARS 16

// One byte of a key as stored (in the table, a cache file, a digest).
typedef unsigned char cache_key;

// A store key: the 16 bytes of an MD5 digest, passed and returned by value
// (it travels in two registers). A computed key lives in the caller's
// variable, so keys computed one after another never share storage. The
// all-zero key is the null key.
struct StoreKey {
    cache_key bytes[MD5_DIGEST_CHARS];
};

StoreKey storeKeyPrivate(const char *url, int method, int id);
StoreKey storeKeyPublicForUrl(const char *url, int method);
// Request-based keys: the request's absolute URL, plus its vary mark when set.
StoreKey storeKeyPublicForRequestMethod(request_t *request, int method);
StoreKey storeKeyPublicForRequest(request_t *request);

// The key held in 16 stored bytes (an entry's key, a cache file's TLV).
StoreKey storeKeyFromBytes(const cache_key *bytes);

// 32 upper-case hex digits, static buffer valid until the next call.
const char *storeKeyToHex(const cache_key *key);
inline const char *storeKeyToHex(StoreKey key)
{
    return storeKeyToHex(key.bytes);
}
// The reverse of storeKeyToHex; nothing when the text is not 32 hex digits.
// Outside text may come here, so bad input is refused, not asserted.
std::optional<StoreKey> storeKeyFromHex(const char *text);

// A pooled copy ("MD5 digest") for the table; free with storeKeyFreeCopy.
cache_key *storeKeyClone(StoreKey key);
cache_key *storeKeyCopyInto(cache_key *dst, StoreKey src);
void storeKeyFreeCopy(const cache_key *key);

bool operator==(const StoreKey &a, const StoreKey &b);
int storeKeyIsNull(StoreKey key);
// The all-zero key: a constant, nothing to set up.
extern const StoreKey null_key;

// Hash-table compare and bucket functions for store_table.
// storeKeyCompare: -1/0/1 by the first differing unsigned byte.
int storeKeyCompare(const void *a, const void *b);
// The key's first 32-bit word in host order masked by (buckets - 1):
// `buckets` is always a power of two.
unsigned int storeKeyBucket(const void *key, unsigned int buckets);

#endif
