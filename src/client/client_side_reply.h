// Reply building and sending: store copies of a request's entry go to the
// client, the first one with its reply header rewritten (hop-by-hop
// fields, Age, X-Cache, keep-alive, byte ranges), the later ones as they
// are. When a request is done its access-log line is written; the
// connection then goes on with the next request or closes.
//
// Buffers: every store copy toward a client lands in a CLIENT_BUF_SZ buffer
// of the "Client Socket Buffer" pool (clientSocketBuffer). Whoever receives it
// in a store-copy callback owns it: it passes it on to the next copy or to a
// write, or returns it with clientSocketBufferFree.
#ifndef QUARN_CLIENT_SIDE_REPLY_H
#define QUARN_CLIENT_SIDE_REPLY_H

#include <cstddef>
#include <sys/types.h>

struct clientHttpRequest;
struct ConnStateData;
struct HttpReply;

char *clientSocketBuffer(clientHttpRequest *http);
void clientSocketBufferFree(void *buf);
// A store-copy buffer a callback received: returned to its pool when the
// callback ends, unless handed on to a copy or to clientSendMoreData.
class ClientBufferHeld {
public:
    explicit ClientBufferHeld(char *buf) : buf_(buf) {}
    ~ClientBufferHeld() { clientSocketBufferFree(buf_); }
    ClientBufferHeld(const ClientBufferHeld &) = delete;
    ClientBufferHeld &operator=(const ClientBufferHeld &) = delete;
    char *handOn()
    {
        char *buf = buf_;
        buf_ = nullptr;
        return buf;
    }
    // Returns it to the pool now, for a caller whose next step takes a
    // buffer of its own.
    void release() { clientSocketBufferFree(handOn()); }

private:
    char *buf_;
};

// How much a store copy for http asks: from_memory for a memory reader,
// the whole buffer for a cache-file reader without a reply size limit.
size_t clientCopySize(const clientHttpRequest *http, size_t from_memory);
// How much the first store copy for http asks: only the stored header when
// it is all that will be read of it, else clientCopySize of CLIENT_SOCK_SZ.
size_t clientFirstCopySize(const clientHttpRequest *http);

// Store-copy callback of every request being answered (data: the request).
void clientSendMoreData(void *data, char *buf, ssize_t size);
void clientBuildReplyHeader(clientHttpRequest *http, HttpReply *rep);
// Decides whether the request's ranges are served from rep (NULL: a reply
// that did not parse); drops them when not.
void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep);
void clientWriteComplete(int fd, char *buf, size_t size, int errflag, void *data);
// The one place a request whose reply ended, or stopped short, lets its
// connection go on or close (only a failed write, and a reply that resets
// the connection, REQ_RESET, close it without asking here). A reply that
// reached the client cut short (its entry cut short, a copy that ended
// early, fewer bytes than its length, the reply body limit) resets the
// connection, and its log line says so. A request body still coming is
// read and dropped first, and the question asked again then. The
// connection is kept for the next request when the reply went out whole,
// the request and the reply allow it (REQ_KEEPALIVE) and our FIN has not
// gone with the reply; else it closes, lingering when the client may still
// be sending or that FIN went (clientLingeringClose). http must head its
// connection's chain.
void clientKeepaliveOrClose(clientHttpRequest *http);
// Frees http, which must head its connection's chain, and goes on with the
// next request or reading.
void clientKeepaliveNextRequest(clientHttpRequest *http);
// Writes http's access-log line and counts it: the request counters and
// service times, the client database. httpRequestFree calls it once.
void clientLogRequest(clientHttpRequest *http);
int clientTransferDone(const clientHttpRequest *http);
// Whether http, heading its connection's chain, is still being answered:
// no reply yet, or not all of it handed to the kernel. Closing the
// connection now would cut it.
bool clientReplyUnfinished(const clientHttpRequest *http);
// Ends http's connection with a reset, so that the client never takes what
// it got for a whole reply, and marks the request's log line cut. The
// bytes the reset throws away were never sent, and are not counted.
void clientResetCutReply(clientHttpRequest *http);

#endif
