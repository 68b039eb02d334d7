// Store entries and the store table: the entry record and its states, the
// lock and release rules, appending, completion and abort of objects being
// fetched, the memory page limit, the cachability and quick-abort decisions
// and the store's start-up and periodic maintenance.
#ifndef QUARN_STORE_H
#define QUARN_STORE_H

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "hash.h"
#include "MemObject.h"
#include "mem.h"
#include "store_key_md5.h"

struct HttpReply;
struct Packer;
struct request_t;

#ifndef EBIT_SET
#define EBIT_SET(flag, bit) ((void)((flag) |= ((1L << (bit)))))
#define EBIT_CLR(flag, bit) ((void)((flag) &= ~((1L << (bit)))))
#define EBIT_TEST(flag, bit) ((flag) & ((1L << (bit))))
#endif

// StoreEntry flag bits.
enum StoreEntryFlag {
    ENTRY_SPECIAL, // internal object: not in the memory policy, never swapped out
    ENTRY_REVALIDATE,
    DELAY_SENDING,   // appends stored without waking readers or swap-out
    RELEASE_REQUEST, // destroy at the last unlock
    REFRESH_REQUEST,
    ENTRY_CACHABLE,
    ENTRY_DISPATCHED,
    KEY_PRIVATE,
    ENTRY_FWD_HDR_WAIT, // readers wait until forwarding clears it
    ENTRY_NEGCACHED,
    ENTRY_VALIDATED,
    ENTRY_BAD_LENGTH,
    ENTRY_ABORTED
};

enum MemStatus { NOT_IN_MEMORY, IN_MEMORY };
enum PingStatus { PING_NONE, PING_WAITING, PING_DONE };
enum StoreStatus { STORE_OK, STORE_PENDING };
enum SwapStatus { SWAPOUT_NONE, SWAPOUT_WRITING, SWAPOUT_DONE };

extern const char *memStatusStr[];
extern const char *pingStatusStr[];
extern const char *storeStatusStr[];
extern const char *swapStatusStr[];

// One cached or in-flight object (pool "StoreEntry"). Lives while locked;
// the last storeUnlockObject destroys it, keeps it hot in memory or leaves
// it on disk only (see storeUnlockObject). Times are 64-bit.
struct StoreEntry {
    hash_link_t hash;       // key (points at key_bytes, NULL when not in the table), next
    MemObject *mem_obj;     // in-memory part or NULL
    RemovalPolicyNode repl; // place in its cache_dir's removal policy
    time_t timestamp;       // when the origin served it; -1 unknown
    time_t lastref;         // last lock
    time_t expires;         // -1 unknown
    time_t lastmod;         // -1 unknown
    int64_t swap_file_sz;   // cache file size, metadata included
    uint16_t refcount;      // readers ever attached
    uint16_t flags;         // StoreEntryFlag bits
    int swap_filen : 25;    // -1: no cache file
    int swap_dirn : 7;      // -1: none
    unsigned int lock_count : 16;
    unsigned int mem_status : 3;
    unsigned int ping_status : 3;
    unsigned int store_status : 3;
    unsigned int swap_status : 3;
    // The key lives in the entry: a cache of millions of objects pays no
    // allocation per key.
    cache_key key_bytes[MD5_DIGEST_CHARS];
};
MEM_TYPE_RECORD(StoreEntry, MEM_STOREENTRY);

// The settings this module reads, named as their directives.
// storeConfigure copies them from Config after every read (the
// configuration runs it, src/wiring); the built-in defaults hold until the
// first read.
// Sizes in bytes, times in seconds, quick_abort_min/max in KB as configured.
struct StoreSettings {
    int64_t cache_mem;                     // 8 MB
    int64_t maximum_object_size;           // 4096 KB
    int64_t minimum_object_size;           // 0
    int64_t maximum_object_size_in_memory; // 8 KB
    int max_open_disk_fds;                 // 0: no limit
    int negative_ttl;                      // 5 minutes
    int64_t quick_abort_min;               // 16 (KB), -1 disables
    int64_t quick_abort_max;               // 16 (KB)
    int quick_abort_pct;                   // 95
    int64_t store_avg_object_size;         // 13 (KB)
    int store_objects_per_bucket;          // 20
};
extern StoreSettings StoreConfig;
// Back to the built-in defaults above.
void storeSettingsDefaults(void);
// Takes the settings above from Config, then storeComputeLimits.
void storeConfigure(void);

// Module state.
extern hash_table_t *store_table;
extern int use_private_keys;     // 1 at start; ICP may clear it
extern int64_t store_page_limit; // cache_mem / 4096
extern int hot_object_count;     // entries IN_MEMORY
// Pages of the IN_MEMORY entries, which the memory limit may purge once
// idle (all but the special ones): what is in use beyond them belongs to
// objects still being fetched, or to writes still sending purged pages.
extern int64_t store_hot_pages;

// The ten cachability counters, in the order of the report.
struct StoreCheckCachableCounters {
    int not_entry_cachable;
    int release_request;
    int wrong_content_length;
    int negative_cached;
    int too_big;
    int too_small;
    int private_key;
    int too_many_open_files;
    int too_many_open_fds;
    int yes_default;
};
extern StoreCheckCachableCounters store_check_cachable_hist;

// A bare entry (with a MemObject for url when mem_obj_flag), times -1, no
// file, not in the table; the rebuild restores entries through it.
StoreEntry *new_StoreEntry(int mem_obj_flag, const char *url, const char *log_url);
// Files e under key (e has no key yet).
void storeHashInsert(StoreEntry *e, StoreKey key);

// Lookup. Each returns the entry or NULL; nothing is locked.
StoreEntry *storeGet(StoreKey key);
// The key an entry is filed under; the entry must be in the table.
StoreKey storeEntryKey(const StoreEntry *e);
StoreEntry *storeFindPublicByUrl(const char *url, int method);
StoreEntry *storeFindPublicByRequestMethod(request_t *request, int method);
// HEAD falls back to the GET entry.
StoreEntry *storeFindPublicByRequest(request_t *request);

// A new pending entry with a MemObject, locked once for the caller.
// request_flags: the request's REQ_* bits; REQ_CACHABLE and
// REQ_HIERARCHICAL are read.
StoreEntry *storeCreateEntry(const char *url, const char *log_url, unsigned int request_flags, int method);
void storeLockObject(StoreEntry *e);
// Drops one lock; returns the locks left. At 0 the entry may be destroyed:
// the caller must not touch it afterwards.
int storeUnlockObject(StoreEntry *e);
// Destroys an idle entry now; a busy one is only marked RELEASE_REQUEST.
void storeRelease(StoreEntry *e);
void storeReleaseRequest(StoreEntry *e);
void storeExpireNow(StoreEntry *e);
void storeMarkNegativeCached(StoreEntry *e);
// Drops the MemObject; an entry without a finished cache file goes too.
void storePurgeMem(StoreEntry *e);
void storeMakePrivateKey(StoreEntry *e);
void storeSetPublicKey(StoreEntry *e);

// Writing. The entry must be STORE_PENDING. Readers may run before return.
void storeAppend(StoreEntry *e, const char *bytes, int len);
// Room for len more bytes in e's pages (see memPrepareRoom), for a read
// that puts them there itself; storeAppendRoom must follow at once.
void storePrepareAppend(StoreEntry *e, int len, mem_room *room);
// storeAppend of the first n bytes (n may be 0) that a read put into room.
void storeAppendRoom(StoreEntry *e, mem_room *room, int n);
// storeAppend of n bytes (> 0) put into the entry's pipe (store_pipe.h)
// rather than its pages.
void storeAppendPiped(StoreEntry *e, int n);
void storeAppendFormat(StoreEntry *e, const char *format, ...) __attribute__((format(printf, 2, 3)));
void storeAppendFormatV(StoreEntry *e, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void storeComplete(StoreEntry *e);
void storeAbort(StoreEntry *e);
void storeEntryReset(StoreEntry *e);
void storeDelaySending(StoreEntry *e);
void storeResumeSending(StoreEntry *e);
// Every reply the server composes itself (error pages, PURGE and TRACE
// answers, redirects, the manager's 401, internal 404s) goes into its entry
// here: rep becomes e's reply (rep itself is freed), its head and the
// body_len bytes of body are written, and e, which must hold nothing yet,
// is completed. Readers see the reply only once it is whole: one woken by
// the first piece would take a head cut short for the whole of it and send
// it unbuilt. The readers may run before this returns.
void storeComposeReply(StoreEntry *e, HttpReply *rep, const char *body, size_t body_len);
// timestamp: now less the reply's age on arrival (Date, Age and the fetch
// time of mem_obj->request_time), so that now - timestamp is its age at any
// later time; expires: timestamp plus the lifetime the reply states (-1
// when it states none; timestamp itself when its Age is malformed);
// lastmod: its Last-Modified.
void storeSetTimesFromReply(StoreEntry *e);
// Exactly one abort callback at a time. It runs as a zero-delay event
// (skipped when data has become invalid) when the fetch is aborted.
void storeSetAbortCallback(StoreEntry *e, STABH *callback, void *data);
void storeClearAbortCallback(StoreEntry *e);
void storeEnsureMemObject(StoreEntry *e, const char *url, const char *log_url);

// Queries.
int storeCheckCachable(StoreEntry *e);
int storeEntryValidToSend(StoreEntry *e);
int storeEntryValidLength(const StoreEntry *e);
int storeEntryBusy(const StoreEntry *e);
int64_t storeObjectLength(const StoreEntry *e);
int64_t storeBodyLength(const StoreEntry *e);
const char *storeEntryUrl(const StoreEntry *e);
// URLs for the debug log: the text without the user and password of its
// authority (static buffer, valid until the next call), and an entry's
// log URL, or its URL so cleaned when it has none.
const char *storeUrlForLog(const char *url);
const char *storeMemObjectLogUrl(const MemObject *mem);
// storeEntryUrl for log lines: the entry's log URL, or placeholders.
const char *storeEntryLogUrl(const StoreEntry *e);
void storeSetMemStatus(StoreEntry *e, int status);
void storeEntryDebugDump(const StoreEntry *e, int level);
// storeKeepInMemory: the whole object is in memory pages.
int storeKeepInMemory(const StoreEntry *e);
const char *storeEntryFlags(const StoreEntry *e);

// The local digest lives in a higher layer (either may be NULL): setup
// runs once inside storeStartup,
// onStoreReady once the validation that follows the rebuild is complete.
struct StoreDigestHooks {
    void (*setup)(void);
    void (*onStoreReady)(void);
};
extern StoreDigestHooks storeDigestHooks;

// Module.
void storeStartup(void);
void storeComputeLimits(void);
void storeGetMemSpace(int size);
void MaintainSwapSpace(void *unused);
void storeLateRelease(void *unused);
void storeCheckQuickAbort(StoreEntry *e);
int CheckQuickAbort2(StoreEntry *e);
void storeEntryReferenced(StoreEntry *e);
void storeEntryDereferenced(StoreEntry *e);
// Frees every entry and the table (final clean-up and tests).
void storeFreeMemory(void);

// The "store_check_cachable_stats" report.
void storeCheckCachableStats(Packer *p);

// The packed reply appended to the entry; rep->hdr_sz becomes the size of
// what was written before the body, where readers and the length check of
// the completed entry look for the body.
void httpReplyWriteToEntry(HttpReply *rep, StoreEntry *e);
// requestPackTo's text appended to the entry.
void requestWriteToEntry(const request_t *request, StoreEntry *e);

// A Packer whose writes go to the entry through storeAppend and
// storeAppendFormatV.
void packerToStoreEntryInit(Packer *p, StoreEntry *e);
// The entry p writes into, or NULL when p writes elsewhere. Writers that go
// on writing after they return (the cache manager's object listings) need
// the entry itself.
StoreEntry *packerStoreEntry(const Packer *p);

#endif
