// Stand-in for the IP cache: dotted quads only (see ipcache_standin.h).
#include "ipcache_standin.h"

#include "cbdata.h"

#include <arpa/inet.h>

const char *dns_error_message = nullptr;

void ipcache_nbgethostbyname(const char *name, IPH *handler, void *data)
{
    // The result sits in statics, so a later successful call overwrites the address that an
    // earlier handler was given; a handler that needs it after returning must copy it.
    static struct in_addr addr;
    static unsigned char bad;
    static ipcache_addrs static_addrs = {&addr, &bad, 1, 0, 0};
    if (!name || !*name || inet_pton(AF_INET, name, &addr) != 1) {
        dns_error_message = "Invalid hostname";
        if (cbdataValid(data))
            handler(nullptr, data);
        return;
    }
    // Cleared before the handler runs, so a success does not show the reason of an earlier
    // failure.
    dns_error_message = nullptr;
    if (cbdataValid(data))
        handler(&static_addrs, data);
}

void ipcacheCycleAddr(const char *, ipcache_addrs *)
{
}

void ipcacheMarkBadAddr(const char *, struct in_addr)
{
}

void ipcacheMarkGoodAddr(const char *, struct in_addr)
{
}
