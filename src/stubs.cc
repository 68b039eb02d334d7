// Empty stand-ins for services not built yet; see stubs.h.
#include "stubs.h"

#include "mem.h"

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
// Registers its memory type as the real one will, so memTypesVerify passes.
void ipcache_init(void) { memTypeRegister(MEM_IPCACHE_ENTRY, "ipcache_entry", 8); }
// Registers its memory type as the real one will, so memTypesVerify passes.
void fqdncacheInitialize(void) { memTypeRegister(MEM_FQDNCACHE_ENTRY, "fqdncache_entry", 8); }
// Registers its memory type as the real one will, so memTypesVerify passes.
void idnsInitialize(void) { memTypeRegister(MEM_IDNS_QUERY, "idns_query", 8); }
void redirectStartHelpers(void) {}
void authenticateInitSchemes(void) {}
void externalAclStartHelpers(void) {}
void useragentLogStart(void) {}
void refererLogStart(void) {}
void errorLoadPages(void) {}
void accessLogStart(void) {}
void identLookupTableInit(void) {}
void snmpInit(void) {}
void unlinkerStart(void) {}
void cachemgrRegisterBuiltins(void) {}
void statInit(void) {}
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

