// The entry life cycle shared by the IP address cache and the reverse-name
// cache: table and LRU list membership, locks, staleness on unlock, static
// hosts-file entries, the purge walk and the TTL bounds. Each cache keeps
// its own entry type and its own answers; this owns no state of its own.
#ifndef QUARN_DNS_CACHE_H
#define QUARN_DNS_CACHE_H

#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "dns_internal.h"
#include "event.h"
#include "globals.h"
#include "hash.h"
#include "ipcache.h"
#include "mem.h"
#include "snmp_mib.h"
#include "snmp_pdu.h"
#include "stat_counters.h"
#include "lists.h"
#include "tools.h"
#include "util.h"

#include <initializer_list>

// A positive answer's TTL (the smallest of its records, 0 when none said)
// bounded to [negative_dns_ttl, positive_dns_ttl]; 0 means the longest.
inline unsigned int dnsCacheClampTtl(unsigned int ttl)
{
    if (ttl == 0 || ttl > (unsigned int)Config.positive_dns_ttl)
        ttl = Config.positive_dns_ttl;
    if (ttl < (unsigned int)Config.negative_dns_ttl)
        ttl = Config.negative_dns_ttl;
    return ttl;
}

// What every cache entry holds, as the base of the cache's own entry type,
// so that hash is the first member of the entry. Handler is the type of the
// function a requester waits with.
template <class Handler>
struct DnsCacheEntry {
    hash_link hash; // key = the name asked for (owned)
    time_t lastref;
    time_t expires;
    Handler *handler;
    void *handlerData;   // locked while the handler waits
    char *error_message; // owned
    struct timeval request_time;
    dlink_node lru;
    unsigned short locks;
    struct {
        unsigned int negcached : 1;
        unsigned int fromhosts : 1;
        unsigned int intable : 1; // in the table and on the LRU list
    } flags;
};

// One cache's table of entries of type E, derived from DnsCacheEntry. An
// entry is never freed while locked; a locked entry is never stale.
template <class E>
struct DnsCache {
    hash_table_t *table = nullptr;
    dlink_chain lru = {nullptr, nullptr}; // most recently used at the head
    void (*freeEntry)(E *e) = nullptr;    // frees what the entry owns and the record
    int (*stale)(const E *e) = nullptr;   // unlocked and past its life

    E *get(const char *key) const { return table ? (E *)hash_lookup(table, key) : nullptr; }

    // The entries in the table.
    int count() const { return table ? table->count : 0; }

    // The entry of key unless it is stale; a stale one is released.
    E *valid(const char *key)
    {
        E *e = get(key);
        if (e && stale(e)) {
            release(e);
            e = nullptr;
        }
        return e;
    }

    void unlink(E *e)
    {
        if (!e->flags.intable)
            return;
        hash_remove_link(table, &e->hash);
        dlinkUnlink(&e->lru, &lru);
        e->flags.intable = 0;
    }

    void release(E *e)
    {
        unlink(e);
        freeEntry(e);
    }

    void insert(E *e)
    {
        hash_add_link(table, &e->hash);
        dlinkPushHead(e, &e->lru, &lru);
        e->flags.intable = 1;
        e->lastref = curtime;
    }

    // A new entry of key, not yet in the table, living negative_dns_ttl.
    E *create(const char *key, mem_type_id type)
    {
        E *e = (E *)memTypeAlloc(type);
        e->hash.key = xstrdup(key);
        e->expires = curtime + Config.negative_dns_ttl;
        return e;
    }

    // A miss for key: a new entry, not yet in the table, whose requester
    // waits for the answer to the lookup that starts now.
    template <class Handler>
    E *startLookup(const char *key, mem_type_id type, Handler *handler, void *data)
    {
        E *e = create(key, type);
        wait(e, handler, data);
        e->request_time = current_time;
        return e;
    }

    // The entry whose lookup the DNS client answers with data (the
    // generic_cbdata it was given, freed here); the service time is counted.
    static E *answered(void *data)
    {
        E *e = cbdataUnbox<E>(data);
        cbdataFree(data);
        statHistTally(&statCounter.dns.svc_time, tvDiffMsec(e->request_time, current_time));
        return e;
    }

    // Puts an answered entry into the table in place of an older one of its
    // key. A locked older entry (static, or inside a handler call) stays,
    // and with keepPositive so does a valid positive one when the answer is
    // a failure: the answer is then only delivered, and freed at its last
    // unlock.
    void store(E *e, bool keepPositive)
    {
        if (E *old = get((const char *)e->hash.key)) {
            if (keepPositive && e->flags.negcached && !old->flags.negcached && old->expires > curtime)
                return;
            if (old->locks > 0)
                return;
            release(old);
        }
        insert(e);
    }

    // The first lock makes the entry the most recently used.
    void lock(E *e)
    {
        if (e->locks++ == 0 && e->flags.intable) {
            dlinkUnlink(&e->lru, &lru);
            dlinkPushHead(e, &e->lru, &lru);
        }
    }

    // The last unlock frees an entry that is out of the table or stale.
    void unlock(E *e)
    {
        assert(e->locks > 0);
        e->locks--;
        if (e->locks == 0 && (!e->flags.intable || stale(e)))
            release(e);
    }

    // Drops the lock a hosts-file entry holds for good and takes the entry
    // out of the table; a handler call still holding it frees it at its
    // unlock.
    void dropStatic(E *e)
    {
        assert(e->locks > 0);
        e->locks--;
        if (e->locks == 0)
            release(e);
        else
            unlink(e);
    }

    // Makes way for a hosts-file entry of key: 0 when done, 1 when a DNS
    // entry in use holds the key.
    int clearForStatic(const char *key)
    {
        E *e = get(key);
        if (!e)
            return 0;
        if (e->flags.fromhosts)
            dropStatic(e);
        else if (e->locks > 0)
            return 1;
        else
            release(e);
        return 0;
    }

    // Reconfiguration: the hosts file is read again.
    void dropStaticEntries()
    {
        for (dlink_node *m = lru.head; m;) {
            E *e = (E *)m->data;
            m = m->next;
            if (e->flags.fromhosts)
                dropStatic(e);
        }
    }

    // Releases unlocked entries from the least recently used end while
    // inUse() is at least low; returns how many.
    template <class InUse>
    int purge(long low, InUse inUse)
    {
        int removed = 0;
        for (dlink_node *m = lru.tail; m;) {
            if (inUse() < low)
                break;
            E *e = (E *)m->data;
            m = m->prev;
            if (e->locks != 0)
                continue;
            release(e);
            removed++;
        }
        return removed;
    }

    // The cache's purge event, named name (self), whose entries come from
    // the pool of type: reschedules itself 10 s ahead, then purges down to
    // low entries in use; logged in section.
    void purgeEvent(const char *name, EVH *self, long low, mem_type_id type, int section)
    {
        eventAdd(name, self, nullptr, 10.0, 1);
        const int removed = purge(low, [type] { return memInUse(type); });
        debug(section, 9, "%s: removed %d entries\n", name, removed);
    }

    // Calls the waiting handler, if any, as call(handler, data), with the
    // entry locked across the call and dns_error_message set.
    template <class Call>
    void notify(E *e, Call call)
    {
        e->lastref = curtime;
        if (!e->handler)
            return;
        lock(e);
        auto handler = e->handler;
        void *data = e->handlerData;
        e->handler = nullptr;
        e->handlerData = nullptr;
        if (cbdataValid(data)) {
            dnsSetErrorMessage(e->error_message);
            call(handler, data);
        }
        cbdataUnlock(data);
        unlock(e);
    }

    // The requester to call at the next notify; data stays locked until
    // then.
    template <class Handler>
    void wait(E *e, Handler *handler, void *data)
    {
        // Only notify ever leaves a handler, and it takes it off before
        // calling, so a handler may start a lookup of the same key.
        assert(e->handler == nullptr);
        e->handler = handler;
        e->handlerData = data;
        cbdataLock(data);
    }
};

// One leaf of a cache's SNMP group (an oid_ParseFn's work; fn names it in
// the log): leaf n answers values[n - 1]. Leaf 1 (the entries) and leaf 4
// (always 0) are gauges, the others counters; another leaf is no such name.
inline snmp_varbind *dnsCacheSnmpLeaf(snmp_varbind *var, int *errstat, const char *fn,
                                      std::initializer_list<int> values)
{
    const int at = LEN_SNMP_MIB_BASE + 2; // E.4.x.leaf
    const oid magic = at < var->name_length ? var->name[at] : 0;
    debug(49, 5, "%s: Processing request with magic %d!\n", fn, (int)magic);
    if (magic < 1 || magic > values.size()) {
        *errstat = SNMP_ERR_NOSUCHNAME;
        return nullptr;
    }
    *errstat = SNMP_ERR_NOERROR;
    const unsigned char type = magic == 1 || magic == 4 ? SMI_GAUGE32 : SMI_COUNTER32;
    return snmp_varbind_make_int(var->name, var->name_length, values.begin()[magic - 1], type);
}

#endif
