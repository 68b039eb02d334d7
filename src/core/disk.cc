// Queued disk I/O: opening and closing files in the descriptor table,
// per-descriptor write queues (merged after a short write) with delayed
// close, and reads that report through a callback.
#include "disk.h"

#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "MemBuf.h"
#include "stat_counters.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static PF diskHandleRead;
static PF diskHandleWrite;

CBDATA_TYPE(dread_ctrl);

void diskModuleInit(void)
{
    if (!CBDATA_dread_ctrl)
        CBDATA_INIT_TYPE(dread_ctrl);
}

int file_open(const char *path, int mode, mode_t perm)
{
    // Every file written through the queue is appended to, so that queued
    // (and merged) writes always land in order at its end.
    if ((mode & O_ACCMODE) == O_WRONLY)
        mode |= O_APPEND;
    statCounter.syscalls.disk.opens++;
    // Close-on-exec from the start: no child started meanwhile inherits it,
    // and no further calls per file.
    int fd = open(path, mode | O_CLOEXEC, perm);
    if (fd < 0) {
        int e = errno;
        debug(50, 3, "file_open: error opening file %s: %s\n", path, xerrnoText());
        errno = e;
        return DISK_FAILURE;
    }
    debug(6, 5, "file_open: FD %d\n", fd);
    fd_open(fd, FD_FILE, path);
    fd_table[fd].flags.close_on_exec = 1;
    return fd;
}

void file_close(int fd)
{
    assert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    assert(F->flags.open);
    if (PF *read_callback = F->read_handler) {
        // Abandons the pending read: its state goes, its handler is not called.
        F->read_handler = nullptr;
        commTrackReadInterest(fd, nullptr);
        read_callback(-1, F->read_data);
    }
    if (F->flags.disk_writing) {
        F->flags.close_request = 1;
        debug(6, 2, "file_close: FD %d, delaying close\n", fd);
        return;
    }
    assert(F->write_handler == NULL);
    F->flags.closing = 1;
    close(fd);
    statCounter.syscalls.disk.closes++;
    debug(6, F->flags.close_request ? 2 : 5, "file_close: FD %d, really closing\n", fd);
    fd_close(fd);
}

static void diskFreeWrite(dwrite_q *q)
{
    if (q->free_func)
        q->free_func(q->buf);
    memTypeFree(q, MEM_DWRITE_Q);
}

// Copies every unwritten byte of a queue of two or more into one record,
// so that the next attempt is a single write.
static void diskCoalesceWrites(fd_entry *F)
{
    if (F->write_q == nullptr || F->write_q->next == nullptr)
        return;
    size_t len = 0;
    for (dwrite_q *q = F->write_q; q; q = q->next)
        len += q->len - q->buf_offset;
    dwrite_q *wq = static_cast<dwrite_q *>(memTypeAlloc(MEM_DWRITE_Q));
    wq->file_offset = -1;
    wq->buf = static_cast<char *>(xmalloc(len));
    wq->free_func = xrelease;
    while (dwrite_q *q = F->write_q) {
        size_t n = q->len - q->buf_offset;
        memcpy(wq->buf + wq->len, q->buf + q->buf_offset, n);
        wq->len += n;
        F->write_q = q->next;
        diskFreeWrite(q);
    }
    F->write_q = F->write_q_tail = wq;
}

static void diskHandleWrite(int fd, void *)
{
    fd_entry *F = &fd_table[fd];
    dwrite_q *q = F->write_q;
    int status = DISK_SUCCESS;
    if (!q)
        return;
    debug(6, 3, "diskHandleWrite: FD %d\n", fd);
    F->flags.disk_writing = 0;
    assert(F->write_q->len > F->write_q->buf_offset);
    debug(6, 3, "diskHandleWrite: FD %d writing %d bytes\n", fd, (int)(q->len - q->buf_offset));
    if (q->file_offset != -1) {
        lseek(fd, q->file_offset, SEEK_SET);
        statCounter.syscalls.disk.seeks++;
    }
    errno = 0;
    int len = F->write_method(fd, q->buf + q->buf_offset, (int)(q->len - q->buf_offset));
    statCounter.syscalls.disk.writes++;
    debug(6, 3, "diskHandleWrite: FD %d len = %d\n", fd, len);
    fd_count_bytes(fd, len, FD_WRITE);
    if (len < 0) {
        if (!commErrnoIsTransient(errno)) {
            status = errno == ENOSPC ? DISK_NO_SPACE : DISK_FAILURE;
            debug(50, 1, "diskHandleWrite: FD %d: disk write error: %s\n", fd, xerrnoText());
            // Nobody watches this file: losing its data silently is worse.
            if (F->disk_write_callback == nullptr)
                fatalExit("Write failure -- check your disk space and cache.log");
            while ((q = F->write_q) != nullptr) {
                F->write_q = q->next;
                diskFreeWrite(q);
            }
        }
        len = 0;
    }
    if ((q = F->write_q) != nullptr) {
        q->buf_offset += len;
        if (q->buf_offset > q->len) {
            debug(50, 1, "diskHandleWriteComplete: q->buf_offset > q->len (%p,%d, %d, %d FD %d)\n", (void *)q,
                  (int)q->buf_offset, (int)q->len, len, fd);
            assert(q->buf_offset <= q->len);
        }
        if (q->buf_offset == q->len) {
            F->write_q = q->next;
            diskFreeWrite(q);
        }
    }
    if (F->write_q == nullptr) {
        F->write_q_tail = nullptr;
    } else {
        diskCoalesceWrites(F);
        cbdataLock(F->disk_write_data);
        commSetSelect(fd, COMM_WANT_WRITE, diskHandleWrite, nullptr, 0);
        F->flags.disk_writing = 1;
    }
    int do_close = F->flags.close_request;
    DWCB *callback = F->disk_write_callback;
    void *data = F->disk_write_data;
    int call = callback && (data == nullptr || cbdataValid(data));
    if (data)
        cbdataUnlock(data);
    if (call) {
        // The callback may close fd; a pending close request is its business.
        callback(fd, status, len, data);
        return;
    }
    if (do_close)
        file_close(fd);
}

void file_queue_write(int fd, int64_t file_offset, char *buf, size_t len, DWCB *handler, void *data, FREE *free_func)
{
    assert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    assert(F->flags.open);
    dwrite_q *wq = static_cast<dwrite_q *>(memTypeAlloc(MEM_DWRITE_Q));
    wq->file_offset = file_offset;
    wq->buf = buf;
    wq->len = len;
    wq->buf_offset = 0;
    wq->next = nullptr;
    wq->free_func = free_func;
    if (F->flags.disk_writing && data != F->disk_write_data) {
        // The write in progress holds a lock on the data it will report to;
        // move that lock to the new data, which it now reports to instead.
        cbdataLock(data);
        cbdataUnlock(F->disk_write_data);
    }
    F->disk_write_callback = handler;
    F->disk_write_data = data;
    if (!F->write_q) {
        F->write_q = F->write_q_tail = wq;
    } else {
        F->write_q_tail->next = wq;
        F->write_q_tail = wq;
    }
    if (!F->flags.disk_writing) {
        cbdataLock(F->disk_write_data);
        diskHandleWrite(fd, nullptr);
    }
}

void file_queue_write_membuf(int fd, int64_t file_offset, MemBuf *mb, DWCB *handler, void *data)
{
    file_queue_write(fd, file_offset, mb->buf, mb->size, handler, data, memBufTakeFreeFunc(mb));
}

static void diskHandleRead(int fd, void *arg)
{
    dread_ctrl *ctrl_dat = cbdataCast<dread_ctrl>(arg);
    if (fd < 0) {
        // Abandoned by file_close.
        cbdataUnlock(ctrl_dat->client_data);
        cbdataFree(ctrl_dat);
        return;
    }
    fd_entry *F = &fd_table[fd];
    errno = 0;
    int len;
    if (F->read_method == fdDefaultRead) {
        // Reading at an offset is one call, wherever the file stands.
        len = (int)pread(fd, ctrl_dat->buf, ctrl_dat->req_len, ctrl_dat->offset);
        F->disk_offset = ctrl_dat->offset;
    } else {
        if (F->disk_offset != ctrl_dat->offset) {
            debug(6, 3, "diskHandleRead: FD %d seeking to offset %d\n", fd, (int)ctrl_dat->offset);
            lseek(fd, ctrl_dat->offset, SEEK_SET);
            statCounter.syscalls.disk.seeks++;
            F->disk_offset = ctrl_dat->offset;
        }
        len = F->read_method(fd, ctrl_dat->buf, (int)ctrl_dat->req_len);
    }
    statCounter.syscalls.disk.reads++;
    if (len > 0)
        F->disk_offset += len;
    fd_count_bytes(fd, len, FD_READ);
    int status = DISK_SUCCESS;
    if (len < 0) {
        if (commErrnoIsTransient(errno)) {
            commSetSelect(fd, COMM_WANT_READ, diskHandleRead, ctrl_dat, 0);
            return;
        }
        debug(50, 1, "diskHandleRead: FD %d: %s\n", fd, xerrnoText());
        len = 0;
        status = DISK_FAILURE;
    } else if (len == 0) {
        ctrl_dat->end_of_file = 1;
        status = DISK_AT_EOF;
    }
    if (cbdataValid(ctrl_dat->client_data))
        ctrl_dat->handler(fd, ctrl_dat->buf, len, status, ctrl_dat->client_data);
    cbdataUnlock(ctrl_dat->client_data);
    cbdataFree(ctrl_dat);
}

void file_start_read(int fd, char *buf, size_t req_len, int64_t offset, DRCB *handler, void *data)
{
    assert(fd >= 0);
    diskModuleInit();
    dread_ctrl *ctrl_dat = cbdataAlloc(dread_ctrl);
    ctrl_dat->fd = fd;
    ctrl_dat->offset = offset;
    ctrl_dat->req_len = req_len;
    ctrl_dat->buf = buf;
    ctrl_dat->end_of_file = 0;
    ctrl_dat->handler = handler;
    ctrl_dat->client_data = data;
    cbdataLock(data);
    diskHandleRead(fd, ctrl_dat);
}
