// The server's end of the pinger link: a connected datagram socket pair to
// the pinger program, echo requests for the network database out, echo
// replies in.
#ifndef QUARN_ICMP_H
#define QUARN_ICMP_H

#include <netinet/in.h>

// Starts pinger_program as a child; without it measurements stay unknown.
void icmpPingerStart(void);
// Closes the link (which ends the pinger); safe when not open.
void icmpPingerStop(void);
// Sends a netdb echo request (opcode 3) for addr carrying the host name.
void icmpDomainPing(struct in_addr to, const char *domain);
// The link's descriptor, -1 when closed.
int icmpPingerFd(void);
// Tests: adopt fd (one end of a datagram socket pair, already in fd_table)
// as the link, as icmpPingerStart does with the child's end.
void icmpPingerAdopt(int fd);

#endif
