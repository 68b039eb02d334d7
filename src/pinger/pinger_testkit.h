// Test support for the pinger: starting it as the server does (ipcCreate
// over a datagram socket pair), talking records with it, and watching the
// ICMP packets it puts on the loopback interface.
#ifndef QUARN_PINGER_TESTKIT_H
#define QUARN_PINGER_TESTKIT_H

#include "comm_testkit.h"
#include "ipc.h"
#include "pinger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

namespace pingertest {

using namespace commtest;

inline std::string buildPath(const char *rel)
{
    const char *b = getenv("QUARN_BUILD_DIR");
    return std::string(b ? b : ".") + rel;
}

inline long long nowMsec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Exit status of pid (128 + signal when killed), or -1 when it is still
// running after ms milliseconds.
inline int waitExitWithin(pid_t pid, int ms)
{
    long long end = nowMsec() + ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || nowMsec() > end)
            return -1;
        usleep(10000);
    }
}

// RFC 1071 sum; 0 over a packet whose checksum field is right.
inline uint16_t inetSum(const unsigned char *p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    if (len & 1)
        sum += (uint32_t)p[len - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

inline struct in_addr addr(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// A request datagram: the fixed part, psize as given, and payload bytes.
inline std::string requestBytes(const char *to, int opcode, int psize, const std::string &payload)
{
    pingerRequest r;
    memset(&r, 0, offsetof(pingerRequest, payload));
    r.to = addr(to);
    r.opcode = (unsigned char)opcode;
    r.psize = psize;
    std::string bytes(reinterpret_cast<const char *>(&r), offsetof(pingerRequest, payload));
    return bytes + payload;
}

inline std::string requestBytes(const char *to, int opcode, const std::string &payload)
{
    return requestBytes(to, opcode, (int)payload.size(), payload);
}

// A pinger started through ipcCreate, as the server starts it.
struct Pinger {
    pid_t pid = -1;
    int fd = -1;

    // False when ipcCreate failed.
    bool start(const std::string &path = buildPath("/src/pinger/pinger"))
    {
        const char *args[] = {"(pinger)", nullptr};
        int rfd = -1, wfd = -1;
        pid = ipcCreate(IPC_UDP_PAIR, path.c_str(), args, "Pinger Socket", &rfd, &wfd);
        fd = rfd;
        return pid > 0 && rfd >= 0 && rfd == wfd;
    }

    int ident() const { return pid & 0xffff; }

    bool send(const std::string &datagram)
    {
        return ::send(fd, datagram.data(), datagram.size(), 0) == (ssize_t)datagram.size();
    }

    // The next datagram from the pinger within ms: its length (0 for a
    // keep-alive) with its bytes in *out, or -1 when none came.
    int receive(int ms, std::string *out = nullptr)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return -1;
        char buf[sizeof(pingerReply) + 64];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n >= 0 && out)
            out->assign(buf, n);
        return (int)n;
    }

    // The next reply record within ms, keep-alives skipped.
    bool nextReply(pingerReply *r, int ms = 3000)
    {
        long long end = nowMsec() + ms;
        for (;;) {
            int left = (int)(end - nowMsec());
            std::string d;
            int n = receive(left > 0 ? left : 0, &d);
            if (n < 0)
                return false;
            if (n == 0)
                continue;
            memset(r, 0, sizeof(*r));
            memcpy(r, d.data(), std::min(d.size(), sizeof(*r)));
            return true;
        }
    }

    // Closes the server's end and makes sure the child is gone.
    void stop()
    {
        if (fd >= 0)
            comm_close(fd);
        fd = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitExitWithin(pid, 5000);
        }
        pid = -1;
    }

    ~Pinger() { stop(); }
};

// One IPv4 packet seen on the loopback interface.
struct Packet {
    std::string ip; // the first bytes of the packet
    int length;     // its full length

    int ipHeaderLength() const { return (ip[0] & 0x0f) * 4; }
    const unsigned char *icmp() const { return reinterpret_cast<const unsigned char *>(ip.data()) + ipHeaderLength(); }
    int icmpLength() const { return length - ipHeaderLength(); }
    int icmpType() const { return icmp()[0]; }
    int icmpId() const { return icmp()[4] << 8 | icmp()[5]; }
};

// Every ICMP packet on lo from the moment it is opened.
struct IcmpCapture {
    int fd = -1;

    bool open()
    {
        fd = socket(AF_PACKET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        // The kernel keeps only ICMP: other tests share the interface.
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, 0xffff),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        struct sock_fprog prog = {sizeof(code) / sizeof(code[0]), code};
        int big = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) < 0)
            return false;
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_IP);
        sll.sll_ifindex = (int)if_nametoindex("lo");
        return bind(fd, (struct sockaddr *)&sll, sizeof(sll)) == 0;
    }

    // What was sent so far, waiting ms for stragglers. Bound to one
    // protocol, the socket sees each loopback packet once, as it arrives.
    std::vector<Packet> drain(int ms = 200)
    {
        std::vector<Packet> out;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, ms) == 1) {
            unsigned char buf[512];
            ssize_t n = recv(fd, buf, sizeof(buf), MSG_TRUNC);
            if (n < 0)
                break;
            if (n < 28)
                continue;
            // Filled in place: GCC 12 with link-time optimization mistakes a
            // string built inside the braces for an overread.
            Packet &pk = out.emplace_back();
            pk.ip.assign((const char *)buf, std::min<size_t>(n, sizeof(buf)));
            pk.length = (int)n;
        }
        return out;
    }

    // Echo requests carrying identifier id among what was sent so far.
    std::vector<Packet> echoesOf(int id, int ms = 200)
    {
        std::vector<Packet> out;
        for (const Packet &p : drain(ms))
            if (p.icmpType() == 8 && p.icmpId() == id)
                out.push_back(p);
        return out;
    }

    ~IcmpCapture()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace pingertest

#endif
