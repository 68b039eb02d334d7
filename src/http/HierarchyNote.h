// How a request was forwarded, as the access log prints it: the hierarchy
// code and host chosen, and the timings of peer selection and its queries.
// Kept inside every request_t (request->hier) and copied whole into its
// access-log record. Peer selection and forwarding write it; the store
// stamps the completion time; the access log reads it.
#ifndef QUARN_HIERARCHYNOTE_H
#define QUARN_HIERARCHYNOTE_H

#include <sys/time.h>

// How a candidate was chosen (names in hierarchyCodeNames).
enum hier_code {
    HIER_NONE,
    HIER_DIRECT,
    SIBLING_HIT,
    PARENT_HIT,
    DEFAULT_PARENT,
    SINGLE_PARENT,
    FIRST_UP_PARENT,
    FIRST_PARENT_MISS,
    CLOSEST_PARENT_MISS,
    CLOSEST_PARENT,
    CLOSEST_DIRECT,
    NO_DIRECT_FAIL,
    SOURCE_FASTEST,
    ROUNDROBIN_PARENT,
    CD_PARENT_HIT,
    CD_SIBLING_HIT,
    CARP,
    ANY_PARENT,
    HIER_MAX
};

extern const char *const hierarchyCodeNames[HIER_MAX + 1];

// Result of a cache-digest lookup.
enum lookup_t { LOOKUP_NONE, LOOKUP_HIT, LOOKUP_MISS };

// The query timing of one peer selection.
struct PingRecord {
    struct timeval start; // queries sent
    struct timeval stop;  // selection ended
    int n_sent;           // queries sent
    int n_recv;           // replies received
    int n_replies_expected;
    int timeout;  // ms
    int timedout; // the wait time-out fired
    int w_rtt;    // ms: weighted RTT of the first parent miss
    int p_rtt;    // ms: origin RTT of the closest parent miss
};

struct HierarchyNote {
    int code;       // hier_code
    char host[256]; // server or peer used, NUL-terminated
    PingRecord ping;
    char cd_host[256]; // digest hit peer
    int cd_lookup;     // lookup_t
    int n_choices;     // digest lookups made
    int n_ichoices;    // ... that had an RTT to go by
    struct timeval peer_select_start;
    struct timeval store_complete_stop; // stamped when the entry completed
};

// Sets the code and copies host (at most 255 characters). hier not NULL.
void hierarchyNoteSet(HierarchyNote *hier, int code, const char *host);

#endif
