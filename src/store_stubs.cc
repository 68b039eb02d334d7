// Stand-ins for the modules the store calls that are not built yet (see
// store_stubs.h): a store without cache directories, replies that carry only
// the fields the store reads, and no descriptor pressure.
#include "store_stubs.h"

#include <climits>

#include "globals.h"
#include "store.h"
#include "store_client.h"
#include "util.h"

int store_aborted_requests = 0;
int store_swap_ins = 0;
int64_t store_swap_size = 0;
int store_open_disk_fd = 0;

#if !__has_include("HttpReply.h")
HttpReply *httpReplyNew(void) {
    HttpReply *rep = static_cast<HttpReply *>(xcalloc(1, sizeof(HttpReply)));
    rep->content_length = -1;
    rep->date = rep->last_modified = rep->expires = -1;
    rep->header.age = -1;
    return rep;
}

void httpReplyFree(HttpReply *rep) {
    xrelease(rep);
}

int64_t httpReplyExpectedBodySize(int method, const HttpReply *rep) {
    if (rep->sline.version.major == 0)
        return -1;
    if (method == METHOD_HEAD)
        return 0;
    if (rep->sline.status >= 200 && rep->sline.status != 204 && rep->sline.status != 304)
        return rep->content_length;
    return 0;
}

int httpHeaderGetInt(const HttpHeader *hdr, int id) {
    return id == HDR_AGE ? hdr->age : -1;
}

void httpReplyWriteToEntry(HttpReply *, StoreEntry *) {
}
#endif

#if !__has_include("HttpRequest.h")
request_t *requestLinkAdd(request_t *request) {
    request->link_count++;
    return request;
}

void requestLinkDrop(request_t *request) {
    if (request == nullptr)
        return;
    if (--request->link_count > 0)
        return;
    xrelease(request->vary_headers);
    xrelease(request->canonical);
    xrelease(request);
}
#endif

#if !__has_include("url.h")
const char *urlFormatFull(request_t *request) {
    return request->canonical;
}
#endif

const char *httpMakeVaryMark(request_t *, const HttpReply *) {
    return nullptr;
}

void storeVaryMarkerReply(HttpReply *, const HttpReply *) {
}

void storeReplyParseFromBuffer(HttpReply *, const char *, size_t) {
}

store_request_flags storeRequestFlags(const request_t *request) {
    store_request_flags flags{};
    flags.cachable = request->flags.cachable;
    flags.hierarchical = request->flags.hierarchical;
    return flags;
}

int storeFreeDescriptors(void) {
    return INT_MAX;
}

int storeReservedDescriptors(void) {
    return 0;
}

// No cache directories: nothing is written, read, logged or removed, and
// the rebuild is over as soon as it starts.
void storeSwapOut(StoreEntry *) {
}

void storeSwapOutFileClose(StoreEntry *) {
}

void storeSwapInStart(store_client *) {
}

storeSwapTLV *storeSwapMetaUnpack(const char *, int, int *hdr_len) {
    *hdr_len = 0;
    return nullptr;
}

void storeSwapTLVFree(storeSwapTLV *) {
}

void storeIORead(storeIOState *, char *buf, size_t, int64_t, STRCB *callback, void *data) {
    callback(data, buf, -1);
}

void storeIOClose(storeIOState *) {
}

void storeIOUnlink(StoreEntry *) {
}

int64_t storeOffset(storeIOState *) {
    return 0;
}

void storeDirSwapLog(const StoreEntry *, int) {
}

void storeDirUpdateSize(int, int64_t, int) {
}

void storeDirEntryReferenced(StoreEntry *) {
}

void storeDirEntryDereferenced(StoreEntry *) {
}

void storeDirMaintainAll(void) {
}

int64_t storeDirMaxSwapSizeKB(void) {
    return 0;
}

void storeDirStartup(void) {
}

void storeDirRegisterReports(void) {
}

void storeRebuildStart(void) {
    store_dirs_rebuilding = 0;
}

void storeLog(int, const StoreEntry *) {
}
