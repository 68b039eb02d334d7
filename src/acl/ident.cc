// The ident client: one TCP connection to port 113 of the client's machine
// per client connection being asked about, the query "client-port,
// proxy-port", and the user name out of a USERID answer. Every other
// outcome (refused, silent, ERROR, closed) answers no name.
#include "ident.h"

#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

unsigned short identServicePort = 113;

struct IdentClient {
    IDCB *callback;
    CbDataRef<> data;
};

// One lookup in progress; callback data of its own dynamic type.
struct IdentStateData {
    std::string key;
    int fd = -1;
    struct sockaddr_in me = {};
    struct sockaddr_in peer_addr = {};
    std::vector<IdentClient> clients; // in the order they asked
};

CBDATA_TYPE(IdentStateData);

// Pending lookups by "local:port,peer:port".
static std::unordered_map<std::string, IdentStateData *> *ident_table = nullptr;

void identLookupTableInit(void)
{
    if (!ident_table)
        ident_table = new std::unordered_map<std::string, IdentStateData *>;
    if (!CBDATA_IdentStateData)
        CBDATA_INIT_TYPE_CXX(IdentStateData);
}

// Answers every client still listed; the list is empty afterwards. A client
// may start another lookup from its callback: the list is taken first.
static void identCallback(IdentStateData *state, const char *result)
{
    if (result && *result == '\0')
        result = nullptr;
    std::vector<IdentClient> clients = std::move(state->clients);
    state->clients.clear();
    for (IdentClient &c : clients) {
        if (c.data.valid())
            c.callback(result, c.data.get());
        c.data.reset();
    }
}

static void identClose(int, void *data)
{
    IdentStateData *state = cbdataCast<IdentStateData>(data);
    identCallback(state, nullptr);
    auto it = ident_table->find(state->key);
    if (it != ident_table->end() && it->second == state)
        ident_table->erase(it);
    cbdataFree(state);
}

static void identTimeout(int fd, void *data)
{
    IdentStateData *state = cbdataCast<IdentStateData>(data);
    debug(30, 3, "identTimeout: FD %d, %s\n", fd, inet_ntoa(state->peer_addr.sin_addr));
    comm_close(fd);
}

// The user is the text after the last ':' of a USERID answer, without the
// blanks in front of it. One read decides: an answer split over segments
// is judged on its first.
static void identReadReply(int fd, void *data)
{
    IdentStateData *state = cbdataCast<IdentStateData>(data);
    char buf[1024];
    const ssize_t len = read(fd, buf, sizeof(buf) - 1);
    if (len > 0) {
        fd_count_bytes(fd, static_cast<int>(len), FD_READ);
        buf[len] = '\0';
        buf[strcspn(buf, "\r")] = '\0';
        buf[strcspn(buf, "\n")] = '\0';
        if (debugLevels[30] >= 5) {
            char shown[sizeof(buf) * 3];
            debug(30, 5, "identReadReply: FD %d: Read '%s'\n", fd,
                  debugEscapeText(buf, sizeof(buf), shown, sizeof(shown)));
        }
        if (strstr(buf, "USERID")) {
            if (char *colon = strrchr(buf, ':')) {
                char *name = colon + 1;
                name += strspn(name, " \t");
                identCallback(state, name);
            }
        }
    } else if (len < 0 && commErrnoIsTransient(errno)) {
        commSetSelect(fd, COMM_WANT_READ, identReadReply, state, 0);
        return;
    }
    comm_close(fd);
}

static void identConnectDone(int fd, int status, void *data)
{
    IdentStateData *state = cbdataCast<IdentStateData>(data);
    bool wanted = false;
    for (const IdentClient &c : state->clients)
        wanted = wanted || c.data.valid();
    if (status != COMM_SUCCESS || !wanted) {
        comm_close(fd);
        return;
    }
    char query[64];
    snprintf(query, sizeof(query), "%d, %d\r\n", ntohs(state->peer_addr.sin_port), ntohs(state->me.sin_port));
    comm_write(fd, xstrdup(query), strlen(query), nullptr, nullptr, xrelease);
    commSetSelect(fd, COMM_WANT_READ, identReadReply, state, 0);
    commSetTimeout(fd, Config.ident_timeout, identTimeout, state);
}

void identLookupStart(struct sockaddr_in *me, struct sockaddr_in *peer, IDCB *callback, void *data)
{
    identLookupTableInit();
    char local[32], remote[32];
    snprintf(local, sizeof(local), "%s:%d", inet_ntoa(me->sin_addr), ntohs(me->sin_port));
    snprintf(remote, sizeof(remote), "%s:%d", inet_ntoa(peer->sin_addr), ntohs(peer->sin_port));
    std::string key = std::string(local) + "," + remote;
    auto it = ident_table->find(key);
    if (it != ident_table->end()) {
        it->second->clients.push_back(IdentClient{callback, CbDataRef<>(data)});
        return;
    }
    const int fd = comm_open(SOCK_STREAM, 0, me->sin_addr, 0, COMM_OPEN_NONBLOCK, 0, "ident");
    if (fd < 0) {
        callback(nullptr, data);
        return;
    }
    IdentStateData *state = cbdataNew<IdentStateData>(CBDATA_IdentStateData);
    state->key = key;
    state->fd = fd;
    state->me = *me;
    state->peer_addr = *peer;
    state->clients.push_back(IdentClient{callback, CbDataRef<>(data)});
    (*ident_table)[key] = state;
    comm_add_close_handler(fd, identClose, state);
    commSetTimeout(fd, Config.ident_timeout, identTimeout, state);
    commConnectStart(fd, inet_ntoa(peer->sin_addr), identServicePort, identConnectDone, state);
}
