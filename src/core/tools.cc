// Process utilities: the fatal paths and crash notice, privilege changes,
// pid file, resource limits and signals. The fatal paths close listeners first (clients stop
// arriving), then write clean swap logs, then report.
#include "counters.h"
#include "hostname.h"
#include "tools.h"
#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "MemBuf.h"
#include "Packer.h"
#include "stat_counters.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

int do_mallinfo = 0;

// ---- Fatal errors ---------------------------------------------------------

void closeServerSockets(void)
{
    commCloseIncomingServers();
}

// A change of user leaves the process undumpable: a crash would write no
// core into coredump_dir. It is made dumpable again unless the operator
// forbade cores (a core size limit of 0). While the real user stays root
// (leave_suid), no other user may trace it or read its memory all the same.
static void restoreDumpable(void)
{
    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0)
        return;
    if (prctl(PR_SET_DUMPABLE, 1) < 0)
        debug(50, 1, "prctl: PR_SET_DUMPABLE: %s\n", strerror(errno));
}

// The user leave_suid last became, for files written on the way out.
static uid_t cacheEffectiveUid = 0;

// A fatal error met while root was taken back (reading the configuration
// on a reconfigure) gives it up before the clean swap logs are written:
// files left owned by root could not be opened by the next start.
static void fatalGiveUpRoot(void)
{
    if (geteuid() != 0 || cacheEffectiveUid == 0)
        return;
    if (seteuid(cacheEffectiveUid) < 0)
        debug(50, 0, "ALERT: seteuid: %s\n", strerror(errno));
    else
        restoreDumpable();
}

// A server that fails before it opened cache.log (a bad line, refusing to
// run as root) tells the terminal, which a detached one no longer has: the
// reason also goes to the end of cache.log, when there is one, where the
// operator looks for why the server stopped. Only appended to, never made:
// root would own it, and the server could not write it next time.
static void fatalLogToCacheLog(const char *message)
{
    if (debug_log && debug_log != stderr)
        return;
    if (opt_send_signal != -1 || opt_parse_cfg_only || opt_create_swap_dirs || !Config.cache_log)
        return;
    const int fd = open(Config.cache_log, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string line = std::string(debugTimestamp(time(nullptr))) + "| FATAL: " + message + "\n";
    if (write(fd, line.data(), line.size()) < 0)
        debug(50, 1, "fatalLog: %s: %s\n", Config.cache_log, strerror(errno));
    close(fd);
}

// A command that only checks the configuration or signals the running copy
// (-k) has started nothing: what stops it is said in one line, and it ends
// with status 1, as for a bad line, not with a core.
static bool fatalInCommandOnly(void)
{
    return opt_send_signal != -1 || opt_parse_cfg_only;
}

void fatalLog(const char *message)
{
    if (fatalInCommandOnly()) {
        syslog(LOG_ALERT, "%s", message);
        fprintf(stderr, "FATAL: %s\n", message);
        fflush(stderr);
        return;
    }
    fatalLogToCacheLog(message);
    syslog(LOG_ALERT, "%s", message);
    fprintf(debug_log ? debug_log : stderr, "FATAL: %s\n", message);
    // The terminal, too: under -N that is where the operator looks, and a
    // detached server's standard error is /dev/null (or the -d stream).
    if (debug_log && debug_log != stderr) {
        fprintf(stderr, "FATAL: %s\n", message);
        fflush(stderr);
    }
    fprintf(debug_log ? debug_log : stderr, "Quarn Cache (Version %s): Terminated abnormally.\n", version_string);
    fflush(debug_log ? debug_log : stderr);
    if (!shutting_down) {
        rusagePrint();
        mallinfoDump();
    }
}

void (*fatalExitHook)(const char *message) = nullptr;
void (*fatalWriteCleanLogsHook)(void) = nullptr;

static void fatalWriteCleanLogs(void)
{
    if (fatalWriteCleanLogsHook)
        fatalWriteCleanLogsHook();
}

void fatalExit(const char *message)
{
    if (fatalExitHook)
        fatalExitHook(message);
    closeServerSockets();
    fatalGiveUpRoot();
    if (!store_dirs_rebuilding)
        fatalWriteCleanLogs();
    fatalLog(message);
    if (shutting_down || fatalInCommandOnly())
        exit(1);
    abort();
}

void fatalExitv(const char *fmt, va_list args)
{
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    fatalExit(buf);
}

void fatalExitf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fatalExitv(fmt, args);
}

void fatalCoreDump(const char *message)
{
    // This is the allocators' failure hook: an allocation that fails on the
    // way out must end the process as a program without the hook would,
    // not come back here.
    static bool dumping = false;
    if (dumping)
        xfailDefault(message ? message : "fatalCoreDump");
    dumping = true;
    closeServerSockets();
    if (message)
        fatalLog(message);
    fatalGiveUpRoot();
    if (opt_catch_signals)
        fatalWriteCleanLogs();
    abort();
}

void warnOrCoreDump(const char *message)
{
    if (!opt_catch_signals)
        fatalCoreDump(message);
    debugPrint("WARNING: %s\n", message);
}

const char *deathMessageText(void)
{
    static char text[1024];
    snprintf(text, sizeof(text),
             "The Quarn Cache (version %s) died.\n\n"
             "You've encountered a fatal error in the Quarn Cache version %s.\n"
             "If a core file was created (possibly in the swap directory),\n"
             "please execute 'gdb quarn core' or 'dbx quarn core', then type 'where',\n"
             "and report the trace back to %s.\n\nThanks!\n",
             version_string, version_string, QUARN_BUG_REPORT_ADDRESS);
    return text;
}

void mailDeathNotice(void)
{
    char filename[] = "/tmp/quarn-XXXXXX";
    int fd = mkstemp(filename);
    if (fd < 0)
        return;
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(filename);
        return;
    }
    if (Config.mail_from)
        fprintf(fp, "From: %s\n", Config.mail_from);
    else
        fprintf(fp, "From: %s@%s\n", appname, getMyUniqueHostname());
    fprintf(fp, "To: %s\n", Config.cache_mgr);
    fprintf(fp, "Subject: %s\n", deathMessageText());
    fclose(fp);
    char command[256];
    snprintf(command, sizeof(command), "%s %s < %s", Config.mail_program, Config.cache_mgr, filename);
    if (system(command) < 0)
        debug(50, 1, "mailDeathNotice: %s: %s\n", command, strerror(errno));
    unlink(filename);
}

void fatalSignalHandler(int sig)
{
    FILE *log = debug_log ? debug_log : stderr;
    if (sig == SIGSEGV)
        fprintf(log, "FATAL: Received Segment Violation...dying.\n");
    else if (sig == SIGBUS)
        fprintf(log, "FATAL: Received Bus Error...dying.\n");
    else
        fprintf(log, "FATAL: Received signal %d...dying.\n", sig);
    fflush(log);
    closeServerSockets();
    fatalGiveUpRoot();
    fatalWriteCleanLogs();
    rusagePrint();
    mallinfoDump();
    if (time(nullptr) < (time_t)QUARN_RELEASE_TIME + 864000) {
        if (Config.cache_mgr)
            mailDeathNotice();
        else
            puts(deathMessageText());
    }
    abort();
}

void reapChildren(int)
{
    int saved = errno;
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0)
        ;
    errno = saved;
}

void debugToggleFull(void)
{
    static int full = 0;
    if (!full)
        debugConfigure(Config.cache_log, "ALL,10");
    else
        debugConfigure(Config.cache_log, Config.debug_options);
    full = !full;
}

// ---- Reports --------------------------------------------------------------

void rusageGet(struct rusage *r)
{
    memset(r, 0, sizeof(*r));
    getrusage(RUSAGE_SELF, r);
}

double rusageCpuSeconds(const struct rusage *r)
{
    return (double)r->ru_stime.tv_sec + (double)r->ru_utime.tv_sec +
           (double)(r->ru_stime.tv_usec + r->ru_utime.tv_usec) / 1000000.0;
}

int rusageMaxRssKb(const struct rusage *r)
{
    // The system reports kilobytes already.
    return (int)r->ru_maxrss;
}

int rusagePageFaults(const struct rusage *r)
{
    return (int)r->ru_majflt;
}

void rusagePrint(void)
{
    FILE *log = debug_log ? debug_log : stderr;
    struct rusage r;
    rusageGet(&r);
    fprintf(log, "CPU Usage: %.3f seconds = %.3f user + %.3f sys\n", rusageCpuSeconds(&r),
            r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1000000.0, r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1000000.0);
    fprintf(log, "Maximum Resident Size: %d KB\n", rusageMaxRssKb(&r));
    fprintf(log, "Page faults with physical i/o: %d\n", rusagePageFaults(&r));
    fflush(log); // the fatal paths abort next
}

void mallinfoReport(Packer *p)
{
    const struct mallinfo2 mi = mallinfo2();
    mallinfoReportOf(p, &mi);
}

void mallinfoReportOf(Packer *p, const struct mallinfo2 *mi)
{
    const struct mallinfo2 &mp = *mi;
    packerAppendf(p, "Memory usage for %s via mallinfo():\n", appname);
    packerAppendf(p, "\tTotal space in arena:  %6ld KB\n", static_cast<long>(mp.arena >> 10));
    packerAppendf(p, "\tOrdinary blocks:       %6ld KB %6ld blks\n", static_cast<long>(mp.uordblks >> 10),
                  static_cast<long>(mp.ordblks));
    packerAppendf(p, "\tSmall blocks:          %6ld KB %6ld blks\n", static_cast<long>(mp.usmblks >> 10),
                  static_cast<long>(mp.smblks));
    packerAppendf(p, "\tHolding blocks:        %6ld KB %6ld blks\n", static_cast<long>(mp.hblkhd >> 10),
                  static_cast<long>(mp.hblks));
    packerAppendf(p, "\tFree Small blocks:     %6ld KB\n", static_cast<long>(mp.fsmblks >> 10));
    packerAppendf(p, "\tFree Ordinary blocks:  %6ld KB\n", static_cast<long>(mp.fordblks >> 10));
    // Holding blocks are mapped apart from the arena: shares of the arena
    // alone pass 100% once large buffers are mapped.
    const double total = static_cast<double>(mp.arena + mp.hblkhd);
    const size_t inuse = mp.usmblks + mp.uordblks + mp.hblkhd;
    const size_t freeb = mp.fsmblks + mp.fordblks;
    packerAppendf(p, "\tTotal in use:          %6d KB %d%%\n", static_cast<int>(inuse >> 10),
                  percentRounded(static_cast<double>(inuse), total));
    packerAppendf(p, "\tTotal free:            %6d KB %d%%\n", static_cast<int>(freeb >> 10),
                  percentRounded(static_cast<double>(freeb), total));
    packerAppendf(p, "\tTotal size:            %6d KB\n", static_cast<int>((mp.arena + mp.hblkhd) >> 10));
}

// A Packer straight onto a stream: the fatal paths that dump the figures
// may run on a broken heap, and must not need a buffer from it.
static void packerFileAppend(void *f, const char *buf, int len)
{
    fwrite(buf, 1, static_cast<size_t>(len), static_cast<FILE *>(f));
}

static void packerFileVprintf(void *f, const char *fmt, va_list args)
{
    vfprintf(static_cast<FILE *>(f), fmt, args);
}

void mallinfoDump(void)
{
    if (!do_mallinfo)
        return;
    FILE *log = debug_log ? debug_log : stderr;
    Packer p = {packerFileAppend, packerFileVprintf, log};
    mallinfoReport(&p);
    fflush(log);
}

// ---- Giving free heap back ---------------------------------------------------
// The allocator gives freed memory back to the system only from the top of
// its heap and for the large blocks it maps on their own; whatever is freed
// below a block still in use stays resident. Object pages (4 KB and a
// header, too large for the allocator's fast lists) come and go in waves, a
// burst of misses kept whole in memory, and land between records that live
// long (store entries, strings), so the heap kept its peak: 90 MB resident
// for 30 MB in use after a minute of 1-4 MB objects. malloc_trim hands back
// the whole pages inside free chunks, but it walks every free chunk and
// makes a call per run of free pages, and each page given back costs a
// fault when it is used again; so it runs only once the resident bytes not
// in use have grown by a margin since the last time, and that margin grows
// with what is in use so that a large cache does not trim for small swings.
// The pools' idle objects count as in use: they are kept on purpose.

// Resident bytes of the process, or -1 when /proc cannot tell.
static int64_t residentBytes(void)
{
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[128];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    long size = 0, resident = 0;
    if (sscanf(text, "%ld %ld", &size, &resident) != 2)
        return -1;
    return (int64_t)resident * sysconf(_SC_PAGESIZE);
}

int64_t heapReturnMargin(int64_t in_use)
{
    return std::max<int64_t>(8 << 20, in_use / 8);
}

// Resident bytes not in use after the last trim (or the least seen since):
// the program's text, data and stacks, and what a trim cannot give back.
// Known only once a trim has run: taken from whatever the first look saw,
// it held a burst's free heap whenever the load came first, and the heap
// was then never trimmed.
static int64_t heap_unused_floor = 0;
static bool heap_unused_floor_known = false;

void heapReturnFree(void *)
{
    eventAdd("heapReturnFree", heapReturnFree, nullptr, 1.0, 1);
    const struct mallinfo2 mi = mallinfo2();
    const int64_t in_use = (int64_t)(mi.uordblks + mi.hblkhd);
    const int64_t resident = residentBytes();
    if (resident < 0)
        return;
    const int64_t unused = resident - in_use;
    if (heap_unused_floor_known) {
        heap_unused_floor = std::min(heap_unused_floor, unused);
        if (unused - heap_unused_floor <= heapReturnMargin(in_use))
            return;
    }
    malloc_trim(0);
    const int64_t after = residentBytes();
    if (after < 0)
        return;
    heap_unused_floor = after - in_use;
    heap_unused_floor_known = true;
    debug(63, 3, "heapReturnFree: %ld KB in use, resident %ld KB, after trimming %ld KB\n", (long)(in_use >> 10),
          (long)(resident >> 10), (long)(after >> 10));
}

void debugDumpObject(int section, int level, const char *label, void *obj, ObjPackMethod pm)
{
    assert(label && obj && pm);
    MemBuf mb = {};
    Packer p;
    memBufInitDefault(&mb);
    packerToMemBufInit(&p, &mb);
    pm(obj, &p);
    debugCurrentLevel = level;
    if (level <= debugLevels[section])
        debugPrint("%s%.*s", label, mb.size, mb.buf);
    packerRelease(&p);
    memBufRelease(&mb);
}

// ---- Privileges -----------------------------------------------------------

#if defined(QUARN_ASAN)
// The leak check at exit stops the process's threads as a tracer would; the
// kernel lets a process whose real user is root and effective one is not
// do that only with root's rights, which are taken back for it. Registered
// after the sanitizer's own exit handler, this one runs before it.
static void takeRootBackForLeakCheck(void)
{
    if (getuid() == 0 && geteuid() != 0 && seteuid(0) < 0)
        debug(50, 1, "seteuid: %s\n", strerror(errno));
}
#endif

void leave_suid(void)
{
    debug(21, 3, "leave_suid: PID %d called\n", (int)getpid());
    if (Config.cache_effective_group) {
        struct group *gr = getgrnam(Config.cache_effective_group);
        if (gr) {
            gid_t gid = gr->gr_gid;
            setgroups(1, &gid);
            if (setgid(gid) < 0)
                debug(50, 0, "ALERT: setgid: %s\n", strerror(errno));
        } else {
            debug(50, 0, "ALERT: setgid: %s\n", "no such group");
        }
    }
    if (geteuid() != 0 || !Config.cache_effective_user)
        return;
    struct passwd *pwd = getpwnam(Config.cache_effective_user);
    if (!pwd) {
        debug(50, 0, "ALERT: seteuid: no such user '%s'\n", Config.cache_effective_user);
        return;
    }
    debug(21, 3, "leave_suid: PID %d giving up root, becoming '%s'\n", (int)getpid(), pwd->pw_name);
    if (!Config.cache_effective_group) {
        if (setgid(pwd->pw_gid) < 0)
            debug(50, 0, "ALERT: setgid: %s\n", strerror(errno));
        if (initgroups(pwd->pw_name, pwd->pw_gid) < 0)
            debug(50, 0, "ALERT: initgroups: unable to set groups for User %s and Group %u", pwd->pw_name,
                  (unsigned)pwd->pw_gid);
    }
    if (seteuid(pwd->pw_uid) < 0) {
        debug(50, 0, "ALERT: seteuid: %s\n", strerror(errno));
        return;
    }
    cacheEffectiveUid = pwd->pw_uid;
    restoreDumpable();
#if defined(QUARN_ASAN)
    static bool registered = false;
    if (!registered)
        registered = atexit(takeRootBackForLeakCheck) == 0;
#endif
}

void enter_suid(void)
{
    debug(21, 3, "enter_suid: PID %d taking root priveleges\n", (int)getpid());
    if (setuid(0) < 0)
        debug(50, 1, "enter_suid: setuid: %s\n", strerror(errno));
}

void no_suid(void)
{
    leave_suid();
    uid_t uid = geteuid();
    debug(21, 3, "leave_suid: PID %d giving up root priveleges forever\n", (int)getpid());
    if (setuid(0) < 0 || setuid(uid) < 0)
        debug(50, 1, "no_suid: setuid: %s\n", strerror(errno));
    else if (uid != 0)
        restoreDumpable();
}

// ---- Pid file -------------------------------------------------------------

static int pidFileNameSet(void)
{
    return Config.pid_filename && strcmp(Config.pid_filename, "none") != 0;
}

void pidFileWrite(void)
{
    if (!pidFileNameSet())
        return;
    // The new file takes the old one's place in one step: a "-k" run while
    // a reconfigure rewrites the file must never read it empty. Root writes
    // here, in a directory others may write to: the temporary name is
    // created exclusively, and a planted symbolic link at the final name
    // is replaced, never followed.
    std::string tmp = std::string(Config.pid_filename) + ".XXXXXX";
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%d\n", (int)getpid());
    enter_suid();
    int saved = 0;
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        saved = errno;
    } else {
        if (fchmod(fd, 0644) != 0) {
            saved = errno;
        } else {
            ssize_t n = write(fd, buf, len);
            if (n != len)
                saved = n < 0 ? errno : EIO;
        }
        if (close(fd) != 0 && !saved)
            saved = errno;
        if (!saved && rename(tmp.c_str(), Config.pid_filename) != 0)
            saved = errno;
        if (saved)
            unlink(tmp.c_str());
    }
    leave_suid();
    if (saved) {
        debug(50, 0, "%s: %s\n", Config.pid_filename, strerror(saved));
        warnOrCoreDump("Could not write pid file");
    }
}

pid_t pidFileRead(void)
{
    if (!pidFileNameSet()) {
        fprintf(stderr, "%s: ERROR: No pid file name defined\n", appname);
        exit(1);
    }
    char path[4096];
    if (Config.chroot && geteuid() == 0)
        snprintf(path, sizeof(path), "%s/%s", Config.chroot, Config.pid_filename);
    else
        xstrcopy(path, Config.pid_filename, sizeof(path));
    FILE *fp = fopen(path, "r");
    if (!fp) {
        if (errno == ENOENT)
            return -1;
        fprintf(stderr, "%s: ERROR: Could not read pid file\n", appname);
        fprintf(stderr, "\t%s: %s\n", path, strerror(errno));
        exit(1);
    }
    pid_t pid = 0;
    int i;
    if (fscanf(fp, "%d", &i) == 1)
        pid = i;
    fclose(fp);
    return pid;
}

// ---- Limits and signals ---------------------------------------------------

static void raiseSoftToHard(int resource, const char *name)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) < 0) {
        debug(50, 0, "getrlimit: %s: %s\n", name, strerror(errno));
        return;
    }
    if (rl.rlim_max <= rl.rlim_cur)
        return;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(resource, &rl) < 0) {
        char msg[256];
        snprintf(msg, sizeof(msg), "setrlimit: %s: %s", name, strerror(errno));
        fatalCoreDump(msg);
    }
}

void raiseResourceLimits(void)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        debug(50, 0, "setrlimit: RLIMIT_NOFILE: %s\n", strerror(errno));
    } else {
        // The soft limit goes to the hard one, but never past what the
        // descriptor table holds: the kernel must not hand out a number
        // beyond it. The table is then sized to exactly that limit.
        rlim_t want = rl.rlim_max;
        if (want == RLIM_INFINITY || want > (rlim_t)QUARN_MAXFD)
            want = QUARN_MAXFD;
        rl.rlim_cur = want;
        Quarn_MaxFD = (int)want;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
            char msg[256];
            snprintf(msg, sizeof(msg), "setrlimit: RLIMIT_NOFILE: %s", strerror(errno));
            fatalCoreDump(msg);
        }
    }
    raiseSoftToHard(RLIMIT_DATA, "RLIMIT_DATA");
    raiseSoftToHard(RLIMIT_AS, "RLIMIT_VMEM");
}

void signalInstall(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) < 0)
        debug(50, 0, "sigaction: sig=%d func=%p: %s\n", sig, (void *)handler, strerror(errno));
}

// ---- Files ----------------------------------------------------------------

void safeunlink(const char *path, int quiet)
{
    ++statCounter.syscalls.disk.unlinks;
    if (unlink(path) < 0 && !quiet)
        debug(50, 1, "safeunlink: Couldn't delete %s: %s\n", path, strerror(errno));
}

int xrename(const char *from, const char *to)
{
    debug(21, 2, "xrename: renaming %s to %s\n", from, to);
    if (rename(from, to) == 0)
        return 0;
    int saved = errno;
    struct stat sb;
    int level = (stat(from, &sb) < 0 && errno == ENOENT) ? 2 : 1;
    debug(21, level, "xrename: Cannot rename %s to %s: %s\n", from, to, strerror(saved));
    return -1;
}
