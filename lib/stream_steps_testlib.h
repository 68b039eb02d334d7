// Test support for a peer that sends its bytes in pieces to a reader in
// this same process over loopback TCP: the next piece
// goes only once the reader has read every byte sent before it, so each
// piece comes to a read of its own however slow the machine. Sleeping
// between pieces does not do that: on a busy machine the reader may not
// run until all of them have arrived, and the test then tests nothing.
#ifndef QUARN_STREAM_STEPS_TESTLIB_H
#define QUARN_STREAM_STEPS_TESTLIB_H

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace streamsteps {

// The descriptor of this process at the other end of the connected socket
// fd; -1 when the other end is not in this process.
inline int localPeerOf(int fd)
{
    struct sockaddr_storage mine = {}, theirs = {};
    socklen_t mine_len = sizeof(mine), theirs_len = sizeof(theirs);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mine_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &theirs_len) != 0)
        return -1;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (struct dirent *e = readdir(dir)) {
        const int d = atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || d == fd || d == dirfd(dir))
            continue;
        struct sockaddr_storage a = {}, b = {};
        socklen_t a_len = sizeof(a), b_len = sizeof(b);
        if (getsockname(d, reinterpret_cast<sockaddr *>(&a), &a_len) == 0 && a_len == theirs_len &&
            memcmp(&a, &theirs, a_len) == 0 && getpeername(d, reinterpret_cast<sockaddr *>(&b), &b_len) == 0 &&
            b_len == mine_len && memcmp(&b, &mine, b_len) == 0) {
            found = d;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether receiver is still the other end of sender: a reader that
// closed its socket may have had the number reused meanwhile.
inline bool stillPeers(int sender, int receiver)
{
    struct sockaddr_storage mine = {}, theirs = {};
    socklen_t mine_len = sizeof(mine), theirs_len = sizeof(theirs);
    return getsockname(sender, reinterpret_cast<sockaddr *>(&mine), &mine_len) == 0 &&
           getpeername(receiver, reinterpret_cast<sockaddr *>(&theirs), &theirs_len) == 0 && mine_len == theirs_len &&
           memcmp(&mine, &theirs, mine_len) == 0;
}

// Whether everything written on sender has reached receiver and been read
// there: nothing is left unacknowledged on the sending side, and then
// nothing waits in the receiving one.
inline bool allTaken(int sender, int receiver)
{
    int unsent = 0, unread = 0;
    if (ioctl(sender, SIOCOUTQ, &unsent) != 0 || unsent != 0)
        return false;
    return ioctl(receiver, FIONREAD, &unread) == 0 && unread == 0;
}

// Waits until allTaken. False when the reader closed its end first, or
// when limit seconds pass (a reader that stopped reading: the test should
// fail, not hang).
inline bool waitAllTaken(int sender, int receiver, double limit = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    for (;;) {
        struct pollfd p = {sender, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 || !stillPeers(sender, receiver))
            return false;
        if (allTaken(sender, receiver))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Writes the pieces on fd one after the other, each once the reader in
// this process has read all before it. False when that reader cannot be
// found, closes its end (a reader may rightly stop at a fault in what it
// read), stops reading, or a write fails.
inline bool writeInSteps(int fd, const std::vector<std::string> &pieces)
{
    const int receiver = localPeerOf(fd);
    if (receiver < 0)
        return false;
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0 && !waitAllTaken(fd, receiver))
            return false;
        size_t off = 0;
        while (off < pieces[i].size()) {
            ssize_t n = send(fd, pieces[i].data() + off, pieces[i].size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
    }
    return true;
}

} // namespace streamsteps

#endif
