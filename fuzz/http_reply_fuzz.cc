// Fuzz target: the reply parser, whole and fed in pieces (both must agree),
// then packing, the 304 answer, refreshing and body-size rules.
#include "http_fuzz_common.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHttpSetup();
    if (size < 2)
        return 0;
    fuzzHttpPickParser(data[0]);
    httpReplyVaryIgnoreExpire = (data[0] >> 2) & 1;
    size_t step = 1 + data[1] % 17;
    const char *text = (const char *)data + 2;
    size_t len = size - 2;

    HttpReply *whole = httpReplyNew();
    int okWhole = httpReplyParseBuffer(whole, text, len);

    // Fed in pieces into one growing buffer, as a reader fills it: each
    // call sees all bytes so far, NUL-terminated, perhaps moved. The cost
    // must stay linear in the length however small the pieces.
    HttpReply *rep = httpReplyNew();
    std::vector<char> buf;
    int result = 0;
    for (size_t fed = 0; fed < len && result == 0;) {
        size_t n = len - fed < step ? len - fed : step;
        buf.insert(buf.end(), text + fed, text + fed + n);
        fed += n;
        buf.push_back('\0');
        result = httpReplyParseMore(rep, buf.data(), buf.size() - 1, 0);
        buf.pop_back();
        if (result == -1)
            FUZZ_CHECK(rep->sline.status == 600 && rep->header.len == 0);
    }
    if (result == 1) {
        FUZZ_CHECK(rep->pstate == psParsed);
        FUZZ_CHECK(rep->hdr_sz >= 0 && (size_t)rep->hdr_sz <= len);
        FUZZ_CHECK(rep->sline.status >= 100 && rep->sline.status <= 599);
        // The whole buffer gives the same answer as the pieces did.
        FUZZ_CHECK(okWhole);
        FUZZ_CHECK(whole->hdr_sz == rep->hdr_sz);
        FUZZ_CHECK(fuzzPackFields(&whole->header) == fuzzPackFields(&rep->header));
    }
    if (result == 0 && rep->pstate < psParsed) {
        std::vector<char> t(buf);
        t.push_back('\0');
        result = httpReplyParseMore(rep, t.data(), buf.size(), 1);
    }
    if (result == 1) {
        MemBuf mb = httpReplyPackToBuf(rep);
        // What we send on parses again to the same reply.
        HttpReply *again = httpReplyNew();
        FUZZ_CHECK(httpReplyParseBuffer(again, mb.buf, mb.size));
        FUZZ_CHECK(again->sline.status == rep->sline.status);
        // The phrase sent on is the one read back: it never split the line.
        FUZZ_CHECK(strcmp(httpStatusLineReasonText(&again->sline), httpStatusLineReasonText(&rep->sline)) == 0);
        FUZZ_CHECK(again->content_length == rep->content_length);
        FUZZ_CHECK(fuzzPackFields(&again->header) == fuzzPackFields(&rep->header));
        httpReplyFree(again);
        memBufRelease(&mb);
        mb = httpReplyPack304(rep);
        memBufRelease(&mb);
        for (int m : {METHOD_GET, METHOD_HEAD, METHOD_POST})
            (void)httpReplyExpectedBodySize(m, rep);
        if (okWhole) {
            httpReplyRefreshFrom304(rep, whole);
            FUZZ_CHECK((int)fuzzPackFields(&rep->header).size() == rep->header.len);
        }
        HttpReply *adopted = httpReplyNew();
        httpReplyAdopt(adopted, rep);
        rep = adopted;
    }
    httpReplyFree(rep);
    httpReplyFree(whole);
    return 0;
}
