// The targets that play a helper program: the pools run helper_relay.c,
// which connects to a local socket of the target and relays each process's
// request lines to it and its answer bytes back. fuzzRelayCommand is that
// program's command line, for a pool or a configuration line.
#ifndef QUARN_FUZZ_HELPER_H
#define QUARN_FUZZ_HELPER_H

#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "helper.h"

#include <string>
#include <unistd.h>

// The local socket name of this process's relays (one per process, as
// parallel fuzzing runs several).
static inline const std::string &fuzzRelaySocket(void)
{
    static const std::string name = "quarn-fuzz-relay-" + std::to_string(getpid());
    return name;
}

static inline std::string fuzzRelayCommand(void)
{
    return std::string(QUARN_FUZZ_RELAY) + " " + fuzzRelaySocket();
}

// A pool that died (its process closed for a broken answer) is restarted at
// once, and one restarted twice within 30 seconds ends the server: the
// inputs come faster than that, so time moves on first.
template <class Pool>
static inline void fuzzLetPoolRestart(const Pool *hlp)
{
    if (loop_time - hlp->last_start_time < 31)
        clockAdvanceAll(31);
}

// The index of the first newline of an answer, or npos.
static inline size_t fuzzAnswerEnd(const std::string &answer)
{
    return answer.find('\n');
}

// What a pool's caller is told of an answer: the line before its first
// newline; nothing (a failed request) when the line holds a NUL or does
// not end within the process's 8 KB buffer (one byte of it the NUL the
// pool writes), where the pool closes the process. *ends: whether the
// answer settles the request without the process exiting.
static inline bool fuzzExpectedLine(const std::string &answer, std::string *line, bool *ends)
{
    const size_t eol = fuzzAnswerEnd(answer);
    const size_t room = 8192 - 1;
    if (eol == std::string::npos || eol >= room) {
        *ends = answer.size() >= room; // over-long: closed by the pool
        return false;
    }
    *ends = true;
    if (answer.find('\0') < eol)
        return false;
    *line = answer.substr(0, eol);
    return true;
}

#endif
