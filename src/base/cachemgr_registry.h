// The registry of cache-manager actions (reports and commands). Every
// module registers its reports at start-up, from whatever layer it sits in;
// the cache manager (cachemgr.h) serves them. The registry keeps the order
// of registration, which is the menu's order.
#ifndef QUARN_CACHEMGR_REGISTRY_H
#define QUARN_CACHEMGR_REGISTRY_H

struct Packer;

typedef void OBJH(Packer *p);

struct cachemgr_action {
    char *action; // name, the last path word of the URL (owned)
    char *desc;   // menu description (owned)
    OBJH *handler;
    struct {
        unsigned int pw_req : 1; // a password is required
        unsigned int atomic : 1; // the writer finishes in one call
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
