// Neighbours' digests: the control block checks, and whole fetches through
// a stand-in forwarder that answers from a script, on a moved clock.
#include "peer_digest.h"

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "CacheDigest.h"
#include "hook_override.h"
#include "neighbors.h"
#include "peer.h"
#include "report_text.h"
#include "rfc1123.h"
#include "store_testlib.h"

// Drives the digest code as a running cache would: a test marks a digest needed, moves a fake
// clock, runs the due events, then checks what the digest holds, reports and logs. Fetches reach
// scriptedForward through the hook; it writes a canned reply into the store entry and counts the
// call, so script and forwarded are shared by tests and forwarder. A test fills script before a
// fetch can start. The control block test needs no fetch and checks blocks that blockOf takes from
// a real digest.
static DigestCBlock blockOf(int capacity, int bpe, int count)
{
    CacheDigest *cd = cacheDigestNew(capacity, bpe);
    cd->count = count;
    DigestCBlock b;
    cacheDigestCBlockFill(cd, &b);
    cacheDigestRelease(cd);
    return b;
}

// What the stand-in forwarder answers, in turn (the last one repeats).
static std::vector<std::string> script;
static int forwarded = 0;

static void scriptedForward(StoreEntry *e, request_t *)
{
    // Clamping the index makes the last reply repeat: with two replies, calls 0, 1, 2 get replies
    // 0, 1, 1. script must not be empty here, as size() - 1 would wrap and the index would be out
    // of range.
    const std::string &reply = script[std::min<size_t>(forwarded, script.size() - 1)];
    forwarded++;
    // A scripted reply needs its blank line: head counts the bytes up to and including it, and
    // only those go to the parser, while storeAppend below stores header and body together.
    const size_t head = reply.find("\r\n\r\n") + 4;
    httpReplyParseBuffer(e->mem_obj->reply, reply.data(), head);
    storeSetTimesFromReply(e);
    // As the forwarding path does for a cachable reply.
    if (e->mem_obj->reply->sline.status == HTTP_OK)
        storeSetPublicKey(e);
    storeAppend(e, reply.data(), static_cast<int>(reply.size()));
    storeComplete(e);
}

class PeerDigestTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // Each test on a clock of its own, far from the last request of the one before.
        static time_t base = 2000000;
        // The base is static so that it outlives the fixture, which is built anew for each test:
        // the first starts at 3000000, the next at 4000000. The longest test moves its clock by
        // 9500 s, far less than this step.
        base += 1000000;
        storeTestSetTime(base);
        script.clear();
        forwarded = 0;
        p = cbdataAlloc(peer);
        p->host = xstrdup("peer.test");
        p->http_port = 3128;
        pd = peerDigestNew(p);
        p->digest = pd;
    }
    void TearDown() override
    {
        if (p->digest)
            peerDigestPeerGone(p->digest);
        xrelease(p->host);
        cbdataFree(p);
        StoreTest::TearDown();
    }
    // A whole digest reply: bits of the given keys on, expiring in `expires` seconds.
    static std::string digestReply(const std::vector<StoreKey> &keys, int expires, int capacity = 100,
                                   int fill_percent = 0)
    {
        CacheDigest *cd = cacheDigestNew(capacity, 5);
        for (const StoreKey &k : keys)
            cacheDigestInsert(cd, k.bytes);
        // Works in whole bytes and rounds down: capacity 1000 at 5 bits gives 625 bytes, and 70%
        // of them is 437. The digest's count is left alone.
        for (uint64_t i = 0; i < cd->mask_size * fill_percent / 100; i++)
            cd->mask[i] = 0xff;
        DigestCBlock b;
        cacheDigestCBlockFill(cd, &b);
        std::string body(reinterpret_cast<const char *>(&b), sizeof(b));
        body.append(reinterpret_cast<const char *>(cd->mask), cd->mask_size);
        cacheDigestRelease(cd);
        return "HTTP/1.0 200 OK\r\nContent-Type: application/cache-digest\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nExpires: " + rfc1123Format(curtime + expires) + "\r\n\r\n" + body;
    }
    void runEvents()
    {
        // The cap of 1000 keeps a test from hanging if an event keeps putting itself back as due
        // now.
        for (int i = 0; i < 1000 && eventMsecToNext() <= 0; i++)
            eventRun();
    }
    void advance(time_t secs)
    {
        storeTestSetTime(curtime + secs);
        runEvents();
    }
    HookOverride<decltype(neighborsHooks.fetch)> fetchHook{neighborsHooks.fetch, scriptedForward};
    peer *p = nullptr;
    PeerDigest *pd = nullptr;
};

TEST_F(PeerDigestTest, ControlBlockChecks)
{
    const DigestCBlock good = blockOf(9500, 5, 9000);
    // 9500 entries at 5 bits are 47500 bits, which round up to 5938 bytes; the 128 is the control
    // block in front of the mask.
    const int64_t len = 5938 + 128;
    const struct {
        const char *name;
        void (*spoil)(DigestCBlock *b);
        int64_t content_length;
        const char *line; // logged on refusal
        // clang-format off
    } cases[] = {
        {"requires version 6", [](DigestCBlock *b) { b->ver_required = htons(6); }, len,
         "peer.test digest requires version 6; have: 5"},
        {"is version 2", [](DigestCBlock *b) { b->ver_current = htons(2); b->ver_required = htons(2); }, len,
         "peer.test digest is version 2; we require: 3"},
        {"mask size mismatch", [](DigestCBlock *b) { b->mask_size = htonl(5937); }, len,
         "peer.test digest cblock is corrupted (mask size mismatch: 5937 ? 5938)."},
        {"3 hash functions", [](DigestCBlock *b) { b->hash_func_count = 3; }, len,
         "peer.test digest: unsupported #hash functions: 3 ? 4."},
        {"capacity 0", [](DigestCBlock *b) { b->capacity = 0; }, len, "e-util: 0%"},
        {"mask beyond the reply", [](DigestCBlock *) {}, len - 1, "beyond the reply's"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one spoiled field cannot hide the next. The last
        // case keeps the block good and shortens only the reply length, to 6065.
        DigestCBlock b = good;
        c.spoil(&b);
        LogCapture log(72, 2);
        EXPECT_EQ(peerDigestCheckCBlock(pd, &b, c.content_length), 0);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // Holds only because the refusals run before the good block below, which sets pd->cd.
        EXPECT_EQ(pd->cd, nullptr);
    }
    ASSERT_EQ(peerDigestCheckCBlock(pd, &good, len), 1);
    ASSERT_NE(pd->cd, nullptr);
    EXPECT_EQ(pd->cd->capacity, 9500);
    EXPECT_EQ(pd->cd->count, 9000);
    EXPECT_EQ(pd->cd->mask_size, 5938u);
    // Another size replaces the copy.
    const DigestCBlock bigger = blockOf(12000, 5, 1);
    // A length of -1 skips the comparison with the reply's size, which refused a length one byte
    // short above. 12000 entries at 5 bits give exactly 7500 bytes.
    ASSERT_EQ(peerDigestCheckCBlock(pd, &bigger, -1), 1);
    EXPECT_EQ(pd->cd->mask_size, 7500u);
}

TEST_F(PeerDigestTest, FetchedDigestIsUsableAndRecheckedAfterItsExpiry)
{
    const StoreKey there = storeKeyPublicForUrl("http://origin.test/there", METHOD_GET);
    const StoreKey absent = storeKeyPublicForUrl("http://origin.test/absent", METHOD_GET);
    script = {digestReply({there}, 3600)};
    const time_t t0 = curtime;
    peerDigestMarkNeeded(pd);
    runEvents();
    EXPECT_EQ(forwarded, 1);
    ASSERT_TRUE(peerDigestUsable(pd));
    EXPECT_EQ(pd->req_result, "success");
    EXPECT_TRUE(cacheDigestContains(pd->cd, there.bytes));
    // A digest can report a key it never held, but one key sets at most 4 of some 500 bits here,
    // and fixed URLs give the same answer in each run.
    EXPECT_FALSE(cacheDigestContains(pd->cd, absent.bytes));
    EXPECT_EQ(pd->times.next_check, t0 + 3600 + 300);
    const std::string report = reportText([this](Packer *p) { peerDigestStatsPage(pd, p); });
    EXPECT_NE(report.find("\tneeded: yes, usable: yes, requested:  no\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\tlast request result: success\n"), std::string::npos) << report;

    // At expiry + 300 it asks again; a 304 keeps the copy and moves the next check.
    script = {"HTTP/1.0 304 Not Modified\r\nExpires: " + std::string(rfc1123Format(t0 + 3900 + 7200)) + "\r\n\r\n"};
    // The check is due at t0 + 3900, so one second earlier nothing goes out. forwarded is already
    // 1, yet the new script has one entry, so the clamped index serves the 304.
    advance(3899);
    EXPECT_EQ(forwarded, 1);
    advance(1);
    EXPECT_EQ(forwarded, 2);
    EXPECT_EQ(pd->req_result, "Not modified");
    EXPECT_TRUE(peerDigestUsable(pd));
    EXPECT_TRUE(cacheDigestContains(pd->cd, there.bytes));
    // The 300 s are added to the Expires of the 304, not to that of the first reply.
    EXPECT_EQ(pd->times.next_check, t0 + 3900 + 7200 + 300);
}

TEST_F(PeerDigestTest, FailuresBackOffAndDropTheCopy)
{
    // The short mask case drops the last byte but keeps Content-Length, so the control block
    // passes and the body ends early. The short control block case stops at 50 of 128 bytes.
    const struct {
        const char *name;
        std::string reply;
        const char *reason;
    } cases[] = {
        {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", "Not Found"},
        {"304 without an old copy", "HTTP/1.0 304 Not Modified\r\n\r\n", "304 without an old digest"},
        {"70% of the bits on", digestReply({}, 3600, 1000, 70), "useless digest"},
        // The stored object ends before the control block does: no waiting for more.
        {"short control block", "HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n" + std::string(50, '\0'),
         "null digest?!"},
        {"short mask", digestReply({}, 3600).substr(0, digestReply({}, 3600).size() - 1), "premature end of digest?!"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A peer of its own (an old copy of another would be found), well
        // past the 60 s between any two requests.
        advance(1000);
        peer *q = cbdataAlloc(peer);
        q->host = xstrdup(("peer" + std::to_string(n++) + ".test").c_str());
        q->http_port = 3128;
        PeerDigest *qd = peerDigestNew(q);
        q->digest = qd;
        script = {c.reply};
        forwarded = 0;
        LogCapture log(72, 1);
        peerDigestMarkNeeded(qd);
        runEvents();
        EXPECT_EQ(forwarded, 1);
        EXPECT_EQ(qd->req_result, c.reason);
        EXPECT_FALSE(peerDigestUsable(qd));
        EXPECT_EQ(qd->cd, nullptr);
        EXPECT_EQ(qd->times.retry_delay, 300);
        EXPECT_NE(log.text().find(std::string("temporary disabling (") + c.reason + ") digest from " + q->host),
                  std::string::npos)
            << log.text();
        // Each failure waits twice as long as the one before.
        for (int delay : {300, 600}) {
            // delay / 300 is the number of requests so far: 1 before the retry at 300 s, 2 before
            // the one 600 s later. The single scripted reply repeats, so the delay goes 300, 600,
            // 1200.
            advance(delay - 1);
            EXPECT_EQ(forwarded, delay / 300);
            advance(1);
            EXPECT_EQ(forwarded, delay / 300 + 1);
            EXPECT_EQ(qd->times.retry_delay, 2 * delay);
        }
        // A retry is still pending here, so the digest has to go before its peer does.
        peerDigestPeerGone(qd);
        xrelease(q->host);
        cbdataFree(q);
    }
}

TEST_F(PeerDigestTest, RequestsToAnyPeerKeepSixtySecondsApart)
{
    peer *q = cbdataAlloc(peer);
    q->host = xstrdup("other.test");
    q->http_port = 3128;
    PeerDigest *qd = peerDigestNew(q);
    q->digest = qd;
    script = {digestReply({}, 3600)};
    peerDigestMarkNeeded(pd);
    runEvents();
    EXPECT_EQ(forwarded, 1);
    advance(10);
    peerDigestMarkNeeded(qd);
    runEvents();
    EXPECT_EQ(forwarded, 1);
    // The first request went out 10 s ago, so the other peer is put off for the remaining 50 of
    // the 60 s instead of being turned away.
    EXPECT_EQ(qd->times.next_check, curtime + 50);
    advance(49);
    EXPECT_EQ(forwarded, 1);
    advance(1);
    EXPECT_EQ(forwarded, 2);
    EXPECT_TRUE(peerDigestUsable(qd));
    peerDigestPeerGone(qd);
    xrelease(q->host);
    cbdataFree(q);
}
