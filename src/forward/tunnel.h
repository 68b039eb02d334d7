// CONNECT tunnels: a client's CONNECT request becomes a connection to the
// named host and port (or to a parent cache), and from then on bytes are
// relayed both ways, unread and uncached, until either side closes.
//
// Ownership: the tunnel's state belongs to its two descriptors: it is freed
// by whichever close handler sees the other side closed already. The client
// side keeps the request record that size_ptr and status_ptr point into; it
// lives as long as the client descriptor, and the tunnel touches neither
// once that descriptor is closed. Nothing calls back into the caller.
#ifndef QUARN_TUNNEL_H
#define QUARN_TUNNEL_H

#include "HttpStatusLine.h"

#include <cstddef>
#include <cstdint>

struct request_t;

// Starts a tunnel for request (linked by the tunnel) on client descriptor
// fd, for url (host:port). early holds early_len bytes the client sent
// after the CONNECT head; the tunnel copies them and forwards them first.
// Every relayed byte is added to *size_ptr; *status_ptr gets the status
// answered. Errors are answered on fd, which is then closed. The client
// side must neither read from fd nor answer on it any more.
void sslStart(int fd, const char *url, request_t *request, int64_t *size_ptr, http_status *status_ptr,
              const char *early, size_t early_len);

// Tunnels alive now (tests and reports).
int sslTunnelsInUse(void);

#endif
