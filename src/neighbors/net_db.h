// The network measurement database: per /24 network the RTT and hops this
// cache measured through its pinger, the host names seen there and what
// neighbour caches report towards it; saved hourly to netdb_state. Owns the
// "netdb" report and the exchange body served to neighbours.
#ifndef QUARN_NET_DB_H
#define QUARN_NET_DB_H

#include "hash.h"
#include "mem.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>

struct Packer;
struct StoreEntry;
struct peer;
struct request_t;

struct net_db_name;

// What one neighbour reported about a network.
struct net_db_peer {
    const char *peername; // interned: one copy per distinct peer name
    double hops;
    double rtt;     // ms
    time_t expires; // update time + 3600
};

struct netdbEntry {
    hash_link hash;   // key: network
    char network[16]; // "a.b.c.0"
    int pings_sent;
    int pings_recv;
    double hops;           // running averages
    double rtt;            // ms
    time_t next_ping_time; // no new echo before this
    time_t last_use_time;  // for purging
    int link_count;        // host names linked here
    net_db_name *hosts;
    net_db_peer *peers; // sorted by rtt ascending
    int n_peers_alloc;
    int n_peers;
};

struct net_db_name {
    hash_link hash;    // key: the host name (owned)
    net_db_name *next; // in its network's host list
    netdbEntry *net_db_entry;
};

MEM_TYPE_RECORD(netdbEntry, MEM_NETDBENTRY);
MEM_TYPE_RECORD(net_db_name, MEM_NET_DB_NAME);

// One record of an exchange body: three tagged 5-byte fields.
constexpr int NETDB_EX_NETWORK = 1;
constexpr int NETDB_EX_RTT = 2;
constexpr int NETDB_EX_HOPS = 3;
constexpr int NETDB_EXCHANGE_RECORD_SZ = 15;

// Creates the tables, schedules the hourly save, reloads the state file and
// registers "netdb". Only the first call does anything.
void netdbStart(void);
// Releases everything (tests and shutdown); netdbStart may run again.
void netdbFreeMemory(void);

// Asks for a measurement of the host's network; the lookup and the echo
// happen later (or not at all without a pinger).
void netdbPingHost(const char *hostname);
// Folds one echo reply in; replies from unknown networks are dropped.
void netdbHandlePingReply(struct in_addr from, int hops, int rtt);
// Rounded RTT / hops of the host's network, 0 when unknown; touch last use.
int netdbRttOfHost(const char *host);
int netdbHopsOfHost(const char *host);
// Pings received and the rounded RTT and hops; outputs untouched when the
// host is unknown.
void netdbHostData(const char *host, int *samp, int *rtt, int *hops);
// A neighbour's RTT and hops towards the request's host network (ICP
// source-RTT replies); nothing when the host is not known here.
void netdbUpdatePeer(request_t *r, peer *e, int irtt, int ihops);
// The same for an address's network, creating the network (exchanges).
void netdbExchangeUpdatePeer(struct in_addr addr, peer *e, double rtt, double hops);
// After a reconfigure: drops the reports of neighbours no longer configured
// or configured with no-netdb-exchange (a report lasts an hour otherwise).
void netdbForgetPeersNotExchanging(void);
// The CLOSEST_PARENT choice: the peer that is a parent for the request and
// reported the lowest RTT to the request's host network within the last
// hour, when it beats this cache's own RTT and usable(parent, request)
// agrees; NULL otherwise. Peer selection passes its own test
// (peerHTTPOkay); a NULL test accepts every parent.
typedef int NetdbPeerUsable(peer *p, request_t *request);
peer *netdbNearestParent(request_t *request, NetdbPeerUsable *usable);
// Forgets the address's network (after a failed connect).
void netdbDeleteAddrNetwork(struct in_addr addr);
// This cache's exchange body: one record per network with an RTT of
// 1..60000 ms.
std::string netdbExchangeBody(void);
// Serves this cache's exchange body into e (pending, empty) and completes it.
void netdbExchangeWrite(StoreEntry *e);
// Appends one exchange record to buf (15 bytes).
void netdbExchangePackRecord(unsigned char *buf, struct in_addr addr, double rtt, double hops);
// Parses the exchange body part in buf (no HTTP header), feeding records to
// netdbExchangeUpdatePeer for peer p. Returns the bytes consumed (whole
// records only), or -1 on a bad tag (records before it are kept).
int netdbExchangeParseRecords(const char *buf, int len, peer *p);

// The event "netdbExchangeStart" (data: the peer, callback data): fetches
// the peer's exchange body (through neighborsHooks.fetch; without it none)
// and takes its RTTs in under the peer's name.
void netdbExchangeStart(void *data);

// The event "netdbSaveState" and the reload it pairs with.
void netdbSaveState(void *unused);
void netdbReloadState(void);
// The "netdb" report.
void netdbDump(Packer *p);

// For tests and reports.
netdbEntry *netdbLookupHost(const char *host);
netdbEntry *netdbLookupAddr(struct in_addr addr);
int netdbNetworkCount(void);
// Fills text (>= 16 bytes) with the /24 network of addr: "a.b.c.0".
void netdbNetworkText(struct in_addr addr, char *text);

#endif
