// The client side: one ConnStateData per accepted client connection. The
// record comes first because access checks, ident and connection-bound
// authentication read and write parts of it; the accept, read and parse
// routines that own it join it here.
#ifndef QUARN_CLIENT_SIDE_H
#define QUARN_CLIENT_SIDE_H

#include "HttpRequest.h"
#include "acl.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct clientHttpRequest;

// Callback data (CBDATA_ConnStateData), freed by its descriptor's close
// handler.
struct ConnStateData {
    int fd;
    struct {
        char *buf;            // NUL-terminated at offset
        unsigned int offset;  // bytes of unprocessed input
        unsigned int size;
    } in;
    struct {
        int64_t size_left;    // request-body bytes still to come
        request_t *request;   // linked while a body read is pending
        char *buf;            // the consumer's buffer, NULL: discard
        size_t bufsize;
        CBCB *callback;
        void *cbdata;         // locked while pending
    } body;
    int auth_type;            // connection-bound authentication (AUTH_*)
    auth_user_request_t *auth_user_request; // one reference; unlocked at close
    clientHttpRequest *chr;   // the connection's requests, oldest first
    struct sockaddr_in peer;
    struct sockaddr_in me;
    struct in_addr log_addr;  // peer address and-ed with client_netmask
    char rfc931[USER_IDENT_SZ]; // ident name, empty until a lookup ends
    int nrequests;
    struct {
        int n;
        time_t until;
    } defer;
};

#endif
