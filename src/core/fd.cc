// The descriptor table: entering and leaving descriptors, their
// descriptions and byte counters, the biggest open number and the reserve
// of descriptors kept back for emergencies.
#include "fd.h"

#include "comm.h"
#include "debug.h"
#include "globals.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

// The order must follow fd_kind: FD_SOCKET is 3 and selects "Socket". A new kind needs its name at
// the same position.
const char *fdTypeStr[] = {"None", "Log", "File", "Socket", "Pipe", "Unknown"};

fd_entry *fd_table = nullptr;
int biggest_fd = -1;
int open_fd_count = 0;
int reserved_fd = 0;

// On closing, the caller must clear flags.open first, or the walk stops at once on fd itself. With
// 3, 5 and 9 open, closing 9 leaves 5 as the biggest; closing the last one leaves -1.
void fdTrackBiggest(int fd, int opening)
{
    if (fd < biggest_fd)
        return;
    assert(fd < Quarn_MaxFD);
    if (fd > biggest_fd) {
        // Opening a new biggest is the only way to grow; closing a number
        // above the biggest means the table was already out of step.
        assert(opening);
        biggest_fd = fd;
        return;
    }
    if (opening)
        return;
    // Closing the biggest: walk down to the next open entry.
    while (biggest_fd >= 0 && !fd_table[biggest_fd].flags.open)
        biggest_fd--;
}

void fd_close(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open) {
        // Never entered (the standard descriptors of a foreground server):
        // nothing to count or drop.
        debug(51, 3, "fd_close FD %d is not open\n", fd);
        return;
    }
    // A disk file must have no handler still waiting when it is closed, since the entry holding it
    // is about to be wiped.
    if (F->type == FD_FILE) {
        assert(F->read_handler == NULL);
        assert(F->write_handler == NULL);
    }
    debug(51, 3, "fd_close FD %d %s\n", fd, F->desc);
    // Cleared before fdTrackBiggest, which looks at this flag to find the next open entry.
    F->flags.open = 0;
    fdTrackBiggest(fd, 0);
    open_fd_count--;
    commTrackReadInterest(fd, nullptr);
    commTrackWriteInterest(fd, nullptr);
    commUnwatch(fd);
    // Comes last because it also erases the description, the counters and the read and write
    // methods; fd_open sets the methods again.
    memset(F, 0, sizeof(*F));
}

void fd_open(int fd, unsigned int type, const char *desc)
{
    assert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    if (F->flags.open) {
        debug(51, 1, "WARNING: Closing open FD %4d\n", fd);
        // Goes through fd_close so that the old entry is taken off open_fd_count before the new
        // one is added below.
        fd_close(fd);
    }
    assert(!F->flags.open);
    debug(51, 3, "fd_open FD %d %s\n", fd, desc ? desc : "");
    F->type = type;
    F->flags.open = 1;
    // The plain methods are set on each open, so a reused number does not keep those of an earlier
    // TLS connection.
    F->read_method = fdDefaultRead;
    F->write_method = fdDefaultWrite;
    fdTrackBiggest(fd, 1);
    if (desc)
        xstrcopy(F->desc, desc, FD_DESC_SZ);
    open_fd_count++;
}

void fd_describe(int fd, const char *desc)
{
    xstrcopy(fd_table[fd].desc, desc, FD_DESC_SZ);
}

void fd_count_bytes(int fd, int len, int type)
{
    // Lets callers pass the result of a failed read or write, -1, without testing it.
    if (len < 0)
        return;
    fd_entry *F = &fd_table[fd];
    assert(type == FD_READ || type == FD_WRITE);
    if (type == FD_READ)
        F->bytes_read += len;
    else
        F->bytes_written += len;
}

int fdUnusedCount(void)
{
    return Quarn_MaxFD - open_fd_count;
}

int fdNearExhaustion(void)
{
    int unused = fdUnusedCount();
    // With a limit of 1024 and a small reserve, 820 open leaves 204, below 820 / 4 = 205, so this
    // is true; with 819 open, 205 is not below 204. A larger reserve triggers it earlier through
    // the first test.
    return unused < 2 * reserved_fd || unused < open_fd_count / 4;
}

void fdRaiseReserve(void)
{
    static time_t last = 0;
    // At most one adjustment in 5 seconds, so a burst of failures does not log and recompute each
    // time.
    if (last + 5 > loop_time)
        return;
    last = loop_time;
    int slack = std::min(25, Quarn_MaxFD / 16);
    // The descriptors still unused could evidently not be had, so they all go into the reserve,
    // plus some slack. With a limit of 1024 and 900 open, that is 124 + 25 = 149.
    int new_reserve = Quarn_MaxFD - open_fd_count + slack;
    if (new_reserve <= reserved_fd)
        return;
    // Keeps at least 20 plus the slack outside the reserve: 1024 - 20 - 25 = 979.
    int cap = Quarn_MaxFD - 20 - slack;
    if (new_reserve > cap) {
        debug(51, 0, "WARNING: This machine has a serious shortage of filedescriptors.\n");
        new_reserve = cap;
    }
    debug(51, 0, "Reserved FD adjusted from %d to %d due to failures\n", reserved_fd, new_reserve);
    reserved_fd = new_reserve;
}

void fdLogOpenDescriptors(void)
{
    int debug_fd = debug_log ? fileno(debug_log) : -1;
    for (int i = 0; i < Quarn_MaxFD && i <= biggest_fd; i++) {
        fd_entry *F = &fd_table[i];
        // The debug log's own descriptor is left out of the list.
        if (!F->flags.open || i == debug_fd)
            continue;
        // Judged by the byte counters since the entry was opened, not by what the descriptor is
        // doing now.
        const char *rw = "";
        if (F->bytes_read && F->bytes_written)
            rw = "READ/WRITE";
        else if (F->bytes_read)
            rw = "READING";
        else if (F->bytes_written)
            rw = "WRITING";
        debug(51, 1, "Open FD %-10s %4d %s\n", rw, i, F->desc);
    }
}

void fdTableFree(void)
{
    // Close handlers hang off the table entries, so they are released while the table still
    // exists.
    if (fd_table)
        for (int fd = 0; fd < Quarn_MaxFD; fd++)
            commFreeCloseHandlers(fd);
    xrelease(fd_table);
    fd_table = nullptr;
}

int fdDefaultRead(int fd, char *buf, int len)
{
    // The count fits the int result because it cannot exceed len.
    return read(fd, buf, len);
}

int fdDefaultWrite(int fd, char *buf, int len)
{
    return write(fd, buf, len);
}
