// Stand-ins for services not built yet; see stubs.h.
#include "stubs.h"

#include "comm.h"
#include "globals.h"
#include "mem.h"

#include "tools.h"
#include "util.h"

#include <sys/socket.h>
#include <unistd.h>

// Program entry.
void storeRegisterModules(void) {}
void authenticateLoadSchemes(void) {}
void storeDirCreateAll(void) {}

// Start-up services.
// Registers its memory type as the real one will, so memTypesVerify passes.
void ipcache_init(void) { memTypeRegister(MEM_IPCACHE_ENTRY, "ipcache_entry", 8); }
// Registers its memory type as the real one will, so memTypesVerify passes.
void fqdncacheInitialize(void) { memTypeRegister(MEM_FQDNCACHE_ENTRY, "fqdncache_entry", 8); }
// Registers its memory type as the real one will, so memTypesVerify passes.
// The DNS client holds its socket for the life of the server, so the poll
// loop always has something to watch (a shutdown then waits its lifetime
// instead of finding nothing left). The stand-in does the same.
static void idnsStandinRead(int fd, void *)
{
    char buf[512];
    while (recv(fd, buf, sizeof(buf), 0) > 0)
        ;
    commSetSelect(fd, COMM_WANT_READ, idnsStandinRead, nullptr, 0);
}

void idnsInitialize(void)
{
    memTypeRegister(MEM_IDNS_QUERY, "idns_query", 8);
    if (dnsSocketFd >= 0)
        return;
    dnsSocketFd = comm_open(SOCK_DGRAM, IPPROTO_UDP, addrLoopback, 0, COMM_OPEN_NONBLOCK, 0, "DNS Socket");
    if (dnsSocketFd >= 0)
        commSetSelect(dnsSocketFd, COMM_WANT_READ, idnsStandinRead, nullptr, 0);
}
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
void idnsStop(void)
{
    if (dnsSocketFd < 0)
        return;
    comm_close(dnsSocketFd);
    dnsSocketFd = -1;
}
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
void unlinkerClose(void) {}
void storeDirSyncAll(void) {}
void storeFsModulesDone(void) {}

// Services that take arguments.
void mimeInit(char *) {}
int storeDirWriteCleanLogs(int) { return 0; }
int ipcacheAddEntryFromHosts(const char *, const char *) { return 0; }
int fqdncacheAddEntryFromHosts(const char *, wordlist *) { return 0; }

// Periodic events of the first start.
void start_announce(void *) {}
void ipcache_purgelru(void *) {}
void fqdncache_purgelru(void *) {}

StatCounters statCounter;

