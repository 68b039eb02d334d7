// Stand-ins for the services that are not built yet, so that the start-up,
// reconfigure, rotate and shutdown lists of main.cc stay complete and in
// order. When a module lands, delete its lines here and in stubs.cc, and
// include the module's header where its functions are called (main.cc,
// tools.cc). Stand-ins do nothing, except that the caches' and the DNS
// client's register their memory types, which memTypesVerify checks.
#ifndef QUARN_STUBS_H
#define QUARN_STUBS_H

struct wordlist;

// Program entry.
void storeRegisterModules(void);
void authenticateLoadSchemes(void);
void storeDirCreateAll(void);
void commModuleInit(void);
void commPollInit(void);

// Start-up services.
void diskModuleInit(void);
void ipcache_init(void);
void fqdncacheInitialize(void);
void idnsInitialize(void);
void redirectStartHelpers(void);
void authenticateInitSchemes(void);
void externalAclStartHelpers(void);
void useragentLogStart(void);
void refererLogStart(void);
void errorLoadPages(void);
void accessLogStart(void);
void identLookupTableInit(void);
void snmpInit(void);
void unlinkerStart(void);
void cachemgrRegisterBuiltins(void);
void statInit(void);
void pconnSetup(void);
void refreshSetup(void);
void delayPoolsSetup(void);
void fwdRegisterStats(void);
void wccpInit(void);
void neighborsStart(void);

// Listening sockets.
void clientOpenListenPorts(void);
void icpOpenSockets(void);
void htcpStart(void);
void snmpConnectionOpen(void);
void wccpConnectionOpen(void);
void clientdbSetup(void);
void icmpPingerStart(void);
void netdbStart(void);
void asnDbInit(void);
void peerSelectStatsReset(void);
void carpSetup(void);
void clientCloseListenPorts(void);
void icpStopListening(void);
void htcpStopListening(void);
void icmpPingerStop(void);
void snmpCloseIncoming(void);
void wccpStopListening(void);
void asnDbFree(void);

// Reconfigure, rotate and shutdown.
void icpCloseSockets(void);
void htcpCloseSockets(void);
void snmpCloseSockets(void);
void wccpCloseSockets(void);
void idnsStop(void);
void redirectStopHelpers(void);
void authenticateShutdown(void);
void externalAclStopHelpers(void);
void storeDirCloseLogs(void);
void storeLogFileClose(void);
void accessLogStop(void);
void useragentLogStop(void);
void refererLogStop(void);
void errorClearPages(void);
void ipcacheResize(void);
void authenticateUserCacheRestart(void);
void fqdncacheResize(void);
void storeLogFileOpen(void);
void storeDirOpenLogs(void);
void storeLogFileRotate(void);
void accessLogCycle(void);
void useragentLogCycle(void);
void refererLogCycle(void);
void commCloseAllSockets(void);
void unlinkerClose(void);
void storeDirSyncAll(void);
void storeFsModulesDone(void);
void fdLogOpenDescriptors(void);
void fdTableFree(void);

// Services that take arguments.
void mimeInit(char *filename);
int storeDirWriteCleanLogs(int reopen);
// IP cache: 0 = entered, 1 = skipped (the hosts-file line is dropped).
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr);
int fqdncacheAddEntryFromHosts(const char *addr, wordlist *names);

// Periodic events of the first start.
void start_announce(void *data);
void ipcache_purgelru(void *data);
void fqdncache_purgelru(void *data);

// Descriptor table.
enum fd_kind { FD_NONE, FD_LOG, FD_FILE, FD_SOCKET, FD_PIPE, FD_UNKNOWN };
void fd_open(int fd, unsigned int type, const char *description);
void fd_close(int fd);

// Poll loop: results of comm_poll.
enum comm_status {
    COMM_SUCCESS = 0,
    COMM_FAILURE = -1,
    COMM_NO_DATA = -3,
    COMM_EXPIRED = -4,
    COMM_STOPPING = -5,
    COMM_INPROGRESS = -6,
    COMM_CONNECT_FAILED = -7,
    COMM_DNS_FAILED = -8,
    COMM_CLOSING_DOWN = -9,
};
// Until the descriptor layer lands a poll pass only waits msec.
int comm_poll(int msec);

// Listening sockets kept by the client side and ICP (-1 when closed).
#define MAXHTTPPORTS 128
extern int httpListenFds[MAXHTTPPORTS];
extern int httpListenCount;
extern int icpIncomingFd;
extern int theOutIcpConnection;

// The live statistics counters: only what the process core counts.
struct StatCounters {
    struct {
        int requests;
    } client_http;
    struct {
        struct {
            int unlinks;
        } disk;
    } syscalls;
};
extern StatCounters statCounter;

#endif
