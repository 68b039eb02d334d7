// Stand-ins for what the store calls but other modules provide and that is
// not built yet: the disk side of the store (swap-out and swap-in, store I/O,
// cache directories, swap log and store log), and a few entry points of the
// HTTP, client-side, descriptor and statistics modules. Each stand-in is the
// smallest answer that keeps a memory-only store right; each goes when its
// owner lands (delete the declaration here and include the owner's header).
#ifndef QUARN_STORE_STUBS_H
#define QUARN_STORE_STUBS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "stubs.h"  // storeLogFileOpen and the other disk-side stand-ins of start-up

struct StoreEntry;
struct store_client;
struct storeIOState;
struct store_request_flags;

// ---- HTTP replies, requests and URLs -------------------------------------
#if __has_include("HttpReply.h")
#include "HttpReply.h"
#else
enum { HDR_AGE = 1 };
struct HttpVersion {
    int major;
    int minor;
};
struct HttpStatusLine {
    HttpVersion version;
    const char *reason;
    int status;
};
// Stand-in header: only the Age value the store reads.
struct HttpHeader {
    int age;  // -1 when absent
};
struct HttpReply {
    int hdr_sz;               // status line and header bytes
    int64_t content_length;   // -1 unknown
    time_t date;              // -1 unknown
    time_t last_modified;
    time_t expires;
    HttpStatusLine sline;
    HttpHeader header;
};
HttpReply *httpReplyNew(void);
void httpReplyFree(HttpReply *rep);
int64_t httpReplyExpectedBodySize(int method, const HttpReply *rep);
int httpHeaderGetInt(const HttpHeader *hdr, int id);
void httpReplyWriteToEntry(HttpReply *rep, StoreEntry *e);
#endif

#if __has_include("HttpRequest.h")
#include "HttpRequest.h"
#else
struct request_t {
    int method;
    struct {
        unsigned int cachable : 1;
        unsigned int hierarchical : 1;
    } flags;
    char *vary_headers;   // owned
    char *canonical;      // the absolute URL
    int link_count;
};
request_t *requestLinkAdd(request_t *request);
void requestLinkDrop(request_t *request);
#endif

#if __has_include("url.h")
#include "url.h"
#else
enum { METHOD_NONE = 0, METHOD_GET = 1, METHOD_POST = 2, METHOD_PUT = 3, METHOD_HEAD = 4 };
const char *urlFormatFull(request_t *request);
#endif

// The vary mark of a request against a varying reply (server-side HTTP).
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply);
// Fills the reply of a vary marker object from the varying reply.
void storeVaryMarkerReply(HttpReply *marker, const HttpReply *varying);
// Parses the reply header at the start of an object read back from disk.
void storeReplyParseFromBuffer(HttpReply *reply, const char *buf, size_t len);
// The store's view of the client side's request flags.
store_request_flags storeRequestFlags(const request_t *request);

// ---- descriptors and statistics ------------------------------------------
int storeFreeDescriptors(void);
int storeReservedDescriptors(void);
extern int store_aborted_requests;   // statistics: aborted_requests
extern int store_swap_ins;           // statistics: swap.ins

// ---- the disk side ---------------------------------------------------------
enum { SWAP_LOG_NOP, SWAP_LOG_ADD, SWAP_LOG_DEL, SWAP_LOG_VERSION, SWAP_LOG_MAX };
enum { STORE_LOG_CREATE, STORE_LOG_SWAPIN, STORE_LOG_SWAPOUT, STORE_LOG_RELEASE, STORE_LOG_SO_FAIL };
enum {
    SWAP_META_KEY = 3,
    SWAP_META_URL = 4,
    SWAP_META_STD_OLD = 5,
    SWAP_META_VARY = 8,
    SWAP_META_STD = 9
};

struct storeSwapTLV {
    char type;
    int length;
    void *value;
    storeSwapTLV *next;
};

typedef void STRCB(void *data, const char *buf, ssize_t len);

extern int64_t store_swap_size;      // KB on disk
extern int store_open_disk_fd;       // cache files open

void storeSwapOut(StoreEntry *e);
void storeSwapOutFileClose(StoreEntry *e);
void storeSwapInStart(store_client *sc);
// Reads the swap metadata at the start of buf (len bytes read); never reads
// past len. *hdr_len receives the header's total length.
storeSwapTLV *storeSwapMetaUnpack(const char *buf, int len, int *hdr_len);
void storeSwapTLVFree(storeSwapTLV *list);
void storeIORead(storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *data);
void storeIOClose(storeIOState *sio);
void storeIOUnlink(StoreEntry *e);
int64_t storeOffset(storeIOState *sio);
void storeDirSwapLog(const StoreEntry *e, int op);
void storeDirUpdateSize(int dirn, int64_t size, int sign);
void storeDirEntryReferenced(StoreEntry *e);
void storeDirEntryDereferenced(StoreEntry *e);
void storeDirMaintainAll(void);
int64_t storeDirMaxSwapSizeKB(void);
void storeDirStartup(void);
void storeDirRegisterReports(void);
void storeRebuildStart(void);
void storeLog(int tag, const StoreEntry *e);

#endif
