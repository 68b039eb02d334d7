// Log files: buffered appends, formatted lines with a length limit,
// synchronous writes and numbered rotation.
#include "logfile.h"

#include "cache_cf.h"
#include "debug.h"
#include "disk.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

LogFileHandle *logfileOpen(const char *path, size_t bufsz, int fatal_flag)
{
    int fd = file_open(path, O_WRONLY | O_CREAT);
    if (fd == DISK_FAILURE) {
        if (errno == ENOENT && fatal_flag)
            fatalExitf("Cannot open '%s' because\n\tthe parent directory does not exist.\n\tPlease create the "
                       "directory.\n",
                       path);
        if (errno == EACCES && fatal_flag)
            fatalExitf("Cannot open '%s' for writing.\n\tThe parent directory must be writeable by the\n\tuser "
                       "'%s', which is the cache_effective_user\n\tset in quarn.conf.",
                       path, Config.cache_effective_user ? Config.cache_effective_user : "");
        debug(50, 1, "logfileOpen: %s: %s\n", path, xerrnoText());
        return nullptr;
    }
    LogFileHandle *lf = static_cast<LogFileHandle *>(xcalloc(1, sizeof(*lf)));
    lf->fd = fd;
    lf->flags.fatal = fatal_flag ? 1 : 0;
    xstrcopy(lf->path, path, sizeof(lf->path));
    if (bufsz > 0) {
        lf->buf = static_cast<char *>(xmalloc(bufsz));
        lf->bufsz = (int)bufsz;
    }
    return lf;
}

void logfileDispose(LogFileHandle *lf)
{
    logfileDrain(lf);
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
    lf->fd = file_open(lf->path, O_WRONLY | O_CREAT);
    if (lf->fd == DISK_FAILURE && lf->flags.fatal) {
        int e = errno;
        debug(50, 1, "logfileRotate: %s: %s\n", lf->path, strerror(e));
        fatalExitf("Cannot open %s: %s", lf->path, strerror(e));
    }
}

void logfileWrite(LogFileHandle *lf, const char *buf, size_t len)
{
    if (lf->fd < 0)
        return;
    int s = fd_table[lf->fd].write_method(lf->fd, const_cast<char *>(buf), (int)len);
    int e = errno;
    fd_count_bytes(lf->fd, s, FD_WRITE);
    if (s == (int)len || !lf->flags.fatal)
        return;
    fatalExitf("logfileWrite: %s: %s\n", lf->path, s < 0 ? strerror(e) : "short write");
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
