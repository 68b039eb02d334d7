// Typed memory pools: one pool per fixed-size record type, the table of
// memory types (mem_type_id), the three string pools behind String, the
// pooled 2K..64K buffers behind MemBuf, and the meters of the "mem" report.
#ifndef QUARN_MEM_H
#define QUARN_MEM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <new>
#include <utility>

#include "Stack.h"

struct Packer;

// The free function that travels with a buffer (MemBuf, asynchronous writes).
typedef void FREE(void *);

// A level with its high-water mark and the curtime the mark was last raised.
struct UsageMeter {
    int64_t level;
    int64_t hwater_level;
    time_t hwater_stamp;
};

// alloc = obtained from the heap and not yet released (in use + idle);
// saved = allocations served from the idle stack; total = all allocations.
// Pools count objects; TheMeter counts bytes. The cumulative counters are
// 64-bit, which is what the carry of a gigabyte counter buys elsewhere.
struct PoolMeterSet {
    UsageMeter alloc;
    UsageMeter inuse;
    UsageMeter idle;
    int64_t saved;
    int64_t total;
};

// Ownership and lifetime: a pool is made once (at start-up, or when its
// module starts) and lives until memCleanModule at the final shutdown. An
// object from memPoolAlloc or memTypeAlloc belongs to the caller until it
// is handed back, to the same pool or type, with memPoolFree/memTypeFree;
// from then on it is zeroed and, under AddressSanitizer, poisoned while it
// waits on the idle stack, so a stale pointer faults at its first use.
// Pools of byte buffers (the 2K..64K buffers, the two 4 KB client buffers,
// the store's 4 KB pages and the string pools) are the exception: their
// objects are not zeroed, neither on release nor when first taken from the
// heap, since every user writes the bytes it later reads and a 64 KB clear
// per release would cost more than the copy it serves. A
// record with a constructor is built and destroyed over pool memory with
// memTypeNew/memTypeDelete (memPoolNewObj/memPoolDeleteObj). Pools call
// nothing back, so nothing here runs re-entrantly.
struct MemPool {
    const char *label; // not copied: a static or caller-owned string
    size_t obj_size;
    Stack pstack; // idle objects, last freed on top; zeroed (and poisoned under ASan)
    PoolMeterSet meter;
    bool buffers; // byte buffers: objects are handed out unzeroed
};

// Memory types. 22 has no pool; 25, 36, 46 and 47 are registered by the
// modules that own those records.
enum mem_type_id {
    MEM_NONE = 0,
    MEM_2K_BUF,                  // 1 "2K Buffer"
    MEM_4K_BUF,                  // 2
    MEM_8K_BUF,                  // 3
    MEM_16K_BUF,                 // 4
    MEM_32K_BUF,                 // 5
    MEM_64K_BUF,                 // 6
    MEM_ACL,                     // 7
    MEM_ACL_DENY_INFO_LIST,      // 8
    MEM_ACL_IP_DATA,             // 9
    MEM_ACL_LIST,                // 10
    MEM_ACL_NAME_LIST,           // 11
    MEM_AUTH_USER_T,             // 12
    MEM_AUTH_USER_HASH,          // 13
    MEM_ACL_PROXY_AUTH_MATCH,    // 14
    MEM_ACL_USER_DATA,           // 15
    MEM_ACL_TIME_DATA,           // 16
    MEM_CACHE_DIGEST,            // 17
    MEM_CLIENT_INFO,             // 18
    MEM_CLIENT_SOCK_BUF,         // 19 "Client Socket Buffer" 4096
    MEM_LINK_LIST,               // 20
    MEM_DLINK_NODE,              // 21
    MEM_DONTFREE,                // 22 no pool
    MEM_DREAD_CTRL,              // 23
    MEM_DWRITE_Q,                // 24
    MEM_FQDNCACHE_ENTRY,         // 25 registered by the reverse-name cache
    MEM_FWD_SERVER,              // 26
    MEM_HELPER_REQUEST,          // 27
    MEM_HELPER_STATEFUL_REQUEST, // 28
    MEM_HTTP_HDR_CC,             // 29
    MEM_HTTP_HDR_CONTENT_RANGE,  // 30
    MEM_HTTP_HDR_ENTRY,          // 31
    MEM_HTTP_HDR_RANGE,          // 32
    MEM_HTTP_HDR_RANGE_SPEC,     // 33
    MEM_HTTP_REPLY,              // 34
    MEM_INTLIST,                 // 35
    MEM_IPCACHE_ENTRY,           // 36 registered by the IP cache
    MEM_MD5_DIGEST,              // 37 16 bytes
    MEM_MEMOBJECT,               // 38
    MEM_MEM_NODE,                // 39
    MEM_NETDBENTRY,              // 40
    MEM_NET_DB_NAME,             // 41
    MEM_RELIST,                  // 42
    MEM_REQUEST_T,               // 43
    MEM_STOREENTRY,              // 44
    MEM_WORDLIST,                // 45
    MEM_IDNS_QUERY,              // 46 registered by the DNS client
    MEM_EVENT,                   // 47 registered by the event queue
    MEM_SWAP_TLV,                // 48
    MEM_SWAP_LOG_DATA,           // 49
    MEM_CLIENT_REQ_BUF,          // 50 "clientRequestBuffer" 4096
    MEM_MAX
};

// ---- Pools -------------------------------------------------------------

// Process-wide meter over all pools, in bytes.
extern PoolMeterSet TheMeter;
// MemPools[id]: the pool of each memory type (0 and 22 stay NULL).
extern MemPool *MemPools[MEM_MAX];

// Both arguments required. The label is not copied.
MemPool *memPoolNew(const char *label, size_t obj_size);
// Frees the pool's idle objects and the pool; leaves an empty slot in the
// pool list. Objects still in use must not be freed to it afterwards.
void memPoolDispose(MemPool *pool);
// A module that keeps pointers to pools of its own registers a hook once:
// memPoolDispose (and so memCleanModule) calls every hook with the pool just
// before it is freed, so that the module forgets it (and makes a new one if
// it is used again). Hooks must not create or dispose pools.
typedef void MEMPOOLDISPOSEHOOK(MemPool *pool);
void memPoolAddDisposeHook(MEMPOOLDISPOSEHOOK *hook);
// A zero-filled object (any bytes for a pool of buffers); never NULL (heap
// exhaustion is fatal).
void *memPoolAlloc(MemPool *pool);
// Returns obj to the idle stack (zeroed unless a buffer) or, above the idle
// limit, to the heap.
void memPoolFree(MemPool *pool, void *obj);
// Marks a pool as one of byte buffers (see above); before its first use.
void memPoolSetBuffers(MemPool *pool);
void memPoolShrinkIdle(MemPool *pool, int64_t new_limit);
int memPoolEverUsed(const MemPool *pool);
int memPoolInUseCount(const MemPool *pool);
int64_t memPoolInUseBytes(const MemPool *pool);
int64_t memPoolsAllocatedBytes(void);
// memPoolAlloc and memPoolFree calls since start.
int memPoolAllocCalls(void);
int memPoolFreeCalls(void);
// Zeroes TheMeter and creates the pool list (memTypesInit calls it).
void memPoolsSetup(void);
// Recomputes the idle limit from the configuration and shrinks to it.
// Call after every configuration read.
void memPoolsApplyLimit(void);
// Frees idle objects until TheMeter idle bytes <= limit: every pool in
// proportion first, then whole pools in list order.
void memShrink(int64_t new_limit);
// The current idle limit in bytes.
int64_t memPoolsIdleLimit(void);
// At exit: destroys every pool with nothing in use, logs the others.
void memCleanModule(void);

// Configuration of the idle limit. These stand for the memory_pools flag and
// the memory_pools_limit size (bytes; <= 0 means no limit); the owner of the
// configuration record copies them in before calling memPoolsApplyLimit.
extern int memPoolsEnabled;   // default 1
extern int64_t memPoolsLimit; // default 5 MB
//
// Test and debugging switch, read once by memPoolsSetup: environment variable
// QUARN_MEMORY_POOLS=off keeps the idle limit at 0 for the whole process (every
// release goes back to the heap, so the sanitizers see each object's own
// lifetime); QUARN_MEMORY_POOLS=on starts with no idle limit instead of 0
// until the configuration is applied. ctest runs every server unit test in
// both modes (the "_pools_off" entries).

// ---- Memory types ------------------------------------------------------

// memPoolsSetup, all type pools, the string pools, the "mem" action.
// Safe to call again (later calls do nothing); the allocation entry points
// call it themselves, so tests need not remember the order.
void memTypesInit(void);
// Both required ("name && size"). Creates the pool at MemPools[id]; an id that
// already has a sized pool is left as it is.
void memTypeRegister(mem_type_id id, const char *name, size_t size);
// Records the object size of a record type. Record owners do this in their
// header with MEM_TYPE_RECORD (before main runs); the typed helpers do it on
// first use. A pool not used yet grows to fit; a used pool must already fit.
bool memTypeDeclareSize(mem_type_id id, size_t size);
// Zeroed object of the type (the buffer types and MEM_MEM_NODE: any bytes).
// Asserts the type has a sized pool.
void *memTypeAlloc(mem_type_id id);
void memTypeFree(void *obj, mem_type_id id);
int memInUse(mem_type_id id);
// Asserts every id 1..50 except 22 has a pool ("MemPools[t]").
void memTypesVerify(void);
// Final shutdown: memCleanModule.
void memModuleClean(void);

// Free functions of the pooled buffers, for MemBuf and asynchronous writes.
void memReleaseBuf2K(void *buf);
void memReleaseBuf4K(void *buf);
void memReleaseBuf8K(void *buf);
void memReleaseBuf16K(void *buf);
void memReleaseBuf32K(void *buf);
void memReleaseBuf64K(void *buf);

// A buffer of exactly size bytes, its contents undefined: pooled when size
// is 2048, 4096, 8192, 16384, 32768 or 65536, heap otherwise. *freefunc
// receives the function that frees it (one of the above, or xrelease).
void *memAllocBuf(size_t size, FREE **freefunc);
// Frees a buffer of memAllocBuf given its size.
void memFreeBuf(size_t size, void *buf);

// ---- String pools ------------------------------------------------------

// Storage of at least net_size bytes: the first string pool that fits
// (36, 128, 512) or a heap block of net_size, its contents undefined.
// *gross_size receives the usable size, which memStringFree needs back.
void *memStringAlloc(size_t net_size, size_t *gross_size);
void memStringFree(size_t gross_size, void *buf);

// ---- Reports -----------------------------------------------------------

// The "mem" report (pool table, totals, string pools).
void memUtilizationReport(Packer *p);
void memPoolsReport(Packer *p);
void memStringPoolReport(Packer *p);

// ---- Typed helpers -----------------------------------------------------

// In a record's header, after its definition:
//   MEM_TYPE_RECORD(wordlist, MEM_WORDLIST);
// so that the pool's object size is the record's size however it is later
// allocated (memTypeAlloc or memTypeNew).
#define MEM_TYPE_RECORD(T, ID) inline const bool memTypeSized_##T = memTypeDeclareSize((ID), sizeof(T))

// Assert that a record of size bytes fits the type's (or pool's) objects.
void memTypeCheckFits(mem_type_id id, size_t size);
void memPoolCheckFits(const MemPool *pool, size_t size);

// Builds a T over pool memory (the memory is zero-filled before the
// constructor runs). Destroy with memTypeDelete and the same id.
template <class T, class... Args>
T *memTypeNew(mem_type_id id, Args &&...args)
{
    memTypeCheckFits(id, sizeof(T));
    return new (memTypeAlloc(id)) T(std::forward<Args>(args)...);
}

template <class T>
void memTypeDelete(mem_type_id id, T *obj)
{
    if (!obj)
        return;
    obj->~T();
    memTypeFree(obj, id);
}

// The same over a module's own pool.
template <class T, class... Args>
T *memPoolNewObj(MemPool *pool, Args &&...args)
{
    memPoolCheckFits(pool, sizeof(T));
    return new (memPoolAlloc(pool)) T(std::forward<Args>(args)...);
}

template <class T>
void memPoolDeleteObj(MemPool *pool, T *obj)
{
    if (!obj)
        return;
    obj->~T();
    memPoolFree(pool, obj);
}

#endif
