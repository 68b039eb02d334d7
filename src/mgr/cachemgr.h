// The cache manager: the serving of one cache_object URL over the registry
// of actions (cachemgr_registry.h) that every module fills at start-up:
// parsing it, checking the action's password, and running the action into
// the request's StoreEntry.
//
// A report writer writes its text through a Packer; the manager points that
// Packer at the reply's StoreEntry (tests point it at a MemBuf). Readers of
// the entry see nothing until the writer has returned, so a report is never
// seen half-written. An atomic action's entry is complete when the writer
// returns; the others (the object listings) finish it themselves later.
//
// Passwords come from cachemgr_passwd. A password, from the URL or from the
// Authorization field, is never logged.
#ifndef QUARN_CACHEMGR_H
#define QUARN_CACHEMGR_H

#include "cachemgr_registry.h"

struct Packer;
struct StoreEntry;
struct request_t;

// One manager request, while objectcacheStart runs. Strings owned.
struct cachemgrRequestState {
    StoreEntry *entry; // locked while the state lives
    char *action;
    char *user_name; // from the Authorization field, or NULL
    char *passwd;    // from the URL or the Authorization field, or NULL
};

// A new state for "cache_object://host/action[@password]", the action
// "menu" when there is none, or NULL (logged) when the action is unknown,
// disabled or hidden. Free it with cachemgrStateFree.
cachemgrRequestState *cachemgrParseUrl(const char *url);
void cachemgrStateFree(cachemgrRequestState *mgr);
// Basic credentials of the request's Authorization field, when they hold a
// ':', replace the state's user and password.
void cachemgrParseHeaders(cachemgrRequestState *mgr, const request_t *request);
// 0 when the request may run its action, non-zero when refused.
int cachemgrCheckPassword(const cachemgrRequestState *mgr);
// "public", "protected", "disabled" or "hidden" (no password configured for
// an action that needs one).
const char *cachemgrActionProtection(const cachemgr_action *at);

// Serves one manager request into entry, which is pending and fresh: a 404
// page for a refused URL, a 401 with a Basic challenge for a refused
// password, else a 200 text/plain reply with the action's text. fd is the
// client's descriptor, used for its address in log lines (-1: the
// request's client address). Readers of entry may run before it returns.
void objectcacheStart(int fd, request_t *request, StoreEntry *entry);

// Registers "menu", "shutdown" and "offline_toggle"; at the first start.
// "shutdown" requests an ordinary shutdown (do_shutdown 1).
void cachemgrRegisterBuiltins(void);

#endif
