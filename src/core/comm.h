// The socket layer (comm.cc) and the poll loop (comm_poll.cc): non-blocking
// sockets entered in fd_table, one-shot read/write handlers, per-descriptor
// time-outs, close handlers, whole-buffer writes and outgoing connects.
//
// Ownership: the data of close handlers, write callbacks and connect
// callbacks is callback data, locked while stored and called only while
// still valid. Read, write and time-out handler data is not locked: those
// handlers belong to the descriptor, and closing it forgets them. Read and
// write handlers are one-shot: the loop clears them before the call.
#ifndef QUARN_COMM_H
#define QUARN_COMM_H

#include "fd.h"
#include "lists.h"
#include "tools.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

enum comm_status {
    COMM_SUCCESS = 0,
    COMM_FAILURE = -1,
    COMM_NO_DATA = -3,
    COMM_EXPIRED = -4,
    COMM_STOPPING = -5,
    COMM_INPROGRESS = -6,
    COMM_CONNECT_FAILED = -7,
    COMM_DNS_FAILED = -8,
    COMM_CLOSING_DOWN = -9,
};

// comm_open flags.
#define COMM_OPEN_NONBLOCK 1
#define COMM_OPEN_KEEP_ON_EXEC 2
#define COMM_OPEN_REUSEADDR 4
// commSetSelect types.
#define COMM_WANT_READ 1
#define COMM_WANT_WRITE 2

struct MemBuf;
struct Packer;

// ---- Name resolution for connects ----
// The addresses of one host name, as the IP cache hands them to a connect.
// Owned by the cache: valid during the handler call (or until the next
// cache operation for ipcache_gethostbyname).
struct ipcache_addrs {
    struct in_addr *in_addrs;
    unsigned char *bad_mask; // 1 = the address failed to connect
    unsigned char count;
    unsigned char cur; // the address to try first
    unsigned char badcount;
};
typedef ipcache_addrs ipcache_addr_list;
// addrs is NULL when the lookup failed; dns_error_message then says why.
typedef void IPH(const ipcache_addrs *addrs, void *data);
// Why the last lookup failed, or NULL. The resolver sets it before every
// handler call and by ipcache_gethostbyname; it points at process-owned
// text (never at a cache entry), so it stays readable after the entry is
// gone, until the next lookup. Defined here, beside the handler type it
// explains, so that this layer and its callers need nothing above them.
extern const char *dns_error_message;
// What commConnectStart asks of the name resolver, which sits above this
// layer: the IP cache's lookup and marks. lookup may
// call back before it returns; the marks tell the cache which address
// answered or failed, so the next connect tries a good one first.
struct CommConnectResolver {
    void (*lookup)(const char *host, IPH *handler, void *data);
    void (*cycle)(const char *host, ipcache_addr_list *ia);
    void (*markGood)(const char *host, struct in_addr addr);
    void (*markBad)(const char *host, struct in_addr addr);
};
extern CommConnectResolver commConnectResolver;

// Called with the address of every failed connect when test_reachability
// is on: the network database (above this layer; netdbDeleteAddrNetwork)
// forgets that address's network. NULL does nothing.
extern void (*commConnectFailedHook)(struct in_addr addr);

// Called by comm_close for a socket that carried requests (fd_entry's
// uses), before it is closed: the idle-connection pool counts how many
// requests server connections carry. NULL counts nothing.
extern void (*commClosedUsesHook)(int uses);
// Called by comm_close for a descriptor with a TLS handle, after its close
// handlers and before the handle is freed: ends the TLS session (the client
// side's httpsFdShutdown); NULL sends nothing.
extern void (*commTlsShutdownHook)(int fd);
// Called by commShutdownWrite for a descriptor with a TLS handle: announces
// the end of what we send inside the session. Answers 0 when that is done
// (or not to be done), 1 when the socket must become writable first
// (httpsFdHalfClose); NULL announces nothing.
extern int (*commTlsHalfCloseHook)(int fd);

// Completion of comm_write: (fd, buffer or none, bytes written, status, data).
// The buffer is none when the write freed it with its free function.
typedef void CWCB(int fd, char *buf, size_t size, int status, void *data);
// Completion of commConnectStart: (fd, status, data).
typedef void CNCB(int fd, int status, void *data);

// One piece of a vectored write (comm_writev) and what frees it: when the
// write ends, free_func(free_data) runs for every piece that has one.
struct CommIoVec {
    const char *base;
    size_t len;
    FREE *free_func;
    void *free_data;
};
// The most pieces one vectored write takes: a reply head and 256 pages.
#define COMM_WRITEV_MAX 257

// The part of a write that goes straight from a file (comm_writev_file):
// len bytes of file descriptor fd from offset on, and what gives the file
// back when the write ends. A negative offset makes fd a pipe holding at
// least len bytes, whose next len bytes are the piece.
struct CommFilePiece {
    int fd;
    int64_t offset;
    size_t len;
    FREE *free_func;
    void *free_data;
};

// The one pending comm_write of a descriptor (fd_table[fd].rwstate). It is
// pending until its handler has run: a write whose bytes all went out at
// once waits, finished, in the queue of finished writes for the next pass.
struct CommWriteStateData {
    char *buf;
    size_t size;
    size_t offset; // bytes written so far
    CWCB *handler;
    void *handler_data; // locked
    FREE *free_func;    // frees buf when the write ends; none: caller owns it
    int fd;
    int status;          // COMM_INPROGRESS, or the status its handler will get
    int queued_run;      // the commCallFinishedWrites run it was queued in
    dlink_node finished; // in the queue of finished writes
    // A vectored write (vec_count > 0; buf is then none): its pieces, and
    // where the bytes not yet written start.
    int vec_count;
    int vec_next;   // first piece not wholly written
    size_t vec_pos; // bytes of it written
    // Sent from a file after the pieces (file.len > 0), from file.offset +
    // the bytes of it written so far.
    CommFilePiece file;
    size_t file_pos;
    int corked; // TCP_CORK set for the last bytes fd sends
    CommIoVec vec[COMM_WRITEV_MAX];
};

// Allocates fd_table and the pools; once, at program start.
void commModuleInit(void);
// Lets go of the close handlers of fd without running them: for the
// descriptors still open when the table is freed at the end (a busy
// helper's pipe), whose handlers are never to run.
void commFreeCloseHandlers(int fd);

// Opens an IPv4 socket, enters it in fd_table and binds it unless addr is
// addrNone. A stream socket for the any-address and port 0 is not bound (its
// connect or listen picks the port), and one with an address and port 0 is
// bound without taking a port until it connects. Returns the descriptor, or
// -1 (already logged).
int comm_open(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, unsigned char tos,
              const char *note);
int comm_open_simple(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, const char *note);
// A socket the configuration asks for could not be opened (err: why): at
// start the server ends with what; on a reconfigure it says so at level 0
// and goes on without the socket.
void commOpenFailed(const char *what, struct in_addr addr, int port, int err);
// ---- Datagram listeners ----
// ICP, HTCP, SNMP and WCCP sockets are bound exclusively: while one is open
// no other socket can bind an overlapping address and port, so a second
// server given the same port is refused instead of taking half the
// queries. A reconfigure gives them back (commUdpClose) and asks again
// (commUdpOpen): asked for at the same address and port, a listener gets
// the very socket it had, never free in between; commUdpReleaseHeld closes
// the ones not asked for again.

// Opens the non-blocking datagram listener that `what` names (the text a
// failure is reported with, e.g. "Cannot open ICP Port") at addr:port, with
// privileges raised for the bind. share lets others bind the port too (a
// multicast group's port, shared on purpose). partner, when >= 0, is our
// own listener on the same port this one may overlap (the incoming socket
// of an incoming and outgoing pair); nobody else may join the pair. A
// failure goes to commOpenFailed: at start the server ends; on a
// reconfigure the socket this listener had is returned when there is one
// (said at level 0), else -1. section and name are the owner's for the
// closing line. The caller owns the descriptor and gives it back with
// commUdpClose.
int commUdpOpen(const char *what, struct in_addr addr, unsigned short port, bool share, int partner, int section,
                const char *name, const char *note);
// Closes a commUdpOpen socket ("FD %d Closing <name>" at the owner's
// section, level 1); within a reconfigure it is held instead, unread, for
// commUdpOpen to hand back.
void commUdpClose(int fd, int section, const char *name);
// Closes the held sockets no listener took back; the end of a reconfigure.
void commUdpReleaseHeld(void);

// listen() with a backlog of Quarn_MaxFD / 4; fd, or -1.
int comm_listen(int fd);
// Accepts one connection: the new descriptor (non-blocking, close-on-exec,
// entered as "HTTP Request"), COMM_NO_DATA when nothing is pending, or
// COMM_FAILURE. peer and me may be none; without me the local address is
// only asked for when comm_local_port needs it.
int comm_accept(int fd, struct sockaddr_in *peer, struct sockaddr_in *me);
// Starts an asynchronous connect of fd to host:port. callback runs exactly
// once unless fd is closed first, in which case nothing is called. It never
// runs before commConnectStart returns.
void commConnectStart(int fd, const char *host, unsigned short port, CNCB *callback, void *data);
int comm_connect_addr(int fd, const struct sockaddr_in *address);
int commBind(int fd, struct in_addr in_addr, unsigned short port);
unsigned short comm_local_port(int fd);
int comm_udp_sendto(int fd, const struct sockaddr_in *to, int tolen, const void *buf, int len);

// Registers (or with a null handler clears) the read and/or write handler.
// A non-zero timeout sets the descriptor's time-out to now + timeout.
void commSetSelect(int fd, unsigned int type, PF *handler, void *data, time_t timeout);
// Negative seconds clear the time-out; returns the new absolute time (or 0).
// Time-outs fall due on the loop's clock (loop_time), not the wall clock.
int commSetTimeout(int fd, int seconds, PF *handler, void *data);
void commSetDeferCheck(int fd, DEFER *func, void *data);
// Close handlers run most recently added first, once, when fd is closed.
void comm_add_close_handler(int fd, PF *handler, void *data);
void comm_remove_close_handler(int fd, PF *handler, void *data);

// Writes all of buf, then calls handler. The bytes go out at once as far as
// the socket takes them; only the rest waits for the poll loop. The handler
// never runs inside comm_write: a write that ends at once is reported at the
// end of the next poll pass (which then does not sleep), in the order such
// writes ended. With a free
// function the write owns buf and frees it when it ends (also on close).
// A write still pending on fd (its handler not yet run) is ended first: with
// COMM_SUCCESS when all its bytes went out, else COMM_FAILURE. That handler
// runs before comm_write returns and may close fd, in which case the new
// write ends with COMM_CLOSING_DOWN before comm_write returns.
void comm_write(int fd, char *buf, size_t size, CWCB *handler, void *data, FREE *free_func);
// comm_write of a MemBuf's contents; the write takes the storage over.
void comm_send_membuf(int fd, MemBuf *mb, CWCB *handler, void *data);
// comm_write of count pieces (1..COMM_WRITEV_MAX) one after the other, each
// system call taking as many of them as the socket does (one writev where
// the descriptor's writes are plain ones). The write owns the pieces from
// here on: it frees them when it ends, also on close. The handler gets no
// buffer.
void comm_writev(int fd, const CommIoVec *vec, int count, CWCB *handler, void *data);
// comm_writev of count (0..COMM_WRITEV_MAX) pieces followed by file->len
// (> 0) bytes sent from the file by the kernel, never copied through this
// process (sendfile; splice from a pipe). The pieces are held back (MSG_MORE) to leave with
// the file's first bytes. The write owns the file piece as it owns the
// pieces: file->free_func(file->free_data) runs when the write ends, also
// on close, and not before, so the file must stay open until then. A file
// that ends early fails the write. Only for descriptors whose writes are
// plain ones (commCanSendFile).
void comm_writev_file(int fd, const CommIoVec *vec, int count, const CommFilePiece *file, CWCB *handler, void *data);
// Whether comm_writev_file may be used on fd: not through a write method
// of its own (TLS).
int commCanSendFile(int fd);
// Whether some bytes of fd's pending comm_write have yet to reach the
// kernel (a write that ended and waits for its handler does not count).
int commWritePending(int fd);
// Bytes handed to the kernel on fd that it has not sent yet: a reset
// throws them away. 0 when unknown, and for a TLS session.
int64_t commUnsentBytes(int fd);

// Shuts the sending side of a plain socket (its FIN leaves behind whatever is
// queued); reading goes on. 1 when it is shut (now or before), 0 when fd
// sends through a write method of its own (TLS, whose session ends at
// comm_close) or the call failed.
int commShutdownOutput(int fd);
// The write pending on fd, or else the next one started, carries the last
// bytes fd sends: the sending side is shut (commShutdownOutput) in the call
// that hands its last byte to the kernel, inside comm_write when they all go
// at once, and the socket holds its last partial segment back until then,
// so that the FIN travels with the last bytes. A peer that reads to the end
// and closes thus gets our FIN before it sends its own, and the
// connection's TIME_WAIT stays on our side rather than with the peer, whose
// next bind or connect would search through it. A write that fails shuts
// nothing.
void commShutdownAfterWrite(int fd);

// Closes fd: ends a pending write with COMM_CLOSING_DOWN, runs the close
// handlers, closes the system descriptor. A second call is a no-op.
void comm_close(int fd);
// Ends what we send on a connected socket while it stays open for reading:
// the peer reads its end of file and may go on sending. Answers 0 done,
// 1 when it must be called again once fd is writable (a TLS session's end
// waits for room), -1 when the socket refused (errno set).
int commShutdownWrite(int fd);
// comm_close that makes the peer see a reset instead of an orderly close.
void commResetTCPClose(int fd);
// Shutdown: asks every socket's owner to close (time-out handler), or closes it.
void commCloseAllSockets(void);
// Runs and frees the close handlers of fd (also used by the poll loop).
void commCallCloseHandlers(int fd);
// Ends the pending comm_write of fd, if any, with status.
void commWriteFinish(int fd, int status);
// Calls the handlers of the writes that ended inside comm_write, oldest
// first; those ending meanwhile wait for the next call. Run by comm_poll at
// the end of each pass.
void commCallFinishedWrites(void);
// True while such handlers wait: the poll loop must not sleep.
int commWritesFinished(void);

void commSetNoLinger(int fd);
void commSetReuseAddr(int fd);
void commSetTcpRcvbuf(int fd, int size);
int commSetNonBlocking(int fd);
int commUnsetNonBlocking(int fd);
void commSetCloexec(int fd);
void commSetTcpNoDelay(int fd);
// EINTR, EAGAIN/EWOULDBLOCK, ERESTART, EALREADY, EINPROGRESS.
int commErrnoIsTransient(int error);

// ---- The poll loop (comm_poll.cc) ----

// One pass of the server's I/O, waiting at most msec (and at most 1000 ms
// per wait). COMM_SUCCESS after serving something, COMM_EXPIRED when msec
// passed idle or a signal interrupted the wait, COMM_STOPPING when nothing
// has a handler while shutting down (otherwise it just waits), COMM_FAILURE
// on a poll error.
int comm_poll(int msec);
// Work that may wait while descriptors are ready but must be done before the
// loop sleeps: when `pending` says there is some, comm_poll asks the kernel
// without waiting first and calls `run` only when nothing is ready. A busy
// server thus batches it over many passes; an idle one never sleeps on it.
void commSetIdleWork(int (*pending)(void), void (*run)(void));
// Run at the start of every pass, before descriptors are served: the store
// directories' finished disk I/O callbacks (storeDirRunCallbacks, set by
// src/wiring); NULL runs nothing.
extern void (*commPollPassHook)(void);
// Registers "comm_incoming" and clears the interest sets; at program start.
void commPollInit(void);
// The entry's defer check: 0 read now, 1 not this pass, -1 serve as slow.
int commDeferRead(int fd);
// Zero-wait poll of the given descriptors; the events their handlers
// counted, or -1 when none was given.
int comm_poll_incoming(int *fds, int nfds);
// Calls the handler of (or closes) every descriptor whose time-out is due;
// each second of the loop's clock once. The work is that of the descriptors
// filed under the seconds passed, not of every open one.
void checkTimeouts(void);
// Files fd under its time-out (fd_table[fd].timeout; 0 takes it out):
// commSetTimeout and commSetSelect call it whenever they change one.
void commTrackTimeout(int fd);
// Kept by commSetSelect and fd_close: a null handler clears the interest.
// The epoll set follows at the next pass, before it waits.
void commTrackReadInterest(int fd, PF *handler);
void commTrackWriteInterest(int fd, PF *handler);
// Takes fd out of the epoll set now, while its number still names the
// description that was added: fd_close, and before another socket is moved
// onto the number. Handlers still registered are added again next pass; a
// priority registration is dropped.
void commUnwatch(int fd);
// Closes the loop's own epoll descriptor (final shutdown, before the open
// descriptors are listed). A later pass would open a new one.
void commPollClose(void);
// The "comm_incoming" report.
void commIncomingStats(Packer *p);

// ---- The priority sockets ----
// Sockets that carry short, latency-sensitive messages are polled again
// between handler calls, each kind at an interval that adapts to the work
// its polls find, so that a busy server does not starve them. Their owners
// register them here and count one in incoming_events_handled per message
// or connection their handlers take. The loop serves a registered socket
// only through the priority poll of its kind.
enum comm_incoming_kind { COMM_INCOMING_ICP, COMM_INCOMING_DNS, COMM_INCOMING_HTTP, COMM_INCOMING_KINDS };
// The most sockets of one kind.
#define COMM_INCOMING_SLOTS 128
// Polls the open descriptor fd with the priority of kind, after the ones
// of its kind registered before it. closeServerSockets closes it when
// server is set (a socket clients or peers send to). Registering it again
// with its own kind changes nothing; a full kind is our own bug (asserted).
void commAddIncoming(int fd, comm_incoming_kind kind, bool server);
// Takes fd off the priority polls; fd_close (commUnwatch) does it too, so
// that a later socket on the same number is not taken for it.
void commRemoveIncoming(int fd);
// The kind fd is registered with, -1 when none.
int commIncomingKind(int fd);
// Plain close() of every registered server socket (the fatal paths: clients
// and peers are refused at once); the descriptor table and the
// registrations are left as they are.
void commCloseIncomingServers(void);
extern int incoming_events_handled;

#endif
