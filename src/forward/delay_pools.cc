// Delay pools: the buckets of each configured pool (aggregate, per network,
// per host), the mapping of a request to a bucket, the once-a-second
// refill, what a reader may take now, the ids handed out (so that a
// rebuild can clear them), the no-delay descriptors and the "delay" report.
//
// Deliberately not here: the reading itself. Server-side modules ask and
// charge; this module never touches a descriptor.
#include "delay_pools.h"

#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cf_hooks.h"
#include "clock.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "lists.h"
#include "store.h"
#include "store_client.h"
#include "tools.h"
#include "util.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

// Octet 255 cannot be stored in a map because it marks the end, so host or network 255 has a flag
// of its own and the fixed slot 255. The marker also limits the search loops to slots 0 to 254.
#define DELAY_MAP_END 255
#define DELAY_UPDATE_EVENT "delayPoolsUpdate"

// Levels are signed: a read may take more than a bucket holds, and the
// refill pays the debt back.
struct class1DelayPool {
    // Comes first in all three structs, because code that does not yet know the class of a pool
    // reads it through the class1 pointer. Moving it in one struct breaks every switch on the
    // class.
    int delay_class;
    int aggregate;
};

// One aggregate bucket plus a bucket per host octet. A slot is not the octet itself: individual[i]
// is the level for the host in individual_map[i], in order of first use, while individual[255]
// belongs to host 255 directly.
struct class2DelayPool {
    int delay_class;
    int aggregate;
    unsigned char individual_map[256]; // host octets in use, ended by 255
    unsigned char individual_255_used;
    int individual[256];
};

// Adds a network level between the aggregate and the hosts. Each network slot has its own host
// map, so the same host octet in two networks gets two separate buckets.
struct class3DelayPool {
    int delay_class;
    int aggregate;
    unsigned char network_map[256]; // network octets in use, ended by 255
    unsigned char network_255_used;
    // Indexed by network slot, in step with network_map; entry 255 is kept for network octet 255.
    int network[256];
    unsigned char individual_map[256][256]; // per network slot: host octets
    unsigned char individual_255_used[32];  // per network slot: host 255 in use
    // Indexed by (network slot << 8) | host slot, which is exactly the low 16 bits of a DelayId.
    // Network slot 1 with host slot 0 is entry 256.
    int individual[256 * 256];
};

// The members share one pointer, so a null class1 means that the pool has no buckets, whatever its
// class. Functions here test that before they read delay_class.
union delayPool {
    class1DelayPool *class1;
    class2DelayPool *class2;
    class3DelayPool *class3;
};

// Never destroyed: the pools it points to live as long as the process, and
// a table destroyed at exit would drop the only pointers to them.
static std::vector<delayPool> &delay_data = *new std::vector<delayPool>;
// The curtime up to which the buckets have been refilled. The periodic event adds only the seconds
// that passed since then.
static time_t delay_pools_last_update = 0;
// Where every id handed out is kept, so that a rebuild can clear them.
static std::unordered_set<DelayId *> delay_id_ptrs;
// Indexed by descriptor number; a descriptor beyond the end counts as not exempt.
static std::vector<bool> delay_no_delay;
// Bytes held by the pool table and the pool structs, shown at the end of the report. Each
// allocation here adds its size and the matching free takes the same size off.
static int memory_used = 0;

static void delayPoolsUpdateEvent(void *);

// Looked up in Config on each use rather than kept in the pool, so the index must be a configured
// pool.
static const delaySpecSet *delayRates(int pool)
{
    return Config.Delay.rates[pool];
}

// A new bucket starts at a percentage of its maximum: at 50 percent, a maximum of 1000 starts at
// 500. The product is 64-bit because 2000000000 x 50 does not fit an int. An unlimited maximum of
// -1 at 50 percent gives 0, which does no harm since a rate of -1 keeps the level from being
// looked at.
static int delayInitialLevel(const delaySpec &spec)
{
    return (int)(((int64_t)spec.max_bytes * Config.delay_initial_bucket_level) / 100);
}

// ---- Building and freeing (the configuration reader's hooks) -------------

static void delayPoolsAllocate(int pools)
{
    if (!pools)
        return;
    // Every entry starts as a null pointer, so a pool that delayPoolCreate never reaches is
    // skipped by the refill and gives no delay.
    delay_data.assign((size_t)pools, delayPool{});
    memory_used += pools * (int)sizeof(delayPool);
    // An event from an earlier set of pools may still be pending, and a second one would then keep
    // rescheduling itself beside it. The event stops by itself once no pools are configured, so it
    // has to be started again here.
    if (!eventIsScheduled(delayPoolsUpdateEvent, nullptr))
        eventAdd(DELAY_UPDATE_EVENT, delayPoolsUpdateEvent, nullptr, 1.0, 1);
}

// Drops the table only. The structs must have gone through delayFreeDelayPool before this, since
// clear() loses the pointers to them. The table size is taken off before the clear, while size()
// still gives the count.
static void delayPoolsRelease(void)
{
    memory_used -= (int)delay_data.size() * (int)sizeof(delayPool);
    delay_data.clear();
    // Every holder of an id goes on undelayed.
    for (DelayId *id : delay_id_ptrs)
        *id = 0;
    // The holders now have id 0, and nothing needs to reach them again. A later delayIdUntrack for
    // one of them finds no entry and does nothing.
    delay_id_ptrs.clear();
}

static void delayPoolFill(int pool, int delay_class, const delaySpecSet *rates);

// Allocates the struct for the class, then hands over to delayPoolFill for the starting state. The
// table must already have been sized by delayPoolsAllocate, as the index is not checked.
static void delayPoolCreate(int pool, int delay_class)
{
    delayPool &p = delay_data[(size_t)pool];
    switch (delay_class) {
    case 1:
        // xcalloc zeroes the struct, but zero is a valid octet in a map. The maps are therefore
        // not empty until delayPoolFill writes the end marker.
        p.class1 = static_cast<class1DelayPool *>(xcalloc(1, sizeof(class1DelayPool)));
        memory_used += (int)sizeof(class1DelayPool);
        break;
    case 2:
        p.class2 = static_cast<class2DelayPool *>(xcalloc(1, sizeof(class2DelayPool)));
        memory_used += (int)sizeof(class2DelayPool);
        break;
    case 3:
        p.class3 = static_cast<class3DelayPool *>(xcalloc(1, sizeof(class3DelayPool)));
        memory_used += (int)sizeof(class3DelayPool);
        break;
    default:
        assert(0);
    }
    // Written through class1 for all three classes, which works because the field is at the same
    // place in each struct.
    p.class1->delay_class = delay_class;
    // Unlimited until delay_parameters says otherwise; maps start empty.
    delayPoolFill(pool, delay_class, delayRates(pool));
}

// Sets the aggregate to its starting level and forgets all hosts and networks. Slots are handed
// out anew afterwards, so an id from before the call may then share its position with another
// client.
static void delayPoolFill(int pool, int delay_class, const delaySpecSet *rates)
{
    delayPool &p = delay_data[(size_t)pool];
    switch (delay_class) {
    case 1:
        p.class1->aggregate = delayInitialLevel(rates->aggregate);
        break;
    case 2:
        p.class2->aggregate = delayInitialLevel(rates->aggregate);
        // One marker at the front empties the whole map, since searches stop at the first 255. Old
        // levels behind it do not matter: delayClass2Id sets a level whenever it hands out a slot.
        p.class2->individual_map[0] = DELAY_MAP_END;
        p.class2->individual_255_used = 0;
        break;
    case 3:
        p.class3->aggregate = delayInitialLevel(rates->aggregate);
        // The host maps are not reset here. delayClass3Id empties the map of a network slot at the
        // moment the slot is handed out.
        p.class3->network_map[0] = DELAY_MAP_END;
        p.class3->network_255_used = 0;
        // These bits do need clearing here, because handing out a network slot resets its host map
        // but not its bit. A bit left set would make host 255 go on with an old level.
        memset(p.class3->individual_255_used, 0, sizeof(p.class3->individual_255_used));
        break;
    default:
        assert(0);
    }
}

static void delayFreeDelayPool(int pool)
{
    // A negative index turns into a huge size_t and is turned away here too. A pool that was never
    // created or is already freed has a null pointer, so a repeated call does nothing.
    if ((size_t)pool >= delay_data.size() || !delay_data[(size_t)pool].class1)
        return;
    delayPool &p = delay_data[(size_t)pool];
    switch (p.class1->delay_class) {
    case 1:
        memory_used -= (int)sizeof(class1DelayPool);
        break;
    case 2:
        memory_used -= (int)sizeof(class2DelayPool);
        break;
    case 3:
        memory_used -= (int)sizeof(class3DelayPool);
        break;
    default:
        debug(77, 1, "delayFreeDelayPool: bad class %d\n", p.class1->delay_class);
    }
    // All union members hold the same address, so releasing class1 frees the struct of any class.
    // The null afterwards marks the pool as gone for the checks elsewhere.
    xrelease(p.class1);
    p.class1 = nullptr;
}

const CfDelayHooks delayConfigHooks = {delayPoolsAllocate, delayPoolCreate, delayPoolFill, delayFreeDelayPool,
                                       delayPoolsRelease};

// ---- Ids ------------------------------------------------------------------

void delayIdTrack(DelayId *id)
{
    delay_id_ptrs.insert(id);
}

void delayIdUntrack(DelayId *id)
{
    delay_id_ptrs.erase(id);
}

void delayAssignStoreClient(store_client *sc, DelayId id)
{
    // The id is stored in the store client itself, and it is the address of this field that gets
    // tracked, not that of the parameter.
    sc->delay_id = id;
    // Only an id the store client holds is untracked when it goes.
    if (id)
        delayIdTrack(&sc->delay_id);
}

// The slot of octet in a map ended by 255: found, or appended (the end
// marker moves one further and *added is set). 255 itself never enters.
static int delayMapSlot(unsigned char *map, unsigned char octet, bool *added)
{
    // A linear search in order of first use. Slots are never given back while the pool lives, so a
    // slot found once stays valid for the ids that carry it.
    int i = 0;
    for (; i < DELAY_MAP_END && map[i] != DELAY_MAP_END; ++i) {
        if (map[i] == octet)
            return i;
    }
    // 255 distinct octets besides 255 fill exactly the 255 map slots.
    assert(i < DELAY_MAP_END);
    // The octet overwrites the old end marker, and the next line of the map becomes the new one.
    // With octets 5 and 9 in use, adding 7 turns 5 9 255 into 5 9 7 255 and returns slot 2.
    map[i] = octet;
    if (i + 1 < 256)
        map[i + 1] = DELAY_MAP_END;
    *added = true;
    return i;
}

// Finds or creates the bucket of a host and packs pool and slot into an id. A new bucket is given
// its starting level once; a host seen before keeps its current level, so a new request does not
// refill it.
static DelayId delayClass2Id(int pool, class2DelayPool *p, unsigned char host)
{
    // The pool number is stored plus one so that no valid id is below 65536, which keeps 0 free to
    // mean no delay.
    const DelayId base = (DelayId)(pool + 1) << 16;
    const delaySpec &spec = delayRates(pool)->individual;
    if (host == 255) {
        if (!p->individual_255_used) {
            p->individual_255_used = 1;
            p->individual[255] = delayInitialLevel(spec);
        }
        return base | 255;
    }
    bool added = false;
    const int slot = delayMapSlot(p->individual_map, host, &added);
    if (added)
        p->individual[slot] = delayInitialLevel(spec);
    return base | (DelayId)slot;
}

static DelayId delayClass3Id(int pool, class3DelayPool *p, unsigned char net, unsigned char host)
{
    const delaySpecSet *rates = delayRates(pool);
    int net_slot;
    if (net == 255) {
        net_slot = 255;
        if (!p->network_255_used) {
            p->network_255_used = 1;
            p->network[255] = delayInitialLevel(rates->network);
            // A new network starts without hosts. Without the marker, the search would take the
            // zeroed or old contents of the map for hosts in use.
            p->individual_map[255][0] = DELAY_MAP_END;
        }
    } else {
        bool added = false;
        net_slot = delayMapSlot(p->network_map, net, &added);
        if (added) {
            p->network[net_slot] = delayInitialLevel(rates->network);
            p->individual_map[net_slot][0] = DELAY_MAP_END;
        }
    }
    int host_slot;
    if (host == 255) {
        host_slot = 255;
        // One bit per network slot, eight to a byte: network slot 10 uses bit 2 of byte 1.
        unsigned char &bits = p->individual_255_used[net_slot / 8];
        const unsigned char bit = (unsigned char)(1u << (net_slot % 8));
        if (!(bits & bit)) {
            bits |= bit;
            p->individual[(net_slot << 8) | 255] = delayInitialLevel(rates->individual);
        }
    } else {
        bool added = false;
        host_slot = delayMapSlot(p->individual_map[net_slot], host, &added);
        if (added)
            p->individual[(net_slot << 8) | host_slot] = delayInitialLevel(rates->individual);
    }
    return ((DelayId)(pool + 1) << 16) | (DelayId)(net_slot << 8) | (DelayId)host_slot;
}

// Walks the pools in order and stops at the first whose access list allows the request, then turns
// the client address into an id. If that pool turns out to be unusable the request is not delayed;
// later pools are not tried.
DelayId delayClient(request_t *request)
{
    if (request->client_addr.s_addr == INADDR_BROADCAST) {
        debug(77, 2, "delayClient: WARNING: Called with 'allones' address, ignoring\n");
        return 0;
    }
    const DelayConfig &cfg = Config.Delay;
    int pool = 0;
    for (; pool < cfg.pools; ++pool) {
        // A pool without an access list matches nobody.
        if (!cfg.access[pool])
            continue;
        aclCheck_t *ch = aclChecklistNew(cfg.access[pool], request, nullptr);
        const int allowed = aclCheckFast(cfg.access[pool], ch);
        aclChecklistFree(ch);
        if (allowed)
            break;
    }
    // Either no pool allowed the request, or the table has no entry for the one that did.
    if (pool == cfg.pools || (size_t)pool >= delay_data.size())
        return 0;
    const int cls = cfg.delay_class[pool];
    if (cls == 0 || !delay_data[(size_t)pool].class1)
        return 0;
    const uint32_t addr = ntohl(request->client_addr.s_addr);
    const unsigned char host = (unsigned char)(addr & 0xff);
    const unsigned char net = (unsigned char)((addr >> 8) & 0xff);
    switch (cls) {
    case 1:
        return (DelayId)(pool + 1) << 16;
    case 2:
        return delayClass2Id(pool, delay_data[(size_t)pool].class2, host);
    default:
        return delayClass3Id(pool, delay_data[(size_t)pool].class3, net, host);
    }
}

// ---- Refill -----------------------------------------------------------------

// Adds seconds x rate (64-bit: no wrap), capped at the maximum; a bucket at
// or above its maximum is left alone.
static void delayRefillBucket(int *level, const delaySpec &spec, int seconds)
{
    // A rate of -1 means unlimited, so there is nothing to refill. The test on the level also
    // keeps a full bucket from being cut.
    if (spec.restore_bps == -1 || *level >= spec.max_bytes)
        return;
    // A bucket at -200 with 100 bytes a second stands at 100 after 3 seconds. Two int factors
    // cannot overflow 64 bits, even INT_MAX seconds at the highest rate.
    const int64_t next = (int64_t)*level + (int64_t)seconds * spec.restore_bps;
    *level = next > spec.max_bytes ? spec.max_bytes : (int)next;
}

// Only buckets that have been handed out are refilled, as the map tells; the others get their
// starting level on first use.
static void delayUpdateClass2(class2DelayPool *p, const delaySpecSet *rates, int seconds)
{
    delayRefillBucket(&p->aggregate, rates->aggregate, seconds);
    if (rates->individual.restore_bps == -1)
        return;
    if (p->individual_255_used)
        delayRefillBucket(&p->individual[255], rates->individual, seconds);
    for (int i = 0; i < DELAY_MAP_END && p->individual_map[i] != DELAY_MAP_END; ++i)
        delayRefillBucket(&p->individual[i], rates->individual, seconds);
}

// Refills one network slot and all hosts seen in it. Called with 255 as well, where the slot and
// the octet are the same number.
static void delayUpdateClass3Network(class3DelayPool *p, const delaySpecSet *rates, int net_slot, int seconds)
{
    if (rates->individual.restore_bps != -1) {
        const unsigned char *map = p->individual_map[net_slot];
        for (int i = 0; i < DELAY_MAP_END && map[i] != DELAY_MAP_END; ++i)
            delayRefillBucket(&p->individual[(net_slot << 8) | i], rates->individual, seconds);
        if (p->individual_255_used[net_slot / 8] & (1u << (net_slot % 8)))
            delayRefillBucket(&p->individual[(net_slot << 8) | 255], rates->individual, seconds);
    }
    delayRefillBucket(&p->network[net_slot], rates->network, seconds);
}

static void delayUpdateClass3(class3DelayPool *p, const delaySpecSet *rates, int seconds)
{
    delayRefillBucket(&p->aggregate, rates->aggregate, seconds);
    // With both rates unlimited there is no bucket below the aggregate to refill, and the walk
    // over all networks and hosts is saved. If just one is limited, the walk is needed and the
    // other is skipped on the way.
    if (rates->individual.restore_bps == -1 && rates->network.restore_bps == -1)
        return;
    if (p->network_255_used)
        delayUpdateClass3Network(p, rates, 255, seconds);
    for (int i = 0; i < DELAY_MAP_END && p->network_map[i] != DELAY_MAP_END; ++i)
        delayUpdateClass3Network(p, rates, i, seconds);
}

// Trusts the class stored in the pool rather than the one in Config, as that is the one the struct
// was allocated for.
void delayPoolsRefill(int seconds)
{
    for (size_t pool = 0; pool < delay_data.size(); ++pool) {
        delayPool &p = delay_data[pool];
        if (!p.class1)
            continue;
        const delaySpecSet *rates = delayRates((int)pool);
        switch (p.class1->delay_class) {
        case 1:
            delayRefillBucket(&p.class1->aggregate, rates->aggregate, seconds);
            break;
        case 2:
            delayUpdateClass2(p.class2, rates, seconds);
            break;
        case 3:
            delayUpdateClass3(p.class3, rates, seconds);
            break;
        }
    }
}

static void delayPoolsUpdateEvent(void *)
{
    // Returning before eventAdd ends the chain of events; delayPoolsAllocate starts a new one when
    // pools are configured again.
    if (!Config.Delay.pools)
        return;
    // Scheduled before the clock is looked at, so the early returns below do not end the refills.
    eventAdd(DELAY_UPDATE_EVENT, delayPoolsUpdateEvent, nullptr, 1.0, 1);
    // A clock stepped back starts counting afresh instead of stopping the
    // refills until it catches up.
    if (curtime < delay_pools_last_update) {
        delay_pools_last_update = curtime;
        return;
    }
    const time_t seconds = curtime - delay_pools_last_update;
    // Two runs within the same second add nothing the second time, and the time stamp stays as it
    // is.
    if (seconds <= 0)
        return;
    delay_pools_last_update = curtime;
    delayPoolsRefill(seconds > INT_MAX ? INT_MAX : (int)seconds);
}

// ---- Asking and charging ------------------------------------------------------

static void delayInvalidClass(int cls)
{
    fatalExitf("delayBytesWanted: Invalid class %d\n", cls);
}

// The smallest level among the limited buckets on the path decides, then minimum raises the
// result. Levels of 50 for the host and 3750 for the network allow 50 bytes; a host at -950 with
// minimum 1 allows 1. An id that leads to no pool gets the full maximum.
int delayBytesWanted(DelayId id, int minimum, int maximum)
{
    int wanted = maximum;
    // For an id below 65536 the subtraction wraps around, which is why the id itself is tested
    // before the index is used.
    const size_t pool = (id >> 16) - 1;
    if (id < 65536 || pool >= delay_data.size() || !delay_data[pool].class1)
        return wanted < minimum ? minimum : wanted;
    const unsigned int position = id & 0xffff;
    const delaySpecSet *rates = delayRates((int)pool);
    const delayPool &p = delay_data[pool];
    // Skips unlimited buckets whatever their level. The level may be negative, and then so is
    // wanted until the minimum is applied at the end.
    auto cap = [&wanted](int level, const delaySpec &spec) {
        if (spec.restore_bps != -1 && level < wanted)
            wanted = level;
    };
    switch (p.class1->delay_class) {
    case 1:
        cap(p.class1->aggregate, rates->aggregate);
        break;
    case 2:
        cap(p.class2->aggregate, rates->aggregate);
        // A class 2 position is a host slot of 0 to 255, so the mask drops nothing from an id made
        // by delayClass2Id and keeps the index inside the array.
        cap(p.class2->individual[position & 0xff], rates->individual);
        break;
    case 3:
        cap(p.class3->aggregate, rates->aggregate);
        cap(p.class3->individual[position], rates->individual);
        // The high byte of the position is the network slot. Id (4 << 16) | 256 leads to
        // network[1] and individual[256].
        cap(p.class3->network[position >> 8], rates->network);
        break;
    default:
        delayInvalidClass(p.class1->delay_class);
    }
    return wanted < minimum ? minimum : wanted;
}

// Splits the id just as delayBytesWanted does, so the charge lands on the buckets that were asked.
// Nothing stops at zero: 1000 bytes taken from a level of 50 leave -950, which later refills must
// make up first. Ids without a pool are not charged.
void delayChargeBytes(DelayId id, int bytes)
{
    const size_t pool = (id >> 16) - 1;
    if (id < 65536 || pool >= delay_data.size() || !delay_data[pool].class1)
        return;
    const unsigned int position = id & 0xffff;
    delayPool &p = delay_data[pool];
    switch (p.class1->delay_class) {
    case 1:
        p.class1->aggregate -= bytes;
        break;
    case 2:
        p.class2->aggregate -= bytes;
        p.class2->individual[position & 0xff] -= bytes;
        break;
    case 3:
        p.class3->aggregate -= bytes;
        p.class3->network[position >> 8] -= bytes;
        p.class3->individual[position] -= bytes;
        break;
    default:
        delayInvalidClass(p.class1->delay_class);
    }
}

static const store_client *delayClientOf(const dlink_node *node)
{
    return static_cast<const store_client *>(node->data);
}

// Every reader counts, not only those waiting right now: a reader busy
// writing to its client is still the one the bytes are read for, and
// leaving it out would let a read through uncharged.
int delayObjectBytesWanted(const MemObject *mem, int max)
{
    int wanted = 0;
    bool any = false;
    for (const dlink_node *n = mem->clients.head; n; n = n->next) {
        const store_client *sc = delayClientOf(n);
        any = true;
        // The best result so far is passed as the minimum, so the value can only grow. Readers
        // allowed 300 and 500 give 500 in either order.
        const int w = delayBytesWanted(sc->delay_id, wanted, max);
        if (w > wanted)
            wanted = w;
    }
    // An entry without readers is not limited. This differs from readers who may all take nothing,
    // which gives 0.
    return any ? wanted : max;
}

// Picks the reader with the largest allowance so that the read can be charged to it. An undelayed
// reader counts as INT_MAX and wins with id 0, leaving *read_sz as it was.
DelayId delayObjectPickId(const MemObject *mem, int *read_sz)
{
    // Allowances here are never below 0, so starting at -1 makes the first reader win even when
    // its buckets are empty. On a tie the earlier reader stays.
    int best = -1;
    DelayId id = 0;
    for (const dlink_node *n = mem->clients.head; n; n = n->next) {
        const store_client *sc = delayClientOf(n);
        const int w = delayBytesWanted(sc->delay_id, 0, INT_MAX);
        if (w > best) {
            best = w;
            id = sc->delay_id;
        }
    }
    if (best >= 0 && best < *read_sz)
        *read_sz = best > 0 ? best : 1;
    return id;
}

// ---- No-delay descriptors ---------------------------------------------------

void delayFdExempt(int fd)
{
    // Grows the table as needed, so a descriptor above the size chosen in delayPoolsSetup works
    // too.
    if ((size_t)fd >= delay_no_delay.size())
        delay_no_delay.resize((size_t)fd + 1, false);
    delay_no_delay[(size_t)fd] = true;
}

void delayFdUnexempt(int fd)
{
    // A descriptor beyond the table was never exempt, so there is nothing to undo and no reason to
    // grow it.
    if ((size_t)fd < delay_no_delay.size())
        delay_no_delay[(size_t)fd] = false;
}

int delayFdIsExempt(int fd)
{
    return (size_t)fd < delay_no_delay.size() && delay_no_delay[(size_t)fd];
}

// ---- The report -----------------------------------------------------------------

static void delayAggregateStats(Packer *p, const delaySpec &spec, int level)
{
    if (spec.restore_bps == -1) {
        packerAppendf(p, "\tAggregate:\n\t\tDisabled.\n\n");
        return;
    }
    packerAppendf(p, "\tAggregate:\n");
    packerAppendf(p, "\t\tMax: %d\n", spec.max_bytes);
    packerAppendf(p, "\t\tRestore: %d\n", spec.restore_bps);
    packerAppendf(p, "\t\tCurrent: %d\n\n", level);
}

// "%d:%d " per used slot of a map and for 255 when used; true when any.
static bool delayMapStats(Packer *p, const unsigned char *map, const int *levels, bool used_255, int level_255)
{
    bool shown = false;
    for (int i = 0; i < DELAY_MAP_END && map[i] != DELAY_MAP_END; ++i) {
        packerAppendf(p, "%d:%d ", map[i], levels[i]);
        shown = true;
    }
    if (used_255) {
        packerAppendf(p, "%d:%d ", 255, level_255);
        shown = true;
    }
    return shown;
}

static void delayClass2Stats(Packer *p, const class2DelayPool *c, const delaySpecSet *rates)
{
    delayAggregateStats(p, rates->aggregate, c->aggregate);
    if (rates->individual.restore_bps == -1) {
        packerAppendf(p, "\tIndividual:\n\t\tDisabled.\n\n");
        return;
    }
    packerAppendf(p, "\tIndividual:\n");
    packerAppendf(p, "\t\tMax: %d\n", rates->individual.max_bytes);
    packerAppendf(p, "\t\tRate: %d\n", rates->individual.restore_bps);
    packerAppendf(p, "\t\tCurrent: ");
    if (!delayMapStats(p, c->individual_map, c->individual, c->individual_255_used, c->individual[255]))
        packerAppendf(p, "Not used yet.");
    packerAppendf(p, "\n\n");
}

static void delayClass3HostStats(Packer *p, const class3DelayPool *c, int net_slot, int net_octet)
{
    packerAppendf(p, "\t\tCurrent [Network %d]: ", net_octet);
    const bool used_255 = c->individual_255_used[net_slot / 8] & (1u << (net_slot % 8));
    // The shifted start gives the levels of this network alone, so they line up with the slots of
    // its host map.
    delayMapStats(p, c->individual_map[net_slot], &c->individual[net_slot << 8], used_255,
                  c->individual[(net_slot << 8) | 255]);
    packerAppendf(p, "\n");
}

static void delayClass3Stats(Packer *p, const class3DelayPool *c, const delaySpecSet *rates)
{
    delayAggregateStats(p, rates->aggregate, c->aggregate);
    if (rates->network.restore_bps == -1) {
        packerAppendf(p, "\tNetwork:\n\t\tDisabled.");
    } else {
        packerAppendf(p, "\tNetwork:\n");
        packerAppendf(p, "\t\tMax: %d\n", rates->network.max_bytes);
        packerAppendf(p, "\t\tRate: %d\n", rates->network.restore_bps);
        packerAppendf(p, "\t\tCurrent: ");
        if (!delayMapStats(p, c->network_map, c->network, c->network_255_used, c->network[255]))
            packerAppendf(p, "Not used yet.");
    }
    packerAppendf(p, "\n\n");
    if (rates->individual.restore_bps == -1) {
        packerAppendf(p, "\tIndividual:\n\t\tDisabled.\n\n");
        return;
    }
    packerAppendf(p, "\tIndividual:\n");
    packerAppendf(p, "\t\tMax: %d\n", rates->individual.max_bytes);
    packerAppendf(p, "\t\tRate: %d\n", rates->individual.restore_bps);
    bool shown = false;
    // The loop passes the slot to find the levels and the octet to print. The two are equal only
    // by chance, except for network 255 below.
    for (int i = 0; i < DELAY_MAP_END && c->network_map[i] != DELAY_MAP_END; ++i) {
        delayClass3HostStats(p, c, i, c->network_map[i]);
        shown = true;
    }
    if (c->network_255_used) {
        delayClass3HostStats(p, c, 255, 255);
        shown = true;
    }
    if (!shown)
        packerAppendf(p, "\t\tCurrent [All networks]: Not used yet.\n");
    packerAppendf(p, "\n");
}

void delayPoolStats(Packer *p)
{
    const DelayConfig &cfg = Config.Delay;
    packerAppendf(p, "Delay pools configured: %d\n\n", cfg.pools);
    for (int i = 0; i < cfg.pools; ++i) {
        const int cls = cfg.delay_class[i];
        // The conditions under which delayClient gives no id are also those that mark a pool as
        // misconfigured in the report. Pools are numbered from 1 here, as in the configuration
        // text.
        if (cls == 0 || (size_t)i >= delay_data.size() || !delay_data[(size_t)i].class1) {
            packerAppendf(p, "Pool: %d\n\tClass: 0\n\n", i + 1);
            packerAppendf(p, "\tMisconfigured pool.\n\n");
            continue;
        }
        packerAppendf(p, "Pool: %d\n\tClass: %d\n\n", i + 1, cls);
        const delayPool &d = delay_data[(size_t)i];
        const delaySpecSet *rates = delayRates(i);
        switch (cls) {
        case 1:
            delayAggregateStats(p, rates->aggregate, d.class1->aggregate);
            break;
        case 2:
            delayClass2Stats(p, d.class2, rates);
            break;
        case 3:
            delayClass3Stats(p, d.class3, rates);
            break;
        }
    }
    packerAppendf(p, "Memory Used: %d bytes\n", memory_used);
}

// Starting from the current time keeps the first event from counting all seconds since the epoch.
// The assign also clears every exemption, so it has to come before the first delayFdExempt.
void delayPoolsSetup(void)
{
    delay_pools_last_update = curtime;
    delay_no_delay.assign(Quarn_MaxFD > 0 ? (size_t)Quarn_MaxFD : 4096, false);
    cachemgrRegister("delay", "Delay Pool Levels", delayPoolStats, 0, 1);
}
