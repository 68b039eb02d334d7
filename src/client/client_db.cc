// The client database: per-client records in a hash table keyed by the
// dotted address, their counting, the ICP cut-off, the incremental
// collector of idle records, the "client_list" report and the SNMP client
// table. It does not see bytes received from clients (nothing counts them).
#include "client_db.h"

#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "client_side_request.h"
#include "debug.h"
#include "event.h"
#include "fqdncache.h"
#include "globals.h"
#include "stat_counters.h"
#include "url.h"
#include "util.h"

#include "snmp_mib.h"
#include "snmp_pdu.h"
#include "snmp_vars.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <vector>

// Keeps one hash record per client address and answers the connection count, the ICP cut-off, the
// report and the SNMP table from those records. clientdbUpdate and clientdbAdjustConnections
// create records on demand; the other queries only look them up. Growth past max_clients queues
// clientdbScheduledGC, which starts clientdbGC, and that requeues itself bucket by bucket until
// the table is done. Adding or freeing a record marks client_order stale, because it holds plain
// pointers to the records. clientdbSetup must run before records can be made.
#define CLIENT_DB_HASH_SIZE 467
#define CLIENT_DB_GC_EVENT "client_db garbage collector"

static hash_table_t *client_table = nullptr;
// The records by ascending address, for the SNMP table walk; stale once a
// record came or went.
static std::vector<ClientInfo *> client_order;
static bool client_order_stale = true;

// The collector. The record count itself is statCounter.client_http.clients.
static int max_clients = 32; // high-water mark that starts a sweep
// Set for the whole sweep, which spans many events, so that clientdbAdd queues no further one
// meanwhile.
static int cleanup_running = 0;
static int cleanup_scheduled = 0; // sweeps waiting in the event queue
// The bucket the next clientdbGC event takes; it carries the sweep's position from one event to
// the next.
static unsigned int cleanup_bucket = 0;
static int cleanup_removed = 0;

static void clientdbScheduledGC(void *);
static void clientdbGC(void *);

static int clientdbCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static ClientInfo *clientdbAdd(struct in_addr addr)
{
    ClientInfo *c = static_cast<ClientInfo *>(memTypeAlloc(MEM_CLIENT_INFO));
    // The record owns this copy of the text, and clientdbFreeItem releases it.
    c->hash.key = xstrdup(xinetNtoa(addr));
    c->addr = addr;
    hash_add_link(client_table, &c->hash);
    client_order_stale = true;
    statCounter.client_http.clients++;
    // Allowing two waiting sweeps lets growth bring one in 90 seconds although the three-hour one
    // is already queued. With the starting mark of 32, the 33rd client triggers it.
    if (statCounter.client_http.clients > max_clients && !cleanup_running && cleanup_scheduled < 2) {
        cleanup_scheduled++;
        eventAdd(CLIENT_DB_GC_EVENT, clientdbScheduledGC, nullptr, 90, 0);
    }
    return c;
}

static ClientInfo *clientdbFind(struct in_addr addr)
{
    if (!client_table)
        return nullptr;
    // The cast relies on hash being the first member of ClientInfo; the other walks over the table
    // do too.
    return reinterpret_cast<ClientInfo *>(hash_lookup(client_table, xinetNtoa(addr)));
}

// The record of addr, made when missing; NULL while the database is off.
static ClientInfo *clientdbFindOrAdd(struct in_addr addr)
{
    // Switching client_db off stops counting here even for existing records. clientdbFind ignores
    // the setting, so the SNMP lookup still sees them.
    if (!Config.client_db || !client_table)
        return nullptr;
    ClientInfo *c = clientdbFind(addr);
    return c ? c : clientdbAdd(addr);
}

static void clientdbFreeItem(void *data)
{
    // client_order may still point at this record, so it has to be rebuilt before its next use.
    client_order_stale = true;
    ClientInfo *c = static_cast<ClientInfo *>(data);
    xrelease(c->hash.key);
    memTypeFree(c, MEM_CLIENT_INFO);
}

void clientdbSetup(void)
{
    // A reconfigure comes through here again and must keep the table with its records.
    if (!client_table)
        client_table = hash_new_table(clientdbCompare, CLIENT_DB_HASH_SIZE, hash_text);
    cachemgrRegister("client_list", "Cache Client List", clientdbDump, 0, 1);
}

void clientdbUpdate(struct in_addr addr, int ltype, int proto, int64_t size)
{
    ClientInfo *c = clientdbFindOrAdd(addr);
    if (!c)
        return;
    // ltype indexes the histograms below, so an out-of-range value is counted under LOG_NONE
    // instead of writing past the array.
    if (ltype < 0 || ltype >= LOG_TYPE_MAX)
        ltype = LOG_NONE;
    if (proto == PROTO_HTTP) {
        c->Http.n_requests++;
        c->Http.result_hist[ltype]++;
        kbCounterAdd(&c->Http.kbytes_out, size);
        if (logTypeIsHit(ltype))
            kbCounterAdd(&c->Http.hit_kbytes_out, size);
    } else if (proto == PROTO_ICP) {
        c->Icp.n_requests++;
        c->Icp.result_hist[ltype]++;
        kbCounterAdd(&c->Icp.kbytes_out, size);
        if (ltype == LOG_UDP_HIT)
            kbCounterAdd(&c->Icp.hit_kbytes_out, size);
    }
    c->last_seen = curtime;
}

int clientdbAdjustConnections(struct in_addr addr, int delta)
{
    ClientInfo *c = clientdbFindOrAdd(addr);
    if (!c)
        return 0;
    c->n_established += delta;
    // A connection accepted while client_db was off and closed after a
    // reconfigure turned it on was never counted: never count below none.
    if (c->n_established < 0)
        c->n_established = 0;
    return c->n_established;
}

static DebugLimit clientdbCutoffLog = {"ICP cut-off warnings", 0, 0, 0};

int clientdbIcpDeniedCutoff(struct in_addr addr)
{
    if (!Config.client_db)
        return 0;
    // Only a lookup: an address without a record has no denials to judge, and asking should not
    // create one.
    ClientInfo *c = clientdbFind(addr);
    if (!c)
        return 0;
    // The window's start time is the only state: for 3600 seconds after it the answer is yes,
    // whatever the counts say.
    if (curtime - c->cutoff.time < 3600)
        return 1;
    int NR = c->Icp.n_requests - c->cutoff.n_req;
    // The floor of 150 keeps a few early denials from triggering the cut-off. 20 denied out of 20
    // counts as 20 of 150, about 13%; with so few requests it takes 143 denials to reach 95%.
    if (NR < 150)
        NR = 150;
    const int ND = c->Icp.result_hist[LOG_UDP_DENIED] - c->cutoff.n_denied;
    const double p = 100.0 * ND / NR;
    if (p < 95.0)
        return 0;
    // Forged sender addresses can bring one of these per address.
    if (debugLimitPass(&clientdbCutoffLog, 1, 0)) {
        debug(1, 0, "WARNING: Probable misconfigured neighbor at %s\n", static_cast<const char *>(c->hash.key));
        debug(1, 0, "WARNING: %d of the last %d ICP replies are DENIED\n", ND, NR);
        debug(1, 0, "WARNING: No replies will be sent for the next %d seconds\n", 3600);
    }
    // Runs even when the warning was held back. Saving the totals makes the next decision cover
    // later requests only: with 400 requests and 390 denied saved here, totals of 600 and 400
    // later mean 10 denied out of 200, or 5%.
    c->cutoff.time = curtime;
    c->cutoff.n_req = c->Icp.n_requests;
    c->cutoff.n_denied = c->Icp.result_hist[LOG_UDP_DENIED];
    return 1;
}

// ---- Collector --------------------------------------------------------------

// Whether an idle record is still worth keeping: the more requests it has
// made, the longer it may have been away.
static bool clientdbKeep(const ClientInfo *c)
{
    // Comes before any age test, since a long-lived connection may have no recent request and its
    // close must still find the count.
    if (c->n_established)
        return true;
    const time_t age = curtime - c->last_seen;
    // Only HTTP requests earn the full day; a client with ICP traffic alone gets at most the four
    // hours below.
    if (age < 86400 && c->Http.n_requests > 100)
        return true;
    // After two idle hours, 11 requests of either kind keep the record, while 10 of each do not.
    if (age < 14400 && (c->Http.n_requests > 10 || c->Icp.n_requests > 10))
        return true;
    if (age < 300 && (c->Http.n_requests > 1 || c->Icp.n_requests > 1))
        return true;
    return age < 60;
}

static void clientdbGC(void *)
{
    if (!client_table)
        return;
    hash_link *next = hash_bucket_head(client_table, cleanup_bucket);
    while (next) {
        ClientInfo *c = reinterpret_cast<ClientInfo *>(next);
        // Step on before the record is judged, because the link lies inside the memory that may be
        // freed below.
        next = next->next;
        if (clientdbKeep(c))
            continue;
        // Unlink first, while key and record still exist; clientdbFreeItem releases both.
        hash_remove_link(client_table, &c->hash);
        clientdbFreeItem(c);
        statCounter.client_http.clients--;
        cleanup_removed++;
    }
    // One bucket per event keeps each step short. With 467 buckets, 466 requeues at 0.15 seconds
    // spread a sweep over about 70 seconds.
    if (++cleanup_bucket < client_table->size) {
        eventAdd(CLIENT_DB_GC_EVENT, clientdbGC, nullptr, 0.15, 0);
        return;
    }
    cleanup_bucket = 0;
    cleanup_running = 0;
    // Leaves room to grow by half before the next early sweep: 100 survivors give a mark of 150,
    // so the 151st client queues one.
    max_clients = statCounter.client_http.clients * 3 / 2;
    // Without growth a sweep still comes every three hours, so idle records leave; one that is
    // already waiting serves the same purpose.
    if (!cleanup_scheduled) {
        cleanup_scheduled++;
        eventAdd(CLIENT_DB_GC_EVENT, clientdbScheduledGC, nullptr, 3 * 3600, 0);
    }
    debug(49, 2, "clientdbGC: Removed %d entries\n", cleanup_removed);
}

static void clientdbScheduledGC(void *)
{
    cleanup_scheduled = 0;
    max_clients = statCounter.client_http.clients;
    cleanup_running = 1;
    cleanup_removed = 0;
    clientdbGC(nullptr);
}

void clientdbFreeAll(void)
{
    // Also makes a second call harmless, as the table pointer is null by then.
    if (!client_table)
        return;
    // Pending sweeps would walk a table that is gone.
    while (eventIsScheduled(clientdbScheduledGC, nullptr))
        eventDelete(clientdbScheduledGC, nullptr);
    while (eventIsScheduled(clientdbGC, nullptr))
        eventDelete(clientdbGC, nullptr);
    // clientdbFreeItem marks client_order stale for each record, so a later address walk rebuilds
    // it instead of following freed pointers.
    hash_release_items(client_table, clientdbFreeItem);
    hashFreeMemory(client_table);
    client_table = nullptr;
    statCounter.client_http.clients = 0;
    // Back to the initial values, so that a table made by a later clientdbSetup starts with its
    // first sweep mark and at bucket 0.
    max_clients = 32;
    cleanup_running = cleanup_scheduled = 0;
    cleanup_bucket = 0;
    cleanup_removed = 0;
}

// ---- Report and table walk ---------------------------------------------------

static void clientdbDumpCounts(Packer *p, const char *title, const int *hist, int n_requests)
{
    packerAppendf(p, "    %s %d\n", title, n_requests);
    for (int l = LOG_NONE; l < LOG_TYPE_MAX; l++) {
        // Skipping empty types also means that a client with no requests never reaches the
        // percentage with a zero total.
        if (hist[l] == 0)
            continue;
        packerAppendf(p, "        %-20.20s %7d %3d%%\n", logTypeNames[l], hist[l], percentRounded(hist[l], n_requests));
    }
}

static int clientdbHttpHits(const ClientInfo *c)
{
    int hits = 0;
    for (int l = LOG_NONE; l < LOG_TYPE_MAX; l++)
        if (logTypeIsHit(l))
            hits += c->Http.result_hist[l];
    return hits;
}

void clientdbDump(Packer *p)
{
    int icp_total = 0, icp_hits = 0, http_total = 0, http_hits = 0;
    packerAppendf(p, "Cache Clients:\n");
    if (client_table) {
        hash_first(client_table);
        while (hash_link *link = hash_next_link(client_table)) {
            const ClientInfo *c = reinterpret_cast<const ClientInfo *>(link);
            packerAppendf(p, "Address: %s\n", static_cast<const char *>(c->hash.key));
            packerAppendf(p, "Name: %s\n", fqdncacheNameOrDotted(c->addr));
            packerAppendf(p, "Currently established connections: %d\n", c->n_established);
            clientdbDumpCounts(p, "ICP Requests", c->Icp.result_hist, c->Icp.n_requests);
            clientdbDumpCounts(p, "HTTP Requests", c->Http.result_hist, c->Http.n_requests);
            packerAppendf(p, "\n");
            // Summing the histograms gives the same totals as n_requests, since clientdbUpdate
            // raises both together.
            for (int l = LOG_NONE; l < LOG_TYPE_MAX; l++) {
                icp_total += c->Icp.result_hist[l];
                http_total += c->Http.result_hist[l];
            }
            icp_hits += c->Icp.result_hist[LOG_UDP_HIT];
            http_hits += clientdbHttpHits(c);
        }
    }
    packerAppendf(p, "TOTALS\n");
    packerAppendf(p, "ICP : %d Queries, %d Hits (%3d%%)\n", icp_total, icp_hits, percentRounded(icp_hits, icp_total));
    packerAppendf(p, "HTTP: %d Requests, %d Hits (%3d%%)\n", http_total, http_hits,
                  percentRounded(http_hits, http_total));
}

static uint32_t clientdbOrderKey(const ClientInfo *c)
{
    return ntohl(c->addr.s_addr);
}

// The records in ascending address order, rebuilt after the set changed.
static const std::vector<ClientInfo *> &clientdbOrder(void)
{
    if (client_order_stale) {
        // Cleared even when the table is gone, so a walk after clientdbFreeAll finds an empty
        // order.
        client_order.clear();
        if (client_table) {
            hash_first(client_table);
            while (hash_link *link = hash_next_link(client_table))
                client_order.push_back(reinterpret_cast<ClientInfo *>(link));
        }
        std::sort(client_order.begin(), client_order.end(),
                  [](const ClientInfo *a, const ClientInfo *b) { return clientdbOrderKey(a) < clientdbOrderKey(b); });
        client_order_stale = false;
    }
    return client_order;
}

struct in_addr *clientdbNextAddress(const struct in_addr *current)
{
    const std::vector<ClientInfo *> &order = clientdbOrder();
    auto next = order.begin();
    if (current) {
        const uint32_t after = ntohl(current->s_addr);
        // Finds the first key strictly above the given one, using the same key as the sort. With
        // records .3, .5 and .9 in one network, both .5 and .6 lead to .9, so a walk continues
        // even if its last address was collected.
        next = std::upper_bound(order.begin(), order.end(), after,
                                [](uint32_t a, const ClientInfo *c) { return a < clientdbOrderKey(c); });
    }
    return next == order.end() ? nullptr : &(*next)->addr;
}

snmp_varbind *snmp_meshCtblFn(snmp_varbind *var, int *errstat)
{
    *errstat = SNMP_ERR_NOSUCHNAME;
    // Index of the column number in the variable name; the four address octets follow it.
    const int at = LEN_SNMP_MIB_BASE + 3; // E.5.2.1.column.a.b.c.d
    struct in_addr addr;
    if (!snmpRowAddress(var, at, &addr)) {
        debug(49, 5, "snmp_meshCtblFn: not found.\n");
        return nullptr;
    }
    debug(49, 5, "snmp_meshCtblFn: [%s] requested!\n", xinetNtoa(addr));
    const ClientInfo *c = clientdbFind(addr);
    if (!c) {
        debug(49, 5, "snmp_meshCtblFn: not found.\n");
        return nullptr;
    }
    int value;
    // Column 1 is the address itself and builds its own binding; the others only pick a number for
    // the shared counter answer at the end.
    switch (var->name[at]) {
    case 1: {
        snmp_varbind *answer = snmp_varbind_make(var->name, var->name_length);
        answer->type = SMI_IPADDRESS;
        answer->val_len = sizeof(c->addr);
        // The answer gets its own copy of the address, so it does not depend on a record that a
        // later sweep may free.
        answer->val = static_cast<unsigned char *>(xmalloc(sizeof(c->addr)));
        memcpy(answer->val, &c->addr, sizeof(c->addr));
        *errstat = SNMP_ERR_NOERROR;
        return answer;
    }
    case 2:
        value = c->Http.n_requests;
        break;
    case 3:
        value = (int)c->Http.kbytes_out.kb;
        break;
    case 4:
        value = clientdbHttpHits(c);
        break;
    case 5:
        value = (int)c->Http.hit_kbytes_out.kb;
        break;
    case 6:
        value = c->Icp.n_requests;
        break;
    case 7:
        value = (int)c->Icp.kbytes_out.kb;
        break;
    case 8:
        value = c->Icp.result_hist[LOG_UDP_HIT];
        break;
    case 9:
        value = (int)c->Icp.hit_kbytes_out.kb;
        break;
    default:
        // The error status set on entry still stands here, as it does for a missing row.
        debug(49, 5, "snmp_meshCtblFn: illegal column.\n");
        return nullptr;
    }
    *errstat = SNMP_ERR_NOERROR;
    return snmp_varbind_make_int(var->name, var->name_length, value, SMI_COUNTER32);
}
