// Idle server connections and the connection-use histograms. One set of
// parked descriptors per destination, in a hash table keyed "host.port";
// a set exists while it holds at least one descriptor.
#include "pconn.h"

#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "globals.h"
#include "hash.h"
#include "mem.h"
#include "url.h"
#include "util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

// Buckets 0 to 65535; the last also takes every larger count.
#define PCONN_HIST_SZ 65536
// Descriptors in a set's first array. Arrays of just this size come from the pool, larger ones
// from the heap.
#define PCONN_FDS_SZ 8

// Callback data of its own type: the read and time-out handlers' data of
// every descriptor it holds, so the loop checks it before each call.
struct pconn_data {
    // Must stay the first member: lookups and table walks cast the hash_link pointer straight to
    // pconn_data.
    hash_link hash; // key: owned "host.port" text
    int *fds;       // idle descriptors, oldest first
    // Also tells pconnFreeFds where fds came from, so it must change together with the array.
    int nfds_alloc;
    int nfds;
};
CBDATA_TYPE(pconn_data);

static hash_table_t *table = nullptr;
static int client_pconn_hist[PCONN_HIST_SZ];
static int server_pconn_hist[PCONN_HIST_SZ];
static MemPool *pconn_fds_pool = nullptr;

// "host.port", made on every fetch that looks for or parks a connection:
// put together by hand rather than through printf.
static const char *pconnKey(const char *host, unsigned short port)
{
    // Overwritten by the next call, so a set keeps its own copy. Beyond the host there is room for
    // the dot, five port digits and the terminator.
    static char buf[QUARNHOSTNAMELEN + 10];
    TextBuilder key(buf, sizeof(buf));
    key.add(host, strnlen(host, QUARNHOSTNAMELEN));
    key.add('.');
    key.addNumber(port);
    return buf;
}

// Returns an empty set already in the table; the caller must add a descriptor at once, because
// pconnTake reads the last one without checking for none.
static pconn_data *pconnNew(const char *key)
{
    pconn_data *p = cbdataAlloc(pconn_data);
    p->hash.key = xstrdup(key);
    p->nfds_alloc = PCONN_FDS_SZ;
    p->nfds = 0;
    p->fds = static_cast<int *>(memPoolAlloc(pconn_fds_pool));
    debug(48, 3, "pconnNew: adding %s\n", key);
    hash_add_link(table, &p->hash);
    return p;
}

static void pconnFreeFds(pconn_data *p)
{
    if (p->nfds_alloc == PCONN_FDS_SZ)
        memPoolFree(pconn_fds_pool, p->fds);
    else
        xrelease(p->fds);
    p->fds = nullptr;
}

// Unlinks the set before its key is released, as the table still refers to that key until then.
static void pconnDelete(pconn_data *p)
{
    debug(48, 3, "pconnDelete: deleting %s\n", static_cast<char *>(p->hash.key));
    hash_remove_link(table, &p->hash);
    pconnFreeFds(p);
    xrelease(p->hash.key);
    cbdataFree(p);
}

// Takes fd out of its set without closing it or clearing its handlers, which is left to the
// caller. The last removal frees p, so callers must not touch p afterwards.
static void pconnRemoveFD(pconn_data *p, int fd)
{
    int i;
    // Searches from the newest end, where pconnTake finds its descriptor at the first step.
    for (i = p->nfds - 1; i >= 0; i--) {
        if (p->fds[i] == fd)
            break;
    }
    assert(i >= 0);
    debug(48, 3, "pconnRemoveFD: found FD %d at index %d\n", fd, i);
    // Closes the gap and keeps the age order: removing 7 from {5, 7, 9} moves one int and leaves
    // {5, 9}.
    memmove(p->fds + i, p->fds + i + 1, (p->nfds - i - 1) * sizeof(int));
    if (--p->nfds == 0)
        pconnDelete(p);
}

static void pconnTimeout(int fd, void *data)
{
    pconn_data *p = cbdataCast<pconn_data>(data);
    debug(48, 3, "pconnTimeout: FD %d %s\n", fd, static_cast<char *>(p->hash.key));
    pconnRemoveFD(p, fd);
    comm_close(fd);
}

// The server has nothing to say on an idle connection but its close: any
// byte or end of file ends it.
static void pconnRead(int fd, void *data)
{
    static char buf[256];
    pconn_data *p = cbdataCast<pconn_data>(data);
    // The count is only logged: data, end of file and a read error all lead to the same close.
    int n = fd_table[fd].read_method(fd, buf, sizeof(buf));
    debug(48, 3, "pconnRead: %d bytes from FD %d, %s\n", n, fd, static_cast<char *>(p->hash.key));
    // Comes after the log line, which still needs the key that may be freed here.
    pconnRemoveFD(p, fd);
    comm_close(fd);
}

static void pconnHistDump(Packer *e)
{
    static const char *const head = "\treq/\n\tconn      count\n\t----  ---------\n";
    packerAppendf(e, "Client-side persistent connection counts:\n\n%s", head);
    for (int i = 0; i < PCONN_HIST_SZ; i++) {
        if (client_pconn_hist[i])
            packerAppendf(e, "\t%4d  %9d\n", i, client_pconn_hist[i]);
    }
    packerAppendf(e, "\nServer-side persistent connection counts:\n\n%s", head);
    for (int i = 0; i < PCONN_HIST_SZ; i++) {
        if (server_pconn_hist[i])
            packerAppendf(e, "\t%4d  %9d\n", i, server_pconn_hist[i]);
    }
}

void pconnSetup(void)
{
    // A second set-up is allowed only after pconnFreeMemory. The callback type and the pool
    // outlast that, hence the tests before making them.
    assert(table == nullptr);
    table = hash_new_table(reinterpret_cast<HASHCMP *>(strcmp), 229, hash_text);
    memset(client_pconn_hist, 0, sizeof(client_pconn_hist));
    memset(server_pconn_hist, 0, sizeof(server_pconn_hist));
    if (!CBDATA_pconn_data)
        CBDATA_INIT_TYPE(pconn_data);
    if (!pconn_fds_pool)
        pconn_fds_pool = memPoolNew("pconn_fds", PCONN_FDS_SZ * sizeof(int));
    cachemgrRegister("pconn", "Persistent Connection Utilization Histograms", pconnHistDump, 0, 1);
    debug(48, 3, "persistent connection module initialized\n");
}

void pconnPush(int fd, const char *host, unsigned short port)
{
    assert(table != nullptr);
    // Both refusals come before the lookup, so a descriptor that is closed here never leaves an
    // empty set behind.
    if (fdNearExhaustion()) {
        debug(48, 3, "pconnPush: Not many unused FDs\n");
        comm_close(fd);
        return;
    }
    if (shutting_down) {
        comm_close(fd);
        return;
    }
    const char *key = pconnKey(host, port);
    pconn_data *p = static_cast<pconn_data *>(static_cast<void *>(hash_lookup(table, key)));
    if (p == nullptr)
        p = pconnNew(key);
    if (p->nfds == p->nfds_alloc) {
        debug(48, 3, "pconnPush: growing FD array\n");
        int *grown = static_cast<int *>(xcalloc(p->nfds_alloc * 2, sizeof(int)));
        memcpy(grown, p->fds, p->nfds * sizeof(int));
        // Must run before nfds_alloc is doubled, since the old size decides between pool and heap.
        // Sizes go 8, 16, 32 and so on.
        pconnFreeFds(p);
        p->fds = grown;
        p->nfds_alloc *= 2;
    }
    p->fds[p->nfds++] = fd;
    commSetSelect(fd, COMM_WANT_READ, pconnRead, p, 0);
    commSetTimeout(fd, Config.pconn_timeout, pconnTimeout, p);
    char desc[96]; // fd_describe keeps what fits
    TextBuilder text(desc, sizeof(desc));
    // At most 64 characters of host plus 16 of " idle connection" make 80, within the 96 bytes.
    text.add(host, strnlen(host, 64));
    text.add(" idle connection");
    fd_describe(fd, desc);
    debug(48, 3, "pconnPush: pushed FD %d for %s\n", fd, key);
}

int pconnTake(const char *host, unsigned short port)
{
    assert(table != nullptr);
    pconn_data *p = static_cast<pconn_data *>(static_cast<void *>(hash_lookup(table, pconnKey(host, port))));
    if (p == nullptr)
        return -1;
    // Read before the removal, which may free the set.
    int fd = p->fds[p->nfds - 1];
    pconnRemoveFD(p, fd);
    // Both handlers carry the set as their data, and it may be gone by now, so they are cleared
    // before the caller gets the descriptor.
    commSetSelect(fd, COMM_WANT_READ, nullptr, nullptr, 0);
    commSetTimeout(fd, -1, nullptr, nullptr);
    return fd;
}

int pconnCount(const char *host, unsigned short port)
{
    assert(table != nullptr);
    pconn_data *p = static_cast<pconn_data *>(static_cast<void *>(hash_lookup(table, pconnKey(host, port))));
    return p ? p->nfds : 0;
}

void pconnTallyRequests(int which, int count)
{
    assert(which == 0 || which == 1);
    // Keeps the index inside the histogram: -1 counts as 0, 70000 as 65535.
    if (count < 0)
        count = 0;
    if (count >= PCONN_HIST_SZ)
        count = PCONN_HIST_SZ - 1;
    (which == 0 ? client_pconn_hist : server_pconn_hist)[count]++;
}

// Does nothing when no table exists, so a repeated call is harmless.
void pconnFreeMemory(void)
{
    if (table == nullptr)
        return;
    std::vector<int> idle;
    hash_first(table);
    while (hash_link *l = hash_next_link(table)) {
        pconn_data *p = reinterpret_cast<pconn_data *>(l);
        idle.insert(idle.end(), p->fds, p->fds + p->nfds);
    }
    // Removing a descriptor may delete its set: walk the copy instead.
    for (int fd : idle) {
        hash_first(table);
        while (hash_link *l = hash_next_link(table)) {
            pconn_data *p = reinterpret_cast<pconn_data *>(l);
            if (std::find(p->fds, p->fds + p->nfds, fd) != p->fds + p->nfds) {
                // Ends the walk first, because the removal may unlink and free the very set it
                // stands on.
                hash_last(table);
                pconnRemoveFD(p, fd);
                break;
            }
        }
        comm_close(fd);
    }
    // Every set went with its last descriptor, so only the table itself is left to free.
    hashFreeMemory(table);
    table = nullptr;
}
