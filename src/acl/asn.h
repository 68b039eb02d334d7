// AS-number ACLs: the prefixes each AS number named by src_as and dst_as
// elements announces, fetched from a whois server (as_whois_server) through
// the store and the forwarder after every configuration read, and the
// longest-prefix match of an address against them. Until an AS's answer
// has arrived, its elements match nothing.
#ifndef QUARN_ASN_H
#define QUARN_ASN_H

#include <cstddef>
#include <netinet/in.h>

struct intlist;
struct StoreEntry;
struct request_t;

// Starts the fetch of a new entry for request (which it links): the
// forwarding layer's, which sits above this one. NULL: nothing is fetched.
extern void (*asnFetchHook)(StoreEntry *e, request_t *request);

// Builds the empty database and starts a fetch per AS number of every
// src_as and dst_as element; registers the "asndb" report once.
void asnDbInit(void);
// Empties and frees the database (before the configuration is read again).
void asnDbFree(void);
// 1 when addr lies in a prefix announced by one of the listed AS numbers.
int asnMatchIp(const intlist *data, struct in_addr addr);
// Fetches and loads the prefixes of one AS.
void asnCacheStart(int as);

// The words of an answer's body in text[0..len): each "a.b.c.d/n" is added
// for as. A word that reaches the end is left unread unless at_end (the
// answer ends there); *skipping carries a word too long for one read over
// to the next call. Returns the bytes consumed. (Exposed for tests.)
size_t asnParseWords(int as, const char *text, size_t len, bool at_end, bool *skipping);

#endif
