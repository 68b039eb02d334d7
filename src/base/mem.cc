// Memory pools and memory types: pooled allocation with zeroed idle stacks,
// the process-wide idle limit and its two-phase shrink, the string pools, the
// pooled buffers, and the "mem" report.
#include "mem.h"

#include "Packer.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "globals.h"
#include "counters.h"
#include "lists.h"
#include "util.h"

#include <cstdlib>
#include <cstring>

#if defined(QUARN_ASAN)
#include <sanitizer/asan_interface.h>
#define MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Without the sanitizer the macros only mark their arguments as used, so the calls below need no
// conditionals.
#define MEM_POISON(p, n) ((void)(p), (void)(n))
#define MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

PoolMeterSet TheMeter;
MemPool *MemPools[MEM_MAX];

int memPoolsEnabled = 1;
int64_t memPoolsLimit = 5 * 1024 * 1024;

// Stands for "no limit" but is compared like any other limit: idle bytes over all pools still stop
// at 2^31 - 1.
static const int64_t MEM_NO_LIMIT = 2147483647;

// The pool list; a disposed pool leaves an empty slot.
static Array *Pools = nullptr;

// In bytes, over all pools together. While it is 0, memPoolFree hands every object straight back
// to the heap.
static int64_t mem_idle_limit = 0;
static int mem_pool_alloc_calls = 0;
static int mem_pool_free_calls = 0;
static GbCounter mem_traffic_volume; // bytes handed out by memPoolAlloc
static int mem_pools_forced_off = 0; // QUARN_MEMORY_POOLS=off
// Cleared again by memCleanModule, so that an allocation after shutdown builds a fresh set of
// pools.
static bool mem_types_initialised = false;

// Object sizes of record types, filled before main by MEM_TYPE_RECORD.
static size_t memTypeSizes[MEM_MAX];

struct StrPoolAttr {
    const char *name;
    size_t obj_size;
    MemPool *pool;
};
// Must stay in ascending order of size: memStringAlloc and memStringFree both take the first entry
// that is large enough, and have to arrive at the same one.
static StrPoolAttr StrPoolsAttrs[] = {
    {"Short Strings", 36, nullptr},
    {"Medium Strings", 128, nullptr},
    {"Long Strings", 512, nullptr},
};
// These two meters cover pooled and heap strings alike, with the volume in gross sizes;
// memStringPoolReport finds the heap share by subtracting what the pools hold.
static UsageMeter StrCountMeter;
static UsageMeter StrVolumeMeter;

// To be called after a level is raised. Reaching the old peak again does not renew the stamp,
// which therefore tells when the peak was first reached.
static void usageMeterSyncHigh(UsageMeter *m)
{
    if (m->level > m->hwater_level) {
        m->hwater_level = m->level;
        m->hwater_stamp = curtime;
    }
}

// Rounds up, so a small nonzero amount never shows as 0: 1 byte gives 1 KB, 1024 give 1 and 1025
// give 2.
static long toKB(int64_t bytes)
{
    return (long)((bytes + 1023) / 1024);
}

static double toMB(int64_t bytes)
{
    return (double)bytes / 1048576.0;
}

// ---- Pools -------------------------------------------------------------

static MemPool *poolAt(int i)
{
    // Null for the slot of a disposed pool, so loops over the list must test the result.
    return static_cast<MemPool *>(Pools->items[i]);
}

// A pool whose object size may still be 0: record types whose size is not
// known until their owner's header or first typed allocation declares it.
static MemPool *memPoolCreate(const char *label, size_t obj_size)
{
    auto *pool = static_cast<MemPool *>(xcalloc(1, sizeof(MemPool)));
    pool->label = label;
    pool->obj_size = obj_size;
    if (!Pools)
        memTypesInit();
    // The list exists by now: memTypesInit runs memPoolsSetup, which creates it, before making its
    // own pools through this function. Initialising first also means that TheMeter is zeroed
    // before this pool can count anything in it.
    arrayAppend(Pools, pool);
    return pool;
}

// Unlike memPoolCreate, insists on a size, because a pool made here has no type id through which
// memTypeDeclareSize could supply one later.
MemPool *memPoolNew(const char *label, size_t obj_size)
{
    assert(label && obj_size);
    return memPoolCreate(label, obj_size);
}

// Few modules keep pools of their own: callback data, lists, sockets.
static MEMPOOLDISPOSEHOOK *mem_dispose_hooks[8];
static int mem_dispose_hook_count = 0;

void memPoolAddDisposeHook(MEMPOOLDISPOSEHOOK *hook)
{
    // A hook already present is not added twice, so a module may register each time it makes its
    // pool, as dlinkNodeAlloc does. Hooks are not removed by memCleanModule.
    for (int i = 0; i < mem_dispose_hook_count; ++i)
        if (mem_dispose_hooks[i] == hook)
            return;
    assert(mem_dispose_hook_count < (int)(sizeof(mem_dispose_hooks) / sizeof(mem_dispose_hooks[0])));
    mem_dispose_hooks[mem_dispose_hook_count++] = hook;
}

// The order matters: hooks first, while the pool pointer is still valid to compare, then the idle
// objects, then the list slot, and the record last. The slot is set to null rather than removed,
// so a caller walking the list by index, such as memCleanModule, does not skip a pool.
void memPoolDispose(MemPool *pool)
{
    assert(pool);
    for (int i = 0; i < mem_dispose_hook_count; ++i)
        mem_dispose_hooks[i](pool);
    // Idle objects go too: left behind they would stay counted as idle bytes
    // that no shrink can ever reach.
    memPoolShrinkIdle(pool, 0);
    for (int i = 0; i < Pools->count; ++i)
        if (poolAt(i) == pool)
            Pools->items[i] = nullptr;
    stackClean(&pool->pstack);
    xrelease(pool);
}

void *memPoolAlloc(MemPool *pool)
{
    assert(pool);
    // Fails for a record type whose size nobody has declared yet.
    assert(pool->obj_size);
    const int64_t size = (int64_t)pool->obj_size;
    void *obj;
    // The pool's own meters count objects while TheMeter counts bytes, so each step here moves the
    // one by 1 and the other by size. For a pool of 128-byte objects, one allocation adds 1 to its
    // inuse level and 128 to TheMeter.inuse.
    pool->meter.inuse.level++;
    usageMeterSyncHigh(&pool->meter.inuse);
    pool->meter.total++;
    TheMeter.total += size;
    TheMeter.inuse.level += size;
    usageMeterSyncHigh(&TheMeter.inuse);
    gbCounterAdd(&mem_traffic_volume, size);
    mem_pool_alloc_calls++;
    // Reusing an idle object leaves alloc unchanged, since alloc covers both idle and used
    // objects; only a heap allocation raises it.
    if (pool->pstack.count) {
        assert(pool->meter.idle.level > 0);
        pool->meter.idle.level--;
        TheMeter.idle.level -= size;
        pool->meter.saved++;
        TheMeter.saved += size;
        obj = stackPop(&pool->pstack);
        // The object needs no clearing here: memPoolFree zeroed it before it went on the stack,
        // unless this is a pool of buffers.
        MEM_UNPOISON(obj, pool->obj_size);
    } else {
        // The idle level and the depth of the stack must agree. An empty stack with a nonzero
        // level means that some path changed one without the other.
        assert(pool->meter.idle.level == 0);
        pool->meter.alloc.level++;
        usageMeterSyncHigh(&pool->meter.alloc);
        TheMeter.alloc.level += size;
        usageMeterSyncHigh(&TheMeter.alloc);
        obj = pool->buffers ? xmalloc(pool->obj_size) : xcalloc(1, pool->obj_size);
    }
    return obj;
}

void memPoolFree(MemPool *pool, void *obj)
{
    assert(pool && obj);
    const int64_t size = (int64_t)pool->obj_size;
    pool->meter.inuse.level--;
    TheMeter.inuse.level -= size;
    mem_pool_free_calls++;
    // The limit is shared by all pools, so a release may go to the heap because other pools hold
    // many idle objects. With a limit of 1000 bytes and 900 idle, a 128-byte object is released
    // (1028 > 1000), while a 100-byte one is kept.
    if (TheMeter.idle.level + size > mem_idle_limit) {
        xrelease(obj);
        pool->meter.alloc.level--;
        TheMeter.alloc.level -= size;
    } else {
        pool->meter.idle.level++;
        usageMeterSyncHigh(&pool->meter.idle);
        TheMeter.idle.level += size;
        usageMeterSyncHigh(&TheMeter.idle);
        // Clearing has to come before poisoning, after which a write would be reported. It is also
        // what lets memPoolAlloc return a reused object as zero-filled.
        if (!pool->buffers)
            memset(obj, 0, pool->obj_size);
        MEM_POISON(obj, pool->obj_size);
        stackPush(&pool->pstack, obj);
    }
    assert(pool->meter.idle.level <= pool->meter.alloc.level);
}

void memPoolSetBuffers(MemPool *pool)
{
    // Once objects have been handed out the flag must not change: the pool's idle stack could hold
    // objects that were treated under the other rule.
    assert(pool && !memPoolEverUsed(pool));
    pool->buffers = true;
}

// new_limit is a number of objects in this pool, not bytes as in memShrink. Objects in use are
// untouched, so alloc and idle fall by the same amount.
void memPoolShrinkIdle(MemPool *pool, int64_t new_limit)
{
    assert(pool);
    const int64_t size = (int64_t)pool->obj_size;
    while (pool->meter.idle.level > new_limit && pool->pstack.count > 0) {
        void *obj = stackPop(&pool->pstack);
        // Poisoning is lifted before the block leaves the pool, as it is in memPoolAlloc.
        MEM_UNPOISON(obj, pool->obj_size);
        xrelease(obj);
        pool->meter.alloc.level--;
        pool->meter.idle.level--;
        TheMeter.idle.level -= size;
        TheMeter.alloc.level -= size;
    }
    assert(pool->meter.idle.level <= new_limit);
}

int memPoolEverUsed(const MemPool *pool)
{
    // Relies on the high-water mark of alloc, which stays up after every object has been released,
    // so the answer never returns to no during the pool's life.
    return pool->meter.alloc.hwater_level > 0;
}

int memPoolInUseCount(const MemPool *pool)
{
    return (int)pool->meter.inuse.level;
}

int64_t memPoolInUseBytes(const MemPool *pool)
{
    return pool->meter.inuse.level * (int64_t)pool->obj_size;
}

int64_t memPoolsAllocatedBytes(void)
{
    return TheMeter.alloc.level;
}

int64_t memPoolsIdleLimit(void)
{
    return mem_idle_limit;
}

void memPoolsSetup(void)
{
    memset(&TheMeter, 0, sizeof(TheMeter));
    if (!Pools)
        Pools = arrayNew();
    const char *env = getenv("QUARN_MEMORY_POOLS");
    // Only the exact lower-case words "off" and "on" have an effect. "off" is remembered and
    // overrides the configuration in memPoolsApplyLimit, whereas "on" sets just the starting
    // limit, which the first memPoolsApplyLimit replaces.
    mem_pools_forced_off = env && strcmp(env, "off") == 0;
    mem_idle_limit = (env && strcmp(env, "on") == 0) ? MEM_NO_LIMIT : 0;
    debug(63, 1, "Memory pools are '%s'; limit: %.2f MB\n", (memPoolsEnabled && !mem_pools_forced_off) ? "on" : "off",
          toMB(mem_idle_limit));
}

void memShrink(int64_t new_limit)
{
    // Taken once, because TheMeter.idle.level falls as the pools shrink and every share must be
    // worked out from the same total.
    const int64_t start = TheMeter.idle.level;
    debug(63, 1, "memShrink: started with %ld KB goal: %ld KB\n", toKB(start), toKB(new_limit));
    // Every pool keeps the share of its idle objects that the limit is of the
    // starting idle total; 64-bit so that real sizes do not wrap.
    for (int i = 0; i < Pools->count && TheMeter.idle.level > new_limit; ++i) {
        MemPool *pool = poolAt(i);
        if (!pool)
            continue;
        // For example, with 1000 KB idle and a goal of 250 KB, a pool with 40 idle objects keeps
        // 40 * 250 / 1000 = 10. Fractions are dropped, so a pool with 3 idle objects would keep
        // none. start cannot be 0 here for a goal of 0 or more, as the loop runs only while idle
        // bytes exceed the goal.
        const uint64_t keep = (uint64_t)((double)new_limit * (double)pool->meter.idle.level) / (uint64_t)start;
        memPoolShrinkIdle(pool, (int64_t)keep);
    }
    debug(63, 1, "memShrink: 1st phase done with %ld KB left\n", toKB(TheMeter.idle.level));
    // Empties pools completely, in list order, only as long as the total is still above the goal.
    for (int i = 0; i < Pools->count && TheMeter.idle.level > new_limit; ++i)
        if (poolAt(i))
            memPoolShrinkIdle(poolAt(i), 0);
    debug(63, 1, "memShrink: 2nd phase done with %ld KB left\n", toKB(TheMeter.idle.level));
    assert(TheMeter.idle.level <= new_limit);
}

void memPoolsApplyLimit(void)
{
    // The pool list must exist before memShrink can walk it, and a later memTypesInit would
    // overwrite the limit set here.
    memTypesInit();
    int64_t new_pool_limit;
    // Turning pools off is simply a limit of 0: allocations still pass through the pools and their
    // meters, but nothing is kept idle.
    if (!memPoolsEnabled || mem_pools_forced_off)
        new_pool_limit = 0;
    else if (memPoolsLimit > 0)
        new_pool_limit = memPoolsLimit;
    else
        new_pool_limit = MEM_NO_LIMIT;
    // Only a limit below the present idle total needs work; raising it frees nothing and just lets
    // more objects stay idle from then on.
    if (TheMeter.idle.level > new_pool_limit) {
        debug(63, 1, "Shrinking idle mem pools to %.2f MB\n", toMB(new_pool_limit));
        memShrink(new_pool_limit);
    }
    assert(TheMeter.idle.level <= new_pool_limit);
    mem_idle_limit = new_pool_limit;
}

static void memPoolLogDirty(const MemPool *pool)
{
    debug(63, 2, "%-20s: %6d x %4d bytes = %5ld KB\n", pool->label, memPoolInUseCount(pool), (int)pool->obj_size,
          toKB(memPoolInUseBytes(pool)));
}

// Pools with objects in use are neither freed nor cleared from MemPools, so a late memTypeFree of
// such an object still finds its pool. Dropping the list and the flag makes the next memTypesInit
// start over with new pools.
void memCleanModule(void)
{
    int dirty = 0;
    for (int i = 0; i < Pools->count; ++i) {
        MemPool *pool = poolAt(i);
        if (!pool)
            continue;
        if (pool->meter.inuse.level == 0) {
            // The tables are cleared before the pool is freed, so that neither MemPools nor the
            // string table is left with a dangling pointer. Modules with pools of their own are
            // told through the dispose hooks.
            for (auto &p : MemPools)
                if (p == pool)
                    p = nullptr;
            for (auto &a : StrPoolsAttrs)
                if (a.pool == pool)
                    a.pool = nullptr;
            memPoolDispose(pool);
        } else {
            memPoolLogDirty(pool);
            dirty++;
        }
    }
    if (dirty)
        debug(63, 2, "memCleanModule: %d pools are left dirty\n", dirty);
    arrayDestroy(Pools);
    Pools = nullptr;
    mem_types_initialised = false;
}

// ---- Memory types ------------------------------------------------------

struct MemTypeDef {
    mem_type_id id;
    const char *label;
    // A nonzero size here takes precedence over a recorded one when the pool is created.
    size_t size;          // 0: the record's own size (MEM_TYPE_RECORD)
    bool buffers = false; // byte buffers, handed out unzeroed
};

// One entry per type whose pool is made at initialisation. Types that their modules add with
// memTypeRegister are absent, and their MemPools slots stay null until then.
static const MemTypeDef MemTypeDefs[] = {
    {MEM_2K_BUF, "2K Buffer", 2048, true},
    {MEM_4K_BUF, "4K Buffer", 4096, true},
    {MEM_8K_BUF, "8K Buffer", 8192, true},
    {MEM_16K_BUF, "16K Buffer", 16384, true},
    {MEM_32K_BUF, "32K Buffer", 32768, true},
    {MEM_64K_BUF, "64K Buffer", 65536, true},
    {MEM_ACL, "acl", 0},
    {MEM_ACL_DENY_INFO_LIST, "acl_deny_info_list", 0},
    {MEM_ACL_IP_DATA, "acl_ip_data", 0},
    {MEM_ACL_LIST, "acl_list", 0},
    {MEM_ACL_NAME_LIST, "acl_name_list", 0},
    {MEM_AUTH_USER_T, "auth_user_t", 0},
    {MEM_AUTH_USER_HASH, "auth_user_hash_pointer", 0},
    {MEM_ACL_PROXY_AUTH_MATCH, "acl_proxy_auth_match_cache", 0},
    {MEM_ACL_USER_DATA, "acl_user_data", 0},
    {MEM_ACL_TIME_DATA, "acl_time_data", 0},
    {MEM_CACHE_DIGEST, "CacheDigest", 0},
    {MEM_CLIENT_INFO, "ClientInfo", 0},
    {MEM_CLIENT_SOCK_BUF, "Client Socket Buffer", 28 * 4096, true}, // CLIENT_BUF_SZ
    {MEM_LINK_LIST, "link_list", 0},
    {MEM_DLINK_NODE, "dlink_node", 0},
    {MEM_DREAD_CTRL, "dread_ctrl", 0},
    {MEM_DWRITE_Q, "dwrite_q", 0},
    {MEM_FWD_SERVER, "FwdServer", 0},
    {MEM_HELPER_REQUEST, "helper_request", 0},
    {MEM_HELPER_STATEFUL_REQUEST, "helper_stateful_request", 0},
    {MEM_HTTP_HDR_CC, "HttpHdrCc", 0},
    {MEM_HTTP_HDR_CONTENT_RANGE, "HttpHdrContRange", 0},
    {MEM_HTTP_HDR_ENTRY, "HttpHeaderEntry", 0},
    {MEM_HTTP_HDR_RANGE, "HttpHdrRange", 0},
    {MEM_HTTP_HDR_RANGE_SPEC, "HttpHdrRangeSpec", 0},
    {MEM_HTTP_REPLY, "HttpReply", 0},
    {MEM_INTLIST, "intlist", 0},
    {MEM_MD5_DIGEST, "MD5 digest", 16},
    {MEM_MEMOBJECT, "MemObject", 0},
    {MEM_MEM_NODE, "mem_node", 0, true},
    {MEM_NETDBENTRY, "netdbEntry", 0},
    {MEM_NET_DB_NAME, "net_db_name", 0},
    {MEM_RELIST, "relist", 0},
    {MEM_REQUEST_T, "request_t", 0},
    {MEM_STOREENTRY, "StoreEntry", 0},
    {MEM_WORDLIST, "wordlist", 0},
    {MEM_SWAP_TLV, "storeSwapTLV", 0},
    {MEM_SWAP_LOG_DATA, "storeSwapLogData", 0},
    {MEM_CLIENT_REQ_BUF, "clientRequestBuffer", 4096, true},
};

void memTypesInit(void)
{
    if (mem_types_initialised)
        return;
    // Set before any work, so that a nested call made during the initialisation returns at once
    // instead of starting again.
    mem_types_initialised = true;
    memPoolsSetup();
    for (auto &p : MemPools)
        p = nullptr;
    for (const auto &d : MemTypeDefs) {
        // Sizes recorded before main are picked up here. A record type that has not declared one
        // gets a pool of size 0, which is why memPoolCreate is used and not memPoolNew;
        // memTypeDeclareSize fills the size in later.
        const size_t size = d.size ? d.size : memTypeSizes[d.id];
        MemPools[d.id] = memPoolCreate(d.label, size);
        MemPools[d.id]->buffers = d.buffers;
    }
    // A String writes its terminator after the bytes it holds.
    for (auto &a : StrPoolsAttrs) {
        a.pool = memPoolNew(a.name, a.obj_size);
        a.pool->buffers = true;
    }
    memset(&StrCountMeter, 0, sizeof(StrCountMeter));
    memset(&StrVolumeMeter, 0, sizeof(StrVolumeMeter));
    cachemgrRegister("mem", "Memory Utilization", memUtilizationReport, 0, 1);
}

void memTypeRegister(mem_type_id id, const char *name, size_t size)
{
    assert(name && size);
    assert(id > MEM_NONE && id < MEM_MAX);
    memTypesInit();
    // Comes before the pool is looked up, so an existing unused pool grows to this size. If the
    // pool has been used and is smaller, the assertion in memTypeDeclareSize stops the program.
    memTypeDeclareSize(id, size);
    if (!MemPools[id])
        MemPools[id] = memPoolNew(name, size);
}

// Sizes only ever grow: after 40 and then 56 the pool has 56-byte objects, and a later 24 changes
// nothing. The constant result exists so that MEM_TYPE_RECORD can call this as the initialiser of
// a variable.
bool memTypeDeclareSize(mem_type_id id, size_t size)
{
    assert(id > MEM_NONE && id < MEM_MAX);
    if (memTypeSizes[id] < size)
        memTypeSizes[id] = size;
    // Null when called before main ahead of any initialisation. Both arrays are zero-initialised
    // static storage, so the order in which source files run their initialisers does not matter;
    // the size simply waits for memTypesInit.
    MemPool *pool = MemPools[id];
    if (pool && pool->obj_size < size) {
        // Growing a pool that already handed out smaller objects would let
        // an idle one be returned too small.
        assert(!memPoolEverUsed(pool));
        pool->obj_size = size;
    }
    return true;
}

// Despite the check in its name, this can enlarge the type's pool while it is unused.
// memPoolCheckFits below only asserts.
void memTypeCheckFits(mem_type_id id, size_t size)
{
    memTypesInit();
    memTypeDeclareSize(id, size);
}

void memPoolCheckFits(const MemPool *pool, size_t size)
{
    assert(pool && size <= pool->obj_size);
}

void *memTypeAlloc(mem_type_id id)
{
    memTypesInit();
    assert(id > MEM_NONE && id < MEM_MAX);
    assert(MemPools[id]);
    return memPoolAlloc(MemPools[id]);
}

// Does not initialise anything: an object to free implies that its pool exists. The id must be the
// one it was allocated with, since the size and the meters are taken from that pool.
void memTypeFree(void *obj, mem_type_id id)
{
    assert(id > MEM_NONE && id < MEM_MAX);
    assert(MemPools[id]);
    memPoolFree(MemPools[id], obj);
}

int memInUse(mem_type_id id)
{
    return MemPools[id] ? memPoolInUseCount(MemPools[id]) : 0;
}

// To be called once every module has registered its own types; before that, their empty slots fail
// the assertion.
void memTypesVerify(void)
{
    for (int t = MEM_NONE + 1; t < MEM_MAX; ++t) {
        if (t == MEM_DONTFREE)
            continue;
        assert(MemPools[t]);
    }
}

void memModuleClean(void)
{
    memCleanModule();
}

void memReleaseBuf2K(void *buf)
{
    memTypeFree(buf, MEM_2K_BUF);
}
void memReleaseBuf4K(void *buf)
{
    memTypeFree(buf, MEM_4K_BUF);
}
void memReleaseBuf8K(void *buf)
{
    memTypeFree(buf, MEM_8K_BUF);
}
void memReleaseBuf16K(void *buf)
{
    memTypeFree(buf, MEM_16K_BUF);
}
void memReleaseBuf32K(void *buf)
{
    memTypeFree(buf, MEM_32K_BUF);
}
void memReleaseBuf64K(void *buf)
{
    memTypeFree(buf, MEM_64K_BUF);
}

// Only exact sizes are pooled: 4096 gives the 4K pool, while 4095 and 5000 go to the heap. Since
// the choice depends on size alone, memFreeBuf can repeat it and reach the matching free function.
static mem_type_id memBufType(size_t size, FREE **freefunc)
{
    switch (size) {
    case 2048:
        *freefunc = memReleaseBuf2K;
        return MEM_2K_BUF;
    case 4096:
        *freefunc = memReleaseBuf4K;
        return MEM_4K_BUF;
    case 8192:
        *freefunc = memReleaseBuf8K;
        return MEM_8K_BUF;
    case 16384:
        *freefunc = memReleaseBuf16K;
        return MEM_16K_BUF;
    case 32768:
        *freefunc = memReleaseBuf32K;
        return MEM_32K_BUF;
    case 65536:
        *freefunc = memReleaseBuf64K;
        return MEM_64K_BUF;
    default:
        *freefunc = xrelease;
        return MEM_NONE;
    }
}

// A caller that passes no freefunc has to keep the size and free the buffer with memFreeBuf.
void *memAllocBuf(size_t size, FREE **freefunc)
{
    FREE *f;
    mem_type_id t = memBufType(size, &f);
    if (freefunc)
        *freefunc = f;
    return t != MEM_NONE ? memTypeAlloc(t) : xmalloc(size);
}

// size must be the one requested. Giving 4000 for a 4096-byte buffer would pick xrelease, bypass
// the pool and leave its inuse count too high.
void memFreeBuf(size_t size, void *buf)
{
    FREE *f;
    memBufType(size, &f);
    f(buf);
}

// ---- String pools ------------------------------------------------------

void *memStringAlloc(size_t net_size, size_t *gross_size)
{
    assert(gross_size);
    memTypesInit();
    MemPool *pool = nullptr;
    for (auto &a : StrPoolsAttrs) {
        // A request for 30 bytes gets 36, one for 129 gets 512, and one for 600 finds no pool and
        // gets a heap block of exactly 600.
        if (a.obj_size >= net_size) {
            pool = a.pool;
            break;
        }
    }
    *gross_size = pool ? pool->obj_size : net_size;
    StrCountMeter.level++;
    usageMeterSyncHigh(&StrCountMeter);
    // Counts the gross size, the same figure that memStringFree later subtracts, so the volume
    // returns to 0 when all strings are gone.
    StrVolumeMeter.level += (int64_t)*gross_size;
    usageMeterSyncHigh(&StrVolumeMeter);
    return pool ? memPoolAlloc(pool) : xmalloc(net_size);
}

void memStringFree(size_t size, void *buf)
{
    assert(size && buf);
    MemPool *pool = nullptr;
    for (size_t i = 0; i < sizeof(StrPoolsAttrs) / sizeof(StrPoolsAttrs[0]); ++i) {
        if (StrPoolsAttrs[i].obj_size >= size) {
            // Catches a caller that passes the net size: a 30-byte string has to come back as 36.
            // Sizes above 512 match no entry and are released to the heap.
            assert(size == StrPoolsAttrs[i].obj_size);
            pool = StrPoolsAttrs[i].pool;
            break;
        }
    }
    StrCountMeter.level--;
    StrVolumeMeter.level -= (int64_t)size;
    if (pool)
        memPoolFree(pool, buf);
    else
        xrelease(buf);
}

// ---- Reports -----------------------------------------------------------

// Object counts of one report row; the byte meters come with it.
struct MemRowCounts {
    int64_t alloc, inuse, idle, saved, total;
};

// bytes must already be scaled to bytes, while n holds plain counts. The saved percentages are
// shares of the whole process's allocation calls and volume, but the hit rate at the end is
// measured against the row's own total: 75 saved out of 100 allocations give 75%.
static void memPoolMeterReport(const PoolMeterSet *bytes, const MemRowCounts &n, int64_t saved_bytes, Packer *p)
{
    packerAppendf(p,
                  "%d\t %ld\t %ld\t %.2f\t %d\t %d\t %ld\t %ld\t %d\t %d\t %ld\t %ld\t %ld\t %.2f\t %.2f\t %.2f\t "
                  "%ld\n",
                  // allocated
                  (int)n.alloc, toKB(bytes->alloc.level), toKB(bytes->alloc.hwater_level),
                  (double)(curtime - bytes->alloc.hwater_stamp) / 3600.0,
                  xsafePercentInt((double)bytes->alloc.level, (double)TheMeter.alloc.level),
                  // in use
                  (int)n.inuse, toKB(bytes->inuse.level), toKB(bytes->inuse.hwater_level),
                  xsafePercentInt((double)bytes->inuse.level, (double)bytes->alloc.level),
                  // idle
                  (int)n.idle, toKB(bytes->idle.level), toKB(bytes->idle.hwater_level),
                  // saved
                  (long)n.saved, xsafePercent((double)n.saved, (double)mem_pool_alloc_calls),
                  xsafePercent((double)saved_bytes, gbCounterValue(&mem_traffic_volume)),
                  xsafePercent((double)n.saved, (double)n.total), (long)n.total);
}

// A pool's meters scaled to bytes, so that one row writer serves the pools
// and the total.
static PoolMeterSet memPoolBytes(const MemPool *pool)
{
    // Works on a copy, leaving the live meters in objects. Only the three levels and their peaks
    // are scaled; saved and total remain counts, which is why memPoolsReport passes the saved
    // bytes separately. The peaks scale correctly because a pool's size cannot grow after its
    // first use.
    PoolMeterSet b = pool->meter;
    const int64_t sz = (int64_t)pool->obj_size;
    for (UsageMeter *m : {&b.alloc, &b.inuse, &b.idle}) {
        m->level *= sz;
        m->hwater_level *= sz;
    }
    return b;
}

void memPoolsReport(Packer *p)
{
    packerAppendf(p, "Pool\t Obj Size\tAllocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t Allocations Saved\t\t\t Hit "
                     "Rate\t\n");
    packerAppendf(p, " \t (bytes)\t(#)\t (KB)\t high (KB)\t high (hrs)\t impact (%%total)\t(#)\t (KB)\t high (KB)\t "
                     "portion (%%alloc)\t(#)\t (KB)\t high (KB)\t(number)\t (%%num)\t (%%vol)\t(%%num)\t(number)\n");
    MemRowCounts sum = {0, 0, 0, 0, 0};
    for (int i = 0; i < Pools->count; ++i) {
        const MemPool *pool = poolAt(i);
        // Unused pools are left out, and they would add nothing to the sums.
        if (!pool || !memPoolEverUsed(pool))
            continue;
        const PoolMeterSet b = memPoolBytes(pool);
        const MemRowCounts n = {pool->meter.alloc.level, pool->meter.inuse.level, pool->meter.idle.level,
                                pool->meter.saved, pool->meter.total};
        packerAppendf(p, "%-20s\t %4d\t ", pool->label, (int)pool->obj_size);
        memPoolMeterReport(&b, n, n.saved * (int64_t)pool->obj_size, p);
        sum.alloc += n.alloc;
        sum.inuse += n.inuse;
        sum.idle += n.idle;
        sum.saved += n.saved;
        sum.total += n.total;
    }
    packerAppendf(p, "%-20s\t %-4s\t ", "Total", "-");
    // TheMeter is already in bytes and needs no scaling. Object counts exist only per pool, so
    // they come from the sums gathered above.
    memPoolMeterReport(&TheMeter, sum, TheMeter.saved, p);
}

// Bookkeeping bytes: pool records, idle-stack vectors, labels, the list.
static int64_t memPoolsOverhead(void)
{
    // Uses capacity rather than count, because the vectors occupy their full reserved length
    // however few entries are filled.
    int64_t bytes = (int64_t)sizeof(Array) + (int64_t)Pools->capacity * (int64_t)sizeof(void *);
    for (int i = 0; i < Pools->count; ++i) {
        const MemPool *pool = poolAt(i);
        if (!pool)
            continue;
        bytes += sizeof(MemPool) + (int64_t)pool->pstack.capacity * (int64_t)sizeof(void *);
        bytes += (int64_t)strlen(pool->label) + 1;
    }
    return bytes;
}

void memStringPoolReport(Packer *p)
{
    int pooled_count = 0;
    int64_t pooled_volume = 0;
    packerAppendf(p, "String Pool\t Impact\t\t\n \t (%%strings)\t (%%volume)\n");
    for (const auto &a : StrPoolsAttrs) {
        // The pool pointer is null after memCleanModule has disposed of the pool.
        const int count = a.pool ? memPoolInUseCount(a.pool) : 0;
        const int64_t volume = a.pool ? memPoolInUseBytes(a.pool) : 0;
        pooled_count += count;
        pooled_volume += volume;
        packerAppendf(p, "%-20s\t %d\t %d\n", a.name, xsafePercentInt((double)count, (double)StrCountMeter.level),
                      xsafePercentInt((double)volume, (double)StrVolumeMeter.level));
    }
    // What remains after the pools are subtracted are the heap strings. With 10 strings alive and
    // 9 of them pooled, the count column shows 10%.
    packerAppendf(p, "%-20s\t %d\t %d\n", "Other Strings",
                  xsafePercentInt((double)(StrCountMeter.level - pooled_count), (double)StrCountMeter.level),
                  xsafePercentInt((double)(StrVolumeMeter.level - pooled_volume), (double)StrVolumeMeter.level));
}

int memPoolAllocCalls(void)
{
    return mem_pool_alloc_calls;
}

int memPoolFreeCalls(void)
{
    return mem_pool_free_calls;
}

void memUtilizationReport(Packer *p)
{
    // The reports below walk the pool list, which must exist even if nothing has been allocated
    // yet.
    memTypesInit();
    packerAppendf(p, "Current memory usage:\n");
    memPoolsReport(p);
    const int64_t overhead = memPoolsOverhead();
    packerAppendf(p, "Cumulative allocated volume: %s\n", gbCounterText(&mem_traffic_volume));
    packerAppendf(p, "Current overhead: %ld bytes (%.3f%%)\n", (long)overhead,
                  xsafePercent((double)overhead, (double)TheMeter.alloc.level));
    packerAppendf(p, "Idle pool limit: %.2f MB\n", toMB(mem_idle_limit));
    packerAppendf(p, "memPoolAlloc calls: %d\n", mem_pool_alloc_calls);
    packerAppendf(p, "memPoolFree calls: %d\n", mem_pool_free_calls);
    memStringPoolReport(p);
}
