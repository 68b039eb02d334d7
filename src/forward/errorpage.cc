// Error pages: the template table (built-in ids and the custom pages of
// deny_info), the %-code expansion, and the two ways a page leaves: into the
// request's store entry or straight onto a descriptor.
// Deliberately not here: choosing which page a failure gets (the callers do).
#include "errorpage.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "Packer.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "ftp.h"
#include "globals.h"
#include "html_quote.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "store.h"
#include "hostname.h"
#include "tools.h"
#include "url.h"
#include "util.h"
#include "version.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

const char *const errorIdNames[ERR_MAX + 1] = {
    "ERR_NONE",
    "ERR_READ_TIMEOUT",
    "ERR_LIFETIME_EXP",
    "ERR_READ_ERROR",
    "ERR_WRITE_ERROR",
    "ERR_SHUTTING_DOWN",
    "ERR_CONNECT_FAIL",
    "ERR_INVALID_REQ",
    "ERR_UNSUP_REQ",
    "ERR_INVALID_URL",
    "ERR_SOCKET_FAILURE",
    "ERR_DNS_FAIL",
    "ERR_CANNOT_FORWARD",
    "ERR_FORWARDING_DENIED",
    "ERR_NO_RELAY",
    "ERR_ZERO_SIZE_OBJECT",
    "ERR_FTP_DISABLED",
    "ERR_FTP_FAILURE",
    "ERR_URN_RESOLVE",
    "ERR_ACCESS_DENIED",
    "ERR_CACHE_ACCESS_DENIED",
    "ERR_CACHE_MGR_ACCESS_DENIED",
    "ERR_QUARN_SIGNATURE",
    "ERR_FTP_PUT_CREATED",
    "ERR_FTP_PUT_MODIFIED",
    "ERR_FTP_PUT_ERROR",
    "ERR_FTP_NOT_FOUND",
    "ERR_FTP_FORBIDDEN",
    "ERR_FTP_UNAVAILABLE",
    "ERR_ONLY_IF_CACHED_MISS",
    "ERR_TOO_BIG",
    "TCP_RESET",
    "ERR_INVALID_RESP",
    "ERR_MAX",
};

// Pages whose text is part of the program rather than a file.
struct BuiltinPage {
    int id;
    const char *text;
};

// clang-format off
static const BuiltinPage BuiltinPages[] = {
    {ERR_QUARN_SIGNATURE,
     "\n<BR clear=\"all\">\n"
     "<HR noshade size=\"1px\">\n"
     "<ADDRESS>\n"
     "Generated %T by %h (%s)\n"
     "</ADDRESS>\n"
     "</BODY></HTML>\n"},
    {TCP_RESET, "reset"},
};
// clang-format on

// What a page without a text shows: its kind and the signature.
static const char *const ErrorBarePage =
    "<HTML><HEAD><TITLE>ERROR</TITLE></HEAD>\n<BODY>\n<H1>ERROR</H1>\n<P>%c</P>\n%S";

// The built-in default, tried when error_directory holds no such file.
static const char *const DefaultErrorDirectory = "/usr/local/quarn/etc/errors";

// Custom pages in the order deny_info lines first named them: page id
// ERR_MAX + index. They outlive a reload of the templates and go with
// errorClearPages.
// The tables own their texts, which therefore go with them at exit too.
struct XReleased {
    void operator()(char *p) const { xrelease(p); }
};
using OwnedText = std::unique_ptr<char, XReleased>;

struct ErrorDynamicPageInfo {
    int id;
    OwnedText page_name;
};
static std::vector<ErrorDynamicPageInfo> ErrorDynamicPages;

// Template texts by page id (index 0 and redirect pages have none).
static std::vector<OwnedText> error_text;

static int errorPageCount(void)
{
    return ERR_MAX + static_cast<int>(ErrorDynamicPages.size());
}

static const char *errorBuiltinText(int id)
{
    for (const BuiltinPage &b : BuiltinPages)
        if (b.id == id)
            return b.text;
    return nullptr;
}

// The whole file, or NULL (logged). A text without "%s" gets "%S" appended
// so that every page carries the signature.
static char *errorTryLoadText(const char *page_name, const char *dir)
{
    char path[1024];
    if (snprintf(path, sizeof(path), "%s/%s", dir, page_name) >= static_cast<int>(sizeof(path))) {
        debug(4, 0, "errorTryLoadText: '%s/%s': %s\n", dir, page_name, strerror(ENAMETOOLONG));
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) < 0) {
        debug(4, 0, "errorTryLoadText: '%s': %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(sb.st_size);
    char *text = static_cast<char *>(xcalloc(size + 3, 1));
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    const int read_errno = errno;
    close(fd);
    if (got != size) {
        debug(4, 0, "errorTryLoadText: failed to fully read: '%s': %s\n", path, strerror(read_errno));
        xrelease(text);
        return nullptr;
    }
    if (!strstr(text, "%s"))
        memcpy(text + strlen(text), "%S", 3);
    return text;
}

// The texts the pages had when they were cleared (a reconfigure), by page
// name, until they are loaded again: a template that cannot be read then
// keeps its page as it was.
static std::map<std::string, OwnedText> error_text_before;

// A template that cannot be read ends the server while it starts. Once it
// runs (a reconfigure), the page keeps the text it had; a page new to this
// configuration (a deny_info name) answers with the access-denied text, as
// deny_info pages are denials. Static pages come first, so that text is
// loaded by then.
static char *errorLoadTemplate(const char *page_name)
{
    const char *dir = Config.error_directory ? Config.error_directory : DefaultErrorDirectory;
    char *text = errorTryLoadText(page_name, dir);
    if (!text && strcmp(dir, DefaultErrorDirectory) != 0)
        text = errorTryLoadText(page_name, DefaultErrorDirectory);
    if (text)
        return text;
    if (!configured_once)
        fatalExit("failed to find or read error text file.");
    auto kept = error_text_before.find(page_name);
    if (kept != error_text_before.end() && kept->second) {
        debug(4, 0, "ERROR: failed to find or read error text file %s: the page keeps the text it had\n", page_name);
        return kept->second.release();
    }
    debug(4, 0, "ERROR: failed to find or read error text file %s: the page answers with the text of %s\n", page_name,
          errorIdNames[ERR_ACCESS_DENIED]);
    const char *denied = error_text[ERR_ACCESS_DENIED].get();
    return xstrdup(denied ? denied : "%S");
}

void errorLoadPages(void)
{
    error_text.clear();
    error_text.resize(errorPageCount());
    for (int i = ERR_NONE + 1; i < errorPageCount(); ++i) {
        if (const char *builtin = errorBuiltinText(i)) {
            error_text[i].reset(xstrdup(builtin));
        } else if (i < ERR_MAX) {
            error_text[i].reset(errorLoadTemplate(errorIdNames[i]));
        } else {
            const char *name = ErrorDynamicPages[i - ERR_MAX].page_name.get();
            if (!strchr(name, ':'))
                error_text[i].reset(errorLoadTemplate(name));
        }
    }
    error_text_before.clear();
}

void errorClearPages(void)
{
    error_text_before.clear();
    for (int i = ERR_NONE + 1; i < static_cast<int>(error_text.size()); ++i)
        if (error_text[i])
            error_text_before[errorPageNameOf(i)] = std::move(error_text[i]);
    error_text.clear();
    ErrorDynamicPages.clear();
}

int errorPageIdOf(const char *page_name)
{
    for (int i = ERR_NONE; i < ERR_MAX; ++i)
        if (strcmp(errorIdNames[i], page_name) == 0)
            return i;
    for (const ErrorDynamicPageInfo &info : ErrorDynamicPages)
        if (strcmp(info.page_name.get(), page_name) == 0)
            return info.id;
    return -1;
}

int errorReservePageId(const char *page_name)
{
    int id = errorPageIdOf(page_name);
    if (id >= 0)
        return id;
    id = errorPageCount();
    ErrorDynamicPages.push_back({id, OwnedText(xstrdup(page_name))});
    return id;
}

const char *errorPageNameOf(int page_id)
{
    if (page_id >= ERR_NONE && page_id < ERR_MAX)
        return errorIdNames[page_id];
    if (page_id >= ERR_MAX && page_id < errorPageCount())
        return ErrorDynamicPages[page_id - ERR_MAX].page_name.get();
    return "ERR_UNKNOWN";
}

// ---- The state ---------------------------------------------------------------

ErrorState *errorStateCreate(int kind, http_status status)
{
    ErrorState *err = cbdataAlloc(ErrorState);
    err->type = kind;
    err->page_id = kind;
    err->httpStatus = status;
    return err;
}

void errorStateDestroy(ErrorState *err)
{
    assert(err);
    if (err->request)
        requestLinkDrop(err->request);
    xrelease(err->url);
    xrelease(err->host);
    xrelease(err->dnsserver_msg);
    xrelease(err->redirect_url);
    xrelease(err->request_hdrs);
    wordlistFreeAll(&err->ftp.server_msg);
    xrelease(err->ftp.request);
    xrelease(err->ftp.reply);
    if (err->auth_user_request)
        authenticateAuthUserRequestUnlock(err->auth_user_request);
    err->auth_user_request = nullptr;
    if (err->flags.flag_cbdata)
        cbdataUnlock(err->callback_data);
    cbdataFree(err);
}

// ---- Expansion -------------------------------------------------------------

static void errorAppendRequestLine(MemBuf *mb, request_t *r)
{
    const char *path = strLen(r->urlpath) ? strBuf(r->urlpath) : "/";
    memBufAppendf(mb, "%s %s HTTP/%d.%d\n", MethodNames[r->method], path, r->http_ver.major, r->http_ver.minor);
    Packer p;
    packerToMemBufInit(&p, mb);
    httpHeaderPackFields(&r->header, &p);
    packerRelease(&p);
}

const char *errorConvert(char token, ErrorState *err)
{
    static MemBuf mb;
    memBufEmpty(&mb);
    request_t *r = err->request;
    const char *p = nullptr; // a text to quote; NULL: mb holds it
    int do_quote = 1;
    switch (token) {
    case 'a': {
        const char *user = r && r->auth_user_request ? authenticateRequestUserName(r->auth_user_request) : nullptr;
        p = user && *user ? user : "-";
        break;
    }
    case 'B':
        p = r ? ftpRootedUrl(r) : nullptr;
        if (!p)
            p = "[no URL]";
        break;
    case 'c':
        p = errorPageNameOf(err->type);
        break;
    case 'e':
        memBufAppendf(&mb, "%d", err->xerrno);
        break;
    case 'E':
        if (err->xerrno)
            memBufAppendf(&mb, "(%d) %s", err->xerrno, strerror(err->xerrno));
        else
            p = "[No Error]";
        break;
    case 'f':
        p = err->ftp.request ? err->ftp.request : "nothing";
        break;
    case 'F':
        p = err->ftp.request ? (err->ftp.reply ? err->ftp.reply : "") : "nothing";
        break;
    case 'g':
        for (const wordlist *w = err->ftp.server_msg; w; w = w->next)
            memBufAppendf(&mb, "%s\n", w->key);
        break;
    case 'h':
        p = getMyHostname();
        break;
    case 'H':
        p = r ? r->host : "[unknown host]";
        break;
    case 'i':
        p = inet_ntoa(err->src_addr);
        break;
    case 'I':
        p = err->host ? err->host : "[unknown]";
        break;
    case 'L':
        p = Config.err_html_text ? Config.err_html_text : "[not available]";
        do_quote = 0;
        break;
    case 'm': {
        const char *m = err->auth_user_request ? authenticateRequestMessage(err->auth_user_request) : nullptr;
        p = m ? m : "[not available]";
        break;
    }
    case 'M':
        p = r ? MethodNames[r->method] : "[unkown method]";
        break;
    case 'p':
        if (r)
            memBufAppendf(&mb, "%d", r->port);
        else
            p = "[unknown port]";
        break;
    case 'P':
        p = r ? ProtocolNames[r->protocol] : "[unkown protocol]";
        break;
    case 'R':
        if (r)
            errorAppendRequestLine(&mb, r);
        else
            p = err->request_hdrs ? err->request_hdrs : "[no request]";
        break;
    case 's':
        p = full_appname_string;
        break;
    case 'S':
        // Handled by the expansion itself, which knows whether it is
        // inside the signature; a bare call gives the loop-safe form.
        p = "[%S]";
        do_quote = 0;
        break;
    case 't':
        p = httpdLogTimeFormat(curtime);
        break;
    case 'T':
        p = rfc1123Format(curtime);
        break;
    case 'u':
        p = r ? urlFormatFull(r) : err->url ? err->url : "[no URL]";
        break;
    case 'U':
        p = r ? urlFormatForLog(r) : err->url ? storeUrlForLog(err->url) : "[no URL]";
        break;
    case 'w':
        p = Config.cache_mgr ? Config.cache_mgr : "[unknown]";
        break;
    case 'z':
        p = err->dnsserver_msg ? err->dnsserver_msg : "[unknown]";
        break;
    case '%':
        p = "%";
        break;
    default:
        memBufAppendf(&mb, "%%%c", token);
        do_quote = 0;
        break;
    }
    if (p) {
        memBufEmpty(&mb);
        memBufAppendBytes(&mb, p, static_cast<int>(strlen(p)));
    }
    if (do_quote) {
        // htmlQuote's buffer is reused by its next call: copy it back.
        std::string quoted = htmlQuote(mb.buf);
        memBufEmpty(&mb);
        memBufAppendBytes(&mb, quoted.data(), static_cast<int>(quoted.size()));
    }
    // The request's own text and full URL may carry credentials.
    if (token == 'R' || token == 'f')
        debug(4, 3, "errorConvert: %%%c --> [%d bytes]\n", token, static_cast<int>(mb.size));
    else
        debug(4, 3, "errorConvert: %%%c --> '%s'\n", token, token == 'u' ? storeUrlForLog(mb.buf) : mb.buf);
    return mb.buf;
}

// Appends the expansion of page_id's text for err. in_signature: this is
// the signature itself, whose own %S must not recurse.
static void errorExpandPage(ErrorState *err, int page_id, int in_signature, MemBuf *out)
{
    // An id that names no loaded text (out of range, a redirect's, or any
    // while the pages are reloaded) costs its page its wording, never the
    // server.
    const bool known = page_id > ERR_NONE && page_id < static_cast<int>(error_text.size());
    const char *text = known ? error_text[page_id].get() : nullptr;
    if (!text) {
        if (in_signature)
            return;
        debug(4, 1, "WARNING: error page %d (%s) has no text: sending a bare page\n", page_id,
              errorPageNameOf(page_id));
        text = ErrorBarePage;
    }
    const char *m = text;
    const char *pct;
    while ((pct = strchr(m, '%'))) {
        memBufAppendBytes(out, m, static_cast<int>(pct - m));
        const char token = pct[1];
        if (token == '\0') {
            // A lone '%' ends the text: keep it and stop there.
            memBufAppendBytes(out, "%", 1);
            m = pct + 1;
            break;
        }
        if (token == 'S' && !in_signature) {
            errorExpandPage(err, ERR_QUARN_SIGNATURE, 1, out);
        } else {
            const char *t = errorConvert(token, err);
            memBufAppendBytes(out, t, static_cast<int>(strlen(t)));
        }
        m = pct + 2;
    }
    memBufAppendBytes(out, m, static_cast<int>(strlen(m)));
}

// The deny_info redirect target with its first "%s" replaced by arg.
// The name is operator text, not a format: every other '%' stays as it is.
static void errorFormatRedirect(MemBuf *mb, const char *target, const char *arg)
{
    const char *s = strstr(target, "%s");
    if (!s) {
        memBufAppendBytes(mb, target, static_cast<int>(strlen(target)));
        return;
    }
    memBufAppendBytes(mb, target, static_cast<int>(s - target));
    memBufAppendBytes(mb, arg, static_cast<int>(strlen(arg)));
    memBufAppendBytes(mb, s + 2, static_cast<int>(strlen(s + 2)));
}

HttpReply *errorMakeReply(ErrorState *err)
{
    HttpReply *rep = httpReplyNew();
    const char *name = errorPageNameOf(err->page_id);
    if (strchr(name, ':')) {
        httpReplyComposeHeaders(rep, 1, 0, HTTP_MOVED_TEMPORARILY, nullptr, "text/html", 0, -1, -1);
        if (err->request) {
            MemBuf loc;
            memBufInitDefault(&loc);
            // The target is a third party: the URL goes without its
            // password. The encoder's buffer is reused by its next call:
            // copy first.
            std::string quoted = rfc1738EncodeReserved(urlFormatNoPassword(err->request));
            errorFormatRedirect(&loc, name, quoted.c_str());
            httpHeaderAddStr(&rep->header, HDR_LOCATION, loc.buf);
            memBufRelease(&loc);
        }
        httpHeaderAddStrf(&rep->header, HDR_X_QUARN_ERROR, "%d %s", err->httpStatus, "Access Denied");
        return rep;
    }
    MemBuf content;
    memBufInitDefault(&content);
    errorExpandPage(err, err->page_id, 0, &content);
    httpReplyComposeHeaders(rep, 1, 0, err->httpStatus, nullptr, "text/html", content.size, -1, -1);
    httpHeaderAddStrf(&rep->header, HDR_X_QUARN_ERROR, "%s %d", name, err->xerrno);
    httpBodySetBuffer(&rep->body, &content);
    return rep;
}

// ---- Sending ---------------------------------------------------------------

void errorNoteKind(request_t *request, int kind)
{
    if (request && kind != ERR_FTP_PUT_CREATED && kind != ERR_FTP_PUT_MODIFIED)
        request->err_type = kind;
}

void errorStoreReply(StoreEntry *entry, ErrorState *err)
{
    MemObject *mem = entry->mem_obj;
    assert(mem != nullptr);
    assert(mem->inmem_hi == 0);
    errorNoteKind(err->request, err->type);
    if (entry->store_status != STORE_PENDING) {
        // The fetch was aborted and every reader has gone: nobody to tell.
        assert(EBIT_TEST(entry->flags, ENTRY_ABORTED));
        assert(mem->nclients == 0);
        errorStateDestroy(err);
        return;
    }
    if (err->page_id == TCP_RESET && err->request) {
        debug(4, 2, "RSTing this reply\n");
        err->request->flags |= REQ_RESET;
    }
    storeLockObject(entry);
    HttpReply *rep = errorMakeReply(err);
    authenticateFixHeader(rep, err->auth_user_request, err->request, 0, 1);
    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeComposeReply(entry, rep, nullptr, 0);
    storeMarkNegativeCached(entry);
    storeReleaseRequest(entry);
    storeUnlockObject(entry);
    errorStateDestroy(err);
}

static void errorSendComplete(int fd, char *, size_t size, int errflag, void *data)
{
    ErrorState *err = cbdataCast<ErrorState>(data);
    debug(4, 3, "errorSendComplete: FD %d, size=%ld\n", fd, static_cast<long>(size));
    if (errflag != COMM_CLOSING_DOWN && !fd_table[fd].flags.closing) {
        if (err->callback) {
            debug(4, 3, "errorSendComplete: callback\n");
            if (!err->flags.flag_cbdata || cbdataValid(err->callback_data))
                err->callback(fd, err->callback_data, size);
        } else {
            debug(4, 3, "errorSendComplete: comm_close\n");
            comm_close(fd);
        }
    }
    errorStateDestroy(err);
}

void errorSend(int fd, ErrorState *err)
{
    assert(fd >= 0 && fd_table[fd].flags.open);
    debug(4, 3, "errorSend: FD %d, err=%p\n", fd, static_cast<void *>(err));
    errorNoteKind(err->request, err->type);
    if (err->callback && err->callback_data && !err->flags.flag_cbdata) {
        cbdataLock(err->callback_data);
        err->flags.flag_cbdata = 1;
    }
    HttpReply *rep = errorMakeReply(err);
    MemBuf mb = httpReplyPackToBuf(rep);
    httpReplyFree(rep);
    comm_send_membuf(fd, &mb, errorSendComplete, err);
}
