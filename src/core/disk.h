// Queued disk I/O: regular files in the descriptor table, per-descriptor
// write queues with one completion callback each, delayed closes, and
// callback-driven reads. Regular files never block, so callbacks usually
// run before the call that queued the work returns.
#ifndef QUARN_DISK_H
#define QUARN_DISK_H

#include "fd.h"
#include "mem.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum disk_status {
    DISK_SUCCESS = 0,
    DISK_FAILURE = -1,
    DISK_AT_EOF = -2,
    DISK_NO_SPACE = -6,
};

struct MemBuf;

// Completion of file_start_read: (fd, buffer, bytes read, disk_status, data).
typedef void DRCB(int fd, const char *buf, int size, int status, void *data);

// One queued write; the queue owns it and, through free_func, its buffer.
struct dwrite_q {
    int64_t file_offset; // -1: no seek
    char *buf;
    size_t len;        // bytes in buf
    size_t buf_offset; // bytes already written
    dwrite_q *next;
    FREE *free_func; // none: the caller keeps buf
};
MEM_TYPE_RECORD(dwrite_q, MEM_DWRITE_Q);

// One read in progress: callback data of its own type, the read handler's
// data while the descriptor waits.
struct dread_ctrl {
    int fd;
    int64_t offset;
    size_t req_len;
    char *buf; // the caller's
    int end_of_file;
    DRCB *handler;
    void *client_data; // locked until the handler has run
};

void diskModuleInit(void);
// Opens path (write-only opens always append; a new file gets perm) and
// enters it as FD_FILE. The descriptor, or DISK_FAILURE with errno kept
// from open().
int file_open(const char *path, int mode, mode_t perm = 0644);
// Closes fd, abandoning a pending read. While a write is queued the close
// is delayed until the queue drains; fd stays in fd_table until then.
void file_close(int fd);
// Appends a write to fd's queue and starts it unless one is in progress.
// handler and data replace the descriptor's write callback; data is locked
// while a write is in progress. With a free function the queue owns buf.
// The callback (fd, disk_status, bytes written, data) may close fd.
void file_queue_write(int fd, int64_t file_offset, char *buf, size_t len, DWCB *handler, void *data, FREE *free_func);
// file_queue_write of a MemBuf's contents; the queue takes the storage over.
void file_queue_write_membuf(int fd, int64_t file_offset, MemBuf *mb, DWCB *handler, void *data);
// Reads up to req_len bytes at offset into buf (seeking only when offset
// differs from where the last read ended); handler gets the result.
void file_start_read(int fd, char *buf, size_t req_len, int64_t offset, DRCB *handler, void *data);

#endif
