// Fuzz target: a reply as the fetch reads it from a server socket, head
// and body together, in pieces: the head's end, the head parse, the checks
// that refuse a head whose body cannot be framed, and where the body ends
// (its length or its chunks). The answers must not depend on how the reads
// split the bytes, and no offset may wrap.
#include "http_fuzz_common.h"
#include "http_framing.h"
#include "HttpMsg.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// What the fetch learns from one reply.
struct Outcome {
    int head; // 0 no head yet, 1 parsed, -1 invalid or refused
    int hdr_sz;
    int64_t clen;
    bool chunked;
    int chunk_result;
    size_t body_taken; // body bytes that belong to the reply
};

Outcome readReply(const char *text, size_t len, size_t step, int method)
{
    Outcome o = {0, 0, -1, false, HTTP_CHUNK_MORE, 0};
    std::vector<char> got;
    HttpChunkScan scan;
    httpChunkScanInit(&scan);
    size_t head_end = 0;
    for (size_t fed = 0; fed <= len;) {
        const bool at_end = fed == len;
        const size_t n = len - fed < step ? len - fed : step;
        got.insert(got.end(), text + fed, text + fed + n);
        fed += n;
        if (o.head == 0) {
            head_end = httpMsgHeadersEnd(got.data(), got.size());
            if (head_end == 0 && !at_end)
                continue;
            if (head_end == 0)
                head_end = got.size();
            std::vector<char> h(got.begin(), got.begin() + (long)head_end);
            h.push_back('\0');
            HttpReply *rep = httpReplyNew();
            const int r = httpReplyParseMore(rep, h.data(), head_end, 1);
            if (r == 1 && !httpReplyFramingFault(rep, (method & 1) != 0)) {
                o.head = 1;
                o.hdr_sz = rep->hdr_sz;
                o.clen = httpReplyExpectedBodySize(method >> 1, rep);
                o.chunked = httpReplyIsChunked(method >> 1, rep);
                FUZZ_CHECK(o.hdr_sz >= 0 && (size_t)o.hdr_sz <= head_end);
                // The sums the fetch and the store make cannot wrap.
                FUZZ_CHECK(o.clen <= HTTP_FRAMING_MAX_LENGTH);
                FUZZ_CHECK(!(o.chunked && httpHeaderContains(&rep->header, HDR_CONTENT_LENGTH)));
            } else {
                o.head = -1;
            }
            httpReplyFree(rep);
            if (o.head < 0)
                return o;
            // The bytes after the head came with it: the body's first piece.
            const char *body = got.data() + head_end;
            const size_t have = got.size() - head_end;
            if (o.chunked) {
                const size_t t = httpChunkScanFeed(&scan, body, have);
                FUZZ_CHECK(t <= have);
                o.body_taken += t;
            }
        } else if (o.chunked && n > 0) {
            const size_t t = httpChunkScanFeed(&scan, text + fed - n, n);
            FUZZ_CHECK(t <= n);
            o.body_taken += t;
        }
        if (at_end)
            break;
    }
    if (o.head == 1 && !o.chunked) {
        const size_t have = len - head_end;
        o.body_taken = o.clen < 0 || (uint64_t)o.clen > have ? have : (size_t)o.clen;
    }
    o.chunk_result = scan.result;
    if (o.chunked && scan.result == HTTP_CHUNK_DONE)
        FUZZ_CHECK(o.body_taken <= len - head_end);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHttpSetup();
    if (size < 2)
        return 0;
    fuzzHttpPickParser(data[0]);
    // Bit 0: the request asked for an upgrade; above: GET or HEAD.
    static const int methods[4] = {METHOD_GET << 1, METHOD_GET << 1 | 1, METHOD_HEAD << 1, METHOD_HEAD << 1 | 1};
    const int method = methods[(data[0] >> 2) & 3];
    const size_t step = 1 + data[1] % 23;
    const char *text = (const char *)data + 2;
    const size_t len = size - 2;

    const Outcome whole = readReply(text, len, len ? len : 1, method);
    const Outcome pieces = readReply(text, len, step, method);
    FUZZ_CHECK(whole.head == pieces.head);
    if (whole.head == 1) {
        FUZZ_CHECK(whole.hdr_sz == pieces.hdr_sz);
        FUZZ_CHECK(whole.clen == pieces.clen);
        FUZZ_CHECK(whole.chunked == pieces.chunked);
        FUZZ_CHECK(whole.chunk_result == pieces.chunk_result);
        FUZZ_CHECK(whole.body_taken == pieces.body_taken);
    }
    return 0;
}
