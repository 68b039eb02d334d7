// The sectioned debug log (cache.log), the assertion routine and the
// context stack that labels nested work. Every module of the server and the
// pinger write through debug(); nothing here allocates on the fast path.
#ifndef QUARN_DEBUG_H
#define QUARN_DEBUG_H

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
