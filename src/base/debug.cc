// The debug log: per-section levels, the cache.log stream with its time
// stamps, copies to stderr and syslog, rotation, assertions and the context
// stack. Also linked by the pinger, so it reads no configuration record.
#include "debug.h"

#include "globals.h"
#include "version.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

// Filters messages by section and level, then sends each one that passes to the debug stream and,
// where allowed, to stderr and syslog. The debug macro stores the message's level in
// debugCurrentLevel before debugPrint runs, and the stderr and syslog writers read it from there.
// debugConfigure sets the levels first and opens the file second, so complaints about the options
// wait in a string until a log can take them. The context stack changes silently and is caught up
// by debugCtxFlush when a line is really written.
int debugLevels[MAX_DEBUG_SECTIONS];
int debugCurrentLevel = 0;
FILE *debug_log = nullptr;
int debugBufferedLogs = 0;
int debugRotateCount = 10;

static char *debugLogPath = nullptr; // copy of the last file opened, for rotation
// debugLogPath could not be opened (its directory gone): the lines go to
// stderr, and the next rotation tries the file again.
static bool debugLogUnopened = false;
static int syslogEnabled = 0;
static int syslogFacility = LOG_DAEMON;

// Context stack: descriptions of nested work, printed lazily in front of
// the next line that is written anyway.
enum { CTX_MAX_LEVEL = 255 };
static const char *ctxDescr[CTX_MAX_LEVEL + 1];
static int ctxCurLevel = -1;
// Highest level that is reported and still the same entry. A pop lowers it and a push leaves it,
// so a level popped and pushed again between two lines shows up as ctxReportedLevel above
// ctxValidLevel.
static int ctxValidLevel = -1;
static int ctxReportedLevel = -1;
static int ctxWarnLevel = 32;
// Nonzero while debugCtxFlush prints, since its own lines pass through debugPrint and would start
// the flush again.
static int ctxLock = 0;

// Words of the options naming no section, kept until the log is open.
static std::string debugIgnoredOptions;

static void debugCtxFlush(void);

static FILE *debugStream(void)
{
    return debug_log ? debug_log : stderr;
}

static void debugPrintToLog(const char *format, va_list args)
{
    FILE *f = debugStream();
    if (ctxLock == 0)
        debugCtxFlush();
    vfprintf(f, format, args);
    if (!debugBufferedLogs)
        fflush(f);
}

static void debugPrintToStderr(const char *format, va_list args)
{
    if (debugCurrentLevel > opt_debug_stderr)
        return;
    // The line has just gone to stderr as the debug stream; a copy would show it twice.
    if (debugStream() == stderr)
        return;
    vfprintf(stderr, format, args);
}

static void debugPrintToSyslog(const char *format, va_list args)
{
    if (!syslogEnabled)
        return;
    if (debugCurrentLevel != 0 && debugCurrentLevel != 1)
        return;
    char tmp[1024];
    vsnprintf(tmp, sizeof(tmp), format, args);
    tmp[sizeof(tmp) - 1] = '\0';
    syslog(debugCurrentLevel == 0 ? LOG_WARNING : LOG_NOTICE, "%s", tmp);
}

void debugPrint(const char *format, ...)
{
    if (ctxLock == 0)
        debugCtxFlush();
    char f[1024];
    // The time stamp becomes part of the format, so stamp and text go out in one vfprintf. While
    // curtime is still 0, before the first clockUpdate, the system time is used.
    snprintf(f, sizeof(f), "%s| %s", debugTimestamp(curtime ? curtime : time(nullptr)), format);
    va_list args;
    va_start(args, format);
    debugPrintToLog(f, args);
    va_end(args);
    va_start(args, format);
    debugPrintToStderr(f, args);
    va_end(args);
    va_start(args, format);
    // syslog stamps its own lines, so it gets the caller's format without ours.
    debugPrintToSyslog(format, args);
    va_end(args);
}

bool debugLimitPass(DebugLimit *limit, int section, int level)
{
    if ((debugCurrentLevel = level) > debugLevels[section])
        return false;
    if (curtime != limit->second) {
        // A new second clears only logged; suppressed carries over until a line is written. With
        // 25 lines in one second, 10 pass and 15 are counted, and the first line written in a
        // later second reports the 15.
        limit->second = curtime;
        limit->logged = 0;
    }
    if (limit->logged >= DEBUG_LIMIT_PER_SECOND) {
        ++limit->suppressed;
        return false;
    }
    ++limit->logged;
    if (limit->suppressed) {
        // The line itself may yet report errno.
        const int saved_errno = errno;
        debugPrint("WARNING: %d more %s were not logged\n", limit->suppressed, limit->what);
        limit->suppressed = 0;
        errno = saved_errno;
    }
    return true;
}

const char *debugEscapeText(const char *text, size_t len, char *buf, size_t size)
{
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = c >= 32 && c < 127;
        // Keeps one byte for the NUL and takes an escape whole or not at all: with size 6 and 3
        // bytes written, an escape needs 3 more, and 3 + 3 >= 6 ends the text.
        if (o + (plain ? 1 : 3) >= size)
            break;
        if (plain) {
            buf[o++] = static_cast<char>(c);
        } else {
            buf[o++] = '%';
            buf[o++] = hex[c >> 4];
            buf[o++] = hex[c & 15];
        }
    }
    buf[o] = '\0';
    return buf;
}

const char *debugTimestamp(time_t t)
{
    // Shared by all callers: the returned text holds until a call with another second.
    static char buf[128];
    static time_t last = -1;
    if (t != last) {
        // localtime_r: localtime re-reads the time zone (and allocates) on
        // every call where TZ is unset, so once a second on a busy server.
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(buf, sizeof(buf) - 1, "%Y/%m/%d %H:%M:%S", &tm);
        last = t;
    }
    return buf;
}

void debugParseOption(const char *word)
{
    int s;
    int l = 0;
    const char *levelText;
    if (strncasecmp(word, "ALL", 3) == 0) {
        s = -1;
        levelText = strlen(word) > 3 ? word + 4 : "";
    } else {
        s = atoi(word);
        const char *comma = strchr(word, ',');
        levelText = comma ? comma + 1 : "";
    }
    l = atoi(levelText);
    if (s < -1 || s >= MAX_DEBUG_SECTIONS) {
        // A typing error in the configuration, not a broken invariant of
        // ours: the word is left out and named once the log is open.
        if (!debugIgnoredOptions.empty())
            debugIgnoredOptions += ' ';
        debugIgnoredOptions += word;
        return;
    }
    if (l < 0)
        l = 0;
    if (l > 10)
        l = 10;
    if (s >= 0) {
        debugLevels[s] = l;
        return;
    }
    // Words apply from left to right, so ALL replaces what earlier words set: "33,5 ALL,1" leaves
    // section 33 at 1.
    for (int i = 0; i < MAX_DEBUG_SECTIONS; ++i)
        debugLevels[i] = l;
}

void debugLogFileOpen(const char *logfile)
{
    debugLogUnopened = false;
    if (!logfile) {
        if (debug_log && debug_log != stderr)
            fclose(debug_log);
        debug_log = stderr;
        return;
    }
    // debugRotateLog passes debugLogPath itself; comparing the pointers keeps the name from being
    // freed before it is copied.
    if (logfile != debugLogPath) {
        free(debugLogPath);
        debugLogPath = strdup(logfile);
    }
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = fopen(debugLogPath, "a+");
    if (!debug_log) {
        fprintf(stderr, "WARNING: Cannot write log file: %s\n", debugLogPath);
        perror(debugLogPath);
        fprintf(stderr, "         messages will be sent to 'stderr'.\n");
        fflush(stderr);
        debug_log = stderr;
        debugLogUnopened = true;
    }
}

void debugConfigure(const char *logfile, const char *options)
{
    for (int i = 0; i < MAX_DEBUG_SECTIONS; ++i)
        debugLevels[i] = -1;
    debugIgnoredOptions.clear();
    if (options) {
        char *copy = strdup(options);
        char *save = nullptr;
        for (char *w = strtok_r(copy, " \t\r\n", &save); w; w = strtok_r(nullptr, " \t\r\n", &save))
            debugParseOption(w);
        free(copy);
    }
    debugLogFileOpen(logfile);
    if (syslogEnabled)
        openlog(APP_SHORTNAME, LOG_PID | LOG_NDELAY | LOG_CONS, syslogFacility);
    if (!debugIgnoredOptions.empty()) {
        // Written whatever the levels say: they may all be off.
        debugCurrentLevel = 0;
        debugPrint("WARNING: debug_options: no such section, ignored: %s\n", debugIgnoredOptions.c_str());
    }
}

struct SyslogFacilityName {
    const char *name;
    int facility;
};

// clang-format off
static const SyslogFacilityName syslogFacilities[] = {
    {"auth", LOG_AUTH}, {"cron", LOG_CRON}, {"daemon", LOG_DAEMON}, {"kern", LOG_KERN},
    {"lpr", LOG_LPR}, {"mail", LOG_MAIL}, {"news", LOG_NEWS}, {"syslog", LOG_SYSLOG},
    {"user", LOG_USER}, {"uucp", LOG_UUCP}, {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};
// clang-format on

void debugEnableSyslog(const char *facility)
{
    syslogEnabled = 1;
    // Only records the choice; openlog is called in debugConfigure, so this has to come first for
    // the facility to reach it.
    syslogFacility = LOG_DAEMON;
    if (!facility)
        return;
    for (const auto &f : syslogFacilities) {
        if (strcmp(f.name, facility) == 0) {
            syslogFacility = f.facility;
            return;
        }
    }
    fprintf(stderr, "unknown syslog facility '%s'\n", facility);
    exit(1);
}

void debugRotateLog(void)
{
    if (!debugLogPath)
        return;
    struct stat sb;
    // Renaming is for regular files; a log such as /dev/null stays where it is. A missing file
    // does not stop the rotation, and the reopening creates it.
    if (stat(debugLogPath, &sb) == 0 && !S_ISREG(sb.st_mode))
        return;
    char from[4096], to[4096];
    // From the oldest down, so each name is moved away before its younger neighbour takes it. With
    // a count of 3, .1 replaces .2, .0 replaces .1, and the log becomes .0.
    for (int i = debugRotateCount - 1; i >= 1; --i) {
        snprintf(from, sizeof(from), "%s.%d", debugLogPath, i - 1);
        snprintf(to, sizeof(to), "%s.%d", debugLogPath, i);
        rename(from, to);
    }
    if (debugRotateCount > 0) {
        snprintf(to, sizeof(to), "%s.%d", debugLogPath, 0);
        rename(debugLogPath, to);
    }
    // The open stream follows the renamed file, so only a reopening starts a new one. A stream set
    // to stderr on purpose stays there; one that fell back to stderr tries the file again.
    if (debugStream() != stderr || debugLogUnopened)
        debugLogFileOpen(debugLogPath);
}

void debugAssertFail(const char *expr, const char *file, int line)
{
    debug(0, 0, "assertion failed: %s:%d: \"%s\"\n", file, line, expr);
    if (!shutting_down)
        abort();
}

void debugUseStderr(void)
{
    // Cleared so that a later rotation does not take this stderr for a failed open.
    debugLogUnopened = false;
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = stderr;
}

void debugLogFlush(void)
{
    fflush(debugStream());
}

int debugCtxPush(const char *description)
{
    // The pointer is kept, so description has to stay valid while its level can still be printed.
    // Past CTX_MAX_LEVEL the depth is still counted but no text is stored, and debugCtxLabel gives
    // "<lost>".
    ++ctxCurLevel;
    if (ctxCurLevel <= CTX_MAX_LEVEL && ctxCurLevel >= 0)
        ctxDescr[ctxCurLevel] = description;
    if (ctxCurLevel == ctxWarnLevel) {
        debug(0, 0, "# ctx: suspiciously deep (%d) nesting:\n", ctxWarnLevel);
        // Warns at 32, then at 64, 128 and so on, instead of at each push to the same depth.
        ctxWarnLevel *= 2;
    }
    return ctxCurLevel;
}

void debugCtxPop(int ctx)
{
    assert(ctx >= 0);
    ctxCurLevel = ctx - 1;
    if (ctxValidLevel > ctxCurLevel)
        ctxValidLevel = ctxCurLevel;
}

const char *debugCtxLabel(int level)
{
    if (level < 0 || level > CTX_MAX_LEVEL)
        return "<lost>";
    return ctxDescr[level] ? ctxDescr[level] : "<null>";
}

static void debugCtxFlush(void)
{
    ++ctxLock;
    int savedLevel = debugCurrentLevel;
    // Exits come first. If level 0 was reported, popped and pushed anew, reported is 0, valid -1
    // and current 0: the exit line sets reported to -1, and the loop below then enters the new
    // level 0.
    if (ctxReportedLevel > ctxValidLevel) {
        if (ctxReportedLevel == ctxValidLevel + 1)
            debugPrint("ctx: exit level %2d\n", ctxReportedLevel);
        else
            debugPrint("ctx: exit levels from %2d down to %2d\n", ctxReportedLevel, ctxValidLevel + 1);
        ctxReportedLevel = ctxValidLevel;
    }
    while (ctxReportedLevel < ctxCurLevel) {
        ++ctxReportedLevel;
        ++ctxValidLevel;
        debugPrint("ctx: enter level %2d: '%s'\n", ctxReportedLevel, debugCtxLabel(ctxReportedLevel));
    }
    debugCurrentLevel = savedLevel;
    --ctxLock;
}
