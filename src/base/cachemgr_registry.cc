// The registry of cache-manager actions; see cachemgr_registry.h.
#include "cachemgr_registry.h"
#include "debug.h"
#include "util.h"

#include <cstring>

// Entries are only appended, not unlinked or freed here, so a pointer handed out by a lookup stays
// usable.
static cachemgr_action *ActionTable = nullptr;

cachemgr_action *cachemgrFindAction(const char *action)
{
    for (cachemgr_action *a = ActionTable; a; a = a->next)
        if (strcmp(a->action, action) == 0)
            return a;
    return nullptr;
}

cachemgr_action *cachemgrActions(void)
{
    return ActionTable;
}

void cachemgrRegister(const char *action, const char *desc, OBJH *handler, int pw_req_flag, int atomic)
{
    if (cachemgrFindAction(action)) {
        debug(16, 3, "cachemgrRegister: Duplicate '%s'\n", action);
        return;
    }
    // xcalloc zeroes the entry, so next is already null and ends the list once linked.
    auto *a = static_cast<cachemgr_action *>(xcalloc(1, sizeof(cachemgr_action)));
    a->action = xstrdup(action);
    a->desc = xstrdup(desc);
    a->handler = handler;
    a->flags.pw_req = pw_req_flag ? 1 : 0;
    a->flags.atomic = atomic ? 1 : 0;
    // tail is the link to fill: ActionTable itself while the list is empty, else the last entry's
    // next.
    cachemgr_action **tail = &ActionTable;
    while (*tail)
        tail = &(*tail)->next;
    *tail = a;
    debug(16, 3, "cachemgrRegister: registered %s\n", action);
}
