// The in-memory part of an entry: creation and destruction of MemObject
// records, and the trim rule that frees the front pages once every reader
// and the disk writer are past them, keeping small objects whole so that
// they can stay in memory as hot objects.
#include "MemObject.h"

#include <algorithm>
#include <cstring>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "store_io.h"
#include "store_pipe.h"
#include "store_swapout.h"
#include "util.h"

MemObject *new_MemObject(const char *url, const char *log_url)
{
    MemObject *mem = static_cast<MemObject *>(memTypeAlloc(MEM_MEMOBJECT));
    mem->reply = httpReplyNew();
    mem->url = xstrdup(url);
    mem->log_url = log_url ? xstrdup(log_url) : nullptr;
    mem->object_sz = -1;
    debug(20, 3, "new_MemObject: returning %p\n", static_cast<void *>(mem));
    return mem;
}

void destroy_MemObject(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    const int ctx = debugCtxPush(storeMemObjectLogUrl(mem));
    debug(20, 3, "destroy_MemObject: destroying %p\n", static_cast<void *>(mem));
    e->mem_obj = nullptr;
    if (!shutting_down)
        assert(mem->swapout.sio == nullptr);
    // Readers hold the entry locked; a MemObject never goes while they are attached.
    assert(mem->clients.head == nullptr);
    memPageListClean(&mem->data);
    storePipeRelease(mem);
    mem->inmem_hi = 0;
    httpReplyFree(mem->reply);
    if (mem->hit_head.reply)
        httpReplyFree(mem->hit_head.reply);
    xrelease(mem->hit_head.text);
    requestLinkDrop(mem->request);
    mem->request = nullptr;
    debugCtxPop(ctx); // the label may point at the texts freed next
    xrelease(mem->url);
    xrelease(mem->log_url);
    xrelease(mem->vary_headers);
    memTypeFree(mem, MEM_MEMOBJECT);
}

void storeMemObjectDebugDump(MemObject *mem)
{
    debug(20, 1, "MemObject->data.head: %p\n", static_cast<void *>(mem->data.head));
    debug(20, 1, "MemObject->data.tail: %p\n", static_cast<void *>(mem->data.tail));
    debug(20, 1, "MemObject->data.origin_offset: %lld\n", static_cast<long long>(mem->data.origin_offset));
    debug(20, 1, "MemObject->start_ping: %d.%06d\n", static_cast<int>(mem->start_ping.tv_sec),
          static_cast<int>(mem->start_ping.tv_usec));
    debug(20, 1, "MemObject->inmem_hi: %lld\n", static_cast<long long>(mem->inmem_hi));
    debug(20, 1, "MemObject->inmem_lo: %lld\n", static_cast<long long>(mem->inmem_lo));
    debug(20, 1, "MemObject->nclients: %d\n", mem->nclients);
    debug(20, 1, "MemObject->reply: %p\n", static_cast<void *>(mem->reply));
    debug(20, 1, "MemObject->request: %p\n", static_cast<void *>(mem->request));
    debug(20, 1, "MemObject->log_url: %p %s\n", static_cast<void *>(mem->log_url),
          mem->log_url ? mem->log_url : "NULL");
}

int64_t storeSwapOutObjectBytesOnDisk(const MemObject *mem)
{
    if (mem->swapout.sio == nullptr)
        return mem->swapout.queue_offset;
    const int64_t nwritten = storeOffset(mem->swapout.sio);
    if (nwritten <= mem->swap_hdr_sz)
        return 0;
    return nwritten - mem->swap_hdr_sz;
}

int storeSwapOutWanted(const StoreEntry *e)
{
    const MemObject *mem = e->mem_obj;
    if (mem->inmem_hi > StoreConfig.maximum_object_size)
        return 0;
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE))
        return 0;
    if (mem->swapout.sio != nullptr)
        return 1;
    if (mem->swapout.queue_offset && mem->swapout.queue_offset == mem->inmem_hi)
        return 1;
    if (mem->inmem_lo > 0)
        return 0;
    return 1;
}

int64_t storeLowestNeededOffset(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    int64_t lowest = mem->inmem_hi + 1;
    int64_t highest = -1;
    for (dlink_node *node = mem->clients.head; node; node = node->next) {
        store_client *sc = static_cast<store_client *>(node->data);
        if (sc->callback_data == nullptr)
            continue;
        highest = std::max(highest, sc->copy_offset);
        // Disk readers read the file while it is written: they need no pages.
        if (mem->swapout.sio != nullptr && sc->type != STORE_MEM_CLIENT)
            continue;
        lowest = std::min(lowest, sc->copy_offset);
    }
    if (highest < lowest && highest >= 0)
        return highest;
    return lowest;
}

// Whether objects being fetched may still be kept whole in memory. The
// memory limit makes room by purging hot objects, never the pages of
// objects still coming in; so with many large fetches at once, each kept
// whole, memory grew past cache_mem by all of them (16 fetches of 1-4 MB
// objects with objects of up to 8 MB kept: 70 MB of pages for a 16 MB
// cache_mem). Once the pages that the limit cannot purge fill it, a fetch
// keeps only what its readers and the disk writer still need, and does not
// become a hot object: memory is full of objects in flight anyway.
static bool storeMemRoomForFetches(void)
{
    return memInUse(MEM_MEM_NODE) - store_hot_pages < store_page_limit;
}

int storeSwapOutTrimMemory(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return -1;
    if (e->mem_status == IN_MEMORY)
        return 1;
    const int wanted = storeSwapOutWanted(e);
    if (!wanted) {
        storeReleaseRequest(e);
        if (mem->swapout.sio != nullptr)
            storeSwapOutFileClose(e);
    }
    int64_t new_lo = storeLowestNeededOffset(e);
    debug(20, 7, "storeSwapOut: lowest_offset = %lld\n", static_cast<long long>(new_lo));
    const int64_t limit = StoreConfig.maximum_object_size_in_memory;
    // Small enough to stay whole as a hot object; one whose front is gone
    // can never be one, and keeping what is left would only let its pages
    // pile up behind its readers.
    if (wanted && mem->inmem_lo == 0 && mem->inmem_hi <= limit && mem->reply->content_length <= limit &&
        storeMemRoomForFetches())
        new_lo = mem->inmem_lo;
    if (wanted && new_lo != 0)
        new_lo = std::min(new_lo, storeSwapOutObjectBytesOnDisk(mem) - 1);
    new_lo = std::max(new_lo, mem->inmem_lo);
    if (new_lo != mem->inmem_lo)
        mem->inmem_lo = memFreeBelow(&mem->data, new_lo);
    return wanted;
}
