// The server's side of the unlinker: removing a cache file can block on a
// busy disk, so paths go over a pipe to a child program that removes them
// and answers one line each. At most 20 answers are left outstanding; later
// paths are held, in order, and handed over from the loop as answers come,
// so the server never waits for the program. When the program cannot be
// used (or has 10000 paths held) the server removes the file itself, so no
// removal is ever lost.
#ifndef QUARN_UNLINKER_CLIENT_H
#define QUARN_UNLINKER_CLIENT_H

#include <cstdint>

// Starts unlinker_program (first start-up only); a failure is fatal.
void unlinkerStart(void);
// Has path removed; never waits for the program. path must be shorter
// than MAXPATHLEN. Returns 0 when the file was removed here already, else
// the request's ticket (above 0) for unlinkerAnswered: the path may still
// exist until then.
int64_t unlinkerUnlink(const char *path);
// Whether the request of ticket is done: answered, or removed here, or
// the program can no longer answer (its pipe is closed, or it has ended).
// Reads the answers that have come, without waiting. A ticket counts as
// done only once every older one does.
int unlinkerAnswered(int64_t ticket);
// Removes the held paths here, then closes both pipes; the program ends at
// end of input.
void unlinkerClose(void);
// Paths handed over whose answer is not read yet (tests and reports).
int unlinkerQueueLength(void);

#endif
