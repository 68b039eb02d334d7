// Definitions of the process-wide words declared in globals.h.
#include "globals.h"

// Gives the process-wide options, state flags, clocks and addresses the values they hold before
// any start-up code runs.
int opt_catch_signals = 1;
int opt_dns_tests = 1;
int opt_foreground_rebuild = 0;
int opt_no_daemon = 0;
int opt_reuseaddr = 1;
int opt_store_doublecheck = 0;
int opt_accel_vhost = 0;
int opt_reload_hit_only = 0;
int opt_debug_stderr = -1;
int opt_create_swap_dirs = 0;
int opt_send_signal = -1;
int opt_parse_cfg_only = 0;

volatile sig_atomic_t do_shutdown = 0;
volatile int shutting_down = 0;
volatile int reconfiguring = 0;
int configured_once = 0;
int store_dirs_rebuilding = 1;
time_t hit_only_mode_until = 0;
int Quarn_MaxFD = 2048;
const char *ConfigFile = nullptr;
const char *appname = "quarn";
void *startBreakAddress = nullptr;

struct timeval current_time;
double current_dtime = 0;
// 0 also means not read yet: debugPrint then asks the system for the time.
time_t curtime = 0;
double loop_dtime = 0;
time_t loop_time = 0;
struct timeval start_time;

// These start as all zero bits, so addrNone equals addrAny until start-up code fills it in.
struct in_addr addrLoopback;
struct in_addr addrAny;
struct in_addr addrNone;
