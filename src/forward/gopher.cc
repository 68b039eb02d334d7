// The Gopher gateway: the request line (selector, search query or CSO
// query), the reply header by item type, and the conversion of menus,
// search results and CSO answers into HTML line by line as they arrive.
// Search items without a query word get a search page of our own and the
// server is never asked.
//
// Not here: Gopher+ attributes and ASK forms (items are plain Gopher).
#include "gopher.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "html_quote.h"
#include "mem.h"
#include "mime.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "stat_counters.h"
#include "store.h"
#include "counters.h"
#include "hostname.h"
#include "url.h"
#include "util.h"
#include "version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// What the gateway makes of the server's answer.
enum GopherOutputMode {
    GOPHER_RELAY = 0, // stored as it comes
    GOPHER_MENU = 1,
    GOPHER_SEARCH_RESULT = 2,
    GOPHER_CSO_RESULT = 3,
    GOPHER_SEARCH_PAGE = 4, // made here, the server is not asked
    GOPHER_CSO_PAGE = 5,
};

#define GOPHER_LINE_SZ 4096

// Callback data of type GopherStateData.
struct GopherStateData {
    StoreEntry *entry; // locked
    int output_mode;   // GopherOutputMode
    int header_added;  // the HTML page head is stored
    int pre_open;      // a PRE element is open in the stored HTML
    char item_type;
    char selector[GOPHER_SELECTOR_MAX + 1];
    int cso_record;  // CSO record being shown
    int pending_len; // bytes of an incomplete line kept
    char *pending;   // that line (4K pool)
    int fd;
    FwdState *fwd;
    int reply_stored; // the reply header is in the entry
};

CBDATA_TYPE(GopherStateData);

static char gopherReadBuf[GOPHER_LINE_SZ];

static void gopherReadReply(int fd, void *data);

// ---- Item types ---------------------------------------------------------------

// The icon name of an item type; NULL for information lines.
static const char *gopherIconName(char type)
{
    switch (type) {
    case '0':
    case 'h':
        return "internal-text";
    case '1':
        return "internal-menu";
    case '2':
    case '7':
        return "internal-index";
    case '4':
    case '5':
    case '6':
    case '9':
        return "internal-binary";
    case '8':
    case 'T':
        return "internal-telnet";
    case ':':
    case 'I':
    case 'g':
        return "internal-image";
    case ';':
        return "internal-movie";
    case '<':
    case 's':
        return "internal-sound";
    case 'i':
        return nullptr;
    default:
        return "internal-unknown";
    }
}

// The fixed Content-Type of a type, or NULL when the MIME table decides.
static const char *gopherFixedContentType(char type)
{
    switch (type) {
    case '1':
    case '2':
    case '7':
    case 'h':
    case 'w':
        return "text/html";
    case ':':
    case 'I':
    case 'g':
        return "image/gif";
    case ';':
        return "video/mpeg";
    case '<':
    case 's':
        return "audio/basic";
    default:
        return nullptr;
    }
}

static const char *gopherDefaultContentType(char type)
{
    switch (type) {
    case '4':
    case '5':
    case '6':
    case '9':
        return "www/unknown";
    default:
        return "text/plain";
    }
}

int gopherParsePath(const char *path, char *type, char *selector, size_t size)
{
    if (*path == '/')
        path++;
    selector[0] = '\0';
    if (*path == '\0') {
        *type = '1';
        return 0;
    }
    *type = *path++;
    size_t len = 0;
    char *decoded = urlPercentDecode(const_cast<char *>(path), 1, &len);
    int rc = 0;
    if (len >= size || strlen(decoded) != len || strpbrk(decoded, "\r\n"))
        rc = -1;
    else
        memcpy(selector, decoded, len + 1);
    xrelease(decoded);
    return rc;
}

int gopherTypeCachable(const request_t *request)
{
    const char *path = strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    if (*path == '/')
        path++;
    switch (*path) {
    case '2':
    case '7':
    case '8':
    case 'T':
        return 0;
    default:
        return 1;
    }
}

// ---- The page around converted answers -----------------------------------------------

static void gopherPageHead(MemBuf *out, const char *title)
{
    memBufAppendf(out,
                  "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                  "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
                  "<HTML><HEAD><TITLE>%s</TITLE>"
                  "<STYLE type=\"text/css\"><!--BODY{background-color:#ffffff;font-family:verdana,sans-serif}"
                  "--></STYLE>\n"
                  "</HEAD>\n<BODY><H1>%s</H1>\n",
                  title, title);
}

static void gopherPageFoot(MemBuf *out)
{
    memBufAppendf(out, "<HR noshade size=\"1px\">\n<ADDRESS>\nGenerated %s by %s (%s)\n</ADDRESS></BODY></HTML>\n",
                  rfc1123Format(curtime), getMyHostname(), full_appname_string);
}

// Stores what one step made, in one piece, and lets the readers see it.
static void gopherFlush(GopherStateData *state, MemBuf *out)
{
    if (out->size > 0)
        storeAppend(state->entry, out->buf, out->size);
    storeResumeSending(state->entry);
}

// ---- Menu and CSO lines ---------------------------------------------------------------

static std::string gopherQuote(const char *text)
{
    return htmlQuote(text);
}

// A selector as a URL path: '/' stays (a link names the same object as the
// URL a person types, under one cache key); what would end or split the
// path, '?' among it, is escaped.
static std::string gopherEscapeSelector(const char *selector)
{
    std::string out;
    for (const char *c = rfc1738Encode(selector); *c; c++) {
        if (*c == '?')
            out += "%3f";
        else
            out += *c;
    }
    return out;
}

std::string gopherMenuLineToHtml(const char *line)
{
    char type = line[0];
    if (type == '\0' || type == '.')
        return "";
    std::string rest(line + 1);
    // Fields: name, selector, host, port, and whatever a server adds.
    std::string fields[4];
    int n = 0;
    size_t at = 0;
    while (n < 4) {
        size_t tab = rest.find('\t', at);
        fields[n++] = rest.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
        if (tab == std::string::npos)
            break;
        at = tab + 1;
    }
    for (std::string &f : fields) {
        size_t cut = f.find_first_of("\r\n");
        if (cut != std::string::npos)
            f.erase(cut);
    }
    const std::string &name = fields[0];
    const std::string &selector = fields[1];
    const std::string &host = fields[2];
    std::string port = n > 3 ? fields[3] : "";
    if (n < 3 || (type != 'i' && host.empty()))
        return "";
    if (type == 'i')
        return "\t" + gopherQuote(name.c_str()) + "\n";
    if (port == "0")
        port.clear();
    const char *icon_name = gopherIconName(type);
    std::string icon = gopherQuote(mimeIconUrl(icon_name ? icon_name : "internal-unknown"));
    std::string qname = gopherQuote(name.c_str());
    std::string out = "<IMG border=\"0\" SRC=\"" + icon + "\"> <A HREF=\"";
    if (type == '8' || type == 'T') {
        out += "telnet://";
        if (!selector.empty())
            out += gopherQuote(rfc1738EncodeReserved(selector.c_str())) + "@";
        out += gopherQuote(rfc1738EncodeReserved(host.c_str()));
        if (!port.empty())
            out += ":" + gopherQuote(port.c_str());
        out += "/";
    } else {
        std::string hostport = gopherQuote(host.c_str());
        if (!port.empty())
            hostport += ":" + gopherQuote(port.c_str());
        if (selector.compare(0, 5, "GET /") == 0) {
            out += "http://" + hostport + "/" + gopherQuote(rfc1738EncodePart(selector.c_str() + 5));
        } else {
            // The type is the server's byte like the selector: a quote or
            // a blank there would end the attribute.
            const char type_text[2] = {type, '\0'};
            out += "gopher://" + hostport + "/" + gopherQuote(gopherEscapeSelector(type_text).c_str()) +
                   gopherQuote(gopherEscapeSelector(selector.c_str()).c_str());
        }
    }
    out += "\">" + qname + "</A>\n";
    return out;
}

// "-200:1:text" is a field of record 1; "102:text" and the 50x lines are
// messages; everything else says nothing a reader needs.
static void gopherCsoLine(GopherStateData *state, const char *line, MemBuf *out)
{
    int code = 0;
    int recno = 0;
    int used = 0;
    if (line[0] == '-') {
        if (sscanf(line + 1, "%d:%d:%n", &code, &recno, &used) < 2 || used == 0)
            return;
        if (code != 200)
            return;
        const char *text = line + 1 + used;
        if (recno != state->cso_record) {
            memBufAppendf(out, "</PRE><HR noshade size=\"1px\"><H2>Record# %d<br><i>%s</i></H2>\n<PRE>", recno,
                          htmlQuote(text));
            state->cso_record = recno;
        } else {
            memBufAppendf(out, "%s\n", htmlQuote(text));
        }
        return;
    }
    if (sscanf(line, "%d:%n", &code, &used) < 1 || used == 0)
        return;
    if (code == 102 || code == 501 || code == 502)
        memBufAppendf(out, "</PRE><HR noshade size=\"1px\"><H2>%s</H2>\n<PRE>", htmlQuote(line + used));
}

static void gopherLine(GopherStateData *state, char *line, MemBuf *out)
{
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\r')
        line[len - 1] = '\0';
    if (line[0] == '.')
        return;
    if (!state->header_added) {
        gopherPageHead(out, state->output_mode == GOPHER_CSO_RESULT ? "CSO Search Result" : "Gopher Menu");
        memBufAppendBytes(out, "<PRE>", 5);
        state->header_added = 1;
        state->pre_open = 1;
    }
    if (state->output_mode == GOPHER_CSO_RESULT) {
        gopherCsoLine(state, line, out);
        return;
    }
    std::string html = gopherMenuLineToHtml(line);
    memBufAppendBytes(out, html.data(), (int)html.size());
}

// Takes the next piece of a menu, search result or CSO answer: whole lines
// are converted, an incomplete last one waits in pending for the next read.
static void gopherConvert(GopherStateData *state, const char *data, int len, MemBuf *out)
{
    const char *end = data + len;
    while (data < end) {
        const char *lf = static_cast<const char *>(memchr(data, '\n', (size_t)(end - data)));
        const char *stop = lf ? lf : end;
        int take = (int)(stop - data);
        if (state->pending_len + take >= GOPHER_LINE_SZ) {
            debug(10, 1, "GopherHTML: Buffer overflow. Lost some data on URL: %s\n", storeEntryLogUrl(state->entry));
            take = GOPHER_LINE_SZ - 1 - state->pending_len;
        }
        memcpy(state->pending + state->pending_len, data, (size_t)take);
        state->pending_len += take;
        data = lf ? lf + 1 : end;
        if (!lf)
            break;
        state->pending[state->pending_len] = '\0';
        state->pending_len = 0;
        // A NUL inside a line ends what is shown of it.
        gopherLine(state, state->pending, out);
    }
}

// The search and CSO pages made without asking the server.
static void gopherSearchPage(GopherStateData *state, MemBuf *out)
{
    const std::string url = htmlQuote(storeEntryLogUrl(state->entry));
    if (state->output_mode == GOPHER_SEARCH_PAGE) {
        gopherPageHead(out, ("Gopher Index " + url).c_str());
        memBufAppendf(out, "<p>This is a searchable Gopher index. Use the search\n"
                           "function of your browser to enter search terms.\n<ISINDEX>\n");
    } else {
        gopherPageHead(out, ("CSO Search of " + url).c_str());
        memBufAppendf(out, "<P>A CSO database usually contains a phonebook or\n"
                           "directory.  Use the search function of your browser to enter\n"
                           "search terms.</P><ISINDEX>\n");
    }
    gopherPageFoot(out);
    state->header_added = 1;
}

static void gopherFinishPage(GopherStateData *state)
{
    MemBuf out;
    memBufInitDefault(&out);
    if (state->pending_len > 0) {
        // The last line of a server that does not end it.
        state->pending[state->pending_len] = '\0';
        state->pending_len = 0;
        gopherLine(state, state->pending, &out);
    }
    if (!state->header_added) {
        gopherPageHead(&out, "Server Return Nothing");
        memBufAppendf(&out, "<P>The Gopher query resulted in a blank response</P>");
    } else if (state->pre_open) {
        memBufAppendf(&out, "</PRE>\n");
    }
    gopherPageFoot(&out);
    gopherFlush(state, &out);
    memBufRelease(&out);
}

// ---- The reply header -------------------------------------------------------------------

static void gopherMakeReplyHead(const GopherStateData *state, MemBuf *mb)
{
    memBufAppendf(mb, "HTTP/1.0 200 OK Gatewaying\r\nServer: Quarn/%s\r\nDate: %s\r\n", version_string,
                  rfc1123Format(curtime));
    char type = state->item_type;
    if (const char *fixed = gopherFixedContentType(type)) {
        memBufAppendf(mb, "Content-Type: %s\r\n", fixed);
    } else {
        // The selector is the server's name for the item: its extension
        // says what it holds.
        const char *ctype = mimeLookupType(state->selector);
        const char *encoding = mimeLookupEncoding(state->selector);
        if (encoding)
            memBufAppendf(mb, "Content-Encoding: %s\r\n", encoding);
        memBufAppendf(mb, "Content-Type: %s\r\n", ctype ? ctype : gopherDefaultContentType(type));
    }
    memBufAppendBytes(mb, "\r\n", 2);
}

// Readers are held back until the first converted piece follows the
// header: a reader never sees a header without its page.
static void gopherStoreReplyHead(GopherStateData *state)
{
    StoreEntry *entry = state->entry;
    MemBuf mb;
    memBufInitDefault(&mb);
    gopherMakeReplyHead(state, &mb);
    storeDelaySending(entry);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeAppend(entry, mb.buf, mb.size);
    HttpReply *reply = entry->mem_obj->reply;
    httpReplyParseBuffer(reply, mb.buf, (size_t)mb.size);
    reply->hdr_sz = mb.size;
    entry->mem_obj->reply_parsed_from_data = 1;
    storeSetTimesFromReply(entry);
    memBufRelease(&mb);
    state->reply_stored = 1;
}

// ---- The fetch ------------------------------------------------------------------------

static void gopherStateRelease(int, void *data)
{
    GopherStateData *state = cbdataCast<GopherStateData>(data);
    storeUnlockObject(state->entry);
    state->entry = nullptr;
    memTypeFree(state->pending, MEM_4K_BUF);
    state->pending = nullptr;
    cbdataFree(state);
}

static void gopherTimeout(int fd, void *data)
{
    GopherStateData *state = cbdataCast<GopherStateData>(data);
    debug(10, 4, "gopherTimeout: FD %d: '%s'\n", fd, storeEntryLogUrl(state->entry));
    fwdServerFailed(state->fwd, fd, ERR_READ_TIMEOUT, 0);
}

static void gopherReadReply(int fd, void *data)
{
    GopherStateData *state = cbdataCast<GopherStateData>(data);
    StoreEntry *entry = state->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    errno = 0;
    int read_sz = GOPHER_LINE_SZ - 1;
    const DelayId delay_id = fwdServerReadDelay(fd, entry, &read_sz);
    int len = fd_table[fd].read_method(fd, gopherReadBuf, read_sz);
    statCounter.syscalls.sock.reads++;
    debug(10, 5, "gopherReadReply: FD %d read len=%d\n", fd, len);
    if (len > 0) {
        delayChargeBytes(delay_id, len);
        fwdCountServerBytes(fd, FD_READ, PROTO_GOPHER, len);
        commSetTimeout(fd, Config.read_timeout, gopherTimeout, state);
        ioStatsCountRead(&IOStats.Gopher, len);
    }
    if (len < 0) {
        debug(50, 1, "gopherReadReply: error reading: %s\n", xerrnoText());
        if (commErrnoIsTransient(errno)) {
            commSetSelect(fd, COMM_WANT_READ, gopherReadReply, state, 0);
            return;
        }
        fwdServerFailed(state->fwd, fd, ERR_READ_ERROR, errno);
        return;
    }
    if (len == 0 && !state->reply_stored) {
        fwdServerFailed(state->fwd, fd, ERR_ZERO_SIZE_OBJECT, 0);
        return;
    }
    if (len == 0) {
        if (state->output_mode != GOPHER_RELAY)
            gopherFinishPage(state);
        storeSetTimesFromReply(entry);
        storeResumeSending(entry);
        fwdComplete(state->fwd);
        comm_close(fd);
        return;
    }
    if (!state->reply_stored)
        gopherStoreReplyHead(state);
    if (state->output_mode != GOPHER_RELAY) {
        MemBuf out;
        memBufInitDefault(&out);
        gopherConvert(state, gopherReadBuf, len, &out);
        gopherFlush(state, &out);
        memBufRelease(&out);
    } else {
        storeAppend(entry, gopherReadBuf, len);
        storeResumeSending(entry);
    }
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return; // the abort closes the descriptor
    commSetSelect(fd, COMM_WANT_READ, gopherReadReply, state, 0);
}

static void gopherSendComplete(int fd, char *, size_t size, int status, void *data)
{
    GopherStateData *state = cbdataCast<GopherStateData>(data);
    debug(10, 5, "gopherSendComplete: FD %d size: %d errflag: %d\n", fd, (int)size, status);
    if (size > 0) {
        fwdCountServerBytes(fd, FD_WRITE, PROTO_GOPHER, size);
    }
    if (status == COMM_CLOSING_DOWN)
        return;
    if (status != COMM_SUCCESS) {
        fwdServerFailed(state->fwd, fd, ERR_WRITE_ERROR, errno);
        return;
    }
    switch (state->item_type) {
    case '1':
        state->output_mode = GOPHER_MENU;
        break;
    case '2':
        state->output_mode = GOPHER_CSO_RESULT;
        state->cso_record = 0;
        break;
    case '7':
        state->output_mode = GOPHER_SEARCH_RESULT;
        break;
    default:
        state->output_mode = GOPHER_RELAY;
        break;
    }
    state->header_added = 0;
    commSetSelect(fd, COMM_WANT_READ, gopherReadReply, state, 0);
    commSetDeferCheck(fd, fwdDeferServerRead, state->entry);
}

// The request line; false when it does not fit (nothing is sent then).
static bool gopherRequestLine(const GopherStateData *state, char *buf, size_t size)
{
    int n;
    const char *q = strchr(state->selector, '?');
    if (state->item_type == '2') {
        n = snprintf(buf, size, "query %s\r\nquit\r\n", q ? q + 1 : "");
    } else if (state->item_type == '7' && q) {
        n = snprintf(buf, size, "%.*s\t%s\r\n", (int)(q - state->selector), state->selector, q + 1);
    } else {
        n = snprintf(buf, size, "%s\r\n", state->selector);
    }
    return n > 0 && (size_t)n < size;
}

static void gopherSendRequest(int fd, void *data)
{
    GopherStateData *state = cbdataCast<GopherStateData>(data);
    debug(10, 5, "gopherSendRequest: FD %d\n", fd);
    char *buf = static_cast<char *>(memTypeAlloc(MEM_4K_BUF));
    // gopherStart checked that the line fits.
    (void)gopherRequestLine(state, buf, 4096);
    comm_write(fd, buf, strlen(buf), gopherSendComplete, state, memReleaseBuf4K);
    StoreEntry *e = state->entry;
    if (EBIT_TEST(e->flags, ENTRY_CACHABLE) && !EBIT_TEST(e->flags, RELEASE_REQUEST))
        storeSetPublicKey(e);
}

// The URL's selector is refused before anything goes out: the 400 names
// the URL, and the server hears nothing of it.
static void gopherRefuse(FwdState *fwd)
{
    debug(10, 2, "gopherStart: bad selector in %s\n", storeEntryLogUrl(fwd->entry));
    fwd->flags.no_retry = 1;
    fwdFail(fwd, errorStateCreate(ERR_INVALID_URL, HTTP_BAD_REQUEST));
    comm_close(fwd->server_fd);
}

void gopherStart(FwdState *fwd)
{
    int fd = fwd->server_fd;
    StoreEntry *entry = fwd->entry;
    debug(10, 3, "gopherStart: %s\n", storeEntryLogUrl(entry));
    const char *path = strBuf(fwd->request->urlpath) ? strBuf(fwd->request->urlpath) : "";
    char type;
    char selector[GOPHER_SELECTOR_MAX + 1];
    char line[4096];
    if (gopherParsePath(path, &type, selector, sizeof(selector)) != 0) {
        gopherRefuse(fwd);
        return;
    }
    CBDATA_INIT_TYPE(GopherStateData);
    GopherStateData *state = cbdataAlloc(GopherStateData);
    state->entry = entry;
    state->fwd = fwd;
    state->fd = fd;
    state->item_type = type;
    memcpy(state->selector, selector, sizeof(selector));
    if (!gopherRequestLine(state, line, sizeof(line))) {
        cbdataFree(state);
        gopherRefuse(fwd);
        return;
    }
    state->pending = static_cast<char *>(memTypeAlloc(MEM_4K_BUF));
    storeLockObject(entry);
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    comm_add_close_handler(fd, gopherStateRelease, state);
    if ((type == '7' || type == '2') && strchr(state->selector, '?') == nullptr) {
        state->output_mode = type == '7' ? GOPHER_SEARCH_PAGE : GOPHER_CSO_PAGE;
        gopherStoreReplyHead(state);
        MemBuf out;
        memBufInitDefault(&out);
        gopherSearchPage(state, &out);
        gopherFlush(state, &out);
        memBufRelease(&out);
        fwdComplete(fwd);
        comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_WANT_WRITE, gopherSendRequest, state, 0);
    commSetTimeout(fd, Config.read_timeout, gopherTimeout, state);
}
