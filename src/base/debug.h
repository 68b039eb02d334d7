// The sectioned debug log (cache.log), the assertion routine and the
// context stack that labels nested work. Every module of the server and the
// pinger write through debug(); nothing here allocates on the fast path.
#ifndef QUARN_DEBUG_H
#define QUARN_DEBUG_H

#include <cstddef>
#include <cstdio>
#include <ctime>

#define MAX_DEBUG_SECTIONS 100

extern int debugLevels[MAX_DEBUG_SECTIONS]; // -1: nothing of the section is written
extern int debugCurrentLevel;               // level of the message being written
extern FILE *debug_log;                     // the debug stream; stderr until a log is opened
// Settings the owner of the configuration copies in after each read, so that
// programs without the configuration module (the pinger) can link this one.
extern int debugBufferedLogs; // buffered_logs: flush only when asked
extern int debugRotateCount;  // logfile_rotate: generations kept, default 10

// The debug call. Arguments are not evaluated unless the level passes.
#define debug(SECTION, LEVEL, ...)                                                                                     \
    do {                                                                                                               \
        if ((debugCurrentLevel = (LEVEL)) <= debugLevels[(SECTION)])                                                   \
            debugPrint(__VA_ARGS__);                                                                                   \
    } while (0)

// A line that anyone can cause at will (a datagram, a name from the
// network): a flood of them would fill the disk. The first
// DEBUG_LIMIT_PER_SECOND of each second are written, the rest counted, and
// the count ("WARNING: %d more <what> were not logged") goes out in front of
// the next one that is written. One record per kind of line, kept by the
// module that writes it.
#define DEBUG_LIMIT_PER_SECOND 10
struct DebugLimit {
    const char *what; // plural, for the count line: "failed SNMP agent queries"
    time_t second;    // the second being counted (curtime)
    int logged;       // lines written in it
    int suppressed;   // lines held back since the last one written
};

// Whether a limited line of section and level may be written now; writes
// the pending count first when it may. A level that does not pass counts
// nothing.
bool debugLimitPass(DebugLimit *limit, int section, int level);

// The debug call for a limited line. Arguments are not evaluated unless
// the line is written.
#define debugLimited(LIMIT, SECTION, LEVEL, ...)                                                                       \
    do {                                                                                                               \
        if (debugLimitPass((LIMIT), (SECTION), (LEVEL)))                                                               \
            debugPrint(__VA_ARGS__);                                                                                   \
    } while (0)

// Outside text (names, URLs, bytes from the network) for a log line: control
// bytes, DEL and bytes above 127 become %xx, so that no sender can split or
// forge a line, or reach the terminal of whoever reads the log with a
// control sequence. Reads at most len bytes, stopping at a NUL; the result
// is cut to fit buf (size bytes, at least 1). Returns buf.
const char *debugEscapeText(const char *text, size_t len, char *buf, size_t size);

// Writes one message: to the debug stream, to stderr when the level is
// within -d, to syslog for levels 0 and 1 when enabled.
void debugPrint(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Resets all levels to -1, applies the options text (or none), opens the log
// file (none: stderr) and opens syslog when enabled.
void debugConfigure(const char *logfile, const char *options);
void debugParseOption(const char *word);
void debugLogFileOpen(const char *logfile);
// Enables syslog; an unknown facility name prints a message and exits 1.
void debugEnableSyslog(const char *facility);
void debugRotateLog(void);
// "%Y/%m/%d %H:%M:%S" of t in local time, formatted at most once a second.
const char *debugTimestamp(time_t t);
// Logs "assertion failed: ..." and aborts, except while shutting down.
void debugAssertFail(const char *expr, const char *file, int line);
// Makes the debug stream stderr again (one-shot modes, forked children).
void debugUseStderr(void);
void debugLogFlush(void);

int debugCtxPush(const char *description);
void debugCtxPop(int ctx);
const char *debugCtxLabel(int level);

// The server's assertion. Broken invariants only: never for outside input.
#define assert(EX) ((EX) ? (void)0 : debugAssertFail(#EX, __FILE__, __LINE__))

#endif
