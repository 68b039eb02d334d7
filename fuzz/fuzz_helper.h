// The targets that play a helper program: the pools run helper_relay.c,
// which connects to a local socket of the target and relays each process's
// request lines to it and its answer bytes back. fuzzRelayCommand is that
// program's command line, for a pool or a configuration line; a
// FuzzHelperPlayer answers the request lines with pieces of the input.
#ifndef QUARN_FUZZ_HELPER_H
#define QUARN_FUZZ_HELPER_H

#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "helper.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// The room of a process's reply buffer for a line: 8 KB, less the NUL the
// pool writes after what it read.
static const size_t FuzzHelperLineRoom = 8192 - 1;

// What a pool's caller is told of an answer: the line before its first
// newline; nothing (a failed request) when the line holds a NUL or does
// not end within the process's buffer, where the pool closes the process,
// or when it does not end at all, where the process exits.
static inline bool fuzzExpectedLine(const std::string &answer, std::string *line)
{
    const size_t eol = answer.find('\n');
    if (eol == std::string::npos || eol >= FuzzHelperLineRoom || answer.find('\0') < eol)
        return false;
    *line = answer.substr(0, eol);
    return true;
}

// Plays the processes of every pool whose program is the relay: each
// request line is answered by the next answer (`fallback` once none is
// left), cut into pieces of `piece` bytes.
class FuzzHelperPlayer {
public:
    explicit FuzzHelperPlayer(FuzzOrigin *o) : origin(o) {}

    // Starts an input: the answers to give, in turn.
    void start(std::vector<std::string> answers_in_turn, size_t piece_size, std::string fallback_answer = "ERR\n")
    {
        origin->prune();
        answers = std::move(answers_in_turn);
        piece = piece_size;
        fallback = std::move(fallback_answer);
        next = 0;
        lines.clear();
        current = nullptr;
        origin->onLine = [this](FuzzConn &c, const std::string &line) {
            lines.push_back(line);
            answer = next < answers.size() ? answers[next++] : fallback;
            current = &c;
            c.sendPieces(fuzzPieces(answer, piece));
        };
    }

    // Before each request a helper will be asked: a pool starts a process
    // anew when one ends, and ends the server when they end within 30
    // seconds of each other; an answer may end one, so time moves on first
    // (not while the request runs: its service time stays its own).
    void beforeRequest() { clockAdvanceAll(31); }

    // Runs the loop until done(), a helper request having been answered;
    // false when it was not in time (fuzzWaitSeconds). A process whose answer never
    // ends its line has said all it will once its bytes are sent: it exits.
    template <class Done>
    bool run(Done done)
    {
        auto pump = [this] {
            const bool busy = origin->pump();
            if (!busy && current && current->fd >= 0 && current->out.empty() && !endsItsLine(answer)) {
                origin->close(*current);
            }
            return busy;
        };
        return fuzzRunWaiting(done, pump, [this] { return origin->fds(); });
    }

    // After a request's answer: when the process, still running, was told
    // more than its line, it goes, and the loop runs until the pool has
    // started the next one. What is still on its way through the relay
    // then reaches a process that is gone, never the request of the next
    // input. (The process of a broken answer is gone already.)
    bool settle()
    {
        std::string line;
        if (!current || current->fd < 0 || !fuzzExpectedLine(answer, &line) || line.size() + 1 >= answer.size())
            return true;
        struct ucred relay = {};
        socklen_t len = sizeof(relay);
        if (getsockopt(current->fd, SOL_SOCKET, SO_PEERCRED, &relay, &len) != 0 || relay.pid <= 0)
            return false;
        origin->close(*current);
        current = nullptr;
        // Gone once its program has ended and its pool has taken in the end
        // of its channel (no channel to a program is left unread).
        auto gone = [&] {
            if (kill(relay.pid, 0) == 0 || errno != ESRCH)
                return false;
            std::vector<struct pollfd> fds;
            for (int fd = 0; fd <= biggest_fd; ++fd)
                if (fd_table[fd].flags.open && fd_table[fd].flags.ipc && fd_table[fd].read_handler)
                    fds.push_back({fd, POLLIN, 0});
            return poll(fds.data(), fds.size(), 0) == 0;
        };
        return fuzzRunWaiting(
            gone, [this] { return origin->pump(); }, [this] { return origin->fds(); });
    }

    std::vector<std::string> lines; // the request lines the processes got

private:
    static bool endsItsLine(const std::string &a)
    {
        return a.find('\n') < FuzzHelperLineRoom || a.size() >= FuzzHelperLineRoom;
    }

    FuzzOrigin *origin;
    std::vector<std::string> answers;
    std::string fallback, answer;
    size_t piece = 0, next = 0;
    FuzzConn *current = nullptr;
};

#endif
