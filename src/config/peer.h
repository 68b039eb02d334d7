// A neighbour cache (one cache_peer line) and its option bits. The
// configuration creates peers and fills the configured fields (it reads and
// writes cache_peer lines and their companions, so the record sits with it);
// the neighbour module keeps the run-time fields.
#ifndef QUARN_PEER_H
#define QUARN_PEER_H

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct acl_access;
struct PeerDigest;

enum peer_type { PEER_NONE = 0, PEER_SIBLING = 1, PEER_PARENT = 2, PEER_MULTICAST = 3 };

// cache_peer option words.
enum {
    PEER_PROXY_ONLY = 1,
    PEER_NO_QUERY = 2,
    PEER_NO_DIGEST = 4,
    PEER_DEFAULT_PARENT = 8,
    PEER_ROUNDROBIN = 16,
    PEER_MCAST_RESPONDER = 32,
    PEER_CLOSEST_ONLY = 64,
    PEER_HTCP = 128,
    PEER_NO_NETDB_EXCHANGE = 256,
    PEER_NO_DELAY = 512,
    PEER_ALLOW_MISS = 1024
};
typedef unsigned int PeerOptions;

// cache_peer_domain entry; query is 0 for a domain written with a '!'.
struct peer_domain_entry {
    char *domain;
    int do_ping;
    peer_domain_entry *next;
};

// neighbor_type_domain entry.
struct peer_type_entry {
    char *domain;
    peer_type type;
    peer_type_entry *next;
};

#define PEER_MAX_ADDRESSES 10
#define ICP_END 24

struct peer {
    char *host; // owned; the peer's name everywhere
    peer_type type;
    struct sockaddr_in in_addr; // ICP address, set by resolution
    struct {
        int pings_sent;
        int pings_acked;
        int fetches;
        int rtt; // ms, running average
        int ignored_replies;
        int n_keepalives_sent;
        int n_keepalives_recv;
        time_t probe_start;
        time_t last_query;
        time_t last_reply;
        time_t last_connect_failure;
        time_t last_connect_probe;
        int logged_state; // 1 alive, 0 dead
        int conn_open;
    } stats;
    struct {
        int version;
        int counts[ICP_END];
        uint16_t port;
    } icp;
    struct {
        double version;
        int counts[2];
        uint16_t port;
    } htcp;
    uint16_t http_port;
    peer_domain_entry *peer_domain;
    peer_type_entry *typelist;
    acl_access *access;
    PeerOptions options;
    int weight;
    struct {
        double avg_n_members;
        int n_times_counted;
        int n_replies_expected;
        int ttl;
        int id;
        unsigned int flags;
    } mcast;
    PeerDigest *digest;
    char *digest_url; // owned
    int tcp_up;       // 10 alive .. 0 dead
    struct in_addr addresses[PEER_MAX_ADDRESSES];
    int n_addresses;
    int rr_count;
    int rr_lastcount;
    peer *next;
    int test_fd;
    struct {
        uint32_t hash;
        double load_multiplier;
        float load_factor;
    } carp;
    char *login;         // owned, %xx-decoded
    int connect_timeout; // seconds, 0: peer_connect_timeout
    int max_conn;        // 0: no limit
};

peer_type peerTypeFromName(const char *name);
const char *peerTypeToName(peer_type t);

// The CARP load factors of the peers of head add up to a set the load
// multipliers can be computed for: none is set, or they sum to 1.0 to
// three places. sum gets their sum (may be NULL).
bool peerCarpLoadFactorsValid(const peer *head, double *sum);
// After the file is read: factors that do not add up make the last
// cache_peer line that set one Bungled.
void peerCheckCarpLoadFactors(void);

#endif
