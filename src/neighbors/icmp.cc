// The server's end of the pinger link: starts the pinger over a datagram
// socket pair, sends it echo requests, and hands its replies to the network
// database. A broken link stops quietly; measurements stop with it.
#include "icmp.h"

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "ipc.h"
#include "net_db.h"
#include "pinger_records.h"
#include "stat_counters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

static int icmp_sock = -1;
static int icmpRecvFailures = 0;

static void icmpRecv(int fd, void *data);

int icmpPingerFd(void)
{
    return icmp_sock;
}

void icmpPingerAdopt(int fd)
{
    icmp_sock = fd;
    icmpRecvFailures = 0;
    fd_describe(fd, "pinger");
    commSetSelect(fd, COMM_WANT_READ, icmpRecv, nullptr, 0);
    commSetTimeout(fd, -1, nullptr, nullptr);
    debug(37, 1, "Pinger socket opened on FD %d\n", fd);
}

void icmpPingerStart(void)
{
    if (icmp_sock >= 0)
        return;
    if (!Config.pinger_program || !*Config.pinger_program)
        return;
    // A program that cannot run would leave a link to a child that exited
    // at once: every echo would go into a socket nobody reads.
    if (access(Config.pinger_program, X_OK) != 0) {
        debug(50, 1, "icmpPingerStart: %s: %s\n", Config.pinger_program, strerror(errno));
        return;
    }
    const char *args[] = {"(pinger)", nullptr};
    int rfd = -1, wfd = -1;
    if (ipcCreate(IPC_UDP_PAIR, Config.pinger_program, args, "Pinger Socket", &rfd, &wfd) < 0)
        return;
    assert(rfd == wfd);
    icmpPingerAdopt(rfd);
}

void icmpPingerStop(void)
{
    if (icmp_sock < 0)
        return;
    debug(37, 1, "Closing Pinger socket on FD %d\n", icmp_sock);
    comm_close(icmp_sock);
    icmp_sock = -1;
}

static void icmpSend(const pingerRequest *pkt, int len)
{
    if (icmp_sock < 0)
        return;
    debug(37, 2, "icmpSend: to %s, opcode %d, len %d\n", inet_ntoa(pkt->to), static_cast<int>(pkt->opcode), pkt->psize);
    ssize_t x = send(icmp_sock, pkt, len, 0);
    if (x < 0) {
        const int err = errno;
        debug(50, 1, "icmpSend: send: %s\n", strerror(err));
        if (err == ECONNREFUSED || err == EPIPE)
            icmpPingerStop();
    } else if (x != len) {
        debug(37, 0, "icmpSend: Wrote %d of %d bytes\n", static_cast<int>(x), len);
    }
}

void icmpDomainPing(struct in_addr to, const char *domain)
{
    debug(37, 3, "icmpDomainPing: '%s'\n", domain);
    pingerRequest pkt;
    memset(&pkt, 0, offsetof(pingerRequest, payload));
    pkt.to = to;
    pkt.opcode = PINGER_OP_DOMAIN;
    size_t len = strlen(domain);
    // Host names are far shorter; a longer one is cut, never overruns.
    if (len > static_cast<size_t>(PINGER_PAYLOAD_SZ))
        len = PINGER_PAYLOAD_SZ;
    pkt.psize = static_cast<int>(len);
    memcpy(pkt.payload, domain, len);
    icmpSend(&pkt, static_cast<int>(offsetof(pingerRequest, payload) + len));
}

static void icmpRecv(int fd, void *)
{
    commSetSelect(fd, COMM_WANT_READ, icmpRecv, nullptr, 0);
    pingerReply preply;
    memset(&preply, 0, sizeof(preply));
    statCounter.syscalls.sock.recvfroms++;
    ssize_t n = recv(fd, &preply, sizeof(preply), 0);
    if (n < 0) {
        const int err = errno;
        if (commErrnoIsTransient(err))
            return;
        debug(50, 1, "icmpRecv: recv: %s\n", strerror(err));
        if (err == ECONNREFUSED || ++icmpRecvFailures >= 10)
            icmpPingerStop();
        return;
    }
    icmpRecvFailures = 0;
    if (n == 0)
        return;
    switch (preply.opcode) {
    case PINGER_OP_ECHO:
        break;
    case PINGER_OP_DOMAIN:
        netdbHandlePingReply(preply.from, preply.hops, preply.rtt);
        break;
    default:
        debug(37, 1, "icmpRecv: Bad opcode: %d\n", static_cast<int>(preply.opcode));
        break;
    }
}
