// The redirector client: the "redirector" pool's set-up and its line
// protocol ("URL client/fqdn user method" out, one word back). What the
// word means (a new URL, a redirect) is the client side's business.
#include "redirect.h"

#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "fqdncache.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "rfc1738.h"
#include "store.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

// One lookup; callback data of the dynamic type "redirectStateData".
struct redirectStateData {
    CbDataRef<> data;
    RH *handler;
};

CBDATA_TYPE(redirectStateData);

static helper *redirectors = nullptr;
static int n_bypassed = 0;
// The lookup being submitted: a NULL answer for it, before the submit
// returns, is the pool's refusal, not a process's death.
static redirectStateData *redirect_submitting = nullptr;

char redirectUnavailable[] = "";

// White space and controls in a field would shift the fields after it (or
// end the line): they go %-escaped, as does the escape character itself
// where the text is not a URL.
static void redirectAppendEscaped(std::string *out, const char *text, bool escapePercent)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s) {
        if (*s <= ' ' || *s >= 0x7f || (escapePercent && *s == '%')) {
            *out += '%';
            *out += hex[*s >> 4];
            *out += hex[*s & 15];
        } else {
            *out += static_cast<char>(*s);
        }
    }
}

const char *redirectRequestLine(const RedirectFacts *facts)
{
    static std::string line;
    line.clear();
    redirectAppendEscaped(&line, facts->url, false);
    line += ' ';
    line += inet_ntoa(facts->client_addr);
    line += '/';
    const char *fqdn = fqdncacheCachedName(facts->client_addr, 0);
    if (fqdn && *fqdn)
        redirectAppendEscaped(&line, fqdn, true);
    else
        line += '-';
    line += ' ';
    line += facts->user && *facts->user ? rfc1738Encode(facts->user) : "-";
    line += ' ';
    redirectAppendEscaped(&line, facts->method, false);
    line += '\n';
    return line.c_str();
}

static void redirectHandleReply(void *data, char *reply)
{
    redirectStateData *r = cbdataCast<redirectStateData>(data);
    debug(61, 5, "redirectHandleRead: {%s}\n", reply ? storeUrlForLog(reply) : "<NULL>");
    char *word = nullptr;
    if (reply) {
        reply[strcspn(reply, " ")] = '\0';
        if (*reply)
            word = reply;
    } else if (r == redirect_submitting) {
        debug(61, 2, "redirectHandleRead: the redirector cannot take the request\n");
        word = redirectUnavailable;
    }
    if (r->data.valid())
        r->handler(r->data.get(), word);
    r->data.reset();
    cbdataFree(r);
}

// The redirector sees the URL as the client sent it; the report and the
// debug log show it without the password.
static const char *redirectLineForLog(const char *line)
{
    static std::string shown;
    const size_t url_len = strcspn(line, " ");
    shown.assign(storeUrlForLog(std::string(line, url_len).c_str()));
    shown += line + url_len;
    return shown.c_str();
}

void redirectStart(const RedirectFacts *facts, RH *handler, void *data)
{
    debug(61, 5, "redirectStart: '%s'\n", storeUrlForLog(facts->url));
    if (!redirectors) {
        handler(data, nullptr);
        return;
    }
    if (Config.redirector_bypass && redirectors->stats.queue_size > 0) {
        n_bypassed++;
        handler(data, nullptr);
        return;
    }
    redirectStateData *r = cbdataAlloc(redirectStateData);
    r->data.set(data);
    r->handler = handler;
    redirect_submitting = r;
    helperSubmit(redirectors, redirectRequestLine(facts), redirectHandleReply, r);
    redirect_submitting = nullptr;
}

// A queued lookup whose request has gone leaves the queue.
static int redirectCallerGone(void *data)
{
    return !cbdataCast<redirectStateData>(data)->data.valid();
}

static void redirectStats(Packer *p)
{
    packerAppendf(p, "Redirector Statistics:\n");
    helperPoolReport(p, redirectors);
    if (Config.redirector_bypass)
        packerAppendf(p, "\nNumber of requests bypassed because all redirectors were busy: %d\n", n_bypassed);
}

void redirectStartHelpers(void)
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        CBDATA_INIT_TYPE(redirectStateData);
        cachemgrRegister("redirector", "URL Redirector Stats", redirectStats, 0, 1);
    }
    if (!Config.redirect_program) {
        // Switched off: what still waits for a process is let through.
        helperShutdown(redirectors);
        helperPoolDelete(redirectors);
        redirectors = nullptr;
        return;
    }
    if (!redirectors) {
        redirectors = helperPoolNew("redirector");
        redirectors->requestForLog = redirectLineForLog;
        redirectors->callerGone = redirectCallerGone;
    }
    redirectors->command_line = Config.redirect_program;
    redirectors->processes_wanted = Config.redirect_children;
    redirectors->channel_type = IPC_TCP_PAIR;
    helperOpenServers(redirectors);
}

void redirectStopHelpers(void)
{
    if (!redirectors)
        return;
    helperShutdown(redirectors);
    if (shutting_down) {
        helperPoolDelete(redirectors);
        redirectors = nullptr;
    }
}
