// Reading the hosts file into the name caches; see etc_hosts.h.
#include "etc_hosts.h"
#include "cache_cf.h"
#include "debug.h"
#include "fqdncache.h"
#include "ipcache.h"
#include "util.h"
#include "wordlist.h"

#include <cstdio>
#include <cstring>
#include <cerrno>

// Reads the hosts file line by line, enters the names with their address in the forward cache,
// then puts the line's name list under that address in the reverse cache. Both steps go through
// the two pointers declared here, so a caller can redirect them. A refused name ends its line
// before the reverse step.
int (*etcHostsAddName)(const char *, const char *) = ipcacheAddEntryFromHosts;
int (*etcHostsAddAddress)(const char *, wordlist *) = fqdncacheAddEntryFromHosts;

static void parseEtcHostsLine(char *buf)
{
    debug(1, 5, "etc_hosts: line is '%s'\n", buf);
    char *nt = strpbrk(buf, " \t\r\n");
    if (!nt)
        return;
    *nt++ = '\0';
    const char *addr = buf;
    debug(1, 5, "etc_hosts: address is '%s'\n", addr);
    wordlist *hosts = nullptr;
    char *lt = nt;
    while ((nt = strpbrk(lt, " \t\r\n")) != nullptr) {
        if (nt == lt) {
            debug(1, 5, "etc_hosts: multiple spaces, skipping\n");
            lt = nt + 1;
            continue;
        }
        *nt = '\0';
        debug(1, 5, "etc_hosts: got hostname '%s'\n", lt);
        char name[512];
        // append_domain is joined without a separator, so it must bring its own dot: web and
        // .example.test give web.example.test.
        if (Config.append_domain && !strchr(lt, '.'))
            snprintf(name, sizeof(name), "%s%s", lt, Config.append_domain);
        else
            xstrcopy(name, lt, sizeof(name));
        if (etcHostsAddName(name, addr) != 0) {
            // The address was refused: nothing more of this line.
            wordlistFreeAll(&hosts);
            return;
        }
        wordlistAppend(&hosts, name);
        lt = nt + 1;
    }
    if (hosts)
        etcHostsAddAddress(addr, hosts);
    wordlistFreeAll(&hosts);
}

void parseEtcHosts(void)
{
    if (!Config.hosts_file || strcmp(Config.hosts_file, "none") == 0)
        return;
    FILE *fp = fopen(Config.hosts_file, "r");
    if (!fp) {
        debug(1, 1, "parseEtcHosts: %s: %s\n", Config.hosts_file, strerror(errno));
        return;
    }
    char buf[1024];
    while (fgets(buf, sizeof(buf), fp)) {
        if (buf[0] == '#')
            continue;
        if (char *hash = strchr(buf, '#'))
            *hash = '\0';
        parseEtcHostsLine(buf);
    }
    fclose(fp);
}
