// The client database: one record per client address that sent HTTP or ICP
// requests, with its counts by log type, bytes sent, open connections and
// the time it was last seen. The maxconn ACL reads the connection count,
// the ICP server the denial cut-off, the cache manager and the SNMP agent
// the counts. Idle records go through a collector that sweeps one bucket
// per event. Everything is off while client_db is off.
//
// Records belong to the module; callers hold only addresses. A record with
// open connections is never collected.
#ifndef QUARN_CLIENT_DB_H
#define QUARN_CLIENT_DB_H

#include "access_log.h"
#include "hash.h"
#include "mem.h"
#include "counters.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct Packer;
struct snmp_varbind;

struct ClientInfo {
    hash_link hash; // key: the dotted address text (owned)
    struct in_addr addr;
    struct {
        int result_hist[LOG_TYPE_MAX]; // requests by log type
        int n_requests;
        KbCounter kbytes_in; // not counted yet by anyone
        KbCounter kbytes_out;
        KbCounter hit_kbytes_out;
    } Http, Icp;
    struct {
        time_t time;  // start of the current ICP cut-off window
        int n_req;    // Icp.n_requests at that time
        int n_denied; // Icp UDP_DENIED count at that time
    } cutoff;
    int n_established; // connections open now
    time_t last_seen;
};
MEM_TYPE_RECORD(ClientInfo, MEM_CLIENT_INFO);

// Creates the table (the first call only) and registers "client_list".
// Called at every start and reconfigure.
void clientdbSetup(void);
// Counts one request of the protocol (PROTO_HTTP or PROTO_ICP; any other
// only refreshes the last-seen time) that ended as ltype (a logType) after
// sending size bytes.
void clientdbUpdate(struct in_addr addr, int ltype, int proto, int64_t size);
// Adds delta (+1 at accept, -1 at close, 0 to ask) to the address's open
// connections and returns the new count; 0 while client_db is off.
int clientdbAdjustConnections(struct in_addr addr, int delta);
// Whether ICP replies to the address are held back now because nearly all
// its recent queries were denied (a neighbour configured against us).
int clientdbIcpDeniedCutoff(struct in_addr addr);
// The smallest client address above *current as addresses compare (the
// smallest of all for NULL), or NULL; *current need not be a client's. The
// result points into the record: valid until the next event. Cheap while
// no record came or went since the last call (the order is kept).
struct in_addr *clientdbNextAddress(const struct in_addr *current);
// The SNMP client table: var names column.a.b.c.d at its end. Returns a new
// binding and *errstat 0, or NULL and *errstat 2 (no such name).
snmp_varbind *snmp_meshCtblFn(snmp_varbind *var, int *errstat);
// Frees every record and the table; a later clientdbSetup starts afresh.
void clientdbFreeAll(void);

// The "client_list" report.
void clientdbDump(Packer *p);

#endif
