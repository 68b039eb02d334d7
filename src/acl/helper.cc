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

// A pool's name is its own: the record outlives its owner's free (and the
// configuration that named it) while its last processes finish.
static void helperPoolRelease(void *p)
{
    helper *hlp = static_cast<helper *>(p);
    xrelease(const_cast<char *>(hlp->pool_name));
    hlp->pool_name = nullptr;
}

static void helperRegisterTypes(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cbdataRegisterType(CBDATA_helper, "helper", sizeof(helper), helperPoolRelease);
    cbdataRegisterType(CBDATA_helper_server, "helper_server", sizeof(helper_server), cbdataDestructor<helper_server>);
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
static void helperCloseWrite(helper_server *srv)
{
    const int fd = srv->wfd;
    if (fd != srv->rfd)
        srv->wfd = -1;
    comm_close(fd);
}

#define HELPER_BUF_SZ 8192

// The word the stateful kind adds to the names of its operations in
// messages: "helperStatefulSubmit" for "helperSubmit", and so on.
static const char *helperKind(const helper *hlp)
{
    return hlp->stateful ? "Stateful" : "";
}

static void helperHandleRead(int fd, void *data);
static void helperServerFree(int fd, void *data);
static void helperKickQueue(helper *hlp);
static void helperOpenServersRound(helper *hlp);
static void helperStopProcesses(helper *hlp);

// ---- requests and answers ------------------------------------------------------

static helper_request *helperRequestNew(const helper *hlp, const char *buf, void *data)
{
    auto *r = memTypeNew<helper_request>(hlp->stateful ? MEM_HELPER_STATEFUL_REQUEST : MEM_HELPER_REQUEST);
    r->buf = buf ? xstrdup(buf) : nullptr;
    r->data.set(data);
    return r;
}

static void helperRequestFree(const helper *hlp, helper_request *r)
{
    xrelease(r->buf);
    memTypeDelete(hlp->stateful ? MEM_HELPER_STATEFUL_REQUEST : MEM_HELPER_REQUEST, r);
}

// Calls the request's callback (its data must be valid); srv and reply may
// be NULL. A stateful caller also learns which process serves it.
static void helperAnswer(helper_request *r, helper_server *srv, char *reply)
{
    if (r->stateful_callback)
        r->stateful_callback(r->data.get(), srv, reply);
    else
        r->callback(r->data.get(), reply);
}

// The average service time's sample: microseconds, or milliseconds for the
// stateful kind; one over 35 minutes in microseconds no longer fits an int.
static int helperServiceTime(const helper *hlp, double msec)
{
    return static_cast<int>(std::min(msec * (hlp->stateful ? 1.0 : 1000.0), 2147483647.0));
}

// ---- the queue -------------------------------------------------------------------

// Raises max_queue_length and warns, at most once per 30 seconds, that
// every process is busy.
static void helperQueueWarn(helper *hlp)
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

static helper_request *helperDequeue(helper *hlp)
{
    auto *r = static_cast<helper_request *>(hlp->queue.head->data);
    dlinkUnlink(&r->link, &hlp->queue);
    hlp->stats.queue_size--;
    return r;
}

// ---- the queue's bound ---------------------------------------------------------------
//
// A queue may hold twice as many requests as there are processes (five
// times for the stateful kind, whose processes a conversation keeps): past
// that a request fails at once, rather than wait behind a helper that
// does not keep up (or never answers) and cost memory for every client
// that keeps trying. Requests whose caller has gone make no room for
// anyone: they leave the queue at once (the loop looks every second).

static int helperQueueLimit(const helper *hlp)
{
    return (hlp->stateful ? 5 : 2) * std::max(hlp->n_running, hlp->processes_wanted);
}

static bool helperCallerGone(const helper *hlp, helper_request *r)
{
    return !r->data.valid() || (hlp->callerGone && hlp->callerGone(r->data.get()));
}

// Takes the requests nobody waits for out of the queue; their owners get
// the NULL answer (to free what they keep for the request), which may not
// submit again. One at a time from the head: an answer may change the
// queue. Not inside a reconfigure, which no answer may run in.
static void helperDropGone(helper *hlp)
{
    if (reconfiguring)
        return;
    for (;;) {
        helper_request *r = nullptr;
        for (dlink_node *n = hlp->queue.head; n && !r; n = n->next)
            if (helperCallerGone(hlp, static_cast<helper_request *>(n->data)))
                r = static_cast<helper_request *>(n->data);
        if (!r)
            return;
        dlinkUnlink(&r->link, &hlp->queue);
        hlp->stats.queue_size--;
        debug(84, 5, "helper%sDropGone: %s: the caller has gone\n", helperKind(hlp), hlp->pool_name);
        if (r->data.valid())
            helperAnswer(r, nullptr, nullptr);
        helperRequestFree(hlp, r);
    }
}

static void helperSweepQueue(void *data)
{
    helper *hlp = cbdataCast<helper>(data);
    helperDropGone(hlp);
    if (hlp->queue.head)
        eventAdd("helperSweepQueue", helperSweepQueue, hlp, 1.0, 0);
}

// Whether one more request may wait; warns (once per 30 seconds) when not.
// Inside a reconfigure whatever comes waits for the new processes, whose
// number is not known yet.
static bool helperQueueHasRoom(helper *hlp)
{
    if (reconfiguring || hlp->stats.queue_size < helperQueueLimit(hlp))
        return true;
    helperDropGone(hlp);
    if (hlp->stats.queue_size < helperQueueLimit(hlp))
        return true;
    if (loop_time - hlp->last_overload_warning >= 30 || hlp->last_overload_warning == 0) {
        debug(84, 0, "WARNING: Too many queued %s requests (%d on %d)\n", hlp->pool_name, hlp->stats.queue_size,
              hlp->n_running);
        hlp->last_overload_warning = loop_time;
    }
    return false;
}

// Answers every queued request NULL, as a dead process does.
static void helperFailQueue(helper *hlp)
{
    while (hlp->queue.head) {
        helper_request *r = helperDequeue(hlp);
        if (r->data.valid())
            helperAnswer(r, nullptr, nullptr);
        helperRequestFree(hlp, r);
    }
}

// ---- what no process will take ------------------------------------------------------
//
// A reconfigure or a rotate shuts every pool down and starts it again: the
// processes busy at that moment finish what they hold, and what waits in
// the queue goes to the new ones. Nothing is answered while such a move
// runs, since what a caller would go on with (the configuration, the
// error pages, the other pools) is being replaced under it. What no
// process will ever take (the pool was freed, or was shut down and not
// started again because its definition is gone) is answered NULL from the
// loop, once the move is over.

// No process takes a new request, and none is on its way.
static bool helperNoTaker(const helper *hlp)
{
    return hlp->n_active == 0 && hlp->replacements_pending == 0;
}

static void helperAnswerStranded(void *data)
{
    helper *hlp = cbdataCast<helper>(data);
    if (helperNoTaker(hlp))
        helperFailQueue(hlp);
}

// Called wherever the queue may have lost its last taker.
static void helperWatchStranded(helper *hlp)
{
    if (hlp->queue.head && helperNoTaker(hlp) && !eventIsScheduled(helperAnswerStranded, hlp))
        eventAdd("helperAnswerStranded", helperAnswerStranded, hlp, 0, 0);
}

// The requests of pools freed during a move, until the loop answers them:
// one chain per kind, whose memory pools differ.
static dlink_chain &helperAbandoned(bool stateful)
{
    static dlink_chain chains[2];
    return chains[stateful];
}

static void helperAnswerAbandoned(void *)
{
    for (bool stateful : {false, true}) {
        dlink_chain &chain = helperAbandoned(stateful);
        while (chain.head) {
            auto *r = static_cast<helper_request *>(chain.head->data);
            dlinkUnlink(&r->link, &chain);
            if (r->data.valid())
                helperAnswer(r, nullptr, nullptr);
            xrelease(r->buf);
            memTypeDelete(stateful ? MEM_HELPER_STATEFUL_REQUEST : MEM_HELPER_REQUEST, r);
        }
    }
}

// ---- starting processes ----------------------------------------------------------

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
    auto *srv = cbdataNew<helper_server>(CBDATA_helper_server);
    srv->index = index;
    srv->pid = pid;
    srv->rfd = rfd;
    srv->wfd = wfd;
    srv->buf = static_cast<char *>(memTypeAlloc(MEM_8K_BUF));
    srv->buf_sz = HELPER_BUF_SZ;
    srv->parent.set(hlp);
    if (hlp->process_data_pool)
        srv->data = memPoolAlloc(hlp->process_data_pool);
    dlinkPushTail(srv, &srv->link, &hlp->servers);
    helperDescribe(rfd, wfd, args.progname, index);
    commSetNonBlocking(rfd);
    if (wfd != rfd)
        commSetNonBlocking(wfd);
    comm_add_close_handler(rfd, helperServerFree, srv);
    commSetSelect(rfd, COMM_WANT_READ, helperHandleRead, srv, 0);
}

// The lowest start-round position no running process holds: a replacement
// takes the place (and the number in reports) of the process it replaces.
static int helperFreeIndex(const helper *hlp)
{
    for (int index = 0;; ++index) {
        bool taken = false;
        for (const dlink_node *n = hlp->servers.head; n && !taken; n = n->next)
            taken = static_cast<const helper_server *>(n->data)->index == index;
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

static void helperReplaceBroken(void *data)
{
    helper *hlp = cbdataCast<helper>(data);
    HelperArgs args;
    if (hlp->replacements_pending <= 0)
        return;
    hlp->replacements_pending--;
    if (hlp->command_line && helperBuildArgs(hlp->command_line, hlp->pool_name, &args))
        helperStartProcess(hlp, args, helperFreeIndex(hlp));
    if (helperNoTaker(hlp))
        helperFailQueue(hlp); // nothing is left to read it
    else
        helperKickQueue(hlp);
}

// A process the server closed for a broken reply is no crash of the
// program: it counts toward neither restart nor "crashing too rapidly", and
// a new one takes its place after a delay.
static void helperReplaceLater(helper *hlp, int index, int fd)
{
    const int doublings = std::min(hlp->broken_replies, 10);
    const double delay = std::min(HELPER_REPLACE_FIRST_DELAY * (1 << doublings), HELPER_REPLACE_MAX_DELAY);
    hlp->broken_replies++;
    hlp->replacements_pending++;
    debug(80, 1, "WARNING: %s #%d (FD %d) closed after a broken reply; a new one starts in %.2f s\n", hlp->pool_name,
          index + 1, fd, delay);
    eventAdd("helperReplaceBroken", helperReplaceBroken, hlp, delay, 0);
}

// ---- processes that keep dying ------------------------------------------------------
//
// When too few processes are left the pool starts a new round. When they
// die as fast as they start (within 30 seconds of the last round), the
// program is broken: on the server's first start, before any request has
// reached the pool, that ends the server, as the operator is watching and
// no client can have caused it. Later a client could take the whole server
// down through a helper's bug, so the pool is suspended instead: the
// processes left take nothing more, requests fail at once, and a new round
// starts after a delay that doubles with each suspension in a row, up to a
// minute. A round that lasts 30 seconds ends the row.

#define HELPER_SUSPEND_FIRST_DELAY 1.0
#define HELPER_SUSPEND_MAX_DELAY 60.0

static void helperResume(void *data)
{
    helper *hlp = cbdataCast<helper>(data);
    debug(80, 1, "%s: the pool's suspension ends: starting new helpers\n", hlp->pool_name);
    helperOpenServersRound(hlp);
}

// Replacements and suspended rounds not yet started are dropped: the pool
// is shut down or restarts whole.
static void helperCancelReplacements(helper *hlp)
{
    while (eventIsScheduled(helperReplaceBroken, hlp))
        eventDelete(helperReplaceBroken, hlp);
    hlp->replacements_pending = 0;
    while (eventIsScheduled(helperResume, hlp))
        eventDelete(helperResume, hlp);
    hlp->suspended = false;
}

static void helperSuspend(helper *hlp)
{
    const int doublings = std::min(hlp->suspensions, 6);
    const double delay = std::min(HELPER_SUSPEND_FIRST_DELAY * (1 << doublings), HELPER_SUSPEND_MAX_DELAY);
    debug(80, 0, "ERROR: The %s helpers are crashing too rapidly, need help!\n", hlp->pool_name);
    debug(80, 0, "%s: suspended: requests fail until new helpers start in %.0f s\n", hlp->pool_name, delay);
    helperCancelReplacements(hlp);
    helperStopProcesses(hlp);
    hlp->suspended = true;
    hlp->suspensions++;
    eventAdd("helperResume", helperResume, hlp, delay, 0);
    // What waits is answered from the loop: nothing will take it now.
    helperWatchStranded(hlp);
}

// After a process that was not being shut down has ended: true when the
// pool must start a new round. Too rapid deaths end the server or suspend
// the pool (above).
static bool helperTooFewRunning(helper *hlp)
{
    // Processes closed for a broken reply come back on their own.
    if (hlp->n_active + hlp->replacements_pending > hlp->processes_wanted / 2)
        return false;
    debug(80, 0, "Too few %s processes are running\n", hlp->pool_name);
    if (loop_time - hlp->last_start_time < 30) {
        if (hlp->may_end_server)
            fatalExitf("The %s helpers are crashing too rapidly, need help!\n", hlp->pool_name);
        helperSuspend(hlp);
        return false;
    }
    hlp->suspensions = 0;
    debug(80, 0, "Starting new helpers\n");
    return true;
}

static void helperOpenServersRound(helper *hlp)
{
    if (!hlp || !hlp->command_line)
        return;
    HelperArgs args;
    if (!helperBuildArgs(hlp->command_line, hlp->pool_name, &args))
        return;
    // A whole round replaces whatever was still to be replaced.
    helperCancelReplacements(hlp);
    debug(84, 1, "helper%sOpenServers: Starting %d '%s' processes\n", helperKind(hlp), hlp->processes_wanted,
          args.progname.c_str());
    for (int i = 0; i < hlp->processes_wanted; ++i)
        helperStartProcess(hlp, args, i);
    hlp->last_start_time = loop_time;
    // Only the round of the server's first start, before any request.
    hlp->may_end_server = !configured_once && hlp->stats.requests == 0;
    helperKickQueue(hlp);
    helperWatchStranded(hlp); // none would start
}

// ---- dispatching ---------------------------------------------------------------------

// The first process that may take a new request: neither busy, reserved
// nor shut down, nor turned away by a stateful owner.
static helper_server *helperFirstAvailable(helper *hlp)
{
    if (hlp->stateful)
        debug(84, 5, "StatefulGetFirstAvailable: Running servers %d.\n", hlp->n_running);
    for (dlink_node *n = hlp->servers.head; n; n = n->next) {
        auto *srv = static_cast<helper_server *>(n->data);
        if (srv->flags & (HELPER_BUSY | HELPER_RESERVED | HELPER_SHUTDOWN))
            continue;
        if (hlp->acceptsConversation && srv->data && !hlp->acceptsConversation(srv->data))
            continue;
        return srv;
    }
    if (hlp->stateful)
        debug(84, 5, "StatefulGetFirstAvailable: None available.\n");
    return nullptr;
}

// Sends the request on srv. A stateful request without text only wanted
// the process: it is handed over, reserved, at once.
static void helperDispatch(helper_server *srv, helper_request *r)
{
    helper *hlp = srv->parent.get();
    if (!r->data.valid()) {
        debug(84, 1, "helper%sDispatch: invalid callback data\n", helperKind(hlp));
        helperRequestFree(hlp, r);
        // A stateful process was reserved for this request's conversation,
        // which will never come: it serves the next one.
        if (hlp->stateful)
            helperStatefulReset(srv);
        return;
    }
    if (r->buf == nullptr) {
        helperAnswer(r, srv, nullptr);
        helperRequestFree(hlp, r);
        return;
    }
    srv->flags |= HELPER_BUSY;
    srv->request = r;
    srv->sent_time = current_time;
    helperWriteLine(srv->wfd, r->buf);
    debug(84, 5, "helper%sDispatch: Request sent to %s #%d, %d bytes\n", helperKind(hlp), hlp->pool_name,
          srv->index + 1, (int)strlen(r->buf));
    srv->stats.uses++;
    hlp->stats.requests++;
    // A request has reached the program: its processes' deaths may be a
    // client's doing from now on.
    hlp->may_end_server = false;
}

// A stateful process is reserved by the request it takes from the queue:
// its conversation starts there.
static void helperKickQueue(helper *hlp)
{
    helperDropGone(hlp);
    while (hlp->queue.head) {
        helper_server *srv = helperFirstAvailable(hlp);
        if (!srv)
            return;
        if (hlp->stateful)
            srv->flags |= HELPER_RESERVED;
        helperDispatch(srv, helperDequeue(hlp));
    }
}

static void helperRefuse(HLPCB *callback, HLPSCB *stateful_callback, void *data)
{
    if (stateful_callback)
        stateful_callback(data, nullptr, nullptr);
    else
        callback(data, nullptr);
}

// The checks every submit makes first. False when the request is answered
// already: no pool, or nothing that will ever read a queued line.
static bool helperTakes(helper *hlp, const char *kind, bool needs_process, HLPCB *callback, HLPSCB *stateful_callback,
                        void *data)
{
    const char *why = nullptr;
    if (hlp == nullptr)
        debug(84, 3, "helper%sSubmit: hlp == NULL\n", kind);
    else if (needs_process && helperNoTaker(hlp) && !reconfiguring)
        // Nothing will ever read a queued line: answer as a dead process does.
        // During a reconfigure the line waits for the pool's new processes.
        why = hlp->suspended ? "the pool is suspended" : "no process is running";
    else
        return true;
    if (why)
        debug(84, 3, "helper%sSubmit: %s: %s\n", kind, hlp->pool_name, why);
    helperRefuse(callback, stateful_callback, data);
    return false;
}

static void helperEnqueue(helper *hlp, helper_request *r)
{
    dlinkPushTail(r, &r->link, &hlp->queue);
    hlp->stats.queue_size++;
    helperQueueWarn(hlp);
    helperWatchStranded(hlp);
    if (!eventIsScheduled(helperSweepQueue, hlp))
        eventAdd("helperSweepQueue", helperSweepQueue, hlp, 1.0, 0);
}

// ---- replies ------------------------------------------------------------------------

// The reply breaks the pairing of request and reply lines: the process is
// closed, and its close handler answers the request with a failure.
static void helperCloseBroken(helper *hlp, helper_server *srv, const char *broken)
{
    debug(84, 1, "WARNING: %s #%d sent %d bytes with %s\n", hlp->pool_name, srv->index + 1, (int)srv->read_offset,
          broken);
    srv->broken_reply = true;
    comm_close(srv->rfd);
}

// Stops a process that is done: closed once idle, never replaced.
static void helperCloseIfShutDown(helper_server *srv)
{
    if ((srv->flags & HELPER_SHUTDOWN) && !(srv->flags & HELPER_CLOSING)) {
        srv->flags |= HELPER_CLOSING;
        helperCloseWrite(srv);
    }
}

static void helperHandleRead(int fd, void *data)
{
    auto *srv = cbdataCast<helper_server>(data);
    helper *hlp = srv->parent.get();
    const char *kind = helperKind(hlp);
    assert(fd == srv->rfd);
    const ssize_t len = read(fd, srv->buf + srv->read_offset, srv->buf_sz - srv->read_offset - 1);
    if (len > 0)
        fd_count_bytes(fd, static_cast<int>(len), FD_READ);
    debug(84, 5, "helper%sHandleRead: %d bytes from %s #%d.\n", kind, (int)len, hlp->pool_name, srv->index + 1);
    if (len <= 0) {
        if (len < 0) {
            if (commErrnoIsTransient(errno)) {
                commSetSelect(fd, COMM_WANT_READ, helperHandleRead, srv, 0);
                return;
            }
            debug(50, 1, "helper%sHandleRead: FD %d read: %s\n", kind, fd, xerrnoText());
        }
        comm_close(fd); // the close handler answers what it was serving
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, helperHandleRead, srv, 0);
    srv->read_offset += len;
    srv->buf[srv->read_offset] = '\0';
    helper_request *r = srv->request;
    if (r == nullptr) {
        // A line nobody asked for: the process is out of step, and its
        // next line would answer the next request with a stale reply.
        debug(84, 1, "helper%sHandleRead: unexpected read from %s #%d, %d bytes\n", kind, hlp->pool_name,
              srv->index + 1, (int)len);
        helperCloseBroken(hlp, srv, "a line no request asked for");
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
    // More than one line for one request: the rest would answer the next.
    const size_t held = srv->read_offset;
    const bool extra = eol + 1 < srv->buf + held;
    debug(84, 3, "helper%sHandleRead: end of reply found\n", kind);
    hlp->broken_replies = 0;
    srv->flags &= ~HELPER_BUSY;
    srv->read_offset = 0; // what followed the newline answers nothing we asked
    srv->request = nullptr;
    hlp->stats.replies++;
    srv->answered_time = current_time;
    hlp->stats.average_service_time =
        runningAverageInt(hlp->stats.average_service_time,
                          helperServiceTime(hlp, helperMsecSince(srv->sent_time, current_time)), hlp->stats.replies,
                          1000);
    // The callback may shut the pool down, submit again or (stateful)
    // release the process: srv stays ours (its close handler is the only
    // one that frees it, and it cannot run before the descriptor is closed
    // below or later).
    cbdataLock(srv);
    if (r->data.valid())
        helperAnswer(r, srv, srv->buf);
    else if (hlp->stateful)
        debug(84, 1, "StatefulHandleRead: no callback data registered\n");
    helperRequestFree(hlp, r);
    const bool gone = !cbdataValid(srv);
    cbdataUnlock(srv);
    if (gone)
        return;
    if (extra && !(srv->flags & HELPER_CLOSING)) {
        srv->read_offset = held;
        helperCloseBroken(hlp, srv, "a second line for one request");
        return;
    }
    // A stateful process stays reserved: its conversation's owner goes on
    // with it or releases it.
    if (hlp->stateful)
        return;
    if (!(srv->flags & HELPER_SHUTDOWN)) {
        if (srv->parent.valid())
            helperKickQueue(hlp);
    } else {
        helperCloseIfShutDown(srv);
    }
}

// A process's end: its request is answered NULL, and unless it was being
// shut down it is replaced (a broken reply) or counted as a crash.
static void helperServerFree(int fd, void *data)
{
    auto *srv = cbdataCast<helper_server>(data);
    helper *hlp = srv->parent.get();
    memTypeFree(srv->buf, MEM_8K_BUF);
    srv->buf = nullptr;
    if (helper_request *r = srv->request) {
        srv->request = nullptr;
        if (r->data.valid())
            helperAnswer(r, srv, nullptr);
        helperRequestFree(hlp, r);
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
                helperReplaceLater(hlp, srv->index, fd);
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
    CbDataRef<helper> keep(hlp);
    srv->parent.reset();
    cbdataFree(srv);
    if (restart)
        helperOpenServersRound(hlp);
    else if (keep.valid())
        helperWatchStranded(hlp);
}

// ---- the interface ----------------------------------------------------------------------

helper *helperPoolNew(const char *name)
{
    helperRegisterTypes();
    helper *hlp = cbdataAllocOf<helper>(CBDATA_helper);
    hlp->pool_name = xstrdup(name);
    return hlp;
}

statefulhelper *helperStatefulPoolNew(const char *name)
{
    statefulhelper *hlp = helperPoolNew(name);
    hlp->stateful = true;
    return hlp;
}

void helperOpenServers(helper *hlp)
{
    helperOpenServersRound(hlp);
}

// Shuts every process down: idle ones are closed now, busy and reserved
// ones once done.
static void helperStopProcesses(helper *hlp)
{
    const char *kind = helperKind(hlp);
    // The stateful kind's message ends in a period.
    const char *end = hlp->stateful ? "." : "";
    dlink_node *next = nullptr;
    for (dlink_node *n = hlp->servers.head; n; n = next) {
        next = n->next;
        auto *srv = static_cast<helper_server *>(n->data);
        if (srv->flags & HELPER_SHUTDOWN) {
            debug(84, 3, "helper%sShutdown: %s #%d is already shut down%s\n", kind, hlp->pool_name, srv->index + 1,
                  end);
            continue;
        }
        hlp->n_active--;
        srv->flags |= HELPER_SHUTDOWN;
        // Each of these is closed when it is done: after its reply, or
        // (stateful) when its conversation releases it.
        if (srv->flags & HELPER_CLOSING) {
            debug(84, 3, "helper%sShutdown: %s #%d is CLOSING.\n", kind, hlp->pool_name, srv->index + 1);
            continue;
        }
        if (srv->flags & HELPER_BUSY) {
            debug(84, 3, "helper%sShutdown: %s #%d is BUSY.\n", kind, hlp->pool_name, srv->index + 1);
            continue;
        }
        if (srv->flags & HELPER_RESERVED) {
            debug(84, 3, "helper%sShutdown: %s #%d is RESERVED.\n", kind, hlp->pool_name, srv->index + 1);
            continue;
        }
        srv->flags |= HELPER_CLOSING;
        helperCloseWrite(srv);
    }
}

void helperShutdown(helper *hlp)
{
    if (!hlp)
        return;
    helperCancelReplacements(hlp);
    helperStopProcesses(hlp);
    // What waits goes to the processes of the next start, if one comes.
    helperWatchStranded(hlp);
}

void helperPoolDelete(helper *hlp)
{
    if (!hlp)
        return;
    if (hlp->queue.head)
        debug(84, 0, "WARNING: freeing %s helper with %d requests queued\n", hlp->pool_name, hlp->stats.queue_size);
    if (reconfiguring && hlp->queue.head) {
        dlink_chain &abandoned = helperAbandoned(hlp->stateful);
        while (hlp->queue.head) {
            helper_request *r = helperDequeue(hlp);
            dlinkPushTail(r, &r->link, &abandoned);
        }
        if (!eventIsScheduled(helperAnswerAbandoned, nullptr))
            eventAdd("helperAnswerAbandoned", helperAnswerAbandoned, nullptr, 0, 0);
    }
    helperFailQueue(hlp);
    cbdataFree(hlp);
}

void helperPoolReport(Packer *p, const helper *hlp)
{
    if (!hlp)
        return;
    const bool stateful = hlp->stateful;
    if (!stateful)
        packerAppendf(p, "program: %s\n", hlp->command_line ? hlp->command_line->key : "(none)");
    packerAppendf(p, "number running: %d of %d\n", hlp->n_running, hlp->processes_wanted);
    packerAppendf(p, "requests sent: %d\n", hlp->stats.requests);
    packerAppendf(p, "replies received: %d\n", hlp->stats.replies);
    packerAppendf(p, "queue length: %d\n", hlp->stats.queue_size);
    if (stateful)
        packerAppendf(p, "avg service time: %d msec\n", hlp->stats.average_service_time);
    else
        packerAppendf(p, "avg service time: %.2f msec\n", hlp->stats.average_service_time / 1000.0);
    packerAppendf(p, "\n");
    packerAppendf(p, "%7s\t%7s\t%7s\t%11s\t%s\t%7s\t%7s\t%7s\n", "#", "FD", "PID", "# Requests", "Flags", "Time",
                  "Offset", "Request");
    for (const dlink_node *n = hlp->servers.head; n; n = n->next) {
        const auto *srv = static_cast<const helper_server *>(n->data);
        const bool busy = srv->flags & HELPER_BUSY;
        // A stateless process's time ends with its answer; a stateful one's
        // runs on while its conversation holds it.
        const struct timeval &end = busy || stateful ? current_time : srv->answered_time;
        double secs = helperMsecSince(srv->sent_time, end) / 1000.0;
        if (secs < 0 || srv->sent_time.tv_sec == 0)
            secs = 0;
        std::string flags;
        flags += busy ? 'B' : ' ';
        flags += srv->flags & HELPER_CLOSING ? 'C' : ' ';
        if (stateful)
            flags += srv->flags & HELPER_RESERVED ? 'R' : ' ';
        flags += srv->flags & HELPER_SHUTDOWN ? 'S' : ' ';
        packerAppendf(p, "%7d\t%7d\t%7d\t%11d\t%s\t%7.3f\t%7d\t%s\n", srv->index + 1, srv->rfd, srv->pid,
                      srv->stats.uses, flags.c_str(), secs, (int)srv->read_offset,
                      helperLogText(hlp->requestForLog, srv->request ? srv->request->buf : nullptr).c_str());
    }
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

void helperSubmit(helper *hlp, const char *buf, HLPCB *callback, void *data)
{
    if (!helperTakes(hlp, "", true, callback, nullptr, data))
        return;
    helper_server *srv = helperFirstAvailable(hlp);
    if (!srv && !helperQueueHasRoom(hlp)) {
        helperRefuse(callback, nullptr, data);
        return;
    }
    helper_request *r = helperRequestNew(hlp, buf, data);
    r->callback = callback;
    if (srv)
        helperDispatch(srv, r);
    else
        helperEnqueue(hlp, r);
    if (debugLevels[84] >= 9)
        debug(84, 9, "helperSubmit: %s\n", helperLogText(hlp->requestForLog, buf).c_str());
}

// ---- what only the stateful kind has: conversations -----------------------------------

helper_stateful_server *helperStatefulGetServer(statefulhelper *hlp)
{
    if (hlp->n_running == 0) {
        debug(84, 1, "helperStatefulGetServer: No running servers!. \n");
        return nullptr;
    }
    helper_stateful_server *srv = helperFirstAvailable(hlp);
    if (srv)
        srv->flags |= HELPER_RESERVED;
    return srv;
}

void helperStatefulSubmit(statefulhelper *hlp, const char *buf, HLPSCB *callback, void *data,
                          helper_stateful_server *server)
{
    if (!helperTakes(hlp, "Stateful", server == nullptr, nullptr, callback, data))
        return;
    if (server == nullptr)
        server = helperStatefulGetServer(hlp);
    if (!server && !helperQueueHasRoom(hlp)) {
        helperRefuse(nullptr, callback, data);
        return;
    }
    helper_request *r = helperRequestNew(hlp, buf, data);
    r->stateful_callback = callback;
    if (server) {
        assert(!server->request && !(server->flags & HELPER_BUSY));
        server->stats.submits++;
        helperDispatch(server, r);
        return;
    }
    helperEnqueue(hlp, r);
    if (debugLevels[84] >= 9)
        debug(84, 9, "helperStatefulSubmit: enqueued, buf '%s'.\n",
              buf ? helperLogText(hlp->requestForLog, buf).c_str() : "NULL");
}

void helperStatefulReset(helper_stateful_server *srv)
{
    statefulhelper *hlp = srv->parent.get();
    if (helper_request *r = srv->request) {
        debug(84, 1, "helperStatefulReset: RESET During request %s \n", hlp->pool_name);
        srv->read_offset = 0;
        srv->request = nullptr;
        helperRequestFree(hlp, r);
    }
    srv->flags &= ~(HELPER_BUSY | HELPER_RESERVED);
    srv->stats.releases++;
    if (hlp->onRelease && srv->data)
        hlp->onRelease(srv->data);
    if (srv->flags & HELPER_SHUTDOWN)
        helperCloseIfShutDown(srv);
    else if (srv->parent.valid())
        helperKickQueue(hlp);
}

void helperStatefulReleaseServer(helper_stateful_server *srv)
{
    assert(!srv->request && (srv->flags & HELPER_RESERVED));
    helperStatefulReset(srv);
}

void *helperStatefulServerData(helper_stateful_server *srv)
{
    return srv->data;
}
