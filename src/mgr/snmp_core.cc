// The SNMP agent's core: the MIB tree and its GET and GETNEXT searches, the
// instance functions of its leaves, the sockets, and the decoding, access
// check and answering of one datagram. The values themselves come from the
// leaf handlers (snmp_agent.cc and the modules that own the counters).
//
// Not here: SET, traps, version 3, and any state kept between datagrams
// but the count of refusals not yet logged.
#include "snmp_core.h"

#include "acl.h"
#include "cache_cf.h"
#include "client_db.h"
#include "comm.h"
#include "debug.h"
#include "dns_internal.h"
#include "event.h"
#include "fd.h"
#include "fqdncache.h"
#include "globals.h"
#include "ipcache.h"
#include "snmp_agent.h"
#include "snmp_api.h"
#include "stat.h"
#include "tools.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// ---- The tree --------------------------------------------------------------

// Writes the instance suffix of the leaf's smallest instance greater than
// the leaf's name followed by suffix (n subidentifiers, any values; n = 0
// asks for the first instance) into instance (at most 4 subidentifiers).
// Returns its length, or -1 when there is none.
typedef int SnmpInstanceFn(const oid *suffix, int n, oid *instance);

#define SNMP_MIB_DEPTH (LEN_SNMP_MIB_BASE + 5)

struct snmpMibNode {
    oid name[SNMP_MIB_DEPTH]; // the full identifier
    int len;
    oid_ParseFn *parsefunction;        // leaves only
    SnmpInstanceFn *instancefunction;  // leaves only
    std::vector<snmpMibNode *> leaves; // children, ascending by last subidentifier
    snmpMibNode *parent;
};

static snmpMibNode *mib_tree_head = nullptr;

static int snmpInstanceScalar(const oid *suffix, int n, oid *instance);
static int snmpInstanceTime(const oid *suffix, int n, oid *instance);
static int snmpInstancePeer(const oid *suffix, int n, oid *instance);
static int snmpInstanceClient(const oid *suffix, int n, oid *instance);

// The MIB: each line adds `leaves` leaves numbered from 1 below the group
// (relative to E), with one handler and one instance function. Inner nodes
// come into being as the lines need them.
static const struct {
    oid group[4];
    int group_len;
    int leaves;
    oid_ParseFn *handler;
    SnmpInstanceFn *instance;
    // clang-format off
} snmpMibGroups[] = {
    {{1}, 1, 3, snmp_sysFn, snmpInstanceScalar},             // E.1 system
    {{2}, 1, 4, snmp_confFn, snmpInstanceScalar},            // E.2 configuration
    {{2, 5}, 2, 4, snmp_confFn, snmpInstanceScalar},         // E.2.5 storage
    {{3, 1}, 2, 11, snmp_prfSysFn, snmpInstanceScalar},      // E.3.1 process
    {{3, 2, 1}, 3, 15, snmp_prfProtoFn, snmpInstanceScalar}, // E.3.2.1 traffic
    {{3, 2, 2, 1}, 4, 10, snmp_prfProtoFn, snmpInstanceTime}, // E.3.2.2.1 medians
    {{4, 1}, 2, 8, snmp_netIpFn, snmpInstanceScalar},        // E.4.1 IP cache
    {{4, 2}, 2, 7, snmp_netFqdnFn, snmpInstanceScalar},      // E.4.2 reverse-name cache
    {{4, 3}, 2, 3, snmp_netDnsFn, snmpInstanceScalar},       // E.4.3 DNS client
    {{5, 1, 1}, 3, 13, snmp_meshPtblFn, snmpInstancePeer},   // E.5.1.1 neighbours
    {{5, 2, 1}, 3, 9, snmp_meshCtblFn, snmpInstanceClient},  // E.5.2.1 clients
};
// clang-format on

static snmpMibNode *snmpAddNode(snmpMibNode *parent, oid sub)
{
    snmpMibNode *n = new snmpMibNode();
    n->parent = parent;
    if (parent) {
        memcpy(n->name, parent->name, parent->len * sizeof(oid));
        n->len = parent->len;
        auto at = parent->leaves.begin();
        while (at != parent->leaves.end() && (*at)->name[(*at)->len - 1] < sub)
            ++at;
        parent->leaves.insert(at, n);
    }
    assert(n->len < SNMP_MIB_DEPTH);
    n->name[n->len++] = sub;
    return n;
}

static snmpMibNode *snmpChild(const snmpMibNode *node, oid sub)
{
    for (snmpMibNode *c : node->leaves)
        if (c->name[c->len - 1] == sub)
            return c;
    return nullptr;
}

// The node of name, made with the inner nodes above it when missing.
static snmpMibNode *snmpNodeAt(const oid *name, int len)
{
    assert(len >= 1 && name[0] == mib_tree_head->name[0]);
    snmpMibNode *node = mib_tree_head;
    for (int i = 1; i < len; ++i) {
        snmpMibNode *c = snmpChild(node, name[i]);
        node = c ? c : snmpAddNode(node, name[i]);
    }
    return node;
}

static void snmpBuildTree(void)
{
    static const oid base[] = {SNMP_MIB_BASE};
    mib_tree_head = snmpAddNode(nullptr, base[0]);
    for (const auto &g : snmpMibGroups) {
        oid name[SNMP_MIB_DEPTH];
        memcpy(name, base, sizeof(base));
        memcpy(name + LEN_SNMP_MIB_BASE, g.group, g.group_len * sizeof(oid));
        snmpMibNode *group = snmpNodeAt(name, LEN_SNMP_MIB_BASE + g.group_len);
        for (int i = 1; i <= g.leaves; ++i) {
            snmpMibNode *leaf = snmpAddNode(group, i);
            leaf->parsefunction = g.handler;
            leaf->instancefunction = g.instance;
        }
    }
}

oid_ParseFn *snmpTreeGet(const oid *name, int len)
{
    debug(49, 5, "snmpTreeGet: Called\n");
    if (!mib_tree_head || len < 1 || name[0] != mib_tree_head->name[0])
        return nullptr;
    const snmpMibNode *node = mib_tree_head;
    for (int i = 1; !node->parsefunction && i < len; ++i) {
        const snmpMibNode *c = snmpChild(node, name[i]);
        if (!c)
            break;
        node = c;
    }
    return node->parsefunction;
}

// The smallest instance below node strictly greater than name, where name
// agrees with node's name on all but its last subidentifier (or ends before
// it). Writes it to next and returns its length, or -1.
static int snmpNextBelow(const snmpMibNode *node, const oid *name, int len, oid *next, oid_ParseFn **fn)
{
    const int d = node->len;
    bool through = false; // name runs through this node
    if (len >= d) {
        if (name[d - 1] > node->name[d - 1])
            return -1;
        through = name[d - 1] == node->name[d - 1];
    }
    if (!through) {
        // Everything below node is greater: its first instance.
        name = node->name;
        len = d;
    }
    if (node->parsefunction) {
        oid instance[4];
        int n = node->instancefunction(name + d, len - d, instance);
        if (n < 0)
            return -1;
        memcpy(next, node->name, d * sizeof(oid));
        memcpy(next + d, instance, n * sizeof(oid));
        *fn = node->parsefunction;
        return d + n;
    }
    for (const snmpMibNode *c : node->leaves) {
        int n = snmpNextBelow(c, name, len, next, fn);
        if (n >= 0)
            return n;
    }
    return -1;
}

oid_ParseFn *snmpTreeNext(const oid *name, int len, oid *next, int *nextlen)
{
    debug(49, 5, "snmpTreeNext: Called\n");
    if (!mib_tree_head)
        return nullptr;
    oid_ParseFn *fn = nullptr;
    *nextlen = snmpNextBelow(mib_tree_head, name, len, next, &fn);
    if (*nextlen < 0)
        return nullptr;
    snmpOidDebug(6, next, *nextlen);
    return fn;
}

// ---- Instance functions ----------------------------------------------------

static int snmpInstanceScalar(const oid *, int n, oid *instance)
{
    // The one instance, .0, is greater only than the leaf's bare name.
    if (n > 0)
        return -1;
    instance[0] = 0;
    return 1;
}

static int snmpInstanceTime(const oid *suffix, int n, oid *instance)
{
    static const oid intervals[] = {1, 5, 60};
    for (oid t : intervals) {
        if (n == 0 || t > suffix[0]) {
            instance[0] = t;
            return 1;
        }
    }
    return -1;
}

// The smallest row address (host order) whose instance a.b.c.d is greater
// than suffix; above 0xffffffff when no address can be.
static uint64_t snmpAddressBound(const oid *suffix, int n)
{
    uint64_t prefix = 0;
    for (int i = 0; i < 4; ++i) {
        const int shift = 8 * (4 - i);
        if (i >= n)
            return prefix << shift; // every row below this prefix is longer: greater
        if (suffix[i] > 255)
            return (prefix + 1) << shift; // every row below this prefix is smaller
        prefix = prefix << 8 | suffix[i];
    }
    return prefix + 1;
}

static int snmpAddressInstance(struct in_addr addr, oid *instance)
{
    const uint32_t a = ntohl(addr.s_addr);
    for (int i = 0; i < 4; ++i)
        instance[i] = (a >> (24 - 8 * i)) & 0xff;
    return 4;
}

static int snmpInstancePeer(const oid *suffix, int n, oid *instance)
{
    const uint64_t bound = snmpAddressBound(suffix, n);
    struct in_addr addr;
    if (bound > 0xffffffffu || !snmpPeerRowFrom((uint32_t)bound, &addr))
        return -1;
    return snmpAddressInstance(addr, instance);
}

static int snmpInstanceClient(const oid *suffix, int n, oid *instance)
{
    const uint64_t bound = snmpAddressBound(suffix, n);
    if (bound > 0xffffffffu)
        return -1;
    struct in_addr below;
    below.s_addr = htonl((uint32_t)bound - 1);
    const struct in_addr *addr = clientdbNextAddress(bound ? &below : nullptr);
    if (!addr)
        return -1;
    return snmpAddressInstance(*addr, instance);
}

void snmpOidDebug(int level, const oid *name, int len)
{
    if (level > debugLevels[49])
        return;
    char buf[MAX_NAME_LEN * 11 + 1];
    size_t used = 0;
    buf[0] = '\0';
    for (int i = 0; i < len && used < sizeof(buf); ++i)
        used += snprintf(buf + used, sizeof(buf) - used, ".%u", (unsigned)name[i]);
    debug(49, level, "   oid = %s\n", buf);
}

// ---- Answering -------------------------------------------------------------

static void snmpReleaseList(snmp_varbind *list)
{
    while (list) {
        snmp_varbind *next = list->next;
        snmp_varbind_release(list);
        list = next;
    }
}

// The answer PDU to a GET or GETNEXT (GETBULK already made a GETNEXT).
static snmp_pdu_record *snmpAgentResponse(snmp_pdu_record *request)
{
    snmp_pdu_record *answer = snmp_pdu_create(SNMP_PDU_RESPONSE);
    answer->reqid = request->reqid;
    answer->errstat = SNMP_ERR_NOERROR;
    answer->errindex = 0;
    snmp_varbind **tail = &answer->variables;
    int index = 0;
    for (snmp_varbind *v = request->variables; v; v = v->next) {
        ++index;
        snmp_varbind *made = nullptr;
        oid_ParseFn *fn;
        if (request->command == SNMP_PDU_GET) {
            fn = snmpTreeGet(v->name, v->name_length);
            if (fn)
                made = fn(v, &answer->errstat);
        } else {
            oid next[MAX_NAME_LEN];
            int nextlen = 0;
            fn = snmpTreeNext(v->name, v->name_length, next, &nextlen);
            if (fn) {
                // Handlers only read the name: no need for a binding of its own.
                snmp_varbind at = {};
                at.name = next;
                at.name_length = nextlen;
                made = fn(&at, &answer->errstat);
            }
        }
        if (!fn) {
            debug(49, 5, "snmpAgentResponse: No such oid.\n");
            answer->errstat = SNMP_ERR_NOSUCHNAME;
        }
        if (answer->errstat != SNMP_ERR_NOERROR || !made) {
            // The manager gets its own bindings back, the failing one named.
            debug(49, 5, "snmpAgentResponse: error.\n");
            snmp_varbind_release(made);
            if (answer->errstat == SNMP_ERR_NOERROR)
                answer->errstat = SNMP_ERR_NOSUCHNAME;
            answer->errindex = index;
            snmpReleaseList(answer->variables);
            answer->variables = request->variables;
            request->variables = nullptr;
            return answer;
        }
        *tail = made;
        tail = &made->next;
    }
    return answer;
}

// Whether snmp_access lets the sender in with this community. A community
// holding a zero byte is nobody's: the ACL compares C strings, and would
// take "public\0anything" for "public".
static int snmpAccessAllowed(const struct sockaddr_in *from, const unsigned char *community, int len)
{
    if (memchr(community, '\0', len))
        return 0;
    aclCheck_t *checklist = aclChecklistNew(Config.snmp_access, nullptr, nullptr);
    checklist->client_addr = from->sin_addr;
    checklist->snmp_community = reinterpret_cast<const char *>(community);
    int allowed = aclCheckFast(Config.snmp_access, checklist);
    aclChecklistFree(checklist);
    return allowed;
}

// Encodes answer into out; a message that does not fit goes as a bare
// tooBig error. Returns the length, or 0.
static int snmpEncodeAnswer(const snmp_session *session, snmp_pdu_record *answer, unsigned char *out)
{
    int length = SNMP_REQUEST_SZ;
    if (snmp_build(session, answer, out, &length) == 0)
        return length;
    if (snmp_errno != SNMPERR_ASN_ENCODE)
        return 0;
    debug(49, 2, "snmpAgentAnswer: answer to reqid %d does not fit %d bytes: tooBig\n", answer->reqid, SNMP_REQUEST_SZ);
    snmpReleaseList(answer->variables);
    answer->variables = nullptr;
    answer->errstat = SNMP_ERR_TOOBIG;
    answer->errindex = 0;
    length = SNMP_REQUEST_SZ;
    return snmp_build(session, answer, out, &length) == 0 ? length : 0;
}

// Anybody can send datagrams, as fast as the network carries them.
static DebugLimit snmpFailedLog = {"failed SNMP agent queries", 0, 0, 0};

int snmpAgentAnswer(const unsigned char *in, int len, const struct sockaddr_in *from, unsigned char *out)
{
    snmp_session session = {};
    snmp_pdu_record *pdu = snmp_pdu_create(0);
    unsigned char *community = snmpLibParse(&session, pdu, in, len);
    int length = 0;
    // Versions other than 1 and 2c decode when they look alike, but their
    // managers expect rules of their own: they get nothing.
    if (community && (session.Version == SNMP_VERSION_1 || session.Version == SNMP_VERSION_2c) &&
        snmpAccessAllowed(from, community, session.community_len) && snmpPduToV1(pdu) == 0) {
        debug(49, 5, "snmpAgentParse: reqid=[%d]\n", pdu->reqid);
        snmp_pdu_record *answer = snmpAgentResponse(pdu);
        length = snmpEncodeAnswer(&session, answer, out);
        snmp_pdu_free(answer);
    } else {
        debugLimited(&snmpFailedLog, 49, 1, "Failed SNMP agent query from : %s.\n", inet_ntoa(from->sin_addr));
    }
    snmp_pdu_free(pdu);
    xrelease(community);
    return length;
}

// ---- Sockets ---------------------------------------------------------------

static int theInSnmpConnection = -1;
static int theOutSnmpConnection = -1;
static struct sockaddr_in theOutSNMPAddr;

// Datagrams taken per system call: what queued up since the last call is
// taken many at a time, and the bound per call leaves the rest of the loop
// its turn.
#define SNMP_READ_BATCH 16
#define SNMP_READ_ROUNDS (SNMP_READS_PER_CALL / SNMP_READ_BATCH)

// A flood of datagrams that are all refused would otherwise wake the loop
// once per datagram, and waking costs far more than refusing. Past this
// many refusals in a second, a call that answered nothing leaves the
// socket unread for a pause: the flood queues in the kernel meanwhile and
// the next call takes it in batches. A manager's request waits the pause
// at most; without a flood nothing waits.
#define SNMP_FLOOD_REFUSALS 100
#define SNMP_FLOOD_PAUSE 0.005 // seconds

// Whether fd is a socket the agent reads: the incoming one, and the
// outgoing one until a shutdown or reconfigure begins.
static bool snmpReading(int fd)
{
    return theInSnmpConnection >= 0 && fd >= 0 && (fd == theInSnmpConnection || fd == theOutSnmpConnection);
}

// The pause is over: the sockets resting (the reading ones without their
// handler) are read at once, as their handler would be, without waiting
// for the loop to come round; a flood still going on pauses them again.
static void snmpPauseOver(void *)
{
    for (int s : {theInSnmpConnection, theOutSnmpConnection}) {
        if (snmpReading(s) && !fd_table[s].read_handler)
            snmpHandleUdp(s, nullptr);
        if (theInSnmpConnection == theOutSnmpConnection)
            break;
    }
}

// Starts a pause, unless one runs already; it ends on the loop's clock.
static void snmpPause(void)
{
    if (!eventIsScheduled(snmpPauseOver, nullptr))
        eventAdd("snmpPauseOver", snmpPauseOver, nullptr, SNMP_FLOOD_PAUSE, 0);
}

static void snmpPauseCancel(void)
{
    if (eventIsScheduled(snmpPauseOver, nullptr))
        eventDelete(snmpPauseOver, nullptr);
}

// Counts refusals per second; true once this second saw a flood of them.
static bool snmpFloodOfRefusals(int refused)
{
    static time_t second = 0;
    static int count = 0;
    if (curtime != second) {
        second = curtime;
        count = 0;
    }
    count += refused;
    return count > SNMP_FLOOD_REFUSALS;
}

// Takes one batch from fd and answers it. Returns the count taken (-1 on
// an error, 0 when nothing was queued) and adds those left unanswered to
// *refused.
static int snmpReadBatch(int fd, int *refused)
{
    // Room for a terminating zero, though nothing reads past the length.
    static unsigned char bufs[SNMP_READ_BATCH][SNMP_REQUEST_SZ + 1];
    static unsigned char outbuf[SNMP_REQUEST_SZ];
    static struct sockaddr_in froms[SNMP_READ_BATCH];
    static struct iovec iovs[SNMP_READ_BATCH];
    static struct mmsghdr msgs[SNMP_READ_BATCH];
    for (int i = 0; i < SNMP_READ_BATCH; ++i) {
        iovs[i].iov_base = bufs[i];
        iovs[i].iov_len = SNMP_REQUEST_SZ;
        memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(froms[i]);
    }
    statCounter.syscalls.sock.recvfroms++;
    const int n = recvmmsg(fd, msgs, SNMP_READ_BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        if (commErrnoIsTransient(errno))
            return 0;
        debug(49, 1, "snmpHandleUdp: FD %d recvfrom: %s\n", fd, xerrnoText());
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // A datagram longer than the buffer arrives cut, as recvfrom would
        // leave it; an empty one is a request that does not decode.
        const int len = (int)msgs[i].msg_len;
        const struct sockaddr_in *from = &froms[i];
        bufs[i][len] = '\0';
        debug(49, 3, "snmpHandleUdp: FD %d: received %d bytes from %s.\n", fd, len, inet_ntoa(from->sin_addr));
        int outlen = snmpAgentAnswer(bufs[i], len, from, outbuf);
        if (outlen > 0)
            comm_udp_sendto(fd, from, sizeof(*from), outbuf, outlen);
        else
            ++*refused;
    }
    return n;
}

void snmpHandleUdp(int fd, void *)
{
    int taken = 0, refused = 0;
    for (int round = 0; round < SNMP_READ_ROUNDS; ++round) {
        const int n = snmpReadBatch(fd, &refused);
        if (n > 0)
            taken += n;
        if (n < SNMP_READ_BATCH)
            break;
    }
    const bool flood = snmpFloodOfRefusals(refused);
    if (flood && taken > 0 && refused == taken) {
        debug(49, 3, "snmpHandleUdp: FD %d: %d refused, a flood: reading pauses\n", fd, refused);
        snmpPause();
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, snmpHandleUdp, nullptr, 0);
}

void snmpConnectionOpen(void)
{
    debug(49, 5, "snmpConnectionOpen: Called\n");
    if (Config.snmp_port == 0)
        return;
    theInSnmpConnection = commUdpOpen("Cannot open snmp Port", Config.snmp_incoming_address, Config.snmp_port, false,
                                      -1, 49, "SNMP socket", "SNMP Port");
    if (theInSnmpConnection < 0)
        return;
    commSetSelect(theInSnmpConnection, COMM_WANT_READ, snmpHandleUdp, nullptr, 0);
    debug(1, 1, "Accepting SNMP messages on port %d, FD %d.\n", (int)fd_table[theInSnmpConnection].local_port,
          theInSnmpConnection);
    if (Config.snmp_outgoing_address.s_addr != addrNone.s_addr) {
        theOutSnmpConnection =
            commUdpOpen("Cannot open Outgoing SNMP Port", Config.snmp_outgoing_address, Config.snmp_port, false,
                        theInSnmpConnection, 49, "SNMP socket", "SNMP Port");
        if (theOutSnmpConnection < 0) {
            snmpCloseIncoming();
            return;
        }
        commSetSelect(theOutSnmpConnection, COMM_WANT_READ, snmpHandleUdp, nullptr, 0);
        debug(1, 1, "Outgoing SNMP messages on port %d, FD %d.\n", (int)fd_table[theOutSnmpConnection].local_port,
              theOutSnmpConnection);
        fd_describe(theOutSnmpConnection, "Outgoing SNMP socket");
        fd_describe(theInSnmpConnection, "Incoming SNMP socket");
    } else {
        theOutSnmpConnection = theInSnmpConnection;
    }
    memset(&theOutSNMPAddr, 0, sizeof(theOutSNMPAddr));
    socklen_t len = sizeof(theOutSNMPAddr);
    if (getsockname(theOutSnmpConnection, reinterpret_cast<struct sockaddr *>(&theOutSNMPAddr), &len) < 0)
        debug(51, 0, "theOutSnmpConnection FD %d: getsockname: %s\n", theOutSnmpConnection, xerrnoText());
}

void snmpCloseIncoming(void)
{
    if (theInSnmpConnection < 0)
        return;
    if (theInSnmpConnection != theOutSnmpConnection)
        commUdpClose(theInSnmpConnection, 49, "SNMP socket");
    theInSnmpConnection = -1;
    snmpPauseCancel();
    // Answers being sent may still leave; no new request comes in.
    if (theOutSnmpConnection >= 0)
        commSetSelect(theOutSnmpConnection, COMM_WANT_READ, nullptr, nullptr, 0);
}

void snmpCloseSockets(void)
{
    snmpCloseIncoming();
    if (theOutSnmpConnection < 0)
        return;
    commUdpClose(theOutSnmpConnection, 49, "SNMP socket");
    theOutSnmpConnection = -1;
}

// ---- Start-up --------------------------------------------------------------

// The library's texts end in a newline of their own; the debug line adds
// its own, so one is dropped here rather than leaving blank lines.
static void snmpLibLog(int level, const char *message)
{
    size_t n = strlen(message);
    if (n && message[n - 1] == '\n')
        --n;
    debug(49, level, "%.*s\n", (int)n, message);
}

void snmpInit(void)
{
    debug(49, 5, "snmpInit: Called.\n");
    snmplib_debug_hook(snmpLibLog);
    // Every malformed datagram makes the library explain itself: at a level
    // not written that must not cost a formatting.
    snmplib_debug_level(&debugLevels[49]);
    if (mib_tree_head)
        return;
    debug(49, 5, "snmpInit: Building SNMP mib tree structure\n");
    snmpBuildTree();
    debug(49, 9, "snmpInit: Completed SNMP mib tree structure\n");
}
