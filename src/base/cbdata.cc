// Callback data: the typed registry of pools, the header in front of every
// record, locking and deferred freeing, and the "cbdata" report.
#include "cbdata.h"

#include "Packer.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

struct cbdata {
    int valid;
    int locks;
    int type;
    cbdata *y; // this header's own address: proves a pointer is callback data
};

// The data starts at the first maximally aligned offset after the header.
static constexpr size_t CBDATA_OFFSET =
    (sizeof(cbdata) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

struct cbdata_type_entry {
    MemPool *pool; // NULL until the first allocation, and after memCleanModule
    FREE *free_func;
    const char *name; // static text of the registrant
    char *label;      // the pool's label, owned
    size_t size;      // the record's size, 0 until known
};

static cbdata_type_entry *cbdata_index = nullptr;
static int cbdata_types = 0;
static int cbdataCount = 0;
static bool cbdata_initialised = false;

static cbdata *cbdataHeader(const void *p)
{
    return reinterpret_cast<cbdata *>(const_cast<char *>(static_cast<const char *>(p)) - CBDATA_OFFSET);
}

// The header of p, which must be callback data: a stale or foreign pointer
// fails here, before anything is read through it.
static cbdata *cbdataChecked(const void *p)
{
    cbdata *c = cbdataHeader(p);
    assert(c->y == c);
    return c;
}

static void *cbdataData(cbdata *c)
{
    return reinterpret_cast<char *>(c) + CBDATA_OFFSET;
}

static void cbdataGrowTable(int type)
{
    if (type < cbdata_types)
        return;
    const int n = type + 1;
    cbdata_index = static_cast<cbdata_type_entry *>(xrealloc(cbdata_index, n * sizeof(cbdata_type_entry)));
    memset(cbdata_index + cbdata_types, 0, (n - cbdata_types) * sizeof(cbdata_type_entry));
    cbdata_types = n;
}

static void cbdataCreatePool(int type, size_t size)
{
    cbdata_type_entry &e = cbdata_index[type];
    const size_t n = strlen(e.name) + 32;
    e.label = static_cast<char *>(xmalloc(n));
    snprintf(e.label, n, "cbdata %s (%d)", e.name, type);
    e.size = size;
    e.pool = memPoolNew(e.label, CBDATA_OFFSET + size);
}

// The memory module is done with one of our pools (at its final clean-up,
// which frees every pool with nothing in use): forget it, so that a later
// allocation makes a new one instead of using freed memory.
static void cbdataPoolDisposed(MemPool *pool)
{
    for (int type = 0; type < cbdata_types; ++type) {
        cbdata_type_entry &e = cbdata_index[type];
        if (e.pool != pool)
            continue;
        e.pool = nullptr;
        xrelease(e.label);
        e.label = nullptr;
    }
}

void cbdataTypeSetup(int type, const char *name, size_t size, FREE *free_func)
{
    assert(type > 0 && name);
    cbdataGrowTable(type);
    cbdata_type_entry &e = cbdata_index[type];
    if (!e.free_func)
        e.free_func = free_func;
    if (e.pool)
        return;
    e.name = name;
    if (size)
        cbdataCreatePool(type, size);
}

struct cbdataFixedType {
    cbdata_type type;
    const char *name;
};

static const cbdataFixedType cbdataFixedTypes[] = {
    {CBDATA_acl_access, "acl_access"},
    {CBDATA_aclCheck_t, "aclCheck_t"},
    {CBDATA_clientHttpRequest, "clientHttpRequest"},
    {CBDATA_ConnStateData, "ConnStateData"},
    {CBDATA_ErrorState, "ErrorState"},
    {CBDATA_FwdState, "FwdState"},
    {CBDATA_generic_cbdata, "generic_cbdata"},
    {CBDATA_helper, "helper"},
    {CBDATA_helper_server, "helper_server"},
    {CBDATA_statefulhelper, "statefulhelper"},
    {CBDATA_helper_stateful_server, "helper_stateful_server"},
    {CBDATA_HttpStateData, "HttpStateData"},
    {CBDATA_peer, "peer"},
    {CBDATA_ps_state, "ps_state"},
    {CBDATA_RemovalPolicy, "RemovalPolicy"},
    {CBDATA_RemovalPolicyWalker, "RemovalPolicyWalker"},
    {CBDATA_RemovalPurgeWalker, "RemovalPurgeWalker"},
    {CBDATA_store_client, "store_client"},
};

void cbdataInit(void)
{
    if (cbdata_initialised)
        return;
    cbdata_initialised = true;
    debug(45, 3, "cbdataInit\n");
    memPoolAddDisposeHook(cbdataPoolDisposed);
    cachemgrRegister("cbdata", "Callback Data Registry Contents", cbdataDump, 0, 1);
    cbdataGrowTable(CBDATA_FIRST_CUSTOM_TYPE - 1);
    // Their records belong to modules built on top of this one: each pool
    // is made at the first cbdataAlloc, which knows the record's size. A
    // type whose record needs a free function gets it from its module when
    // that starts (aclCheck_t, helper_server...).
    for (const auto &t : cbdataFixedTypes)
        cbdataTypeSetup(t.type, t.name, t.type == CBDATA_generic_cbdata ? sizeof(generic_cbdata) : 0, nullptr);
}

int cbdataRegisterType(int type, const char *name, size_t size, FREE *free_func)
{
    cbdataInit();
    if (type == 0)
        type = cbdata_types;
    cbdataTypeSetup(type, name, size, free_func);
    return type;
}

#ifndef NDEBUG
// Every live record by data address, with the serial number of its
// allocation, so that a record freed and another allocated at the same
// address differ. An open-addressing table (linear probing, power-of-two
// size, at most half full): it allocates only when it grows, so debug
// builds keep the allocation counts of the hot path.
struct LiveRecord {
    const void *p; // none: a free slot
    unsigned long serial;
};
static LiveRecord *live = nullptr;
static size_t live_size = 0;
static size_t live_count = 0;
static unsigned long cbdata_serials = 0;

static size_t liveHome(const void *p)
{
    uint64_t x = (uint64_t)(uintptr_t)p;
    x ^= x >> 29;
    x *= 0x9E3779B97F4A7C15ull;
    return (size_t)(x >> 32) & (live_size - 1);
}

// The slot of p, or of the free slot where it would go.
static size_t liveSlot(const void *p)
{
    size_t i = liveHome(p);
    while (live[i].p && live[i].p != p)
        i = (i + 1) & (live_size - 1);
    return i;
}

static void liveAdd(const void *p, unsigned long serial)
{
    if (2 * (live_count + 1) > live_size) {
        LiveRecord *old = live;
        size_t old_size = live_size;
        live_size = old_size ? 2 * old_size : 4096;
        live = static_cast<LiveRecord *>(xcalloc(live_size, sizeof(LiveRecord)));
        for (size_t i = 0; i < old_size; i++)
            if (old[i].p)
                live[liveSlot(old[i].p)] = old[i];
        xrelease(old);
    }
    size_t i = liveSlot(p);
    if (!live[i].p)
        live_count++;
    live[i] = {p, serial};
}

static void liveRemove(const void *p)
{
    if (!live_size)
        return;
    size_t hole = liveSlot(p);
    if (!live[hole].p)
        return;
    live[hole].p = nullptr;
    live_count--;
    // Moves back the entries after the hole that could not sit in their
    // home slot, so that no search stops early at it.
    for (size_t j = (hole + 1) & (live_size - 1); live[j].p; j = (j + 1) & (live_size - 1)) {
        size_t home = liveHome(live[j].p);
        const bool home_in_gap = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (home_in_gap)
            continue;
        live[hole] = live[j];
        live[j].p = nullptr;
        hole = j;
    }
}

unsigned long cbdataSerial(const void *p)
{
    if (!p || !live_size)
        return 0;
    const LiveRecord &r = live[liveSlot(p)];
    return r.p ? r.serial : 0;
}

int cbdataSerialValid(const void *p, unsigned long serial)
{
    if (serial == 0)
        return 1;
    return cbdataSerial(p) == serial && cbdataHeader(p)->valid;
}
#endif

void *cbdataAllocType(int type)
{
    cbdataInit();
    assert(type > 0 && type < cbdata_types);
    cbdata_type_entry &e = cbdata_index[type];
    if (!e.pool && e.size)
        cbdataCreatePool(type, e.size);
    assert(e.pool);
    auto *c = static_cast<cbdata *>(memPoolAlloc(e.pool));
    c->valid = 1;
    c->locks = 0;
    c->type = type;
    c->y = c;
    cbdataCount++;
    void *p = cbdataData(c);
#ifndef NDEBUG
    liveAdd(p, ++cbdata_serials);
#endif
    debug(45, 3, "cbdataAlloc: %p\n", p);
    return p;
}

void *cbdataAllocTypeSized(int type, size_t size)
{
    cbdataInit();
    assert(type > 0 && type < cbdata_types);
    cbdata_type_entry &e = cbdata_index[type];
    if (!e.pool) {
        assert(e.name);
        cbdataCreatePool(type, e.size > size ? e.size : size);
    }
    assert(CBDATA_OFFSET + size <= e.pool->obj_size);
    return cbdataAllocType(type);
}

static void cbdataReallyFree(cbdata *c, const char *who)
{
    void *p = cbdataData(c);
    const int type = c->type;
    cbdataCount--;
    debug(45, 3, "%s: Freeing %p\n", who, p);
#ifndef NDEBUG
    liveRemove(p);
#endif
    if (cbdata_index[type].free_func)
        cbdata_index[type].free_func(p);
    // The header goes too, so that a stale pointer fails the c->y check.
    memPoolFree(cbdata_index[type].pool, c);
}

void *cbdataFree(void *p)
{
    debug(45, 3, "cbdataFree: %p\n", p);
    assert(p);
    cbdata *c = cbdataChecked(p);
    assert(c->valid);
    c->valid = 0;
    if (c->locks) {
        debug(45, 3, "cbdataFree: %p has %d locks, not freeing\n", p, c->locks);
        return nullptr;
    }
    cbdataReallyFree(c, "cbdataFree");
    return nullptr;
}

void cbdataLock(const void *p)
{
    if (!p)
        return;
    debug(45, 3, "cbdataLock: %p\n", p);
    cbdata *c = cbdataChecked(p);
    c->locks++;
}

void cbdataUnlock(const void *p)
{
    if (!p)
        return;
    debug(45, 3, "cbdataUnlock: %p\n", p);
    cbdata *c = cbdataChecked(p);
    assert(c->locks > 0);
    c->locks--;
    if (c->valid || c->locks)
        return;
    cbdataReallyFree(c, "cbdataUnlock");
}

int cbdataValid(const void *p)
{
    if (!p)
        return 1;
    debug(45, 3, "cbdataValid: %p\n", p);
    cbdata *c = cbdataChecked(p);
    assert(c->locks > 0);
    return c->valid;
}

int cbdataLocked(const void *p)
{
    assert(p);
    cbdata *c = cbdataChecked(p);
    debug(45, 3, "cbdataLocked: %p = %d\n", p, c->locks);
    return c->locks;
}

void cbdataCheckType(const void *p, int type)
{
    cbdata *c = cbdataChecked(p);
    // 0: the C++ type was never registered nor allocated as callback data.
    assert(type > 0);
    assert(c->type == type);
}

void cbdataCheckBoxType(const generic_cbdata *c, const void *tag)
{
    assert(c->data_type == tag);
}

void cbdataCheckBinding(int bound, int type)
{
    assert(type > 0);
    // One C++ record type is one callback-data type, or the cast's check
    // would pass records of the other.
    assert(bound == 0 || bound == type);
}

int cbdataInUseCount(void)
{
    return cbdataCount;
}

void cbdataDump(Packer *p)
{
    packerAppendf(p, "%d cbdata entries\n", cbdataCount);
    packerAppendf(p, "see also memory pools section\n");
}
