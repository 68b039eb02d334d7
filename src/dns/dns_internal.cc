// The server's own DNS client: owns the DNS socket, the name-server list,
// the table of pending queries (shared by concurrent lookups of one name)
// and the retransmission list walked once a second by "idnsCheckQueue".
#include "dns_internal.h"

#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "hash.h"
#include "mem.h"
#include "safe_inet_addr.h"
#include "stat_counters.h"
#include "lists.h"
#include "snmp_mib.h"
#include "snmp_pdu.h"
#include "tools.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>

#define IDNS_MAX_TRIES 3 // SERVFAIL answers before the failure is delivered
#define IDNS_QUERY_BUF 512
#define IDNS_RECV_BUF 16384
#define IDNS_READS_PER_CALL 15
#define IDNS_RCODE_ROWS 6
#define IDNS_TIMEOUT_RCODE 16
static const char *const IDNS_RESOLV_CONF = "/etc/resolv.conf";

int dnsKeyCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

struct idns_query {
    hash_link hash;           // key = query.name; NULL while not in the pending table
    rfc1035_question_t query; // the question as sent
    char buf[IDNS_QUERY_BUF]; // the packed query
    size_t sz;
    unsigned short id;
    int nsends;     // datagrams sent so far
    double start_t; // start of the current try (loop_dtime)
    double sent_t;  // latest send (loop_dtime)
    dlink_node lru; // on lru_list while waiting for a reply
    IdnsCallback *callback;
    void *callback_data; // locked until the callback
    int attempt;         // SERVFAIL answers so far
    const char *error;   // codec text of the last failed answer (static)
    int rcode;           // RCODE of the last failed answer, 0 when none
    idns_query *queue;   // further requesters of the same question
};

struct idns_server {
    struct sockaddr_in S;
    int nqueries;
    int nreplies;
};

static int dnsSocketFd = -1; // -1 while closed
static idns_server *nameservers = nullptr;
static int nns = 0;
static int nns_alloc = 0;
static dlink_chain lru_list; // newest send at the head
static hash_table_t *idns_lookup_hash = nullptr;
static int idns_initialized = 0;
static int event_queued = 0;
static int RcodeMatrix[IDNS_RCODE_ROWS][IDNS_MAX_TRIES];
static time_t last_warning = 0;
static char rbuf[IDNS_RECV_BUF];

static void idnsSendQuery(idns_query *q);
static void idnsRead(int fd, void *data);
static void idnsCheckQueue(void *unused);

void idnsAddNameserver(const char *text)
{
    struct in_addr A;
    if (!strict_inet_addr(text, &A)) {
        debug(78, 0, "WARNING: rejecting '%s' as a name server, because it is not a numeric IP address\n", text);
        return;
    }
    if (A.s_addr == 0) {
        debug(78, 0, "WARNING: Quarn does not accept 0.0.0.0 in DNS server specifications.\n");
        A.s_addr = htonl(INADDR_LOOPBACK);
        debug(78, 0, "Will be using 127.0.0.1 instead, assuming you meant that DNS is running on the same machine\n");
    }
    if (nns == nns_alloc) {
        int oldalloc = nns_alloc;
        nns_alloc = nns_alloc ? nns_alloc * 2 : 2;
        nameservers = (idns_server *)xrealloc(nameservers, nns_alloc * sizeof(*nameservers));
        memset(nameservers + oldalloc, 0, (nns_alloc - oldalloc) * sizeof(*nameservers));
    }
    assert(nns < nns_alloc);
    idns_server *ns = &nameservers[nns];
    memset(ns, 0, sizeof(*ns));
    ns->S.sin_family = AF_INET;
    ns->S.sin_port = htons(53);
    ns->S.sin_addr = A;
    debug(78, 3, "idnsAddNameserver: Added nameserver #%d: %s\n", nns, inet_ntoa(A));
    nns++;
}

static void idnsParseNameservers(void)
{
    for (wordlist *w = Config.dns_nameservers; w; w = w->next) {
        debug(78, 1, "Adding nameserver %s from quarn.conf\n", w->key);
        idnsAddNameserver(w->key);
    }
}

static void idnsParseResolvConf(void)
{
    FILE *fp = fopen(IDNS_RESOLV_CONF, "r");
    if (!fp) {
        debug(78, 1, "%s: %s\n", IDNS_RESOLV_CONF, xerrnoText());
        return;
    }
    char buf[512];
    while (fgets(buf, sizeof(buf), fp)) {
        char *save = nullptr;
        char *t = strtok_r(buf, " \t\n\r", &save);
        if (!t || strcasecmp(t, "nameserver"))
            continue;
        t = strtok_r(nullptr, " \t\n\r", &save);
        if (!t)
            continue;
        debug(78, 1, "Adding nameserver %s from %s\n", t, IDNS_RESOLV_CONF);
        idnsAddNameserver(t);
    }
    fclose(fp);
}

static void idnsStats(Packer *p)
{
    packerAppendf(p, "Internal DNS Statistics:\n");
    packerAppendf(p, "\nThe Queue:\n");
    packerAppendf(p, "                       DELAY SINCE\n");
    packerAppendf(p, "  ID   SIZE SENDS FIRST SEND LAST SEND\n");
    packerAppendf(p, "------ ---- ----- ---------- ---------\n");
    for (dlink_node *n = lru_list.head; n; n = n->next) {
        idns_query *q = (idns_query *)n->data;
        packerAppendf(p, "%#06x %4d %5d %10.3f %9.3f\n", (int)q->id, (int)q->sz, q->nsends, loop_dtime - q->start_t,
                      loop_dtime - q->sent_t);
    }
    packerAppendf(p, "\nNameservers:\n");
    packerAppendf(p, "IP ADDRESS      # QUERIES # REPLIES\n");
    packerAppendf(p, "--------------- --------- ---------\n");
    for (int i = 0; i < nns; ++i) {
        packerAppendf(p, "%-15s %9d %9d\n", inet_ntoa(nameservers[i].S.sin_addr), nameservers[i].nqueries,
                      nameservers[i].nreplies);
    }
    packerAppendf(p, "\nRcode Matrix:\n");
    packerAppendf(p, "RCODE");
    for (int i = 0; i < IDNS_MAX_TRIES; ++i)
        packerAppendf(p, " ATTEMPT%d", i + 1);
    for (int j = 0; j < IDNS_RCODE_ROWS; ++j) {
        packerAppendf(p, "\n%5d", j);
        for (int i = 0; i < IDNS_MAX_TRIES; ++i)
            packerAppendf(p, " %8d", RcodeMatrix[j][i]);
    }
    packerAppendf(p, "\n");
}

static void idnsTickleQueue(void)
{
    if (event_queued)
        return;
    if (lru_list.tail == nullptr)
        return;
    eventAdd("idnsCheckQueue", idnsCheckQueue, nullptr, 1.0, 1);
    event_queued = 1;
}

// Calls the requester and every joiner, each only while its data is valid,
// then takes the query out of the pending table. Requesters that join from
// inside a callback are called in the same delivery.
static void idnsCallback(idns_query *q, rfc1035_record_t *answers, int n, const char *error)
{
    IdnsCallback *callback = q->callback;
    void *cbdata = q->callback_data;
    q->callback = nullptr;
    q->callback_data = nullptr;
    if (cbdataValid(cbdata))
        callback(cbdata, answers, n, error);
    cbdataUnlock(cbdata);
    while (idns_query *w = q->queue) {
        q->queue = w->queue;
        cbdata = w->callback_data;
        if (cbdataValid(cbdata))
            w->callback(cbdata, answers, n, error);
        cbdataUnlock(cbdata);
        memTypeFree(w, MEM_IDNS_QUERY);
    }
    if (q->hash.key) {
        hash_remove_link(idns_lookup_hash, &q->hash);
        q->hash.key = nullptr;
    }
}

// Delivers the failure of a query that is off the retransmission list and
// frees it.
static void idnsFailQuery(idns_query *q, int n, const char *error)
{
    idnsCallback(q, nullptr, n, error);
    memTypeFree(q, MEM_IDNS_QUERY);
}

static void idnsSendQuery(idns_query *q)
{
    if (dnsSocketFd < 0) {
        debug(78, 1, "idnsSendQuery: Can't send query, no DNS socket!\n");
        // The requesters rely on exactly one callback: without a socket there
        // is no reply to wait for, so the lookup fails now.
        if (q->rcode)
            idnsFailQuery(q, -q->rcode, q->error);
        else
            idnsFailQuery(q, -IDNS_TIMEOUT_RCODE, "Can't send query, no DNS socket");
        return;
    }
    assert(nns > 0);
    assert(q->lru.next == nullptr);
    assert(q->lru.prev == nullptr);
    int ns;
    do {
        ns = q->nsends % nns;
        int x = comm_udp_sendto(dnsSocketFd, &nameservers[ns].S, sizeof(nameservers[ns].S), q->buf, (int)q->sz);
        q->nsends++;
        q->sent_t = loop_dtime;
        if (x >= 0) {
            fd_count_bytes(dnsSocketFd, x, FD_WRITE);
            commSetSelect(dnsSocketFd, COMM_WANT_READ, idnsRead, nullptr, 0);
            break;
        }
        debug(50, 1, "idnsSendQuery: FD %d: sendto: %s\n", dnsSocketFd, xerrnoText());
    } while (q->nsends % nns != 0);
    nameservers[ns].nqueries++;
    dlinkPushHead(q, &q->lru, &lru_list);
    idnsTickleQueue();
}

static int idnsFromKnownNameserver(const struct sockaddr_in *from)
{
    for (int i = 0; i < nns; ++i) {
        if (nameservers[i].S.sin_addr.s_addr != from->sin_addr.s_addr)
            continue;
        if (nameservers[i].S.sin_port != from->sin_port)
            continue;
        return i;
    }
    return -1;
}

static idns_query *idnsFindQuery(unsigned short id)
{
    for (dlink_node *n = lru_list.head; n; n = n->next) {
        idns_query *q = (idns_query *)n->data;
        if (q->id == id)
            return q;
    }
    return nullptr;
}

static unsigned short idnsRandomId(void)
{
    // Forged replies must guess the id: it comes from the kernel's
    // cryptographic generator, never from random().
    unsigned short id;
    for (;;) {
        ssize_t r = getrandom(&id, sizeof(id), 0);
        if (r == (ssize_t)sizeof(id))
            return id;
        if (r < 0 && errno != EINTR) {
            debug(78, 0, "idnsQueryID: getrandom: %s\n", xerrnoText());
            fatalExit("idnsQueryID: no random source");
        }
    }
}

// An id that no query on the retransmission list uses, other than avoid
// (the id a query is giving up on a SERVFAIL retry).
static unsigned short idnsQueryID(int avoid)
{
    unsigned short id = idnsRandomId();
    unsigned short first = id;
    while (idnsFindQuery(id) || id == avoid) {
        id++;
        if (id == first) {
            debug(78, 1, "idnsQueryID: Warning, too many pending DNS requests\n");
            break;
        }
    }
    return id;
}

int dnsNameHasControl(const char *name)
{
    for (const unsigned char *p = (const unsigned char *)name; *p; ++p) {
        if (*p < 0x20 || *p == 0x7f)
            return 1;
    }
    return 0;
}

const char *dnsNameForLog(const char *name, char *buf, size_t size)
{
    return debugEscapeText(name, strlen(name), buf, size);
}

static void idnsGrokReply(const char *buf, size_t sz)
{
    rfc1035_reply_t *message = nullptr;
    int n = rfc1035ReplyParse(buf, sz, &message);
    // A query that comes back to us (reflected, or sent by a peer that
    // queries us) carries our id and question but answers nothing: taken
    // as a reply it would cache "No DNS records" for the name.
    if (message != nullptr && !message->qr) {
        rfc1035ReplyFree(message);
        message = nullptr;
    }
    if (message == nullptr) {
        debug(78, 2, "idnsGrokReply: Malformed DNS response\n");
        return;
    }
    debug(78, 3, "idnsGrokReply: ID %#hx, %d answers\n", message->id, n);
    idns_query *q = idnsFindQuery(message->id);
    if (q == nullptr) {
        debug(78, 3, "idnsGrokReply: Late response\n");
        rfc1035ReplyFree(message);
        return;
    }
    if (rfc1035QuestionDiffers(&q->query, &message->questions[0])) {
        char got[RFC1035_MAXHOSTNAMESZ];
        debug(78, 3, "idnsGrokReply: Query mismatch (%s != %s)\n", q->query.name,
              dnsNameForLog(message->questions[0].name, got, sizeof(got)));
        rfc1035ReplyFree(message);
        return;
    }
    dlinkUnlink(&q->lru, &lru_list);
    int row = n >= 0 ? 0 : -n;
    if (row < IDNS_RCODE_ROWS && q->attempt < IDNS_MAX_TRIES)
        RcodeMatrix[row][q->attempt]++;
    q->error = nullptr;
    if (n < 0) {
        debug(78, 3, "idnsGrokReply: error %s (%d)\n", rfc1035LastErrorText, rfc1035LastError);
        q->error = rfc1035LastErrorText;
        q->rcode = -n;
        if (q->rcode == 2 && ++q->attempt < IDNS_MAX_TRIES) {
            q->start_t = loop_dtime;
            q->id = idnsQueryID(q->id);
            rfc1035PutQueryId(q->buf, q->id);
            rfc1035ReplyFree(message);
            idnsSendQuery(q);
            return;
        }
    }
    idnsCallback(q, n > 0 ? message->answers : nullptr, n, q->error);
    rfc1035ReplyFree(message);
    memTypeFree(q, MEM_IDNS_QUERY);
}

static void idnsRead(int fd, void *)
{
    for (int max = IDNS_READS_PER_CALL; max > 0; --max) {
        struct sockaddr_in from;
        socklen_t fromlen = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t len = recvfrom(fd, rbuf, sizeof(rbuf), 0, (struct sockaddr *)&from, &fromlen);
        statCounter.syscalls.sock.recvfroms++;
        if (len == 0)
            break;
        if (len < 0) {
            if (!commErrnoIsTransient(errno))
                debug(50, 1, "idnsRead: FD %d recvfrom: %s\n", fd, xerrnoText());
            break;
        }
        fd_count_bytes(fd, (int)len, FD_READ);
        incoming_events_handled++;
        debug(78, 3, "idnsRead: FD %d: received %d bytes from %s.\n", fd, (int)len, inet_ntoa(from.sin_addr));
        int ns = idnsFromKnownNameserver(&from);
        if (ns >= 0) {
            nameservers[ns].nreplies++;
        } else if (Config.ignore_unknown_nameservers) {
            if (curtime - last_warning > 60) {
                debug(78, 1, "WARNING: Reply from unknown nameserver [%s]\n", inet_ntoa(from.sin_addr));
                last_warning = curtime;
            }
            continue;
        }
        idnsGrokReply(rbuf, (size_t)len);
        if (dnsSocketFd != fd)
            return; // a callback closed the socket
    }
    // The socket stays watched for as long as it is open: late replies are
    // drained, and the poll loop always has the server's own socket to wait
    // on.
    if (dnsSocketFd >= 0)
        commSetSelect(dnsSocketFd, COMM_WANT_READ, idnsRead, nullptr, 0);
}

static void idnsCheckQueue(void *)
{
    event_queued = 0;
    // Every due query is taken off first, so that resends (which go to the
    // head) and callbacks (which may start lookups) cannot disturb the walk.
    // All due queries are visited: a newer query must not wait behind an
    // older one that is not due yet.
    dlink_chain due = {nullptr, nullptr};
    for (dlink_node *n = lru_list.tail; n && nns > 0;) {
        dlink_node *prev = n->prev;
        idns_query *q = (idns_query *)n->data;
        int k = (q->nsends - 1) / nns;
        if (k > 20)
            k = 20;
        if (loop_dtime - q->sent_t >= (double)Config.dns_retransmit_interval * (double)(1 << k)) {
            debug(78, 3, "idnsCheckQueue: ID %#04x timeout\n", (int)q->id);
            dlinkUnlink(&q->lru, &lru_list);
            dlinkPushTail(q, &q->lru, &due);
        }
        n = prev;
    }
    while (dlink_node *n = due.head) {
        idns_query *q = (idns_query *)n->data;
        dlinkUnlink(n, &due);
        if (loop_dtime - q->start_t < Config.dns_timeout) {
            idnsSendQuery(q);
        } else {
            debug(78, 2, "idnsCheckQueue: ID %x: giving up after %d tries and %5.1f seconds\n", (int)q->id, q->nsends,
                  loop_dtime - q->start_t);
            if (q->rcode != 0)
                idnsFailQuery(q, -q->rcode, q->error);
            else
                idnsFailQuery(q, -IDNS_TIMEOUT_RCODE, "Timeout");
        }
    }
    idnsTickleQueue();
}

void idnsInitialize(void)
{
    if (dnsSocketFd < 0) {
        struct in_addr addr = Config.udp_outgoing_address;
        if (addr.s_addr == addrNone.s_addr)
            addr = Config.udp_incoming_address;
        dnsSocketFd = comm_open(SOCK_DGRAM, IPPROTO_UDP, addr, 0, COMM_OPEN_NONBLOCK, 0, "DNS Socket");
        if (dnsSocketFd < 0) {
            // On a reconfigure onto an address this host lacks, lookups
            // fail until the next one; the server goes on.
            commOpenFailed("Could not create a DNS socket", addr, 0, errno);
        } else {
            debug(78, 1, "DNS Socket created at %s, port %d, FD %d\n", inet_ntoa(addr), comm_local_port(dnsSocketFd),
                  dnsSocketFd);
            commSetSelect(dnsSocketFd, COMM_WANT_READ, idnsRead, nullptr, 0);
            // No client sends to it: closeServerSockets leaves it open.
            commAddIncoming(dnsSocketFd, COMM_INCOMING_DNS, false);
        }
    }
    assert(0 == nns);
    idnsParseNameservers();
    if (0 == nns)
        idnsParseResolvConf();
    if (0 == nns) {
        debug(78, 0, "Warning: Could not find any nameservers. Trying to use localhost\n");
        debug(78, 0, "Please check your /etc/resolv.conf file\n");
        debug(78, 0, "or use the 'dns_nameservers' option in quarn.conf.\n");
        idnsAddNameserver("127.0.0.1");
    }
    if (!idns_initialized) {
        idns_initialized = 1;
        memTypeRegister(MEM_IDNS_QUERY, "idns_query", sizeof(idns_query));
        cachemgrRegister("idns", "Internal DNS Statistics", idnsStats, 0, 1);
        memset(RcodeMatrix, 0, sizeof(RcodeMatrix));
        idns_lookup_hash = hash_new_table(dnsKeyCompare, 103, hash_text);
    }
    // Queries left pending across a reconfiguration are walked again.
    idnsTickleQueue();
}

snmp_varbind *snmp_netDnsFn(snmp_varbind *var, int *errstat)
{
    const int at = LEN_SNMP_MIB_BASE + 2; // E.4.3.x
    const oid magic = at < var->name_length ? var->name[at] : 0;
    debug(49, 5, "snmp_netDnsFn: Processing request with magic %d!\n", (int)magic);
    int value = 0;
    switch (magic) {
    case 1:
        for (int i = 0; i < nns; ++i)
            value += nameservers[i].nqueries;
        break;
    case 2:
        for (int i = 0; i < nns; ++i)
            value += nameservers[i].nreplies;
        break;
    case 3:
        break;
    default:
        *errstat = SNMP_ERR_NOSUCHNAME;
        return nullptr;
    }
    *errstat = SNMP_ERR_NOERROR;
    return snmp_varbind_make_int(var->name, var->name_length, value, SMI_COUNTER32);
}

void idnsStop(void)
{
    // The name servers go even without a socket (a reconfigure that could
    // not open one): the next start reads them again.
    if (dnsSocketFd >= 0)
        comm_close(dnsSocketFd);
    dnsSocketFd = -1;
    xrelease(nameservers);
    nameservers = nullptr;
    nns = nns_alloc = 0;
}

// A name is sent only as it is written. The codec drops empty labels and
// cuts long ones, so the reply would carry another question than ours and
// be dropped until the time-out; control characters would reach our log
// lines; a name too long for DNS fails in the codec.
static int idnsNameIsSendable(const char *name)
{
    if (dnsNameHasControl(name))
        return 0;
    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '.')
        len--; // one trailing dot: the root
    if (len == 0)
        return 0;
    size_t label = 0;
    for (size_t k = 0; k < len; ++k) {
        if (name[k] != '.') {
            if (++label > RFC1035_MAXLABELSZ)
                return 0;
            continue;
        }
        if (label == 0)
            return 0; // leading or doubled dot
        label = 0;
    }
    return label > 0;
}

// Joins a pending query for the same question, if there is one. The type
// must match as well as the name: an A lookup of a name under in-addr.arpa
// must neither take nor give the answer of a reverse lookup.
static int idnsCachedLookup(const char *key, unsigned short qtype, IdnsCallback *callback, void *data)
{
    idns_query *old = nullptr;
    for (hash_link *l = hash_lookup(idns_lookup_hash, key); l; l = l->next) {
        idns_query *c = (idns_query *)l; // the link is the record's first member
        if (strcmp((const char *)l->key, key) == 0 && c->query.qtype == qtype) {
            old = c;
            break;
        }
    }
    if (!old)
        return 0;
    idns_query *q = (idns_query *)memTypeAlloc(MEM_IDNS_QUERY);
    q->callback = callback;
    q->callback_data = data;
    cbdataLock(data);
    q->queue = old->queue;
    old->queue = q;
    return 1;
}

static void idnsStartQuery(idns_query *q, IdnsCallback *callback, void *data)
{
    q->callback = callback;
    q->callback_data = data;
    cbdataLock(data);
    q->start_t = loop_dtime;
    q->hash.key = q->query.name;
    hash_add_link(idns_lookup_hash, &q->hash);
    idnsSendQuery(q);
}

// Any client can name a host no server could be asked about (a label of
// 64 characters passes the URL parser), one new name per request.
static DebugLimit idnsInvalidNameLog = {"invalid host names", 0, 0, 0};

void idnsALookup(const char *name, IdnsCallback *callback, void *data)
{
    if (idnsCachedLookup(name, RFC1035_TYPE_A, callback, data))
        return;
    idns_query *q = (idns_query *)memTypeAlloc(MEM_IDNS_QUERY);
    q->id = idnsQueryID(-1);
    if (idnsNameIsSendable(name))
        q->sz = rfc1035BuildAQuery(name, q->buf, sizeof(q->buf), q->id, &q->query);
    if (q->sz == 0) {
        char shown[RFC1035_MAXHOSTNAMESZ];
        debugLimited(&idnsInvalidNameLog, 78, 1, "idnsALookup: Invalid hostname '%s'\n",
                     dnsNameForLog(name, shown, sizeof(shown)));
        cbdataLock(data);
        q->callback = callback;
        q->callback_data = data;
        idnsFailQuery(q, -1, "Invalid hostname");
        return;
    }
    debug(78, 3, "idnsALookup: buf is %d bytes for %s, id = %#hx\n", (int)q->sz, name, q->id);
    idnsStartQuery(q, callback, data);
}

void idnsPTRLookup(struct in_addr addr, IdnsCallback *callback, void *data)
{
    char key[RFC1035_MAXHOSTNAMESZ];
    unsigned int i = ntohl(addr.s_addr);
    snprintf(key, sizeof(key), "%u.%u.%u.%u.in-addr.arpa.", i & 255, (i >> 8) & 255, (i >> 16) & 255, (i >> 24) & 255);
    if (idnsCachedLookup(key, RFC1035_TYPE_PTR, callback, data))
        return;
    idns_query *q = (idns_query *)memTypeAlloc(MEM_IDNS_QUERY);
    q->id = idnsQueryID(-1);
    q->sz = rfc1035BuildPTRQuery(addr, q->buf, sizeof(q->buf), q->id, &q->query);
    assert(q->sz > 0);
    debug(78, 3, "idnsPTRLookup: buf is %d bytes for %s, id = %#hx\n", (int)q->sz, inet_ntoa(addr), q->id);
    idnsStartQuery(q, callback, data);
}
