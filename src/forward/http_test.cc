// The pieces of the server-side HTTP module that are pure functions of a
// request and a reply: the Vary mark and the forwarded request header.
#include "http.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "cache_cf.h"
#include "comm_testkit.h"
#include "http_testkit.h"
#include "url.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        httpHeaderInitialize();
        httpReplyInitialize();
        urlInitialize();
        snprintf(cacheViaLabel, sizeof(cacheViaLabel), "%s:%d (%s)", "proxy.test", 3128, full_appname_string);
    }
    void SetUp() override { forwardedForEnabled = 1; }
    void TearDown() override
    {
        for (request_t *r : requests)
            requestLinkDrop(r);
    }
    // A request for url with the given header lines.
    request_t *request(const char *url, const std::string &headers, int method = METHOD_GET)
    {
        request_t *r = requestLinkAdd(urlParse(method, url));
        requests.push_back(r);
        std::string block = headers + "\r\n";
        char *text = xstrdup(block.c_str());
        char *cursor = text;
        EXPECT_TRUE(requestParseHeaderBlock(r, &cursor));
        xrelease(text);
        httpSetVersion(&r->http_ver, 1, 1);
        r->cache_control = httpHeaderParsedCc(&r->header); // as the client side interprets it
        r->client_addr.s_addr = htonl(0x0a000001);         // 10.0.0.1
        return r;
    }
    // The header forwarded for r, packed as it goes out.
    std::string forwarded(request_t *r, int flags = 0)
    {
        HttpHeader hdr;
        httpHeaderSetup(&hdr, hoRequest);
        httpBuildRequestHeader(r, r, nullptr, &hdr, flags);
        std::string text = packWith(&hdr, httpHeaderPackFields);
        httpHeaderClean(&hdr);
        return text;
    }
    std::vector<request_t *> requests;
};

struct VaryCase {
    const char *vary;
    const char *request_headers;
    const char *mark; // nullptr: the reply varies on everything
};

TEST_F(HttpTest, VaryMarkNamesEachFieldWithTheRequestsValue)
{
    const VaryCase cases[] = {
        {"Accept-Language", "Accept-Language: en\r\n", "accept-language=\"en\""},
        {"Accept-Encoding, Cookie", "Accept-Encoding: gzip\r\n", "accept-encoding=\"gzip\", cookie"},
        {"User-Agent", "User-Agent: a b/1.0 (x; y)\r\n", "user-agent=\"a%20b%2f1.0%20(x%3b%20y)\""},
        {"Accept-Language, *", "Accept-Language: en\r\n", nullptr},
        {"*", "", nullptr},
    };
    for (const VaryCase &c : cases) {
        SCOPED_TRACE(c.vary);
        request_t *r = request("http://o.test/", c.request_headers);
        HttpReply *rep = httpReplyNew();
        httpHeaderAddStr(&rep->header, HDR_VARY, c.vary);
        const char *mark = httpMakeVaryMark(r, rep);
        if (c.mark == nullptr)
            EXPECT_EQ(mark, nullptr);
        else
            EXPECT_STREQ(mark, c.mark);
        httpReplyFree(rep);
    }
}

TEST_F(HttpTest, MarkDiffersWhenTheVariedFieldDoes)
{
    HttpReply *rep = httpReplyNew();
    httpHeaderAddStr(&rep->header, HDR_VARY, "Accept-Language");
    std::string en = httpMakeVaryMark(request("http://o.test/", "Accept-Language: en\r\n"), rep);
    std::string en2 = httpMakeVaryMark(request("http://o.test/", "Accept-Language: en\r\nCookie: c=1\r\n"), rep);
    std::string fr = httpMakeVaryMark(request("http://o.test/", "Accept-Language: fr\r\n"), rep);
    std::string none = httpMakeVaryMark(request("http://o.test/", ""), rep);
    EXPECT_EQ(en, en2);
    EXPECT_NE(en, fr);
    EXPECT_NE(en, none);
    httpReplyFree(rep);
}

TEST_F(HttpTest, HopByHopFieldsAreDroppedAndForwardingFieldsRebuilt)
{
    request_t *r = request("http://o.test:8080/p",
                           "Host: wrong\r\nConnection: X-Hop, close\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n"
                           "X-Forwarded-For: 192.0.2.9\r\nCache-Control: no-transform\r\nX-Keep: yes\r\n");
    std::string h = forwarded(r, HTTP_FLAG_KEEPALIVE);
    EXPECT_EQ(h.find("X-Hop"), std::string::npos) << h;
    EXPECT_EQ(h.find("close"), std::string::npos) << h;
    EXPECT_EQ(h.find("Proxy-Connection"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Keep: yes\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("Host: o.test:8080\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Forwarded-For: 192.0.2.9, 10.0.0.1\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("Via: 1.1 proxy.test:3128 (quarn/"), std::string::npos) << h;
    EXPECT_NE(h.find("Cache-Control: no-transform, max-age=259200\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("Connection: keep-alive\r\n"), std::string::npos) << h;
}

TEST_F(HttpTest, ClientAddressIsHiddenWhenForwardedForIsOff)
{
    forwardedForEnabled = 0;
    std::string h = forwarded(request("http://o.test/", ""));
    EXPECT_NE(h.find("X-Forwarded-For: unknown\r\n"), std::string::npos) << h;
}

TEST_F(HttpTest, UrlLoginBecomesBasicAuthorizationOnlyTowardsTheOrigin)
{
    request_t *r = request("http://user:secret@o.test/", "");
    std::string direct = forwarded(r);
    EXPECT_NE(direct.find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << direct;
    std::string viaPeer = forwarded(r, HTTP_FLAG_VIA_PEER | HTTP_FLAG_KEEPALIVE);
    EXPECT_EQ(viaPeer.find("Authorization"), std::string::npos) << viaPeer;
    EXPECT_NE(viaPeer.find("Proxy-Connection: keep-alive\r\n"), std::string::npos) << viaPeer;
}

TEST_F(HttpTest, MaxForwardsCountsDownOnlyForTrace)
{
    std::string trace = forwarded(request("http://o.test/", "Max-Forwards: 3\r\n", METHOD_TRACE));
    EXPECT_NE(trace.find("Max-Forwards: 2\r\n"), std::string::npos) << trace;
    std::string get = forwarded(request("http://o.test/", "Max-Forwards: 3\r\n"));
    EXPECT_EQ(get.find("Max-Forwards"), std::string::npos) << get;
}

TEST_F(HttpTest, RevalidationAsksIfModifiedSinceTheCachedCopy)
{
    request_t *r = request("http://o.test/", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    r->lastmod = 1000000000;
    std::string h = forwarded(r);
    EXPECT_EQ(commtest::countOf(h, "If-Modified-Since:"), 1) << h;
    EXPECT_NE(h.find("If-Modified-Since: Sun, 09 Sep 2001 01:46:40 GMT\r\n"), std::string::npos) << h;
}

} // namespace
