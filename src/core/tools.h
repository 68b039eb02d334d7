// Process utilities: fatal errors and the crash handler, resource and
// allocator reports, privilege switching, the pid file, resource limits,
// signal installation, the clock, the host name, the hosts file, quoted
// words, linked lists, byte counters and small arithmetic helpers.
#ifndef QUARN_TOOLS_H
#define QUARN_TOOLS_H

#include "mem.h"

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

struct wordlist;
struct MemBuf;
struct Packer;

// ---- Fatal errors ---------------------------------------------------------
// Closes the listening sockets, writes clean swap logs unless the store is
// still rebuilding, logs "FATAL: ..." and exits 1 while shutting down or
// checking the configuration (-k parse), otherwise aborts for a core file.
[[noreturn]] void fatalExit(const char *message);
// For harnesses that drive a parser with every possible input: when set,
// fatalExit hands it the message first, before anything is closed or
// logged, and the hook must not return (it leaves by a jump of its own).
extern void (*fatalExitHook)(const char *message);
[[noreturn]] void fatalExitf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalExitv(const char *fmt, va_list args);
// The allocation failure hook: never returns, always dumps core. message
// may be NULL (nothing is logged then).
[[noreturn]] void fatalCoreDump(const char *message);
void fatalLog(const char *message);
// Core dump under -C; otherwise one "WARNING: " line, whatever the levels.
void warnOrCoreDump(const char *message);
// Plain close() of the listening sockets; the descriptor table is left as is.
void closeServerSockets(void);
// SIGSEGV/SIGBUS handler: reports, mails the crash notice, aborts.
void fatalSignalHandler(int sig);
// The crash notice text (static buffer).
const char *deathMessageText(void);
// Mails the crash notice to cache_mgr through mail_program.
void mailDeathNotice(void);
// SIGCHLD handler: reaps every finished child without blocking.
void reapChildren(int sig);
// Alternates full debugging ("ALL,10") with the configured debug_options.
// Not for signal context: the SIGUSR2 handler only requests it.
void debugToggleFull(void);

// ---- Reports --------------------------------------------------------------
void rusagePrint(void);
void rusageGet(struct rusage *r);
double rusageCpuSeconds(const struct rusage *r);
int rusageMaxRssKb(const struct rusage *r);
int rusagePageFaults(const struct rusage *r);
// Set once at the first start: mallinfoDump writes nothing before.
extern int do_mallinfo;
void mallinfoDump(void);

// Prints obj with pm through a Packer into a MemBuf and logs label and text
// when level passes section's level. All three must be given.
typedef void (*ObjPackMethod)(void *obj, Packer *p);
void debugDumpObject(int section, int level, const char *label, void *obj, ObjPackMethod pm);

// ---- Privileges, pid file, limits, signals --------------------------------
void leave_suid(void);
void enter_suid(void);
void no_suid(void);
// Writes the pid file with root taken back; never follows a symbolic link.
void pidFileWrite(void);
// The pid in the pid file, -1 when there is none, 0 when it holds no
// number. Exits 1 on an unreadable file or no pid_filename.
pid_t pidFileRead(void);
// Raises the soft limits of descriptors, data and address space to the
// hard ones; the descriptor limit stops at QUARN_MAXFD and becomes
// Quarn_MaxFD, the size of the descriptor table built after it.
void raiseResourceLimits(void);
// Installs handler with an empty mask and the given SA_* flags.
void signalInstall(int sig, void (*handler)(int), int flags);

// ---- Clock and host names -------------------------------------------------
// Refreshes the wall clock (current_time, current_dtime, curtime) and the
// loop's clock (loop_dtime, loop_time); returns curtime.
time_t clockUpdate(void);
// Moves the loop's clock forward by seconds, as if that long had passed,
// and refreshes both clocks: tests use it instead of sleeping. The wall
// clock is left alone.
void clockAdvance(double seconds);
// visible_hostname, or a fully qualified name found by lookups. Fatal when
// none can be found (except in -k mode: "localhost").
const char *getMyHostname(void);
const char *getMyUniqueHostname(void);
struct in_addr hostentFirstAddr(const struct hostent *hp);

// ---- Files ----------------------------------------------------------------
void safeunlink(const char *path, int quiet);
int xrename(const char *from, const char *to);

// ---- Hosts file -----------------------------------------------------------
// Reads hosts_file into the IP and reverse-name caches.
void parseEtcHosts(void);
// Where parseEtcHosts enters what it reads: by default
// ipcacheAddEntryFromHosts (0 = entered, else the line is dropped) and
// fqdncacheAddEntryFromHosts. Tests point them at their own recorders.
extern int (*etcHostsAddName)(const char *name, const char *address);
extern int (*etcHostsAddAddress)(const char *address, wordlist *names);

// ---- Quoted words ---------------------------------------------------------
// strtok-like over writable text (NULL continues at *cursor): a double
// quote toggles quoting, a backslash takes the next character ("n" and "r"
// become LF and CR), unquoted white space ends the word. NULL when no word.
char *strTokenQuoted(char *text, char **cursor);
// Appends word so that strTokenQuoted reads it back: quoted when it holds a
// blank; quote and backslash escaped, LF and CR as \n and \r.
void memBufAppendQuoted(MemBuf *mb, const char *word);
int strHasWhitespace(const char *s);
int strHasControlChars(const char *s);
const char *strOrNullText(const char *s);

// ---- Lists ----------------------------------------------------------------
struct dlink_node {
    void *data;
    dlink_node *prev;
    dlink_node *next;
};

struct dlink_chain {
    dlink_node *head;
    dlink_node *tail;
};

// Nodes from the pool "Dlink list nodes"; release accepts NULL.
dlink_node *dlinkNodeAlloc(void);
void dlinkNodeRelease(dlink_node *node);
void dlinkPushHead(void *data, dlink_node *node, dlink_chain *chain);
void dlinkPushTail(void *data, dlink_node *node, dlink_chain *chain);
// Unlinks node (which must be on chain) and clears its links.
void dlinkUnlink(dlink_node *node, dlink_chain *chain);

struct link_list {
    void *ptr;
    link_list *next;
};

MEM_TYPE_RECORD(link_list, MEM_LINK_LIST);
MEM_TYPE_RECORD(dlink_node, MEM_DLINK_NODE);

void linkListAppend(link_list **head, void *ptr);
// Removes the first node and returns its pointer; NULL when empty.
void *linkListTakeFirst(link_list **head);

// ---- Counters and arithmetic ----------------------------------------------
struct KbCounter {
    int64_t bytes;   // below 1024 after every add
    int64_t kb;
};

struct GbCounter {
    int64_t count;
    int64_t bytes;
    int64_t gb;      // whole 2^30-byte units
};

void kbCounterAdd(KbCounter *c, int64_t bytes);
void gbCounterNormalize(GbCounter *c);
// One more event of delta bytes, carrying into gb before bytes could overflow.
void gbCounterAdd(GbCounter *c, int64_t delta);
double gbCounterValue(const GbCounter *c);
// "%.2f MB", "GB" or "TB"; five buffers in rotation.
const char *gbCounterText(const GbCounter *c);

int percentRounded(double a, double b);
double percentDouble(double a, double b);
int runningAverageInt(int oldAvg, int newValue, int n, int max);
double runningAverageDouble(double oldAvg, double newValue, int n, int max);
int isPowerOfTen(int n);

#endif
