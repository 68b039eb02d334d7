// Announcements: one UDP datagram describing this cache (version, host,
// ports, administrator, time and the announce_file) sent to announce_host
// every announce_period from the outgoing ICP socket.
#ifndef QUARN_SEND_ANNOUNCE_H
#define QUARN_SEND_ANNOUNCE_H

#include <string>

// The event "start_announce" (re-arms itself as "send_announce").
void start_announce(void *unused);
// The announcement text without its NUL, at most 1023 characters.
std::string announceText(void);

#endif
