// This cache's host name; see hostname.h.
#include "hostname.h"
#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "tools.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

// The list must hold at least one IPv4 address, as the first is read without a check. Copying the
// bytes avoids relying on the alignment of the resolver's char pointer.
struct in_addr hostentFirstAddr(const struct hostent *hp)
{
    struct in_addr a;
    memcpy(&a, hp->h_addr_list[0], sizeof(a));
    return a;
}

const char *getMyHostname(void)
{
    // Callers receive this buffer itself, so they must not free or change it.
    static char host[256];
    static int present = 0;
    // Tested ahead of the cached name, so a configured name takes effect even after a lookup has
    // succeeded.
    if (Config.visible_hostname)
        return Config.visible_hostname;
    if (present)
        return host;
    host[0] = '\0';
    if (Config.http_port && Config.http_port->s.sin_addr.s_addr != INADDR_ANY) {
        // Bound to one address: its name is the best answer.
        const struct in_addr a = Config.http_port->s.sin_addr;
        struct hostent *h = gethostbyaddr(&a, sizeof(a), AF_INET);
        if (h) {
            debug(50, 4, "getMyHostname: resolved %s to '%s'\n", inet_ntoa(a), h->h_name);
            xstrcopy(host, h->h_name, sizeof(host));
            // A dot is taken as the mark of a full name: "proxy.lan" is accepted, while "proxy"
            // goes on to the gethostname attempt.
            if (strchr(host, '.')) {
                present = 1;
                return host;
            }
        }
        debug(50, 1, "WARNING: failed to resolve %s to a fully qualified hostname\n", inet_ntoa(a));
    }
    if (gethostname(host, sizeof(host) - 1) < 0) {
        debug(50, 1, "WARNING: gethostname failed: %s\n", strerror(errno));
    } else {
        // gethostname need not terminate a name it cuts short, so the last byte is set here.
        host[sizeof(host) - 1] = '\0';
        struct hostent *h = gethostbyname(host);
        if (!h) {
            debug(50, 1, "WARNING: gethostbyname failed for %s\n", host);
        } else {
            debug(50, 6, "getMyHostname: '%s' resolved into '%s'\n", host, h->h_name);
            // Copied because the resolver's result may be overwritten by the next lookup.
            xstrcopy(host, h->h_name, sizeof(host));
            if (strchr(host, '.')) {
                present = 1;
                return host;
            }
        }
        // A name without a dot is kept for later calls, not returned now.
        if (host[0])
            present = 1;
    }
    if (opt_send_signal == -1)
        fatalExit("Could not determine fully qualified hostname.  Please set 'visible_hostname'\n");
    return "localhost";
}

const char *getMyUniqueHostname(void)
{
    // Without unique_hostname, this shares the lookups, the cached name and the fatal exit of
    // getMyHostname.
    return Config.unique_hostname ? Config.unique_hostname : getMyHostname();
}
