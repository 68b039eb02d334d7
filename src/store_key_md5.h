// Store keys: the 16-byte MD5 digests that name entries in store_table, how
// they are computed for public and private entries, printed, parsed, copied
// and compared. Keys held by entries come from the "MD5 digest" pool.
#ifndef QUARN_STORE_KEY_MD5_H
#define QUARN_STORE_KEY_MD5_H

#include <cstddef>

struct request_t;

#define MD5_DIGEST_CHARS 16

// A store key is 16 raw bytes; `cache_key` is one of them.
typedef unsigned char cache_key;

// The functions that return `const cache_key *` return a static buffer of the
// function, valid until its next call. Keep one with storeKeyClone or storeKeyCopyInto.

const cache_key *storeKeyPrivate(const char *url, int method, int id);
const cache_key *storeKeyPublicForUrl(const char *url, int method);
// Request-based keys: the request's absolute URL, plus its vary mark when set.
const cache_key *storeKeyPublicForRequestMethod(request_t *request, int method);
const cache_key *storeKeyPublicForRequest(request_t *request);

// 32 upper-case hex digits, static buffer.
const char *storeKeyToHex(const cache_key *key);
// The reverse of storeKeyToHex; NULL when the text is not 32 hex digits.
// Outside text may come here, so bad input is refused, not asserted.
const cache_key *storeKeyFromHex(const char *text);

// A pooled copy ("MD5 digest"); free with storeKeyFreeCopy.
cache_key *storeKeyClone(const cache_key *key);
cache_key *storeKeyCopyInto(cache_key *dst, const cache_key *src);
void storeKeyFreeCopy(const cache_key *key);

int storeKeyIsNull(const cache_key *key);
void storeKeyInitNull(void);
// The all-zero key, valid after storeKeyInitNull.
extern const cache_key *null_key;

// Hash-table compare and bucket functions for store_table.
// storeKeyCompare: -1/0/1 by the first differing unsigned byte.
int storeKeyCompare(const void *a, const void *b);
// The key's first 32-bit word in host order masked by (buckets - 1):
// `buckets` is always a power of two.
unsigned int storeKeyBucket(const void *key, unsigned int buckets);

#endif
