// Announcements: builds the datagram and sends it from the outgoing ICP
// socket once the announcement host is resolved.
#include "send_announce.h"

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "globals.h"
#include "hostname.h"
#include "icp.h"
#include "ipcache.h"
#include "rfc1123.h"
#include "version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Sends a small text datagram about this cache at a fixed interval. start_announce is an event
// handler: it looks the host up and schedules itself again; the lookup's answer runs
// send_announce, which takes the text from announceText and sends it over the outgoing ICP socket.
// The text, with the announcement file at its end, is held to ANNOUNCE_MAX bytes.
constexpr size_t ANNOUNCE_MAX = 1023;

static void announceLine(std::string &text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void announceLine(std::string &text, const char *fmt, ...)
{
    // A line is cut at 255 characters, and a cut line loses its newline.
    char line[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    text += line;
}

std::string announceText(void)
{
    std::string text;
    announceLine(text, "cache_version QUARN/%s\n", version_string);
    const int http = Config.http_port ? ntohs(Config.http_port->s.sin_port) : 0;
    announceLine(text, "Running on %s %d %d\n", getMyHostname(), http, static_cast<int>(Config.icp_port));
    if (Config.cache_mgr)
        announceLine(text, "cache_admin: %s\n", Config.cache_mgr);
    announceLine(text, "generated %d [%s]\n", static_cast<int>(curtime), httpdLogTimeFormat(curtime));
    // Keeps the subtraction at the read below from wrapping: a text of 200 bytes leaves 823 for
    // the file, and the rest of the file is dropped.
    if (text.size() > ANNOUNCE_MAX)
        text.resize(ANNOUNCE_MAX);
    if (Config.announce_file && *Config.announce_file) {
        const int fd = open(Config.announce_file, O_RDONLY);
        // -1 covers a failed open as well as a failed read, so both reach the log below.
        ssize_t n = -1;
        if (fd >= 0) {
            char buf[ANNOUNCE_MAX];
            n = read(fd, buf, ANNOUNCE_MAX - text.size());
            if (n > 0)
                text.append(buf, n);
            close(fd);
        }
        if (n <= 0)
            debug(50, 1, "send_announce: %s: %s\n", Config.announce_file, n == 0 ? "empty file" : strerror(errno));
    }
    return text;
}

static void send_announce(const ipcache_addrs *ia, void *)
{
    if (!ia || ia->count == 0) {
        debug(27, 1, "send_announce: Unknown host '%s'\n", Config.announce_host);
        return;
    }
    // The ICP socket may have closed while the lookup ran.
    if (theOutIcpConnection < 0)
        return;
    debug(27, 1, "Sending Announcement to %s\n", Config.announce_host);
    const std::string text = announceText();
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = ia->in_addrs[0];
    to.sin_port = htons(Config.announce_port);
    // The extra byte sends the terminating NUL, for up to 1024 bytes in all.
    if (comm_udp_sendto(theOutIcpConnection, &to, sizeof(to), text.c_str(), static_cast<int>(text.size() + 1)) < 0)
        debug(27, 1, "send_announce: FD %d: %s\n", theOutIcpConnection, strerror(errno));
}

void start_announce(void *)
{
    // Returning here also ends the cycle, as nothing then schedules the next run.
    if (!Config.announceEnabled || theOutIcpConnection < 0)
        return;
    ipcache_nbgethostbyname(Config.announce_host, send_announce, nullptr);
    // Scheduled whatever the lookup yields, so an unknown host is tried again next period.
    eventAdd("send_announce", start_announce, nullptr, static_cast<double>(Config.announce_period), 1);
}
