// The bytes that decide where a head ends, shared by the tests of every
// path that reads a head (the request parser, the reply parser, the fetch
// and the readers of cached heads): each must find the same end. What the
// header parser then makes of the block is its default (relaxed) mode's.
#ifndef QUARN_HEADER_END_TESTLIB_H
#define QUARN_HEADER_END_TESTLIB_H

#include <cstddef>
#include <string>
#include <vector>

struct HeaderEndCase {
    const char *what;
    std::string block; // the fields after the start line, the empty line, then body bytes
    size_t end;        // bytes of block through its empty line
    size_t cut;        // a read boundary inside the block (0: none)
    bool request_ok;   // a request with this block is accepted
    bool reply_ok;     // a reply with it parses (bad fields are dropped from a reply)
};

inline std::vector<HeaderEndCase> headerEndCases()
{
    return {
        {"CRLF", "A: b\r\n\r\nbody", 8, 0, true, true},
        {"bare LF", "A: b\n\nbody", 6, 0, true, true},
        {"LF then CRLF", "A: b\n\r\nbody", 7, 0, true, true},
        {"CR CR LF ending a field", "A: b\r\r\n\r\nbody", 9, 0, true, true},
        {"CR CR LF is no empty line", "A: b\r\n\r\r\nC: d\r\n\r\nbody", 17, 0, true, true},
        {"a lone CR at a line start is no empty line", "A: b\r\n\rC: d\r\n\r\nbody", 15, 0, false, true},
        {"a NUL inside a field", std::string("A: b\0c\r\n\r\nbody", 14), 10, 0, false, false},
        {"LF LF split between the reads", "A: b\n\nbody", 6, 5, true, true},
        {"CR LF split between the reads", "A: b\r\n\r\nbody", 8, 7, true, true},
        {"CR CR split between the reads", "A: b\r\n\r\r\nC: d\r\n\r\nbody", 17, 7, true, true},
        {"obs-fold", "A: b\r\n c\r\n\r\nbody", 12, 0, true, true},
        {"obs-fold split at its blank", "A: b\r\n c\r\n\r\nbody", 12, 6, true, true},
        {"no fields", "\r\nbody", 2, 0, true, true},
        {"not ended", "A: b\r\nC: d\r\n", 0, 3, true, true},
    };
}

#endif
