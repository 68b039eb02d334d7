// The SNMP agent: the read-only MIB tree below the agent's enterprise
// subtree, the UDP sockets, and the decoding, access check and answering of
// one request datagram. Version 1 and 2c GET and GETNEXT (GETBULK served as
// GETNEXT); everything else is dropped unanswered.
//
// Datagrams come from anybody: nothing in a request is trusted, no request
// can make the agent read past what it received, and an answer never leaves
// larger than its 4096-byte buffer. Each datagram is decoded, answered and
// freed within the read-handler call that took it; nothing of it outlives
// the call.
#ifndef QUARN_SNMP_CORE_H
#define QUARN_SNMP_CORE_H

#include "asn1.h"
#include "snmp_mib.h"

#include <netinet/in.h>

struct snmp_varbind;

// The largest datagram read and the largest answer sent.
#define SNMP_REQUEST_SZ 4096

// A leaf handler: the value of the instance var->name names (var->name
// starts with the leaf's name; the handler reads no subidentifier past
// var->name_length). Returns a new binding and *errstat 0, or NULL and
// *errstat 2 (no such name). Reads only var->name and var->name_length,
// and never keeps var.
typedef snmp_varbind *oid_ParseFn(snmp_varbind *var, int *errstat);

// One node of the tree; nodes live for the whole run.
struct snmpMibNode;

// Start-up, once per process (later calls do nothing; a reconfigure does
// not call it): sends the library's messages to the debug log, section 49,
// at the library's own level, and builds the tree.
void snmpInit(void);

// Sockets, after every configuration read: nothing with snmp_port 0;
// otherwise the incoming socket on snmp_incoming_address:snmp_port and,
// when snmp_outgoing_address is set, a second one on it. Failing to open
// is fatal.
void snmpConnectionOpen(void);
// Start of a shutdown or of a reconfigure: closes the incoming socket when
// it is a socket of its own and stops reading on the outgoing one, which
// stays open. Nothing open: nothing done.
void snmpCloseIncoming(void);
// Reconfigure (before the read) and final shutdown: the above, then closes
// the outgoing socket. Nothing open: nothing done.
void snmpCloseSockets(void);
// Read handler of both sockets: takes the datagrams queued, at most
// SNMP_READS_PER_CALL, and answers each in turn before it returns. Under a
// flood of refused datagrams it leaves the socket unread for a few
// milliseconds before it reads again.
#define SNMP_READS_PER_CALL 128
void snmpHandleUdp(int fd, void *unused);

// Decodes one datagram of len bytes from `from`, checks snmp_access and
// builds the answer into out (SNMP_REQUEST_SZ bytes). Returns the answer's
// length, or 0 when nothing is to be sent (logged as a failed query).
int snmpAgentAnswer(const unsigned char *in, int len, const struct sockaddr_in *from, unsigned char *out);

// The handler of the leaf a GET of name reaches (instances are the
// handler's to check), or NULL.
oid_ParseFn *snmpTreeGet(const oid *name, int len);
// The smallest instance of the tree strictly greater than name in OID
// order: written to next (MAX_NAME_LEN subidentifiers) with its length in
// *nextlen, and its leaf's handler returned; NULL when there is none.
oid_ParseFn *snmpTreeNext(const oid *name, int len, oid *next, int *nextlen);

// Logs "   oid = .1.3..." in section 49 at level.
void snmpOidDebug(int level, const oid *name, int len);

#endif
