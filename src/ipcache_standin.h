// Stand-in for the IP cache until it lands: resolves dotted quads only,
// synchronously, so that outgoing connects can be built and tested. The IP
// cache's own header replaces this one (delete both stand-in files then).
#ifndef QUARN_IPCACHE_STANDIN_H
#define QUARN_IPCACHE_STANDIN_H

#include <netinet/in.h>

struct ipcache_addrs {
    struct in_addr *in_addrs;
    unsigned char *bad_mask;
    unsigned char count;
    unsigned char cur;
    unsigned char badcount;
};

// (addresses or NULL on failure, data); the reason is in dns_error_message.
typedef void IPH(const ipcache_addrs *, void *);

extern const char *dns_error_message;

void ipcache_nbgethostbyname(const char *name, IPH *handler, void *data);
void ipcacheCycleAddr(const char *name, ipcache_addrs *ia);
void ipcacheMarkBadAddr(const char *name, struct in_addr addr);
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr);

#endif
