// HTCP: building and unpacking packets, the UDP sockets, answering the TST
// queries of configured peers and of children icp_access lets in, and
// passing TST replies on. Deliberately not here: choosing which peers to ask
// and weighing their answers (peer selection and the neighbour module), and
// any opcode but TST.
#include "htcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "net_db.h"
#include "peer.h"
#include "refresh.h"
#include "stat_counters.h"
#include "store.h"
#include "tools.h"
#include "url.h"
#include "util.h"

const char *const htcpOpcodeStr[] = {"HTCP_NOP", "HTCP_TST", "HTCP_MON", "HTCP_SET", "HTCP_CLR", "HTCP_END"};

int htcpInSocket = -1;
int htcpOutSocket = -1;
HtcpHooks htcpHooks = {nullptr, nullptr};

// The query each recent MSG-ID was for, and to whom it went: a reply
// counts only from that peer and for that very MSG-ID.
struct HtcpQuerySlot {
    bool used;
    uint32_t msg_id;
    struct sockaddr_in to;
    StoreKey key;
};
static HtcpQuerySlot queried[256];
static uint32_t msg_id_counter = 0;

// A peer's address is easily forged, and a send goes wherever a packet
// claims to come from: what anyone can cause must not flood the log.
static DebugLimit htcpWarningLog = {"HTCP warnings", 0, 0, 0};

// ---- Packing ---------------------------------------------------------------

static void htcpPut16(char *p, size_t v)
{
    const uint16_t n = htons(static_cast<uint16_t>(v));
    memcpy(p, &n, 2);
}

static uint16_t htcpGet16(const char *p)
{
    uint16_t n;
    memcpy(&n, p, 2);
    return ntohs(n);
}

// Texts of the wire in the log: control bytes escaped, credentials hidden.
static std::string htcpLogText(const char *text, size_t len)
{
    return httpHeaderDebugText(text, text + len);
}

ssize_t htcpBuildCountstr(char *buf, size_t room, const char *s)
{
    const size_t len = s ? strlen(s) : 0;
    if (room < 2 || room < 2 + len || len > 0xffff)
        return -1;
    debug(31, 3, "htcpBuildCountstr: LENGTH = %d\n", static_cast<int>(len));
    htcpPut16(buf, len);
    if (len)
        memcpy(buf + 2, s, len);
    return static_cast<ssize_t>(2 + len);
}

// The COUNTSTRs of texts one after another; -1 when one does not fit.
static ssize_t htcpBuildCountstrs(char *buf, size_t room, std::initializer_list<const char *> texts)
{
    size_t off = 0;
    for (const char *s : texts) {
        const ssize_t n = htcpBuildCountstr(buf + off, room - off, s);
        if (n < 0)
            return -1;
        off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(off);
}

static ssize_t htcpBuildTstOpData(char *buf, size_t room, const htcpBuildArgs *a)
{
    if (!a->rr) {
        debug(31, 3, "htcpBuildTstOpData: RR_REQUEST\n");
        const ssize_t n = htcpBuildCountstrs(buf, room, {a->method, a->uri, a->version, a->req_hdrs});
        debug(31, 3, "htcpBuildSpecifier: size %d\n", static_cast<int>(n));
        return n;
    }
    debug(31, 3, "htcpBuildTstOpData: RR_RESPONSE\n");
    debug(31, 3, "htcpBuildTstOpData: F1 = %d\n", a->f1);
    if (a->f1)
        return 0;
    return htcpBuildCountstrs(buf, room, {a->resp_hdrs, a->entity_hdrs, a->cache_hdrs});
}

static ssize_t htcpBuildData(char *buf, size_t room, const htcpBuildArgs *a)
{
    if (room < 8)
        return -1;
    debug(31, 3, "htcpBuildOpData: opcode %s\n", htcpOpcodeStr[a->op < HTCP_END ? a->op : HTCP_END]);
    // Only TST is ever built.
    const ssize_t op = a->op == HTCP_TST ? htcpBuildTstOpData(buf + 8, room - 8, a) : 0;
    if (op < 0)
        return -1;
    const size_t length = 8 + static_cast<size_t>(op);
    debug(31, 3, "htcpBuildData: hdr.length = %d\n", static_cast<int>(length));
    // Byte 6: opcode in the low nibble, RESPONSE in the high one; byte 7:
    // RR is the top bit, F1 the one below. Other caches read them so.
    htcpPut16(buf, length);
    buf[2] = static_cast<char>((a->op & 0x0f) | ((a->response & 0x0f) << 4));
    buf[3] = static_cast<char>((a->f1 ? 0x40 : 0) | (a->rr ? 0x80 : 0));
    const uint32_t id = htonl(a->msg_id);
    memcpy(buf + 4, &id, 4);
    debug(31, 3, "htcpBuildData: size %d\n", static_cast<int>(length));
    return static_cast<ssize_t>(length);
}

size_t htcpBuildPacket(char *buf, const htcpBuildArgs *args)
{
    memset(buf, 0, HTCP_BUF_SZ);
    const ssize_t data = htcpBuildData(buf + 4, HTCP_BUF_SZ - 4, args);
    if (data < 0)
        return 0;
    size_t off = 4 + static_cast<size_t>(data);
    // An empty authentication section: its own 16-bit length.
    if (HTCP_BUF_SZ - off < 2)
        return 0;
    htcpPut16(buf + off, 2);
    off += 2;
    htcpPut16(buf, off);
    buf[2] = buf[3] = 0;
    return off;
}

// ---- Unpacking -------------------------------------------------------------

int htcpUnpackCountstr(const char *buf, int sz, std::string *out)
{
    debug(31, 3, "htcpUnpackCountstr: sz = %d\n", sz);
    if (sz < 2) {
        debug(31, 3, "htcpUnpackCountstr: sz < 2\n");
        return -1;
    }
    const int l = htcpGet16(buf);
    debug(31, 3, "htcpUnpackCountstr: LENGTH = %d\n", l);
    if (sz - 2 < l) {
        debug(31, 3, "htcpUnpackCountstr: sz(%d) < l(%d)\n", sz - 2, l);
        return -1;
    }
    // The texts themselves are logged, made safe, by whoever knows what they are.
    if (out)
        out->assign(buf + 2, strnlen(buf + 2, static_cast<size_t>(l)));
    return 2 + l;
}

// Reads the COUNTSTRs into fields in order; the index of the first that
// fails, or -1 with *left the bytes that remain.
static int htcpUnpackCountstrs(const char *buf, int sz, std::initializer_list<std::string *> fields, int *left)
{
    int i = 0;
    for (std::string *f : fields) {
        const int n = htcpUnpackCountstr(buf, sz, f);
        if (n < 0)
            return i;
        buf += n;
        sz -= n;
        i++;
    }
    *left = sz;
    return -1;
}

std::unique_ptr<htcpSpecifier> htcpUnpackSpecifier(const char *buf, int sz)
{
    static const char *const names[] = {"METHOD", "URI", "VERSION", "REQ-HDRS"};
    auto s = std::make_unique<htcpSpecifier>();
    int left = 0;
    debug(31, 3, "htcpUnpackSpecifier: %d bytes\n", sz);
    const int failed = htcpUnpackCountstrs(buf, sz, {&s->method, &s->uri, &s->version, &s->req_hdrs}, &left);
    if (failed >= 0) {
        debugLimited(&htcpWarningLog, 31, 1, "htcpUnpackSpecifier: failed to unpack %s\n", names[failed]);
        return nullptr;
    }
    debug(31, 3, "htcpUnpackSpecifier: %d bytes left\n", left);
    return s;
}

std::unique_ptr<htcpDetail> htcpUnpackDetail(const char *buf, int sz)
{
    static const char *const names[] = {"RESP_HDRS", "ENTITY_HDRS", "CACHE_HDRS"};
    auto d = std::make_unique<htcpDetail>();
    int left = 0;
    const int failed = htcpUnpackCountstrs(buf, sz, {&d->resp_hdrs, &d->entity_hdrs, &d->cache_hdrs}, &left);
    if (failed >= 0) {
        debugLimited(&htcpWarningLog, 31, 1, "htcpUnpackDetail: failed to unpack %s\n", names[failed]);
        return nullptr;
    }
    debug(31, 3, "htcpUnpackDetail: %d bytes left\n", left);
    return d;
}

// ---- Peers -----------------------------------------------------------------

static bool htcpPeerHasAddress(const peer *p, struct in_addr addr)
{
    if (p->in_addr.sin_addr.s_addr == addr.s_addr && addr.s_addr != 0)
        return true;
    for (int i = 0; i < p->n_addresses && i < PEER_MAX_ADDRESSES; i++)
        if (p->addresses[i].s_addr == addr.s_addr)
            return true;
    // A peer named by its address needs no lookup.
    struct in_addr named;
    return inet_pton(AF_INET, p->host, &named) == 1 && named.s_addr == addr.s_addr;
}

peer *htcpSenderPeer(const struct sockaddr_in *from)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        // An "htcp" peer's ICP port is its HTCP port.
        if ((p->options & PEER_HTCP) && p->icp.port == ntohs(from->sin_port) && htcpPeerHasAddress(p, from->sin_addr))
            return p;
    }
    return nullptr;
}

// ---- Sending ---------------------------------------------------------------

static int htcpSend(const char *buf, size_t len, const struct sockaddr_in *to)
{
    debug(31, 3, "htcpSend: %s/%d\n", inet_ntoa(to->sin_addr), static_cast<int>(ntohs(to->sin_port)));
    if (htcpOutSocket < 0)
        return 0;
    if (comm_udp_sendto(htcpOutSocket, to, sizeof(*to), buf, static_cast<int>(len)) < 0) {
        debugLimited(&htcpWarningLog, 31, 0, "htcpSend: FD %d sendto: %s\n", htcpOutSocket, xerrnoText());
        return 0;
    }
    return 1;
}

int htcpQuery(StoreEntry *entry, request_t *request, peer *p)
{
    if (htcpInSocket < 0)
        return 0;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr = p->in_addr.sin_addr;
    to.sin_port = htons(p->icp.port);
    if (to.sin_addr.s_addr == 0 && p->n_addresses > 0)
        to.sin_addr = p->addresses[0];
    if (to.sin_addr.s_addr == 0 && inet_pton(AF_INET, p->host, &to.sin_addr) != 1)
        return 0;
    char version[32];
    snprintf(version, sizeof(version), "%d/%d", request->http_ver.major, request->http_ver.minor);
    MemBuf mb = {};
    memBufInitDefault(&mb);
    if (htcpHooks.requestHeaders)
        htcpHooks.requestHeaders(request, entry, &mb);
    htcpBuildArgs args = {};
    args.op = HTCP_TST;
    args.rr = 0;
    args.f1 = 1;
    args.response = 0;
    args.msg_id = ++msg_id_counter;
    args.method = MethodNames[request->method];
    args.uri = storeEntryUrl(entry);
    args.version = version;
    args.req_hdrs = mb.buf ? mb.buf : "";
    std::vector<char> pkt(HTCP_BUF_SZ);
    const size_t len = htcpBuildPacket(pkt.data(), &args);
    memBufRelease(&mb);
    if (!len) {
        debug(31, 0, "htcpQuery: htcpBuildPacket() failed\n");
        return 0;
    }
    if (!htcpSend(pkt.data(), len, &to))
        return 0;
    HtcpQuerySlot &slot = queried[args.msg_id & 0xff];
    slot.used = true;
    slot.msg_id = args.msg_id;
    slot.to = to;
    slot.key = storeEntryKey(entry);
    debug(31, 3, "htcpQuery: key (%p) %s\n", static_cast<void *>(&slot.key), storeKeyToHex(slot.key));
    return 1;
}

// ---- Answering -------------------------------------------------------------

static std::string htcpPackHeader(const HttpHeader *hdr)
{
    MemBuf mb = {};
    memBufInitDefault(&mb);
    Packer p;
    packerToMemBufInit(&p, &mb);
    httpHeaderPackFields(hdr, &p);
    packerRelease(&p);
    std::string s(mb.buf ? mb.buf : "", mb.size);
    memBufRelease(&mb);
    return s;
}

// The origin's distance as this cache measured it, for a child choosing
// the parent nearest to the origin: "host samples RTT-in-seconds hops".
// Empty when the network database knows nothing of the host.
static std::string htcpCacheToOrigin(const char *host)
{
    int samples = 0, rtt = 0, hops = 0;
    netdbHostData(host, &samples, &rtt, &hops);
    if (rtt == 0 && hops == 0)
        return std::string();
    char value[128];
    snprintf(value, sizeof(value), "%s %d %f %d", host, samples, rtt * 0.001, hops);
    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoHtcpReply);
    httpHeaderAddExt(&hdr, "Cache-to-Origin", value);
    std::string text = htcpPackHeader(&hdr);
    httpHeaderClean(&hdr);
    return text;
}

// The answer to a TST request of query_sz bytes. It is never larger than
// its question: a peer's address is easily forged, and we must not
// multiply anyone's traffic toward it. A miss always fits (no request
// holding a specifier is smaller); a hit whose headers do not fit carries
// none. host: the queried URL's host (NULL when it did not parse), for a
// hit's Cache-to-Origin.
static void htcpTstReply(const htcpDataHeader *dhdr, StoreEntry *e, const char *host, const struct sockaddr_in *from,
                         size_t query_sz)
{
    htcpBuildArgs args = {};
    std::string resp, entity, cache;
    args.op = HTCP_TST;
    args.rr = 1;
    args.f1 = 0;
    args.response = e ? 0 : 1;
    args.msg_id = dhdr->msg_id;
    debug(31, 3, "htcpTstReply: response = %d\n", args.response);
    if (e) {
        HttpHeader hdr;
        httpHeaderSetup(&hdr, hoHtcpReply);
        const time_t age = curtime > e->timestamp && e->timestamp >= 0 ? curtime - e->timestamp : 0;
        httpHeaderAddInt(&hdr, HDR_AGE, static_cast<int>(age));
        resp = htcpPackHeader(&hdr);
        debug(31, 3, "htcpTstReply: resp_hdrs = {%s}\n", resp.c_str());
        httpHeaderReinit(&hdr);
        if (e->expires >= 0)
            httpHeaderAddTime(&hdr, HDR_EXPIRES, e->expires);
        if (e->lastmod >= 0)
            httpHeaderAddTime(&hdr, HDR_LAST_MODIFIED, e->lastmod);
        entity = htcpPackHeader(&hdr);
        debug(31, 3, "htcpTstReply: entity_hdrs = {%s}\n", entity.c_str());
        httpHeaderClean(&hdr);
        if (host)
            cache = htcpCacheToOrigin(host);
        debug(31, 3, "htcpTstReply: cache_hdrs = {%s}\n", htcpLogText(cache.data(), cache.size()).c_str());
        args.resp_hdrs = resp.c_str();
        args.entity_hdrs = entity.c_str();
        args.cache_hdrs = cache.c_str();
    }
    std::vector<char> pkt(HTCP_BUF_SZ);
    size_t len = htcpBuildPacket(pkt.data(), &args);
    if (len > query_sz) {
        debug(31, 3, "htcpTstReply: %d bytes would answer %d: no headers\n", static_cast<int>(len),
              static_cast<int>(query_sz));
        args.resp_hdrs = args.entity_hdrs = args.cache_hdrs = nullptr;
        len = htcpBuildPacket(pkt.data(), &args);
    }
    if (!len) {
        debugLimited(&htcpWarningLog, 31, 0, "htcpTstReply: htcpBuildPacket() failed\n");
        return;
    }
    htcpSend(pkt.data(), len, from);
}

// The fresh public entry the specifier names, or NULL. request: the
// specifier's method and URI parsed (NULL when they did not parse); its
// header gets the specifier's request headers.
static StoreEntry *htcpCheckHit(const htcpSpecifier *s, request_t *request)
{
    if (!request) {
        debug(31, 3, "htcpCheckHit: NO; failed to parse URL\n");
        return nullptr;
    }
    StoreEntry *hit = nullptr;
    std::vector<char> text(s->req_hdrs.begin(), s->req_hdrs.end());
    text.push_back('\0');
    StoreEntry *e = nullptr;
    if (!httpHeaderParseBlock(&request->header, text.data(), text.data() + s->req_hdrs.size())) {
        debug(31, 3, "htcpCheckHit: NO; failed to parse request headers\n");
    } else if (!(e = storeFindPublicByRequest(request))) {
        debug(31, 3, "htcpCheckHit: NO; public object not found\n");
    } else if (!storeEntryValidToSend(e)) {
        debug(31, 3, "htcpCheckHit: NO; entry not valid to send\n");
    } else if (refreshHtcpStale(e, request)) {
        debug(31, 3, "htcpCheckHit: NO; cached response is stale\n");
    } else {
        debug(31, 3, "htcpCheckHit: YES!?\n");
        hit = e;
    }
    return hit;
}

// Anybody can send datagrams: a line per refused query would let them fill
// the disk.
static DebugLimit htcpRefusedLog = {"refused HTCP queries", 0, 0, 0};

// Whether icp_access, the list of who may query this cache, lets a sender
// that is no configured peer (a child, say) have an answer. request is NULL
// when the URI did not parse: then only the address decides, as for ICP.
// A refused query gets no answer at all: a denial would be sent to
// whatever address a datagram claims to come from.
static bool htcpAccessAllowed(const struct sockaddr_in *from, request_t *request)
{
    aclCheck_t *checklist = aclChecklistNew(Config.icp_access, request, nullptr);
    checklist->client_addr = from->sin_addr;
    checklist->local_addr = addrNone;
    const char *matched_name = nullptr;
    const int allow = aclCheckFast(Config.icp_access, checklist, &matched_name);
    aclChecklistFree(checklist);
    if (!allow)
        debugLimited(&htcpRefusedLog, 31, 1, "htcpHandleTstRequest: Access Denied for %s by %s.\n",
                     inet_ntoa(from->sin_addr), matched_name ? matched_name : "");
    return allow != 0;
}

// p: the configured peer that asked, NULL for any other sender.
// query_sz: the whole datagram's size, which the answer may not exceed.
static void htcpHandleTstRequest(const htcpDataHeader *dhdr, const char *buf, int sz, peer *p,
                                 const struct sockaddr_in *from, size_t query_sz)
{
    if (sz == 0) {
        debug(31, 3, "htcpHandleTst: nothing to do\n");
        return;
    }
    if (!dhdr->F1)
        return; // no reply wanted
    std::unique_ptr<htcpSpecifier> s = htcpUnpackSpecifier(buf, sz);
    if (!s) {
        debug(31, 3, "htcpHandleTstRequest: htcpUnpackSpecifier failed\n");
        return;
    }
    if (debugLevels[31] >= 3) {
        const std::string method = htcpLogText(s->method.data(), s->method.size());
        const char *url = storeUrlForLog(s->uri.c_str());
        const std::string uri = htcpLogText(url, strlen(url));
        const std::string version = htcpLogText(s->version.data(), s->version.size());
        debug(31, 3, "htcpHandleTstRequest: %s %s %s\n", method.c_str(), uri.c_str(), version.c_str());
        debug(31, 3, "htcpHandleTstRequest: %s\n", htcpLogText(s->req_hdrs.data(), s->req_hdrs.size()).c_str());
    }
    request_t *request = urlParse(urlMethodLookup(s->method.c_str()), s->uri.c_str());
    if (request)
        requestLinkAdd(request);
    if (p || htcpAccessAllowed(from, request))
        htcpTstReply(dhdr, htcpCheckHit(s.get(), request), request ? request->host : nullptr, from, query_sz);
    if (request)
        requestLinkDrop(request);
}

// The next blank-separated number of *p, when it is one in [0, max].
static bool htcpNextNumber(const char **p, double max, bool integral, double *out)
{
    char *end;
    errno = 0;
    const double v = integral ? static_cast<double>(strtol(*p, &end, 10)) : strtod(*p, &end);
    if (end == *p || errno != 0 || !(v >= 0 && v <= max) || (*end != '\0' && *end != ' ' && *end != '\t'))
        return false;
    *out = v;
    *p = end;
    return true;
}

// What a reply's Cache-to-Origin field says of the origin's distance from
// the peer: "host samples RTT-in-seconds hops". A field that does not read
// so, or two of them, leave the distance unknown (0).
static void htcpReadCacheToOrigin(const HttpHeader *hdr, htcpTstResult *result)
{
    String value = httpHeaderValueByName(hdr, "Cache-to-Origin");
    const char *p = strBuf(value);
    double samples, rtt, hops;
    if (p) {
        p += strspn(p, " \t");
        p += strcspn(p, " \t"); // the host: the request's own, already known
        if (htcpNextNumber(&p, INT32_MAX, true, &samples) && htcpNextNumber(&p, 3600, false, &rtt) &&
            htcpNextNumber(&p, INT32_MAX, true, &hops) && p[strspn(p, " \t")] == '\0') {
            result->cto.samples = static_cast<int>(samples);
            result->cto.rtt = rtt;
            result->cto.hops = static_cast<int>(hops);
        }
    }
    stringRelease(&value);
}

static void htcpHandleTstResponse(const htcpDataHeader *dhdr, const char *buf, int sz, peer *p,
                                  const struct sockaddr_in *from)
{
    if (dhdr->F1) {
        debugLimited(&htcpWarningLog, 31, 1, "htcpHandleTstResponse: error condition, F1/MO == 1\n");
        return;
    }
    // Only the answer to our own query, from the peer it went to, counts:
    // another sender's or an older MSG-ID's would name the wrong object.
    const HtcpQuerySlot &slot = queried[dhdr->msg_id & 0xff];
    if (!slot.used || slot.msg_id != dhdr->msg_id || slot.to.sin_addr.s_addr != from->sin_addr.s_addr ||
        slot.to.sin_port != from->sin_port) {
        debug(31, 2, "htcpHandleTstResponse: no query %u to %s:%d\n", dhdr->msg_id, inet_ntoa(from->sin_addr),
              static_cast<int>(ntohs(from->sin_port)));
        return;
    }
    std::unique_ptr<htcpDetail> d = htcpUnpackDetail(buf, sz);
    if (!d) {
        debugLimited(&htcpWarningLog, 31, 1, "htcpHandleTstResponse: bad DETAIL\n");
        return;
    }
    htcpTstResult result = {};
    httpHeaderSetup(&result.hdr, hoHtcpReply);
    result.msg_id = dhdr->msg_id;
    result.hit = dhdr->response == 0;
    debug(31, 3, "htcpHandleTstResponse: msg_id = %d\n", static_cast<int>(result.msg_id));
    for (std::string *t : {&d->resp_hdrs, &d->entity_hdrs, &d->cache_hdrs}) {
        if (t->empty())
            continue;
        std::vector<char> text(t->begin(), t->end());
        text.push_back('\0');
        HttpHeader part;
        httpHeaderSetup(&part, hoHtcpReply);
        if (httpHeaderParseBlock(&part, text.data(), text.data() + t->size()))
            httpHeaderAppendAll(&result.hdr, &part);
        httpHeaderClean(&part);
    }
    htcpReadCacheToOrigin(&result.hdr, &result);
    debug(31, 3, "htcpHandleTstResponse: key (%p) %s\n", static_cast<const void *>(&slot.key), storeKeyToHex(slot.key));
    if (htcpHooks.replyHandler)
        htcpHooks.replyHandler(p, slot.key.bytes, &result, from);
    httpHeaderClean(&result.hdr);
}

static void htcpHandleData(const char *buf, int sz, peer *p, const struct sockaddr_in *from)
{
    if (sz < 8) {
        debugLimited(&htcpWarningLog, 31, 0, "htcpHandleData: msg size less than htcpDataHeader size\n");
        return;
    }
    htcpDataHeader hdr;
    hdr.length = htcpGet16(buf);
    hdr.opcode = static_cast<unsigned char>(buf[2]) & 0x0f;
    hdr.response = static_cast<unsigned char>(buf[2]) >> 4;
    hdr.F1 = (static_cast<unsigned char>(buf[3]) & 0x40) != 0;
    hdr.RR = (static_cast<unsigned char>(buf[3]) & 0x80) != 0;
    uint32_t id;
    memcpy(&id, buf + 4, 4);
    hdr.msg_id = ntohl(id);
    debug(31, 3, "htcpHandleData: sz = %d\n", sz);
    debug(31, 3, "htcpHandleData: length = %d\n", static_cast<int>(hdr.length));
    if (hdr.opcode >= HTCP_END) {
        debugLimited(&htcpWarningLog, 31, 0, "htcpHandleData: client %s, opcode %d out of range\n",
                     inet_ntoa(from->sin_addr), static_cast<int>(hdr.opcode));
        return;
    }
    debug(31, 3, "htcpHandleData: opcode = %d %s\n", static_cast<int>(hdr.opcode), htcpOpcodeStr[hdr.opcode]);
    debug(31, 3, "htcpHandleData: response = %d\n", static_cast<int>(hdr.response));
    debug(31, 3, "htcpHandleData: F1 = %d\n", static_cast<int>(hdr.F1));
    debug(31, 3, "htcpHandleData: RR = %d\n", static_cast<int>(hdr.RR));
    debug(31, 3, "htcpHandleData: msg_id = %d\n", static_cast<int>(hdr.msg_id));
    if (sz < hdr.length) {
        debugLimited(&htcpWarningLog, 31, 0, "htcpHandle: sz < hdr.length\n");
        return;
    }
    // A length that does not even cover the data header leaves no op data.
    if (hdr.length < 8) {
        debugLimited(&htcpWarningLog, 31, 1, "htcpHandleData: client %s, data length %d below 8\n",
                     inet_ntoa(from->sin_addr), static_cast<int>(hdr.length));
        return;
    }
    const char *op = buf + 8;
    const int op_sz = hdr.length - 8;
    switch (hdr.opcode) {
    case HTCP_NOP:
        debug(31, 3, "htcpHandleNop: Unimplemented\n");
        break;
    case HTCP_TST:
        debug(31, 3, "htcpHandleTst: sz = %d\n", op_sz);
        if (hdr.RR)
            htcpHandleTstResponse(&hdr, op, op_sz, p, from);
        else
            // The whole datagram: the packet header htcpHandle took off, and these bytes.
            htcpHandleTstRequest(&hdr, op, op_sz, p, from, static_cast<size_t>(sz) + 4);
        break;
    case HTCP_MON:
        debug(31, 3, "htcpHandleMon: Unimplemented\n");
        break;
    case HTCP_SET:
        debug(31, 3, "htcpHandleSet: Unimplemented\n");
        break;
    case HTCP_CLR:
        debugLimited(&htcpWarningLog, 31, 1, "htcpHandleData: client %s, CLR not supported\n",
                     inet_ntoa(from->sin_addr));
        break;
    }
}

// Whether a datagram is a whole TST query that wants an answer. Senders
// that are no configured peer may only ask (children, as icp_access
// allows); whatever else they send is dropped before any line an operator
// reads is logged for it, so that nobody can fill the log.
static bool htcpIsWellFormedQuery(const char *buf, int sz)
{
    if (sz < 4 + 8 || htcpGet16(buf) != sz)
        return false;
    const char *data = buf + 4;
    const int length = htcpGet16(data);
    const unsigned char opcode = static_cast<unsigned char>(data[2]) & 0x0f;
    const unsigned char flags = static_cast<unsigned char>(data[3]);
    if (length < 8 || length > sz - 4 || opcode != HTCP_TST || (flags & 0x80) || !(flags & 0x40))
        return false;
    int left = 0;
    return htcpUnpackCountstrs(data + 8, length - 8, {nullptr, nullptr, nullptr, nullptr}, &left) < 0;
}

void htcpHandle(const char *buf, int sz, const struct sockaddr_in *from)
{
    peer *p = htcpSenderPeer(from);
    if (!p && !htcpIsWellFormedQuery(buf, sz)) {
        debug(31, 2, "htcpHandle: %s:%d is not an HTCP peer\n", inet_ntoa(from->sin_addr),
              static_cast<int>(ntohs(from->sin_port)));
        return;
    }
    if (sz < 4) {
        debugLimited(&htcpWarningLog, 31, 0, "htcpHandle: msg size less than htcpHeader size\n");
        return;
    }
    htcpHeader hdr;
    hdr.length = htcpGet16(buf);
    hdr.major = static_cast<unsigned char>(buf[2]);
    hdr.minor = static_cast<unsigned char>(buf[3]);
    debug(31, 3, "htcpHandle: htcpHdr.length = %d\n", static_cast<int>(hdr.length));
    debug(31, 3, "htcpHandle: htcpHdr.major = %d\n", static_cast<int>(hdr.major));
    debug(31, 3, "htcpHandle: htcpHdr.minor = %d\n", static_cast<int>(hdr.minor));
    if (sz != hdr.length) {
        debugLimited(&htcpWarningLog, 31, 1, "htcpHandle: sz/%d != htcpHdr.length/%d from %s:%d\n", sz,
                     static_cast<int>(hdr.length), inet_ntoa(from->sin_addr), static_cast<int>(ntohs(from->sin_port)));
        return;
    }
    htcpHandleData(buf + 4, sz - 4, p, from);
}

// ---- Sockets ---------------------------------------------------------------

static void htcpRecv(int fd, void *)
{
    static char buf[HTCP_BUF_SZ];
    commSetSelect(fd, COMM_WANT_READ, htcpRecv, nullptr, 0);
    statCounter.syscalls.sock.recvfroms++;
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    memset(&from, 0, sizeof(from));
    const ssize_t len = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &flen);
    if (len < 0)
        return;
    debug(31, 3, "htcpRecv: FD %d, %d bytes from %s:%d\n", fd, static_cast<int>(len), inet_ntoa(from.sin_addr),
          static_cast<int>(ntohs(from.sin_port)));
    htcpHandle(buf, static_cast<int>(len), &from);
}

void htcpStart(void)
{
    if (Config.htcp_port == 0) {
        debug(31, 1, "HTCP Disabled.\n");
        return;
    }
    htcpInSocket = commUdpOpen("Cannot open HTCP Socket", Config.udp_incoming_address, Config.htcp_port, false, -1, 12,
                               "HTCP socket", "HTCP Socket");
    if (htcpInSocket < 0)
        return;
    commSetSelect(htcpInSocket, COMM_WANT_READ, htcpRecv, nullptr, 0);
    debug(31, 1, "Accepting HTCP messages on port %d, FD %d.\n", static_cast<int>(fd_table[htcpInSocket].local_port),
          htcpInSocket);
    if (Config.udp_outgoing_address.s_addr != addrNone.s_addr) {
        htcpOutSocket = commUdpOpen("Cannot open Outgoing HTCP Socket", Config.udp_outgoing_address, Config.htcp_port,
                                    false, htcpInSocket, 12, "HTCP socket", "Outgoing HTCP Socket");
        if (htcpOutSocket < 0) {
            htcpStopListening();
            return;
        }
        commSetSelect(htcpOutSocket, COMM_WANT_READ, htcpRecv, nullptr, 0);
        debug(31, 1, "Outgoing HTCP messages on port %d, FD %d.\n",
              static_cast<int>(fd_table[htcpOutSocket].local_port), htcpOutSocket);
        fd_describe(htcpInSocket, "Incoming HTCP socket");
    } else {
        htcpOutSocket = htcpInSocket;
    }
}

void htcpStopListening(void)
{
    if (htcpInSocket < 0)
        return;
    if (htcpInSocket != htcpOutSocket)
        commUdpClose(htcpInSocket, 12, "HTCP socket");
    htcpInSocket = -1;
    if (htcpOutSocket >= 0)
        commSetSelect(htcpOutSocket, COMM_WANT_READ, nullptr, nullptr, 0);
}

void htcpCloseSockets(void)
{
    htcpStopListening();
    if (htcpOutSocket >= 0) {
        commUdpClose(htcpOutSocket, 12, "HTCP socket");
        htcpOutSocket = -1;
    }
}
