// Log files: an append-only text file with an optional write buffer, a
// fatal flag and numbered rotation. Writes are synchronous. Used by the
// access, store, user-agent and referer logs; not by cache.log.
#ifndef QUARN_LOGFILE_H
#define QUARN_LOGFILE_H

#include <cstddef>

#define LOGFILE_MAXPATHLEN 1024
#define LOGFILE_FORMAT_SZ 8192

struct LogFileHandle {
    int fd; // -1 after a failed reopen: writes are dropped
    char path[LOGFILE_MAXPATHLEN];
    char *buf;  // owned; none when unbuffered
    int bufsz;  // 0: unbuffered
    int offset; // bytes waiting in buf
    struct {
        unsigned int fatal : 1; // open-at-rotation and write failures end the program
    } flags;
};

// Opens (creating, appending) path. With fatal_flag a missing or unwritable
// directory ends the program; otherwise a failure is logged and none is
// returned. The handle is the caller's until logfileDispose.
LogFileHandle *logfileOpen(const char *path, size_t bufsz, int fatal_flag);
// Writes out the buffer, closes the file and frees the handle.
void logfileDispose(LogFileHandle *lf);
// Renames path.(i-1) to path.i for i = logfile_rotate-1..1, path to
// path.0, and opens path afresh.
void logfileRotate(LogFileHandle *lf);
// One formatted line; output of LOGFILE_FORMAT_SZ characters or more is cut.
void logfileFormat(LogFileHandle *lf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Buffered append; a piece larger than the buffer is written directly.
void logfileAppend(LogFileHandle *lf, const char *buf, size_t len);
void logfileDrain(LogFileHandle *lf);
// One unbuffered write of all len bytes.
void logfileWrite(LogFileHandle *lf, const char *buf, size_t len);

#endif
