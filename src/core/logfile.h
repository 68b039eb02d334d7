// Log files: an append-only text file with an optional write buffer, a
// fatal flag and numbered rotation. Writes are synchronous. Used by the
// access, store, user-agent and referer logs; not by cache.log.
#ifndef QUARN_LOGFILE_H
#define QUARN_LOGFILE_H

#include <cstddef>
#include <ctime>

#define LOGFILE_MAXPATHLEN 1024
#define LOGFILE_FORMAT_SZ 8192

struct LogFileHandle {
    int fd; // -1 after a failed (re)open: writes are dropped (counted lost for a fatal log or a full disk)
    char path[LOGFILE_MAXPATHLEN];
    char *buf;  // owned; none when unbuffered
    int bufsz;  // 0: unbuffered
    int offset; // bytes waiting in buf
    struct {
        unsigned int fatal : 1; // a write failure (but a full disk's) ends the program; so does a failure
                                // to open at start
    } flags;
    // A full disk never ends the program: the lines that find no room are
    // dropped whole and counted; cache.log hears of them at most once a
    // minute, and writing goes on as soon as there is room again. A report
    // made after writing went on says when the lines were lost and when
    // it went on, not that it waits for room.
    struct {
        int lines;                 // dropped since the last report
        int xerrno;                // why the last one was dropped; 0: a short write
        unsigned int failing : 1;  // the last write found no room
        unsigned int reported : 1; // last_report is set
        unsigned int resuming : 1; // writing went on at resumed; not yet reported
        // The file could not be made at a rotation or a reconfigure (its
        // directory gone or closed to us): lines counts what is lost until a
        // rotation makes it.
        unsigned int unopened : 1;
        time_t last_report; // loop_time
        time_t first;       // curtime (the wall clock) of the first of lines
        time_t last;        // curtime of the last of lines
        time_t resumed;     // curtime
    } lost;
};

// Opens (creating, appending) path. With fatal_flag a missing or unwritable
// directory ends the program at start; on a reconfigure it gives a handle
// whose lines are lost (and counted) until a rotation can make the file. A
// disk without room for the file gives a handle whose lines are lost as a
// full disk's until the file can be made; otherwise a failure is logged and
// none is returned. The handle is the caller's until logfileDispose.
LogFileHandle *logfileOpen(const char *path, size_t bufsz, int fatal_flag);
// Writes out the buffer, closes the file and frees the handle; reports lines
// lost to a full disk that no report has counted yet, and when.
void logfileDispose(LogFileHandle *lf);
// Renames path.(i-1) to path.i for i = logfile_rotate-1..1, path to
// path.0, and opens path afresh. When the disk has no room for the new
// file, its lines are lost (and reported) as a full disk's until it can be
// made. Any other failure to make it (its directory gone) never ends the
// program: cache.log hears of it at level 0, and the lines are lost and
// counted until a later rotation makes the file.
void logfileRotate(LogFileHandle *lf);
// One formatted line; output of LOGFILE_FORMAT_SZ characters or more is cut.
void logfileFormat(LogFileHandle *lf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Buffered append; a piece larger than the buffer is written directly.
void logfileAppend(LogFileHandle *lf, const char *buf, size_t len);
void logfileDrain(LogFileHandle *lf);
// One unbuffered write of all len bytes. Bytes that find no room on the
// disk (a short write, ENOSPC, EDQUOT, EFBIG) are lost whole lines at a
// time, never fatally; any other failure of a fatal log ends the program.
void logfileWrite(LogFileHandle *lf, const char *buf, size_t len);

#endif
