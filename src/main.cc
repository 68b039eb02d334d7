// Program entry: the command line, the one-shot modes (-k, -k parse, -z),
// the watchdog parent, the fixed start-up order of every service, the main
// loop and the requests that signals raise (reconfigure, rotate, shutdown).
#include "access_log.h"
#include "agent_logs.h"
#include "cache_cf.h"
#include "cachemgr.h"
#include "carp.h"
#include "cbdata.h"
#include "client_db.h"
#include "client_side.h"
#include "comm.h"
#include "debug.h"
#include "delay_pools.h"
#include "disk.h"
#include "dns_internal.h"
#include "errorpage.h"
#include "event.h"
#include "forward.h"
#include "fqdncache.h"
#include "globals.h"
#include "external_acl.h"
#include "asn.h"
#include "ident.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "MemBuf.h"
#include "Packer.h"
#include "htcp.h"
#include "http.h"
#include "icmp.h"
#include "icp.h"
#include "internal.h"
#include "ipcache.h"
#include "mem.h"
#include "mime.h"
#include "neighbors.h"
#include "net_db.h"
#include "refresh.h"
#include "pconn.h"
#include "peer_digest.h"
#include "peer_select.h"
#include "safe_inet_addr.h"
#include "send_announce.h"
#include "snmp_core.h"
#include "stat.h"
#include "store.h"
#include "store_dir.h"
#include "store_log.h"
#include "redirect.h"
#include "store_digest.h"
#include "authenticate.h"
#include "clock.h"
#include "etc_hosts.h"
#include "tools.h"
#include "unlinker_client.h"
#include "url.h"
#include "util.h"
#include "version.h"
#include "wccp.h"
#include "wiring.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// Requests raised by signal handlers, served at the top of a loop pass.
static volatile sig_atomic_t do_reconfigure = 0;
static volatile sig_atomic_t do_rotate = 0;
static volatile sig_atomic_t do_debug_toggle = 0;
// What the shutdown handler did with its parent, logged by the main loop
// (the handler itself writes no log line).
static volatile sig_atomic_t parentKilled = 0;
// The pid and errno have a meaning only while parentKilled is set; an errno of 0 says that the
// kill went through.
static volatile sig_atomic_t parentKillPid = 0;
static volatile sig_atomic_t parentKillErrno = 0;

static int httpPortNumOverride = 1; // -a; 1 = not given
static int icpPortNumOverride = 1;  // -u; 1 = not given
static const char *syslogFacilityName = nullptr;
// The watchdog that started us, or 0 when there is none (-N, a shell, init).
static pid_t watchdogPid = 0;

// Ends the process with status 1, so callers need no return after it. A wanted -h and a bad option
// both come here.
static void mainUsage(void)
{
    fprintf(stderr,
            "Usage: %s [-dhvzCDFNRVYX] [-s | -l facility] [-f config-file] [-[au] port] [-k signal]\n"
            "       -a port   Specify HTTP port number (default: %d).\n"
            "       -d level  Write debugging to stderr also.\n"
            "       -f file   Use given config-file instead of\n"
            "                 %s\n"
            "       -h        Print help message.\n"
            "       -k reconfigure|rotate|shutdown|interrupt|kill|debug|check|parse\n"
            "                 Parse configuration file, then send signal to \n"
            "                 running copy (except -k parse) and exit.\n"
            "       -s | -l facility\n"
            "                 Enable logging to syslog.\n"
            "       -u port   Specify ICP port number (default: %d), disable with 0.\n"
            "       -v        Print version.\n"
            "       -z        Create swap directories\n"
            "       -C        Do not catch fatal signals.\n"
            "       -D        Disable initial DNS tests.\n"
            "       -F        Don't serve any requests until store is rebuilt.\n"
            "       -N        No daemon mode.\n"
            "       -R        Do not set REUSEADDR on port.\n"
            "       -S        Double-check swap during rebuild.\n"
            "       -V        Virtual host httpd-accelerator.\n"
            "       -X        Force full debugging.\n"
            "       -Y        Only return UDP_HIT or UDP_MISS_NOFETCH during fast reload.\n",
            APP_SHORTNAME, 3128, DEFAULT_CONFIG_FILE, 3130);
    exit(1);
}

// -k word: any prefix of a word selects it, tried in this order.
static void mainParseSignalWord(const char *word)
{
    // The order decides when a prefix fits two words: "r" gives reconfigure and "ro" gives rotate.
    // A signal of 0 delivers nothing and only tests for the process; -1 marks parse, which sends
    // no signal at all.
    static const struct {
        const char *name;
        int sig;
    } words[] = {{"reconfigure", SIGHUP}, {"rotate", SIGUSR1}, {"debug", SIGUSR2}, {"shutdown", SIGTERM},
                 {"interrupt", SIGINT},   {"kill", SIGKILL},   {"check", 0},       {"parse", -1}};
    // An empty word has to be refused here: strncmp over 0 characters reports a match, so it would
    // select reconfigure.
    size_t len = strlen(word);
    if (len == 0)
        mainUsage();
    for (const auto &w : words) {
        if (strncmp(word, w.name, len) != 0)
            continue;
        if (w.sig < 0)
            opt_parse_cfg_only = 1;
        else
            opt_send_signal = w.sig;
        return;
    }
    mainUsage();
}

static void mainReadOptions(int argc, char **argv)
{
    int c;
    // The double colon makes the argument of -m optional: it has to be attached, as in -mX, or
    // optarg is null.
    while ((c = getopt(argc, argv, "CDFNRSVYXa:d:f:hk:m::sl:u:vz?")) != -1) {
        switch (c) {
        case 'C':
            opt_catch_signals = 0;
            break;
        case 'D':
            opt_dns_tests = 0;
            break;
        case 'F':
            opt_foreground_rebuild = 1;
            break;
        case 'N':
            opt_no_daemon = 1;
            break;
        case 'R':
            opt_reuseaddr = 0;
            break;
        case 'S':
            opt_store_doublecheck = 1;
            break;
        case 'V':
            opt_accel_vhost = 1;
            break;
        case 'X':
            // Full debugging while the configuration is read; start-up
            // applies debug_options again.
            debugToggleFull();
            break;
        case 'Y':
            opt_reload_hit_only = 1;
            break;
        case 'a':
            httpPortNumOverride = atoi(optarg);
            break;
        case 'd':
            opt_debug_stderr = atoi(optarg);
            break;
        case 'f':
            // The name must be on the heap, because mainAnchorConfigFile may release it with
            // xrelease.
            ConfigFile = xstrdup(optarg);
            break;
        case 'k':
            mainParseSignalWord(optarg);
            break;
        case 'm':
            if (optarg)
                fatalExit("Need to add -DMALLOC_DBG when compiling to use -mX option");
            fatalExit("Need to configure --enable-xmalloc-debug-trace to use -m option");
        case 'l':
            syslogFacilityName = xstrdup(optarg);
            [[fallthrough]];
        case 's':
            // With -s alone the facility name is still null here, unless an earlier -l has set it.
            debugEnableSyslog(syslogFacilityName);
            break;
        case 'u':
            icpPortNumOverride = atoi(optarg);
            // A negative port counts as 0, the value that disables ICP: -u -5 acts like -u 0.
            if (icpPortNumOverride < 0)
                icpPortNumOverride = 0;
            break;
        case 'v':
            // Options are served in the order given, so this exits before later ones are looked at
            // and before the configuration is read.
            printf("Quarn Cache: Version %s\nconfigure options: %s\n", version_string, QUARN_CONFIGURE_OPTIONS);
            exit(0);
        case 'z':
            opt_create_swap_dirs = 1;
            break;
        case 'h':
        case '?':
        default:
            mainUsage();
        }
    }
}

// ---- Signal handlers: they only record the request ------------------------

static void mainReconfigureSignal(int)
{
    // Several signals that arrive before the loop takes the flag merge into one reconfigure. The
    // other handlers work the same way.
    do_reconfigure = 1;
}

static void mainRotateSignal(int)
{
    do_rotate = 1;
}

static void mainDebugToggleSignal(int)
{
    do_debug_toggle = 1;
}

// Signal 0 is the cache manager's "shutdown": an ordinary shutdown, and
// the watchdog is not told.
static void mainShutdownSignal(int sig)
{
    // The kill below can change errno, and the code this handler interrupted may be about to read
    // its own value.
    int saved = errno;
    // The sign tells mainServeShutdown how long to wait: 1 grants clients shutdown_lifetime
    // seconds, -1 (SIGINT) grants none.
    do_shutdown = sig == SIGINT ? -1 : 1;
    if (sig == 0) {
        errno = saved;
        return;
    }
    // Only our own watchdog is told: under -N the parent is a shell or a
    // test runner, which must not be killed.
    pid_t ppid = getppid();
    // Once the watchdog has died, getppid names whichever process adopted us, so the parent must
    // still be the pid recorded at the start. The test against 1 keeps init out, and also the 0
    // that means no watchdog.
    if (watchdogPid > 1 && ppid == watchdogPid) {
        parentKilled = 1;
        parentKillPid = ppid;
        parentKillErrno = kill(ppid, sig) < 0 ? errno : 0;
    }
    errno = saved;
}

// ---- Running copy, signal sender -------------------------------------------

static int mainCheckRunning(void)
{
    debugUseStderr();
    if (Config.pid_filename && strcmp(Config.pid_filename, "none") == 0) {
        debug(0, 1, "No pid_filename specified. Trusting you know what you are doing.\n");
        return 0;
    }
    pid_t pid = pidFileRead();
    // To kill, 0 and negative numbers address process groups and 1 is init, so a value below 2
    // counts as no running copy.
    if (pid < 2)
        return 0;
    if (kill(pid, 0) < 0)
        return 0;
    debug(0, 0, "Quarn is already running!  Process ID %ld\n", (long)pid);
    return 1;
}

// Ends the process with status 0 when the signal could be sent and 1 when it could not, so a
// script can use "-k check" to ask whether a server is running.
[[noreturn]] static void mainSendSignal(void)
{
    debugUseStderr();
    pid_t pid = pidFileRead();
    if (pid < 2) {
        fprintf(stderr, "%s: ERROR: No running copy\n", appname);
        exit(1);
    }
    if (kill(pid, opt_send_signal) < 0) {
        // For the check, a process we may not signal is still alive.
        if (!(opt_send_signal == 0 && errno == EPERM)) {
            fprintf(stderr, "%s: ERROR: Could not send ", appname);
            fprintf(stderr, "signal %d to process %d: %s\n", opt_send_signal, (int)pid, strerror(errno));
            exit(1);
        }
    }
    exit(0);
}

// ---- Privileges and directories -------------------------------------------

static void mainDropRoot(void)
{
    leave_suid();
    // Still root after leave_suid means that no other user has been taken on. A reconfigure comes
    // through here too, so a changed file that leaves the server as root ends a running server.
    if (geteuid() == 0) {
        debug(0, 0, "Quarn is not safe to run as root!  If you must\n");
        debug(0, 0, "start Quarn as root, then you must configure\n");
        debug(0, 0, "it to run as a non-priveledged user with the\n");
        debug(0, 0, "'cache_effective_user' option in the config file.\n");
        fatalExit("Don't run Quarn as root, set 'cache_effective_user'!");
    }
}

static void mainChdirCoreDir(void)
{
    // An unset directory and the word "none" both leave the process where it is. A chdir that
    // fails is logged and not fatal; the code then goes on to log the directory that stays in
    // force.
    if (Config.coredump_dir && strcmp(Config.coredump_dir, "none") != 0) {
        if (chdir(Config.coredump_dir) == 0) {
            debug(0, 1, "Set Current Directory to %s\n", Config.coredump_dir);
            return;
        }
        debug(50, 0, "chdir: %s: %s\n", Config.coredump_dir, strerror(errno));
    }
    char pathbuf[4096];
    if (getcwd(pathbuf, sizeof(pathbuf)))
        debug(0, 1, "Current Directory is %s\n", pathbuf);
    else
        debug(50, 0, "WARNING: Can't find current directory, getcwd: %s\n", strerror(errno));
}

// The server moves to coredump_dir once started: a relative -f would make a
// reconfigure read whatever file of that name lies there (or none).
static void mainAnchorConfigFile(void)
{
    if (ConfigFile[0] == '/')
        return;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) {
        debug(50, 0, "WARNING: Can't find current directory, getcwd: %s\n", strerror(errno));
        return;
    }
    // In /etc, "-f q.conf" becomes /etc/q.conf. The root directory already ends in a slash, so
    // there the result is /q.conf and not //q.conf.
    const std::string path = std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + ConfigFile;
    // Released only now that path holds its own copy of the text; any earlier, the line above
    // would read freed memory.
    xrelease(const_cast<char *>(ConfigFile));
    ConfigFile = xstrdup(path.c_str());
}

// The debug module reads its share of the configuration through these words.
static void mainConfigureDebug(void)
{
    // Rotation count and buffering are set first, so debugConfigure finds the new values in place
    // when it is given the log.
    debugRotateCount = Config.logfile_rotate;
    debugBufferedLogs = Config.buffered_logs;
    debugConfigure(Config.cache_log, Config.debug_options);
}

// In the foreground the terminal shows how the start went: its last line
// says the server serves, as cache.log does, unless -d or a log on stderr
// has shown it there already.
static void mainTellTerminalReady(void)
{
    if (!opt_no_daemon)
        return;
    // The ready line is logged in section 1 at level 1. With the log on stderr that section's
    // level alone decides; otherwise -d must be at least 1 as well. Under "-N -d 0" with a log
    // file the line has not been shown, so it is printed here.
    const bool shown = debug_log == stderr ? debugLevels[1] >= 1 : opt_debug_stderr >= 1 && debugLevels[1] >= 1;
    if (shown)
        return;
    fprintf(stderr, "%s| Ready to serve requests.\n", debugTimestamp(time(nullptr)));
    fflush(stderr);
}

// ---- Listeners -------------------------------------------------------------

static void mainOpenListeners(void)
{
    // Used by start-up and by reconfigure. mainReloadConfig runs mainCloseListeners and the
    // CloseSockets calls first, so that the ports are free to be bound again.
    clientOpenListenPorts();
    icpOpenSockets();
    htcpStart();
    snmpConnectionOpen();
    wccpConnectionOpen();
    clientdbSetup();
    icmpPingerStart();
    netdbStart();
    asnDbInit();
    peerSelectStatsReset();
    carpSetup();
}

static void mainCloseListeners(void)
{
    // The caller has to set its flag before it calls: mainReloadConfig sets reconfiguring,
    // mainServeShutdown sets shutting_down.
    assert(shutting_down || reconfiguring);
    clientCloseListenPorts();
    // ICP, HTCP, SNMP and WCCP have a second step, their CloseSockets calls. A reconfigure makes
    // these at once, a shutdown only in QuarnShutdownNow when the wait is over.
    icpStopListening();
    htcpStopListening();
    icmpPingerStop();
    snmpCloseIncoming();
    wccpStopListening();
    asnDbFree();
}

// Even without ICP (icp_port 0) the peers must be resolved, or none would
// ever count as up for forwarding.
static void mainStartNeighbors(void)
{
    // Neighbors are skipped only for a pure accelerator, one with httpd_accel_host set and no
    // proxy service beside it.
    if (Config.httpd_accel_host && !Config.httpd_accel_with_proxy)
        debug(1, 1, "ICP port disabled in httpd_accelerator mode\n");
    else
        neighborsStart();
}

// ---- Start-up, reconfigure, rotate -----------------------------------------

// -a and -u hold for the whole run: a reconfigure re-reads the ports from
// the file, and would otherwise move the listener the operator chose.
static void mainApplyPortOverrides(void)
{
    assert(Config.http_port);
    // sin_port holds network byte order, hence htons; icp_port takes the number as it stands. With
    // "-u 0" a file that sets icp_port 3130 still ends up with 0.
    if (httpPortNumOverride != 1)
        Config.http_port->s.sin_port = htons(static_cast<uint16_t>(httpPortNumOverride));
    if (icpPortNumOverride != 1)
        Config.icp_port = icpPortNumOverride;
}

// Runs once, from main, while configured_once is still 0. The order matters: steps that need root
// come first, then the log, then the services, then the listeners that let clients in, and last
// the handlers for operator signals. A reconfigure does not come here but repeats its own share in
// mainReloadConfig.
static void mainStartServices(void)
{
    // chroot needs root rights, so it comes before mainDropRoot. From here on absolute paths are
    // looked up inside the new root.
    if (Config.chroot && chroot(Config.chroot) != 0)
        fatalExit("failed to chroot");
    if (opt_catch_signals) {
        // SA_RESETHAND restores the default action before the handler runs and SA_NODEFER leaves
        // the signal unblocked, so a second fault inside the handler ends the process instead of
        // entering the handler again.
        signalInstall(SIGSEGV, fatalSignalHandler, SA_NODEFER | SA_RESETHAND);
        signalInstall(SIGBUS, fatalSignalHandler, SA_NODEFER | SA_RESETHAND);
    }
    // By default, writing to a connection that the other side has closed would kill the process;
    // with the signal ignored the write fails with EPIPE.
    signalInstall(SIGPIPE, SIG_IGN, SA_RESTART);
    // In place before the first helper is started, so that a child that dies at once is reaped as
    // well.
    signalInstall(SIGCHLD, reapChildren, SA_NODEFER | SA_RESTART);

    mainDropRoot();
    mainApplyPortOverrides();

    mainConfigureDebug();
    // Has to follow mainConfigureDebug, which may have moved debug_log from stderr to the log file
    // and so changed the descriptor to be entered.
    fd_open(fileno(debug_log), FD_LOG, Config.cache_log);

    debug(1, 0, "Starting Quarn Cache version %s for %s...\n", version_string, CONFIG_HOST_TYPE);
    debug(1, 1, "Process ID %d\n", (int)getpid());
    debug(1, 1, "With %d file descriptors available\n", Quarn_MaxFD);

    if (!configured_once)
        diskModuleInit();

    ipcache_init();
    fqdncacheInitialize();
    parseEtcHosts();
    idnsInitialize();
    redirectStartHelpers();
    authenticateInitSchemes();
    externalAclStartHelpers();
    useragentLogStart();
    refererLogStart();
    httpHeaderInitialize();
    httpReplyInitialize();
    errorLoadPages();
    accessLogStart();
    identLookupTableInit();
    snmpInit();

    // These steps are done once per process; of them, mainReloadConfig repeats only mimeInit.
    if (!configured_once) {
        unlinkerStart();
        urlInitialize();
        cachemgrRegisterBuiltins();
        statInit();
        storeStartup();
        mainChdirCoreDir();
        do_mallinfo = 1;
        mimeInit(Config.mime_table);
        pconnSetup();
        refreshSetup();
        delayPoolsSetup();
        fwdRegisterStats();
    }

    wccpInit();
    mainOpenListeners();
    mainStartNeighbors();

    // Comes after the listeners are open, because binding a port below 1024 commonly needs root
    // rights.
    if (Config.chroot)
        no_suid();
    if (!configured_once)
        pidFileWrite();

    // These handlers only raise flags for mainLoop, so they go in last, when the services that the
    // requests act on exist.
    signalInstall(SIGUSR1, mainRotateSignal, SA_RESTART);
    signalInstall(SIGUSR2, mainDebugToggleSignal, SA_RESTART);
    signalInstall(SIGHUP, mainReconfigureSignal, SA_RESTART);
    // No reset-to-default: a second TERM or INT while the shutdown waits
    // must be served again, not kill the process uncleanly.
    signalInstall(SIGTERM, mainShutdownSignal, SA_NODEFER | SA_RESTART);
    signalInstall(SIGINT, mainShutdownSignal, SA_NODEFER | SA_RESTART);

    memTypesVerify();
    debug(1, 1, "Ready to serve requests.\n");
    if (!configured_once)
        mainTellTerminalReady();

    if (!configured_once) {
        // The delays are in seconds: store and heap upkeep first run after 1, the cache purges
        // after 10 and 15, the announcement after an hour.
        eventAdd("storeMaintain", MaintainSwapSpace, nullptr, 1.0, 1);
        eventAdd("heapReturnFree", heapReturnFree, nullptr, 1.0, 1);
        // announce_period holds a year when announcements are off.
        if (Config.announceEnabled)
            eventAdd("start_announce", start_announce, nullptr, 3600.0, 1);
        eventAdd("ipcache_purgelru", ipcache_purgelru, nullptr, 10.0, 1);
        eventAdd("fqdncache_purgelru", fqdncache_purgelru, nullptr, 15.0, 1);
    }
    configured_once = 1;
}

// Stops the parts that depend on the settings, reads the file again and starts them anew. All of
// it happens within one pass of mainLoop, so no connection is polled until it returns. A part
// started below must have been stopped above, or it would be started twice.
static void mainReloadConfig(void)
{
    debug(1, 1, "Reconfiguring Quarn Cache (version %s)...\n", version_string);
    // Set before mainCloseListeners, which asserts it, and cleared only when everything runs
    // again.
    reconfiguring = 1;
    mainCloseListeners();
    // Closed at once, not after a wait as in a shutdown, because mainOpenListeners opens them
    // again below, perhaps on other ports.
    icpCloseSockets();
    htcpCloseSockets();
    snmpCloseSockets();
    wccpCloseSockets();
    idnsStop();
    redirectStopHelpers();
    authenticateShutdown();
    externalAclStopHelpers();
    storeDirCloseLogs();
    storeLogFileClose();
    accessLogStop();
    useragentLogStop();
    refererLogStop();
    errorClearPages();
    // The file may be readable by root alone, so rights are raised for the read. mainDropRoot then
    // lowers them by the settings just read.
    enter_suid();
    parseConfigFile(ConfigFile);
    mainDropRoot();
    mainApplyPortOverrides();
    mainConfigureDebug();
    // The address and name caches outlive a reconfigure: they are resized here, where start-up
    // initializes them.
    ipcacheResize();
    authenticateUserCacheRestart();
    fqdncacheResize();
    parseEtcHosts();
    errorLoadPages();
    accessLogStart();
    storeLogFileOpen();
    useragentLogStart();
    refererLogStart();
    idnsInitialize();
    redirectStartHelpers();
    authenticateInitSchemes();
    externalAclStartHelpers();
    wccpInit();
    mainOpenListeners();
    mainStartNeighbors();
    // Measurements and schedules kept across the re-read follow its settings.
    netdbForgetPeersNotExchanging();
    storeDigestReconfigure();
    storeDirOpenLogs();
    storeDirStartAdded();
    mimeInit(Config.mime_table);
    eventCleanup();
    // Written again, since the new settings may name another pid_filename.
    pidFileWrite();
    debug(1, 1, "Ready to serve requests.\n");
    reconfiguring = 0;
}

static void mainRotateLogs(void)
{
    // The pinger and the helpers stop before the first log is turned and start again after the
    // last, so none of them runs across the change.
    icmpPingerStop();
    redirectStopHelpers();
    authenticateShutdown();
    externalAclStopHelpers();
    debugRotateLog();
    // Passes 1 because the store stays in use afterwards; QuarnShutdownNow passes 0 for its last
    // write.
    storeDirWriteCleanLogs(1);
    storeLogFileRotate();
    accessLogCycle();
    useragentLogCycle();
    refererLogCycle();
    icmpPingerStart();
    redirectStartHelpers();
    authenticateInitSchemes();
    externalAclStartHelpers();
}

// ---- Shutdown --------------------------------------------------------------

[[noreturn]] static void QuarnShutdownNow(void)
{
    // The final stop, reached from the event that mainServeShutdown queues or from a poll that
    // returns COMM_STOPPING. Helpers and sockets go first, so that no request reaches the store
    // while its clean logs are written. Logs, descriptors and memory follow, each only when the
    // steps before have finished with it.
    debug(1, 1, "Shutting down...\n");
    idnsStop();
    redirectStopHelpers();
    externalAclStopHelpers();
    icpCloseSockets();
    htcpCloseSockets();
    snmpCloseSockets();
    wccpCloseSockets();
    closeServerSockets();
    commCloseAllSockets();
    authenticateShutdown();
    unlinkerClose();
    // Synced before the clean logs are written and twice more below, as the steps in between can
    // cause further writes.
    storeDirSyncAll();
    storeDirWriteCleanLogs(0);
    rusagePrint();
    mallinfoDump();
    storeDirSyncAll();
    storeLogFileClose();
    accessLogStop();
    useragentLogStop();
    refererLogStop();
    storeDirSyncAll();
    storeFsModulesDone();
    if (opt_no_daemon) {
        // main entered these three in the descriptor table under -N. Closing them here keeps them
        // out of what fdLogOpenDescriptors reports as still open.
        fd_close(0);
        fd_close(1);
        fd_close(2);
    }
    commPollClose();
    fdLogOpenDescriptors();
    fdTableFree();
    memModuleClean();
    if (Config.pid_filename && strcmp(Config.pid_filename, "none") != 0) {
        // The directory of the pid file may be writable by root only. Removing the file this late
        // lets a new start still find the running copy while the store is being closed.
        enter_suid();
        safeunlink(Config.pid_filename, 0);
        leave_suid();
    }
    debug(1, 1, "Quarn Cache (Version %s): Exiting normally.\n", version_string);
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    // Anything logged during exit must not use the stream just closed.
    debug_log = stderr;
    exit(0);
}

// Gives QuarnShutdownNow the signature that eventAdd expects.
static void QuarnShutdown(void *)
{
    QuarnShutdownNow();
}

static void mainServeShutdown(void)
{
    if (parentKilled) {
        debug(1, 1, "Killing RunCache, pid %ld\n", (long)parentKillPid);
        if (parentKillErrno)
            debug(1, 1, "kill %ld: %s\n", (long)parentKillPid, strerror(parentKillErrno));
        parentKilled = 0;
    }
    // With a shutdown_lifetime of 30, TERM queues the final stop for 31 seconds ahead and INT for
    // 1 second, since one is added below.
    int wait = do_shutdown > 0 ? Config.shutdown_lifetime : 0;
    debug(1, 1, "Preparing for shutdown after %d requests\n", statCounter.client_http.requests);
    debug(1, 1, "Waiting %d seconds for active connections to finish\n", wait);
    // Cleared so that a further signal is served as a new request. It queues a second event, and
    // the earlier one ends the process: an INT during the wait of a TERM cuts that wait to about a
    // second.
    do_shutdown = 0;
    shutting_down = 1;
    mainCloseListeners();
    eventAdd("QuarnShutdown", QuarnShutdown, nullptr, (double)(wait + 1), 1);
}

// Each pass serves at most one of reconfigure, rotate and shutdown, in that order; the others keep
// their flags for the next pass. Then the due events run, and the poll sleeps no longer than until
// the next event.
[[noreturn]] static void mainLoop(void)
{
    int errcount = 0;
    for (;;) {
        if (do_debug_toggle) {
            do_debug_toggle = 0;
            debugToggleFull();
        }
        // Each request is taken before it is served: a signal that comes
        // while it runs asks for another, and is not lost.
        if (do_reconfigure) {
            do_reconfigure = 0;
            mainReloadConfig();
        } else if (do_rotate) {
            do_rotate = 0;
            mainRotateLogs();
        } else if (do_shutdown) {
            mainServeShutdown();
        }
        eventRun();
        int delay = eventMsecToNext();
        // The poll system call takes a negative timeout as a wait without end, so it is raised to
        // 0, which returns at once.
        if (delay < 0)
            delay = 0;
        const int polled = comm_poll(delay);
        switch (polled) {
        case COMM_SUCCESS:
            errcount = 0;
            break;
        case COMM_EXPIRED:
            break;
        case COMM_STOPPING:
            // Does not return, so control cannot run on into the failure case.
            QuarnShutdownNow();
        case COMM_FAILURE:
            // The tenth failure without a success in between is fatal. COMM_EXPIRED leaves the
            // count alone, so timeouts between failures do not reset it.
            ++errcount;
            debug(1, 0, "Select loop Error. Retry %d\n", errcount);
            if (errcount == 10)
                fatalCoreDump("Select Loop failed!");
            break;
        default:
            fatalCoreDump("MAIN: Internal error -- this should never happen.");
        }
    }
}

// ---- Watchdog ----------------------------------------------------------------

static void mainRunStartScript(const char *prog)
{
    // Room for 1024 bytes of directory, the script name and its closing zero, which sizeof counts.
    char script[1024 + sizeof("quarn_start")];
    const char *slash = strrchr(prog, '/');
    // The slash is kept: /usr/sbin/quarn gives 10 and the script /usr/sbin/quarn_start. Without a
    // slash the length is 0 and the script is taken from the current directory, as execl does not
    // search PATH.
    size_t dirlen = slash ? (size_t)(slash - prog + 1) : 0;
    if (dirlen > 1024)
        dirlen = 1024;
    memcpy(script, prog, dirlen);
    strcpy(script + dirlen, "quarn_start");
    pid_t pid = fork();
    if (pid == 0) {
        execl(script, "quarn_start", (char *)nullptr);
        _exit(0); // no start script is no error
    }
    if (pid < 0)
        return;
    int status;
    // A signal can interrupt the wait, which is then taken up again. The server starts only after
    // the script has ended; its status is not looked at.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
}

static void mainOpenSyslog(void)
{
    openlog(APP_SHORTNAME, LOG_PID | LOG_NDELAY | LOG_CONS, LOG_LOCAL4);
}

// Syslog may have no reader on the machine: the operator also finds the
// end of the watchdog in cache.log, below the reason the server gave there.
// The file is only appended to, never made: the watchdog runs as root.
static void mainWatchdogGivesUp(pid_t lastChild, int status)
{
    char why[128];
    if (WIFEXITED(status))
        snprintf(why, sizeof(why), "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(why, sizeof(why), "exited due to signal %d", WTERMSIG(status));
    else
        snprintf(why, sizeof(why), "exited");
    if (!Config.cache_log)
        return;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; the
    // message is then left out.
    const int fd = open(Config.cache_log, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        // A failed fdopen leaves the descriptor with us; after a successful one, fclose closes it
        // too.
        close(fd);
        return;
    }
    fprintf(fp,
            "%s| Quarn Parent: Exiting due to repeated, frequent failures: 5 runs in a row ended within 10 "
            "seconds; the last, child process %d, %s\n",
            debugTimestamp(time(nullptr)), (int)lastChild, why);
    fclose(fp);
}

// Turns one start into three processes. The one the operator ran exits at once; its child becomes
// the watchdog and stays in the loop below; each server is a child of the watchdog that executes
// the program again. Only that server returns from here, so all of main up to this call, options
// and configuration included, runs a second time in it.
static void mainWatchChild(char **argv)
{
    if (argv[0][0] == '(') {
        // We are the server child of a watchdog.
        watchdogPid = getppid();
        return;
    }
    mainOpenSyslog();
    pid_t pid = fork();
    if (pid > 0)
        exit(0);
    if (pid < 0)
        syslog(LOG_ALERT, "fork failed: %s", strerror(errno));
    // Leaves the terminal's session, so that its hang-up and its Ctrl-C do not reach the watchdog.
    // setsid fails for a process group leader, which the fork above makes sure we are not.
    if (setsid() < 0)
        syslog(LOG_ALERT, "setsid failed: %s", strerror(errno));
    closelog();

    int nullfd = open("/dev/null", O_RDWR);
    if (nullfd < 0)
        fatalExitf("/dev/null: %s\n", strerror(errno));
    dup2(nullfd, 0);
    // A -d of 0 or more keeps stdout and stderr as they were; stdin is replaced in either case.
    if (opt_debug_stderr < 0) {
        dup2(nullfd, 1);
        dup2(nullfd, 2);
    }
    // If a standard descriptor was closed at the start, open may have returned that very number,
    // and closing it would undo the dup2.
    if (nullfd > 2)
        close(nullfd);

    // The child overwrites argv[0] before execvp, which still needs the real program name.
    char *prog = xstrdup(argv[0]);
    int failcount = 0;
    for (;;) {
        mainRunStartScript(prog);
        pid = fork();
        if (pid == 0) {
            mainOpenSyslog();
            // The opening parenthesis is the mark that the test at the top of this function finds
            // when the new program gets there.
            argv[0] = const_cast<char *>("(quarn)");
            execvp(prog, argv);
            syslog(LOG_ALERT, "execvp failed: %s", strerror(errno));
            _exit(1); // counts as a failed run
        }
        mainOpenSyslog();
        syslog(LOG_NOTICE, "Quarn Parent: child process %d started", (int)pid);
        time_t start = time(nullptr);
        // On INT the server passes the signal on to its parent. Ignoring it keeps the watchdog
        // alive to collect the exit status; a TERM passed on in the same way ends it.
        signal(SIGINT, SIG_IGN);
        int status = 0;
        pid_t rpid;
        while ((rpid = waitpid(-1, &status, 0)) < 0 && errno == EINTR)
            ;
        time_t stop = time(nullptr);
        if (WIFEXITED(status))
            syslog(LOG_NOTICE, "Quarn Parent: child process %d exited with status %d", (int)rpid, WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            syslog(LOG_NOTICE, "Quarn Parent: child process %d exited due to signal %d", (int)rpid, WTERMSIG(status));
        else
            syslog(LOG_NOTICE, "Quarn Parent: child process %d exited", (int)rpid);
        // Any run shorter than 10 seconds counts as failed, and a longer one starts the count
        // afresh: after four runs of 3 seconds and one of 60, it takes five more short ones to
        // give up.
        if (stop - start < 10)
            ++failcount;
        else
            failcount = 0;
        if (failcount == 5) {
            syslog(LOG_ALERT, "Exiting due to repeated, frequent failures");
            mainWatchdogGivesUp(rpid, status);
            exit(1);
        }
        // Status 0 is an orderly shutdown, and SIGKILL is what "-k kill" sends. Neither leads to a
        // restart, while any other end does.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            exit(0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            exit(0);
        // No server is left to wait for, so an INT during the pause may end the watchdog itself.
        signal(SIGINT, SIG_DFL);
        sleep(3);
    }
}

// ---- Entry -------------------------------------------------------------------

int main(int argc, char **argv)
{
    wiringSetHooks();
    startBreakAddress = sbrk(0);
    debug_log = stderr;

    // The mask can be read only by setting it, so it is set to 0 and then put back. An inherited
    // 022 stays 022; an inherited 0 becomes 007, which denies others all access.
    mode_t inherited = umask(0);
    umask(inherited ? inherited : 007);

    strict_inet_addr("127.0.0.1", &addrLoopback);
    strict_inet_addr("0.0.0.0", &addrAny);
    strict_inet_addr("255.255.255.255", &addrNone);
    struct timeval now;
    gettimeofday(&now, nullptr);
    srandom((unsigned)(now.tv_sec ^ now.tv_usec));
    srand48(now.tv_sec ^ now.tv_usec);
    clockUpdate();
    start_time = current_time;

    mainReadOptions(argc, argv);
    if (!ConfigFile)
        ConfigFile = xstrdup(DEFAULT_CONFIG_FILE);
    mainAnchorConfigFile();
    assert(configured_once == 0);

    memTypesInit();
    cbdataInit();
    eventModuleInit();

    int unrecognized = parseConfigFile(ConfigFile);
    // An exit status keeps only 8 bits: without the cap, a count of 256 would reach the shell as
    // 0, which means success.
    if (opt_parse_cfg_only)
        return unrecognized > 255 ? 255 : unrecognized;

    // A server with another pid file may be using the same cache
    // directories: neither a start nor -z goes near them then.
    if (opt_send_signal == -1 && (mainCheckRunning() || storeDirInUse()))
        exit(1);

    if (opt_send_signal != -1) {
        // The server writes its pid file after its own chroot, so the sender enters the same root
        // to find the file under the same name.
        if (Config.chroot) {
            if (chroot(Config.chroot) != 0)
                fatalExit("failed to chroot");
            no_suid();
        } else {
            leave_suid();
        }
        mainSendSignal();
    }

    if (opt_create_swap_dirs) {
        // Takes the same root and user as the server will, so that the directories lie where it
        // looks for them and are made with its rights.
        if (Config.chroot && chroot(Config.chroot) != 0)
            fatalExit("failed to chroot");
        mainDropRoot();
        debug(0, 0, "Creating Swap Directories\n");
        // Not 0 when a directory could not be made: a script that runs
        // "quarn -z && quarn" must not go on as if it had been.
        return storeDirCreateAll();
    }

    if (!opt_no_daemon)
        mainWatchChild(argv);

    raiseResourceLimits();
    commModuleInit();
    commPollInit();

    if (opt_no_daemon) {
        // Without a daemon the standard descriptors stay open, so the table has to know them;
        // QuarnShutdownNow closes them again.
        fd_open(0, FD_LOG, "stdin");
        fd_open(1, FD_LOG, "stdout");
        fd_open(2, FD_LOG, "stderr");
    }

    mainStartServices();
    mainLoop();
}
