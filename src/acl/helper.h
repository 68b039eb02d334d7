// Pools of helper processes: child programs that answer one text line per
// request line. A stateless pool (helper) hands each request to any idle
// process; a stateful pool (statefulhelper) lets a caller reserve one
// process for a conversation of several exchanges and release it after.
//
// Ownership: the pool's owner makes it (helperPoolNew), fills command_line
// (not copied: it stays the configuration's), processes_wanted and
// channel_type, starts it, shuts it down and frees it. A pool is callback
// data locked by each of its processes, so its memory (and the copy of its
// name) outlives its owner's free until the last process has ended.
//
// A reconfigure or rotate shuts a pool down and starts it again: processes
// busy then answer what they hold, and queued requests go to the new ones.
// During a reconfigure no callback runs from the pool: what no process
// will take (the pool was freed, or it was shut down and not started
// again) is answered NULL from the loop once the move is over. Request lines are copied; the
// caller's data is locked until its callback has run. The reply text passed
// to a callback lives in the process's buffer and is valid only during the
// call. Callbacks never run inside a submit, except for the immediate NULL
// answers documented below.
//
// A process whose reply breaks the one-line pairing (a NUL in the line, no
// end of line within the buffer, a line when none was asked for or more
// than one line for a request) is closed by the server, its request
// answered NULL; that is no crash of the program: a new process takes its
// place after a short delay that grows while replies keep breaking.
// Processes that crash as fast as they start end the server only on its
// first start, before any request reached them; later their pool is
// suspended for a while, and its requests fail at once meanwhile.
#ifndef QUARN_HELPER_H
#define QUARN_HELPER_H

#include "cache_cf.h"
#include "cbdata.h"
#include "lists.h"

#include <ctime>
#include <sys/time.h>

struct wordlist;
struct Packer;
struct MemPool;
struct helper_server;

// Stateless answer: the reply line without its newline, or NULL when the
// process died or the pool could not take the request.
typedef void HLPCB(void *data, char *reply);
// Stateful answer: the process serving the conversation and its reply;
// reply NULL when the process died; both NULL when the pool could not take
// the request.
typedef void HLPSCB(void *data, helper_server *server, char *reply);
// Stateful pool hooks over a process's data.
typedef int HLPSAVAIL(void *data);
typedef void HLPSONEOF(void *data);
// Whether nobody waits any more for the request made with data (its
// client has gone). Must not call back into the pool.
typedef int HLPGONE(void *data);
// HELPER_MAX_ARGS (the argument vector's size) comes from the reader,
// which refuses the command lines that would not fit it.

// One request line of either kind of pool. A stateful request may have no
// text: its caller only wants a process.
struct helper_request {
    char *buf;                 // the request line with its newline; may be NULL (stateful)
    HLPCB *callback;           // of a stateless pool's request
    HLPSCB *stateful_callback; // of a stateful pool's request
    CbDataRef<> data;
    dlink_node link; // in the pool's queue
};
typedef helper_request helper_stateful_request;

// A pool of either kind: a stateful one (stateful set) lets its callers
// reserve a process for a conversation, and has the per-process hooks.
struct helper {
    wordlist *command_line; // program path, then its arguments
    dlink_chain servers;    // of helper_server
    dlink_chain queue;      // of waiting helper_request
    const char *pool_name;  // the pool's own copy
    int processes_wanted;
    int n_running;             // processes alive
    int n_active;              // alive and not being shut down
    int channel_type;          // ipc_channel_kind
    time_t last_queue_warning; // loop clock
    struct {
        int requests;
        int replies;
        int queue_size;
        int max_queue_length;     // largest since the last warning
        int average_service_time; // microseconds; stateful: milliseconds
    } stats;
    time_t last_start_time; // loop clock
    // Processes the server closed for a broken reply: how many replies in
    // a row broke (a good reply resets it; it sets the delay before the
    // next replacement) and how many replacements wait for their start.
    int broken_replies;
    int replacements_pending;
    // How a request line shows in the report and the debug log: owners
    // whose lines carry secrets set it (NULL shows the line as it is).
    // Returns a static or the given buffer.
    const char *(*requestForLog)(const char *line);
    // Tells which queued requests nobody waits for any more; may be NULL
    // (then only those whose data is no longer valid).
    HLPGONE *callerGone;
    time_t last_overload_warning; // loop clock
    // Set while a process dying as fast as the round started ends the
    // server: the server's first start, before any request was sent.
    bool may_end_server;
    bool suspended;  // its processes died too rapidly: no process takes requests
    int suspensions; // in a row: each doubles the delay before the next round
    // ---- stateful pools only ----
    bool stateful;
    MemPool *process_data_pool;     // per-process data of the owner, may be NULL
    HLPSAVAIL *acceptsConversation; // may the process take a new one; may be NULL
    HLPSONEOF *onRelease;           // told when a process is released; may be NULL
    HLPSONEOF *onExit;              // told when a process has ended, before its data goes; may be NULL
};
typedef helper statefulhelper;

enum {
    HELPER_BUSY = 1,     // a request is attached
    HELPER_CLOSING = 2,  // its descriptor is being closed
    HELPER_SHUTDOWN = 4, // closed once done, never replaced
    HELPER_RESERVED = 8, // held by a conversation (stateful)
};

struct helper_server {
    int index; // 0-based position in the start round
    int pid;
    int rfd;
    int wfd;
    char *buf; // 8192 bytes ("8K Buffer"); NULL once closed
    size_t buf_sz;
    size_t read_offset;
    struct timeval sent_time;
    struct timeval answered_time;
    dlink_node link; // in parent->servers
    CbDataRef<helper> parent;
    helper_request *request; // being served, or NULL
    unsigned flags;          // HELPER_*
    bool broken_reply;       // closed by the server for a broken reply
    struct {
        int uses;
        int submits;  // stateful
        int releases; // stateful
    } stats;
    void *data; // stateful: from parent->process_data_pool, may be NULL
};
typedef helper_server helper_stateful_server;

MEM_TYPE_RECORD(helper_request, MEM_HELPER_REQUEST);
MEM_TYPE_RECORD(helper_stateful_request, MEM_HELPER_STATEFUL_REQUEST);

// A requestForLog filter for pools whose lines carry credentials after their
// first word (authentication): the first word only.
const char *helperRequestFirstWord(const char *line);

// ---- both kinds ------------------------------------------------------------
//
// A stateful pool is made by helperStatefulPoolNew; from then on the same
// calls serve both kinds (the stateful names are kept for their callers).

helper *helperPoolNew(const char *name);
statefulhelper *helperStatefulPoolNew(const char *name);
// Starts processes_wanted processes (more, when some already run); nothing
// without a command line. Dispatches what waits in the queue.
void helperOpenServers(helper *hlp);
// Stops every process: idle ones at once, busy (stateful: reserved) ones
// after their reply (release); replacements not yet started are not.
// Waiting requests stay queued for the next start; without one they are
// answered NULL from the loop.
void helperShutdown(helper *hlp);
// Frees the pool; what is still queued is answered NULL (from the loop
// during a reconfigure, else at once).
void helperPoolDelete(helper *hlp);
void helperPoolReport(Packer *p, const helper *hlp);

inline void helperStatefulOpenServers(statefulhelper *hlp)
{
    helperOpenServers(hlp);
}
inline void helperStatefulShutdown(statefulhelper *hlp)
{
    helperShutdown(hlp);
}
inline void helperStatefulPoolDelete(statefulhelper *hlp)
{
    helperPoolDelete(hlp);
}
inline void helperStatefulPoolReport(Packer *p, const statefulhelper *hlp)
{
    helperPoolReport(p, hlp);
}

// ---- stateless -------------------------------------------------------------

// Sends buf (ending in its newline) to an idle process, or queues it.
// callback(data, NULL) runs at once, before this returns, when the pool
// refuses the request: hlp is NULL; no process takes requests (nor waits
// to replace one closed for a broken reply: none started, or the pool is
// suspended) and no reconfigure is running; or the queue is at its bound
// (twice the processes; five times for a stateful pool). Only then do
// callbacks run inside a submit, and when the queue is full, the NULL
// answers of the queued requests whose caller has gone too.
void helperSubmit(helper *hlp, const char *buf, HLPCB *callback, void *data);

// ---- stateful --------------------------------------------------------------

// Sends buf (may be NULL) on server, which the caller has reserved, or on a
// newly reserved process when server is NULL (queued while none is free).
// A request without text hands the process over: callback(data, server,
// NULL). callback(data, NULL, NULL) at once when the pool refuses, as
// helperSubmit says.
void helperStatefulSubmit(statefulhelper *hlp, const char *buf, HLPSCB *callback, void *data,
                          helper_stateful_server *server);
// Reserves an available process, or NULL.
helper_stateful_server *helperStatefulGetServer(statefulhelper *hlp);
// Ends a conversation: the process is free again.
void helperStatefulReleaseServer(helper_stateful_server *server);
// The same without the checks: a request still attached is dropped
// without its callback.
void helperStatefulReset(helper_stateful_server *server);
void *helperStatefulServerData(helper_stateful_server *server);

#endif
