// The cache manager's action registry: every module registers its reports
// at start-up. A report writer writes its text through a Packer; the
// manager points that Packer at the reply's StoreEntry, tests at a MemBuf.
#ifndef QUARN_CACHEMGR_H
#define QUARN_CACHEMGR_H

struct Packer;

typedef void OBJH(Packer *p);

struct cachemgr_action {
    char *action;        // name, the last path word of the URL (owned)
    char *desc;          // menu description (owned)
    OBJH *handler;
    struct {
        unsigned int pw_req:1;   // a password is required
        unsigned int atomic:1;   // the writer finishes in one call
    } flags;
    cachemgr_action *next;
};

// Appends an action; a name already registered is left as it is.
void cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req_flag, int atomic);
// The first action named exactly so, or NULL.
cachemgr_action *cachemgrFindAction(const char *action);
// The head of the registry, in registration order.
cachemgr_action *cachemgrActions(void);

#endif
