// Idle server connections: sockets whose last reply ended cleanly with
// keep-alive, parked by destination ("host.port") until the next fetch to
// the same place takes one; and the histograms of requests carried per
// client and per server connection (the "pconn" report).
//
// Ownership: a parked descriptor belongs to this module. It carries no
// close handler of its previous user; anything the server sends on it,
// end of file included, and its idle time-out close it here. pconnTake
// hands it back with no read handler and no time-out.
#ifndef QUARN_PCONN_H
#define QUARN_PCONN_H

// Once at start-up: the table, the two histograms, the "pconn" report.
void pconnSetup(void);
// Parks fd under host and port, or closes it at once when descriptors are
// short or the process is shutting down.
void pconnPush(int fd, const char *host, unsigned short port);
// The most recently parked descriptor for host and port, or -1.
int pconnTake(const char *host, unsigned short port);
// Counts one closed connection that carried count requests: which 0 for a
// client connection, 1 for a server connection.
void pconnTallyRequests(int which, int count);
// Number of descriptors parked for host and port (reports and tests).
int pconnCount(const char *host, unsigned short port);
// Closes every parked descriptor and frees the table (final clean-up, tests).
void pconnFreeMemory(void);

#endif
