// Fuzz target: urlParse under each method, white-space mode and domain
// suffix, then every text form of the request, the second half of the text
// resolved against it as a reference, and the helpers on raw text.
#include "http_fuzz_common.h"

#include "HttpRequest.h"
#include "util.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHttpSetup();
    if (size < 1)
        return 0;
    static const int methods[] = {METHOD_GET, METHOD_CONNECT, METHOD_POST, METHOD_PUT, METHOD_HEAD, METHOD_TRACE};
    int method = methods[data[0] % 6];
    urlUriWhitespace = (data[0] / 6) % 6;
    urlAppendDomain = (data[0] & 0x80) ? ".example.com" : nullptr;
    urlStripQueryTerms = (data[0] >> 6) & 1;
    std::string url((const char *)data + 1, size - 1);
    url = url.substr(0, strlen(url.c_str())); // text up to its first NUL
    request_t *r = urlParse(method, url.c_str());
    if (r) {
        requestLinkAdd(r);
        if (r->protocol != PROTO_URN) {
            FUZZ_CHECK(strlen(r->host) > 0 && strlen(r->host) < sizeof(r->host));
            FUZZ_CHECK(r->host[0] != '.' && !strstr(r->host, ".."));
            FUZZ_CHECK(r->port >= 1);
        }
        const char *full = urlFormatFull(r);
        FUZZ_CHECK(full && urlFormatFull(r) == full);
        // The full URL goes into request lines: no line break ever, and no
        // blank unless the administrator allows blanks in paths.
        FUZZ_CHECK(!strpbrk(full, "\r\n"));
        if (urlUriWhitespace != URI_WHITESPACE_ALLOW && r->protocol != PROTO_URN)
            FUZZ_CHECK(!strpbrk(full, " \t"));
        const char *log = urlFormatForLog(r);
        FUZZ_CHECK(!strpbrk(log, "\r\n"));
        (void)urlRequestSupported(r);
        MemBuf mb;
        Packer p;
        memBufInitDefault(&mb);
        packerToMemBufInit(&p, &mb);
        requestPackTo(r, &p);
        FUZZ_CHECK(mb.size == requestPrefixLength(r));
        requestDescribe(r, &p);
        packerRelease(&p);
        memBufRelease(&mb);
        // A canonical URL parses again to the same request.
        if (method != METHOD_CONNECT && r->protocol != PROTO_URN && urlUriWhitespace != URI_WHITESPACE_ALLOW &&
            !urlAppendDomain && strlen(full) < MAX_URL) {
            std::string f(full);
            request_t *again = urlParse(method, f.c_str());
            FUZZ_CHECK(again);
            requestLinkAdd(again);
            FUZZ_CHECK(strcmp(urlFormatFull(again), f.c_str()) == 0);
            requestLinkDrop(again);
        }
        // A reply's Location resolved against the request: bounded, and no
        // line break that the reference did not bring.
        const std::string ref = url.substr(url.size() / 2);
        if (char *resolved = urlResolveReference(r, ref.c_str())) {
            FUZZ_CHECK(strlen(resolved) < MAX_URL);
            if (!strpbrk(ref.c_str(), "\r\n"))
                FUZZ_CHECK(!strpbrk(resolved, "\r\n"));
            if (request_t *target = urlParse(METHOD_GET, resolved)) {
                requestLinkAdd(target);
                requestLinkDrop(target);
            }
            xrelease(resolved);
        }
        requestLinkDrop(r);
    }
    (void)urlHostFromText(url.c_str());
    char *d = urlPercentDecode(const_cast<char *>(url.c_str()), 1);
    xrelease(d);
    size_t half = url.size() / 2;
    std::string a = url.substr(0, half), b = url.substr(half);
    int ab = matchDomainName(a.c_str(), b.c_str());
    (void)ab;
    (void)urlMethodLookup(url.c_str());
    (void)urlProtocolLookup(url.c_str());
    return 0;
}
