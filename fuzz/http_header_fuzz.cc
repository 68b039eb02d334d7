// Fuzz target: the header parser under each relaxed mode, then every typed
// getter, packing, copying, refreshing and removal over what it accepted.
#include "http_fuzz_common.h"

#include "ETag.h"
#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeaderTools.h"

#include <cstdint>
#include <cstring>
#include <vector>

// Drives one parsed header through three stages: checks on its packed text, a second parse and an
// append into another header, and then reads, rewrites and removals. The entry point owns the
// headers and passes the accepted one to exerciseGetters, which calls getters by field type and
// writes parsed values back into that same header. Because the header can change there, only its
// counted length is compared with its packed size from then on, not its earlier text. A refused
// block skips all of this and must leave the header empty.
static void exerciseGetters(HttpHeader *hdr, int64_t clen)
{
    for (int i = 0; i < HDR_OTHER; ++i) {
        HttpHeaderId id = (HttpHeaderId)i;
        // List fields are read joined and by member, then skip the typed getters and the joined
        // read at the loop's end.
        if (httpHeaderIsList(id)) {
            String s = httpHeaderJoinList(hdr, id);
            String m = httpHeaderListMemberById(hdr, id, "max-age", ',');
            stringRelease(&m);
            stringRelease(&s);
            continue;
        }
        switch (httpHeaderTypeOfId(id)) {
        case ftInt:
            (void)httpHeaderIntValue(hdr, id);
            break;
        case ftSize:
            (void)httpHeaderSizeValue(hdr, id);
            break;
        case ftDate_1123:
            (void)httpHeaderTimeValue(hdr, id);
            break;
        case ftStr:
            (void)httpHeaderStrValue(hdr, id);
            (void)httpHeaderLastStrValue(hdr, id);
            break;
        case ftETag: {
            ETag t = httpHeaderETagValue(hdr, id);
            // The tag may come back without text, so it is tested before the comparison, which is
            // for strong tags only.
            if (t.str && !t.weak)
                (void)etagStrongEqual(&t, &t);
            break;
        }
        case ftDate_1123_or_ETag:
            (void)httpHeaderTimeOrETag(hdr, id);
            break;
        default:
            break;
        }
        String j = httpHeaderJoinedValue(hdr, id);
        stringRelease(&j);
    }
    if (HttpHdrCc *cc = httpHeaderParsedCc(hdr)) {
        (void)packWith(cc, httpHdrCcPack);
        // The caller still owns cc after the replace. It is freed before the field is read again,
        // so the second parse has only the header's own content to work from.
        httpHeaderReplaceCc(hdr, cc);
        httpHdrCcFree(cc);
        // What we write back must read again.
        HttpHdrCc *again = httpHeaderParsedCc(hdr);
        FUZZ_CHECK(again);
        httpHdrCcFree(again);
    }
    if (HttpHdrRange *r = httpHeaderParsedRange(hdr)) {
        (void)httpHdrRangeLooksOutOfOrder(r);
        (void)httpHdrRangeSmallestOffset(r);
        (void)httpHdrRangeLowestStart(r, clen);
        (void)httpHdrRangeBeyondOffsetLimit(r);
        // The copy is taken before r is canonized against clen, so the header gets the ranges as
        // they were parsed and the count is compared on that form.
        HttpHdrRange *copy = httpHdrRangeCopy(r);
        httpHeaderReplaceRange(hdr, copy);
        HttpHdrRange *again = httpHeaderParsedRange(hdr);
        FUZZ_CHECK(again && again->specs.count == copy->specs.count);
        httpHdrRangeFree(again);
        if (httpHdrRangeCanonize(r, clen)) {
            (void)httpHdrRangeIsOutOfOrder(r);
            HttpHdrRangePos pos = HttpHeaderInitPos;
            // Each range must end within the content: with clen 37, offset 30 and length 7 pass
            // because they end at 37, while length 8 would fail.
            while (const HttpHdrRangeSpec *s = httpHdrRangeNextSpec(r, &pos))
                FUZZ_CHECK(s->offset >= 0 && s->length > 0 && s->offset + s->length <= clen);
        }
        httpHdrRangeFree(copy);
        httpHdrRangeFree(r);
    }
    if (HttpHdrContRange *cr = httpHeaderParsedContRange(hdr)) {
        httpHeaderReplaceContRange(hdr, cr);
        httpHdrContRangeFree(cr);
        HttpHdrContRange *again = httpHeaderParsedContRange(hdr);
        FUZZ_CHECK(again);
        httpHdrContRangeFree(again);
    }
    (void)httpHeaderAuthCredentials(hdr, HDR_AUTHORIZATION, "Basic");
    (void)httpHeaderAuthCredentials(hdr, HDR_PROXY_AUTHORIZATION, "Basic");
    (void)httpHeaderHasConnToken(hdr, "keep-alive");
    http_version_t v = {1, 0};
    (void)httpMsgKeepAlive(v, METHOD_GET, hdr);
    String o = httpHeaderValueByName(hdr, "X-Foo");
    stringRelease(&o);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHttpSetup();
    if (size < 2)
        return 0;
    // One byte sets two independent choices. For 7, 7 % 3 = 1 gives mode -1, and 7 / 3 = 2 gives
    // owner value 3; all nine pairs come up within nine successive byte values.
    fuzzHttpPickParser(data[0]);
    HttpHeaderOwner owner = (HttpHeaderOwner)(1 + (data[0] / 3) % 3);
    int64_t clen = data[1] * 37;
    std::vector<char> buf(data + 2, data + size);
    // The NUL lies just past the end handed to the parser, and it keeps the vector non-empty when
    // the input has only its two control bytes.
    buf.push_back('\0');
    HttpHeader hdr;
    httpHeaderSetup(&hdr, owner);
    int ok = httpHeaderParseBlock(&hdr, buf.data(), buf.data() + size - 2);
    std::string packed = fuzzPackFields(&hdr);
    // This holds for refused blocks too: the check on !ok below wants a length of 0, so their
    // packed text must be empty.
    FUZZ_CHECK((int)packed.size() == hdr.len);
    // One line per entry: no line break inside a name or value, and no
    // line that a next hop would take for a continuation.
    {
        const int entries = httpTestCountEntries(&hdr);
        int lines = 0;
        for (size_t i = 0; i < packed.size(); ++i) {
            if (packed[i] == '\r' || packed[i] == '\n') {
                FUZZ_CHECK(packed[i] == '\r' && i + 1 < packed.size() && packed[i + 1] == '\n');
                ++lines;
                // Steps over the LF, so i + 1 is the first byte of the next line. In "A: b\r\nC:
                // d\r\n" the CR is at 4, i becomes 5, and the byte tested is the C at 6.
                ++i;
                FUZZ_CHECK(i + 1 == packed.size() || (packed[i + 1] != ' ' && packed[i + 1] != '\t'));
            }
        }
        FUZZ_CHECK(lines == entries);
        FUZZ_CHECK(packed.empty() || (packed[0] != ' ' && packed[0] != '\t'));
    }
    if (!ok)
        FUZZ_CHECK(hdr.len == 0);
    if (ok) {
        // What we pack must parse again, in the same mode, to the same
        // fields: otherwise a next hop like us reads another message.
        {
            HttpHeader again;
            httpHeaderSetup(&again, owner);
            std::vector<char> b2(packed.begin(), packed.end());
            b2.push_back('\0');
            // A header without entries packs to nothing, so an empty block has to be accepted here
            // as well.
            FUZZ_CHECK(httpHeaderParseBlock(&again, b2.data(), b2.data() + packed.size()) == 1);
            FUZZ_CHECK(fuzzPackFields(&again) == packed);
            httpHeaderClean(&again);
        }
        HttpHeader copy;
        // The copy is a reply header whatever owner the input chose, so the appended entries must
        // pack alike under a different owner. It is filled before exerciseGetters rewrites hdr,
        // and so keeps the fields as first parsed.
        httpHeaderSetup(&copy, hoReply);
        httpHeaderAppendAll(&copy, &hdr);
        FUZZ_CHECK(fuzzPackFields(&copy) == packed);
        // A length that frames the message is always a plain number.
        if (httpHeaderContains(&hdr, HDR_CONTENT_LENGTH))
            FUZZ_CHECK(httpHeaderSizeValue(&hdr, HDR_CONTENT_LENGTH) >= 0);
        exerciseGetters(&hdr, clen);
        FUZZ_CHECK((int)fuzzPackFields(&hdr).size() == hdr.len);
        HttpFieldMask skip = 0;
        httpFieldMaskSet(&skip, HDR_CONTENT_LENGTH);
        httpHeaderRefreshFrom(&copy, &hdr, skip);
        FUZZ_CHECK((int)fuzzPackFields(&copy).size() == copy.len);
        HttpHeaderPos pos = HttpHeaderInitPos;
        if (HttpHeaderEntry *e = httpHeaderNextEntry(&hdr, &pos)) {
            // The name is copied out because the entry holding it is itself up for removal, and
            // the call still needs the text meanwhile. A null buffer becomes an empty name.
            std::string name(strBuf(e->name) ? strBuf(e->name) : "");
            httpHeaderRemoveByName(&hdr, name.c_str());
        }
        pos = HttpHeaderInitPos;
        // Removes unknown fields and those at odd positions while the walk is under way, so the
        // walk must carry on correctly from a position whose entry has just gone.
        while (HttpHeaderEntry *e = httpHeaderNextEntry(&hdr, &pos))
            if (e->id == HDR_OTHER || (pos & 1))
                httpHeaderRemoveAt(&hdr, pos);
        // For fields that are not lists, the presence test and the lookup must still agree after
        // the removals.
        for (int id = 0; id < HDR_OTHER; ++id)
            if (httpHeaderContains(&hdr, (HttpHeaderId)id) && !httpHeaderIsList((HttpHeaderId)id))
                FUZZ_CHECK(httpHeaderLookupEntry(&hdr, (HttpHeaderId)id) != nullptr);
        FUZZ_CHECK((int)fuzzPackFields(&hdr).size() == hdr.len);
        httpHeaderClean(&copy);
    }
    httpHeaderClean(&hdr);
    return 0;
}
