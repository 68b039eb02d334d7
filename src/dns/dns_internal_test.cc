// The DNS client against scripted name servers (for what a real server will
// not send) and a real dnsmasq, through the real poll loop and event queue.
#include "dns_testkit.h"

#include <gtest/gtest.h>

#include <set>
#include <sched.h>
#include <sys/mount.h>

using namespace dnstest;

namespace {

// Runs the tests against one client that lives for the whole suite and is restarted before each
// test. Tests change Config freely, because the restart puts the defaults back, with addr(1) as
// the single name server.
class IdnsTest : public Fixture {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        debugLevels[78] = 3;
        configure({addr(1)});
        idnsInitialize();
    }
    void SetUp() override
    {
        // The restart comes before the base SetUp marks the log position, so its own messages stay
        // out of logSinceStart().
        restartClient({addr(1)});
        Fixture::SetUp();
    }
    void TearDown() override
    {
        // The callback data must be freed first. The Answer objects were locals of the test and
        // are gone by now, and drainQueries() ends pending lookups whose callbacks would otherwise
        // write into them.
        Fixture::TearDown();
        drainQueries();
    }
};

} // namespace

TEST_F(IdnsTest, JoinedLookupsShareOneDatagram)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 0, {A("10.0.0.7")})}; };
    Answer a, b, c;
    // The three calls are made before the loop runs, so the first query is still unanswered when
    // the other two arrive and they can join it.
    idnsALookup("joined.test", recordAnswer, cb(&a));
    idnsALookup("joined.test", recordAnswer, cb(&b));
    idnsALookup("joined.test", recordAnswer, cb(&c));
    ASSERT_TRUE(runUntil([&] { return a.calls && b.calls && c.calls; }));
    // More time after the last callback, so that a second datagram or a repeated callback would
    // show in the counts below.
    skipFor(0.2);
    EXPECT_EQ(s.queries.size(), 1u);
    for (Answer *x : {&a, &b, &c}) {
        EXPECT_EQ(x->calls, 1);
        ASSERT_EQ(x->n, 1);
        EXPECT_EQ(x->records[0].rdata, A("10.0.0.7").rdata);
    }
}

// One requester in the call-order test: the list shared by the requesters, and the number this one
// appends to it when called.
struct Seq {
    std::vector<int> *order;
    int who;
};

void noteSeq(void *data, rfc1035_record_t *, int, const char *)
{
    Seq *s = commtest::from<Seq>(data);
    s->order->push_back(s->who);
}

TEST_F(IdnsTest, JoinersAreCalledAfterTheFirstRequesterLatestFirst)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 0, {A("10.0.0.8")})}; };
    std::vector<int> order;
    Seq a{&order, 1}, b{&order, 2}, c{&order, 3};
    generic_cbdata *ga = commtest::cbFor(&a), *gb = commtest::cbFor(&b), *gc = commtest::cbFor(&c);
    idnsPTRLookup(inaddr("10.1.2.3"), noteSeq, ga);
    idnsPTRLookup(inaddr("10.1.2.3"), noteSeq, gb);
    idnsPTRLookup(inaddr("10.1.2.3"), noteSeq, gc);
    ASSERT_TRUE(runUntil([&] { return order.size() == 3; }));
    // Requester 1 sent the query and is called first. The joiners follow from the newest back, so
    // 3 comes before 2.
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
    ASSERT_EQ(s.queries.size(), 1u);
    EXPECT_EQ(s.queries[0].name, "3.2.1.10.in-addr.arpa");
    EXPECT_EQ(s.queries[0].type, (unsigned)RFC1035_TYPE_PTR);
    // These were made with cbFor() and not with cb(), so TearDown() does not know of them.
    cbdataFree(ga);
    cbdataFree(gb);
    cbdataFree(gc);
}

TEST_F(IdnsTest, AnAddressLookupOfAReverseNameIsNotJoinedWithAReverseLookup)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        if (q.type == RFC1035_TYPE_PTR)
            return std::vector<std::string>{reply(q, 0, {PTR("host.test")})};
        return std::vector<std::string>{reply(q, 0, {A("10.0.0.4")})};
    };
    Answer a, p;
    idnsALookup("4.3.2.1.in-addr.arpa.", recordAnswer, cb(&a));
    idnsPTRLookup(inaddr("1.2.3.4"), recordAnswer, cb(&p));
    ASSERT_TRUE(runUntil([&] { return a.calls && p.calls; }));
    EXPECT_EQ(s.queries.size(), 2u);
    ASSERT_EQ(a.n, 1);
    EXPECT_EQ(a.records[0].type, (unsigned)RFC1035_TYPE_A);
    ASSERT_EQ(p.n, 1);
    EXPECT_EQ(p.names, (std::vector<std::string>{"host.test"}));
}

TEST_F(IdnsTest, InvalidCallbackDataIsSkipped)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 0, {A("10.0.0.9")})}; };
    Answer gone, kept;
    // Made without cb(), because the test frees it itself before the answer comes; TearDown()
    // would free it a second time.
    generic_cbdata *g = commtest::cbFor(&gone);
    idnsALookup("skip.test", recordAnswer, g);
    idnsALookup("skip.test", recordAnswer, cb(&kept));
    cbdataFree(g); // the requester went away; the lock keeps the memory
    // The first requester's turn comes before the joiner's, so once kept has been called, gone has
    // already been passed over.
    ASSERT_TRUE(runUntil([&] { return kept.calls == 1; }));
    EXPECT_EQ(gone.calls, 0);
}

TEST_F(IdnsTest, SilentServersAreAskedInTurnThenTheLookupTimesOut)
{
    restartClient({addr(1), addr(2)});
    // Set after restartClient(), which resets both values. With two servers the wait doubles once
    // both have been asked, giving waits of 1, 1 and 2 s.
    Config.dns_retransmit_interval = 1;
    Config.dns_timeout = 3;
    ScriptedServer s1(addr(1)), s2(addr(2));
    // Let a check event left by an earlier test run out, so that the
    // once-a-second check starts with this lookup's first send.
    ASSERT_TRUE(runSkipping([] { return !checkEventQueued(); }, 3.0));
    Answer a;
    // Brings the loop's clock up to date, so that t0 matches the time of the first send within the
    // 0.05 s allowed below.
    clockUpdate();
    double t0 = loop_dtime;
    idnsALookup("silent.test", recordAnswer, cb(&a));
    double failedAt = 0;
    ASSERT_TRUE(runSkipping(
        [&] {
            if (a.calls && !failedAt)
                failedAt = loop_dtime;
            return a.calls > 0;
        },
        10));
    EXPECT_EQ(a.n, -16);
    EXPECT_EQ(a.error, "Timeout");
    // Server 0 at 0 s, server 1 at 1 s, server 0 at 2 s (interval doubled),
    // then the next due time, 4 s, is past the 3 s time-out.
    std::vector<std::pair<std::string, double>> sends;
    for (const auto &q : s1.queries)
        sends.push_back({"s1", q.at - t0});
    for (const auto &q : s2.queries)
        sends.push_back({"s2", q.at - t0});
    // Each server keeps its own list, so the sends are merged by time to show the order in which
    // the servers were asked.
    std::sort(sends.begin(), sends.end(), [](auto &x, auto &y) { return x.second < y.second; });
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].first, "s1");
    EXPECT_EQ(sends[1].first, "s2");
    EXPECT_EQ(sends[2].first, "s1");
    EXPECT_NEAR(sends[0].second, 0.0, 0.05);
    EXPECT_NEAR(sends[1].second, 1.0, 0.05);
    EXPECT_NEAR(sends[2].second, 2.0, 0.05);
    // The time-out is noticed when the next resend falls due at 4 s, not at the moment the 3 s
    // limit passes.
    EXPECT_NEAR(failedAt - t0, 4.0, 0.05);
    EXPECT_EQ(s1.queries[0].id, s1.queries[1].id); // a resend keeps its id
    EXPECT_NE(logSinceStart().find("giving up after 3 tries"), std::string::npos);
}

TEST_F(IdnsTest, ANewerDueQueryDoesNotWaitBehindAnOlderOne)
{
    // old.test is sent at 0, 1 and 3 s (next due at 7 s); young.test is
    // sent at 3.5 s and due at 4.5 s, behind old.test on the list.
    Config.dns_retransmit_interval = 1;
    // Long enough that old.test is still waiting for its resend at 7 s when the counts are taken.
    Config.dns_timeout = 30;
    ScriptedServer s(addr(1));
    ASSERT_TRUE(runSkipping([] { return !checkEventQueued(); }, 3.0));
    Answer old, young;
    idnsALookup("old.test", recordAnswer, cb(&old));
    skipFor(3.5);
    idnsALookup("young.test", recordAnswer, cb(&young));
    // Ends at 5.5 s, after young.test's due time and before old.test's next one. A check that
    // stopped at the first query not yet due would leave young.test with one send.
    skipFor(2.0);
    int youngSends = 0, oldSends = 0;
    for (const auto &q : s.queries)
        (q.name == "young.test" ? youngSends : oldSends)++;
    EXPECT_EQ(oldSends, 3);
    EXPECT_EQ(youngSends, 2);
}

TEST_F(IdnsTest, ServerFailureIsRetriedUnderNewIdsThenDelivered)
{
    ScriptedServer s(addr(1));
    // RCODE 2 to every attempt, so the lookup can end only when the client stops retrying.
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 2)}; };
    Answer a;
    idnsALookup("servfail.test", recordAnswer, cb(&a));
    ASSERT_TRUE(runUntil([&] { return a.calls > 0; }));
    EXPECT_EQ(a.n, -2);
    EXPECT_EQ(a.error, "Server Failure: The name server was unable to process this query.");
    // One send and two retries; the third failure goes to the requester. The retries follow the
    // replies at once: two waits of the default 5 s interval would not fit into runUntil's 5 s
    // limit.
    ASSERT_EQ(s.queries.size(), 3u);
    std::set<unsigned> ids;
    for (const auto &q : s.queries)
        ids.insert(q.id);
    // A retry after a failure reply takes a fresh id, unlike a resend after silence, which keeps
    // the old one.
    EXPECT_EQ(ids.size(), 3u);
    // The RCODE matrix counts them in the three attempt columns.
    std::string r = report("idns");
    EXPECT_NE(r.find("\n    2        1        1        1"), std::string::npos) << r;
}

TEST_F(IdnsTest, WrongQuestionUnknownSenderAndNonRepliesAreDropped)
{
    ScriptedServer s(addr(1));
    ScriptedServer stranger(addr(3));
    s.script = [&](const Query &q) {
        Query other = q;
        // Type A and class IN as wire bytes. The length is given because the literal contains zero
        // bytes and would otherwise end at the first.
        other.question = wireName("other.test") + std::string("\0\1\0\1", 4);
        // A message with our id and question that is a query, not a
        // response (a reflected query, say).
        std::string query = reply(q, 0, {A("10.0.0.4")});
        // Clears the top bit of the flags, which marks a response: 0x81 becomes 0x01.
        query[2] &= 0x7f;
        // Same id but another question; then the right answer from a
        // sender that is not a configured server; then the real one.
        stranger.sendTo(s.lastPeer, reply(q, 0, {A("10.0.0.3")}));
        // The genuine reply goes last and each datagram carries its own address, so accepting a
        // wrong one would end the lookup early and show up in rdata.
        return std::vector<std::string>{reply(other, 0, {A("10.0.0.2")}), query, reply(q, 0, {A("10.0.0.1")})};
    };
    Answer a;
    idnsALookup("asked.test", recordAnswer, cb(&a));
    ASSERT_TRUE(runUntil([&] { return a.calls > 0; }));
    skipFor(0.2);
    EXPECT_EQ(a.calls, 1);
    ASSERT_EQ(a.n, 1);
    EXPECT_EQ(a.records[0].rdata, A("10.0.0.1").rdata);
    // Warned about here, or by another test less than a minute ago.
    std::string log = commtest::logText();
    EXPECT_NE(log.find("WARNING: Reply from unknown nameserver [" + addr(3) + "]"), std::string::npos) << log;
}

TEST_F(IdnsTest, RepliesThatCannotBeParsedAreDroppedAndTheQueryWaits)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        // A question name that points at itself; an only answer cut short;
        // then two answers of which the second is cut short.
        std::string loop = reply(q, 0);
        // The name starts at offset 12, right after the header, and is the question less 4 bytes
        // of type and class. The two bytes put in its place are a compression pointer to offset
        // 12, which is the pointer itself.
        loop.replace(12, q.question.size() - 4, std::string("\xC0\x0C", 2));
        std::string cut = reply(q, 0, {A("10.0.0.11")});
        // Leaves two of the four address bytes, while the record's length field still says 4.
        cut.resize(cut.size() - 2);
        std::string half = reply(q, 0, {A("10.0.0.12"), A("10.0.0.13")});
        half.resize(half.size() - 2);
        return std::vector<std::string>{loop, cut, half};
    };
    Answer a;
    idnsALookup("parse.test", recordAnswer, cb(&a));
    ASSERT_TRUE(runUntil([&] { return a.calls > 0; }));
    skipFor(0.2);
    EXPECT_EQ(a.calls, 1);
    ASSERT_EQ(a.n, 1);
    // The record that was complete before the cut is delivered, so a damaged tail does not cost
    // the requester the whole reply.
    EXPECT_EQ(a.records[0].rdata, A("10.0.0.12").rdata);
    // The loop and the single cut answer are logged as malformed; the half-readable reply counts
    // as an answer.
    EXPECT_EQ(commtest::countOf(logSinceStart(), "idnsGrokReply: Malformed DNS response"), 2);
}

TEST_F(IdnsTest, UnknownSenderWarningAtMostOncePerMinute)
{
    ScriptedServer s(addr(1));
    ScriptedServer stranger(addr(3));
    s.script = [&](const Query &q) {
        stranger.sendTo(s.lastPeer, reply(q, 0, {A("10.0.0.3")}));
        return std::vector<std::string>{reply(q, 0, {A("10.0.0.1")})};
    };
    Answer a, b;
    idnsALookup("warn1.test", recordAnswer, cb(&a));
    ASSERT_TRUE(runUntil([&] { return a.calls > 0; }));
    idnsALookup("warn2.test", recordAnswer, cb(&b));
    ASSERT_TRUE(runUntil([&] { return b.calls > 0; }));
    // At most one and not exactly one: an earlier test may have used up this minute's warning, and
    // then none is logged here.
    EXPECT_LE(commtest::countOf(logSinceStart(), "Reply from unknown nameserver"), 1);
}

TEST_F(IdnsTest, ReconfigureWithALookupPendingCallsItBackOnce)
{
    ScriptedServer s(addr(1));
    int seen = 0;
    s.script = [&](const Query &q) {
        // The first datagram goes unanswered; it was sent from the old socket.
        if (++seen == 1)
            return std::vector<std::string>{};
        return std::vector<std::string>{reply(q, 0, {A("10.0.0.5")})};
    };
    Config.dns_retransmit_interval = 1;
    Answer a;
    idnsALookup("reconf.test", recordAnswer, cb(&a));
    // The query must have reached the server before the socket is closed, so that it is pending
    // and already sent when the client restarts.
    ASSERT_TRUE(runUntil([&] { return seen == 1; }));
    // Called directly, since restartClient() would put the 5 s interval back.
    idnsStop();
    idnsInitialize();
    Config.dns_retransmit_interval = 1;
    ASSERT_TRUE(runSkipping([&] { return a.calls > 0; }));
    // Lets at least one more once-a-second check pass, in which a query left on the list could
    // call back again.
    skipFor(1.5);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.n, 1);
}

TEST_F(IdnsTest, ALookupWithoutASocketFailsAtOnce)
{
    idnsStop();
    Answer a;
    idnsALookup("nosocket.test", recordAnswer, cb(&a));
    // The loop has not run since the lookup, so the callback came from inside the call.
    EXPECT_EQ(a.calls, 1);
    EXPECT_LT(a.n, 0);
    idnsInitialize();
    // The failed query is gone from the pending table: a new lookup is sent.
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 0, {A("10.0.0.6")})}; };
    // A separate Answer, so that a.calls still shows whether the failed lookup is called back
    // again.
    Answer b;
    idnsALookup("nosocket.test", recordAnswer, cb(&b));
    ASSERT_TRUE(runUntil([&] { return b.calls > 0; }));
    EXPECT_EQ(b.n, 1);
    EXPECT_EQ(a.calls, 1);
}

TEST_F(IdnsTest, NamesNoServerCouldAnswerFailAtOnce)
{
    ScriptedServer s(addr(1));
    // Too long; a line break; names the codec would send as another name
    // (doubled or leading dot, a label longer than 63), whose replies could
    // never match.
    for (const std::string &name :
         {std::string(300, 'x'), std::string("evil\r\nhost.test"), std::string("www..dots.test"),
          std::string(".lead.test"), std::string("."), std::string(64, 'x') + ".test"}) {
        // May go out of scope with each round although its callback data is held until TearDown(),
        // because the callback has already run by then.
        Answer a;
        idnsALookup(name.c_str(), recordAnswer, cb(&a));
        EXPECT_EQ(a.calls, 1);
        EXPECT_LT(a.n, 0);
        EXPECT_EQ(a.error, "Invalid hostname");
    }
    skipFor(0.1);
    EXPECT_TRUE(s.queries.empty());
    EXPECT_NE(logSinceStart().find("idnsALookup: Invalid hostname 'evil%0d%0ahost.test'"), std::string::npos);
    // The longest label and one trailing dot are fine.
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 0, {A("10.0.0.10")})}; };
    Answer ok;
    // A label's length byte has six bits for the length, as the top two mark a pointer, so 63 is
    // the maximum.
    idnsALookup((std::string(63, 'y') + ".test.").c_str(), recordAnswer, cb(&ok));
    ASSERT_TRUE(runUntil([&] { return ok.calls > 0; }));
    EXPECT_EQ(ok.n, 1);
}

TEST_F(IdnsTest, RealServerAnswersAddressesNamesAndNameErrors)
{
    Dnsmasq d(addr(4), {"--host-record=two.test,127.0.0.21", "--host-record=two.test,127.0.0.22",
                        "--ptr-record=21.0.0.127.in-addr.arpa,twentyone.test"});
    ASSERT_TRUE(d.ready);
    restartClient({addr(4)});
    Answer a, p, nx;
    idnsALookup("two.test", recordAnswer, cb(&a));
    idnsPTRLookup(inaddr("127.0.0.21"), recordAnswer, cb(&p));
    idnsALookup("missing.test", recordAnswer, cb(&nx));
    ASSERT_TRUE(runUntil([&] { return a.calls && p.calls && nx.calls; }));
    ASSERT_EQ(a.n, 2);
    // Compared as a set, because the order of the two address records is the server's choice.
    std::set<std::string> got = {a.records[0].rdata, a.records[1].rdata};
    EXPECT_EQ(got, (std::set<std::string>{A("127.0.0.21").rdata, A("127.0.0.22").rdata}));
    ASSERT_EQ(p.n, 1);
    EXPECT_EQ(p.names[0], "twentyone.test");
    // The negated RCODE 3. The server answers for .test itself, so it reports an unknown name
    // there as nonexistent.
    EXPECT_EQ(nx.n, -3);
    EXPECT_EQ(nx.error, "Name Error: The domain name does not exist.");
    EXPECT_EQ(d.queriesFor("two.test"), 1);
}

TEST_F(IdnsTest, NameServerList)
{
    restartClient({"0.0.0.0", "dns.example", addr(1)});
    std::string log = logSinceStart();
    EXPECT_NE(log.find("WARNING: Quarn does not accept 0.0.0.0 in DNS server specifications."), std::string::npos);
    EXPECT_NE(log.find("WARNING: rejecting 'dns.example' as a name server, because it is not a numeric IP address"),
              std::string::npos);
    std::string r = report("idns");
    char lo[64];
    snprintf(lo, sizeof(lo), "\n%-15s %9d %9d\n", "127.0.0.1", 0, 0);
    EXPECT_NE(r.find(lo), std::string::npos) << r;
    EXPECT_NE(r.find("\n" + addr(1)), std::string::npos) << r;
    EXPECT_EQ(r.find("dns.example"), std::string::npos);
}

TEST_F(IdnsTest, ResolverFileIsTheFallback)
{
    // A private mount namespace lets this process see a resolver file of
    // its own without touching the machine's.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    // Without this the bind mount below could spread back to the machine's own namespace where
    // mounts are shared.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    char path[] = "/tmp/quarn-resolv-XXXXXX";
    int fd = mkstemp(path);
    // Lines the parser must cope with: a comment, another keyword, the keyword in capitals, one
    // with no address, and one with a trailing word. Two servers should come out of it.
    std::string text = "# test\nsearch example\nNAMESERVER " + addr(5) + "\nnameserver\nnameserver " + addr(6) + " x\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    ASSERT_EQ(mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // An empty server list is what makes the client turn to the resolver file. It is read during
    // this call, so the file can be unmounted straight afterwards.
    restartClient({});
    umount("/etc/resolv.conf");
    unlink(path);
    std::string log = logSinceStart();
    EXPECT_NE(log.find("Adding nameserver " + addr(5) + " from /etc/resolv.conf"), std::string::npos) << log;
    EXPECT_NE(log.find("Adding nameserver " + addr(6) + " from /etc/resolv.conf"), std::string::npos) << log;
    std::string r = report("idns");
    EXPECT_NE(r.find("\n" + addr(5)), std::string::npos) << r;
    EXPECT_NE(r.find("\n" + addr(6)), std::string::npos) << r;
}

TEST_F(IdnsTest, StatisticsReport)
{
    // Has no script and so stays silent, which keeps the query in the queue for the report.
    ScriptedServer s(addr(1));
    Answer a;
    idnsALookup("queued.test", recordAnswer, cb(&a));
    // Time for the server to read the datagram, whose id the expected queue line needs.
    skipFor(0.1);
    std::string r = report("idns");
    const char *head = "Internal DNS Statistics:\n"
                       "\nThe Queue:\n"
                       "                       DELAY SINCE\n"
                       "  ID   SIZE SENDS FIRST SEND LAST SEND\n"
                       "------ ---- ----- ---------- ---------\n";
    ASSERT_EQ(r.rfind(head, 0), 0u) << r;
    char line[64];
    // 12 header bytes, 1 + 6 + 1 + 4 + 1 name bytes, type and class.
    snprintf(line, sizeof(line), "%#06x %4d %5d ", s.queries.at(0).id, 29, 1);
    EXPECT_NE(r.find(line), std::string::npos) << r;
    char ns[64];
    // One query and no reply, although earlier tests used the same address: the restart in SetUp()
    // begins the server's counts again.
    snprintf(ns, sizeof(ns), "\n%-15s %9d %9d\n", addr(1).c_str(), 1, 0);
    EXPECT_NE(r.find("\nNameservers:\nIP ADDRESS      # QUERIES # REPLIES\n--------------- --------- ---------\n"),
              std::string::npos);
    EXPECT_NE(r.find(ns), std::string::npos) << r;
    EXPECT_NE(r.find("\nRcode Matrix:\nRCODE ATTEMPT1 ATTEMPT2 ATTEMPT3\n    0 "), std::string::npos) << r;
    EXPECT_EQ(r.back(), '\n');
}
