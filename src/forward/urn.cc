// URN resolution: the resolver URL made from the URN, the resolver's answer
// read whole from its entry (hit or fetched), its lines turned into
// locations, the choice of the nearest and the menu of all of them.
//
// Not here: measuring round-trip times (the network database does that).
#include "urn.h"

#include "HttpHeader.h"
#include "HttpMsg.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "cbdata.h"
#include "debug.h"
#include "errorpage.h"
#include "forward.h"
#include "globals.h"
#include "html_quote.h"
#include "mem.h"
#include "mime.h"
#include "store.h"
#include "store_client.h"
#include "net_db.h"
#include "net_db.h"
#include "hostname.h"
#include "url.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

// A resolver's answer is read whole up to this size; what is beyond it is
// not looked at.
#define URN_ANSWER_MAX (1 << 20)
// Reads go into a buffer from the 4K pool, so this must not exceed 4096 or a read would run past
// its end.
#define URN_READ_SZ 4096

// Callback data of type UrnState.
struct UrnState {
    StoreEntry *entry;           // the URN request's entry; locked
    // Null until the resolver's entry is attached; it has to be unregistered while that entry is
    // still locked.
    store_client *reader;        // reader of resolver_entry
    StoreEntry *resolver_entry;  // locked
    request_t *request;          // linked
    request_t *resolver_request; // linked
    char *buf;                   // read buffer (4K pool)
    // Headers and body together. Its size is also the offset of the next read, so only bytes read
    // from the entry may be added.
    MemBuf answer;               // what has been read of the resolver's entry
    bool answer_cut;             // the answer was longer than URN_ANSWER_MAX
    struct {
        unsigned int menu_only : 1;
    } flags;
};

CBDATA_TYPE(UrnState);

static void urnHandleReply(void *data, char *buf, ssize_t size);

// ---- Choosing ---------------------------------------------------------------------

int urnFindMinRtt(const std::vector<urnLocation> &urls, int *rtt)
{
    // Stays -1 while no usable location is found, so an empty vector and a list of unknown times
    // both return -1 with an rtt of 0.
    int chosen = -1;
    int min_rtt = 0;
    if (urls.size() == 1) {
        debug(52, 3, "urnFindMinRtt: Only one URL - return it!\n");
        chosen = 0;
        // A lone location is taken even with an rtt of 0, since there is nothing to compare it
        // with.
        min_rtt = urls[0].rtt;
    } else {
        for (size_t i = 0; i < urls.size(); i++) {
            debug(52, 3, "urnFindMinRtt: %s rtt=%d\n", urls[i].host.c_str(), urls[i].rtt);
            if (urls[i].rtt <= 0)
                continue;
            // The first known time is accepted whatever min_rtt holds, since that starts at 0.
            // With times 0, 40, 40 the first is skipped, index 1 is taken, then index 2 replaces
            // it because of the <=.
            if (chosen < 0 || urls[i].rtt <= min_rtt) {
                chosen = (int)i;
                min_rtt = urls[i].rtt;
            }
        }
    }
    debug(52, 1, "urnFindMinRtt: Returning '%s' RTT %d\n", chosen < 0 ? "NONE" : urls[chosen].url.c_str(), min_rtt);
    if (rtt)
        *rtt = min_rtt;
    return chosen;
}

void urnSortLocations(std::vector<urnLocation> &urls)
{
    // The zero tests put unknown times behind the known ones, so 90, 0, 10, 50 becomes 10, 50, 90,
    // 0. Equal times must compare false both ways, as the sort needs a strict order. The stable
    // sort lists the earlier of two equals first, while urnFindMinRtt picks the later.
    std::stable_sort(urls.begin(), urls.end(), [](const urnLocation &a, const urnLocation &b) {
        if (a.rtt == b.rtt)
            return false;
        if (a.rtt == 0)
            return false;
        if (b.rtt == 0)
            return true;
        return a.rtt < b.rtt;
    });
}

// ---- The state ----------------------------------------------------------------------

static void urnStateFree(UrnState *urn)
{
    // The reader goes first, because unregistering needs the resolver's entry, which the unlock
    // below may let go.
    if (store_client *sc = urn->reader) {
        urn->reader = nullptr;
        storeUnregister(sc, urn->resolver_entry, urn);
    }
    // The null tests here and below serve urnStart's early failure, which comes before there is a
    // resolver entry, resolver request, read buffer or answer.
    if (urn->resolver_entry)
        storeUnlockObject(urn->resolver_entry);
    urn->resolver_entry = nullptr;
    storeUnlockObject(urn->entry);
    urn->entry = nullptr;
    requestLinkDrop(urn->request);
    urn->request = nullptr;
    if (urn->resolver_request)
        requestLinkDrop(urn->resolver_request);
    urn->resolver_request = nullptr;
    if (urn->buf)
        memTypeFree(urn->buf, MEM_4K_BUF);
    urn->buf = nullptr;
    if (!memBufIsNull(&urn->answer))
        memBufRelease(&urn->answer);
    cbdataFree(urn);
}

// Every failure of a URN is the same page: the resolver could not say
// where the name lives.
static void urnFail(UrnState *urn, const char *url)
{
    // The entry may have been finished or aborted while the resolver was being asked; then no page
    // is written. The state is freed in either case, so a caller must return at once and not touch
    // urn again.
    StoreEntry *e = urn->entry;
    if (e->store_status == STORE_PENDING && !EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        ErrorState *err = errorStateCreate(ERR_URN_RESOLVE, HTTP_NOT_FOUND);
        err->request = requestLinkAdd(urn->request);
        // Copied because urnStart passes a buffer on its own stack.
        err->url = xstrdup(url);
        errorStoreReply(e, err);
    }
    urnStateFree(urn);
}

// ---- The answer -----------------------------------------------------------------------

// One location per line that names a host; the last line of an answer that
// was cut is not whole and is left out.
static std::vector<urnLocation> urnParseReply(const char *text, size_t len, bool cut, int method)
{
    std::vector<urnLocation> urls;
    urls.reserve(32);
    const char *end = text + len;
    while (text < end) {
        const char *eol = text;
        while (eol < end && *eol != '\r' && *eol != '\n')
            eol++;
        // Without a cut, a last line that lacks a line end still counts. For "one\r\ntwo", a cut
        // leaves only "one" to be examined, otherwise both are.
        if (eol == end && cut)
            break;
        std::string line(text, (size_t)(eol - text));
        text = eol;
        // Skipping the whole run makes CR LF a single line end and drops blank lines.
        while (text < end && (*text == '\r' || *text == '\n'))
            text++;
        // A NUL would make the C string calls below see only the front of the line, while loc.url
        // kept all of it.
        if (line.empty() || line.find('\0') != std::string::npos)
            continue;
        const char *host = urlHostFromText(line.c_str());
        if (host == nullptr || *host == '\0')
            continue;
        urnLocation loc;
        loc.url = line;
        loc.host = host;
        loc.rtt = netdbRttOfHost(loc.host.c_str());
        // The ping is for the benefit of later requests: this location keeps its 0 and is shown as
        // unknown.
        if (loc.rtt == 0) {
            debug(52, 3, "urnParseReply: Pinging %s\n", loc.host.c_str());
            netdbPingHost(loc.host.c_str());
        }
        // Looked up with the URN request's own method, not the GET used towards the resolver.
        loc.cached = storeFindPublicByUrl(loc.url.c_str(), method) != nullptr;
        debug(52, 3, "urnParseReply: got '%s'\n", loc.url.c_str());
        urls.push_back(std::move(loc));
    }
    debug(52, 3, "urnParseReply: Found %d URLs\n", (int)urls.size());
    return urls;
}

static void urnMakeMenu(const UrnState *urn, const std::vector<urnLocation> &urls, MemBuf *mb)
{
    std::string self = htmlQuote(storeEntryUrl(urn->entry));
    memBufAppendf(mb,
                  "<TITLE>Select URL for %s</TITLE>\n"
                  "<STYLE type=\"text/css\"><!--BODY{background-color:#ffffff;font-family:verdana,sans-serif}"
                  "--></STYLE>\n"
                  "<H2>Select URL for %s</H2>\n"
                  "<TABLE BORDER=\"0\" WIDTH=\"100%%\">\n",
                  self.c_str(), self.c_str());
    for (const urnLocation &loc : urls) {
        // The URL is the resolver's text, so it is quoted before it goes into the link and the
        // cell.
        std::string url = htmlQuote(loc.url.c_str());
        memBufAppendf(mb, "<TR><TD><A HREF=\"%s\">%s</A></TD>", url.c_str(), url.c_str());
        if (loc.rtt > 0)
            memBufAppendf(mb, "<TD align=\"right\">%4d <it>ms</it></TD>", loc.rtt);
        else
            memBufAppendf(mb, "<TD align=\"right\">Unknown</TD>");
        memBufAppendf(mb, "<TD>%s</TD></TR>\n", loc.cached ? "    [cached]" : " ");
    }
    memBufAppendf(mb, "</TABLE><HR noshade size=\"1px\">\n<ADDRESS>\nGenerated by %s@%s\n</ADDRESS>\n",
                  full_appname_string, getMyHostname());
}

// The whole answer is in: the menu, or the error when it says nothing.
static void urnResolved(UrnState *urn)
{
    StoreEntry *e = urn->entry;
    const char *answer = urn->answer.buf ? urn->answer.buf : "";
    const size_t len = (size_t)urn->answer.size;
    const size_t hdr_len = httpMsgHeadersEnd(answer, len);
    // Zero means no end of headers was found, which is also how an empty answer ends up as the
    // error page.
    if (hdr_len == 0) {
        debug(52, 1, "urnHandleReply: didn't find end-of-headers for %s\n", storeEntryLogUrl(e));
        urnFail(urn, storeEntryUrl(e));
        return;
    }
    HttpReply *rep = httpReplyNew();
    // Only the header bytes are parsed; the status and the announced length are taken out before
    // rep is freed.
    httpReplyParseBuffer(rep, answer, hdr_len);
    const int status = rep->sline.status;
    // A body shorter than announced ended in the middle of a line.
    const bool short_body = rep->content_length >= 0 && (int64_t)(len - hdr_len) < rep->content_length;
    httpReplyFree(rep);
    debug(52, 3, "mem->reply exists, code=%d.\n", status);
    if (status != HTTP_OK) {
        debug(52, 3, "urnHandleReply: failed.\n");
        urnFail(urn, storeEntryUrl(e));
        return;
    }
    size_t body = hdr_len;
    // The cast matters: isspace is undefined for a negative char.
    while (body < len && isspace((unsigned char)answer[body]))
        body++;
    // If 500 bytes were announced and 480 came, the answer is treated as cut, just as at the size
    // limit. A negative announced length makes no such claim.
    std::vector<urnLocation> urls =
        urnParseReply(answer + body, len - body, urn->answer_cut || short_body, urn->request->method);
    int min_rtt = 0;
    const int chosen = urnFindMinRtt(urls, &min_rtt);
    // The URL is copied before the sort, which moves the elements. With times 90, 0, 10, 50 the
    // chosen index is 2, but after sorting index 2 holds the one with 90.
    const std::string location = chosen >= 0 ? urls[(size_t)chosen].url : std::string();
    urnSortLocations(urls);
    // The answer may have come too late for this entry; then there is nothing to write and only
    // the state is released.
    if (e->store_status != STORE_PENDING || EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        urnStateFree(urn);
        return;
    }
    // Readers are held until both header and menu are in, and let go just before the entry is
    // completed.
    storeDelaySending(e);
    MemBuf menu;
    memBufInitDefault(&menu);
    // Built ahead of the header, because the header is composed with the menu's size.
    urnMakeMenu(urn, urls, &menu);
    HttpReply *reply = e->mem_obj->reply;
    httpReplyReinit(reply);
    httpReplyComposeHeaders(reply, 1, 0, HTTP_MOVED_TEMPORARILY, nullptr, "text/html", menu.size, 0, curtime);
    // Location is left out when a menu was asked for or no location was chosen; the status and the
    // menu body are the same in each case.
    if (urn->flags.menu_only)
        debug(52, 3, "urnHandleReply: forcing menu\n");
    else if (!location.empty())
        httpHeaderAddStr(&reply->header, HDR_LOCATION, location.c_str());
    httpReplyWriteToEntry(reply, e);
    storeAppend(e, menu.buf, menu.size);
    memBufRelease(&menu);
    storeResumeSending(e);
    storeComplete(e);
    urnStateFree(urn);
}

static void urnAskMore(UrnState *urn)
{
    // After reads of 4096 and 1000 bytes the next one starts at 5096. The callback can free urn,
    // so both callers make this their last step.
    const int64_t offset = urn->answer.size;
    storeClientCopy(urn->reader, urn->resolver_entry, offset, offset, URN_READ_SZ, urn->buf, urnHandleReply, urn);
}

static void urnHandleReply(void *data, char *buf, ssize_t size)
{
    UrnState *urn = cbdataCast<UrnState>(data);
    debug(52, 3, "urnHandleReply: Called with size=%d.\n", (int)size);
    StoreEntry *re = urn->resolver_entry;
    // On failure the error page names the resolver's URL, while failures found in urnResolved name
    // the URN itself.
    if (size < 0 || EBIT_TEST(re->flags, ENTRY_ABORTED)) {
        urnFail(urn, storeEntryUrl(re));
        return;
    }
    // Size 0 is the end of the entry, and the only way to urnResolved for an answer within the
    // limit.
    if (size == 0) {
        urnResolved(urn);
        return;
    }
    // With 1047000 bytes held and 4096 more, only 1576 are kept. An answer of exactly the limit is
    // not marked cut, since the next read then gives 0.
    if (urn->answer.size + size > URN_ANSWER_MAX) {
        size = URN_ANSWER_MAX - urn->answer.size;
        urn->answer_cut = true;
    }
    memBufAppendBytes(&urn->answer, buf, (int)size);
    if (urn->answer_cut) {
        urnResolved(urn);
        return;
    }
    urnAskMore(urn);
}

// ---- Start ------------------------------------------------------------------------

// The namespace names the resolver's host: only host-name characters, or it
// could set the resolver URL's path or port.
static bool urnNamespaceIsHostName(const char *nid, size_t len)
{
    // A path that starts with ':' or is empty has no namespace, and so no host to ask.
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)nid[i];
        if (!isalnum(c) && c != '-' && c != '.')
            return false;
    }
    return true;
}

void urnStart(request_t *request, StoreEntry *entry)
{
    debug(52, 3, "urnStart: '%s'\n", storeEntryLogUrl(entry));
    CBDATA_INIT_TYPE(UrnState);
    UrnState *urn = cbdataAlloc(UrnState);
    urn->entry = entry;
    urn->request = requestLinkAdd(request);
    storeLockObject(entry);
    const char *path = strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    // The prefix is taken off the request's own path, so "menu.foo:bar" is resolved as "foo:bar"
    // with only the flag remembering the difference.
    if (strncasecmp(path, "menu.", 5) == 0) {
        String rest;
        stringFromCstr(&rest, path + 5);
        stringAssignCstr(&request->urlpath, strBuf(rest) ? strBuf(rest) : "");
        urn->flags.menu_only = 1;
        // Fetched again, because the assignment may have replaced the storage the old pointer led
        // to.
        path = strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    }
    const size_t nid_len = strcspn(path, ":");
    char url[MAX_URL];
    // For "foo:bar" nid_len is 3, so the host is "foo" and the query "urn:foo:bar". Without a
    // colon the whole path serves as the host.
    int n = snprintf(url, sizeof(url), "http://%.*s/uri-res/N2L?urn:%s", (int)nid_len, path, path);
    request_t *rreq = nullptr;
    // A result of sizeof(url) or more means the text was truncated, and a shortened URN would name
    // something else.
    if (urnNamespaceIsHostName(path, nid_len) && n > 0 && (size_t)n < sizeof(url))
        rreq = urlParse(METHOD_GET, url);
    if (rreq == nullptr) {
        debug(52, 3, "urnStart: Bad uri-res URL %s\n", storeUrlForLog(url));
        urnFail(urn, url);
        return;
    }
    httpHeaderAddStr(&rreq->header, HDR_ACCEPT, "text/plain");
    // The resolver's answer is kept like any page a client fetched.
    rreq->flags |= REQ_CACHABLE | REQ_HIERARCHICAL;
    urn->resolver_request = requestLinkAdd(rreq);
    urn->buf = static_cast<char *>(memTypeAlloc(MEM_4K_BUF));
    memBufInitDefault(&urn->answer);
    StoreEntry *re = storeFindPublicByUrl(url, METHOD_GET);
    if (re) {
        // urnStateFree unlocks the resolver's entry once on either path, so a found entry needs
        // its lock taken here.
        storeLockObject(re);
        storeEnsureMemObject(re, url, url);
        urn->resolver_entry = re;
        urn->reader = storeClientAttach(re, urn);
    } else {
        re = storeCreateEntry(url, url, rreq->flags, METHOD_GET);
        urn->resolver_entry = re;
        // The reader is attached before the fetch starts, so the answer cannot begin to arrive
        // with nobody reading it.
        urn->reader = storeClientAttach(re, urn);
        fwdStart(-1, re, rreq);
    }
    urnAskMore(urn);
}
