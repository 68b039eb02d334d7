/*
 * Checks the DNS codec against messages laid out by hand, so expected bytes never come from the
 * packer under test. Msg appends wire fields in order; its string is either compared with what the
 * query builders and rfc1035NamePack wrote, or handed to rfc1035ReplyParse as a received reply.
 * The parser tests then look at the returned count, the reply pointer and the codec's global error
 * number and text, which must be read before another codec call changes them. A reply that was set
 * belongs to the test and goes back through rfc1035ReplyFree.
 */
#include "rfc1035.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds wire messages byte by byte, so each case shows what it sends.
struct Msg {
    // The message so far. Its size is the offset of the next byte, the value a later ptr() must
    // use to refer to it.
    std::string b;
    // Keeps only the low 8 bits of v and returns the object, so calls chain in wire order.
    Msg &u8(unsigned v)
    {
        b.push_back((char)v);
        return *this;
    }
    // High byte first, as DNS sends it: 0x1234 becomes 0x12, 0x34. u32 relies on this order for
    // its two halves.
    Msg &u16(unsigned v) { return u8(v >> 8).u8(v & 255); }
    Msg &u32(unsigned v) { return u16(v >> 16).u16(v & 0xffff); }
    // Always 12 bytes, with the last two section counts zero, so the question name that follows
    // starts at offset 12. The counts are written as given, which lets a case claim records it
    // does not carry.
    Msg &header(unsigned id, unsigned flags, unsigned qd, unsigned an)
    {
        return u16(id).u16(flags).u16(qd).u16(an).u16(0).u16(0);
    }
    // Writes a length byte before each label and a zero at the end: "a.b" becomes 1 a 1 b 0. A
    // trailing dot adds nothing, but an empty piece inside the name would write an early
    // terminator, and labels must stay within 63 characters because no length is checked here.
    Msg &name(const std::string &dotted)
    {
        size_t p = 0;
        while (p < dotted.size()) {
            size_t e = dotted.find('.', p);
            if (e == std::string::npos)
                e = dotted.size();
            u8(e - p);
            b += dotted.substr(p, e - p);
            p = e + 1;
        }
        return u8(0);
    }
    // A compression pointer: the top two bits are set and the other 14 hold an offset from the
    // start of the message, so ptr(12) is C0 0C. off must stay below 0x4000.
    Msg &ptr(unsigned off) { return u16(0xC000 | off); }
    Msg &question(const std::string &n, unsigned type) { return name(n).u16(type).u16(1); }
    // Appends bytes without a length, so a case can announce one length and deliver another.
    Msg &raw(const std::string &s)
    {
        b += s;
        return *this;
    }
};

// The low four bits are zero, so a case can OR in its rcode: with 3 the flags become 0x8183.
const unsigned kReplyFlags = 0x8180; // qr, rd, ra

// The longest name a question can carry: 249 characters.
std::string longestName()
{
    // Each round adds 9 characters; 28 rounds give 252, which are cut to 249, leaving 27 full
    // labels and "abcdef".
    std::string longest;
    while (longest.size() < RFC1035_MAXHOSTNAMESZ - 1)
        longest += "abcdefgh.";
    longest.resize(RFC1035_MAXHOSTNAMESZ - 1);
    // Acts only if the cut falls on a dot. A trailing dot is not part of the decoded name, so the
    // round-trip comparison would fail with it.
    if (longest.back() == '.')
        longest.back() = 'z';
    return longest;
}

} // namespace

TEST(Rfc1035, AQueryIsTheExpectedTwentySixBytes)
{
    char buf[512];
    rfc1035_question_t q;
    // 12 header bytes, 10 for the name (1+1, 1+2, 1+3 and the zero) and 4 for type and class make
    // 26. The flags 0x0100 are rd alone.
    size_t n = rfc1035BuildAQuery("a.bc.def", buf, sizeof(buf), 0x1234, &q);
    // clang-format off
    const unsigned char want[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                  1, 'a', 2, 'b', 'c', 3, 'd', 'e', 'f', 0, 0, 1, 0, 1};
    // clang-format on
    ASSERT_EQ(n, sizeof(want));
    EXPECT_EQ(0, memcmp(buf, want, sizeof(want)));
    EXPECT_STREQ(q.name, "a.bc.def");
    EXPECT_EQ(q.qtype, RFC1035_TYPE_A);
    EXPECT_EQ(q.qclass, RFC1035_CLASS_IN);

    rfc1035PutQueryId(buf, 0xbeef);
    EXPECT_EQ((unsigned char)buf[0], 0xbe);
    EXPECT_EQ((unsigned char)buf[1], 0xef);
}

TEST(Rfc1035, PTRQueryReversesTheAddress)
{
    char buf[512];
    rfc1035_question_t q;
    struct in_addr a;
    inet_aton("10.1.2.3", &a);
    size_t n = rfc1035BuildPTRQuery(a, buf, sizeof(buf), 7, &q);
    Msg want;
    // The name is given without the final dot that q.name carries; both pack to the same bytes,
    // since a trailing dot makes no label.
    want.header(7, 0x0100, 1, 0).question("3.2.1.10.in-addr.arpa", RFC1035_TYPE_PTR);
    ASSERT_EQ(n, want.b.size());
    EXPECT_EQ(std::string(buf, n), want.b);
    EXPECT_STREQ(q.name, "3.2.1.10.in-addr.arpa.");
    EXPECT_EQ(q.qtype, RFC1035_TYPE_PTR);
}

TEST(Rfc1035, NamePacking)
{
    // Must outlive the table, which keeps only its c_str(). A label stops at 63 because the top
    // two bits of a length byte mark pointers.
    const std::string l70(70, 'x');
    struct Case {
        const char *name;
        std::string want;
    } cases[] = {
        {"a..b.", Msg().name("a.b").b},
        {".a", Msg().name("a").b},
        {"", std::string(1, '\0')},
        {l70.c_str(), Msg().name(std::string(63, 'x')).b},
    };
    for (const auto &c : cases) {
        char buf[512];
        size_t n = rfc1035NamePack(buf, sizeof(buf), c.name);
        // A failed pack returns 0 and gives an empty string, which differs even from the single
        // zero byte wanted for "".
        EXPECT_EQ(std::string(buf, n), c.want) << c.name;
    }
}

TEST(Rfc1035, NamesThatDoNotFitAreRefused)
{
    char buf[512];
    // A question name is decoded into 250 bytes; longer names could never
    // be matched with their reply.
    const std::string longest = longestName();
    EXPECT_GT(rfc1035BuildAQuery(longest.c_str(), buf, sizeof(buf), 1, nullptr), 0u);
    // At 250 characters the query would need 268 bytes and fit the 512-byte buffer, so the 0 can
    // only come from the name limit.
    std::string tooLong = longest + "z";
    EXPECT_EQ(rfc1035BuildAQuery(tooLong.c_str(), buf, sizeof(buf), 1, nullptr), 0u);
    // And nothing is written past a small buffer.
    char small[20];
    memset(small, 0, sizeof(small));
    EXPECT_EQ(rfc1035BuildAQuery("abcdef.example.com", small, sizeof(small), 1, nullptr), 0u);
    // "abc" takes 5 bytes: length, three letters and the terminating zero. 3 is too few and 5 is
    // an exact fit.
    EXPECT_EQ(rfc1035NamePack(small, 3, "abc"), 0u);
    EXPECT_EQ(rfc1035NamePack(small, 5, "abc"), 5u);
}

TEST(Rfc1035, LongestNameRoundTrips)
{
    const std::string longest = longestName();
    char buf[512];
    rfc1035_question_t sent;
    size_t n = rfc1035BuildAQuery(longest.c_str(), buf, sizeof(buf), 9, &sent);
    ASSERT_GT(n, 0u);
    // qr is the top bit of the third header byte, which turns from 0x01 into 0x81. With no answers
    // claimed, the query is then a complete reply and parses to 0.
    buf[2] |= (char)0x80; // make it a reply
    rfc1035_reply_t *r = nullptr;
    EXPECT_EQ(rfc1035ReplyParse(buf, n, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(rfc1035QuestionDiffers(&sent, &r->questions[0]), 0);
    EXPECT_EQ(std::string(r->questions[0].name), longest);
    rfc1035ReplyFree(r);
}

TEST(Rfc1035, ReplyParsing)
{
    const std::string corrupt = "The DNS reply message is corrupt or could not be safely parsed.";
    // Two truncations end differently: if the only answer is cut, the parse fails with -15 and no
    // reply, but if the second is cut, the first is kept and the result is 1. An rcode error still
    // delivers a reply, because its question was readable. The self-pointing name uses offset 12,
    // its own start.
    struct Case {
        const char *what;
        std::string wire;
        int result;
        bool replyPresent;
        const char *errorText; // NULL: no error noted
        // clang-format off
    } cases[] = {
        {"shorter than a header", Msg().u16(1).u16(kReplyFlags).b, -15, false, corrupt.c_str()},
        {"ends right after its header", Msg().header(1, kReplyFlags, 1, 0).b, -15, false,
         corrupt.c_str()},
        {"no question", Msg().header(1, kReplyFlags, 0, 0).b, -15, false, corrupt.c_str()},
        {"two questions", Msg().header(1, kReplyFlags, 2, 0).question("a", 1).question("b", 1).b,
         -15, false, corrupt.c_str()},
        {"question name points at itself", Msg().header(1, kReplyFlags, 1, 0).ptr(12).u16(1).u16(1).b,
         -15, false, corrupt.c_str()},
        {"pointer cut after its first byte", Msg().header(1, kReplyFlags, 1, 0).u8(0xC0).b, -15,
         false, corrupt.c_str()},
        {"pointer beyond the message", Msg().header(1, kReplyFlags, 1, 0).ptr(500).u16(1).u16(1).b,
         -15, false, corrupt.c_str()},
        {"reserved label type", Msg().header(1, kReplyFlags, 1, 0).u8(0x41).raw("x").u8(0).u16(1).u16(1).b,
         -15, false, corrupt.c_str()},
        {"label runs past the end", Msg().header(1, kReplyFlags, 1, 0).u8(9).raw("abc").b, -15,
         false, corrupt.c_str()},
        {"question without type and class", Msg().header(1, kReplyFlags, 1, 0).name("a.b").u16(1).b,
         -15, false, corrupt.c_str()},
        {"name error", Msg().header(1, kReplyFlags | 3, 1, 0).question("nx.test", 1).b, -3, true,
         "Name Error: The domain name does not exist."},
        {"server failure", Msg().header(1, kReplyFlags | 2, 1, 0).question("a.test", 1).b, -2, true,
         "Server Failure: The name server was unable to process this query."},
        {"unknown rcode", Msg().header(1, kReplyFlags | 9, 1, 0).question("a.test", 1).b, -9, true,
         "Unknown Error"},
        {"no answers", Msg().header(1, kReplyFlags, 1, 0).question("a.test", 1).b, 0, true, nullptr},
        {"answer count but no answer bytes", Msg().header(1, kReplyFlags, 1, 1).question("a.test", 1).b,
         -15, false, corrupt.c_str()},
        {"only answer truncated in its data",
         Msg().header(1, kReplyFlags, 1, 1).question("a.test", 1).ptr(12).u16(1).u16(1).u32(60).u16(4).u8(127).b,
         -15, false, corrupt.c_str()},
        {"second answer truncated",
         Msg().header(1, kReplyFlags, 1, 2).question("a.test", 1)
             .ptr(12).u16(1).u16(1).u32(60).u16(4).u8(127).u8(0).u8(0).u8(1)
             .ptr(12).u16(1).u16(1).u32(60).b,
         1, true, nullptr},
        {"65535 answers claimed, one present",
         Msg().header(1, kReplyFlags, 1, 65535).question("a.test", 1)
             .ptr(12).u16(1).u16(1).u32(60).u16(4).u8(127).u8(0).u8(0).u8(1).b,
         1, true, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Cleared for each case, so a pointer from the previous one cannot satisfy the presence
        // check.
        rfc1035_reply_t *r = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        int n = rfc1035ReplyParse(c.wire.data(), c.wire.size(), &r);
        auto spent = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(n, c.result) << c.what;
        EXPECT_EQ(r != nullptr, c.replyPresent) << c.what;
        // Bounds the work on hostile input: a pointer loop must end, and 65535 claimed answers
        // must not cost time in proportion to the claim.
        EXPECT_LT(spent, std::chrono::milliseconds(100)) << c.what;
        if (c.errorText) {
            ASSERT_NE(rfc1035LastErrorText, nullptr) << c.what;
            EXPECT_STREQ(rfc1035LastErrorText, c.errorText) << c.what;
            // The error number is kept positive while the result is negative: -3 is noted as 3.
            EXPECT_EQ(rfc1035LastError, -c.result) << c.what;
        } else {
            // A successful parse has to reset the number. "no answers" runs right after a case
            // that left 9 there.
            EXPECT_EQ(rfc1035LastError, 0) << c.what;
        }
        if (r && n < 0) {
            EXPECT_STREQ(r->questions[0].name, c.result == -3 ? "nx.test" : "a.test") << c.what;
        }
        // Runs for failed cases too, where r is NULL, which rfc1035ReplyFree accepts.
        rfc1035ReplyFree(r);
    }
}

TEST(Rfc1035, AnswerRecordsAreDecoded)
{
    // An A record, a CNAME and a PTR whose name is compressed and ends the
    // message: the last two bytes of the reply are a pointer.
    Msg m;
    // The name starts at 12 and "www" takes 4 bytes, so offset 16 is "example.test". The pointers
    // below use both positions.
    m.header(0x4242, kReplyFlags, 1, 3).question("www.example.test", 1);
    m.ptr(12).u16(RFC1035_TYPE_A).u16(1).u32(300).u16(4).u8(127).u8(0).u8(0).u8(7);
    m.ptr(12).u16(RFC1035_TYPE_CNAME).u16(1).u32(50).u16(2).ptr(16);
    // The wire length 6 is 1+3 for "abc" plus 2 for the pointer.
    m.ptr(12).u16(RFC1035_TYPE_PTR).u16(1).u32(100).u16(6).u8(3).raw("abc").ptr(16);
    rfc1035_reply_t *r = nullptr;
    ASSERT_EQ(rfc1035ReplyParse(m.b.data(), m.b.size(), &r), 3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 0x4242);
    EXPECT_EQ(r->qr, 1u);
    EXPECT_EQ(r->rcode, 0u);
    const rfc1035_record_t *a = &r->answers[0];
    EXPECT_STREQ(a->name, "www.example.test");
    EXPECT_EQ(a->type, RFC1035_TYPE_A);
    EXPECT_EQ(a->_class, RFC1035_CLASS_IN);
    EXPECT_EQ(a->ttl, 300u);
    ASSERT_EQ(a->rdlength, 4);
    // The data holds zero bytes, so both strings are built with an explicit length of 4.
    EXPECT_EQ(std::string(a->rdata, 4), std::string("\x7f\0\0\x07", 4));
    EXPECT_EQ(r->answers[1].ttl, 50u);
    // A CNAME stays as raw wire data: just the two pointer bytes, not a decoded name.
    EXPECT_EQ(r->answers[1].rdlength, 2);
    const rfc1035_record_t *p = &r->answers[2];
    EXPECT_STREQ(p->rdata, "abc.example.test");
    // Each label counts its length plus one: 4+8+5 = 17, replacing the 6 from the wire.
    EXPECT_EQ(p->rdlength, strlen("abc.example.test") + 1); // characters and dots
    rfc1035ReplyFree(r);
}

TEST(Rfc1035, PTRNameReachingPastItsRecordFails)
{
    // The record claims 2 bytes of data but its name runs on into the
    // next record.
    Msg m;
    m.header(1, kReplyFlags, 1, 1).question("1.0.0.127.in-addr.arpa", RFC1035_TYPE_PTR);
    // The name needs 11 bytes and all of them are in the message, so only a check against the
    // record's own length can reject it. As it is the sole answer, the whole parse fails.
    m.ptr(12).u16(RFC1035_TYPE_PTR).u16(1).u32(100).u16(2).name("host.test");
    rfc1035_reply_t *r = nullptr;
    EXPECT_EQ(rfc1035ReplyParse(m.b.data(), m.b.size(), &r), -15);
    EXPECT_EQ(r, nullptr);
}

TEST(Rfc1035, QuestionComparison)
{
    struct Case {
        const char *a;
        unsigned ta;
        const char *b;
        unsigned tb;
        int differs;
        // clang-format off
    } cases[] = {
        {"a.bc", 1, "A.BC.", 1, 0},
        {"a.bc.", 1, "a.bc", 1, 0},
        {"a.bc", 1, "a.bd", 1, 1},
        {"a.bc", 1, "a.bc", 12, 1},
        {"a.bc", 1, "a.bcd", 1, 1},
        {"", 1, ".", 1, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        rfc1035_question_t a = {}, b = {};
        strcpy(a.name, c.a);
        strcpy(b.name, c.b);
        a.qtype = c.ta;
        b.qtype = c.tb;
        a.qclass = b.qclass = 1;
        EXPECT_EQ(rfc1035QuestionDiffers(&a, &b), c.differs) << c.a << " vs " << c.b;
    }
    // Everything but the class is equal here, so only the class can make the questions differ.
    rfc1035_question_t a = {}, b = {};
    strcpy(a.name, "x");
    strcpy(b.name, "x");
    a.qtype = b.qtype = 1;
    a.qclass = 1;
    b.qclass = 3;
    EXPECT_EQ(rfc1035QuestionDiffers(&a, &b), 1);
}

TEST(Rfc1035, ErrorTexts)
{
    struct Case {
        int n;
        const char *text;
    } cases[] = {
        {0, "No error condition"},
        {1, "Format Error: The name server was unable to interpret the query."},
        {4, "Not Implemented: The name server does not support the requested kind of query."},
        {5, "Refused: The name server refuses to perform the specified operation."},
        {6, "Unknown Error"},
    };
    // A number without a text of its own, such as 6, is still stored as given; only its text falls
    // back to "Unknown Error".
    for (const auto &c : cases) {
        rfc1035NoteError(c.n);
        EXPECT_EQ(rfc1035LastError, c.n);
        EXPECT_STREQ(rfc1035LastErrorText, c.text);
    }
}
