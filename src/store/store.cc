// Store entries and store_table: creating, keying, locking and releasing
// entries, appending to and completing objects being fetched, the memory
// page limit with its hot objects, the cachability and quick-abort rules,
// start-up and the periodic maintenance events.
#include "store.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "Stack.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "stat_counters.h"
#include "store_client.h"
#include "RemovalPolicy.h"
#include "cache_cf.h"
#include "store_dir.h"
#include "store_io.h"
#include "store_log.h"
#include "store_rebuild.h"
#include "store_swapout.h"
#include "lists.h"
#include "url.h"
#include "util.h"

const char *memStatusStr[] = {"NOT_IN_MEMORY", "IN_MEMORY"};
const char *pingStatusStr[] = {"PING_NONE", "PING_WAITING", "PING_DONE"};
const char *storeStatusStr[] = {"STORE_OK", "STORE_PENDING"};
const char *swapStatusStr[] = {"SWAPOUT_NONE", "SWAPOUT_WRITING", "SWAPOUT_DONE"};

// The values are matched to the fields by position, so a new setting has to go in at the same
// place here as in the struct. cache_mem is in bytes (8 << 20 is 8388608), negative_ttl in seconds
// (300), the quick_abort sizes in KB, and a max_open_disk_fds of 0 means no limit.
static const StoreSettings StoreConfigDefaults = {
    8 << 20,    // cache_mem
    4096 << 10, // maximum_object_size
    0,          // minimum_object_size
    8 << 10,    // maximum_object_size_in_memory
    0,          // max_open_disk_fds
    5 * 60,     // negative_ttl
    16,         // quick_abort_min
    16,         // quick_abort_max
    95,         // quick_abort_pct
    13,         // store_avg_object_size
    20,         // store_objects_per_bucket
};
// The working copy that the code below reads. storeConfigure has to run again before a change in
// Config takes effect here.
StoreSettings StoreConfig = StoreConfigDefaults;
hash_table_t *store_table = nullptr;
// With 0, storeCreateEntry gives a hierarchical request its public key at once; otherwise a new
// entry starts out under a private key.
int use_private_keys = 1;
// Counted in memory pages, not bytes; storeComputeLimits derives it from cache_mem.
int64_t store_page_limit = 0;
// Includes special entries, which the removal policy does not hold, so it can be higher than the
// number of entries the policy could give up.
int hot_object_count = 0;
// The sum of hot_pages over the non-special entries that are IN_MEMORY; storeSetMemStatus adds and
// subtracts it.
int64_t store_hot_pages = 0;
StoreCheckCachableCounters store_check_cachable_hist;

static int private_key_counter = 0;

// Late release: entries released while cache directories rebuild wait here,
// locked, until the rebuild is over.
static Stack LateReleaseStack;
// A running total over all batches of storeLateRelease, kept for its closing message.
static int n_late_released = 0;

void storeSettingsDefaults(void)
{
    StoreConfig = StoreConfigDefaults;
}

// The page limit is derived from cache_mem, so it is recomputed last, once the new value is in
// place.
void storeConfigure(void)
{
    StoreConfig.cache_mem = Config.cache_mem;
    StoreConfig.maximum_object_size = Config.maximum_object_size;
    StoreConfig.minimum_object_size = Config.minimum_object_size;
    StoreConfig.maximum_object_size_in_memory = Config.maximum_object_size_in_memory;
    StoreConfig.max_open_disk_fds = Config.max_open_disk_fds;
    StoreConfig.negative_ttl = Config.negative_ttl;
    StoreConfig.quick_abort_min = Config.quick_abort_min;
    StoreConfig.quick_abort_max = Config.quick_abort_max;
    StoreConfig.quick_abort_pct = Config.quick_abort_pct;
    StoreConfig.store_avg_object_size = Config.store_avg_object_size;
    StoreConfig.store_objects_per_bucket = Config.store_objects_per_bucket;
    storeComputeLimits();
}

// The memory removal policy (memory_replacement_policy): holds every
// non-special IN_MEMORY entry through its MemObject's repl node.
static RemovalPolicy *mem_policy = nullptr;

// ---------------------------------------------------------------------------
// Entries and the table.

StoreEntry *new_StoreEntry(int mem_obj_flag, const char *url, const char *log_url)
{
    StoreEntry *e = static_cast<StoreEntry *>(memTypeAlloc(MEM_STOREENTRY));
    // Without a MemObject the entry has no URL, reply or data; storeEnsureMemObject can add one
    // later.
    if (mem_obj_flag)
        e->mem_obj = new_MemObject(url, log_url);
    debug(20, 3, "new_StoreEntry: returning %p\n", static_cast<void *>(e));
    // -1 stands for "not known" in these times. storeSetTimesFromReply fills in all but lastref,
    // which follows creation and locking.
    e->expires = e->lastmod = e->lastref = e->timestamp = -1;
    // A file number of -1 means there is no cache file. The tests throughout are for > -1, because
    // 0 is a usable number.
    e->swap_filen = -1;
    e->swap_dirn = -1;
    return e;
}

// The key is copied into the entry and hash.key points at that copy, so it lives exactly as long
// as the entry and the caller's key may go away. The entry must not be in the table already:
// storeHashDelete comes first when a key changes.
void storeHashInsert(StoreEntry *e, StoreKey key)
{
    debug(20, 3, "storeHashInsert: Inserting Entry %p key '%s'\n", static_cast<void *>(e), storeKeyToHex(key));
    memcpy(e->key_bytes, key.bytes, sizeof(e->key_bytes));
    e->hash.key = e->key_bytes;
    hash_add_link(store_table, &e->hash);
}

// A null hash.key is the sign that an entry is not in the table. destroy_StoreEntry relies on it
// to avoid unlinking twice, and storeEntryKey asserts against it.
static void storeHashDelete(StoreEntry *e)
{
    hash_remove_link(store_table, &e->hash);
    e->hash.key = nullptr;
}

// The last step of an entry's life. The MemObject must have been destroyed before, since nothing
// would point to it afterwards; the table link is removed here if it is still there.
static void destroy_StoreEntry(StoreEntry *e)
{
    debug(20, 3, "destroy_StoreEntry: destroying %p\n", static_cast<void *>(e));
    assert(e->mem_obj == nullptr);
    if (e->hash.key)
        storeHashDelete(e);
    memTypeFree(e, MEM_STOREENTRY);
}

StoreKey storeEntryKey(const StoreEntry *e)
{
    assert(e->hash.key);
    return storeKeyFromBytes(static_cast<const cache_key *>(e->hash.key));
}

// The table hands back the hash link, and the cast makes it an entry, which works only while the
// link sits at the very start of StoreEntry. A miss gives null. The entry is not locked: a caller
// that keeps it must call storeLockObject.
StoreEntry *storeGet(StoreKey key)
{
    debug(20, 3, "storeGet: looking up %s\n", storeKeyToHex(key));
    return reinterpret_cast<StoreEntry *>(hash_lookup(store_table, key.bytes));
}

StoreEntry *storeFindPublicByUrl(const char *url, int method)
{
    return storeGet(storeKeyPublicForUrl(url, method));
}

StoreEntry *storeFindPublicByRequestMethod(request_t *request, int method)
{
    return storeGet(storeKeyPublicForRequestMethod(request, method));
}

// A stored GET reply carries the headers a HEAD needs, so a HEAD that finds nothing of its own
// tries the GET key. The reverse is not done, as a HEAD reply has no body for a GET.
StoreEntry *storeFindPublicByRequest(request_t *request)
{
    StoreEntry *e = storeFindPublicByRequestMethod(request, request->method);
    if (e == nullptr && request->method == METHOD_HEAD)
        e = storeFindPublicByRequestMethod(request, METHOD_GET);
    return e;
}

// The test comes before the addition because adding 1 to INT_MAX would be signed overflow, which
// is undefined.
static int storeNextPrivateId(void)
{
    // Ids run 1 .. INT_MAX and start again at 1.
    private_key_counter = private_key_counter == INT_MAX ? 1 : private_key_counter + 1;
    return private_key_counter;
}

// Takes an entry out of reach of public lookups while its present holders go on using it. It also
// gives a new entry its first key. An entry that is already private keeps the key it has.
void storeMakePrivateKey(StoreEntry *e)
{
    if (e->hash.key && EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    if (e->hash.key) {
        // The deletion is logged while the entry still carries its public key; after
        // storeHashDelete that key is gone. storeRelease skips its own SWAP_LOG_DEL for private
        // entries because this one has been written.
        if (e->swap_filen > -1)
            storeDirSwapLog(e, SWAP_LOG_DEL);
        storeHashDelete(e);
    }
    StoreKey newkey;
    // The id goes into the key, so two fetches of the same URL get different private keys. An
    // entry without a MemObject has no URL to use, and there the id alone tells the keys apart.
    if (e->mem_obj) {
        e->mem_obj->id = storeNextPrivateId();
        newkey = storeKeyPrivate(e->mem_obj->url, e->mem_obj->method, e->mem_obj->id);
    } else {
        newkey = storeKeyPrivate("JUNK", METHOD_NONE, storeNextPrivateId());
    }
    // Ids start again after INT_MAX, so an entry that had lived that long could still hold the
    // same key; two entries under one key would hide each other.
    assert(hash_lookup(store_table, newkey.bytes) == nullptr);
    EBIT_SET(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
}

// The vary marker: a small internal object at the plain public key of a URL
// whose replies vary, telling lookups to compute the vary mark.
static void storeCreateVaryMarker(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    request_t *request = mem->request;
    // The marker is created with one lock, which the storeUnlockObject at the end gives back.
    StoreEntry *pe = storeCreateEntry(mem->url, mem->log_url, request->flags, request->method);
    HttpReply *rep = pe->mem_obj->reply;
    httpReplyComposeHeaders(rep, 1, 0, HTTP_OK, "Internal marker object", "x-quarn-internal/vary", -1, -1,
                            curtime + 100000);
    // The joined Vary value is a String of its own and is released after the copy into the
    // marker's headers.
    String vary = httpHeaderJoinList(&mem->reply->header, HDR_VARY);
    if (strBuf(vary))
        httpHeaderAddStr(&rep->header, HDR_VARY, strBuf(vary));
    stringRelease(&vary);
    // storeCreateEntry takes only the flags and method, not the request, so the marker gets the
    // plain URL key and this call does not come back here to make a marker for the marker.
    storeSetPublicKey(pe);
    // Readers and the disk writer are held off until the whole reply has been written, so they see
    // it in one piece.
    storeDelaySending(pe);
    httpReplyWriteToEntry(rep, pe);
    storeResumeSending(pe);
    storeSetTimesFromReply(pe);
    // Completion has to come before the unlock: storeUnlockObject treats a last unlock of a
    // STORE_PENDING entry as an aborted fetch.
    storeComplete(pe);
    storeUnlockObject(pe);
}

// Makes an entry findable by later requests. It works out the key from the request, or from the
// URL if there is none, pushes out another entry under that key, and then moves this one over. An
// entry that is already public is left alone.
void storeSetPublicKey(StoreEntry *e)
{
    if (e->hash.key && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    MemObject *mem = e->mem_obj;
    assert(mem);
    // An entry marked for release must not become findable again, or new requests would take up an
    // object about to go.
    assert(!EBIT_TEST(e->flags, RELEASE_REQUEST));
    StoreKey newkey;
    if (mem->request) {
        request_t *request = mem->request;
        if (mem->vary_headers) {
            if (request->vary_headers && strcmp(request->vary_headers, mem->vary_headers) != 0) {
                // The request was looked up under another variant.
                xrelease(request->vary_headers);
                request->vary_headers = nullptr;
                // The plain URL key holds a marker made for the old variance. Releasing it frees
                // that key, whether the marker is destroyed or, if busy, turned private, so the
                // lookup further down misses and a new marker is created.
                StoreEntry *old = storeGet(storeKeyPublicForUrl(mem->url, mem->method));
                if (old)
                    storeRelease(old);
            }
            // The mark is computed from this reply when the request has none, either because it
            // never had one or because it was dropped just above. It becomes part of the key,
            // which keeps the variants apart.
            if (!request->vary_headers) {
                const char *vary = httpMakeVaryMark(request, mem->reply);
                if (vary)
                    request->vary_headers = xstrdup(vary);
            }
            if (!storeGet(storeKeyPublicForUrl(mem->url, mem->method)))
                storeCreateVaryMarker(e);
        } else if (request->vary_headers) {
            // The reply no longer varies. The mark left from the lookup is dropped so that the
            // object goes under the plain key.
            xrelease(request->vary_headers);
            request->vary_headers = nullptr;
        }
        newkey = storeKeyPublicForRequest(request);
    } else {
        newkey = storeKeyPublicForUrl(mem->url, mem->method);
    }
    StoreEntry *e2 = storeGet(newkey);
    // The newer object wins. The old one is made private first, since a locked entry outlives
    // storeRelease and must not keep the key that is needed here.
    if (e2 && e2 != e) {
        debug(20, 3, "storeSetPublicKey: Making old '%s' private.\n", storeMemObjectLogUrl(mem));
        storeMakePrivateKey(e2);
        storeRelease(e2);
    }
    // The private key is taken out of the table before the insert, because both keys use the same
    // link and the same key_bytes.
    if (e->hash.key)
        storeHashDelete(e);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    storeHashInsert(e, newkey);
    // The counterpart of the SWAP_LOG_DEL in storeMakePrivateKey: a cache file is logged as soon
    // as its entry has a public key again.
    if (e->swap_filen > -1)
        storeDirSwapLog(e, SWAP_LOG_ADD);
}

// Returns a STORE_PENDING entry holding one lock for the caller. The caller appends data, ends
// with storeComplete or storeAbort, and gives the lock back through storeUnlockObject.
StoreEntry *storeCreateEntry(const char *url, const char *log_url, unsigned int flags, int method)
{
    debug(20, 3, "storeCreateEntry: '%s'\n", log_url ? log_url : storeUrlForLog(url));
    StoreEntry *e = new_StoreEntry(1, url, log_url);
    e->lock_count = 1; // the creator's lock
    e->mem_obj->method = method;
    // A key has to be set before the flags below, as storeReleaseRequest reads the current key and
    // may replace it.
    if (use_private_keys == 0 && (flags & REQ_HIERARCHICAL))
        storeSetPublicKey(e);
    else
        storeMakePrivateKey(e);
    if (flags & REQ_CACHABLE) {
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        EBIT_CLR(e->flags, RELEASE_REQUEST);
    } else {
        EBIT_CLR(e->flags, ENTRY_CACHABLE);
        // An uncachable object still serves its present readers; the mark makes the last unlock
        // release it.
        storeReleaseRequest(e);
    }
    e->store_status = STORE_PENDING;
    storeSetMemStatus(e, NOT_IN_MEMORY);
    e->swap_status = SWAPOUT_NONE;
    e->refcount = 0;
    e->lastref = curtime;
    e->timestamp = -1;
    e->ping_status = PING_NONE;
    EBIT_SET(e->flags, ENTRY_VALIDATED);
    return e;
}

// Tells the disk directory and the memory policy about a use. Both hooks of the policy are
// optional. The policy is called for an entry with a MemObject even if it was not added because it
// is not IN_MEMORY, so a policy has to cope with such a node.
void storeEntryReferenced(StoreEntry *e)
{
    if (e->swap_filen > -1)
        storeDirEntryReferenced(e);
    if (e->mem_obj && mem_policy && mem_policy->Referenced)
        mem_policy->Referenced(mem_policy, e, &e->mem_obj->repl);
}

void storeEntryDereferenced(StoreEntry *e)
{
    if (e->swap_filen > -1)
        storeDirEntryDereferenced(e);
    if (e->mem_obj && mem_policy && mem_policy->Dereferenced)
        mem_policy->Dereferenced(mem_policy, e, &e->mem_obj->repl);
}

// A held lock keeps storeRelease from freeing the entry; it only marks it then. Each lock also
// counts as a use and moves lastref to now.
void storeLockObject(StoreEntry *e)
{
    e->lock_count++;
    debug(20, 3, "storeLockObject: key '%s' count=%d\n", storeKeyToHex(storeEntryKey(e)), e->lock_count);
    e->lastref = curtime;
    storeEntryReferenced(e);
}

// Only data that still starts at offset 0 can serve a later request from its beginning. Once the
// front pages have been given up, inmem_lo is above 0 and the rest is not worth keeping.
int storeKeepInMemory(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    return mem != nullptr && mem->data.head != nullptr && mem->inmem_lo == 0;
}

// Returns the number of locks left. When that is 0 the entry's fate has been decided here:
// released, kept as a hot object, or reduced to its cache file. It may already be freed, so a
// caller must not touch it after a return of 0.
int storeUnlockObject(StoreEntry *e)
{
    // An unlock without its lock would wrap the 16-bit count and leave the
    // entry held for ever, or free it under another holder later.
    assert(e->lock_count > 0);
    e->lock_count--;
    debug(20, 3, "storeUnlockObject: key '%s' count=%d\n", storeKeyToHex(storeEntryKey(e)), e->lock_count);
    if (e->lock_count)
        return e->lock_count;
    if (e->store_status == STORE_PENDING) {
        // Nobody holds the fetch any more, so nobody can complete it: it
        // ends here as aborted, or it would stay busy, and in the table,
        // for ever.
        EBIT_SET(e->flags, RELEASE_REQUEST);
        EBIT_SET(e->flags, ENTRY_ABORTED);
        e->store_status = STORE_OK;
        if (e->mem_obj)
            e->mem_obj->object_sz = e->mem_obj->inmem_hi;
    }
    assert(storePendingNClients(e) == 0);
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        storeRelease(e);
    } else if (storeKeepInMemory(e)) {
        // The object becomes hot and the memory policy may now give it up. The request belonged to
        // the fetch and is dropped, so that an idle object does not hold on to it.
        storeEntryDereferenced(e);
        storeSetMemStatus(e, IN_MEMORY);
        requestLinkDrop(e->mem_obj->request);
        e->mem_obj->request = nullptr;
    } else {
        // Without a MemObject, or with a finished cache file, the entry
        // lives on after losing its memory.
        const bool survives = e->mem_obj == nullptr || e->swap_status == SWAPOUT_DONE;
        // storePurgeMem releases an entry without a finished cache file, which may free it, so the
        // answer was worked out beforehand and the entry is touched again only if it survives.
        storePurgeMem(e);
        if (survives) {
            storeEntryDereferenced(e);
            if (EBIT_TEST(e->flags, KEY_PRIVATE))
                debug(20, 1, "WARNING: %s:%d: found KEY_PRIVATE\n", __FILE__, __LINE__);
        }
    }
    return 0;
}

// Gives up the memory copy. An entry whose cache file is not finished has nothing left to serve
// and is released, so the pointer may be invalid afterwards unless swap_status was SWAPOUT_DONE.
void storePurgeMem(StoreEntry *e)
{
    if (e->mem_obj == nullptr)
        return;
    debug(20, 3, "storePurgeMem: Freeing memory-copy of %s\n", storeKeyToHex(storeEntryKey(e)));
    // The status goes first: leaving IN_MEMORY needs the MemObject for its policy node and its
    // page count.
    storeSetMemStatus(e, NOT_IN_MEMORY);
    destroy_MemObject(e);
    if (e->swap_status != SWAPOUT_DONE)
        storeRelease(e);
}

// Marks an entry to be released once nobody uses it and hides it from public lookups. Nothing is
// freed here; storeUnlockObject does that on the last unlock.
void storeReleaseRequest(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return;
    debug(20, 3, "storeReleaseRequest: '%s'\n", storeKeyToHex(storeEntryKey(e)));
    EBIT_SET(e->flags, RELEASE_REQUEST);
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    storeMakePrivateKey(e);
}

void storeExpireNow(StoreEntry *e)
{
    debug(20, 3, "storeExpireNow: '%s'\n", storeKeyToHex(storeEntryKey(e)));
    e->expires = curtime;
}

// With the default of 300 seconds and curtime at 1000, the entry expires at 1300, and
// storeEntryValidToSend refuses it from that second on.
void storeMarkNegativeCached(StoreEntry *e)
{
    e->expires = curtime + StoreConfig.negative_ttl;
    EBIT_SET(e->flags, ENTRY_NEGCACHED);
}

// Says whether storeRelease must put off freeing the entry. A special entry counts as busy while
// it is public, so a first release only makes it private and a later one can free it.
int storeEntryBusy(const StoreEntry *e)
{
    if (e->lock_count)
        return 1;
    if (e->swap_status == SWAPOUT_WRITING)
        return 1;
    if (e->store_status == STORE_PENDING)
        return 1;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL) && !EBIT_TEST(e->flags, KEY_PRIVATE))
        return 1;
    return 0;
}

// Has three outcomes: a busy entry is only marked, one with a cache file is parked while
// directories rebuild, and the rest are freed at once. Callers must treat the pointer as gone in
// all three.
void storeRelease(StoreEntry *e)
{
    debug(20, 3, "storeRelease: Releasing: '%s'\n", storeKeyToHex(storeEntryKey(e)));
    if (storeEntryBusy(e)) {
        storeExpireNow(e);
        debug(20, 3, "storeRelease: Only setting RELEASE_REQUEST bit\n");
        storeReleaseRequest(e);
        return;
    }
    if (store_dirs_rebuilding > 0 && e->swap_filen > -1) {
        // The file goes when the rebuild is over and the late release
        // drops this lock.
        storeMakePrivateKey(e);
        // The memory need not wait for the rebuild, only the cache file does.
        if (e->mem_obj) {
            storeSetMemStatus(e, NOT_IN_MEMORY);
            destroy_MemObject(e);
        }
        // The lock makes the parked entry busy, so another storeRelease only marks it and cannot
        // free what the stack points to. RELEASE_REQUEST then sends the final unlock back into
        // this function, past this branch.
        e->lock_count++;
        EBIT_SET(e->flags, RELEASE_REQUEST);
        stackPush(&LateReleaseStack, e);
        return;
    }
    storeLog(STORE_LOG_RELEASE, e);
    if (e->swap_filen > -1) {
        storeIOUnlink(e);
        // Only a finished and validated file is subtracted from the directory's size; for the
        // others no subtraction is made here.
        if (e->swap_status == SWAPOUT_DONE && EBIT_TEST(e->flags, ENTRY_VALIDATED))
            storeDirUpdateSize(storeDir(e->swap_dirn), e->swap_file_sz, -1);
        // A private entry had its deletion logged when it lost its public key, so a second record
        // is not written.
        if (!EBIT_TEST(e->flags, KEY_PRIVATE))
            storeDirSwapLog(e, SWAP_LOG_DEL);
    }
    if (e->mem_obj) {
        storeSetMemStatus(e, NOT_IN_MEMORY);
        destroy_MemObject(e);
    }
    destroy_StoreEntry(e);
}

// Works off the parked entries ten at a time and hands control back to the event loop in between.
// With 25 entries it runs three times, for 10, 10 and 5, then finds the stack empty, logs the
// total and is not scheduled again.
void storeLateRelease(void *)
{
    if (store_dirs_rebuilding) {
        eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
        return;
    }
    for (int i = 0; i < 10; i++) {
        StoreEntry *e = static_cast<StoreEntry *>(stackPop(&LateReleaseStack));
        if (e == nullptr) {
            debug(20, 1, "storeLateRelease: released %d objects\n", n_late_released);
            return;
        }
        // This gives back the lock taken when the entry was parked; if it was the last one, the
        // release now goes through to the file.
        storeUnlockObject(e);
        n_late_released++;
    }
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 0.0, 1);
}

// ---------------------------------------------------------------------------
// Writing an object.

// The readers and the disk writer after an append.
static void storeAppended(StoreEntry *e)
{
    // While sending is delayed the data just gathers; storeResumeSending later makes these two
    // calls once for all of it.
    if (EBIT_TEST(e->flags, DELAY_SENDING))
        return;
    InvokeHandlers(e);
    storeSwapOut(e);
}

// Adds bytes at the end of an object still being fetched. A len of 0 adds nothing but still wakes
// the readers and the disk writer. Those readers may act on the entry, so callers should hold a
// lock across the call.
void storeAppend(StoreEntry *e, const char *bytes, int len)
{
    MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    assert(len >= 0);
    assert(e->store_status == STORE_PENDING);
    assert(mem->pipe == nullptr); // the pages end where a pipe begins
    if (len) {
        debug(20, 5, "storeAppend: appending %d bytes for '%s'\n", len, storeKeyToHex(storeEntryKey(e)));
        // Room is made before the pages are taken, so the limit is checked against the size to
        // come.
        storeGetMemSpace(len);
        memAppend(&mem->data, bytes, len);
        mem->inmem_hi += len;
    }
    storeAppended(e);
}

// First half of an append without a copy: the caller fills the room itself, then passes it to
// storeAppendRoom with the number of bytes written. The object's length does not change until
// then.
void storePrepareAppend(StoreEntry *e, int len, mem_room *room)
{
    MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    assert(len > 0);
    assert(e->store_status == STORE_PENDING);
    assert(mem->pipe == nullptr);
    storeGetMemSpace(len);
    memPrepareRoom(&mem->data, len, room);
}

void storeAppendRoom(StoreEntry *e, mem_room *room, int n)
{
    MemObject *mem = e->mem_obj;
    assert(n >= 0);
    // The room is handed back even when n is 0, so each prepared room gets its commit. Unlike
    // storeAppend, an empty append here wakes nobody.
    memCommitRoom(&mem->data, room, n);
    if (n == 0)
        return;
    debug(20, 5, "storeAppendRoom: appended %d bytes for '%s'\n", n, storeKeyToHex(storeEntryKey(e)));
    mem->inmem_hi += n;
    storeAppended(e);
}

// The bytes are in the pipe and not in memory pages, so only the length moves on; no space is
// asked for and no data is stored.
void storeAppendPiped(StoreEntry *e, int n)
{
    MemObject *mem = e->mem_obj;
    assert(n > 0 && mem->pipe);
    debug(20, 5, "storeAppendPiped: appended %d bytes for '%s'\n", n, storeKeyToHex(storeEntryKey(e)));
    mem->inmem_hi += n;
    storeAppended(e);
}

void storeAppendFormatV(StoreEntry *e, const char *format, va_list args)
{
    static char buf[4096];
    buf[0] = '\0';
    vsnprintf(buf, sizeof(buf), format, args);
    // The length is taken from the buffer because vsnprintf returns the untruncated one. Text of
    // 5000 characters is cut and 4095 are appended.
    storeAppend(e, buf, static_cast<int>(strlen(buf)));
}

void storeAppendFormat(StoreEntry *e, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    storeAppendFormatV(e, format, args);
    va_end(args);
}

// Compares the finished object with what its reply announced, so object_sz must be set first. With
// a header of 300 bytes, an expected body of 1000 and an object_sz of 1250, diff is 50: the object
// is 50 bytes too small and the answer is 0. Without an expected size any length is accepted.
int storeEntryValidLength(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    const HttpReply *reply = mem->reply;
    debug(20, 3, "storeEntryValidLength: Checking '%s'\n", storeKeyToHex(storeEntryKey(e)));
    const int64_t clen = httpReplyExpectedBodySize(mem->method, reply);
    if (clen < 0) {
        debug(20, 5, "storeEntryValidLength: Unspecified content length: %s\n", storeKeyToHex(storeEntryKey(e)));
        return 1;
    }
    const int64_t diff = reply->hdr_sz + clen - mem->object_sz;
    if (diff == 0)
        return 1;
    debug(20, 2, "storeEntryValidLength: %lld bytes too %s; '%s'\n", static_cast<long long>(llabs(diff)),
          diff < 0 ? "big" : "small", storeKeyToHex(storeEntryKey(e)));
    return 0;
}

// Ends a fetch normally. The final size and STORE_OK are set before anything else, because the
// length check, the disk writer and the readers all go by them.
void storeComplete(StoreEntry *e)
{
    debug(20, 3, "storeComplete: '%s'\n", storeKeyToHex(storeEntryKey(e)));
    if (e->store_status != STORE_PENDING) {
        // Only an aborted fetch gets here twice, and its readers are gone.
        assert(EBIT_TEST(e->flags, ENTRY_ABORTED));
        assert(storePendingNClients(e) == 0);
        return;
    }
    MemObject *mem = e->mem_obj;
    mem->object_sz = mem->inmem_hi;
    e->store_status = STORE_OK;
    assert(e->mem_status == NOT_IN_MEMORY);
    if (!storeEntryValidLength(e)) {
        // The bad-length mark is kept beside the release request so that storeCheckCachable can
        // report the real cause. Present readers still get the data.
        EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
        storeReleaseRequest(e);
    }
    if (mem->request)
        mem->request->hier.store_complete_stop = current_time;
    storeSwapOut(e);
    InvokeHandlers(e);
}

// Ends a fetch that failed. The state is settled first, then the readers are told, then the cache
// file is closed. Giving back the lock at the end may free the entry, so callers must hold their
// own if they go on using it.
void storeAbort(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    assert(e->store_status == STORE_PENDING);
    assert(mem != nullptr);
    debug(20, 6, "storeAbort: %s\n", storeKeyToHex(storeEntryKey(e)));
    storeLockObject(e); // readers called below may drop every other lock
    storeMarkNegativeCached(e);
    storeReleaseRequest(e);
    EBIT_SET(e->flags, ENTRY_ABORTED);
    storeSetMemStatus(e, NOT_IN_MEMORY);
    // Readers must find the object finished and flagged as aborted when they are called, with
    // object_sz telling how much did arrive.
    e->store_status = STORE_OK;
    mem->object_sz = mem->inmem_hi;
    if (mem->abort.callback) {
        // The callback goes through the event queue and so runs after this function has returned,
        // not in the middle of it. It is cleared at once, so it is queued only one time.
        eventAdd("mem->abort.callback", mem->abort.callback, mem->abort.data, 0.0, 0);
        mem->abort.callback = nullptr;
        mem->abort.data = nullptr;
    }
    InvokeHandlers(e);
    storeSwapOutFileClose(e);
    storeUnlockObject(e);
}

// Empties an entry so that a different reply can be written into it. It keeps its key, locks and
// readers. No cache file may be open and no pipe attached, as both would still refer to the old
// data.
void storeEntryReset(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3, "storeEntryReset: %s\n", storeMemObjectLogUrl(mem));
    assert(mem->swapout.sio == nullptr);
    assert(mem->pipe == nullptr);
    memPageListClean(&mem->data);
    mem->inmem_hi = mem->inmem_lo = 0;
    // What the disk writer took was the old data: the page it stopped at is
    // freed and the new data starts at 0 again.
    mem->swapout.queue_offset = 0;
    mem->swapout.memnode = nullptr;
    httpReplyFree(mem->reply);
    mem->reply = httpReplyNew();
    // The new data brings its own headers, which have to be parsed afresh.
    mem->reply_parsed_from_data = 0;
    e->expires = e->lastmod = e->timestamp = -1;
}

void storeDelaySending(StoreEntry *e)
{
    EBIT_SET(e->flags, DELAY_SENDING);
}

// Does nothing when sending was not delayed, so an extra call wakes nobody. The flag is cleared
// before the readers run, so that data they cause to be appended is passed on normally.
void storeResumeSending(StoreEntry *e)
{
    if (!EBIT_TEST(e->flags, DELAY_SENDING))
        return;
    EBIT_CLR(e->flags, DELAY_SENDING);
    InvokeHandlers(e);
    storeSwapOut(e);
}

// Fills an empty entry with a finished reply and completes it. Header and body are written while
// sending is delayed, so readers do not see the header alone.
void storeComposeReply(StoreEntry *e, HttpReply *rep, const char *body, size_t body_len)
{
    assert(e->mem_obj && e->mem_obj->inmem_hi == 0);
    const bool delayed = EBIT_TEST(e->flags, DELAY_SENDING);
    storeDelaySending(e);
    httpReplyWriteToEntry(rep, e);
    // This has to follow the write, which sets rep->hdr_sz; the length check in storeComplete
    // needs that value in the entry's reply.
    httpReplyAdopt(e->mem_obj->reply, rep);
    if (body_len)
        storeAppend(e, body, (int)body_len);
    // A caller that delays its readers itself resumes them.
    if (!delayed)
        storeResumeSending(e);
    storeComplete(e);
}

void storeSetTimesFromReply(StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    const HttpReply *reply = mem->reply;
    // The reply's age on arrival: the longer of what its Date and its Age
    // say (a Date ahead of our clock says nothing), plus what the fetch took.
    time_t age_value;
    const bool age_known = httpReplyAgeValue(reply, &age_value);
    const time_t apparent_age = reply->date >= 0 && reply->date < curtime ? curtime - reply->date : 0;
    const time_t request_time = mem->request_time > 0 && mem->request_time <= curtime ? mem->request_time : curtime;
    // Example: with curtime 10000, a Date of 9900, an Age of 250 and a request made at 9995, the
    // age is max(100, 250) + 5 = 255, so timestamp is 9745; a lifetime of 600 then gives an expiry
    // of 10345. The outer min keeps timestamp from going below 0 when a reply claims a huge age.
    const time_t age = std::min(std::max(apparent_age, age_value) + (curtime - request_time), curtime);
    e->timestamp = curtime - age;
    e->lastmod = reply->last_modified;
    // A reply that cannot tell its age is stale from the start.
    const time_t lifetime = age_known ? httpReplyFreshnessLifetime(reply) : 0;
    // A negative lifetime means the reply gives no expiry, and -1 records that. A lifetime of 0
    // puts the expiry at timestamp, which is never later than now.
    e->expires = lifetime >= 0 ? e->timestamp + lifetime : -1;
}

// There is one slot only, so the earlier callback must have been cleared, by
// storeClearAbortCallback or by storeAbort, before another is set.
void storeSetAbortCallback(StoreEntry *e, STABH *callback, void *data)
{
    MemObject *mem = e->mem_obj;
    assert(mem);
    assert(mem->abort.callback == nullptr);
    mem->abort.callback = callback;
    mem->abort.data = data;
}

// To be called once the fetch no longer wants to hear of an abort, and before its data goes away,
// since storeAbort would otherwise still queue the callback with it.
void storeClearAbortCallback(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    assert(mem);
    mem->abort.callback = nullptr;
    mem->abort.data = nullptr;
}

void storeEnsureMemObject(StoreEntry *e, const char *url, const char *log_url)
{
    if (e->mem_obj)
        return;
    e->mem_obj = new_MemObject(url, log_url);
}

// ---------------------------------------------------------------------------
// Queries.

static int storeTooSmall(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return 0;
    // A finished object is judged by its real size, headers included. The announced body length
    // below allows a refusal while the data is still coming in.
    if (e->store_status == STORE_OK && mem->object_sz < StoreConfig.minimum_object_size)
        return 1;
    if (mem->reply->content_length > -1 && mem->reply->content_length < StoreConfig.minimum_object_size)
        return 1;
    return 0;
}

// Returns 0 so that a caller can refuse and return in one statement.
static int storeRefuse(StoreEntry *e, const char *why, int *counter)
{
    debug(20, 2, "%s", why);
    (*counter)++;
    storeReleaseRequest(e);
    // storeReleaseRequest returns early when the release bit is already set, and some places set
    // that bit directly, so the flag is cleared here as well.
    EBIT_CLR(e->flags, ENTRY_CACHABLE);
    return 0;
}

// Decides whether an object may go to disk. A refusal changes the entry: it turns private and is
// released when unused. It is counted per call, so an object refused once as too big is counted
// under release_request if it is asked about again.
int storeCheckCachable(StoreEntry *e)
{
    StoreCheckCachableCounters &h = store_check_cachable_hist;
    const MemObject *mem = e->mem_obj;
    // This goes before the release test because storeComplete sets both marks, and the cause would
    // otherwise be lost in the counters. In the same way the release test goes before
    // ENTRY_CACHABLE, which a release request clears.
    if (e->store_status == STORE_OK && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH))
        return storeRefuse(e, "storeCheckCachable: NO: wrong content-length\n", &h.wrong_content_length);
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return storeRefuse(e, "storeCheckCachable: NO: release requested\n", &h.release_request);
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE))
        return storeRefuse(e, "storeCheckCachable: NO: not cachable\n", &h.not_entry_cachable);
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        // Still usable as a negative hit: not released.
        debug(20, 3, "storeCheckCachable: NO: negative cached\n");
        h.negative_cached++;
        return 0;
    }
    // The announced length refuses an object early; inmem_hi, which includes the headers, catches
    // one that announced nothing or grew past the limit.
    if ((mem->reply->content_length > 0 && mem->reply->content_length > StoreConfig.maximum_object_size) ||
        mem->inmem_hi > StoreConfig.maximum_object_size)
        return storeRefuse(e, "storeCheckCachable: NO: too big\n", &h.too_big);
    if (storeTooSmall(e))
        return storeRefuse(e, "storeCheckCachable: NO: too small\n", &h.too_small);
    if (EBIT_TEST(e->flags, KEY_PRIVATE))
        return storeRefuse(e, "storeCheckCachable: NO: private key\n", &h.private_key);
    // A swap-out that has begun is not stopped for want of descriptors: the two limits below apply
    // only before it starts, and yes_default counts only those cases too.
    if (e->swap_status != SWAPOUT_NONE)
        return 1;
    if (StoreConfig.max_open_disk_fds && store_open_disk_fd > StoreConfig.max_open_disk_fds)
        return storeRefuse(e, "storeCheckCachable: NO: too many disk files open\n", &h.too_many_open_files);
    if (fdUnusedCount() < reserved_fd)
        return storeRefuse(e, "storeCheckCachable: NO: too many FD's open\n", &h.too_many_open_fds);
    h.yes_default++;
    return 1;
}

void storeCheckCachableStats(Packer *p)
{
    const StoreCheckCachableCounters &h = store_check_cachable_hist;
    packerAppendf(p, "Category\t Count\n");
    packerAppendf(p, "no.not_entry_cachable\t%d\n", h.not_entry_cachable);
    packerAppendf(p, "no.release_request\t%d\n", h.release_request);
    packerAppendf(p, "no.wrong_content_length\t%d\n", h.wrong_content_length);
    packerAppendf(p, "no.negative_cached\t%d\n", h.negative_cached);
    packerAppendf(p, "no.too_big\t%d\n", h.too_big);
    packerAppendf(p, "no.too_small\t%d\n", h.too_small);
    packerAppendf(p, "no.private_key\t%d\n", h.private_key);
    packerAppendf(p, "no.too_many_open_files\t%d\n", h.too_many_open_files);
    packerAppendf(p, "no.too_many_open_fds\t%d\n", h.too_many_open_fds);
    packerAppendf(p, "yes.default\t%d\n", h.yes_default);
}

// A negative entry is refused from the very second it expires. Ordinary expiry is not looked at
// here.
int storeEntryValidToSend(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, RELEASE_REQUEST))
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED) && e->expires <= curtime)
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        return 0;
    return 1;
}

int64_t storeObjectLength(const StoreEntry *e)
{
    return e->mem_obj->object_sz;
}

// object_sz covers the headers too: 1250 with a header of 300 leaves a body of 950. It is
// meaningful only once the object is finished.
int64_t storeBodyLength(const StoreEntry *e)
{
    return e->mem_obj->object_sz - e->mem_obj->reply->hdr_sz;
}

// The URL is kept in the MemObject, so an entry known only from its cache file has none to give;
// the bracketed texts let callers print the result without a test.
const char *storeEntryUrl(const StoreEntry *e)
{
    if (e == nullptr)
        return "[null_entry]";
    if (e->mem_obj == nullptr)
        return "[null_mem_obj]";
    return e->mem_obj->url;
}

// Cuts login details out of a URL. If u:p@h/x follows the scheme, host points at u, the authority
// ends before the slash, and the output is the scheme followed by h/x. The result is either the
// argument itself or a static buffer that the next call overwrites, so it must be copied to be
// kept.
const char *storeUrlForLog(const char *url)
{
    static char buf[4096];
    const char *scheme_end = strstr(url, "://");
    const char *host = scheme_end ? scheme_end + 3 : url;
    const size_t authority_len = strcspn(host, "/?#");
    // The last '@': a password may hold one.
    const char *at = static_cast<const char *>(memrchr(host, '@', authority_len));
    // A cache-manager URL carries its password after an '@' in the path.
    const char *mgr_at = nullptr;
    // 15 is the length of that prefix. The search starts after the authority, so an '@' in front
    // of the host is not taken for this one.
    if (strncasecmp(url, "cache_object://", 15) == 0)
        mgr_at = strchr(host + authority_len, '@');
    if (at == nullptr && mgr_at == nullptr)
        return url;
    const char *rest = at ? at + 1 : host;
    // The second piece ends before the '@' in the path if there is one, otherwise at the end of
    // the URL.
    const int rest_len = static_cast<int>(mgr_at ? mgr_at - rest : static_cast<ptrdiff_t>(strlen(rest)));
    snprintf(buf, sizeof(buf), "%.*s%.*s", static_cast<int>(host - url), url, rest_len, rest);
    return buf;
}

const char *storeMemObjectLogUrl(const MemObject *mem)
{
    return mem->log_url ? mem->log_url : storeUrlForLog(mem->url);
}

const char *storeEntryLogUrl(const StoreEntry *e)
{
    if (e == nullptr || e->mem_obj == nullptr)
        return storeEntryUrl(e);
    return storeMemObjectLogUrl(e->mem_obj);
}

// Keeps the policy, the hot page total and the object count in step with mem_status, so the field
// must not be set directly elsewhere. ENTRY_SPECIAL must not change while an entry is IN_MEMORY,
// or its policy Add and Remove would not match.
void storeSetMemStatus(StoreEntry *e, int new_status)
{
    MemObject *mem = e->mem_obj;
    // Comes before the assert, so an entry without a MemObject may be set to the status it already
    // has.
    if (new_status == static_cast<int>(e->mem_status))
        return;
    assert(mem != nullptr);
    if (new_status == IN_MEMORY) {
        assert(mem->inmem_lo == 0);
        if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
            debug(20, 4, "storeSetMemStatus: not inserting special %s into policy\n", storeMemObjectLogUrl(mem));
        } else {
            mem_policy->Add(mem_policy, e, &mem->repl);
            // A hot object is whole and complete: its pages stay as they are
            // until it leaves memory.
            mem->hot_pages = memPageCount(&mem->data);
            store_hot_pages += mem->hot_pages;
        }
        hot_object_count++;
    } else {
        if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
            debug(20, 4, "storeSetMemStatus: special entry %s\n", storeMemObjectLogUrl(mem));
        else
            mem_policy->Remove(mem_policy, e, &mem->repl);
        // The number remembered on entry is subtracted, not a fresh count, so the total returns
        // exactly to where it was.
        store_hot_pages -= mem->hot_pages;
        mem->hot_pages = 0;
        hot_object_count--;
    }
    e->mem_status = new_status;
}

const char *storeEntryFlags(const StoreEntry *e)
{
    // clang-format off
    static const char *const names[] = {"SPECIAL", "REVALIDATE", "DELAY_SENDING", "RELEASE_REQUEST",
                                        "REFRESH_REQUEST", "CACHABLE", "DISPATCHED", "PRIVATE",
                                        "FWD_HDR_WAIT", "NEGCACHED", "VALIDATED", "BAD_LENGTH", "ABORTED"};
    // clang-format on
    static char buf[256];
    // Bit numbers index the names, so a new flag needs its name at the matching position. All 13
    // names with their commas take 144 characters, which fits the buffer. It is static: the next
    // call overwrites the result.
    buf[0] = '\0';
    for (int bit = 0; bit <= ENTRY_ABORTED; bit++) {
        if (!EBIT_TEST(e->flags, bit))
            continue;
        if (buf[0])
            strcat(buf, ",");
        strcat(buf, names[bit]);
    }
    return buf;
}

void storeEntryDebugDump(const StoreEntry *e, int l)
{
    debug(20, l, "StoreEntry @: %p\n", static_cast<const void *>(e));
    // storeEntryKey asserts that there is a key, so an entry outside the table is tested first and
    // can still be dumped.
    debug(20, l, "StoreEntry->key: %s\n", e->hash.key ? storeKeyToHex(storeEntryKey(e)) : "NULL");
    debug(20, l, "StoreEntry->next: %p\n", static_cast<void *>(e->hash.next));
    debug(20, l, "StoreEntry->mem_obj: %p\n", static_cast<void *>(e->mem_obj));
    debug(20, l, "StoreEntry->timestamp: %lld\n", static_cast<long long>(e->timestamp));
    debug(20, l, "StoreEntry->lastref: %lld\n", static_cast<long long>(e->lastref));
    debug(20, l, "StoreEntry->expires: %lld\n", static_cast<long long>(e->expires));
    debug(20, l, "StoreEntry->lastmod: %lld\n", static_cast<long long>(e->lastmod));
    debug(20, l, "StoreEntry->swap_file_sz: %lld\n", static_cast<long long>(e->swap_file_sz));
    debug(20, l, "StoreEntry->refcount: %d\n", e->refcount);
    debug(20, l, "StoreEntry->flags: %s\n", storeEntryFlags(e));
    debug(20, l, "StoreEntry->swap_dirn: %d\n", static_cast<int>(e->swap_dirn));
    debug(20, l, "StoreEntry->swap_filen: %d\n", static_cast<int>(e->swap_filen));
    debug(20, l, "StoreEntry->lock_count: %d\n", static_cast<int>(e->lock_count));
    debug(20, l, "StoreEntry->mem_status: %d\n", static_cast<int>(e->mem_status));
    debug(20, l, "StoreEntry->ping_status: %d\n", static_cast<int>(e->ping_status));
    debug(20, l, "StoreEntry->store_status: %d\n", static_cast<int>(e->store_status));
    debug(20, l, "StoreEntry->swap_status: %d\n", static_cast<int>(e->swap_status));
}

// ---------------------------------------------------------------------------
// Memory limit, quick abort, maintenance and start-up.

void storeGetMemSpace(int size)
{
    // A walk that could not get below the limit (what is left is objects in
    // flight, or locked) is not tried again within the same second. One that
    // could is tried on every append over the limit: when walks ran at most
    // once a second, the hot objects completed in between piled up past the
    // limit, by whatever a second of fetches brings (40 MB of pages over a
    // 16 MB cache_mem in a burst of misses of 1-4 MB objects).
    static time_t last_futile = -1;
    // Rounds up, and counts one page more than needed when size is an exact multiple of the page
    // size.
    const int pages_needed = (size / SM_PAGE_SIZE) + 1;
    if (memInUse(MEM_MEM_NODE) + pages_needed < store_page_limit)
        return;
    if (curtime == last_futile)
        return;
    debug(20, 2, "storeGetMemSpace: Starting, need %d pages\n", pages_needed);
    RemovalPurgeWalker *walker = mem_policy->PurgeInit(mem_policy, 100000);
    int released = 0;
    // The policy picks the victims one by one and the walk stops as soon as the new data fits.
    // Purging an object that has a finished cache file costs only its memory copy; others are lost
    // altogether.
    while (StoreEntry *e = walker->Next(walker)) {
        storePurgeMem(e);
        released++;
        if (memInUse(MEM_MEM_NODE) + pages_needed < store_page_limit)
            break;
    }
    walker->Done(walker);
    if (memInUse(MEM_MEM_NODE) + pages_needed >= store_page_limit)
        last_futile = curtime;
    debug(20, 3, "storeGetMemSpace stats:\n");
    debug(20, 3, "  %6d HOT objects\n", hot_object_count);
    debug(20, 3, "  %6d were released\n", released);
}

// Returns 1 to abort a fetch and 0 to let it run on. The order of the tests matters: uncachable
// and private objects go first, since nobody else could use the result, and a negative
// quick_abort_min then turns the size rules off.
int CheckQuickAbort2(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    assert(mem);
    debug(20, 3, "CheckQuickAbort2: entry=%p, mem=%p\n", static_cast<void *>(e), static_cast<void *>(mem));
    if (mem->request && !(mem->request->flags & REQ_CACHABLE)) {
        debug(20, 3, "CheckQuickAbort2: YES !mem->request->flags.cachable\n");
        return 1;
    }
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(20, 3, "CheckQuickAbort2: YES KEY_PRIVATE\n");
        return 1;
    }
    // With an unknown length of -1 and a header of 300 bytes, expectlen is 299, so such a fetch is
    // aborted as soon as the header has arrived whole.
    const int64_t expectlen = static_cast<int64_t>(mem->reply->content_length) + mem->reply->hdr_sz;
    const int64_t curlen = mem->inmem_hi;
    // Limits are KB; one beyond what 64-bit bytes hold means no limit.
    auto kbToBytes = [](int64_t kb) { return kb > INT64_MAX / 1024 ? INT64_MAX : kb * 1024; };
    const int64_t minlen = kbToBytes(StoreConfig.quick_abort_min);
    const int64_t maxlen = kbToBytes(StoreConfig.quick_abort_max);
    debug(20, 3, "CheckQuickAbort2: expectlen = %lld\n", static_cast<long long>(expectlen));
    if (minlen < 0) {
        debug(20, 3, "CheckQuickAbort2: NO disabled\n");
        return 0;
    }
    if (curlen > expectlen) {
        debug(20, 3, "CheckQuickAbort2: YES bad content length\n");
        return 1;
    }
    // With the default of 16 KB, a fetch with 10300 bytes left to go is under 16384 and is allowed
    // to finish.
    if ((expectlen - curlen) < minlen) {
        debug(20, 3, "CheckQuickAbort2: NO only little more left\n");
        return 0;
    }
    if ((expectlen - curlen) > maxlen) {
        debug(20, 3, "CheckQuickAbort2: YES too much left to go\n");
        return 1;
    }
    // Below 100 bytes the division by 100 would give 0 and the next test would divide by it.
    if (expectlen < 100) {
        debug(20, 3, "CheckQuickAbort2: NO avoid FPE\n");
        return 0;
    }
    // Example with quick_abort_max raised to 1024: of 2000000 bytes 1920000 have arrived, and
    // 1920000 / 20000 = 96 is more than 95, so the fetch goes on. At exactly 95 it is aborted.
    if ((curlen / (expectlen / 100)) > StoreConfig.quick_abort_pct) {
        debug(20, 3, "CheckQuickAbort2: NO past point of no return\n");
        return 0;
    }
    debug(20, 3, "CheckQuickAbort2: YES default, returning 1\n");
    return 1;
}

// Aborts an unfinished fetch that no reader waits for, unless CheckQuickAbort2 finds it worth
// finishing. The abort may free the entry, so the caller must not use it afterwards without a lock
// of its own.
void storeCheckQuickAbort(StoreEntry *e)
{
    if (e == nullptr)
        return;
    if (storePendingNClients(e) > 0)
        return;
    if (e->store_status != STORE_PENDING)
        return;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    if (CheckQuickAbort2(e) == 0)
        return;
    statCounter.aborted_requests++;
    storeAbort(e);
}

void MaintainSwapSpace(void *)
{
    static time_t last_warn_time = 0;
    storeDirMaintainAll();
    const int64_t max_kb = storeDirMaxSwapSizeKB();
    // Checked after the maintenance pass, so the warning tells of space that pass did not get
    // back. It is repeated only after more than 10 seconds.
    if (store_swap_size > max_kb && curtime - last_warn_time > 10) {
        debug(20, 0, "WARNING: Disk space over limit: %ld KB > %ld KB\n", static_cast<long>(store_swap_size),
              static_cast<long>(max_kb));
        last_warn_time = curtime;
    }
    // Each run schedules the next, a second later. One start is enough; a second one would set up
    // a second chain.
    eventAdd("MaintainSwapSpace", MaintainSwapSpace, nullptr, 1.0, 1);
}

void storeComputeLimits(void)
{
    // Whole pages only: with 8 MB and pages of 4096 bytes this would be 2048.
    store_page_limit = StoreConfig.cache_mem / SM_PAGE_SIZE;
}

static int storeComputeHashSize(void)
{
    const int64_t max_kb = storeDirMaxSwapSizeKB();
    // Zero or negative settings fall back to the defaults, which also keeps the divisions below
    // from dividing by zero.
    const int64_t avg = StoreConfig.store_avg_object_size > 0 ? StoreConfig.store_avg_object_size : 13;
    const int64_t per_bucket = StoreConfig.store_objects_per_bucket > 0 ? StoreConfig.store_objects_per_bucket : 20;
    const int64_t estimate = max_kb / avg;
    const int64_t target = estimate / per_bucket;
    int64_t buckets = 8192;
    // Doubles from 8192, which is also the minimum. For 104857600 KB of disk the estimate is
    // 8065969 objects and the target 403298 buckets, so the table gets 524288.
    while (buckets < target)
        buckets <<= 1;
    debug(20, 1, "Swap maxSize %lu KB, estimated %ld objects\n", static_cast<unsigned long>(max_kb),
          static_cast<long>(estimate));
    debug(20, 1, "Target number of buckets: %ld\n", static_cast<long>(target));
    debug(20, 1, "Using %d Store buckets\n", static_cast<int>(buckets));
    debug(20, 1, "Max Mem  size: %lu KB\n", static_cast<unsigned long>(StoreConfig.cache_mem >> 10));
    debug(20, 1, "Max Swap size: %lu KB\n", static_cast<unsigned long>(max_kb));
    return static_cast<int>(buckets);
}

// Optional: storeStartup calls setup only if one has been put in before it runs.
StoreDigestHooks storeDigestHooks = {nullptr, nullptr};

// The order matters. The table is sized from the cache directories' limits, so these must be
// configured already. The table and memory policy must exist before the directories start and the
// rebuild brings in entries, and the late-release stack before anything can be parked on it.
void storeStartup(void)
{
    store_table = hash_new_table(storeKeyCompare, storeComputeHashSize(), storeKeyBucket);
    storeComputeLimits();
    mem_policy = storeCreateRemovalPolicy(Config.memory_replacement_policy);
    if (storeDigestHooks.setup)
        storeDigestHooks.setup();
    storeLogFileOpen();
    stackInit(&LateReleaseStack);
    // The first run is a second away, after the rebuild has been started below; it then keeps
    // waiting until no directory is rebuilding.
    eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
    storeDirStartup();
    storeRebuildStart();
    cachemgrRegister("store_check_cachable_stats", "storeCheckCachable() Stats", storeCheckCachableStats, 0, 1);
    storeDirRegisterReports();
}

// Frees the whole table at exit, whatever locks are held. It goes round storeRelease on purpose:
// that would refuse busy entries and delete cache files which have to outlast the process.
void storeFreeMemory(void)
{
    if (!store_table)
        return;
    hash_first(store_table);
    StoreEntry *e;
    while ((e = reinterpret_cast<StoreEntry *>(hash_next_link(store_table)))) {
        if (e->mem_obj) {
            storeSetMemStatus(e, NOT_IN_MEMORY);
            while (e->mem_obj->clients.head) {
                // Readers of a process going away: drop them without callbacks.
                store_client *sc = static_cast<store_client *>(e->mem_obj->clients.head->data);
                dlinkUnlink(&sc->node, &e->mem_obj->clients);
            }
            e->mem_obj->swapout.sio = nullptr;
            destroy_MemObject(e);
        }
        // This unlinks the entry from the table being walked, so the walk must not need an entry
        // it has already handed out.
        destroy_StoreEntry(e);
    }
    hashFreeMemory(store_table);
    store_table = nullptr;
    // Only the stack itself is cleaned: the parked entries were still in the table and went with
    // the loop above.
    stackClean(&LateReleaseStack);
    // The policy goes after the entries because storeSetMemStatus takes each hot object out of it.
    if (mem_policy)
        mem_policy->Free(mem_policy);
    mem_policy = nullptr;
}

// ---------------------------------------------------------------------------
// The StoreEntry form of the Packer.

static void storeEntryPackerAppend(void *handle, const char *bytes, int len)
{
    storeAppend(static_cast<StoreEntry *>(handle), bytes, len);
}

static void storeEntryPackerVprintf(void *handle, const char *format, va_list args)
{
    storeAppendFormatV(static_cast<StoreEntry *>(handle), format, args);
}

// From here on, what is packed into p is appended to the entry. The entry is not locked, so the
// caller must keep it alive until packerRelease.
void packerToStoreEntryInit(Packer *p, StoreEntry *e)
{
    assert(p && e);
    p->append = storeEntryPackerAppend;
    p->packer_vprintf = storeEntryPackerVprintf;
    p->real_handle = e;
}

// The append function serves as the type tag: only a Packer set up above carries this one, and for
// others the handle is not an entry and null is returned.
StoreEntry *packerStoreEntry(const Packer *p)
{
    return p->append == storeEntryPackerAppend ? static_cast<StoreEntry *>(p->real_handle) : nullptr;
}

void httpReplyWriteToEntry(HttpReply *rep, StoreEntry *e)
{
    Packer p;
    assert(rep && e && e->mem_obj);
    const int64_t start = e->mem_obj->inmem_hi;
    packerToStoreEntryInit(&p, e);
    httpReplyPackTo(rep, &p);
    packerRelease(&p);
    // The header size is what the packing added less the body. If it took inmem_hi from 0 to 1300
    // with a body of 1000, hdr_sz is 300. Starting from the old inmem_hi keeps this right for an
    // entry that already held data.
    rep->hdr_sz = static_cast<int>(e->mem_obj->inmem_hi - start - rep->body.mb.size);
}

void requestWriteToEntry(const request_t *req, StoreEntry *e)
{
    Packer p;
    assert(req && e);
    packerToStoreEntryInit(&p, e);
    requestPackTo(req, &p);
    packerRelease(&p);
}
