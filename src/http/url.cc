// URL parsing into request records, the method and protocol tables with the
// extension-method slots, the text forms of a request's URL, and the
// domain-name comparison shared by domain ACLs and peer domain lists.
#include "url.h"

#include "HttpRequest.h"
#include "cache_cf.h"
#include "debug.h"
#include "hostname.h"
#include "rfc1738.h"
#include "util.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// clang-format off
const char *MethodNames[METHOD_ENUM_END] = {
    "NONE", "GET", "POST", "PUT", "HEAD", "CONNECT", "TRACE", "PURGE", "OPTIONS", "DELETE",
    "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "BMOVE", "BDELETE",
    "BPROPFIND", "BPROPPATCH", "BCOPY", "SEARCH", "SUBSCRIBE", "UNSUBSCRIBE", "POLL",
    "%EXT00", "%EXT01", "%EXT02", "%EXT03", "%EXT04", "%EXT05", "%EXT06", "%EXT07", "%EXT08",
    "%EXT09", "%EXT10", "%EXT11", "%EXT12", "%EXT13", "%EXT14", "%EXT15", "%EXT16", "%EXT17",
    "%EXT18", "%EXT19", "ERROR"};

const char *const ProtocolNames[PROTO_MAX + 1] = {
    "NONE", "http", "ftp", "gopher", "wais", "cache_object", "icp", "htcp", "urn", "whois",
    "internal", "https", "TOTAL"};
// clang-format on

int urlUriWhitespace = URI_WHITESPACE_STRIP;
const char *urlAppendDomain = nullptr;
int urlStripQueryTerms = 1;

// Outside text in a log line: control and 8-bit bytes are escaped so that
// a URL can neither forge or split lines of the cache log nor carry raw
// bytes into it. Static buffer.
static const char *urlLogText(const char *s)
{
    static char buf[MAX_URL * 3 + 1];
    return debugEscapeText(s, strlen(s), buf, sizeof(buf));
}

// Refused URLs come from anyone: clients, and ICP queries by the datagram.
static DebugLimit urlRefusedLog = {"refused URLs", 0, 0, 0};

// The URL for a log line: the password of a user part is left out.
static const char *urlLogTextNoPassword(const char *url)
{
    static char buf[MAX_URL];
    const char *auth = strstr(url, "://");
    if (!auth)
        return urlLogText(url);
    auth += 3;
    size_t alen = strcspn(auth, "/");
    // A cache-manager URL carries its password after an '@' in the path.
    if (strncasecmp(url, "cache_object://", 15) == 0) {
        if (const char *mgr_at = strchr(auth + alen, '@')) {
            snprintf(buf, sizeof(buf), "%.*s", (int)(mgr_at - url), url);
            return urlLogText(buf);
        }
    }
    const char *at = (const char *)memrchr(auth, '@', alen);
    const char *colon = at ? (const char *)memchr(auth, ':', at - auth) : nullptr;
    if (!colon)
        return urlLogText(url);
    snprintf(buf, sizeof(buf), "%.*s%s", (int)(colon - url), url, at);
    return urlLogText(buf);
}

static int urlIsWhite(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static void urlRemoveWhite(char *s)
{
    char *o = s;
    for (char *p = s; *p; ++p)
        if (!urlIsWhite((unsigned char)*p))
            *o++ = *p;
    *o = '\0';
}

// Read leniently, "443abc" would connect to 443.
int urlParsePort(const char *s)
{
    int port = 0;
    if (*s == '\0')
        return -1;
    for (; *s; ++s) {
        if (!isdigit((unsigned char)*s))
            return -1;
        port = port * 10 + (*s - '0');
        if (port > 65535)
            return -1;
    }
    return port > 0 ? port : -1;
}

int urlMethodLookup(const char *name)
{
    if (!name || *name == '%')
        return METHOD_NONE;
    for (int m = METHOD_GET; m < METHOD_ERROR; ++m)
        if (strcasecmp(name, MethodNames[m]) == 0)
            return m;
    return METHOD_NONE;
}

int urlProtocolLookup(const char *s)
{
    if (!s)
        return PROTO_NONE;
    if (strcasecmp(s, "http") == 0)
        return PROTO_HTTP;
    if (strcasecmp(s, "ftp") == 0)
        return PROTO_FTP;
    if (strcasecmp(s, "https") == 0)
        return PROTO_HTTPS;
    if (strcasecmp(s, "file") == 0)
        return PROTO_FTP;
    if (strcasecmp(s, "gopher") == 0)
        return PROTO_GOPHER;
    if (strcasecmp(s, "wais") == 0)
        return PROTO_WAIS;
    if (strcasecmp(s, "cache_object") == 0)
        return PROTO_CACHEOBJ;
    if (strcasecmp(s, "urn") == 0)
        return PROTO_URN;
    if (strcasecmp(s, "whois") == 0)
        return PROTO_WHOIS;
    if (strcasecmp(s, "internal") == 0)
        return PROTO_INTERNAL;
    return PROTO_NONE;
}

int urlProtocolDefaultPort(int p)
{
    switch (p) {
    case PROTO_HTTP:
        return 80;
    case PROTO_HTTPS:
        return 443;
    case PROTO_FTP:
        return 21;
    case PROTO_GOPHER:
        return 70;
    case PROTO_WAIS:
        return 210;
    case PROTO_CACHEOBJ:
    case PROTO_INTERNAL:
        return 3128;
    case PROTO_WHOIS:
        return 43;
    default:
        return 0;
    }
}

request_t *urnParse(int method, const char *urn)
{
    debug(50, 5, "urnParse: %s\n", urlLogText(urn));
    // The name is written back into request lines and logs as it is: a
    // control byte (CR, LF) there would split a line.
    for (const unsigned char *t = (const unsigned char *)urn + 4; *t; ++t) {
        if (*t < 32 || *t == 127) {
            debugLimited(&urlRefusedLog, 50, 1, "urnParse: Illegal character in URN '%s'\n", urlLogText(urn));
            return nullptr;
        }
    }
    return requestNew(method, PROTO_URN, urn + 4);
}

request_t *urlParse(int method, const char *url)
{
    static char proto[MAX_URL];
    static char login[MAX_URL];
    static char host[MAX_URL];
    static char urlpath[MAX_URL];
    int port;
    const char *portText = nullptr; // as written, for the log
    int protocol = PROTO_NONE;

    proto[0] = host[0] = urlpath[0] = login[0] = '\0';
    if (!url)
        return nullptr;
    size_t l = strlen(url);
    size_t appendLen = urlAppendDomain ? strlen(urlAppendDomain) : 0;
    if (l + appendLen > MAX_URL - 1) {
        debugLimited(&urlRefusedLog, 23, 1, "urlParse: URL too large (%d bytes)\n", (int)l);
        return nullptr;
    }
    if (method == METHOD_CONNECT) {
        // host[:port]; the host runs up to the first ':'.
        const char *colon = strchr(url, ':');
        size_t hl = colon ? (size_t)(colon - url) : l;
        if (hl == 0)
            return nullptr;
        memcpy(host, url, hl);
        host[hl] = '\0';
        port = 443;
        if (colon && colon[1] != '\0') {
            portText = colon + 1;
            port = urlParsePort(portText);
        }
    } else if (strncasecmp(url, "urn:", 4) == 0) {
        return urnParse(method, url);
    } else {
        // "%[^:]://%[^/]%[^\r\n]"
        const char *colon = strchr(url, ':');
        if (!colon || colon == url || strncmp(colon, "://", 3) != 0)
            return nullptr;
        memcpy(proto, url, colon - url);
        proto[colon - url] = '\0';
        const char *h = colon + 3;
        size_t hl = strcspn(h, "/");
        if (hl == 0)
            return nullptr;
        memcpy(host, h, hl);
        host[hl] = '\0';
        const char *p = h + hl;
        size_t pl = strcspn(p, "\r\n");
        memcpy(urlpath, p, pl);
        urlpath[pl] = '\0';
        protocol = urlProtocolLookup(proto);
        port = urlProtocolDefaultPort(protocol);
        if (char *at = strrchr(host, '@')) {
            *at = '\0';
            // A login that does not fit the request's buffer is refused,
            // never cut: cut, it would log in with another password (or
            // as another user).
            if (strlen(host) > MAX_LOGIN_SZ - 1) {
                debugLimited(&urlRefusedLog, 23, 1, "urlParse: Login too long (%d bytes)\n", (int)strlen(host));
                return nullptr;
            }
            xstrcopy(login, host, sizeof(login));
            memmove(host, at + 1, strlen(at + 1) + 1);
            // The login is written back into request lines and logs: a
            // control byte there could split a line, a blank the request
            // line's URL.
            for (const unsigned char *t = (const unsigned char *)login; *t; ++t) {
                if (*t <= 32 || *t == 127) {
                    // the user only: the password never reaches the log
                    login[strcspn(login, ":")] = '\0';
                    debugLimited(&urlRefusedLog, 23, 1, "urlParse: Illegal character in login '%s'\n",
                                 urlLogText(login));
                    return nullptr;
                }
            }
        }
        if (char *t = strchr(host, ':')) {
            *t++ = '\0';
            if (*t != '\0') {
                portText = t;
                port = urlParsePort(t);
            }
        }
    }
    xstrtolower(host);
    if (urlUriWhitespace == URI_WHITESPACE_STRIP || urlUriWhitespace > URI_WHITESPACE_DENY)
        urlRemoveWhite(host);
    for (const char *t = host; *t; ++t) {
        unsigned char c = (unsigned char)*t;
        if (!isalnum(c) && c != '-' && c != '.') {
            debugLimited(&urlRefusedLog, 23, 1, "urlParse: Illegal character in hostname '%s'\n", urlLogText(host));
            return nullptr;
        }
    }
    if (urlAppendDomain && !strchr(host, '.'))
        strncat(host, urlAppendDomain, 256);
    size_t hl = strlen(host);
    while (hl > 0 && host[hl - 1] == '.')
        host[--hl] = '\0';
    // A name that does not fit the request's buffer is refused, never cut:
    // cut, it would name another host.
    if (hl == 0 || host[0] == '.' || strstr(host, "..") || hl > QUARNHOSTNAMELEN - 1) {
        debugLimited(&urlRefusedLog, 23, 1, "urlParse: Illegal hostname '%s'\n", urlLogText(host));
        return nullptr;
    }
    if (port < 1 || port > 65535) {
        char number[16];
        snprintf(number, sizeof(number), "%d", port);
        debug(23, 3, "urlParse: Invalid port '%s'\n", portText ? urlLogText(portText) : number);
        return nullptr;
    }
    if (strpbrk(urlpath, " \t\r\n")) {
        debug(23, 2, "urlParse: URI has whitespace: {%s}\n", urlLogTextNoPassword(url));
        switch (urlUriWhitespace) {
        case URI_WHITESPACE_ALLOW:
            break;
        case URI_WHITESPACE_ENCODE: {
            const char *t = rfc1738EncodePart(urlpath);
            xstrcopy(urlpath, t, sizeof(urlpath));
            break;
        }
        case URI_WHITESPACE_CHOP:
            urlpath[strcspn(urlpath, " \t\r\n")] = '\0';
            break;
        case URI_WHITESPACE_DENY:
            return nullptr;
        default:
            urlRemoveWhite(urlpath);
            break;
        }
    }
    request_t *request = requestNew(method, protocol, urlpath);
    xstrcopy(request->host, host, sizeof(request->host));
    xstrcopy(request->login, login, sizeof(request->login));
    request->port = (unsigned short)port;
    return request;
}

// The canonical text into buf (size n); user and password as given, or the
// user alone in the log form. Cut at n, which MAX_URL * 2 makes moot for
// any URL urlParse accepts.
static char *urlCanonicalText(const request_t *request, int logForm, char *buf, size_t n)
{
    const char *path = strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    if (request->protocol == PROTO_URN) {
        snprintf(buf, n, "urn:%s", path);
        return buf;
    }
    if (request->method == METHOD_CONNECT) {
        snprintf(buf, n, "%s:%d", request->host, (int)request->port);
        return buf;
    }
    char user[MAX_LOGIN_SZ];
    xstrcopy(user, request->login, sizeof(user));
    if (logForm)
        user[strcspn(user, ":")] = '\0';
    // A cache-manager URL carries its password after an '@' in the path.
    int pathlen = (int)strlen(path);
    if (logForm && request->protocol == PROTO_CACHEOBJ)
        pathlen = (int)strcspn(path, "@");
    const char *scheme =
        ProtocolNames[request->protocol >= 0 && request->protocol <= PROTO_MAX ? request->protocol : 0];
    // Made for every request (its key, its log line): plain copies, no
    // format to interpret.
    TextBuilder text(buf, n);
    text.add(scheme);
    text.add("://");
    if (*user) {
        text.add(user);
        text.add('@');
    }
    text.add(request->host);
    if (request->port != urlProtocolDefaultPort(request->protocol)) {
        text.add(':');
        text.addNumber(request->port);
    }
    text.add(path, (size_t)pathlen);
    return buf;
}

const char *urlFormatFull(request_t *request)
{
    if (!strBuf(request->canonical)) {
        char buf[MAX_URL * 2];
        (void)stringFromCstr(&request->canonical, urlCanonicalText(request, 0, buf, sizeof(buf)));
    }
    return strBuf(request->canonical) ? strBuf(request->canonical) : "";
}

static int urlHasControlChars(const char *s)
{
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p)
        if (*p < 32 || (*p > 126 && *p < 160))
            return 1;
    return 0;
}

const char *urlFormatNoPassword(request_t *request)
{
    // Without a user or a cache-manager password it is the full form, which
    // the request keeps once made.
    static char buf[MAX_URL * 2];
    if (!request->login[0] && request->protocol != PROTO_CACHEOBJ)
        return urlFormatFull(request);
    return urlCanonicalText(request, 1, buf, sizeof(buf));
}

const char *urlFormatForLog(request_t *request)
{
    static char buf[MAX_URL];
    char text[MAX_URL * 2];
    xstrcopy(text, urlFormatNoPassword(request), sizeof(text));
    if (urlStripQueryTerms && request->protocol != PROTO_URN && request->method != METHOD_CONNECT) {
        if (char *q = strchr(text, '?'))
            q[1] = '\0';
    }
    if (urlHasControlChars(text))
        xstrcopy(buf, rfc1738EncodePart(text), sizeof(buf));
    else
        xstrcopy(buf, text, sizeof(buf));
    return buf;
}

int matchDomainName(const char *h, const char *d)
{
    while (*h == '.')
        ++h;
    int hl = (int)strlen(h);
    int dl = (int)strlen(d);
    // Compare backwards; an empty side behaves as "at its first character".
    if (hl == 0 || dl == 0)
        return hl == dl ? 0 : (hl == 0 ? -1 : 1);
    --hl;
    --dl;
    while (tolower((unsigned char)h[hl]) == tolower((unsigned char)d[dl])) {
        if (hl == 0 && dl == 0)
            return 0;
        if (hl == 0) {
            // the host is exhausted: ".example.com" still matches "example.com"
            if (dl == 1 && d[0] == '.')
                return 0;
            return -1;
        }
        if (dl == 0)
            return d[0] == '.' ? 0 : 1;
        --hl;
        --dl;
    }
    int hc = tolower((unsigned char)h[hl]);
    int dc = tolower((unsigned char)d[dl]);
    if (dc == '.')
        return 1;
    if (hc == '.')
        return -1;
    return hc - dc;
}

static void urlSelfTest(void)
{
    assert(0 == matchDomainName("foo.com", "foo.com"));
    assert(0 == matchDomainName(".foo.com", "foo.com"));
    assert(0 == matchDomainName("foo.com", ".foo.com"));
    assert(0 == matchDomainName(".foo.com", ".foo.com"));
    assert(0 == matchDomainName("x.foo.com", ".foo.com"));
    assert(0 != matchDomainName("x.foo.com", "foo.com"));
    assert(0 != matchDomainName("foo.com", "x.foo.com"));
    assert(0 != matchDomainName("foo.com", "bar.com"));
    assert(0 != matchDomainName(".foo.com", ".bar.com"));
    assert(0 == matchDomainName("foo.com", "FOO.COM"));
    assert(0 < matchDomainName("bfoo.com", "afoo.com"));
    assert(0 > matchDomainName("afoo.com", "bfoo.com"));
    assert(0 < matchDomainName("x-foo.com", ".foo.com"));
}

void urlInitialize(void)
{
    debug(23, 5, "urlInitialize: Initializing...\n");
    urlSelfTest();
}

int urlRequestSupported(const request_t *r)
{
    if (r->method == METHOD_CONNECT || r->method == METHOD_TRACE || r->method == METHOD_PURGE)
        return 1;
    switch (r->protocol) {
    case PROTO_HTTP:
    case PROTO_CACHEOBJ:
    case PROTO_URN:
    case PROTO_HTTPS:
        return 1;
    case PROTO_FTP:
        return r->method == METHOD_GET || r->method == METHOD_HEAD || r->method == METHOD_PUT;
    case PROTO_GOPHER:
    case PROTO_WAIS:
    case PROTO_WHOIS:
        return r->method == METHOD_GET || r->method == METHOD_HEAD;
    default:
        return 0;
    }
}

// ---- References relative to a URL ------------------------------------------------

// Whether ref begins with a scheme and its ':' (letter, then letters, digits,
// '+', '-' or '.').
static bool urlRefHasScheme(const std::string &ref)
{
    if (ref.empty() || !isalpha((unsigned char)ref[0]))
        return false;
    for (size_t i = 1; i < ref.size(); i++) {
        const unsigned char c = (unsigned char)ref[i];
        if (c == ':')
            return true;
        if (!isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// The path with its "." and ".." segments applied; the query, if any, is
// left as it is.
static std::string urlRemoveDotSegments(const std::string &target)
{
    const size_t q = target.find('?');
    std::string in = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q);
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0)
            in.erase(0, 3);
        else if (in.compare(0, 2, "./") == 0)
            in.erase(0, 2);
        else if (in.compare(0, 3, "/./") == 0)
            in.erase(0, 2);
        else if (in == "/.")
            in = "/";
        else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? "/" : in.substr(3);
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const size_t next = in.find('/', 1);
            const size_t n = next == std::string::npos ? in.size() : next;
            out.append(in, 0, n);
            in.erase(0, n);
        }
    }
    return out + query;
}

char *urlResolveReference(request_t *base, const char *reference)
{
    if (base->protocol == PROTO_URN || base->method == METHOD_CONNECT)
        return nullptr;
    std::string ref(reference);
    ref.erase(0, ref.find_first_not_of(" \t"));
    ref.erase(ref.find_last_not_of(" \t") + 1);
    // Cache keys know no fragments.
    if (const size_t hash = ref.find('#'); hash != std::string::npos)
        ref.erase(hash);
    const std::string full = urlFormatFull(base);
    const char *path = strBuf(base->urlpath) ? strBuf(base->urlpath) : "";
    // The canonical URL ends with the path: what comes before it is the
    // scheme and authority.
    const std::string origin = full.substr(0, full.size() - strlen(path));
    const std::string scheme = origin.substr(0, origin.find(':'));
    std::string base_path = path[0] == '/' ? path : std::string("/") + path;
    std::string url;
    if (urlRefHasScheme(ref)) {
        url = ref;
    } else if (ref.compare(0, 2, "//") == 0) {
        url = scheme + ":" + ref;
    } else if (ref.empty()) {
        url = origin + base_path;
    } else if (ref[0] == '/') {
        url = origin + urlRemoveDotSegments(ref);
    } else if (ref[0] == '?') {
        url = origin + base_path.substr(0, base_path.find('?')) + ref;
    } else {
        const std::string dir = base_path.substr(0, base_path.find('?'));
        url = origin + urlRemoveDotSegments(dir.substr(0, dir.rfind('/') + 1) + ref);
    }
    if (url.size() >= MAX_URL)
        return nullptr;
    return xstrdup(url.c_str());
}

const char *urlHostFromText(const char *url)
{
    static char hostbuf[QUARNHOSTNAMELEN];
    const char *t = strchr(url, ':');
    if (!t)
        return nullptr;
    ++t;
    while (*t == '/')
        ++t;
    xstrcopy(hostbuf, t, sizeof(hostbuf));
    hostbuf[strcspn(hostbuf, "/")] = '\0';
    if (char *at = strrchr(hostbuf, '@'))
        memmove(hostbuf, at + 1, strlen(at + 1) + 1);
    hostbuf[strcspn(hostbuf, ":")] = '\0';
    return hostbuf;
}

char *urlPercentDecode(char *s, int copy, size_t *length)
{
    if (!s) {
        if (length)
            *length = 0;
        return nullptr;
    }
    char *t = copy ? xstrdup(s) : s;
    char *in = t;
    char *out = t;
    while (*in) {
        // Only "%" and a full hex pair is an escape; anything else is kept
        // as it stands, so no byte after a bad escape is lost.
        if (in[0] == '%' && isxdigit((unsigned char)in[1]) && isxdigit((unsigned char)in[2])) {
            char hex[3] = {in[1], in[2], '\0'};
            *out++ = (char)strtol(hex, nullptr, 16);
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    if (length)
        *length = (size_t)(out - t);
    return t;
}

void urlAddExtensionMethod(const char *name)
{
    for (int m = METHOD_GET; m < METHOD_ERROR; ++m) {
        if (strcmp(MethodNames[m], name) == 0) {
            debug(23, 2, "Extension method '%s' already exists\n", name);
            return;
        }
        if (strncmp(MethodNames[m], "%EXT", 4) == 0) {
            MethodNames[m] = xstrdup(name);
            debug(23, 1, "Extension method '%s' added, enum=%d\n", name, m);
            return;
        }
    }
    debug(23, 1, "WARNING: Could not add new extension method '%s' due to lack of array space\n", name);
}

void urlLoadExtensionMethods(char **words, int count)
{
    for (int i = 0; i < count; ++i) {
        for (char *p = words[i]; *p; ++p)
            *p = (char)toupper((unsigned char)*p);
        urlAddExtensionMethod(words[i]);
    }
}

// ---- Internal URLs ------------------------------------------------------------
// Here rather than beside the answers to internal requests (forward/): the
// neighbour layer builds them too, for the digests it fetches and publishes.

const char *internalMakeRemoteUri(const char *host, unsigned short port, const char *dir, const char *name)
{
    static char uri[MAX_URL];
    char lc_host[QUARNHOSTNAMELEN];
    assert(host && port && name);
    xstrcopy(lc_host, host, sizeof(lc_host));
    for (char *s = lc_host; *s; ++s)
        *s = (char)tolower((unsigned char)*s);
    // Neighbours are often configured by their short names.
    if (urlAppendDomain && !strchr(lc_host, '.')) {
        const size_t used = strlen(lc_host);
        xstrcopy(lc_host + used, urlAppendDomain, sizeof(lc_host) - used);
    }
    int n = snprintf(uri, sizeof(uri), "http://%s", lc_host);
    if (port != 80 && n < (int)sizeof(uri))
        n += snprintf(uri + n, sizeof(uri) - n, ":%d", port);
    if (dir && n < (int)sizeof(uri))
        n += snprintf(uri + n, sizeof(uri) - n, "%s", dir);
    if (n < (int)sizeof(uri))
        snprintf(uri + n, sizeof(uri) - n, "%s", name);
    return uri;
}

const char *internalMakeLocalUri(const char *dir, const char *name)
{
    const unsigned short port = Config.http_port ? ntohs(Config.http_port->s.sin_port) : 3128;
    return internalMakeRemoteUri(getMyHostname(), port, dir, name);
}
