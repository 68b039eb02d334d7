// Process-wide words: command-line options, the clock, and the state flags
// that every module reads. Defined in globals.cc; written only where the
// comment says.
#ifndef QUARN_GLOBALS_H
#define QUARN_GLOBALS_H

#include <csignal>
#include <netinet/in.h>
#include <sys/time.h>
#include <ctime>

// Set by the command line (main.cc).
extern int opt_catch_signals;      // default 1; -C clears
extern int opt_dns_tests;          // default 1; -D clears
extern int opt_foreground_rebuild; // -F
extern int opt_no_daemon;          // -N
extern int opt_reuseaddr;          // default 1; -R clears
extern int opt_store_doublecheck;  // -S
extern int opt_accel_vhost;        // -V
extern int opt_reload_hit_only;    // -Y
extern int opt_debug_stderr;       // -d level; default -1
extern int opt_create_swap_dirs;   // -z
extern int opt_send_signal;        // -k word; default -1, 0 = check only
extern int opt_parse_cfg_only;     // -k parse

// Process state.
// A shutdown request the main loop serves at the top of its next pass: 1
// after shutdown_lifetime, -1 at once. Set by the termination signals and
// the cache manager's "shutdown"; the main loop clears it.
extern volatile sig_atomic_t do_shutdown;
extern volatile int shutting_down;
extern volatile int reconfiguring;
extern int configured_once;
extern int store_dirs_rebuilding; // starts at 1: see the store rebuild
// Hit-only mode ends then (0: off): the client side sets it when too many
// requests fail; meanwhile the ICP server answers no query with a miss.
extern time_t hit_only_mode_until;
extern int Quarn_MaxFD;        // the descriptor limit: raiseResourceLimits sets it (2048 until then)
extern const char *ConfigFile; // -f file, or the default
extern const char *appname;    // "quarn"
extern void *startBreakAddress;

// Clock, refreshed by clockUpdate (tools.cc) around every poll. The wall
// clock is for what people read: logs, HTTP dates, reports.
extern struct timeval current_time;
extern double current_dtime;
extern time_t curtime;
// The loop's clock: monotonic seconds (never stepped with the wall clock)
// on which timed events and descriptor time-outs fall due. Only differences
// mean anything. Tests move it forward with clockAdvance.
extern double loop_dtime;
extern time_t loop_time; // whole seconds of loop_dtime
extern struct timeval start_time;

// Fixed addresses computed at entry.
extern struct in_addr addrLoopback; // 127.0.0.1
extern struct in_addr addrAny;      // 0.0.0.0
extern struct in_addr addrNone;     // 255.255.255.255: "no address", sockets are not bound

#endif
