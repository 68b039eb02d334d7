// The SNMP agent: its start-up with the message library's log hook. The
// MIB tree, the sockets and the request handling are not built yet; their
// entry points are still stand-ins (stubs.h).
#ifndef QUARN_SNMP_CORE_H
#define QUARN_SNMP_CORE_H

// Start-up, once per process (a reconfigure does not call it again): sends
// the library's messages to the debug log, section 49, at the library's own
// level.
void snmpInit(void);

#endif
