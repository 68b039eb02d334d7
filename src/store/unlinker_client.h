// The server's side of the unlinker: removing a cache file can block on a
// busy disk, so paths go over a pipe to a child program that removes them
// and answers one line each. At most 20 answers are left outstanding; when
// the program cannot be used the server removes the file itself, so no
// removal is ever lost.
#ifndef QUARN_UNLINKER_CLIENT_H
#define QUARN_UNLINKER_CLIENT_H

#include <cstdint>

// Starts unlinker_program (first start-up only); a failure is fatal.
void unlinkerStart(void);
// Has path removed. path must be shorter than MAXPATHLEN. Returns 0 when
// the file was removed here already, else the request's ticket (above 0)
// for unlinkerAnswered: the path may still exist until then.
int64_t unlinkerUnlink(const char *path);
// Whether the program has answered the request of ticket (or can no longer
// answer: its pipe is closed). Reads the answers that have come, without
// waiting.
int unlinkerAnswered(int64_t ticket);
// Closes both pipes; the program ends at end of input.
void unlinkerClose(void);
// Answers not yet read (tests and reports).
int unlinkerQueueLength(void);

#endif
