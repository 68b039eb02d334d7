// Where the body of a reply read from a server ends, and whether it ended
// there: the checks of a parsed head that decide whether its body can be
// framed at all, and a scanner that follows chunked framing through the
// body as it arrives in pieces (the body is relayed and stored as it came;
// nothing is decoded).
// Plain records and functions without I/O: the server-side fetch feeds
// them, the tests and the fuzz target drive them directly.
#ifndef QUARN_HTTP_FRAMING_H
#define QUARN_HTTP_FRAMING_H

#include <cstddef>
#include <cstdint>

struct HttpReply;

// The longest body length a reply may announce. Offsets into an entry are
// sums of a length, a head size and a read; kept far below 2^63 they can
// never wrap, and no store holds an object of 4 EiB anyway.
#define HTTP_FRAMING_MAX_LENGTH ((int64_t)1 << 62)

// Why a parsed reply head cannot be relayed or stored, NULL when it can:
// a Content-Length with a Transfer-Encoding (two framings, one per hop), a
// length beyond HTTP_FRAMING_MAX_LENGTH, or a 101 to a request that asked
// for no upgrade (the real reply would follow it unseen). asked_upgrade:
// the request sent carried an Upgrade field.
const char *httpReplyFramingFault(const HttpReply *rep, bool asked_upgrade);
// True when the reply's body is chunked (chunked is its last coding) and
// the method and status let it have one.
bool httpReplyIsChunked(int method, const HttpReply *rep);

enum HttpChunkResult { HTTP_CHUNK_MORE = 0, HTTP_CHUNK_DONE, HTTP_CHUNK_ERROR };

// The chunked framing followed so far. Zeroed (or httpChunkScanInit), it
// expects the first chunk-size line.
struct HttpChunkScan {
    int state;    // where in the grammar the last byte left us
    int result;   // HttpChunkResult
    int64_t size; // the chunk size being read, then its bytes still due
    int64_t line; // bytes of the current size or trailer line
    int digits;   // hex digits of the current size
};

void httpChunkScanInit(HttpChunkScan *scan);
// Follows len more body bytes; returns how many of them belong to the body
// (fewer than len only when the last chunk and trailer end inside them, or
// the framing breaks: then the bytes before the one that broke it).
// scan->result then says whether the body is complete, malformed, or goes
// on. Nothing more is taken once it is complete or malformed.
size_t httpChunkScanFeed(HttpChunkScan *scan, const char *buf, size_t len);

#endif
