// Process utilities: the fatal paths and crash notice, privilege changes,
// pid file, resource limits, clock, host name, hosts file, quoted words,
// lists and counters. The fatal paths close listeners first (clients stop
// arriving), then write clean swap logs, then report.
#include "tools.h"
#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "fqdncache.h"
#include "globals.h"
#include "ipcache.h"
#include "mem.h"
#include "MemBuf.h"
#include "Packer.h"
#include "stat.h"
#include "store_dir.h"
#include "stubs.h"
#include "util.h"
#include "version.h"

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
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Gathers the process-level helpers the rest of the server leans on, from dying in good order to
// small list and counter arithmetic. The fatal functions share their steps and do not return.
// leave_suid records the user it became, which the fatal functions use to drop root again, and the
// pid file is written between enter_suid and leave_suid. clockUpdate refreshes the global times
// that other code reads. Several text functions return static buffers, so their results must be
// used or copied before later calls overwrite them.
int do_mallinfo = 0;
// parseEtcHosts hands its names and addresses over through these two pointers, so another receiver
// can be put in their place. A nonzero result from the first means the address was refused.
int (*etcHostsAddName)(const char *, const char *) = ipcacheAddEntryFromHosts;
int (*etcHostsAddAddress)(const char *, wordlist *) = fqdncacheAddEntryFromHosts;

// ---- Fatal errors ---------------------------------------------------------

void closeServerSockets(void)
{
    // Closes the raw descriptors and leaves the variables holding their numbers, which suits only
    // a process about to end.
    for (int i = 0; i < httpListenCount; ++i)
        if (httpListenFds[i] >= 0)
            close(httpListenFds[i]);
    if (icpIncomingFd >= 0)
        close(icpIncomingFd);
    // Both ICP variables may hold the same descriptor, which must be closed once.
    if (theOutIcpConnection >= 0 && theOutIcpConnection != icpIncomingFd)
        close(theOutIcpConnection);
}

// The user leave_suid last became, for files written on the way out.
static uid_t cacheEffectiveUid = 0;

// A fatal error met while root was taken back (reading the configuration
// on a reconfigure) gives it up before the clean swap logs are written:
// files left owned by root could not be opened by the next start.
static void fatalGiveUpRoot(void)
{
    // A cacheEffectiveUid of 0 means leave_suid never switched user, so there is no one to become.
    if (geteuid() != 0 || cacheEffectiveUid == 0)
        return;
    if (seteuid(cacheEffectiveUid) < 0)
        debug(50, 0, "ALERT: seteuid: %s\n", strerror(errno));
}

// A detached server that fails before it opened cache.log (refusing to run
// as root, say) has only /dev/null for standard error: the reason goes to
// the end of cache.log, when there is one, for the operator to find there.
static void fatalLogToCacheLog(const char *message)
{
    // With a real log file open, fatalLog writes the message there itself.
    if (debug_log && debug_log != stderr)
        return;
    if (opt_no_daemon || opt_send_signal != -1 || opt_parse_cfg_only || opt_create_swap_dirs || !Config.cache_log)
        return;
    // Without O_CREAT a missing log is not created, and O_NOFOLLOW refuses a symbolic link as the
    // last part of the path, which matters while still running as root.
    const int fd = open(Config.cache_log, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string line = std::string(debugTimestamp(time(nullptr))) + "| FATAL: " + message + "\n";
    // One write of the whole line in append mode puts it at the current end of the file, even when
    // another process is logging there.
    if (write(fd, line.data(), line.size()) < 0)
        debug(50, 1, "fatalLog: %s: %s\n", Config.cache_log, strerror(errno));
    close(fd);
}

// Sends the message to syslog and to the open log, or to standard error when there is none. It
// only reports: ending the process is left to the caller.
void fatalLog(const char *message)
{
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
    // The resource reports are left out when the server was already shutting down.
    if (!shutting_down) {
        rusagePrint();
        mallinfoDump();
    }
}

// When set, called by fatalExit with the message before any other step, while sockets and
// privileges are still untouched.
void (*fatalExitHook)(const char *message) = nullptr;

// Ends the process with status 1 during a shutdown or a configuration check, otherwise with abort,
// which can leave a core file. Root is given up before the swap logs are written, so that they
// belong to the cache user.
void fatalExit(const char *message)
{
    if (fatalExitHook)
        fatalExitHook(message);
    closeServerSockets();
    fatalGiveUpRoot();
    // No clean logs are written while the store directories are still being rebuilt.
    if (!store_dirs_rebuilding)
        storeDirWriteCleanLogs(0);
    fatalLog(message);
    // A configuration check (-k parse) has nothing running worth a core
    // file: whatever stops it is a bad configuration, status 1.
    if (shutting_down || opt_parse_cfg_only)
        exit(1);
    abort();
}

void fatalExitv(const char *fmt, va_list args)
{
    char buf[1024];
    // A longer message is cut to 1023 characters.
    vsnprintf(buf, sizeof(buf), fmt, args);
    fatalExit(buf);
}

// Does not return, since fatalExitv ends in fatalExit.
void fatalExitf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    fatalExitv(fmt, args);
}

// Always ends in abort, whatever the shutdown state, unlike fatalExit. A null message skips the
// report.
void fatalCoreDump(const char *message)
{
    // A failing allocation from here on must exit, not come back here.
    xfailureHook = nullptr;
    closeServerSockets();
    if (message)
        fatalLog(message);
    fatalGiveUpRoot();
    if (opt_catch_signals)
        storeDirWriteCleanLogs(0);
    abort();
}

// Returns only when opt_catch_signals is set; otherwise the warning becomes a core dump. Callers
// must still be ready to carry on after it.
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
    // Flushed before the remaining steps, so the cause is on record even if one of them fails in a
    // damaged process.
    fflush(log);
    closeServerSockets();
    fatalGiveUpRoot();
    storeDirWriteCleanLogs(0);
    rusagePrint();
    mallinfoDump();
    // The notice is produced only until 864000 seconds, ten days, after QUARN_RELEASE_TIME.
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
    // This can interrupt code between a system call and its errno check, so waitpid must not leave
    // its own errno behind.
    int saved = errno;
    int status;
    // Several children ending close together may raise one signal, so it collects until none is
    // left. WNOHANG keeps it from waiting for those still running.
    while (waitpid(-1, &status, WNOHANG) > 0)
        ;
    errno = saved;
}

void debugToggleFull(void)
{
    // Remembers only what this function did last; a debugConfigure call made elsewhere does not
    // change it.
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
    // Zeroed first so that a failing getrusage reports zeros rather than stack contents.
    memset(r, 0, sizeof(*r));
    getrusage(RUSAGE_SELF, r);
}

double rusageCpuSeconds(const struct rusage *r)
{
    // User and system time together: 1.5 s user and 0.25 s system give 1.75.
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
    // Counts major faults only, those that needed a disk read.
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

void mallinfoDump(void)
{
    if (!do_mallinfo)
        return;
    FILE *log = debug_log ? debug_log : stderr;
    // The fields of mallinfo2 are size_t, so heaps beyond 2 GB do not wrap as the int fields of
    // mallinfo would.
    struct mallinfo2 mp = mallinfo2();
    fprintf(log, "Memory usage for %s via mallinfo():\n", appname);
    fprintf(log, "\ttotal space in arena:  %6ld KB\n", (long)(mp.arena >> 10));
    fprintf(log, "\tOrdinary blocks:       %6ld KB %6ld blks\n", (long)(mp.uordblks >> 10), (long)mp.ordblks);
    fprintf(log, "\tSmall blocks:          %6ld KB %6ld blks\n", (long)(mp.usmblks >> 10), (long)mp.smblks);
    fprintf(log, "\tHolding blocks:        %6ld KB %6ld blks\n", (long)(mp.hblkhd >> 10), (long)mp.hblks);
    fprintf(log, "\tFree Small blocks:     %6ld KB\n", (long)(mp.fsmblks >> 10));
    fprintf(log, "\tFree Ordinary blocks:  %6ld KB\n", (long)(mp.fordblks >> 10));
    size_t inuse = mp.usmblks + mp.uordblks + mp.hblkhd;
    size_t freeBytes = mp.fsmblks + mp.fordblks;
    fprintf(log, "\tTotal in use:          %6d KB %d%%\n", (int)(inuse >> 10), percentRounded(inuse, mp.arena));
    fprintf(log, "\tTotal free:            %6d KB %d%%\n", (int)(freeBytes >> 10), percentRounded(freeBytes, mp.arena));
    fflush(log);
}

// Packs obj through pm into a memory buffer and prints the result after label. The packing runs
// even when the level is not shown, so a call costs the same work either way.
void debugDumpObject(int section, int level, const char *label, void *obj, ObjPackMethod pm)
{
    assert(label && obj && pm);
    MemBuf mb = {};
    Packer p;
    memBufInitDefault(&mb);
    // The packer writes into mb, so mb is set up before it and released after it.
    packerToMemBufInit(&p, &mb);
    pm(obj, &p);
    debugCurrentLevel = level;
    // The precision limits the output to the bytes packed, so no terminating zero is needed.
    if (level <= debugLevels[section])
        debugPrint("%s%.*s", label, mb.size, mb.buf);
    packerRelease(&p);
    memBufRelease(&mb);
}

// ---- Privileges -----------------------------------------------------------

void leave_suid(void)
{
    debug(21, 3, "leave_suid: PID %d called\n", (int)getpid());
    if (Config.cache_effective_group) {
        struct group *gr = getgrnam(Config.cache_effective_group);
        if (gr) {
            gid_t gid = gr->gr_gid;
            // Replaces the supplementary groups inherited at start, leaving the configured group
            // as the only one.
            setgroups(1, &gid);
            if (setgid(gid) < 0)
                debug(50, 0, "ALERT: setgid: %s\n", strerror(errno));
        } else {
            debug(50, 0, "ALERT: setgid: %s\n", "no such group");
        }
    }
    // Without root, or without a configured user, the user id stays as it is; the group step above
    // has run by then.
    if (geteuid() != 0 || !Config.cache_effective_user)
        return;
    struct passwd *pwd = getpwnam(Config.cache_effective_user);
    if (!pwd) {
        debug(50, 0, "ALERT: seteuid: no such user '%s'\n", Config.cache_effective_user);
        return;
    }
    debug(21, 3, "leave_suid: PID %d giving up root, becoming '%s'\n", (int)getpid(), pwd->pw_name);
    // With no group configured, the user's own primary group and its memberships in the group
    // database apply.
    if (!Config.cache_effective_group) {
        if (setgid(pwd->pw_gid) < 0)
            debug(50, 0, "ALERT: setgid: %s\n", strerror(errno));
        if (initgroups(pwd->pw_name, pwd->pw_gid) < 0)
            debug(50, 0, "ALERT: initgroups: unable to set groups for User %s and Group %u", pwd->pw_name,
                  (unsigned)pwd->pw_gid);
    }
    // Only the effective id changes. The real and saved ids stay root, and they are what lets
    // enter_suid succeed later.
    if (seteuid(pwd->pw_uid) < 0)
        debug(50, 0, "ALERT: seteuid: %s\n", strerror(errno));
    else
        cacheEffectiveUid = pwd->pw_uid;
}

// While the effective user is unprivileged, setuid changes the effective id only and needs the
// real or saved id to be root. Each call is to be paired with leave_suid.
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
    // The order matters: setuid called as root sets the real, effective and saved ids together.
    // Root is therefore taken back first, and the second call then drops all three, after which
    // enter_suid can no longer succeed.
    if (setuid(0) < 0 || setuid(uid) < 0)
        debug(50, 1, "no_suid: setuid: %s\n", strerror(errno));
}

// ---- Pid file -------------------------------------------------------------

static int pidFileNameSet(void)
{
    // The name "none" turns the pid file off, just as leaving it unset does.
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
    // Holds the first error met, or 0. Later calls overwrite errno, so it is kept here until the
    // report at the end.
    int saved = 0;
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        saved = errno;
    } else {
        // mkostemp creates the file with mode 0600; others must be able to read the pid.
        if (fchmod(fd, 0644) != 0) {
            saved = errno;
        } else {
            ssize_t n = write(fd, buf, len);
            if (n != len)
                saved = n < 0 ? errno : EIO;
        }
        // A delayed write error may show only at close, so the result counts. An earlier error is
        // kept in preference.
        if (close(fd) != 0 && !saved)
            saved = errno;
        if (!saved && rename(tmp.c_str(), Config.pid_filename) != 0)
            saved = errno;
        if (saved)
            unlink(tmp.c_str());
    }
    // Root is given up on success and failure alike, before warnOrCoreDump, which may not return.
    leave_suid();
    if (saved) {
        debug(50, 0, "%s: %s\n", Config.pid_filename, strerror(saved));
        warnOrCoreDump("Could not write pid file");
    }
}

// Returns the pid, -1 when the file does not exist, or 0 when it holds no number. An unset name or
// any other open error ends the program with status 1, so this is for command-line runs rather
// than the running server.
pid_t pidFileRead(void)
{
    if (!pidFileNameSet()) {
        fprintf(stderr, "%s: ERROR: No pid file name defined\n", appname);
        exit(1);
    }
    char path[4096];
    // The configured name is taken as lying below the chroot directory: "/jail" and "/run/q.pid"
    // give "/jail//run/q.pid", where the doubled slash counts as one.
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
    // Nothing to raise when the soft limit already equals the hard one.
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
        // The hard limit in rl stays as read. The soft one may also go down here, when it stood
        // above QUARN_MAXFD.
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
    // No further signals are blocked while the handler runs; its own signal is, unless flags holds
    // SA_NODEFER.
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) < 0)
        debug(50, 0, "sigaction: sig=%d func=%p: %s\n", sig, (void *)handler, strerror(errno));
}

// ---- Clock ----------------------------------------------------------------

// Added to the monotonic clock: time that tests skipped with clockAdvance.
static double loop_skipped = 0;

// Refreshes two clocks from one call. current_time, current_dtime and curtime follow the wall
// clock, which can be set back or forward; loop_dtime and loop_time follow the monotonic one, so
// intervals measured with them survive such a change.
time_t clockUpdate(void)
{
    gettimeofday(&current_time, nullptr);
    current_dtime = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0;
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    loop_dtime = (double)mono.tv_sec + (double)mono.tv_nsec / 1e9 + loop_skipped;
    loop_time = (time_t)loop_dtime;
    return curtime = current_time.tv_sec;
}

// Moves only the loop clock ahead; the wall clock keeps its true value. Zero or negative seconds
// add nothing, so the loop clock never goes back.
void clockAdvance(double seconds)
{
    if (seconds > 0)
        loop_skipped += seconds;
    clockUpdate();
}

// ---- Host names -----------------------------------------------------------

struct in_addr hostentFirstAddr(const struct hostent *hp)
{
    struct in_addr a;
    // Needs an IPv4 entry with at least one address, as nothing is checked here. Copying avoids
    // relying on the alignment of the address bytes.
    memcpy(&a, hp->h_addr_list[0], sizeof(a));
    return a;
}

// Tries the configured name, the kept result, the name of the bound address and then the machine's
// own name. Lookups may block on DNS, which is why a result is kept.
const char *getMyHostname(void)
{
    static char host[256];
    static int present = 0;
    // Checked before the kept name, so a visible_hostname set by a reconfigure takes effect at
    // once.
    if (Config.visible_hostname)
        return Config.visible_hostname;
    if (present)
        return host;
    host[0] = '\0';
    if (Config.http_port && Config.http_port->s.sin_addr.s_addr != INADDR_ANY) {
        // Bound to one address: its name is the best answer.
        const struct in_addr a = Config.http_port->s.sin_addr;
        struct hostent *h = gethostbyaddr(&a, sizeof(a), AF_INET);
        if (h) {
            debug(50, 4, "getMyHostname: resolved %s to '%s'\n", inet_ntoa(a), h->h_name);
            xstrcopy(host, h->h_name, sizeof(host));
            // A dot is taken as the sign of a fully qualified name; without one the search goes on
            // to the machine's own name.
            if (strchr(host, '.')) {
                present = 1;
                return host;
            }
        }
        debug(50, 1, "WARNING: failed to resolve %s to a fully qualified hostname\n", inet_ntoa(a));
    }
    if (gethostname(host, sizeof(host) - 1) < 0) {
        debug(50, 1, "WARNING: gethostname failed: %s\n", strerror(errno));
    } else {
        // gethostname need not terminate a name it had to cut, so the last byte is set here.
        host[sizeof(host) - 1] = '\0';
        struct hostent *h = gethostbyname(host);
        if (!h) {
            debug(50, 1, "WARNING: gethostbyname failed for %s\n", host);
        } else {
            debug(50, 6, "getMyHostname: '%s' resolved into '%s'\n", host, h->h_name);
            xstrcopy(host, h->h_name, sizeof(host));
            if (strchr(host, '.')) {
                present = 1;
                return host;
            }
        }
        // A name without a dot is kept for later calls, not returned now.
        if (host[0])
            present = 1;
    }
    // A run with opt_send_signal set gets "localhost" instead of dying for want of a name.
    if (opt_send_signal == -1)
        fatalExit("Could not determine fully qualified hostname.  Please set 'visible_hostname'\n");
    return "localhost";
}

const char *getMyUniqueHostname(void)
{
    return Config.unique_hostname ? Config.unique_hostname : getMyHostname();
}

// ---- Files ----------------------------------------------------------------

void safeunlink(const char *path, int quiet)
{
    // Counts attempts, so a failed unlink is included. A nonzero quiet only silences the log.
    ++statCounter.syscalls.disk.unlinks;
    if (unlink(path) < 0 && !quiet)
        debug(50, 1, "safeunlink: Couldn't delete %s: %s\n", path, strerror(errno));
}

int xrename(const char *from, const char *to)
{
    debug(21, 2, "xrename: renaming %s to %s\n", from, to);
    if (rename(from, to) == 0)
        return 0;
    // The stat below may change errno, so the reason for the failed rename is kept first.
    int saved = errno;
    struct stat sb;
    // A source that does not exist is logged at the quieter level 2, any other failure at level 1.
    int level = (stat(from, &sb) < 0 && errno == ENOENT) ? 2 : 1;
    debug(21, level, "xrename: Cannot rename %s to %s: %s\n", from, to, strerror(saved));
    return -1;
}

// ---- Hosts file -----------------------------------------------------------

static void parseEtcHostsLine(char *buf)
{
    debug(1, 5, "etc_hosts: line is '%s'\n", buf);
    char *nt = strpbrk(buf, " \t\r\n");
    if (!nt)
        return;
    *nt++ = '\0';
    const char *addr = buf;
    debug(1, 5, "etc_hosts: address is '%s'\n", addr);
    wordlist *hosts = nullptr;
    char *lt = nt;
    // A name counts only when whitespace follows it; the newline that fgets keeps ends the last
    // one.
    while ((nt = strpbrk(lt, " \t\r\n")) != nullptr) {
        // The separator came at once, so there is no name between the two; step over it.
        if (nt == lt) {
            debug(1, 5, "etc_hosts: multiple spaces, skipping\n");
            lt = nt + 1;
            continue;
        }
        *nt = '\0';
        debug(1, 5, "etc_hosts: got hostname '%s'\n", lt);
        char name[512];
        if (Config.append_domain && !strchr(lt, '.'))
            snprintf(name, sizeof(name), "%s%s", lt, Config.append_domain);
        else
            xstrcopy(name, lt, sizeof(name));
        if (etcHostsAddName(name, addr) != 0) {
            // The address was refused: nothing more of this line.
            wordlistFreeAll(&hosts);
            return;
        }
        wordlistAppend(&hosts, name);
        lt = nt + 1;
    }
    if (hosts)
        etcHostsAddAddress(addr, hosts);
    // The list is freed as soon as the call returns, so the receiver must copy what it wants to
    // keep.
    wordlistFreeAll(&hosts);
}

void parseEtcHosts(void)
{
    if (!Config.hosts_file || strcmp(Config.hosts_file, "none") == 0)
        return;
    FILE *fp = fopen(Config.hosts_file, "r");
    if (!fp) {
        debug(1, 1, "parseEtcHosts: %s: %s\n", Config.hosts_file, strerror(errno));
        return;
    }
    char buf[1024];
    while (fgets(buf, sizeof(buf), fp)) {
        if (buf[0] == '#')
            continue;
        // Cuts a trailing remark, so only the text before it is split into names.
        if (char *hash = strchr(buf, '#'))
            *hash = '\0';
        parseEtcHostsLine(buf);
    }
    fclose(fp);
}

// ---- Quoted words ---------------------------------------------------------

char *strTokenQuoted(char *text, char **cursor)
{
    char *p = text ? text : *cursor;
    if (!p)
        return nullptr;
    // The test for the end comes first because strchr also finds the terminating zero.
    while (*p && strchr(" \t\r\n", *p))
        ++p;
    if (!*p) {
        *cursor = p;
        return nullptr;
    }
    // Writing through d never overtakes reading through p, since quotes and backslashes are
    // dropped and nothing is added.
    char *word = p;
    char *d = p;
    int quoted = 0;
    while (*p) {
        if (*p == '\\') {
            ++p;
            // A lone backslash at the end of the text is dropped.
            if (!*p)
                break;
            *d++ = *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p;
            ++p;
        } else if (*p == '"') {
            // Quotes only switch splitting on and off, so x"y z"w is the single word xy zw. A
            // quote left open runs to the end of the text.
            quoted = !quoted;
            ++p;
        } else if (!quoted && strchr(" \t\r\n", *p)) {
            ++p;
            break;
        } else {
            *d++ = *p++;
        }
    }
    *d = '\0';
    *cursor = p;
    return word;
}

// Writes quotes, backslashes, newlines and carriage returns as the escapes that strTokenQuoted
// turns back. Quotes go around the word only when it holds a space.
void memBufAppendQuoted(MemBuf *mb, const char *word)
{
    int quote = strchr(word, ' ') != nullptr;
    if (quote)
        memBufAppendBytes(mb, "\"", 1);
    for (const char *p = word; *p; ++p) {
        switch (*p) {
        case '"':
        case '\\':
            memBufAppendBytes(mb, "\\", 1);
            memBufAppendBytes(mb, p, 1);
            break;
        case '\n':
            memBufAppendBytes(mb, "\\n", 2);
            break;
        case '\r':
            memBufAppendBytes(mb, "\\r", 2);
            break;
        default:
            memBufAppendBytes(mb, p, 1);
        }
    }
    if (quote)
        memBufAppendBytes(mb, "\"", 1);
}

// Looks for the same four characters at which strTokenQuoted splits words.
int strHasWhitespace(const char *s)
{
    return strpbrk(s, " \t\r\n") != nullptr;
}

int strHasControlChars(const char *s)
{
    // Read as unsigned so that bytes 128 to 159 can be matched where char is signed. Tab and
    // newline count as control characters too.
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p)
        if (*p < 32 || (*p > 126 && *p < 160))
            return 1;
    return 0;
}

const char *strOrNullText(const char *s)
{
    return s ? s : "(NULL)";
}

// ---- Lists ----------------------------------------------------------------

static MemPool *dlink_node_pool = nullptr;

static void dlinkPoolDisposed(MemPool *pool)
{
    // The hook may be called for other pools as well; only the loss of this one clears the
    // pointer, and the next dlinkNodeAlloc then makes a new pool.
    if (pool == dlink_node_pool)
        dlink_node_pool = nullptr;
}

dlink_node *dlinkNodeAlloc(void)
{
    if (!dlink_node_pool) {
        memPoolAddDisposeHook(dlinkPoolDisposed);
        dlink_node_pool = memPoolNew("Dlink list nodes", sizeof(dlink_node));
    }
    return (dlink_node *)memPoolAlloc(dlink_node_pool);
}

void dlinkNodeRelease(dlink_node *node)
{
    if (!node)
        return;
    memPoolFree(dlink_node_pool, node);
}

void dlinkPushHead(void *data, dlink_node *m, dlink_chain *chain)
{
    m->data = data;
    m->prev = nullptr;
    m->next = chain->head;
    if (chain->head)
        chain->head->prev = m;
    chain->head = m;
    // An empty chain has neither head nor tail, so the first node becomes both.
    if (!chain->tail)
        chain->tail = m;
}

void dlinkPushTail(void *data, dlink_node *m, dlink_chain *chain)
{
    m->data = data;
    m->next = nullptr;
    m->prev = chain->tail;
    if (chain->tail)
        chain->tail->next = m;
    chain->tail = m;
    if (!chain->head)
        chain->head = m;
}

// The node must be in this very chain, as its head and tail are compared with it. The node itself
// is not freed and its data pointer stays.
void dlinkUnlink(dlink_node *m, dlink_chain *chain)
{
    if (m->next)
        m->next->prev = m->prev;
    if (m->prev)
        m->prev->next = m->next;
    if (m == chain->head)
        chain->head = m->next;
    if (m == chain->tail)
        chain->tail = m->prev;
    // Cleared last, because the steps above still read both links.
    m->next = m->prev = nullptr;
}

void linkListAppend(link_list **head, void *ptr)
{
    link_list *l = (link_list *)memTypeAlloc(MEM_LINK_LIST);
    l->ptr = ptr;
    // Walks the links themselves, so an empty list needs no special case: head ends at the pointer
    // that is to hold the new node. The walk makes each append cost the length of the list.
    while (*head)
        head = &(*head)->next;
    *head = l;
}

// Null means an empty list, but a stored null pointer looks the same to the caller.
void *linkListTakeFirst(link_list **head)
{
    link_list *l = *head;
    if (!l)
        return nullptr;
    void *p = l->ptr;
    *head = l->next;
    memTypeFree(l, MEM_LINK_LIST);
    return p;
}

// ---- Counters and arithmetic ----------------------------------------------

void kbCounterAdd(KbCounter *c, int64_t bytes)
{
    // Whole kilobytes move to kb and the rest stays: with 1000 bytes held, adding 100 gives 1100,
    // so kb grows by 1 and 76 remain.
    c->bytes += bytes;
    c->kb += c->bytes >> 10;
    c->bytes &= 0x3FF;
}

void gbCounterNormalize(GbCounter *c)
{
    const int64_t GB = (int64_t)1 << 30;
    // With 3 GB and 5 bytes held, gb grows by 3 and 5 bytes stay.
    if (c->bytes >= GB) {
        c->gb += c->bytes / GB;
        c->bytes %= GB;
    }
}

void gbCounterAdd(GbCounter *c, int64_t delta)
{
    ++c->count;
    // Carries over before adding, so bytes may hold more than 1 GB between calls. gbCounterValue
    // adds both fields and is right either way.
    if (c->bytes > 0x3FFFFFFF || delta > 0x3FFFFFFF)
        gbCounterNormalize(c);
    c->bytes += delta;
}

double gbCounterValue(const GbCounter *c)
{
    return (double)c->gb * (double)(1 << 30) + (double)c->bytes;
}

const char *gbCounterText(const GbCounter *c)
{
    // Five buffers take turns, so up to five results can stand in one printf call; a sixth call
    // overwrites the first.
    static char bufs[5][32];
    static int next = 0;
    char *buf = bufs[next];
    next = (next + 1) % 5;
    double v = gbCounterValue(c);
    // The units are decimal: 1500000000 bytes print as "1.50 GB", and anything below 1e9 is shown
    // in MB.
    if (v < 1e9)
        snprintf(buf, 32, "%.2f MB", v / 1e6);
    else if (v < 1e12)
        snprintf(buf, 32, "%.2f GB", v / 1e9);
    else
        snprintf(buf, 32, "%.2f TB", v / 1e12);
    return buf;
}

int percentRounded(double a, double b)
{
    // Adding 0.5 before the cast rounds positive shares to nearest: 2 of 3 gives 67. A zero whole
    // gives 0 instead of a division by zero.
    return b ? (int)(100.0 * a / b + 0.5) : 0;
}

double percentDouble(double a, double b)
{
    return b ? 100.0 * a / b : 0.0;
}

// Weighs the new value as one of m samples, where m grows with n up to max. With an old average of
// 10, a new value of 20, n 5 and max 3, it is (20 + 10 * 2) / 3, cut to 13.
int runningAverageInt(int oldAvg, int newValue, int n, int max)
{
    int m = n < max ? n : max;
    // With no samples counted there is no old average to blend in, and dividing by 0 is avoided.
    if (m < 1)
        return newValue;
    return (newValue + oldAvg * (m - 1)) / m;
}

double runningAverageDouble(double oldAvg, double newValue, int n, int max)
{
    int m = n < max ? n : max;
    if (m < 1)
        return newValue;
    return (newValue + oldAvg * (m - 1)) / m;
}

int isPowerOfTen(int n)
{
    // Integer form of "log10(n) has no fractional part": exact for every int.
    if (n <= 0)
        return 0;
    // Strips trailing zeros: 1000 ends at 1 and passes, 20 ends at 2 and does not.
    while (n % 10 == 0)
        n /= 10;
    return n == 1;
}
