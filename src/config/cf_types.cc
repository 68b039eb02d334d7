// The scalar and list value types of configuration directives: how each is
// read from the current line, written back in file syntax and released.
// Lines handed to other subsystems go through the hooks of cf_hooks.h.
#include "cf_types.h"

#include "Packer.h"
#include "cache_cf.h"
#include "cf_hooks.h"
#include "debug.h"
#include "safe_inet_addr.h"
#include "words.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>

// Scalars ---------------------------------------------------------------

void parse_integer(int *var)
{
    *var = configNextInteger();
}

void dump_integer(Packer *p, const char *name, int *var)
{
    // The value goes out in decimal followed by a newline, because each dumped directive has to
    // form a complete configuration line.
    packerAppendf(p, "%s %d\n", name, *var);
}

void free_integer(int *var)
{
    *var = 0;
}

// "on" and "enable" turn a flag on; any other word turns it off, with a
// warning unless it is "off" or "disable", since "yes" was surely meant as on.
static int configFlagWord(const char *token, bool warnAllowed)
{
    // The missing word has to be caught before the comparisons, since strcasecmp cannot take NULL.
    // The code below relies on configBungledWhy not returning.
    if (!token)
        configBungledWhy("a flag word (on or off) is missing");
    if (strcasecmp(token, "on") == 0 || strcasecmp(token, "enable") == 0)
        return 1;
    // "warn" gives -1 only for callers that allow a third state. For a plain flag it falls through
    // to the warning below and counts as off.
    if (warnAllowed && strcasecmp(token, "warn") == 0)
        return -1;
    if (strcasecmp(token, "off") != 0 && strcasecmp(token, "disable") != 0)
        debug(3, 0, "WARNING: %s: '%s' is not on or off; taken as off\n", configWhere().c_str(), token);
    return 0;
}

void parse_onoff(int *var)
{
    *var = configFlagWord(configNextToken(), false);
}

void dump_onoff(Packer *p, const char *name, int *var)
{
    packerAppendf(p, "%s %s\n", name, *var ? "on" : "off");
}

void free_onoff(int *var)
{
    *var = 0;
}

void parse_tristate(int *var)
{
    *var = configFlagWord(configNextToken(), true);
}

void dump_tristate(Packer *p, const char *name, int *var)
{
    // The three stored states are 1, 0 and -1, so testing the sign is enough: above zero is "on",
    // zero is "off" and anything negative is "warn".
    packerAppendf(p, "%s %s\n", name, *var > 0 ? "on" : *var == 0 ? "off" : "warn");
}

void free_tristate(int *var)
{
    *var = 0;
}

void parse_seconds(int *var)
{
    parseTimeValue(var, "second");
}

void dump_seconds(Packer *p, const char *name, int *var)
{
    // The unit is spelled out so that the number, which is held in seconds, stays unambiguous when
    // the line is read again.
    packerAppendf(p, "%s %d seconds\n", name, *var);
}

void free_seconds(int *var)
{
    *var = 0;
}

// With announcements off the post-parse checks leave a period of a year
// for the announcer; written out, that period would turn them on when read
// back, so the dump shows the 0 that keeps them off.
void parse_announce_seconds(int *var)
{
    parse_seconds(var);
}

void dump_announce_seconds(Packer *p, const char *name, int *var)
{
    // The choice depends on the global Config and not just on var, and the stored period itself is
    // left as it is. With announcements off, a stored 31536000 is written as "0 seconds".
    packerAppendf(p, "%s %d seconds\n", name, Config.announceEnabled ? *var : 0);
}

void free_announce_seconds(int *var)
{
    free_seconds(var);
}

void parse_b_size(int64_t *var)
{
    parseBytesValue(var, "bytes");
}

void dump_b_size(Packer *p, const char *name, int64_t *var)
{
    // int64_t is long on some platforms and long long on others, so the cast is what makes %lld
    // correct on each of them.
    packerAppendf(p, "%s %lld bytes\n", name, static_cast<long long>(*var));
}

void free_b_size(int64_t *var)
{
    *var = 0;
}

void parse_kb_size(int64_t *var)
{
    parseBytesValue(var, "KB");
}

void dump_kb_size(Packer *p, const char *name, int64_t *var)
{
    // The number is written as stored, with no scaling: the variable counts kilobytes, so 8192
    // comes out as "8192 KB". Code that needs bytes has to multiply.
    packerAppendf(p, "%s %lld KB\n", name, static_cast<long long>(*var));
}

void free_kb_size(int64_t *var)
{
    *var = 0;
}

uint16_t configPortValue(long v)
{
    if (v < 0)
        return 0;
    // Without this test the cast would keep only the low 16 bits, and 70000 would quietly become
    // port 4464 (70000 - 65536).
    if (v > 65535)
        configBungled();
    return static_cast<uint16_t>(v);
}

void parse_port(uint16_t *var)
{
    *var = configNextPort(0);
}

void dump_port(Packer *p, const char *name, uint16_t *var)
{
    packerAppendf(p, "%s %d\n", name, *var);
}

void free_port(uint16_t *var)
{
    *var = 0;
}

int configResolveAddress(const char *token, struct in_addr *out)
{
    // The numeric form is tried first, so a dotted quad costs no name lookup. gethostbyname blocks
    // the process until the resolver answers.
    if (strict_inet_addr(token, out))
        return 1;
    struct hostent *h = gethostbyname(token);
    // The address family is checked because the copy below takes sizeof(struct in_addr) bytes,
    // which fits an IPv4 result. An empty address list counts as a failed lookup.
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0])
        return 0;
    // gethostbyname returns static storage that a later lookup may overwrite, so the address is
    // copied out at once.
    memcpy(out, h->h_addr_list[0], sizeof(*out));
    return 1;
}

void parse_address(struct in_addr *var)
{
    char *token = configNextToken();
    // The order of the two tests matters: a missing word stops the expression before
    // configResolveAddress can use it.
    if (!token || !configResolveAddress(token, var))
        configBungled();
}

void dump_address(Packer *p, const char *name, struct in_addr *var)
{
    char buf[INET_ADDRSTRLEN];
    packerAppendf(p, "%s %s\n", name, inet_ntop(AF_INET, var, buf, sizeof(buf)));
}

void free_address(struct in_addr *var)
{
    var->s_addr = 0;
}

void parse_string(char **var)
{
    // A repeated directive replaces the earlier value. The pointer is cleared before the new word
    // is checked, so a refused line leaves NULL behind and not a pointer to released memory.
    xrelease(*var);
    *var = nullptr;
    char *token = configNextToken();
    // xstrdup below needs a real word, so this relies on configBungled not returning. The same
    // pattern is used throughout the parsers here.
    if (!token)
        configBungled();
    *var = xstrdup(token);
}

void dump_string(Packer *p, const char *name, char **var)
{
    // An unset string gives no line at all, since NULL cannot be passed to %s and a bare name
    // would be refused by parse_string.
    if (*var)
        packerAppendf(p, "%s %s\n", name, *var);
}

void free_string(char **var)
{
    xrelease(*var);
    *var = nullptr;
}

int unset_string(char **var)
{
    // NULL alone means unset; a string that was set to empty text counts as set and gets no
    // default.
    return *var == nullptr;
}

void parse_eol(char **var)
{
    xrelease(*var);
    *var = nullptr;
    // The value is everything left on the line, inner blanks included, where parse_string takes a
    // single word. Leading white space is skipped, and a line holding nothing else is refused.
    char *rest = configRestOfLine();
    if (rest)
        rest += strspn(rest, w_space);
    if (!rest || !*rest)
        configBungled();
    *var = xstrdup(rest);
}

// An empty text (what the post-parse checks leave in an unset
// err_html_text) is written as no line, which reads back the same.
void dump_eol(Packer *p, const char *name, char **var)
{
    if (*var && **var)
        packerAppendf(p, "%s %s\n", name, *var);
}

void free_eol(char **var)
{
    free_string(var);
}

// Word lists ------------------------------------------------------------

// A word written so that strTokenQuoted (configParseWords) reads it back
// unchanged.
static void configDumpWord(Packer *p, const char *w)
{
    // Plain words go out bare. An empty word needs quotes or it would vanish from the line, and
    // one with a blank would read back as two. For example, a b"c is written as "a b\"c".
    if (*w && !strpbrk(w, " \t\n\r\"\\")) {
        packerAppendf(p, "%s", w);
        return;
    }
    packerAppendf(p, "\"");
    for (; *w; ++w) {
        // Line breaks are written as two-character escapes because a raw one would end the
        // configuration line in the middle of the word. A tab is harmless inside quotes and goes
        // out as it is.
        if (*w == '\n')
            packerAppendf(p, "\\n");
        else if (*w == '\r')
            packerAppendf(p, "\\r");
        else if (*w == '"' || *w == '\\')
            packerAppendf(p, "\\%c", *w);
        else
            packerAppendf(p, "%c", *w);
    }
    packerAppendf(p, "\"");
}

static void configParseWords(wordlist **list)
{
    // Words are added to whatever the list already holds, so repeated lines accumulate. The first
    // call hands over the text; the later ones pass NULL and continue from cursor.
    char *rest = configRestOfLine();
    char *cursor = nullptr;
    for (char *w = strTokenQuoted(rest, &cursor); w; w = strTokenQuoted(nullptr, &cursor))
        wordlistAppend(list, w);
}

void parse_wordlist(wordlist **var)
{
    configParseWords(var);
}

void dump_wordlist(Packer *p, const char *name, wordlist **var)
{
    // Each word gets a line of its own. This reads back as the same list because parse_wordlist
    // adds to the list: the words a and b under the name x become "x a" and "x b".
    for (wordlist *w = *var; w; w = w->next) {
        packerAppendf(p, "%s ", name);
        configDumpWord(p, w->key);
        packerAppendf(p, "\n");
    }
}

void free_wordlist(wordlist **var)
{
    wordlistFreeAll(var);
}

int unset_wordlist(wordlist **var)
{
    return *var == nullptr;
}

// Several lines add to one command line: the check sees all its words.
void parse_program(wordlist **var)
{
    configParseWords(var);
    configCheckHelperProgram(*var);
}

void dump_program(Packer *p, const char *name, wordlist **var)
{
    // The command line is split over one line per word, which works because parse_program also
    // accumulates. The order of the lines is the order of the arguments.
    dump_wordlist(p, name, var);
}

void free_program(wordlist **var)
{
    free_wordlist(var);
}

// In the order of the URL module's URI_WHITESPACE_* values.
static const char *const UriWhitespaceWords[] = {"strip", "allow", "encode", "chop", "deny"};

void parse_uri_whitespace(int *var)
{
    char *token = configNextToken();
    if (!token)
        configBungled();
    // The index of the matching word is the stored value, so "encode" gives 2. The bound 5 is the
    // length of the table and appears again in dump_uri_whitespace; a new word means changing
    // both.
    for (int i = 0; i < 5; ++i) {
        if (strcasecmp(token, UriWhitespaceWords[i]) == 0) {
            *var = i;
            return;
        }
    }
    configBungled();
}

void dump_uri_whitespace(Packer *p, const char *name, int *var)
{
    // A value outside the table is written as "strip", which keeps the index from reading past the
    // end of the array.
    int v = *var >= 0 && *var < 5 ? *var : 0; // strip
    packerAppendf(p, "%s %s\n", name, UriWhitespaceWords[v]);
}

void free_uri_whitespace(int *var)
{
    *var = 0;
}

void parse_removalpolicy(RemovalPolicyConfig **var)
{
    // A later line replaces the policy as a whole instead of adding to it. The old one is released
    // and the pointer cleared before the new line is checked, so a refused line leaves no policy.
    free_removalpolicy(var);
    char *type = configNextToken();
    if (!type)
        configBungled();
    // The zeroed record matters: configParseWords appends to args, which therefore has to start
    // out as an empty list.
    auto *r = static_cast<RemovalPolicyConfig *>(xcalloc(1, sizeof(RemovalPolicyConfig)));
    r->type = xstrdup(type);
    configParseWords(&r->args);
    *var = r;
}

void dump_removalpolicy(Packer *p, const char *name, RemovalPolicyConfig **var)
{
    if (!*var)
        return;
    // Type and arguments must share one line here, unlike a wordlist, because parse_removalpolicy
    // drops what an earlier line set.
    packerAppendf(p, "%s %s", name, (*var)->type);
    for (wordlist *w = (*var)->args; w; w = w->next) {
        packerAppendf(p, " ");
        configDumpWord(p, w->key);
    }
    packerAppendf(p, "\n");
}

void free_removalpolicy(RemovalPolicyConfig **var)
{
    if (RemovalPolicyConfig *r = *var) {
        // The record owns its type and its argument list, so both go before the record itself.
        // Clearing the pointer makes a second call do nothing.
        xrelease(r->type);
        wordlistFreeAll(&r->args);
        xrelease(r);
        *var = nullptr;
    }
}

// Listening ports -------------------------------------------------------

// [address:]port; no address listens on every address. A port of 0, none,
// one above 65535 or one with anything after its digits is refused.
static void configParseListenAddress(char *token, struct sockaddr_in *s)
{
    memset(s, 0, sizeof(*s));
    s->sin_family = AF_INET;
    // The token is cut at the colon below, so the full text has to be copied first for the message
    // to show it whole.
    const std::string word = token; // as written, for the reason
    char *portText = token;
    if (char *colon = strrchr(token, ':')) {
        *colon = '\0';
        portText = colon + 1;
        if (!configResolveAddress(token, &s->sin_addr))
            configBungled();
    }
    // The port is stored in network byte order, as the socket calls expect;
    // configDumpListenAddress turns it back with ntohs.
    s->sin_port = htons(configPortOrBungled(portText, word.c_str(), 1));
}

static void configDumpListenAddress(Packer *p, const struct sockaddr_in *s)
{
    char buf[INET_ADDRSTRLEN];
    packerAppendf(p, "%s:%d", inet_ntop(AF_INET, &s->sin_addr, buf, sizeof(buf)), ntohs(s->sin_port));
}

void parse_http_port_list(http_port_list **var)
{
    char *token = configNextToken();
    if (!token)
        configBungled();
    // var is moved along to the empty link at the end of the list, so new entries follow those of
    // earlier lines and file order is kept.
    while (*var)
        var = &(*var)->next;
    // Every word on the line is a separate port. An entry is linked in only after its address has
    // been read, and var then moves on to the new end.
    for (; token; token = configNextToken()) {
        auto *e = static_cast<http_port_list *>(xcalloc(1, sizeof(http_port_list)));
        configParseListenAddress(token, &e->s);
        *var = e;
        var = &e->next;
    }
}

void dump_http_port_list(Packer *p, const char *name, http_port_list **var)
{
    // Ports that shared one line are written on separate lines, which read back as the same list.
    for (http_port_list *e = *var; e; e = e->next) {
        packerAppendf(p, "%s ", name);
        configDumpListenAddress(p, &e->s);
        packerAppendf(p, "\n");
    }
}

void free_http_port_list(http_port_list **var)
{
    // The head is unlinked before it is released, because its next pointer cannot be read
    // afterwards. The loop ends with the caller's pointer at NULL.
    while (http_port_list *e = *var) {
        *var = e->next;
        xrelease(e);
    }
}

int unset_http_port_list(http_port_list **var)
{
    return *var == nullptr;
}

static void configReplace(char **field, const char *value)
{
    // The old text is released first, so when an option is repeated on one line the last one wins.
    xrelease(*field);
    *field = xstrdup(value);
}

// A file name as the config page writes it, in double quotes, reads back as
// the name; "" as none.
static void configReplaceQuoted(char **field, const char *value)
{
    const size_t len = strlen(value);
    // At least two characters are required so that a lone quote is not taken for both the opening
    // and the closing one. A value quoted on one side only is kept as written.
    if (len < 2 || value[0] != '"' || value[len - 1] != '"') {
        configReplace(field, value);
        return;
    }
    xrelease(*field);
    *field = len == 2 ? nullptr : xstrndup(value + 1, len - 1);
}

// One line describes one port: the first word is the address and the rest are options in any
// order. The entry joins the list only after the whole line is accepted, so a refused line leaves
// the list unchanged.
void parse_https_port_list(https_port_list **var)
{
    char *token = configNextToken();
    if (!token)
        configBungled();
    auto *e = static_cast<https_port_list *>(xcalloc(1, sizeof(https_port_list)));
    configParseListenAddress(token, &e->s);
    while ((token = configNextToken())) {
        // The prefixes are case-sensitive, and each count must equal the length of its prefix, as
        // the same number is used to step to the value.
        if (strncmp(token, "cert=", 5) == 0) {
            configReplaceQuoted(&e->cert, token + 5);
        } else if (strncmp(token, "key=", 4) == 0) {
            configReplaceQuoted(&e->key, token + 4);
        } else if (strncmp(token, "version=", 8) == 0) {
            char *end;
            long v = strtol(token + 8, &end, 10);
            // This refuses an empty value, trailing characters such as "4x", and numbers out of
            // range. A number too large for long is caught too, since strtol then returns
            // LONG_MAX. 0 is refused because it stands for "not given".
            if (end == token + 8 || *end || v < 1 || v > 4)
                configBungled();
            // Refused here, where the line is named: the listener could
            // only fail every client, and a reconfigure only lose it.
            if (v == 2 || v == 3)
                configBungledWhy("'%s': SSLv%ld is not supported by the TLS library", token, v);
            e->version = static_cast<int>(v);
        } else if (strncmp(token, "options=", 8) == 0) {
            long bits;
            std::string unknown;
            // The options are parsed here only to catch unknown names while the line is at hand.
            // The resulting bits are dropped and the text is what gets stored.
            if (!cfTls->parseOptions(token + 8, &bits, &unknown))
                configBungledWhy("Unknown SSL option '%s'", unknown.c_str());
            configReplace(&e->options, token + 8);
        } else if (strncmp(token, "cipher=", 7) == 0) {
            configReplace(&e->cipher, token + 7);
        } else {
            configBungled();
        }
    }
    while (*var)
        var = &(*var)->next;
    *var = e;
}

void dump_https_port_list(Packer *p, const char *name, https_port_list **var)
{
    for (https_port_list *e = *var; e; e = e->next) {
        packerAppendf(p, "%s ", name);
        configDumpListenAddress(p, &e->s);
        // Both names are written even when absent; configReplaceQuoted turns the empty quotes back
        // into NULL. The remaining options are left out when unset, as "version=0" would be
        // refused on reading.
        packerAppendf(p, " cert=\"%s\" key=\"%s\"", e->cert ? e->cert : "", e->key ? e->key : "");
        if (e->version)
            packerAppendf(p, " version=%d", e->version);
        if (e->options)
            packerAppendf(p, " options=%s", e->options);
        if (e->cipher)
            packerAppendf(p, " cipher=%s", e->cipher);
        packerAppendf(p, "\n");
    }
}

void free_https_port_list(https_port_list **var)
{
    while (https_port_list *e = *var) {
        *var = e->next;
        // The entry owns its four strings, so a new string field in https_port_list needs a
        // release here as well.
        xrelease(e->cert);
        xrelease(e->key);
        xrelease(e->cipher);
        xrelease(e->options);
        xrelease(e);
    }
}

// Access control --------------------------------------------------------

void parse_acl(acl **var)
{
    // The access-control records are only declared in this module, so reading, writing and
    // releasing them is left to the hook table. Reading and releasing get the address of the
    // caller's pointer because they may change it; dumping gets the pointer itself.
    cfAcl->parseAcl(var);
}

void dump_acl(Packer *p, const char *name, acl **var)
{
    cfAcl->dumpAcls(p, name, *var);
}

void free_acl(acl **var)
{
    cfAcl->freeAcls(var);
}

void parse_acl_access(acl_access **var)
{
    cfAcl->parseAccess(var);
}

void dump_acl_access(Packer *p, const char *name, acl_access **var)
{
    cfAcl->dumpAccess(p, name, *var);
}

void free_acl_access(acl_access **var)
{
    cfAcl->freeAccess(var);
}

int unset_acl_access(acl_access **var)
{
    return *var == nullptr;
}

void parse_denyinfo(acl_deny_info_list **var)
{
    cfAcl->parseDenyInfo(var);
}

void dump_denyinfo(Packer *p, const char *name, acl_deny_info_list **var)
{
    cfAcl->dumpDenyInfo(p, name, *var);
}

void free_denyinfo(acl_deny_info_list **var)
{
    cfAcl->freeDenyInfo(var);
}

void parse_externalAclHelper(external_acl **var)
{
    // External ACL helpers have a hook table of their own, separate from cfAcl, with the same
    // split between passing the pointer and passing its address.
    cfExternalAcl->parse(var);
}

void dump_externalAclHelper(Packer *p, const char *name, external_acl **var)
{
    cfExternalAcl->dump(p, name, *var);
}

void free_externalAclHelper(external_acl **var)
{
    cfExternalAcl->free(var);
}

void parse_cachemgrpasswd(cachemgr_passwd **var)
{
    char *passwd = configNextToken();
    if (!passwd)
        configBungled();
    auto *c = static_cast<cachemgr_passwd *>(xcalloc(1, sizeof(cachemgr_passwd)));
    c->passwd = xstrdup(passwd);
    configParseWords(&c->actions);
    // The new entry is not linked yet, so its actions are compared with those of earlier lines
    // only. A clash gives a warning and nothing more: the entry is still added after the older
    // one.
    for (wordlist *a = c->actions; a; a = a->next)
        for (cachemgr_passwd *old = *var; old; old = old->next)
            for (wordlist *b = old->actions; b; b = b->next)
                if (strcmp(a->key, b->key) == 0)
                    debug(3, 0, "WARNING: action '%s' (line %d) already has a password\n", a->key, configLineNumber);
    while (*var)
        var = &(*var)->next;
    *var = c;
}

void dump_cachemgrpasswd(Packer *p, const char *name, cachemgr_passwd **var)
{
    for (cachemgr_passwd *c = *var; c; c = c->next) {
        // These two words are settings and not secrets, so they are shown. Any other password is
        // replaced by a fixed run of ten X, which hides its length too; the dumped line therefore
        // does not carry the real password.
        if (strcmp(c->passwd, "none") == 0 || strcmp(c->passwd, "disable") == 0)
            packerAppendf(p, "%s %s", name, c->passwd);
        else
            packerAppendf(p, "%s XXXXXXXXXX", name);
        for (wordlist *w = c->actions; w; w = w->next) {
            packerAppendf(p, " ");
            configDumpWord(p, w->key);
        }
        packerAppendf(p, "\n");
    }
}

void free_cachemgrpasswd(cachemgr_passwd **var)
{
    while (cachemgr_passwd *c = *var) {
        *var = c->next;
        xrelease(c->passwd);
        wordlistFreeAll(&c->actions);
        xrelease(c);
    }
}

void parse_body_size(body_size **var)
{
    int64_t size = configNextInteger64();
    // The size is a plain number of bytes; a unit word after it would be
    // read as the allow/deny word and the rule lost, so it is refused.
    if (const char *next = configPeekToken()) {
        // The word is only peeked at, so "allow" or "deny" is still there for parseAccess. The
        // unit tests compare prefixes, so "KB" and "kbytes" are both refused, whatever their case.
        if (strcasecmp(next, "allow") != 0 && strcasecmp(next, "deny") != 0 &&
            (strncasecmp(next, "bytes", 5) == 0 || strncasecmp(next, "KB", 2) == 0 || strncasecmp(next, "MB", 2) == 0 ||
             strncasecmp(next, "GB", 2) == 0))
            configBungled();
    }
    auto *b = static_cast<body_size *>(xcalloc(1, sizeof(body_size)));
    b->maxsize = size;
    cfAcl->parseAccess(&b->access_list);
    // A line whose access part was refused would be a rule that never
    // applies yet hides the built-in default, and that no dump shows.
    if (!b->access_list) {
        // The record holds nothing but the number at this point, so releasing it alone is enough
        // and the list stays as it was.
        xrelease(b);
        return;
    }
    while (*var)
        var = &(*var)->next;
    *var = b;
}

void dump_body_size(Packer *p, const char *name, body_size **var)
{
    for (body_size *b = *var; b; b = b->next) {
        char label[256];
        // dumpAccess takes a single name to put before the rules, so the directive and its size
        // are joined into one label, such as "reply_body_max_size 1024".
        snprintf(label, sizeof(label), "%s %lld", name, static_cast<long long>(b->maxsize));
        cfAcl->dumpAccess(p, label, b->access_list);
    }
}

void free_body_size(body_size **var)
{
    while (body_size *b = *var) {
        *var = b->next;
        // The access list belongs to the rule but is opaque here, so the hook releases it before
        // the record goes.
        cfAcl->freeAccess(&b->access_list);
        xrelease(b);
    }
}

int unset_body_size(body_size **var)
{
    return *var == nullptr;
}

void parse_acl_address(acl_address **var)
{
    auto *a = static_cast<acl_address *>(xcalloc(1, sizeof(acl_address)));
    // The config page's word for 0.0.0.0 reads back.
    const char *word = configPeekToken();
    // The keyword has to be consumed by hand because it was only peeked at; the address then keeps
    // the zero from xcalloc, which is 0.0.0.0. Otherwise parse_address reads that same word, and
    // refuses the line if there is none.
    if (word && strcmp(word, "autoselect") == 0)
        configNextToken();
    else
        parse_address(&a->addr);
    cfAcl->parseAclList(&a->aclList);
    while (*var)
        var = &(*var)->next;
    *var = a;
}

// 0.0.0.0 lets the system choose the address.
void dump_acl_address(Packer *p, const char *name, acl_address **var)
{
    char buf[INET_ADDRSTRLEN];
    for (acl_address *a = *var; a; a = a->next) {
        if (a->addr.s_addr == INADDR_ANY)
            packerAppendf(p, "%s autoselect", name);
        else
            packerAppendf(p, "%s %s", name, inet_ntop(AF_INET, &a->addr, buf, sizeof(buf)));
        cfAcl->dumpAclList(p, a->aclList);
        packerAppendf(p, "\n");
    }
}

void free_acl_address(acl_address **var)
{
    while (acl_address *a = *var) {
        *var = a->next;
        cfAcl->freeAclList(&a->aclList);
        xrelease(a);
    }
}

void parse_acl_tos(acl_tos **var)
{
    char *token = configNextToken();
    if (!token)
        configBungled();
    unsigned int tos = 0;
    // junk catches anything after the number, so exactly one conversion is a valid value. "0x10"
    // gives 1 and the value 16; "0x10z" gives 2 and is refused; "16" lacks the 0x and gives 0;
    // "0x100" is 256 and out of range.
    char junk;
    // "none", the config page's word for 0, reads back.
    if (strcmp(token, "none") != 0 && (sscanf(token, "0x%x%c", &tos, &junk) != 1 || tos > 255))
        configBungled();
    auto *t = static_cast<acl_tos *>(xcalloc(1, sizeof(acl_tos)));
    // The cast cannot change the value, which is at most 255 after the check above.
    t->tos = static_cast<int>(tos);
    cfAcl->parseAclList(&t->aclList);
    while (*var)
        var = &(*var)->next;
    *var = t;
}

void dump_acl_tos(Packer *p, const char *name, acl_tos **var)
{
    for (acl_tos *t = *var; t; t = t->next) {
        // A value entered as "0x0" is also written as "none", since both are stored as 0. Others
        // get at least two digits, so 8 becomes 0x08, a form the parser accepts.
        if (t->tos == 0)
            packerAppendf(p, "%s none", name);
        else
            packerAppendf(p, "%s 0x%02X", name, t->tos);
        cfAcl->dumpAclList(p, t->aclList);
        packerAppendf(p, "\n");
    }
}

void free_acl_tos(acl_tos **var)
{
    while (acl_tos *t = *var) {
        *var = t->next;
        // The ACL list is released through the hook before the record that points to it, in the
        // same order as in free_acl_address.
        cfAcl->freeAclList(&t->aclList);
        xrelease(t);
    }
}
