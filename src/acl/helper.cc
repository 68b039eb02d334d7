// Pools of helper processes: starting them through ipcCreate, queueing and
// dispatching request lines, reading one reply line per request, restarting
// processes that die, shutdown and the statistics pages. What a line says
// belongs to each pool's owner (redirector, external ACLs, authentication).
#include "helper.h"

#include "MemBuf.h"
#include "Packer.h"
#include "comm.h"
#include "counters.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "clock.h"
#include "globals.h"
#include "ipc.h"
#include "tools.h"
#include "util.h"
#include "wordlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#define HELPER_BUF_SZ 8192

static void helperHandleRead(int fd, void *data);
static void helperServerFree(int fd, void *data);
static void helperStatefulHandleRead(int fd, void *data);
static void helperStatefulServerFree(int fd, void *data);
static void helperKickQueue(helper *hlp);
static void helperStatefulKickQueue(statefulhelper *hlp);
static void helperRequestFree(helper_request *r);
static void helperStatefulRequestFree(helper_stateful_request *r);

static void helperRegisterTypes(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cbdataRegisterType(CBDATA_helper, "helper", sizeof(helper), nullptr);
    cbdataRegisterType(CBDATA_helper_server, "helper_server", sizeof(helper_server), cbdataDestructor<helper_server>);
    cbdataRegisterType(CBDATA_statefulhelper, "statefulhelper", sizeof(statefulhelper), nullptr);
    cbdataRegisterType(CBDATA_helper_stateful_server, "helper_stateful_server", sizeof(helper_stateful_server),
                       cbdataDestructor<helper_stateful_server>);
}

// ---- shared pieces -----------------------------------------------------------

static double helperMsecSince(const struct timeval &then, const struct timeval &now)
{
    return (now.tv_sec - then.tv_sec) * 1000.0 + (now.tv_usec - then.tv_usec) / 1000.0;
}

// The text of a request for the report and the debug log: the owner's
// filter first (secrets), then escaped as access-log fields are, so that no
// byte of it can split or forge a line.
static std::string helperLogText(const char *(*filter)(const char *), const char *line)
{
    if (!line)
        return "(none)";
    const char *text = filter ? filter(line) : line;
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s) {
        if (*s == '\n')
            out += "\\n";
        else if (*s == '\r')
            out += "\\r";
        else if (*s == '\\')
            out += "\\\\";
        else if (*s < ' ' || *s > '~' || *s == '%' || *s == '[' || *s == ']') {
            out += '%';
            out += hex[*s >> 4];
            out += hex[*s & 15];
        } else {
            out += static_cast<char>(*s);
        }
    }
    return out;
}

// The end of the reply line among the held bytes, NULL while it has not
// come. The search covers the bytes read, not a string: a NUL from the
// process would hide the newline behind it, and the request would wait for
// ever. *broken names what makes the process unusable: a line holding a
// NUL (no reply of any pool may, and its owner would read a cut one), or a
// line that fills the buffer and so can never end. Either way the process
// is out of step with its requests and must go.
static char *helperReplyEnd(char *buf, size_t held, size_t buf_sz, const char **broken)
{
    *broken = nullptr;
    char *eol = static_cast<char *>(memchr(buf, '\n', held));
    const size_t line_len = eol ? static_cast<size_t>(eol - buf) : held;
    if (memchr(buf, '\0', line_len))
        *broken = "a NUL in its reply line";
    else if (!eol && held >= buf_sz - 1)
        *broken = "no end of line";
    return *broken ? nullptr : eol;
}

const char *helperRequestFirstWord(const char *line)
{
    static std::string word;
    word.assign(line, strcspn(line, " \n"));
    return word.c_str();
}

// The argument vector of a start: "(name)", the words after the path. NULL
// when the command line has more words than a vector may hold.
struct HelperArgs {
    std::string progname; // base name of the path
    std::string argv0;
    std::vector<const char *> argv;
};

static bool helperBuildArgs(const wordlist *command_line, const char *pool_name, HelperArgs *a)
{
    const char *path = command_line->key;
    const char *slash = strrchr(path, '/');
    a->progname = slash ? slash + 1 : path;
    a->argv0 = "(" + a->progname + ")";
    a->argv.push_back(a->argv0.c_str());
    for (const wordlist *w = command_line->next; w; w = w->next) {
        if (a->argv.size() >= HELPER_MAX_ARGS - 1) {
            debug(84, 0, "WARNING: the %s program '%s' has more than %d arguments: not started\n", pool_name, path,
                  HELPER_MAX_ARGS - 2);
            return false;
        }
        a->argv.push_back(w->key);
    }
    a->argv.push_back(nullptr);
    return true;
}

static void helperDescribe(int rfd, int wfd, const std::string &progname, int index)
{
    char buf[256];
    if (rfd == wfd) {
        snprintf(buf, sizeof(buf), "%s #%d", progname.c_str(), index + 1);
        fd_describe(rfd, buf);
        return;
    }
    snprintf(buf, sizeof(buf), "reading %s #%d", progname.c_str(), index + 1);
    fd_describe(rfd, buf);
    snprintf(buf, sizeof(buf), "writing %s #%d", progname.c_str(), index + 1);
    fd_describe(wfd, buf);
}

// Whole request lines go out through the write queue of the descriptor; the
// copy belongs to the write, so a request freed meanwhile cannot pull the
// bytes from under it.
static void helperWriteLine(int wfd, const char *buf)
{
    comm_write(wfd, xstrdup(buf), strlen(buf), nullptr, nullptr, xrelease);
}

// Closes the process's writing end, which ends the program (end of file on
// its input). With one descriptor both ways that is the whole channel, and
// the close handler frees srv before this returns; a separate writing end
// is forgotten, so that its number, free for reuse, is never closed again.
template <class Server>
static void helperCloseWrite(Server *srv)
{
    const int fd = srv->wfd;
    if (fd != srv->rfd)
        srv->wfd = -1;
    comm_close(fd);
}

// The queue warnings of both kinds. Returns after raising max_queue_length;
// a queue beyond any bound only warns: requests wait rather than end the
// server.
template <class Pool>
static void helperQueueWarn(Pool *hlp)
{
    if (hlp->stats.queue_size < hlp->n_running)
        return;
    if (hlp->stats.queue_size > hlp->stats.max_queue_length)
        hlp->stats.max_queue_length = hlp->stats.queue_size;
    if (loop_time - hlp->last_queue_warning < 30)
        return;
    if (shutting_down || reconfiguring)
        return;
    debug(84, 1, "WARNING: All %s processes are busy.\n", hlp->pool_name);
    debug(84, 1, "WARNING: up to %d pending requests queued\n", hlp->stats.max_queue_length);
    if (loop_time - hlp->last_queue_warning < 300)
        debug(84, 1, "Consider increasing the number of %s processes to at least %d in your config file.\n",
              hlp->pool_name, hlp->n_running + hlp->stats.max_queue_length);
    hlp->last_queue_warning = loop_time;
    hlp->stats.max_queue_length = hlp->stats.queue_size;
}

// After a process that was not being shut down has ended: restart the
// pool when too few are left, or give up when they die as fast as they
// start.
template <class Pool>
static bool helperTooFewRunning(Pool *hlp)
{
    // Processes closed for a broken reply come back on their own.
    if (hlp->n_active + hlp->replacements_pending > hlp->processes_wanted / 2)
        return false;
    debug(80, 0, "Too few %s processes are running\n", hlp->pool_name);
    if (loop_time - hlp->last_start_time < 30)
        fatalExitf("The %s helpers are crashing too rapidly, need help!\n", hlp->pool_name);
    debug(80, 0, "Starting new helpers\n");
    return true;
}

// The lowest start-round position no running process holds: a replacement
// takes the place (and the number in reports) of the process it replaces.
template <class Pool, class Server>
static int helperFreeIndex(const Pool *hlp)
{
    for (int index = 0;; ++index) {
        bool taken = false;
        for (const dlink_node *n = hlp->servers.head; n && !taken; n = n->next)
            taken = static_cast<const Server *>(n->data)->index == index;
        if (!taken)
            return index;
    }
}

// The first replacement after a broken reply starts almost at once; each
// further one in a row waits twice as long, up to the cap, so that a
// program that breaks every reply costs a fork per process and second at
// most, not a fork per request.
#define HELPER_REPLACE_FIRST_DELAY 0.05
#define HELPER_REPLACE_MAX_DELAY 1.0

// A process the server closed for a broken reply is no crash of the
// program: it counts toward neither restart nor "crashing too rapidly", and
// a new one takes its place after a delay.
template <class Pool>
static void helperReplaceLater(Pool *hlp, int index, int fd, EVH *start)
{
    const int doublings = std::min(hlp->broken_replies, 10);
    const double delay = std::min(HELPER_REPLACE_FIRST_DELAY * (1 << doublings), HELPER_REPLACE_MAX_DELAY);
    hlp->broken_replies++;
    hlp->replacements_pending++;
    debug(80, 1, "WARNING: %s #%d (FD %d) closed after a broken reply; a new one starts in %.2f s\n",
          hlp->pool_name, index + 1, fd, delay);
    eventAdd("helperReplaceBroken", start, hlp, delay, 0);
}

// Replacements not yet started are dropped: the pool is shut down or
// restarts whole.
template <class Pool>
static void helperCancelReplacements(Pool *hlp, EVH *start)
{
    while (eventIsScheduled(start, hlp))
        eventDelete(start, hlp);
    hlp->replacements_pending = 0;
}

// The reply breaks the pairing of request and reply lines: the process is
// closed, and its close handler answers the request with a failure.
template <class Pool, class Server>
static void helperCloseBroken(Pool *hlp, Server *srv, const char *broken)
{
    debug(84, 1, "WARNING: %s #%d sent %d bytes with %s\n", hlp->pool_name, srv->index + 1,
          (int)srv->read_offset, broken);
    srv->broken_reply = true;
    comm_close(srv->rfd);
}

// ---- stateless: start ----------------------------------------------------------

helper *helperPoolNew(const char *name)
{
    helperRegisterTypes();
    helper *hlp = cbdataAllocOf<helper>(CBDATA_helper);
    hlp->pool_name = name;
    return hlp;
}

static void helperStartProcess(helper *hlp, const HelperArgs &args, int index)
{
    const char *path = hlp->command_line->key;
    clockUpdate();
    int rfd = -1, wfd = -1;
    const int pid = ipcCreate(hlp->channel_type, path, args.argv.data(), args.progname.c_str(), &rfd, &wfd);
    if (pid < 0) {
        debug(84, 1, "WARNING: Cannot run '%s' process.\n", path);
        return;
    }
    hlp->n_running++;
    hlp->n_active++;
    helper_server *srv = cbdataNew<helper_server>(CBDATA_helper_server);
    srv->index = index;
    srv->pid = pid;
    srv->rfd = rfd;
    srv->wfd = wfd;
    srv->buf = static_cast<char *>(memTypeAlloc(MEM_8K_BUF));
    srv->buf_sz = HELPER_BUF_SZ;
    srv->parent.set(hlp);
    dlinkPushTail(srv, &srv->link, &hlp->servers);
    helperDescribe(rfd, wfd, args.progname, index);
    commSetNonBlocking(rfd);
    if (wfd != rfd)
        commSetNonBlocking(wfd);
    comm_add_close_handler(rfd, helperServerFree, srv);
    commSetSelect(rfd, COMM_WANT_READ, helperHandleRead, srv, 0);
}

// Answers every queued request NULL, as a dead process does.
static void helperFailQueue(helper *hlp)
{
    while (hlp->queue.head) {
        auto *r = static_cast<helper_request *>(hlp->queue.head->data);
        dlinkUnlink(&r->link, &hlp->queue);
        hlp->stats.queue_size--;
        if (r->data.valid())
            r->callback(r->data.get(), nullptr);
        helperRequestFree(r);
    }
}

static void helperReplaceBroken(void *data)
{
    helper *hlp = cbdataCast<helper>(data);
    HelperArgs args;
    if (hlp->replacements_pending <= 0 || !hlp->command_line ||
        !helperBuildArgs(hlp->command_line, hlp->pool_name, &args))
        return;
    hlp->replacements_pending--;
    helperStartProcess(hlp, args, helperFreeIndex<helper, helper_server>(hlp));
    if (hlp->n_running == 0 && hlp->replacements_pending == 0)
        helperFailQueue(hlp); // nothing is left to read it
    else
        helperKickQueue(hlp);
}

void helperOpenServers(helper *hlp)
{
    if (!hlp || !hlp->command_line)
        return;
    HelperArgs args;
    if (!helperBuildArgs(hlp->command_line, hlp->pool_name, &args))
        return;
    // A whole round replaces whatever was still to be replaced.
    helperCancelReplacements(hlp, helperReplaceBroken);
    debug(84, 1, "helperOpenServers: Starting %d '%s' processes\n", hlp->processes_wanted, args.progname.c_str());
    for (int i = 0; i < hlp->processes_wanted; ++i)
        helperStartProcess(hlp, args, i);
    hlp->last_start_time = loop_time;
    helperKickQueue(hlp);
}

// ---- stateless: requests ---------------------------------------------------------

static void helperRequestFree(helper_request *r)
{
    xrelease(r->buf);
    memTypeDelete(MEM_HELPER_REQUEST, r);
}

static helper_server *helperGetServer(helper *hlp)
{
    for (dlink_node *n = hlp->servers.head; n; n = n->next) {
        auto *srv = static_cast<helper_server *>(n->data);
        if (!(srv->flags & (HELPER_BUSY | HELPER_SHUTDOWN)))
            return srv;
    }
    return nullptr;
}

static void helperDispatch(helper_server *srv, helper_request *r)
{
    helper *hlp = srv->parent.get();
    if (!r->data.valid()) {
        debug(84, 1, "helperDispatch: invalid callback data\n");
        helperRequestFree(r);
        return;
    }
    srv->flags |= HELPER_BUSY;
    srv->request = r;
    srv->sent_time = current_time;
    helperWriteLine(srv->wfd, r->buf);
    debug(84, 5, "helperDispatch: Request sent to %s #%d, %d bytes\n", hlp->pool_name, srv->index + 1,
          (int)strlen(r->buf));
    srv->stats.uses++;
    hlp->stats.requests++;
}

static void helperKickQueue(helper *hlp)
{
    while (hlp->queue.head) {
        helper_server *srv = helperGetServer(hlp);
        if (!srv)
            return;
        auto *r = static_cast<helper_request *>(hlp->queue.head->data);
        dlinkUnlink(&r->link, &hlp->queue);
        hlp->stats.queue_size--;
        helperDispatch(srv, r);
    }
}

void helperSubmit(helper *hlp, const char *buf, HLPCB *callback, void *data)
{
    if (hlp == nullptr) {
        debug(84, 3, "helperSubmit: hlp == NULL\n");
        callback(data, nullptr);
        return;
    }
    if (hlp->n_running == 0 && hlp->replacements_pending == 0) {
        // Nothing will ever read a queued line: answer as a dead process does.
        debug(84, 3, "helperSubmit: no %s process is running\n", hlp->pool_name);
        callback(data, nullptr);
        return;
    }
    helper_request *r = memTypeNew<helper_request>(MEM_HELPER_REQUEST);
    r->buf = xstrdup(buf);
    r->callback = callback;
    r->data.set(data);
    if (helper_server *srv = helperGetServer(hlp)) {
        helperDispatch(srv, r);
    } else {
        dlinkPushTail(r, &r->link, &hlp->queue);
        hlp->stats.queue_size++;
        helperQueueWarn(hlp);
    }
    if (debugLevels[84] >= 9)
        debug(84, 9, "helperSubmit: %s\n", helperLogText(hlp->requestForLog, buf).c_str());
}

// ---- stateless: replies ------------------------------------------------------------

// Ends the process: its close handler answers what it was serving.
static void helperServerClose(helper_server *srv)
{
    comm_close(srv->rfd);
}

static void helperHandleRead(int fd, void *data)
{
    helper_server *srv = cbdataCast<helper_server>(data);
    helper *hlp = srv->parent.get();
    assert(fd == srv->rfd);
    const ssize_t len = read(fd, srv->buf + srv->read_offset, srv->buf_sz - srv->read_offset - 1);
    if (len > 0)
        fd_count_bytes(fd, static_cast<int>(len), FD_READ);
    debug(84, 5, "helperHandleRead: %d bytes from %s #%d.\n", (int)len, hlp->pool_name, srv->index + 1);
    if (len <= 0) {
        if (len < 0) {
            if (commErrnoIsTransient(errno)) {
                commSetSelect(fd, COMM_WANT_READ, helperHandleRead, srv, 0);
                return;
            }
            debug(50, 1, "helperHandleRead: FD %d read: %s\n", fd, xerrnoText());
        }
        helperServerClose(srv);
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, helperHandleRead, srv, 0);
    srv->read_offset += len;
    srv->buf[srv->read_offset] = '\0';
    helper_request *r = srv->request;
    if (r == nullptr) {
        debug(84, 1, "helperHandleRead: unexpected read from %s #%d, %d bytes\n", hlp->pool_name, srv->index + 1,
              (int)len);
        srv->read_offset = 0;
        return;
    }
    const char *broken;
    char *eol = helperReplyEnd(srv->buf, srv->read_offset, srv->buf_sz, &broken);
    if (broken) {
        helperCloseBroken(hlp, srv, broken);
        return;
    }
    if (eol == nullptr)
        return;
    *eol = '\0';
    debug(84, 3, "helperHandleRead: end of reply found\n");
    hlp->broken_replies = 0;
    srv->flags &= ~HELPER_BUSY;
    srv->read_offset = 0; // what followed the newline answers nothing we asked
    srv->request = nullptr;
    hlp->stats.replies++;
    srv->answered_time = current_time;
    // In microseconds an answer of over 35 minutes no longer fits an int.
    const int usec = static_cast<int>(std::min(helperMsecSince(srv->sent_time, current_time) * 1000.0, 2147483647.0));
    hlp->stats.average_service_time =
        runningAverageInt(hlp->stats.average_service_time, usec, hlp->stats.replies, 1000);
    // The callback may shut the pool down or submit again: srv stays ours
    // (its close handler is the only one that frees it, and it cannot run
    // before the descriptor is closed below or later).
    cbdataLock(srv);
    if (r->data.valid())
        r->callback(r->data.get(), srv->buf);
    helperRequestFree(r);
    const bool gone = !cbdataValid(srv);
    cbdataUnlock(srv);
    if (gone)
        return;
    if (!(srv->flags & HELPER_SHUTDOWN)) {
        if (srv->parent.valid())
            helperKickQueue(hlp);
    } else if (!(srv->flags & HELPER_CLOSING)) {
        srv->flags |= HELPER_CLOSING;
        helperCloseWrite(srv);
    }
}

static void helperServerFree(int fd, void *data)
{
    helper_server *srv = cbdataCast<helper_server>(data);
    helper *hlp = srv->parent.get();
    memTypeFree(srv->buf, MEM_8K_BUF);
    srv->buf = nullptr;
    if (helper_request *r = srv->request) {
        srv->request = nullptr;
        if (r->data.valid())
            r->callback(r->data.get(), nullptr);
        helperRequestFree(r);
    }
    if (srv->wfd != srv->rfd && srv->wfd >= 0 && fd_table[srv->wfd].flags.open)
        helperCloseWrite(srv);
    dlinkUnlink(&srv->link, &hlp->servers);
    hlp->n_running--;
    bool restart = false;
    if (!(srv->flags & HELPER_SHUTDOWN)) {
        hlp->n_active--;
        if (srv->broken_reply) {
            if (srv->parent.valid())
                helperReplaceLater(hlp, srv->index, fd, helperReplaceBroken);
        } else {
            debug(80, 0, "WARNING: %s #%d (FD %d) exited\n", hlp->pool_name, srv->index + 1, fd);
            restart = srv->parent.valid() && helperTooFewRunning(hlp);
        }
    }
    CbDataRef<helper> keep(hlp);
    srv->parent.reset();
    cbdataFree(srv);
    if (restart)
        helperOpenServers(hlp);
}

// ---- stateless: stop ---------------------------------------------------------------

void helperShutdown(helper *hlp)
{
    if (!hlp)
        return;
    helperCancelReplacements(hlp, helperReplaceBroken);
    dlink_node *next = nullptr;
    for (dlink_node *n = hlp->servers.head; n; n = next) {
        next = n->next;
        auto *srv = static_cast<helper_server *>(n->data);
        if (srv->flags & HELPER_SHUTDOWN) {
            debug(84, 3, "helperShutdown: %s #%d is already shut down\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        hlp->n_active--;
        srv->flags |= HELPER_SHUTDOWN;
        if (srv->flags & HELPER_CLOSING) {
            debug(84, 3, "helperShutdown: %s #%d is CLOSING.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        if (srv->flags & HELPER_BUSY) {
            debug(84, 3, "helperShutdown: %s #%d is BUSY.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        srv->flags |= HELPER_CLOSING;
        helperCloseWrite(srv);
    }
}

void helperPoolDelete(helper *hlp)
{
    if (!hlp)
        return;
    if (hlp->queue.head)
        debug(84, 0, "WARNING: freeing %s helper with %d requests queued\n", hlp->pool_name, hlp->stats.queue_size);
    helperFailQueue(hlp);
    cbdataFree(hlp);
}

// ---- reports ---------------------------------------------------------------------------

static void helperReportKey(Packer *p, bool stateful)
{
    packerAppendf(p, "\nFlags key:\n\n");
    packerAppendf(p, "   A = ALIVE\n");
    packerAppendf(p, "   B = BUSY\n");
    packerAppendf(p, "   C = CLOSING\n");
    if (stateful)
        packerAppendf(p, "   R = RESERVED or DEFERRED\n");
    packerAppendf(p, "   S = SHUTDOWN\n");
    if (stateful)
        packerAppendf(p, "   P = PLACEHOLDER\n");
}

void helperPoolReport(Packer *p, const helper *hlp)
{
    if (!hlp)
        return;
    packerAppendf(p, "program: %s\n", hlp->command_line ? hlp->command_line->key : "(none)");
    packerAppendf(p, "number running: %d of %d\n", hlp->n_running, hlp->processes_wanted);
    packerAppendf(p, "requests sent: %d\n", hlp->stats.requests);
    packerAppendf(p, "replies received: %d\n", hlp->stats.replies);
    packerAppendf(p, "queue length: %d\n", hlp->stats.queue_size);
    packerAppendf(p, "avg service time: %.2f msec\n", hlp->stats.average_service_time / 1000.0);
    packerAppendf(p, "\n");
    packerAppendf(p, "%7s\t%7s\t%7s\t%11s\t%s\t%7s\t%7s\t%7s\n", "#", "FD", "PID", "# Requests", "Flags", "Time",
                  "Offset", "Request");
    for (const dlink_node *n = hlp->servers.head; n; n = n->next) {
        const auto *srv = static_cast<const helper_server *>(n->data);
        const bool busy = srv->flags & HELPER_BUSY;
        double secs = helperMsecSince(srv->sent_time, busy ? current_time : srv->answered_time) / 1000.0;
        if (secs < 0 || srv->sent_time.tv_sec == 0)
            secs = 0;
        packerAppendf(p, "%7d\t%7d\t%7d\t%11d\t%c%c%c\t%7.3f\t%7d\t%s\n", srv->index + 1, srv->rfd, srv->pid,
                      srv->stats.uses, busy ? 'B' : ' ', srv->flags & HELPER_CLOSING ? 'C' : ' ',
                      srv->flags & HELPER_SHUTDOWN ? 'S' : ' ', secs, (int)srv->read_offset,
                      helperLogText(hlp->requestForLog, srv->request ? srv->request->buf : nullptr).c_str());
    }
    helperReportKey(p, false);
}

// ---- stateful ------------------------------------------------------------------------

statefulhelper *helperStatefulPoolNew(const char *name)
{
    helperRegisterTypes();
    statefulhelper *hlp = cbdataAllocOf<statefulhelper>(CBDATA_statefulhelper);
    hlp->pool_name = name;
    return hlp;
}

static void helperStatefulStartProcess(statefulhelper *hlp, const HelperArgs &args, int index)
{
    const char *path = hlp->command_line->key;
    clockUpdate();
    int rfd = -1, wfd = -1;
    const int pid = ipcCreate(hlp->channel_type, path, args.argv.data(), args.progname.c_str(), &rfd, &wfd);
    if (pid < 0) {
        debug(84, 1, "WARNING: Cannot run '%s' process.\n", path);
        return;
    }
    hlp->n_running++;
    hlp->n_active++;
    helper_stateful_server *srv = cbdataNew<helper_stateful_server>(CBDATA_helper_stateful_server);
    srv->index = index;
    srv->pid = pid;
    srv->rfd = rfd;
    srv->wfd = wfd;
    srv->buf = static_cast<char *>(memTypeAlloc(MEM_8K_BUF));
    srv->buf_sz = HELPER_BUF_SZ;
    srv->flags = HELPER_S_ALIVE;
    srv->parent.set(hlp);
    if (hlp->process_data_pool)
        srv->data = memPoolAlloc(hlp->process_data_pool);
    dlinkPushTail(srv, &srv->link, &hlp->servers);
    helperDescribe(rfd, wfd, args.progname, index);
    commSetNonBlocking(rfd);
    if (wfd != rfd)
        commSetNonBlocking(wfd);
    comm_add_close_handler(rfd, helperStatefulServerFree, srv);
    commSetSelect(rfd, COMM_WANT_READ, helperStatefulHandleRead, srv, 0);
}

static void helperStatefulFailQueue(statefulhelper *hlp)
{
    while (hlp->queue.head) {
        auto *r = static_cast<helper_stateful_request *>(hlp->queue.head->data);
        dlinkUnlink(&r->link, &hlp->queue);
        hlp->stats.queue_size--;
        if (r->data.valid())
            r->callback(r->data.get(), nullptr, nullptr);
        helperStatefulRequestFree(r);
    }
}

static void helperStatefulReplaceBroken(void *data)
{
    statefulhelper *hlp = cbdataCast<statefulhelper>(data);
    HelperArgs args;
    if (hlp->replacements_pending <= 0 || !hlp->command_line ||
        !helperBuildArgs(hlp->command_line, hlp->pool_name, &args))
        return;
    hlp->replacements_pending--;
    helperStatefulStartProcess(hlp, args, helperFreeIndex<statefulhelper, helper_stateful_server>(hlp));
    if (hlp->n_running == 0 && hlp->replacements_pending == 0)
        helperStatefulFailQueue(hlp);
    else
        helperStatefulKickQueue(hlp);
}

void helperStatefulOpenServers(statefulhelper *hlp)
{
    if (!hlp || !hlp->command_line)
        return;
    HelperArgs args;
    if (!helperBuildArgs(hlp->command_line, hlp->pool_name, &args))
        return;
    helperCancelReplacements(hlp, helperStatefulReplaceBroken);
    debug(84, 1, "helperStatefulOpenServers: Starting %d '%s' processes\n", hlp->processes_wanted,
          args.progname.c_str());
    for (int i = 0; i < hlp->processes_wanted; ++i)
        helperStatefulStartProcess(hlp, args, i);
    hlp->last_start_time = loop_time;
    helperStatefulKickQueue(hlp);
}

static void helperStatefulRequestFree(helper_stateful_request *r)
{
    xrelease(r->buf);
    memTypeDelete(MEM_HELPER_STATEFUL_REQUEST, r);
}

static helper_stateful_server *StatefulGetFirstAvailable(statefulhelper *hlp)
{
    debug(84, 5, "StatefulGetFirstAvailable: Running servers %d.\n", hlp->n_running);
    for (dlink_node *n = hlp->servers.head; n; n = n->next) {
        auto *srv = static_cast<helper_stateful_server *>(n->data);
        if (srv->flags & (HELPER_S_BUSY | HELPER_S_RESERVED | HELPER_S_SHUTDOWN))
            continue;
        if (!hlp->acceptsConversation || !srv->data || hlp->acceptsConversation(srv->data))
            return srv;
    }
    debug(84, 5, "StatefulGetFirstAvailable: None available.\n");
    return nullptr;
}

helper_stateful_server *helperStatefulGetServer(statefulhelper *hlp)
{
    if (hlp->n_running == 0) {
        debug(84, 1, "helperStatefulGetServer: No running servers!. \n");
        return nullptr;
    }
    helper_stateful_server *srv = StatefulGetFirstAvailable(hlp);
    if (srv)
        srv->flags |= HELPER_S_RESERVED;
    return srv;
}

static void helperStatefulDispatch(helper_stateful_server *srv, helper_stateful_request *r)
{
    statefulhelper *hlp = srv->parent.get();
    if (!r->data.valid()) {
        debug(84, 1, "helperStatefulDispatch: invalid callback data\n");
        helperStatefulRequestFree(r);
        return;
    }
    if (r->buf == nullptr) {
        // The caller only wanted a process: hand it over, reserved.
        r->callback(r->data.get(), srv, nullptr);
        helperStatefulRequestFree(r);
        return;
    }
    srv->flags |= HELPER_S_BUSY;
    srv->request = r;
    srv->sent_time = current_time;
    helperWriteLine(srv->wfd, r->buf);
    debug(84, 5, "helperStatefulDispatch: Request sent to %s #%d, %d bytes\n", hlp->pool_name, srv->index + 1,
          (int)strlen(r->buf));
    srv->stats.uses++;
    hlp->stats.requests++;
}

static void helperStatefulKickQueue(statefulhelper *hlp)
{
    while (hlp->queue.head) {
        helper_stateful_server *srv = StatefulGetFirstAvailable(hlp);
        if (!srv)
            return;
        srv->flags |= HELPER_S_RESERVED;
        auto *r = static_cast<helper_stateful_request *>(hlp->queue.head->data);
        dlinkUnlink(&r->link, &hlp->queue);
        hlp->stats.queue_size--;
        helperStatefulDispatch(srv, r);
    }
}

void helperStatefulSubmit(statefulhelper *hlp, const char *buf, HLPSCB *callback, void *data,
                          helper_stateful_server *server)
{
    if (hlp == nullptr) {
        debug(84, 3, "helperStatefulSubmit: hlp == NULL\n");
        callback(data, nullptr, nullptr);
        return;
    }
    if (server == nullptr && hlp->n_running == 0 && hlp->replacements_pending == 0) {
        debug(84, 3, "helperStatefulSubmit: no %s process is running\n", hlp->pool_name);
        callback(data, nullptr, nullptr);
        return;
    }
    helper_stateful_request *r = memTypeNew<helper_stateful_request>(MEM_HELPER_STATEFUL_REQUEST);
    r->buf = buf ? xstrdup(buf) : nullptr;
    r->callback = callback;
    r->data.set(data);
    if (server == nullptr)
        server = helperStatefulGetServer(hlp);
    if (server) {
        assert(!server->request && !(server->flags & HELPER_S_BUSY));
        helperStatefulDispatch(server, r);
        return;
    }
    dlinkPushTail(r, &r->link, &hlp->queue);
    hlp->stats.queue_size++;
    helperQueueWarn(hlp);
    if (debugLevels[84] >= 9)
        debug(84, 9, "helperStatefulSubmit: enqueued, buf '%s'.\n",
              buf ? helperLogText(hlp->requestForLog, buf).c_str() : "NULL");
}

void helperStatefulReset(helper_stateful_server *srv)
{
    statefulhelper *hlp = srv->parent.get();
    if (helper_stateful_request *r = srv->request) {
        debug(84, 1, "helperStatefulReset: RESET During request %s \n", hlp->pool_name);
        srv->flags &= ~HELPER_S_BUSY;
        srv->read_offset = 0;
        srv->request = nullptr;
        helperStatefulRequestFree(r);
    }
    srv->flags &= ~(HELPER_S_BUSY | HELPER_S_RESERVED);
    srv->stats.releases++;
    if (hlp->onRelease && srv->data)
        hlp->onRelease(srv->data);
    if (srv->flags & HELPER_S_SHUTDOWN) {
        if (!(srv->flags & HELPER_S_CLOSING)) {
            srv->flags |= HELPER_S_CLOSING;
            helperCloseWrite(srv);
        }
    } else if (srv->parent.valid()) {
        helperStatefulKickQueue(hlp);
    }
}

void helperStatefulReleaseServer(helper_stateful_server *srv)
{
    assert(!srv->request && (srv->flags & HELPER_S_RESERVED));
    helperStatefulReset(srv);
}

void *helperStatefulServerData(helper_stateful_server *srv)
{
    return srv->data;
}

static void helperStatefulHandleRead(int fd, void *data)
{
    helper_stateful_server *srv = cbdataCast<helper_stateful_server>(data);
    statefulhelper *hlp = srv->parent.get();
    const ssize_t len = read(fd, srv->buf + srv->read_offset, srv->buf_sz - srv->read_offset - 1);
    if (len > 0)
        fd_count_bytes(fd, static_cast<int>(len), FD_READ);
    debug(84, 5, "helperStatefulHandleRead: %d bytes from %s #%d.\n", (int)len, hlp->pool_name, srv->index + 1);
    if (len <= 0) {
        if (len < 0) {
            if (commErrnoIsTransient(errno)) {
                commSetSelect(fd, COMM_WANT_READ, helperStatefulHandleRead, srv, 0);
                return;
            }
            debug(50, 1, "helperStatefulHandleRead: FD %d read: %s\n", fd, xerrnoText());
        }
        comm_close(fd);
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, helperStatefulHandleRead, srv, 0);
    srv->read_offset += len;
    srv->buf[srv->read_offset] = '\0';
    helper_stateful_request *r = srv->request;
    if (r == nullptr) {
        debug(84, 1, "helperStatefulHandleRead: unexpected read from %s #%d, %d bytes\n", hlp->pool_name,
              srv->index + 1, (int)len);
        srv->read_offset = 0;
        return;
    }
    const char *broken;
    char *eol = helperReplyEnd(srv->buf, srv->read_offset, srv->buf_sz, &broken);
    if (broken) {
        helperCloseBroken(hlp, srv, broken);
        return;
    }
    if (eol == nullptr)
        return;
    *eol = '\0';
    debug(84, 3, "helperStatefulHandleRead: end of reply found\n");
    hlp->broken_replies = 0;
    srv->flags &= ~HELPER_S_BUSY;
    srv->read_offset = 0;
    srv->request = nullptr;
    hlp->stats.replies++;
    srv->answered_time = current_time;
    const int msec = static_cast<int>(helperMsecSince(srv->sent_time, current_time));
    hlp->stats.average_service_time =
        runningAverageInt(hlp->stats.average_service_time, msec, hlp->stats.replies, 1000);
    // The process stays reserved: its conversation's owner goes on with it
    // or releases it.
    if (r->data.valid())
        r->callback(r->data.get(), srv, srv->buf);
    else
        debug(84, 1, "StatefulHandleRead: no callback data registered\n");
    helperStatefulRequestFree(r);
}

static void helperStatefulServerFree(int fd, void *data)
{
    helper_stateful_server *srv = cbdataCast<helper_stateful_server>(data);
    statefulhelper *hlp = srv->parent.get();
    memTypeFree(srv->buf, MEM_8K_BUF);
    srv->buf = nullptr;
    if (helper_stateful_request *r = srv->request) {
        srv->request = nullptr;
        if (r->data.valid())
            r->callback(r->data.get(), srv, nullptr);
        helperStatefulRequestFree(r);
    }
    if (srv->wfd != srv->rfd && srv->wfd >= 0 && fd_table[srv->wfd].flags.open)
        helperCloseWrite(srv);
    dlinkUnlink(&srv->link, &hlp->servers);
    hlp->n_running--;
    bool restart = false;
    if (!(srv->flags & HELPER_S_SHUTDOWN)) {
        hlp->n_active--;
        if (srv->broken_reply) {
            if (srv->parent.valid())
                helperReplaceLater(hlp, srv->index, fd, helperStatefulReplaceBroken);
        } else {
            debug(80, 0, "WARNING: %s #%d (FD %d) exited\n", hlp->pool_name, srv->index + 1, fd);
            restart = srv->parent.valid() && helperTooFewRunning(hlp);
        }
    }
    if (srv->data && hlp->onExit)
        hlp->onExit(srv->data);
    if (srv->data && hlp->process_data_pool)
        memPoolFree(hlp->process_data_pool, srv->data);
    srv->data = nullptr;
    CbDataRef<statefulhelper> keep(hlp);
    srv->parent.reset();
    cbdataFree(srv);
    if (restart)
        helperStatefulOpenServers(hlp);
}

void helperStatefulShutdown(statefulhelper *hlp)
{
    if (!hlp)
        return;
    helperCancelReplacements(hlp, helperStatefulReplaceBroken);
    dlink_node *next = nullptr;
    for (dlink_node *n = hlp->servers.head; n; n = next) {
        next = n->next;
        auto *srv = static_cast<helper_stateful_server *>(n->data);
        if (srv->flags & HELPER_S_SHUTDOWN) {
            debug(84, 3, "helperStatefulShutdown: %s #%d is already shut down.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        hlp->n_active--;
        srv->flags |= HELPER_S_SHUTDOWN;
        if (srv->flags & HELPER_S_BUSY) {
            debug(84, 3, "helperStatefulShutdown: %s #%d is BUSY.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        if (srv->flags & HELPER_S_CLOSING) {
            debug(84, 3, "helperStatefulShutdown: %s #%d is CLOSING.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        if (srv->flags & HELPER_S_RESERVED) {
            debug(84, 3, "helperStatefulShutdown: %s #%d is RESERVED.\n", hlp->pool_name, srv->index + 1);
            continue;
        }
        srv->flags |= HELPER_S_CLOSING;
        helperCloseWrite(srv);
    }
}

void helperStatefulPoolDelete(statefulhelper *hlp)
{
    if (!hlp)
        return;
    if (hlp->queue.head)
        debug(84, 0, "WARNING: freeing %s helper with %d requests queued\n", hlp->pool_name, hlp->stats.queue_size);
    helperStatefulFailQueue(hlp);
    cbdataFree(hlp);
}

void helperStatefulPoolReport(Packer *p, const statefulhelper *hlp)
{
    if (!hlp)
        return;
    packerAppendf(p, "number running: %d of %d\n", hlp->n_running, hlp->processes_wanted);
    packerAppendf(p, "requests sent: %d\n", hlp->stats.requests);
    packerAppendf(p, "replies received: %d\n", hlp->stats.replies);
    packerAppendf(p, "queue length: %d\n", hlp->stats.queue_size);
    packerAppendf(p, "avg service time: %d msec\n", hlp->stats.average_service_time);
    packerAppendf(p, "\n");
    packerAppendf(p, "%7s\t%7s\t%7s\t%11s\t%s\t%7s\t%7s\t%7s\n", "#", "FD", "PID", "# Requests", "Flags", "Time",
                  "Offset", "Request");
    for (const dlink_node *n = hlp->servers.head; n; n = n->next) {
        const auto *srv = static_cast<const helper_stateful_server *>(n->data);
        double secs = helperMsecSince(srv->sent_time, current_time) / 1000.0;
        if (secs < 0 || srv->sent_time.tv_sec == 0)
            secs = 0;
        packerAppendf(p, "%7d\t%7d\t%7d\t%11d\t%c%c%c%c\t%7.3f\t%7d\t%s\n", srv->index + 1, srv->rfd, srv->pid,
                      srv->stats.uses, srv->flags & HELPER_S_BUSY ? 'B' : ' ',
                      srv->flags & HELPER_S_CLOSING ? 'C' : ' ', srv->flags & HELPER_S_RESERVED ? 'R' : ' ',
                      srv->flags & HELPER_S_SHUTDOWN ? 'S' : ' ', secs, (int)srv->read_offset,
                      helperLogText(hlp->requestForLog, srv->request ? srv->request->buf : nullptr).c_str());
    }
    helperReportKey(p, true);
}
