// Readers of store entries: attaching and detaching, serving each request
// from the memory pages or from the cache file, waking readers as data
// arrives, and deferring re-entrant requests to a zero-delay event so that
// a callback asking for more never recurses.
#include "store_client.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

#include "HttpMsg.h"
#include "HttpReply.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "store.h"
#include "store_dir.h"
#include "store_io.h"
#include "store_pipe.h"
#include "store_swapin.h"
#include "store_swapmeta.h"
#include "store_swapout.h"
#include "stat_counters.h"
#include "url.h"
#include "util.h"

int storeClientMd5Mismatches = 0;

static void storeClientCopy2(StoreEntry *e, store_client *sc);
static void storeClientFileRead(store_client *sc);
static void storeClientReadFailed(store_client *sc);

static const char *storeClientKeyText(const StoreEntry *e)
{
    return e->hash.key ? storeKeyToHex(storeEntryKey(e)) : "[no key]";
}

// Called with nclients already counting the new reader.
static int storeClientType(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem->inmem_lo)
        return STORE_DISK_CLIENT;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        debug(20, 1, "storeClientType: adding to ENTRY_ABORTED entry\n");
        return STORE_MEM_CLIENT;
    }
    if (e->store_status == STORE_OK)
        return mem->inmem_hi > 0 ? STORE_MEM_CLIENT : STORE_DISK_CLIENT;
    // Pending: later readers of an object being swapped out read the file,
    // so that only the first reader holds pages in memory.
    if (mem->nclients == 1)
        return STORE_MEM_CLIENT;
    if (e->swap_status == SWAPOUT_NONE)
        return STORE_MEM_CLIENT;
    return STORE_DISK_CLIENT;
}

void (*storeClientDelayGoneHook)(unsigned int *delay_id) = nullptr;

store_client *storeClientAttach(StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    e->refcount++;
    mem->nclients++;
    store_client *sc = cbdataAlloc(store_client);
    cbdataLock(data);
    sc->callback_data = data;
    sc->seen_offset = 0;
    sc->copy_offset = 0;
    sc->entry = e;
    sc->type = storeClientType(e);
    dlinkPushHead(sc, &sc->node, &mem->clients);
    debug(20, 3, "storeClientAttach: %s, type %d\n", storeClientKeyText(e), sc->type);
    return sc;
}

// Clears the pending request before calling it: the handler may ask again.
static void storeClientCallback(store_client *sc, ssize_t sz)
{
    STCB *callback = sc->callback;
    char *buf = sc->copy_into;
    assert(callback != nullptr);
    sc->callback = nullptr;
    sc->copy_into = nullptr;
    if (cbdataValid(sc->callback_data))
        callback(sc->callback_data, buf, sz);
}

static void storeClientCopyEvent(void *data)
{
    store_client *sc = cbdataCast<store_client>(data);
    debug(20, 3, "storeClientCopyEvent: Running\n");
    sc->flags.copy_event_pending = 0;
    if (!sc->callback)
        return;
    storeClientCopy2(sc->entry, sc);
}

void storeClientCopy(store_client *sc, StoreEntry *e, int64_t seen_offset, int64_t copy_offset, size_t size, char *buf,
                     STCB *callback, void *data)
{
    assert(!EBIT_TEST(e->flags, ENTRY_ABORTED));
    assert(sc->entry == e);
    assert(sc->callback == nullptr);
    assert(buf != nullptr || sc->type == STORE_MEM_CLIENT);
    debug(20, 3, "storeClientCopy: %s, seen %lld, want %lld, size %d, cb %p, cbdata %p\n", storeClientKeyText(e),
          static_cast<long long>(seen_offset), static_cast<long long>(copy_offset), static_cast<int>(size),
          reinterpret_cast<void *>(callback), data);
    sc->copy_offset = copy_offset;
    sc->seen_offset = seen_offset;
    sc->callback = callback;
    sc->copy_into = buf;
    sc->copy_size = size;
    storeClientCopy2(e, sc);
}

// The reader's bytes are in the entry's pipe: it is the one reader and
// takes them in order, so they are the pipe's next ones.
static void storeClientCopyPiped(StoreEntry *e, store_client *sc)
{
    MemObject *mem = e->mem_obj;
    StorePipe *p = mem->pipe;
    if (p->broken || sc->copy_offset != p->begin + p->taken) {
        debug(20, 1, "storeClientCopyPiped: bytes at %lld of %s are gone\n", static_cast<long long>(sc->copy_offset),
              storeMemObjectLogUrl(mem));
        storeClientCallback(sc, -1);
        return;
    }
    const int64_t ready = std::min<int64_t>((int64_t)sc->copy_size, mem->inmem_hi - sc->copy_offset);
    if (ready <= 0)
        return; // the server has not put them in yet
    if (!sc->copy_into) {
        storeClientCallback(sc, (ssize_t)ready);
        return;
    }
    const ssize_t n = storePipeRead(p, sc->copy_into, (size_t)ready);
    storeClientCallback(sc, n > 0 ? n : -1);
}

static int storeTooManyDiskFilesOpen(void)
{
    return StoreConfig.max_open_disk_fds && store_open_disk_fd > StoreConfig.max_open_disk_fds;
}

static void storeClientCopy3(StoreEntry *e, store_client *sc)
{
    MemObject *mem = e->mem_obj;
    if (e->store_status != STORE_PENDING && mem->object_sz >= 0 && sc->copy_offset >= mem->object_sz) {
        storeClientCallback(sc, 0);
        return;
    }
    if (e->store_status == STORE_PENDING && sc->seen_offset >= mem->inmem_hi) {
        debug(20, 3, "storeClientCopy3: Waiting for more\n");
        return;
    }
    if (sc->type == STORE_DISK_CLIENT && sc->swapin_sio == nullptr) {
        debug(20, 3, "storeClientCopy3: Need to open swap in file\n");
        if (storeTooManyDiskFilesOpen()) {
            storeClientCallback(sc, -1);
            return;
        }
        if (sc->flags.disk_io_pending) {
            debug(20, 1, "WARNING: Averted multiple fd operation (1)\n");
            return;
        }
        storeSwapInStart(sc);
        if (sc->swapin_sio == nullptr) {
            storeClientCallback(sc, -1);
            return;
        }
    }
    if (mem->pipe && sc->copy_offset >= mem->pipe->begin) {
        storeClientCopyPiped(e, sc);
        return;
    }
    if (sc->copy_offset >= mem->inmem_lo && sc->copy_offset < mem->inmem_hi) {
        debug(20, 3, "storeClientCopy3: Copying from memory\n");
        const ssize_t sz = sc->copy_into
                               ? memCopy(&mem->data, sc->copy_offset, sc->copy_into, sc->copy_size, &sc->cursor)
                               : (ssize_t)std::min<int64_t>((int64_t)sc->copy_size, mem->inmem_hi - sc->copy_offset);
        if (EBIT_TEST(e->flags, RELEASE_REQUEST))
            storeSwapOutTrimMemory(e);
        storeClientCallback(sc, sz);
        return;
    }
    assert(STORE_DISK_CLIENT == sc->type);
    assert(!sc->flags.disk_io_pending);
    debug(20, 3, "storeClientCopy3: reading from STORE\n");
    storeClientFileRead(sc);
}

// Runs one copy, guarding against re-entry: a request made from inside a
// callback of this reader is queued as "storeClientCopyEvent".
static void storeClientCopy2(StoreEntry *e, store_client *sc)
{
    if (sc->flags.copy_event_pending)
        return;
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(20, 5, "storeClientCopy2: returning because ENTRY_FWD_HDR_WAIT set\n");
        return;
    }
    if (sc->flags.store_copying) {
        sc->flags.copy_event_pending = 1;
        debug(20, 3, "storeClientCopy2: Queueing storeClientCopyEvent()\n");
        eventAdd("storeClientCopyEvent", storeClientCopyEvent, sc, 0.0, 0);
        return;
    }
    debug(20, 3, "storeClientCopy2: %s\n", storeClientKeyText(e));
    // The callback may detach and free sc: the lock keeps the record until
    // we are done with it.
    cbdataLock(sc);
    sc->flags.store_copying = 1;
    storeClientCopy3(e, sc);
    sc->flags.store_copying = 0;
    cbdataUnlock(sc);
}

ssize_t storeClientReferPages(store_client *sc, StoreEntry *e, int64_t offset, size_t size, mem_span *spans,
                              int max_spans, int *nspans)
{
    MemObject *mem = e->mem_obj;
    *nspans = 0;
    // Inside the reader's own copy callback is fine: nothing is called back.
    if (sc->type != STORE_MEM_CLIENT || sc->callback || sc->flags.copy_event_pending)
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED) || EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT))
        return 0;
    // An object still arriving lends what has arrived: pages never change
    // below their length, whatever is appended later.
    if (e->store_status == STORE_OK && (mem->object_sz < 0 || offset >= mem->object_sz))
        return 0;
    if (offset < mem->inmem_lo || offset >= mem->inmem_hi || (mem->pipe && offset >= mem->pipe->begin))
        return 0;
    sc->copy_offset = offset;
    sc->seen_offset = offset;
    const ssize_t sz = memRefer(&mem->data, offset, size, spans, max_spans, nspans, &sc->cursor);
    if (sz > 0 && EBIT_TEST(e->flags, RELEASE_REQUEST))
        storeSwapOutTrimMemory(e);
    return sz;
}

// Whether e's finished cache file holds the object's bytes at offset: a
// file the swap-out finished (or one whose size was checked against its
// entry at open) is as long as the entry's swap_file_sz says. A swap-out
// that stopped before the object ended (it was released while written)
// finished a file of its front only: that file is read the usual way,
// which takes the rest from memory, and never lent.
static bool storeClientFileHolds(const StoreEntry *e, int64_t offset)
{
    const MemObject *mem = e->mem_obj;
    return e->store_status == STORE_OK && e->swap_status == SWAPOUT_DONE && !EBIT_TEST(e->flags, ENTRY_ABORTED) &&
           mem->swap_hdr_sz > 0 && mem->object_sz >= 0 && e->swap_file_sz == mem->swap_hdr_sz + mem->object_sz &&
           offset < mem->object_sz;
}

// Hands the lent descriptor of sc's file out for the bytes at offset: sets
// the out-parameters of a loan and returns how many bytes it covers.
static ssize_t storeClientLent(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int lent, int *fd,
                               int64_t *file_offset, storeIOState **sio)
{
    const MemObject *mem = e->mem_obj;
    sc->copy_offset = offset;
    sc->seen_offset = offset;
    *fd = lent;
    *file_offset = mem->swap_hdr_sz + offset;
    *sio = sc->swapin_sio;
    return (ssize_t)std::min<int64_t>((int64_t)size, mem->object_sz - offset);
}

ssize_t storeClientLendFile(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int *fd, int64_t *file_offset,
                            storeIOState **sio)
{
    if (sc->type != STORE_DISK_CLIENT || sc->callback || sc->flags.copy_event_pending || sc->flags.disk_io_pending)
        return 0;
    if (sc->swapin_sio == nullptr || !storeClientFileHolds(e, offset))
        return 0;
    const int lent = storeIOLendFile(sc->swapin_sio);
    if (lent < 0)
        return 0;
    return storeClientLent(sc, e, offset, size, lent, fd, file_offset, sio);
}

// Whether the file's bytes [offset, offset + len) are all in the page
// cache, so that a send from them takes them from there without waiting
// for the disk. Asked with cachestat(2) (Linux 6.5 on; the record and the
// call number are the kernel's, which older C headers lack); where the
// kernel has no such call, never: the pages serve as before. mincore(2)
// could tell too, but it looks every page up by itself, which cost an
// eighth of a 1 MB hit.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct CacheStatRange {
    uint64_t off;
    uint64_t len;
};
struct CacheStat {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
};
static bool storeFileRangeCached(int fd, int64_t offset, size_t len)
{
    static bool unsupported = false;
    if (unsupported || len == 0)
        return false;
    static const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t first = offset / page;
    const int64_t last = (offset + (int64_t)len - 1) / page;
    CacheStatRange range = {(uint64_t)(first * page), (uint64_t)((last - first + 1) * page)};
    CacheStat cs = {};
    if (syscall(__NR_cachestat, fd, &range, &cs, 0) != 0) {
        unsupported = errno == ENOSYS;
        return false;
    }
    return cs.nr_cache == (uint64_t)(last - first + 1);
}

// The close of a memory reader's cache file: it only forgets it (a memory
// reader has no request waiting on the file).
static void storeClientCachedFileClosed(void *data, int, storeIOState *sio)
{
    store_client *sc = cbdataCast<store_client>(data);
    if (sc->swapin_sio != sio)
        return;
    sc->swapin_sio = nullptr;
    cbdataUnlock(sio);
}

static void storeClientDropCachedFile(store_client *sc)
{
    storeIOState *sio = sc->swapin_sio;
    sc->swapin_sio = nullptr;
    storeIOClose(sio);
    cbdataUnlock(sio);
}

ssize_t storeClientLendCachedFile(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int *fd,
                                  int64_t *file_offset, storeIOState **sio)
{
    MemObject *mem = e->mem_obj;
    if (sc->type != STORE_MEM_CLIENT || sc->callback || sc->flags.copy_event_pending ||
        !storeClientFileHolds(e, offset))
        return 0;
    if (sc->swapin_sio == nullptr) {
        if (storeTooManyDiskFilesOpen())
            return 0;
        storeIOState *opened = storeIOOpen(e, nullptr, storeClientCachedFileClosed, sc);
        if (opened == nullptr)
            return 0;
        cbdataLock(opened);
        sc->swapin_sio = opened;
        if (opened->st_size != e->swap_file_sz) {
            storeClientDropCachedFile(sc);
            return 0;
        }
    }
    const int lent = storeIOLendFile(sc->swapin_sio);
    if (lent < 0)
        return 0;
    const size_t n = (size_t)std::min<int64_t>((int64_t)size, mem->object_sz - offset);
    if (!storeFileRangeCached(lent, mem->swap_hdr_sz + offset, n)) {
        // Evicted (in part): the pages serve this send, and the next one
        // asks again.
        storeIOReturnFile(sc->swapin_sio);
        storeClientDropCachedFile(sc);
        return 0;
    }
    return storeClientLent(sc, e, offset, size, lent, fd, file_offset, sio);
}

ssize_t storeClientLendPipe(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int *fd, StorePipe **pipe)
{
    MemObject *mem = e->mem_obj;
    StorePipe *p = mem->pipe;
    if (!p || p->broken || p->lent || sc->type != STORE_MEM_CLIENT || sc->callback || sc->flags.copy_event_pending)
        return 0;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED) || offset != p->begin + p->taken || offset >= mem->inmem_hi)
        return 0;
    const size_t n = (size_t)std::min<int64_t>((int64_t)size, mem->inmem_hi - offset);
    sc->copy_offset = offset;
    sc->seen_offset = offset;
    p->taken += (int64_t)n;
    p->lent = n;
    p->links++;
    *fd = p->rfd;
    *pipe = p;
    return (ssize_t)n;
}

// ---------------------------------------------------------------------------
// Reading from the cache file.

// The object read back from disk starts with the reply header.
// The entry's method is the reader's: a HEAD may be answered from the
// object of a GET or of a HEAD (no body), a GET only from a GET's.
static bool storeClientBodyIsWhole(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    const int64_t clen = httpReplyExpectedBodySize(METHOD_GET, mem->reply);
    if (clen < 0)
        return true;
    const int64_t body = mem->object_sz - mem->reply->hdr_sz;
    return body == clen || (body == 0 && mem->method != METHOD_GET);
}

// Parses the reply head at the start of a cache file's body. A complete
// file must hold the whole body its head announces: one cut short (a write
// cut off by a crash and found again by a directory scan, which takes the
// file's size as the object's) is not the object. False when the reader
// has failed for that.
static bool storeClientParseReply(store_client *sc, const char *buf, size_t len)
{
    StoreEntry *e = sc->entry;
    HttpReply *reply = e->mem_obj->reply;
    const size_t hdr_len = httpMsgHeadersEnd(buf, len);
    if (hdr_len == 0)
        return true;
    httpReplyParseBuffer(reply, buf, hdr_len);
    if (e->swap_status == SWAPOUT_DONE && !storeClientBodyIsWhole(e)) {
        debug(20, 1, "WARNING: swapfile %08X holds a body of the wrong length\n", static_cast<int>(e->swap_filen));
        storeClientReadFailed(sc);
        return false;
    }
    return true;
}

static void storeClientReadBody(void *data, const char *, ssize_t len)
{
    store_client *sc = cbdataCast<store_client>(data);
    MemObject *mem = sc->entry->mem_obj;
    assert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    assert(sc->callback != nullptr);
    debug(20, 3, "storeClientReadBody: len %d\n", static_cast<int>(len));
    if (sc->copy_offset == 0 && len > 0 && mem->reply->sline.status == 0 &&
        !storeClientParseReply(sc, sc->copy_into, len))
        return;
    storeClientCallback(sc, len);
}

// A cache file that does not belong to its entry: the read fails and the
// entry goes, so that the next request fetches the object again.
static void storeClientReadFailed(store_client *sc)
{
    storeRelease(sc->entry);
    storeClientCallback(sc, -1);
}

// A TLV text value must carry its terminating NUL inside its length, and,
// coming from a file and going to the log, hold no line breaks.
static const char *tlvText(const storeSwapTLV *t)
{
    const char *s = static_cast<const char *>(t->value);
    if (t->length <= 0 || s == nullptr || s[t->length - 1] != '\0')
        return nullptr;
    if (strpbrk(s, "\r\n") != nullptr)
        return nullptr;
    return s;
}

int storeClientSwapMetaMatches(StoreEntry *e, const storeSwapTLV *tlv_list)
{
    MemObject *mem = e->mem_obj;
    int swap_object_ok = 1;
    for (const storeSwapTLV *t = tlv_list; t && swap_object_ok; t = t->next) {
        switch (t->type) {
        case SWAP_META_KEY:
            if (t->length != MD5_DIGEST_CHARS) {
                debug(20, 1, "WARNING: swapfile key length %d\n", t->length);
                swap_object_ok = 0;
            } else if (!EBIT_TEST(e->flags, KEY_PRIVATE) && memcmp(t->value, e->hash.key, MD5_DIGEST_CHARS) != 0) {
                debug(20, 2, "storeClientReadHeader: swapin MD5 mismatch\n");
                debug(20, 2, "\t%s\n", storeKeyToHex(static_cast<const cache_key *>(t->value)));
                debug(20, 2, "\t%s\n", storeKeyToHex(storeEntryKey(e)));
                if (isPowerOfTen(++storeClientMd5Mismatches))
                    debug(20, 1, "WARNING: %d swapin MD5 mismatches\n", storeClientMd5Mismatches);
                swap_object_ok = 0;
            }
            break;
        case SWAP_META_URL: {
            const char *url = tlvText(t);
            // Files keep URLs without their passwords.
            if (url == nullptr) {
                swap_object_ok = 0;
            } else if (mem->url && strcasecmp(storeUrlForLog(mem->url), url) != 0) {
                debug(20, 1, "storeClientReadHeader: URL mismatch\n");
                char file_url[4096];
                xstrcopy(file_url, storeUrlForLog(url), sizeof(file_url));
                debug(20, 1, "\t{%s} != {%s}\n", file_url, storeMemObjectLogUrl(mem));
                swap_object_ok = 0;
            }
            break;
        }
        case SWAP_META_VARY: {
            const char *vary = tlvText(t);
            if (vary == nullptr)
                swap_object_ok = 0;
            else if (mem->vary_headers)
                swap_object_ok = strcmp(mem->vary_headers, vary) == 0;
            else
                mem->vary_headers = xstrdup(vary);
            break;
        }
        case SWAP_META_STD_OLD:
        case SWAP_META_STD:
            break;
        default:
            debug(20, 1, "WARNING: got unused STORE_META type %d\n", t->type);
            break;
        }
    }
    return swap_object_ok;
}

// The header read from the file decides whether the file is this entry's;
// a file that is not fails the reader and the entry goes. True when the
// reader may go on to the body.
static bool storeClientCheckHeader(store_client *sc, storeSwapTLV *tlv_list, int swap_hdr_sz, ssize_t len)
{
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    if (swap_hdr_sz > len) {
        debug(20, 1, "WARNING: swapfile header too small\n");
        storeSwapTLVFree(tlv_list);
        storeClientReadFailed(sc);
        return false;
    }
    if (tlv_list == nullptr) {
        debug(20, 1, "WARNING: failed to unpack meta data\n");
        storeClientReadFailed(sc);
        return false;
    }
    const int swap_object_ok = storeClientSwapMetaMatches(e, tlv_list);
    storeSwapTLVFree(tlv_list);
    if (!swap_object_ok) {
        storeClientReadFailed(sc);
        return false;
    }
    if (e->swap_file_sz < swap_hdr_sz) {
        debug(20, 1, "WARNING: swapfile header longer than the file\n");
        storeClientReadFailed(sc);
        return false;
    }
    mem->swap_hdr_sz = swap_hdr_sz;
    mem->object_sz = e->swap_file_sz - swap_hdr_sz;
    return true;
}

static void storeClientReadLongHeader(void *data, const char *buf, ssize_t len)
{
    store_client *sc = cbdataCast<store_client>(data);
    assert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    assert(sc->callback != nullptr);
    int swap_hdr_sz = 0;
    storeSwapTLV *tlv_list = len > 0 ? storeSwapMetaUnpack(buf, static_cast<int>(len), &swap_hdr_sz) : nullptr;
    xrelease(sc->swapin_hdr);
    sc->swapin_hdr = nullptr;
    if (len < 0) {
        storeClientCallback(sc, len);
        return;
    }
    if (storeClientCheckHeader(sc, tlv_list, swap_hdr_sz, len))
        storeClientFileRead(sc);
}

static void storeClientReadHeader(void *data, const char *, ssize_t len)
{
    store_client *sc = cbdataCast<store_client>(data);
    StoreEntry *e = sc->entry;
    MemObject *mem = e->mem_obj;
    assert(sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 0;
    assert(sc->callback != nullptr);
    debug(20, 3, "storeClientReadHeader: len %d\n", static_cast<int>(len));
    if (len < 0) {
        debug(20, 3, "storeClientReadHeader: %s\n", xerrnoText());
        storeClientCallback(sc, len);
        return;
    }
    int swap_hdr_sz = 0;
    storeSwapTLV *tlv_list = storeSwapMetaUnpack(sc->copy_into, static_cast<int>(len), &swap_hdr_sz);
    if (tlv_list == nullptr && swap_hdr_sz > len && len == static_cast<ssize_t>(sc->copy_size) &&
        swap_hdr_sz <= STORE_META_MAX_SIZE) {
        // Longer than the reader's buffer (a long URL): read it whole.
        sc->swapin_hdr = static_cast<char *>(xmalloc(swap_hdr_sz));
        sc->flags.disk_io_pending = 1;
        storeIORead(sc->swapin_sio, sc->swapin_hdr, swap_hdr_sz, 0, storeClientReadLongHeader, sc);
        return;
    }
    if (!storeClientCheckHeader(sc, tlv_list, swap_hdr_sz, len))
        return;
    const int64_t body_sz = len - swap_hdr_sz;
    if (sc->copy_offset >= body_sz) {
        storeClientFileRead(sc); // the wanted bytes are past what was read
        return;
    }
    const size_t copy_sz = static_cast<size_t>(std::min<int64_t>(sc->copy_size, body_sz - sc->copy_offset));
    debug(20, 3, "storeClientReadHeader: copying %d bytes of body\n", static_cast<int>(copy_sz));
    memmove(sc->copy_into, sc->copy_into + swap_hdr_sz + sc->copy_offset, copy_sz);
    if (sc->copy_offset == 0 && len > 0 && mem->reply->sline.status == 0 &&
        !storeClientParseReply(sc, sc->copy_into, copy_sz))
        return;
    storeClientCallback(sc, static_cast<ssize_t>(copy_sz));
}

static void storeClientFileRead(store_client *sc)
{
    MemObject *mem = sc->entry->mem_obj;
    assert(sc->callback != nullptr);
    assert(!sc->flags.disk_io_pending);
    sc->flags.disk_io_pending = 1;
    if (mem->swap_hdr_sz == 0) {
        storeIORead(sc->swapin_sio, sc->copy_into, sc->copy_size, 0, storeClientReadHeader, sc);
    } else {
        if (sc->entry->swap_status == SWAPOUT_WRITING)
            assert(storeSwapOutObjectBytesOnDisk(mem) > sc->copy_offset);
        storeIORead(sc->swapin_sio, sc->copy_into, sc->copy_size, sc->copy_offset + mem->swap_hdr_sz,
                    storeClientReadBody, sc);
    }
}

// ---------------------------------------------------------------------------

int storeClientCopyIsPending(store_client *sc, StoreEntry *e, void *)
{
    if (sc == nullptr)
        return 0;
    assert(sc->entry == e);
    return sc->callback != nullptr;
}

int storeUnregister(store_client *sc, StoreEntry *e, void *data)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3, "storeUnregister: called for '%s', data %p\n", storeClientKeyText(e), data);
    if (mem == nullptr || sc == nullptr || mem->clients.head == nullptr)
        return 0;
    // Detached already: its owner, tearing down from the -1 below, asks again.
    if (sc->node.prev == nullptr && mem->clients.head != &sc->node)
        return 0;
    dlinkUnlink(&sc->node, &mem->clients);
    mem->nclients--;
    // This reader may have been what held the swap-out back.
    if (e->store_status == STORE_OK && e->swap_status != SWAPOUT_DONE)
        storeSwapOut(e);
    if (storeIOState *sio = sc->swapin_sio) {
        // Let go first: the close callback then knows the reader is gone.
        sc->swapin_sio = nullptr;
        storeIOClose(sio);
        cbdataUnlock(sio);
        if (sc->type == STORE_DISK_CLIENT)
            statCounter.swap.ins++;
    }
    xrelease(sc->swapin_hdr);
    sc->swapin_hdr = nullptr;
    assert(e->lock_count > 0);
    storeSwapOutTrimMemory(e);
    if (mem->nclients == 0)
        storeCheckQuickAbort(e);
    // The -1 for a pending request comes after the last use of the entry:
    // the owner's error path may drop its lock on it, the last one.
    if (sc->callback != nullptr) {
        debug(20, 3, "storeUnregister: store_client for %s has a callback\n", storeMemObjectLogUrl(mem));
        storeClientCallback(sc, -1);
    }
    if (sc->delay_id && storeClientDelayGoneHook)
        storeClientDelayGoneHook(&sc->delay_id);
    sc->delay_id = 0;
    cbdataUnlock(sc->callback_data);
    sc->callback_data = nullptr;
    cbdataFree(sc);
    return 1;
}

void InvokeHandlers(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 3, "InvokeHandlers: %s\n", storeClientKeyText(e));
    dlink_node *node = mem->clients.head;
    while (node) {
        store_client *sc = static_cast<store_client *>(node->data);
        dlink_node *nx = node->next;
        if (sc->callback_data == nullptr || sc->callback == nullptr || sc->flags.disk_io_pending) {
            node = nx;
            continue;
        }
        // A callback may detach its own reader, and may detach the next one
        // too: hold the next reader so that its node can be trusted after.
        store_client *next_sc = nx ? static_cast<store_client *>(nx->data) : nullptr;
        if (next_sc)
            cbdataLock(next_sc);
        storeClientCopy2(e, sc);
        if (next_sc) {
            const int next_still_attached = cbdataValid(next_sc);
            cbdataUnlock(next_sc);
            if (!next_still_attached) {
                // The list changed under us: start again; readers already
                // served have no request pending and are passed over.
                node = mem->clients.head;
                continue;
            }
        }
        node = nx;
    }
}

int storePendingNClients(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    return mem ? mem->nclients : 0;
}
