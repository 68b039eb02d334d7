// Swap metadata: the header at the start of every cache file that names the
// object (key, URL, vary headers) and repeats its entry fields, so that a
// directory can be rebuilt from its files and a reader can check that a
// file is the one it asked for. Integers are in host byte order; every
// value is written and read byte by byte, never through a struct layout.
//
//   0x03 | int32 total length (this header, trailer included) | TLVs | 0x0A
//   TLV: type byte | int32 length L | L bytes
#ifndef QUARN_STORE_SWAPMETA_H
#define QUARN_STORE_SWAPMETA_H

#include <cstddef>
#include <cstdint>

#include "mem.h"

struct StoreEntry;

enum {
    SWAP_META_VOID = 0,
    SWAP_META_KEY = 3,     // the 16-byte store key
    SWAP_META_URL = 4,     // URL with its NUL (no password)
    SWAP_META_STD_OLD = 5, // 24 bytes, read only
    SWAP_META_VARY = 8,    // vary headers with their NUL
    SWAP_META_STD = 9,     // 28 bytes
    SWAP_META_END = 20     // types run 1..20
};

#define STORE_META_OK 0x03
#define STORE_META_TRAILER 0x0A
#define STORE_META_STD_SIZE 28
#define STORE_META_STD_OLD_SIZE 24
// A header longer than this is not ours: no URL and vary text come near it.
#define STORE_META_MAX_SIZE (1 << 20)

// One TLV of a list (pool "storeSwapTLV"); value is an owned copy.
struct storeSwapTLV {
    char type;
    int length;
    void *value;
    storeSwapTLV *next;
};
MEM_TYPE_RECORD(storeSwapTLV, MEM_SWAP_TLV);

// The entry fields a header carries (SWAP_META_STD or SWAP_META_STD_OLD).
struct StoreMetaStd {
    int64_t timestamp;
    int64_t lastref;
    int64_t expires;
    int64_t lastmod;
    int64_t swap_file_sz;
    uint16_t refcount;
    uint16_t flags;
};

// The entry fields of e in their STD byte form: STORE_META_STD_SIZE bytes at
// p. The swap log's records carry the same bytes.
void storeMetaStdPack(char *p, const StoreEntry *e);
// Reads the STD byte form at p, or with old the STD_OLD one (a 32-bit size).
void storeMetaStdGet(const char *p, bool old, StoreMetaStd *std);

// The TLVs of e's header: KEY, STD, URL and, when the object varies, VARY.
// e must have a MemObject and a key. The caller frees the list.
storeSwapTLV *storeSwapMetaBuild(const StoreEntry *e);
// Appends a TLV holding a copy of len bytes at *tail; returns the new tail.
storeSwapTLV **storeSwapTLVAdd(int type, const void *ptr, size_t len, storeSwapTLV **tail);
void storeSwapTLVFree(storeSwapTLV *list);
// The header of a list, in a new buffer (xrelease) of *length bytes.
char *storeSwapMetaPack(const storeSwapTLV *list, int *length);
// The TLVs of the header at the start of buf, of which buflen bytes are
// there. *hdr_len gets the header's total length as stored (0 when buf does
// not start with a header). NULL when there is no header, when it is longer
// than buflen (the caller reads it whole and asks again) or malformed;
// nothing past buflen is ever read. A bad TLV ends the list early, keeping
// the ones before it.
storeSwapTLV *storeSwapMetaUnpack(const char *buf, int buflen, int *hdr_len);
// The entry fields of a STD or STD_OLD value; false for a wrong length.
bool storeSwapMetaStdUnpack(const storeSwapTLV *t, StoreMetaStd *std);

#endif
