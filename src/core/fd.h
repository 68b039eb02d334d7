// The descriptor table: one fd_entry per descriptor number the process uses
// (sockets, files, pipes, logs), with its kind, description, byte counters,
// handlers and the per-descriptor state of the socket and disk layers.
#ifndef QUARN_FD_H
#define QUARN_FD_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#define FD_DESC_SZ 64
// The most descriptors the table and the poll loop handle: Quarn_MaxFD is
// the process's descriptor limit, raised to its hard limit but not beyond.
#define QUARN_MAXFD 65536

enum fd_kind { FD_NONE, FD_LOG, FD_FILE, FD_SOCKET, FD_PIPE, FD_UNKNOWN };
extern const char *fdTypeStr[]; // display names, indexed by fd_kind

// Direction argument of fd_count_bytes.
enum { FD_READ, FD_WRITE };

// Read, write, time-out and close handlers: (fd, data).
typedef void PF(int fd, void *data);
// Read-deferral test: 0 read now, 1 defer, -1 defer and serve as slow.
typedef int DEFER(int fd, void *data);
// The functions that move bytes on a descriptor; plain read/write by
// default, replaced by the TLS layer on https sockets. Same contract as
// read(2)/write(2).
typedef int READ_WRITE_METHOD(int fd, char *buf, int len);
// Free function of a buffer handed to an asynchronous write.
typedef void FREE(void *);
// Completion of a queued disk write: (fd, disk_status, bytes, data).
typedef void DWCB(int fd, int status, size_t len, void *data);

struct close_handler {
    PF *handler;
    void *data; // callback data, locked while registered
    close_handler *next;
};

struct CommWriteStateData;
struct dwrite_q;
struct ssl_st;

struct fd_entry {
    unsigned int type;          // fd_kind
    unsigned short local_port;  // host order
    unsigned short remote_port; // host order
    struct in_addr local_addr;  // bound address; addrNone: not bound
    unsigned char tos;          // type-of-service given at open
    char ipaddr[16];            // peer address, dotted
    char desc[FD_DESC_SZ];      // always NUL-terminated
    struct {
        unsigned int open : 1;
        unsigned int close_request : 1; // file_close waits for the write queue
        unsigned int disk_writing : 1;  // a queued write is in progress
        unsigned int closing : 1;       // comm_close has started
        unsigned int socket_eof : 1;    // a reader saw end of file
        unsigned int nolinger : 1;
        unsigned int nonblocking : 1;
        unsigned int ipc : 1; // channel to a child program
        unsigned int called_connect : 1;
        unsigned int nodelay : 1;
        unsigned int close_on_exec : 1;
        unsigned int read_pending : 1; // TLS data already buffered
        // The pending write's last bytes end what fd sends: once they are all
        // with the kernel, its sending side is shut (commShutdownAfterWrite).
        unsigned int shut_after_write : 1;
        unsigned int output_shut : 1; // shutdown(SHUT_WR) done: the FIN is queued
    } flags;
    int64_t bytes_read;
    int64_t bytes_written;
    int uses; // requests served on the connection
    // Queued disk writes (disk.cc): one callback per descriptor, replaced by
    // every queued write; the queue owns its records and their buffers.
    DWCB *disk_write_callback;
    void *disk_write_data;
    dwrite_q *write_q;
    dwrite_q *write_q_tail;
    int64_t disk_offset; // position after the last disk read
    PF *read_handler;    // one-shot: cleared before it is called
    void *read_data;
    PF *write_handler; // one-shot: cleared before it is called
    void *write_data;
    PF *timeout_handler;
    time_t timeout; // absolute loop_time seconds, 0 = none
    void *timeout_data;
    // Debug builds: the callback-data record (cbdataSerial) each handler's
    // data was when registered, 0 for other data; checked before the call.
    unsigned long read_data_serial;
    unsigned long write_data_serial;
    unsigned long timeout_data_serial;
    close_handler *close_handlers; // most recently added first
    DEFER *defer_check;
    void *defer_data;
    CommWriteStateData *rwstate; // the pending comm_write, or none
    READ_WRITE_METHOD *read_method;
    READ_WRITE_METHOD *write_method;
    ssl_st *ssl; // TLS connection, owned; freed by comm_close
};

// The table is indexed by descriptor and holds Quarn_MaxFD entries; it is
// allocated by commModuleInit and freed by fdTableFree.
extern fd_entry *fd_table;
extern int biggest_fd; // highest open descriptor, -1 when none
extern int open_fd_count;
extern int reserved_fd; // kept free for emergencies; see fdRaiseReserve

// Enters fd as open with its kind and description (none allowed). An entry
// still marked open is closed in the table first, with a warning.
void fd_open(int fd, unsigned int type, const char *desc);
// Marks fd free and zeroes its entry; the caller closes the system
// descriptor. Drops fd from the poll loop's interest sets.
void fd_close(int fd);
// Replaces the description (cut to 63 characters).
void fd_describe(int fd, const char *desc);
// Adds len (ignored when negative) to the byte counter of the direction.
void fd_count_bytes(int fd, int len, int type);
void fdTrackBiggest(int fd, int opening);
int fdUnusedCount(void);
// True when so few descriptors are left that new work should be refused.
int fdNearExhaustion(void);
// Called after a socket could not be created for lack of descriptors.
void fdRaiseReserve(void);
// Logs every open descriptor but the debug log's (section 51, level 1).
void fdLogOpenDescriptors(void);
void fdTableFree(void);

int fdDefaultRead(int fd, char *buf, int len);
int fdDefaultWrite(int fd, char *buf, int len);

#endif
