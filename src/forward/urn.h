// URN resolution: a urn: request is answered by the cache itself. The
// resolver named by the URN's namespace is asked over HTTP (through the
// forwarder, so its answer can be cached) for the URN's locations; the
// reply is a 302 to the nearest one with a menu of all of them.
//
// Ownership: the UrnState holds a lock on the URN request's entry and on
// the resolver's entry, a link on both requests and a reader of the
// resolver's entry; all go when the entry has its reply.
#ifndef QUARN_URN_H
#define QUARN_URN_H

#include <string>
#include <vector>

struct StoreEntry;
struct request_t;

// One location of a URN, a line of the resolver's answer.
struct urnLocation {
    std::string url;  // as given
    std::string host; // its host name
    int rtt;          // round-trip time to the host's network in ms; 0 unknown
    bool cached;      // a public entry for the URL is in the store
};

// Answers request (protocol urn) into entry, a pending empty entry. Every
// outcome reaches the entry: the menu, or an error page.
void urnStart(request_t *request, StoreEntry *entry);

// The index of the location to redirect to, or -1: the only one when there
// is one, else the one with the smallest known rtt (a later one winning a
// tie); -1 when no rtt is known. *rtt gets the chosen one's rtt (0 for none).
int urnFindMinRtt(const std::vector<urnLocation> &urls, int *rtt);
// Orders locations by rtt, nearest first, the unknown ones last, keeping the
// answer's order among equals.
void urnSortLocations(std::vector<urnLocation> &urls);

#endif
