// Empty stand-ins for services not built yet; see stubs.h.
#include "stubs.h"

#include "globals.h"
#include "tools.h"
#include "util.h"

#include <unistd.h>

// Program entry.
void storeRegisterModules(void) {}
void authenticateLoadSchemes(void) {}
void storeDirCreateAll(void) {}
void commModuleInit(void) {}
void commPollInit(void) {}

// Start-up services.
void diskModuleInit(void) {}
void ipcache_init(void) {}
void fqdncacheInitialize(void) {}
void idnsInitialize(void) {}
void redirectStartHelpers(void) {}
void authenticateInitSchemes(void) {}
void externalAclStartHelpers(void) {}
void useragentLogStart(void) {}
void refererLogStart(void) {}
void httpHeaderInitialize(void) {}
void httpReplyInitialize(void) {}
void errorLoadPages(void) {}
void accessLogStart(void) {}
void identLookupTableInit(void) {}
void snmpInit(void) {}
void unlinkerStart(void) {}
void urlInitialize(void) {}
void cachemgrRegisterBuiltins(void) {}
void statInit(void) {}
void storeStartup(void) {}
void pconnSetup(void) {}
void refreshSetup(void) {}
void delayPoolsSetup(void) {}
void fwdRegisterStats(void) {}
void wccpInit(void) {}
void neighborsStart(void) {}

// Listening sockets.
void clientOpenListenPorts(void) {}
void icpOpenSockets(void) {}
void htcpStart(void) {}
void snmpConnectionOpen(void) {}
void wccpConnectionOpen(void) {}
void clientdbSetup(void) {}
void icmpPingerStart(void) {}
void netdbStart(void) {}
void asnDbInit(void) {}
void peerSelectStatsReset(void) {}
void carpSetup(void) {}
void clientCloseListenPorts(void) {}
void icpStopListening(void) {}
void htcpStopListening(void) {}
void icmpPingerStop(void) {}
void snmpCloseIncoming(void) {}
void wccpStopListening(void) {}
void asnDbFree(void) {}

// Reconfigure, rotate and shutdown.
void icpCloseSockets(void) {}
void htcpCloseSockets(void) {}
void snmpCloseSockets(void) {}
void wccpCloseSockets(void) {}
void idnsStop(void) {}
void redirectStopHelpers(void) {}
void authenticateShutdown(void) {}
void externalAclStopHelpers(void) {}
void storeDirCloseLogs(void) {}
void storeLogFileClose(void) {}
void accessLogStop(void) {}
void useragentLogStop(void) {}
void refererLogStop(void) {}
void errorClearPages(void) {}
void ipcacheResize(void) {}
void authenticateUserCacheRestart(void) {}
void fqdncacheResize(void) {}
void storeLogFileOpen(void) {}
void storeDirOpenLogs(void) {}
void storeLogFileRotate(void) {}
void accessLogCycle(void) {}
void useragentLogCycle(void) {}
void refererLogCycle(void) {}
void commCloseAllSockets(void) {}
void unlinkerClose(void) {}
void storeDirSyncAll(void) {}
void storeFsModulesDone(void) {}
void fdLogOpenDescriptors(void) {}
void fdTableFree(void) {}

// Services that take arguments.
void mimeInit(char *) {}
int storeDirWriteCleanLogs(int) { return 0; }
int ipcacheAddEntryFromHosts(const char *, const char *) { return 0; }
int fqdncacheAddEntryFromHosts(const char *, wordlist *) { return 0; }

// Periodic events of the first start.
void MaintainSwapSpace(void *) {}
void start_announce(void *) {}
void ipcache_purgelru(void *) {}
void fqdncache_purgelru(void *) {}

// Descriptor table.
void fd_open(int, unsigned int, const char *) {}
void fd_close(int) {}

// Poll loop.
int comm_poll(int msec)
{
    if (msec > 0)
        usleep((useconds_t)msec * 1000);
    clockUpdate();
    return COMM_EXPIRED;
}

int httpListenFds[MAXHTTPPORTS];
int httpListenCount = 0;
int icpIncomingFd = -1;
int theOutIcpConnection = -1;

StatCounters statCounter;

// Memory pools, callback data, timed events.
void memTypesInit(void) {}
void memTypesVerify(void) {}
void memModuleClean(void) {}
void cbdataInit(void) {}
void eventModuleInit(void) {}
void eventCleanup(void) {}

struct StubEvent {
    EVH *func;
    void *arg;
    double when;
    StubEvent *next;
};
static StubEvent *stubEvents = nullptr;

void eventAdd(const char *, EVH *func, void *arg, double when, int)
{
    StubEvent *e = (StubEvent *)xcalloc(1, sizeof(StubEvent));
    e->func = func;
    e->arg = arg;
    e->when = current_dtime + when;
    StubEvent **p = &stubEvents;
    while (*p && (*p)->when <= e->when)
        p = &(*p)->next;
    e->next = *p;
    *p = e;
}

void eventRun(void)
{
    while (stubEvents && stubEvents->when <= current_dtime) {
        StubEvent *e = stubEvents;
        stubEvents = e->next;
        EVH *func = e->func;
        void *arg = e->arg;
        xrelease(e);
        func(arg);
    }
}

int eventMsecToNext(void)
{
    if (!stubEvents)
        return 10;
    return (int)((stubEvents->when - current_dtime) * 1000);
}
