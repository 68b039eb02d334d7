// Winbind client (see wbclient.h). The daemon is found at a fixed socket in
// a fixed directory; both must belong to root or to us, so that no other
// local user can pose as the daemon and pass every logon.
#include "wbclient.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static_assert(sizeof(winbindRequest) == 1304, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth.pass) == 268, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth_crap.user) == 20, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth_crap.domain) == 276, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth_crap.lm_resp) == 532, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth_crap.lm_resp_len) == 788, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth_crap.nt_resp) == 790, "winbind request record");
static_assert(offsetof(winbindRequest, data.auth_crap.nt_resp_len) == 1046, "winbind request record");
static_assert(offsetof(winbindRequest, domain) == 1048, "winbind request record");
static_assert(sizeof(winbindResponse) == 1304, "winbind response record");
static_assert(offsetof(winbindResponse, data.auth.error_string) == 268, "winbind response record");

static const char WINBINDD_SOCKET_DIR[] = "/tmp/.winbindd";
static const char WINBINDD_SOCKET_NAME[] = "pipe";

// A reply whose extra data claims more than this is no reply of a daemon.
enum { WINBIND_MAX_EXTRA = 1 << 20 };

static int winbindFd = -1;
static pid_t winbindFdPid = 0;     // the process that opened winbindFd
static bool winbindFdUsed = false; // a reply has come over winbindFd

static void winbindClose(void)
{
    if (winbindFd >= 0)
        close(winbindFd);
    winbindFd = -1;
}

static bool winbindOwnedByUs(const struct stat &sb)
{
    return sb.st_uid == 0 || sb.st_uid == geteuid();
}

// Passwords go over this socket. The ownership checks above leave a window
// before connect() in which the entry could be replaced, so the process that
// listens must itself be root or us.
static bool winbindPeerTrusted(int fd)
{
    struct ucred peer;
    socklen_t len = sizeof(peer);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer))
        return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

static bool winbindOpen(void)
{
    struct stat sb;
    if (lstat(WINBINDD_SOCKET_DIR, &sb) != 0 || !S_ISDIR(sb.st_mode) || !winbindOwnedByUs(sb))
        return false;
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s/%s", WINBINDD_SOCKET_DIR, WINBINDD_SOCKET_NAME);
    if (lstat(sa.sun_path, &sb) != 0 || !S_ISSOCK(sb.st_mode) || !winbindOwnedByUs(sb))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || !winbindPeerTrusted(fd)) {
        close(fd);
        return false;
    }
    winbindFd = fd;
    winbindFdPid = getpid();
    winbindFdUsed = false;
    return true;
}

// A daemon that hung up shows as a readable socket before we have asked.
static bool winbindPeerClosed(void)
{
    struct pollfd p = {winbindFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

static bool winbindWrite(const winbindRequest &req)
{
    const unsigned char *bytes = (const unsigned char *)&req;
    size_t done = 0;
    while (done < sizeof(req)) {
        if (winbindFd >= 0 && winbindPeerClosed()) {
            winbindClose();
            done = 0; // the new connection gets the whole record
        }
        if (winbindFd < 0 && !winbindOpen())
            return false;
        ssize_t n = send(winbindFd, bytes + done, sizeof(req) - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && winbindFdUsed && (errno == EPIPE || errno == ECONNRESET)) {
            // Closed after the poll above looked: the same as closed before.
            winbindClose();
            done = 0;
            continue;
        }
        if (n <= 0) {
            winbindClose();
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

// Reads len bytes. On failure the socket is closed, and *hungUp tells
// whether the daemon closed it before sending a single byte.
static bool winbindRead(void *buf, size_t len, bool *hungUp = nullptr)
{
    unsigned char *p = (unsigned char *)buf;
    bool first = true;
    while (len > 0) {
        ssize_t n = read(winbindFd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (hungUp)
                *hungUp = first && (n == 0 || errno == ECONNRESET);
            winbindClose();
            return false;
        }
        first = false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

static const char *winbindDomainVariable(void)
{
    static bool read = false;
    static char domain[WINBIND_FIELD_LEN];
    if (!read) {
        const char *env = getenv("WINBINDD_DOMAIN");
        snprintf(domain, sizeof(domain), "%s", env ? env : "");
        read = true;
    }
    return domain;
}

winbindStatus winbindRequestResponse(int cmd, winbindRequest *request, winbindResponse *response,
                                     std::vector<unsigned char> *extra)
{
    winbindRequest emptyRequest;
    winbindResponse scratch;
    if (!request) {
        memset(&emptyRequest, 0, sizeof(emptyRequest));
        request = &emptyRequest;
    }
    if (!response)
        response = &scratch;
    memset(response, 0, sizeof(*response));
    if (extra)
        extra->clear();
    if (getenv("_NO_WINBINDD"))
        return WINBIND_FAILURE;

    request->length = sizeof(*request);
    request->cmd = (uint32_t)cmd;
    request->pid = (uint32_t)getpid();
    memcpy(request->domain, winbindDomainVariable(), sizeof(request->domain));

    // A forked copy must not share its parent's conversation.
    if (winbindFd >= 0 && winbindFdPid != getpid())
        winbindClose();
    // A daemon that closes connections between requests may do so just as
    // we write: a request that meets end of file on a connection that had
    // served before goes once more, on a new connection. The requests are
    // checks, so asking twice changes nothing.
    for (int attempt = 0;; ++attempt) {
        bool reused = winbindFd >= 0 && winbindFdUsed;
        if (!winbindWrite(*request))
            return WINBIND_UNREACHABLE;
        reused = reused && winbindFd >= 0 && winbindFdUsed;
        bool hungUp = false;
        if (winbindRead(response, sizeof(*response), &hungUp))
            break;
        if (!(hungUp && reused && attempt == 0))
            return WINBIND_UNREACHABLE;
    }
    winbindFdUsed = true;
    if (response->length > sizeof(*response)) {
        size_t more = response->length - sizeof(*response);
        if (more > WINBIND_MAX_EXTRA) {
            winbindClose();
            response->result = 0;
            return WINBIND_UNREACHABLE;
        }
        std::vector<unsigned char> data(more);
        if (!winbindRead(data.data(), more)) {
            response->result = 0;
            return WINBIND_UNREACHABLE;
        }
        if (extra)
            extra->swap(data);
    }
    return response->result == WINBINDD_OK ? WINBIND_SUCCESS : WINBIND_FAILURE;
}

bool winbindVersionOk(void)
{
    winbindResponse resp;
    winbindStatus status = WINBIND_UNREACHABLE;
    for (int i = 0; i < 10 && status != WINBIND_SUCCESS; ++i)
        status = winbindRequestResponse(WINBINDD_INTERFACE_VERSION, nullptr, &resp);
    return status == WINBIND_SUCCESS && resp.data.interface_version == WINBIND_INTERFACE_VERSION;
}

std::string winbindText(const char *field)
{
    std::string text(field, strnlen(field, WINBIND_FIELD_LEN));
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

bool winbindSetText(char *field, const char *text, size_t len)
{
    if (len >= WINBIND_FIELD_LEN || memchr(text, '\0', len))
        return false;
    memcpy(field, text, len);
    field[len] = '\0';
    return true;
}
