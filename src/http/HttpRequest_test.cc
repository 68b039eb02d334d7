/*
 * Checks request records through their public calls: link counting, packing, the masked
 * description, the Connection filter and the body-reader hook. Requests with header fields come
 * from a fixture helper that parses a URL, then a field block, and returns the record with one
 * link for the test to drop. The body test installs a fake reader that counts its calls in a
 * file-wide record, while a callback notes what was delivered.
 */
#include "HttpRequest.h"

#include "HttpHeaderTools.h"
#include "MemBuf.h"
#include "Packer.h"
#include "cbdata.h"
#include "http_testkit.h"
#include "mem.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class HttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
    }
    // The text buffer dies when this returns, so the tests depend on the header keeping its own
    // copies. The added NUL is what requestParseHeaderBlock needs, and finding the cursor on it
    // shows that the whole text was used.
    request_t *parsed(const char *url, const std::string &fields)
    {
        request_t *r = urlParse(METHOD_GET, url);
        EXPECT_NE(r, nullptr);
        std::vector<char> buf(fields.begin(), fields.end());
        buf.push_back('\0');
        char *cursor = buf.data();
        EXPECT_EQ(requestParseHeaderBlock(r, &cursor), 1);
        EXPECT_EQ(*cursor, '\0') << "the cursor moves past the empty line";
        return requestLinkAdd(r);
    }
};

TEST_F(HttpRequestTest, LinkCountingSharesAndFrees)
{
    int before = memInUse(MEM_REQUEST_T);
    request_t *r = requestNew(METHOD_GET, PROTO_HTTP, "/x");
    EXPECT_EQ(r->link_count, 0);
    EXPECT_EQ(r->max_forwards, -1);
    EXPECT_EQ(r->lastmod, -1);
    EXPECT_EQ(r->client_addr.s_addr, htonl(INADDR_NONE));
    requestLinkAdd(r);
    requestLinkDrop(r);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), before) << "one link, one drop: freed";

    r = requestNew(METHOD_GET, PROTO_HTTP, "/x");
    requestLinkAdd(r);
    requestLinkAdd(r);
    requestLinkDrop(r);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), before + 1) << "a second holder keeps it";
    EXPECT_EQ(r->link_count, 1);
    requestLinkDrop(r);
    EXPECT_EQ(memInUse(MEM_REQUEST_T), before);
    requestLinkDrop(nullptr);
}

TEST_F(HttpRequestTest, PackToWritesExactlyThePrefixLength)
{
    // The blocks are one without fields, one with plain fields, and one with a folded field and
    // bare LF line ends. The second has fields of 9 and 13 bytes, so both sides come to 3 + 7 + 22
    // + 14 = 46.
    for (const char *fields : {"\r\n", "Host: h\r\nAccept: */*\r\n\r\n", "X-A: 1\r\n\tfolded\r\nVia: 1.0 p\n\n"}) {
        SCOPED_TRACE(fields);
        request_t *r = parsed("http://h/path?q", fields);
        std::string s = packWith(r, requestPackTo);
        EXPECT_EQ((int)s.size(), requestPrefixLength(r));
        // Searching back from position 0 can match nowhere but at the start, so 0 means the text
        // begins with this line.
        EXPECT_EQ(s.rfind("GET /path?q HTTP/1.0\r\n", 0), 0u);
        EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
        requestLinkDrop(r);
    }
}

TEST_F(HttpRequestTest, DescribeHidesSecrets)
{
    request_t *r = parsed("http://joe:pw@h/p", "Authorization: Basic am9lOnB3\r\nCookie: id=1\r\nHost: h\r\n\r\n");
    inet_pton(AF_INET, "127.0.0.2", &r->client_addr);
    inet_pton(AF_INET, "127.0.0.1", &r->my_addr);
    r->my_port = 3128;
    // requestDescribe prints this version, while requestPackTo writes 1.0 whatever it holds.
    r->http_ver = {1, 1};
    EXPECT_EQ(reportText([&](Packer *p) { requestDescribe(r, p); }),
              "Client: 127.0.0.2 http_port: 127.0.0.1:3128\nGET http://joe@h/p HTTP/1.1\r\n"
              "Authorization: [hidden]\r\nCookie: [hidden]\r\nHost: h\r\n\r\n");
    requestLinkDrop(r);
}

TEST_F(HttpRequestTest, ConnectionListDecidesForwarding)
{
    request_t *r =
        parsed("http://h/", "Connection: close,,X-Private\r\nX-Private: 1\r\nX-Public: 2\r\nHost: h\r\n\r\n");
    String conn = httpHeaderJoinList(&r->header, HDR_CONNECTION);
    HttpListIndex connection;
    httpListIndexInit(&connection, &conn, ',');
    std::vector<std::string> kept;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(&r->header, &pos)))
        if (requestHeaderForwardable(e, &connection))
            kept.emplace_back(strBuf(e->name));
    EXPECT_EQ(kept, (std::vector<std::string>{"Connection", "X-Public", "Host"}))
        << "only the fields the list names are dropped";
    EXPECT_TRUE(requestHeaderForwardable(httpHeaderLookupEntry(&r->header, HDR_HOST), nullptr));
    stringRelease(&conn);
    requestLinkDrop(r);
}

struct BodyResult {
    int calls = 0;
    // A size that no call in these tests delivers, so a result that was not filled in shows.
    ssize_t size = 99;
};

void bodyCallback(char *, ssize_t size, void *data)
{
    auto *res = static_cast<BodyResult *>(data);
    res->calls++;
    res->size = size;
}

struct Reader {
    int reads = 0;
    int aborts = 0;
};
Reader theReader;

// Follows the reader's calling rule: no buffer, size -1 and no callback mean discard. Otherwise it
// reports 3 bytes at once without writing buf, enough for a test that checks the size.
void fakeReader(request_t *, char *buf, ssize_t size, CBCB *cb, void *data)
{
    if (!buf && size == -1 && !cb) {
        theReader.aborts++;
        return;
    }
    theReader.reads++;
    cb(buf, 3, data);
}

TEST_F(HttpRequestTest, ReadBodyWithAndWithoutReader)
{
    request_t *r = requestLinkAdd(requestNew(METHOD_POST, PROTO_HTTP, "/"));
    char buf[16];
    BodyResult res;
    requestReadBody(r, buf, sizeof(buf), bodyCallback, &res);
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.size, 0) << "no reader: the end of the body at once";
    EXPECT_EQ(requestAbortBody(r), 0);

    auto *conn = static_cast<generic_cbdata *>(cbdataAlloc(generic_cbdata));
    // Stands for the lock a request holds on its reader's data. It keeps the data there for the
    // validity check after cbdataFree, and requestReadBody releases it on finding the data
    // invalid.
    cbdataLock(conn);
    r->body_reader = fakeReader;
    r->body_reader_data = conn;
    requestReadBody(r, buf, sizeof(buf), bodyCallback, &res);
    EXPECT_EQ(theReader.reads, 1);
    EXPECT_EQ(res.size, 3);
    // The connection goes away: the reader is dropped and the body ends.
    cbdataFree(conn);
    requestReadBody(r, buf, sizeof(buf), bodyCallback, &res);
    EXPECT_EQ(theReader.reads, 1);
    // One callback for each of the three reads; the fake reader served just the second.
    EXPECT_EQ(res.calls, 3);
    EXPECT_EQ(res.size, 0);
    EXPECT_EQ(r->body_reader, nullptr);
    requestLinkDrop(r);
}

} // namespace
