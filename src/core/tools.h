// Process utilities: fatal errors and the crash handler, resource and
// allocator reports, privilege switching, the pid file, resource limits,
// signal installation and file removal. The clock (clock.h), host names
// (hostname.h), the hosts file (etc_hosts.h), quoted words (words.h), lists
// (lists.h) and counters (counters.h) have modules of their own.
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
struct mallinfo2;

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
// Writes the clean swap logs on the fatal paths, after the listening sockets
// are closed: the store's storeDirWriteCleanLogs; NULL writes nothing.
extern void (*fatalWriteCleanLogsHook)(void);
// The allocation failure hook: never returns, always dumps core. message
// may be NULL (nothing is logged then). A failure while it runs ends the
// process through xfailDefault instead of coming back.
[[noreturn]] void fatalCoreDump(const char *message);
void fatalLog(const char *message);
// Core dump under -C; otherwise one "WARNING: " line, whatever the levels.
void warnOrCoreDump(const char *message);
// Plain close() of the server sockets registered with the poll loop
// (commAddIncoming); the descriptor table is left as is.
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
// The allocator's figures as the exit log and the info page both show
// them: mallinfoReport those the allocator gives now, mallinfoReportOf
// those of mi (which is only read).
void mallinfoReport(Packer *p);
void mallinfoReportOf(Packer *p, const struct mallinfo2 *mi);
// Event, every second from the start: gives the heap's free pages back to
// the system when the resident size has grown past what the allocator has
// in use by more than heapReturnMargin since the last time.
void heapReturnFree(void *);
// The growth of resident-but-unused bytes that heapReturnFree lets pass,
// for in_use bytes held by the allocator.
int64_t heapReturnMargin(int64_t in_use);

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

// ---- Files ----------------------------------------------------------------
void safeunlink(const char *path, int quiet);
int xrename(const char *from, const char *to);

#endif
