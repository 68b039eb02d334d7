// The MIME table with its per-file lookups and icon loading, and the raw
// header helper (one field's value).
// Deliberately not here: serving the icons (they are ordinary store
// objects once loaded) and the FTP and Gopher listings that use the table.
#include "mime.h"

#include "HttpHdrCc.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "internal.h"
#include "store.h"
#include "tools.h"
#include "url.h"
#include "util.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// One table line, in file order.
struct MimeEntry {
    char *pattern;
    regex_t compiled_pattern;
    char *icon;             // NULL: none
    char *content_type;     // NULL: none
    char *content_encoding; // NULL: none
    char transfer_mode;     // 'A' or 'I'
    unsigned int view_option : 1;
    unsigned int download_option : 1;
    // What a name must begin or end with (lower case) for the pattern to
    // have a chance: checked before regexec, which listings of thousands
    // of names would otherwise run for every line of the table.
    unsigned char first_char;     // 0: any
    unsigned int last_any : 1;    // the last character is not known
    unsigned char last_chars[32]; // bit set of possible last characters
    char *icon_url;               // mimeIconUrl of icon, made at first use; NULL until then
    MimeEntry *next;
};

static MimeEntry *MimeTable = nullptr;
static MimeEntry **MimeTableTail = &MimeTable;

static const char *const mime_w_space = " \t\r\n";

// The first entry matching name; with skip_encodings, an entry that only
// names an encoding (a compression suffix) sends the search on with the
// name cut at its last '.'.
static bool mimeMayMatch(const MimeEntry *m, const std::string &name)
{
    if (name.empty())
        return true;
    if (m->first_char && tolower((unsigned char)name[0]) != m->first_char)
        return false;
    if (m->last_any)
        return true;
    const unsigned char last = (unsigned char)tolower((unsigned char)name.back());
    return (m->last_chars[last >> 3] >> (last & 7)) & 1;
}

static const MimeEntry *mimeFindEntry(const char *fn, int skip_encodings)
{
    std::string name = fn;
    for (;;) {
        const MimeEntry *m = MimeTable;
        while (m && (!mimeMayMatch(m, name) || regexec(&m->compiled_pattern, name.c_str(), 0, nullptr, 0) != 0))
            m = m->next;
        if (!skip_encodings || !m || m->content_type || !m->content_encoding)
            return m;
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            return nullptr;
        name.erase(dot);
    }
}

const char *mimeLookupType(const char *name)
{
    const MimeEntry *m = mimeFindEntry(name, 1);
    return m ? m->content_type : nullptr;
}

const char *mimeLookupEncoding(const char *name)
{
    const MimeEntry *m = mimeFindEntry(name, 0);
    return m ? m->content_encoding : nullptr;
}

char mimeLookupTransferMode(const char *name)
{
    const MimeEntry *m = mimeFindEntry(name, 0);
    return m ? m->transfer_mode : 'I';
}

int mimeWantsDownloadLink(const char *name)
{
    const MimeEntry *m = mimeFindEntry(name, 1);
    return m ? m->download_option : 0;
}

int mimeWantsViewLink(const char *name)
{
    const MimeEntry *m = mimeFindEntry(name, 0);
    return m ? m->view_option : 0;
}

static const char *mimeLookupIcon(const char *name)
{
    const MimeEntry *m = mimeFindEntry(name, 1);
    return m ? m->icon : nullptr;
}

static const char *mimeIconUrlOf(const char *icon)
{
    static char url[MAX_URL];
    if (Config.short_icon_urls)
        snprintf(url, sizeof(url), "%s%s", INTERNAL_ICONS_DIR, icon);
    else
        xstrcopy(url, internalMakeLocalUri(INTERNAL_ICONS_DIR, icon), sizeof(url));
    return url;
}

const char *mimeIconUrl(const char *name)
{
    const char *icon = mimeLookupIcon(name);
    return icon ? mimeIconUrlOf(icon) : "";
}

void mimeListingLookup(const char *name, const char **icon_url, int *view, int *download)
{
    const MimeEntry *plain = mimeFindEntry(name, 0);
    // Only a compression suffix sends the icon and download look-ups on.
    const MimeEntry *through =
        (!plain || plain->content_type || !plain->content_encoding) ? plain : mimeFindEntry(name, 1);
    *view = plain ? plain->view_option : 0;
    *download = through ? through->download_option : 0;
    *icon_url = "";
    if (!through || !through->icon)
        return;
    MimeEntry *m = const_cast<MimeEntry *>(through);
    if (!m->icon_url || (Config.short_icon_urls != 0) != (m->icon_url[0] == '/')) {
        xrelease(m->icon_url);
        m->icon_url = xstrdup(mimeIconUrlOf(m->icon));
    }
    *icon_url = m->icon_url;
}

// ---- Loading ---------------------------------------------------------------

static char *mimeField(const char *word)
{
    return strcmp(word, "-") == 0 ? nullptr : xstrdup(word);
}

static void mimeFreeEntry(MimeEntry *m)
{
    xrelease(m->pattern);
    regfree(&m->compiled_pattern);
    xrelease(m->icon);
    xrelease(m->content_type);
    xrelease(m->content_encoding);
    xrelease(m->icon_url);
    xrelease(m);
}

void mimeFreeMemory(void)
{
    while (MimeEntry *m = MimeTable) {
        MimeTable = m->next;
        mimeFreeEntry(m);
    }
    MimeTableTail = &MimeTable;
}

// One line of the file (comment already cut); NULL when it is not an entry.
static void mimeAddLastChar(MimeEntry *m, char c)
{
    const unsigned char l = (unsigned char)tolower((unsigned char)c);
    const unsigned char u = (unsigned char)toupper((unsigned char)c);
    m->last_chars[l >> 3] |= (unsigned char)(1 << (l & 7));
    m->last_chars[u >> 3] |= (unsigned char)(1 << (u & 7));
}

// The first and last characters a match must have, where the pattern
// says so plainly: "^x..." without alternatives, and "...x$" or
// "...(ab|cd)$" with plain words. Anything else leaves them open.
static void mimeLearnEnds(MimeEntry *m, const char *pattern)
{
    const size_t n = strlen(pattern);
    const char *bar = strchr(pattern, '|');
    if (n >= 2 && pattern[0] == '^' && isalnum((unsigned char)pattern[1]) && !bar && !strchr("*?{+", pattern[2]))
        m->first_char = (unsigned char)tolower((unsigned char)pattern[1]);
    m->last_any = 1;
    if (n < 3 || pattern[n - 1] != '$' || pattern[n - 2] == '\\')
        return;
    const char c = pattern[n - 2];
    if (isalnum((unsigned char)c) && pattern[n - 3] != '\\' && !bar) {
        mimeAddLastChar(m, c);
        m->last_any = 0;
        return;
    }
    if (c != ')')
        return;
    const char *open = strrchr(pattern, '(');
    if (!open || strchr(pattern, ')') != pattern + n - 2 || (bar && bar < open))
        return;
    MimeEntry probe = {};
    for (const char *p = open + 1; p < pattern + n - 2; p++) {
        if (*p == '|') {
            if (p[-1] == '(' || p[-1] == '|')
                return;
        } else if (!isalnum((unsigned char)*p)) {
            return;
        } else if (p[1] == '|' || p[1] == ')') {
            mimeAddLastChar(&probe, *p);
        }
    }
    memcpy(m->last_chars, probe.last_chars, sizeof(m->last_chars));
    m->last_any = 0;
}

static MimeEntry *mimeParseLine(const char *line)
{
    char buf[BUFSIZ];
    xstrcopy(buf, line, sizeof(buf));
    char *save = nullptr;
    char *words[5];
    for (int i = 0; i < 5; ++i) {
        words[i] = strtok_r(i ? nullptr : buf, mime_w_space, &save);
        if (!words[i]) {
            debug(25, 1, "mimeInit: parse error: '%s'\n", line);
            return nullptr;
        }
    }
    auto *m = static_cast<MimeEntry *>(xcalloc(1, sizeof(MimeEntry)));
    if (regcomp(&m->compiled_pattern, words[0], REG_EXTENDED | REG_NOSUB | REG_ICASE) != 0) {
        debug(25, 1, "mimeInit: regcomp error: '%s'\n", line);
        xrelease(m);
        return nullptr;
    }
    m->pattern = xstrdup(words[0]);
    mimeLearnEnds(m, words[0]);
    m->content_type = mimeField(words[1]);
    m->icon = mimeField(words[2]);
    m->content_encoding = mimeField(words[3]);
    m->transfer_mode = strcasecmp(words[4], "ascii") == 0 || strcasecmp(words[4], "text") == 0 ? 'A' : 'I';
    while (char *option = strtok_r(nullptr, mime_w_space, &save)) {
        if (strcmp(option, "+download") == 0)
            m->download_option = 1;
        else if (strcmp(option, "+view") == 0)
            m->view_option = 1;
        else
            debug(25, 1, "mimeInit: unknown option: '%s' (%s)\n", line, option);
    }
    return m;
}

static void mimeLoadIconFile(const char *icon);

// An icon of the table that cannot be served: the table is wrong, which
// ends the server while it starts; once it runs (a reconfigure read the
// table anew) that icon only is missing from listings.
static void mimeIconFailed(const char *why, const char *icon)
{
    if (!configured_once)
        fatalExitf("%s\n", why);
    debug(25, 0, "ERROR: %s: icon '%s' is not served\n", why, icon);
}

void mimeInit(const char *filename)
{
    // Icon URLs name this cache: a reconfiguration may have renamed it.
    for (MimeEntry *m = MimeTable; m; m = m->next) {
        xrelease(m->icon_url);
        m->icon_url = nullptr;
    }
    if (!filename)
        return;
    // A table that cannot be read leaves none: the old one would go on
    // answering for a file the operator has changed or removed.
    mimeFreeMemory();
    FILE *fp = fopen(filename, "r");
    if (!fp) {
        debug(25, 1, "mimeInit: %s: %s\n", filename, strerror(errno));
        return;
    }
    char line[BUFSIZ];
    while (fgets(line, sizeof(line), fp)) {
        line[strcspn(line, "#")] = '\0';
        line[strcspn(line, "\r\n")] = '\0';
        if (line[strspn(line, mime_w_space)] == '\0')
            continue;
        MimeEntry *m = mimeParseLine(line);
        if (!m)
            continue;
        *MimeTableTail = m;
        MimeTableTail = &m->next;
        debug(25, 5, "mimeInit: added '%s'\n", line);
    }
    fclose(fp);
    for (const MimeEntry *m = MimeTable; m; m = m->next)
        if (m->icon)
            mimeLoadIconFile(m->icon);
    debug(25, 1, "Loaded Icons.\n");
}

// The icon becomes a permanent public object under our internal URL, so
// that listings can point at icons this cache serves itself.
static void mimeLoadIconFile(const char *icon)
{
    const char *type = mimeLookupType(icon);
    if (!type) {
        mimeIconFailed("Unknown icon format while reading mime.conf", icon);
        return;
    }
    char url[MAX_URL];
    xstrcopy(url, internalMakeLocalUri(INTERNAL_ICONS_DIR, icon), sizeof(url));
    if (storeFindPublicByUrl(url, METHOD_GET))
        return;
    request_t *r = urlParse(METHOD_GET, url);
    if (!r) {
        mimeIconFailed("mimeLoadIcon: cannot parse internal URL", icon);
        return;
    }
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", Config.icon_directory, icon);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        debug(25, 0, "mimeLoadIconFile: %s: %s\n", path, strerror(errno));
        requestDiscard(r);
        return;
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        debug(25, 0, "mimeLoadIconFile: FD %d: fstat: %s\n", fd, strerror(errno));
        close(fd);
        requestDiscard(r);
        return;
    }
    StoreEntry *e = storeCreateEntry(url, url, REQ_CACHABLE, METHOD_GET);
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    storeSetPublicKey(e);
    storeDelaySending(e);
    e->mem_obj->request = requestLinkAdd(r);
    HttpReply *reply = httpReplyNew();
    httpReplyComposeHeaders(reply, 1, 0, HTTP_OK, nullptr, type, sb.st_size, sb.st_mtime, -1);
    HttpHdrCc *cc = httpHdrCcNew();
    httpHdrCcPutMaxAge(cc, 86400);
    httpHeaderReplaceCc(&reply->header, cc);
    reply->cache_control = cc;
    httpReplyWriteToEntry(reply, e);
    httpReplyAdopt(e->mem_obj->reply, reply);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        storeAppend(e, buf, static_cast<int>(n));
    close(fd);
    storeResumeSending(e);
    storeComplete(e);
    storeSetTimesFromReply(e);
    debug(25, 3, "Loaded icon %s\n", url);
    storeUnlockObject(e);
}

// ---- Raw header helpers ----------------------------------------------------

const char *mime_get_header(const char *mime, const char *name, const char *prefix)
{
    static char header[1024];
    assert(name != nullptr);
    debug(25, 5, "mime_get_header: looking for '%s'\n", name);
    const size_t namelen = strlen(name);
    const size_t prefixlen = prefix ? strlen(prefix) : 0;
    for (const char *p = mime; *p; p += strcspn(p, "\r\n")) {
        if (strncmp(p, "\r\n\r\n", 4) == 0 || strncmp(p, "\n\n", 2) == 0)
            break;
        while (*p == '\r' || *p == '\n')
            ++p;
        p += strspn(p, " \t");
        if (strncasecmp(p, name, namelen) != 0)
            continue;
        const char c = p[namelen];
        if (c != ':' && c != ' ' && c != '\t')
            continue;
        const size_t linelen = strcspn(p, "\r\n");
        xstrcopy(header, p, linelen + 1 < sizeof(header) ? linelen + 1 : sizeof(header));
        debug(25, 5, "mime_get_header: checking '%s'\n", header);
        char *q = header + namelen;
        q += strspn(q, " \t");
        if (*q == ':')
            ++q;
        q += strspn(q, " \t");
        if (prefix) {
            if (strncasecmp(q, prefix, prefixlen) != 0 || isalpha(static_cast<unsigned char>(q[prefixlen])))
                continue;
        }
        debug(25, 5, "mime_get_header: returning '%s'\n", q);
        return q;
    }
    return nullptr;
}

const char *mimeHeaderValue(const char *mime, const char *name)
{
    return mime_get_header(mime, name, nullptr);
}
