// Error pages: the template of every page id, loaded from error_directory
// at start-up and reconfiguration; the custom page ids named by deny_info
// lines; the ErrorState that describes one failed request; and building
// its reply, which goes into the request's store entry (errorStoreReply,
// the usual way) or straight onto a descriptor (errorSend).
//
// Every text that comes from outside (URLs, host names, header lines, FTP
// and DNS messages, user names) is HTML-quoted where it enters a page; a
// deny_info redirect target is never used as a printf format.
#ifndef QUARN_ERRORPAGE_H
#define QUARN_ERRORPAGE_H

#include "HttpStatusLine.h"

#include <cstddef>
#include <netinet/in.h>

struct HttpReply;
struct StoreEntry;
struct auth_user_request_t;
struct request_t;
struct wordlist;

// Page ids, in the order of errorIdNames; each name is also the file name
// of the page's template. Ids from ERR_MAX up are the custom pages of
// deny_info lines. The same numbers are a request's error kind
// (request_t.err_type).
enum errorId {
    ERR_NONE,
    ERR_READ_TIMEOUT,
    ERR_LIFETIME_EXP,
    ERR_READ_ERROR,
    ERR_WRITE_ERROR,
    ERR_SHUTTING_DOWN,
    ERR_CONNECT_FAIL,
    ERR_INVALID_REQ,
    ERR_UNSUP_REQ,
    ERR_INVALID_URL,
    ERR_SOCKET_FAILURE,
    ERR_DNS_FAIL,
    ERR_CANNOT_FORWARD,
    ERR_FORWARDING_DENIED,
    ERR_NO_RELAY,
    ERR_ZERO_SIZE_OBJECT,
    ERR_FTP_DISABLED,
    ERR_FTP_FAILURE,
    ERR_URN_RESOLVE,
    ERR_ACCESS_DENIED,
    ERR_CACHE_ACCESS_DENIED,
    ERR_CACHE_MGR_ACCESS_DENIED,
    ERR_QUARN_SIGNATURE, // built in: appended to pages (%S)
    ERR_FTP_PUT_CREATED,
    ERR_FTP_PUT_MODIFIED,
    ERR_FTP_PUT_ERROR,
    ERR_FTP_NOT_FOUND,
    ERR_FTP_FORBIDDEN,
    ERR_FTP_UNAVAILABLE,
    ERR_ONLY_IF_CACHED_MISS,
    ERR_TOO_BIG,
    TCP_RESET, // built in: never sent, the connection is reset
    ERR_INVALID_RESP,
    ERR_MAX
};

extern const char *const errorIdNames[ERR_MAX + 1];

// Called by errorSend once the page is written: (descriptor, callback
// data, bytes written).
typedef void ERCB(int fd, void *data, size_t size);

// One page being built (callback data of type ErrorState). Whoever creates
// it fills the fields that apply and hands it to errorStoreReply or
// errorSend, which free it; errorStateDestroy frees one never handed on.
// Owned by the state: the request link, the credentials lock and every
// char * and wordlist below.
struct ErrorState {
    int type;    // errorId: the error kind
    int page_id; // template: the kind or a deny_info page
    http_status httpStatus;
    auth_user_request_t *auth_user_request; // locked (authenticateAuthUserRequestLock), or NULL
    request_t *request;                     // linked (requestLinkAdd), or NULL
    char *url;                              // shown when there is no request
    int xerrno;
    char *host; // the server that was contacted
    unsigned short port;
    char *dnsserver_msg;     // why the name lookup failed
    struct in_addr src_addr; // the client
    char *redirect_url;
    ERCB *callback;      // errorSend's completion, or NULL
    void *callback_data; // callback data, locked by errorSend
    struct {
        unsigned int flag_cbdata : 1; // errorSend holds a lock on callback_data
    } flags;
    struct {
        wordlist *server_msg; // the FTP server's message lines
        char *request;        // the FTP command sent
        char *reply;          // the reply line received
    } ftp;
    char *request_hdrs; // raw text of a request that never parsed
};

// Loads every template (fatal when one cannot be read: "failed to find or
// read error text file."), and errorClearPages frees them and forgets the
// custom pages. Start-up and around every reconfiguration.
void errorLoadPages(void);
void errorClearPages(void);

// The id of a deny_info page name: a built-in name's id, or a custom page
// (created on first use, numbered from ERR_MAX in order). Names holding a
// ':' are redirect targets, not templates. Called by the deny_info parser,
// so the custom pages exist before errorLoadPages runs.
int errorReservePageId(const char *page_name);
// -1 when the name is unknown.
int errorPageIdOf(const char *page_name);
// "ERR_UNKNOWN" for an id that is neither built in nor reserved.
const char *errorPageNameOf(int page_id);

// A new state with type = page_id = kind and the given status; everything
// else empty. The caller owns it until it hands it on.
ErrorState *errorStateCreate(int kind, http_status status);
// Frees the state and everything it owns (see ErrorState).
void errorStateDestroy(ErrorState *err);

// The reply of the state (a new HttpReply the caller frees). A custom page
// whose name holds ':' is a 302 to that name, its first "%s" replaced by the
// request's URL escaped; any other page is the expanded template with the
// "X-Quarn-Error: NAME errno" field. The state is not freed.
HttpReply *errorMakeReply(ErrorState *err);

// Records the error kind in request (which may be NULL): the request
// counts as failed when it ends (the client counters, the failure ratio).
// The pages of a successful FTP upload are no failure and leave it alone.
void errorNoteKind(request_t *request, int kind);

// The page becomes the reply of entry, which must be pending (with a
// memory part and no data yet) or aborted with no readers; the entry is
// completed, negatively cached and made private. Readers of the entry may
// run before this returns. Frees err. The state's request records the
// kind (errorNoteKind). A TCP_RESET page marks the request REQ_RESET: its
// connection is reset instead of answered.
void errorStoreReply(StoreEntry *entry, ErrorState *err);

// Writes the page on fd (open, not closing) and frees err when the write
// ends; the state's request records the kind (errorNoteKind). Then
// err->callback (fd, data, size) runs when set and its data is still
// valid; without a callback fd is closed. Nothing of this runs before
// errorSend returns.
void errorSend(int fd, ErrorState *err);

// The expansion of one %-code letter for the state, HTML-quoted unless the
// code is a raw one. The text lives in a buffer of this module until the
// next call.
const char *errorConvert(char token, ErrorState *err);

#endif
