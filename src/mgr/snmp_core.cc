// The SNMP agent's start-up: the message library logs through the server's
// debug log.
#include "snmp_core.h"

#include "debug.h"
#include "snmp_error.h"

#include <cstring>

// The library's texts end in a newline of their own; the debug line adds
// its own, so one is dropped here rather than leaving blank lines.
static void snmpLibLog(int level, const char *message)
{
    size_t n = strlen(message);
    if (n && message[n - 1] == '\n')
        --n;
    debug(49, level, "%.*s\n", (int)n, message);
}

void snmpInit(void)
{
    debug(49, 5, "snmpInit: Called.\n");
    snmplib_debug_hook(snmpLibLog);
}
