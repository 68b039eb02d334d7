// Log files: buffered appends, formatted lines with a length limit,
// synchronous writes, numbered rotation and the lines a full disk loses.
#include "logfile.h"

#include "cache_cf.h"
#include "debug.h"
#include "disk.h"
#include "globals.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// How often cache.log may hear of lines lost to a full disk.
#define LOGFILE_LOSS_REPORT_INTERVAL 60

static int logfileOutOfRoom(int written, int xerrno)
{
    return written >= 0 || xerrno == ENOSPC || xerrno == EDQUOT || xerrno == EFBIG;
}

static int logfileLineCount(const char *buf, size_t len)
{
    int lines = 0;
    for (size_t i = 0; i < len; i++)
        if (buf[i] == '\n')
            lines++;
    if (len > 0 && buf[len - 1] != '\n')
        lines++;
    return lines;
}

// Local time as cache.log stamps its lines.
static const char *logfileTimeText(time_t t, char *buf, size_t size)
{
    struct tm tm;
    localtime_r(&t, &tm);
    if (strftime(buf, size, "%Y/%m/%d %H:%M:%S", &tm) == 0)
        buf[0] = '\0';
    return buf;
}

// What the lines counted since the last report became. While the disk is
// still full, the loss goes on; once writing went on, or when the log is
// closed, the report is history and says when.
static void logfileReportLoss(LogFileHandle *lf, bool closing)
{
    char first[32], last[32], resumed[32];
    logfileTimeText(lf->lost.first, first, sizeof(first));
    logfileTimeText(lf->lost.last, last, sizeof(last));
    const char *why = lf->lost.xerrno ? strerror(lf->lost.xerrno) : "short write";
    if (lf->lost.failing && !closing)
        debug(50, 0, "WARNING: logfileWrite: %s: %s: %d lines lost; writing again when there is room\n", lf->path, why,
              lf->lost.lines);
    else if (lf->lost.failing)
        debug(50, 0, "WARNING: logfileWrite: %s: %s: %d lines lost between %s and %s; closed before there was room\n",
              lf->path, why, lf->lost.lines, first, last);
    else if (lf->lost.lines > 0)
        debug(50, 1, "logfileWrite: %s: writing again since %s; %d lines lost between %s and %s (%s)\n", lf->path,
              logfileTimeText(lf->lost.resumed, resumed, sizeof(resumed)), lf->lost.lines, first, last, why);
    else
        debug(50, 1, "logfileWrite: %s: writing again since %s; no lines lost\n", lf->path,
              logfileTimeText(lf->lost.resumed, resumed, sizeof(resumed)));
    lf->lost.lines = 0;
    lf->lost.resuming = 0;
    lf->lost.reported = 1;
    lf->lost.last_report = loop_time;
}

static int logfileMayReportLoss(const LogFileHandle *lf)
{
    return !lf->lost.reported || loop_time - lf->lost.last_report >= LOGFILE_LOSS_REPORT_INTERVAL;
}

// The first `written` bytes of buf reached the file. A line cut short is
// taken back out, so that the file holds whole lines only and the next one
// does not run on from a fragment; what did not reach it is counted lost.
static void logfileLoseTail(LogFileHandle *lf, const char *buf, size_t len, int written, int xerrno)
{
    size_t kept = written > 0 ? (size_t)written : 0;
    while (kept > 0 && buf[kept - 1] != '\n')
        kept--;
    const size_t cut = (written > 0 ? (size_t)written : 0) - kept;
    if (cut > 0) {
        // Appended, so the offset is the end of the file.
        const off_t end = lseek(lf->fd, 0, SEEK_CUR);
        if (end >= (off_t)cut && ftruncate(lf->fd, end - (off_t)cut) != 0)
            debug(50, 1, "logfileWrite: %s: cannot take back a cut line: %s\n", lf->path, xerrnoText());
    }
    const int lines = logfileLineCount(buf + kept, len - kept);
    if (lines > 0) {
        if (lf->lost.lines == 0)
            lf->lost.first = curtime;
        lf->lost.last = curtime;
    }
    lf->lost.lines += lines;
    lf->lost.xerrno = written >= 0 ? 0 : xerrno;
    lf->lost.failing = 1;
    lf->lost.resuming = 0;
    if (logfileMayReportLoss(lf))
        logfileReportLoss(lf, false);
}

// No room for the file itself (no inode left): its lines are lost as a
// full disk's, and logfileWrite makes it once there is room.
static void logfileAwaitRoom(LogFileHandle *lf, int xerrno)
{
    lf->lost.failing = 1;
    lf->lost.resuming = 0;
    lf->lost.xerrno = xerrno;
}

static void logfileWarnUnopened(const char *who, const char *path, int xerrno)
{
    debug(50, 0, "WARNING: %s: %s: %s; its lines are lost until a rotation can make it\n", who, path, strerror(xerrno));
}

// What a log that could not be made lost since then, told at the rotation
// that tries again, or when the log is closed.
static void logfileReportUnopenedLoss(LogFileHandle *lf, const char *who)
{
    debug(50, 1, "%s: %s: %d lines lost since it could not be made\n", who, lf->path, lf->lost.lines);
    lf->lost.lines = 0;
    lf->lost.unopened = 0;
}

LogFileHandle *logfileOpen(const char *path, size_t bufsz, int fatal_flag)
{
    int fd = file_open(path, O_WRONLY | O_CREAT);
    int no_room = 0;
    int unopened = 0;
    if (fd == DISK_FAILURE) {
        // A running server is never ended by a log it cannot make: the
        // operator fixes the directory and rotates.
        if (errno == ENOENT && fatal_flag && !reconfiguring)
            fatalExitf("Cannot open '%s' because\n\tthe parent directory does not exist.\n\tPlease create the "
                       "directory.\n",
                       path);
        if (errno == EACCES && fatal_flag && !reconfiguring)
            fatalExitf("Cannot open '%s' for writing.\n\tThe parent directory must be writeable by the\n\tuser "
                       "'%s', which is the cache_effective_user\n\tset in quarn.conf.",
                       path, Config.cache_effective_user ? Config.cache_effective_user : "");
        const int e = errno;
        if (fatal_flag && (e == ENOENT || e == EACCES)) {
            logfileWarnUnopened("logfileOpen", path, e);
            unopened = 1;
        } else {
            debug(50, 1, "logfileOpen: %s: %s\n", path, xerrnoText());
            if (!logfileOutOfRoom(-1, e))
                return nullptr;
            no_room = e;
        }
    }
    LogFileHandle *lf = static_cast<LogFileHandle *>(xcalloc(1, sizeof(*lf)));
    lf->fd = fd;
    lf->flags.fatal = fatal_flag ? 1 : 0;
    xstrcopy(lf->path, path, sizeof(lf->path));
    if (bufsz > 0) {
        lf->buf = static_cast<char *>(xmalloc(bufsz));
        lf->bufsz = (int)bufsz;
    }
    if (no_room)
        logfileAwaitRoom(lf, no_room);
    lf->lost.unopened = unopened;
    return lf;
}

void logfileDispose(LogFileHandle *lf)
{
    logfileDrain(lf);
    // Not forgotten with the handle, however recent the last report.
    if (lf->lost.unopened && lf->lost.lines > 0)
        logfileReportUnopenedLoss(lf, "logfileDispose");
    else if (lf->lost.lines > 0)
        logfileReportLoss(lf, true);
    if (lf->fd >= 0)
        file_close(lf->fd);
    xrelease(lf->buf);
    xrelease(lf);
}

void logfileRotate(LogFileHandle *lf)
{
    char from[LOGFILE_MAXPATHLEN + 16];
    char to[LOGFILE_MAXPATHLEN + 16];
    struct stat sb;
    assert(lf->path[0]);
    // A log pointed at a device or pipe (/dev/null) is not rotated.
    if (stat(lf->path, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    debug(0, 1, "logfileRotate: %s\n", lf->path);
    int n = Config.logfile_rotate;
    for (int i = n - 1; i >= 1; i--) {
        snprintf(from, sizeof(from), "%s.%d", lf->path, i - 1);
        snprintf(to, sizeof(to), "%s.%d", lf->path, i);
        xrename(from, to);
    }
    logfileDrain(lf);
    if (lf->fd >= 0)
        file_close(lf->fd);
    if (n > 0) {
        snprintf(to, sizeof(to), "%s.%d", lf->path, 0);
        xrename(lf->path, to);
    }
    if (lf->lost.unopened)
        logfileReportUnopenedLoss(lf, "logfileRotate");
    lf->fd = file_open(lf->path, O_WRONLY | O_CREAT);
    if (lf->fd != DISK_FAILURE)
        return;
    const int e = errno;
    if (logfileOutOfRoom(-1, e)) {
        debug(50, 1, "logfileRotate: %s: %s\n", lf->path, strerror(e));
        logfileAwaitRoom(lf, e);
        return;
    }
    if (!lf->flags.fatal) {
        debug(50, 1, "logfileRotate: %s: %s\n", lf->path, strerror(e));
        return;
    }
    logfileWarnUnopened("logfileRotate", lf->path, e);
    lf->lost.unopened = 1;
}

void logfileWrite(LogFileHandle *lf, const char *buf, size_t len)
{
    if (lf->fd < 0) {
        if (lf->lost.unopened) {
            lf->lost.lines += logfileLineCount(buf, len);
            return;
        }
        if (!lf->lost.failing)
            return;
        // There was no room for the file: it is tried again as often as
        // losses may be reported.
        int e = lf->lost.xerrno;
        if (logfileMayReportLoss(lf) && (lf->fd = file_open(lf->path, O_WRONLY | O_CREAT)) == DISK_FAILURE)
            e = errno;
        if (lf->fd < 0) {
            logfileLoseTail(lf, buf, len, -1, e);
            return;
        }
    }
    int s = fd_table[lf->fd].write_method(lf->fd, const_cast<char *>(buf), (int)len);
    int e = errno;
    fd_count_bytes(lf->fd, s, FD_WRITE);
    if (s == (int)len) {
        // Writing went on now; cache.log hears of it once a report may be made.
        if (lf->lost.failing) {
            lf->lost.failing = 0;
            lf->lost.resuming = 1;
            lf->lost.resumed = curtime;
        }
        if (lf->lost.resuming && logfileMayReportLoss(lf))
            logfileReportLoss(lf, false);
        return;
    }
    if (logfileOutOfRoom(s, e)) {
        logfileLoseTail(lf, buf, len, s, e);
        return;
    }
    if (!lf->flags.fatal)
        return;
    fatalExitf("logfileWrite: %s: %s\n", lf->path, strerror(e));
}

void logfileDrain(LogFileHandle *lf)
{
    if (lf->offset > 0) {
        logfileWrite(lf, lf->buf, lf->offset);
        lf->offset = 0;
    }
}

void logfileAppend(LogFileHandle *lf, const char *buf, size_t len)
{
    if (lf->bufsz) {
        if (lf->offset > 0 && lf->offset + len > (size_t)lf->bufsz)
            logfileDrain(lf);
        if (len <= (size_t)lf->bufsz) {
            memcpy(lf->buf + lf->offset, buf, len);
            lf->offset += (int)len;
            assert(lf->offset <= lf->bufsz);
            return;
        }
    }
    logfileWrite(lf, buf, len);
}

void logfileFormat(LogFileHandle *lf, const char *fmt, ...)
{
    char buf[LOGFILE_FORMAT_SZ];
    va_list args;
    va_start(args, fmt);
    int s = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (s < 0)
        return;
    if (s >= LOGFILE_FORMAT_SZ) {
        // Keep the line a line: cut it, but not its newline.
        s = LOGFILE_FORMAT_SZ - 1;
        size_t fl = strlen(fmt);
        if (fl > 0 && fmt[fl - 1] == '\n')
            buf[s++] = '\n';
    }
    logfileAppend(lf, buf, s);
}
