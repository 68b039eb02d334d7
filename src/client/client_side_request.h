// Request processing: what a parsed request's answer will be. The access
// check, the redirector stage, the request flags, the no_cache list, then
// CONNECT, PURGE, TRACE, a hit (fresh, negative, If-Modified-Since or a
// revalidation) or a miss handed to the forwarder. Every path ends with the
// request holding a store entry that a store client reads into
// clientSendMoreData, and with its log type chosen.
//
// Re-entry: access checks, the redirector and store copies may call back
// before the call that started them returns. Each callback gets the
// clientHttpRequest as callback data and reaches it through cbdataCast.
// These re-entries are by design, and each path is written for them:
// - PURGE passes clientPurgeRequest twice: its first pass reads the object
//   it found through clientCacheHit, which resolves a Vary variant and
//   comes back for the second pass that releases it.
// - A Vary mismatch re-dispatches: clientCacheHit drops the entry and calls
//   clientProcessRequest again with the request's Vary mark; a second
//   mismatch gives up (varyEvaluateMatch 3) and the request is a miss.
// - A miss's answer can arrive before fwdStart returns: the entry's reader
//   is attached first, and a denial, an internal or manager reply, or an
//   idle server connection (which completes its connect at once, see
//   forward.h) can fill the entry inside the call, so clientProcessMiss
//   touches nothing of http after fwdStart. A revalidation asks for its
//   first copy only once fwdStart has returned.
// - An error answer (clientAnswerError) or a reply composed here may run
//   its reader, clientSendMoreData, before the call that composes it
//   returns.
// - A request that ends while its reader waits gets that reader's -1 from
//   the teardown (clientDropStoreClient), with no entry left to go on with.
#ifndef QUARN_CLIENT_SIDE_REQUEST_H
#define QUARN_CLIENT_SIDE_REQUEST_H

#include "HttpStatusLine.h"

#include <cstddef>
#include <sys/types.h>

struct clientHttpRequest;
struct StoreEntry;
struct ErrorState;
struct store_client;
struct request_t;
struct acl_access;
struct aclCheck_t;

// Is the log type one of the hits.
int logTypeIsHit(int code);

void clientAccessCheck(clientHttpRequest *http);
void clientInterpretRequestHeaders(clientHttpRequest *http);
void clientProcessRequest(clientHttpRequest *http);
// The store lookup: TCP_HIT, TCP_MISS or TCP_CLIENT_REFRESH_MISS, with the
// entry found (or none) left in http->entry.
int clientProcessRequest2(clientHttpRequest *http);
void clientProcessMiss(clientHttpRequest *http);
// Creates the entry that answers http (a bare request_t first when the
// request never parsed), attaches a store client and starts the first copy
// into clientSendMoreData.
void clientMakeStoreEntry(clientHttpRequest *http, int method, unsigned int flags);
// The one way a request lets go of an entry and its reader (*e and *sc:
// http's current or old pair): both fields are cleared before the reader
// is unregistered. Unregistering hands a reader that still waits its -1,
// and that callback must find no entry to go on with: a revalidation would
// otherwise turn to the cached copy, a PURGE to its second pass, and send
// on a connection that is closing, from a request being freed.
void clientDropStoreClient(clientHttpRequest *http, StoreEntry **e, store_client **sc);
// A page of page_id and status for http: with its request (when it has
// one) and the client's address. The caller adds what else the page shows.
ErrorState *clientErrorState(clientHttpRequest *http, int page_id, http_status status);
// The one way the client side answers with an error page: http lets go of
// any entry it holds, and a fresh private entry (zero flags, for method)
// gets the page of err, which is handed over. The log type is the
// caller's. The page's readers, http's among them, may run before it
// returns.
void clientAnswerError(clientHttpRequest *http, int method, ErrorState *err);
// 0 no variance, 1 this is the variant, 2 another variant (the request now
// carries its mark), 3 give up.
int varyEvaluateMatch(StoreEntry *entry, request_t *request);
int modifiedSince(StoreEntry *entry, request_t *request);
int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request);
// A checklist for the request with its connection bound (and locked).
aclCheck_t *clientChecklistFor(const acl_access *list, clientHttpRequest *http);
void clientFailureRatioUpdate(int error_kind, int hierarchy_code);
// REQ_KEEPALIVE from the request header, under HTTP/1.0 rules.
void clientSetKeepaliveFlag(clientHttpRequest *http);
// No body where none belongs, a length where one must be.
int clientContentLengthAcceptable(const request_t *request);

extern double request_failure_ratio;

#endif
