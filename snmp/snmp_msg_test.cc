/*
 * Checks SNMP message coding through snmp_build and snmpLibParse, using messages written out in
 * hex or assembled from tlv pieces. The helper build encodes into a buffer of a chosen size, and
 * Parsed decodes from a buffer made from the given bytes, holding the results until the end of its
 * scope. Both zero snmp_errno first, because a success does not clear it and an old code would
 * otherwise be taken for a new one. LibLog installs itself as the library's one log hook and
 * collects into a shared list, so two of them must not overlap.
 */
#include "snmp_api.h"

#include "snmp_testlib.h"
#include "util.h"

#include <gtest/gtest.h>
#include <algorithm>

namespace {

// Collects the library's log messages while it lives.
struct LibLog {
    // Static because the hook is a plain function pointer that gets no object to write into.
    static std::vector<std::pair<int, std::string>> lines;
    static void hook(int level, const char *message) { lines.emplace_back(level, message); }
    LibLog()
    {
        // The list outlives each LibLog, so lines from an earlier test or loop pass have to go
        // first.
        lines.clear();
        snmplib_debug_hook(hook);
    }
    // Goes back to standard error, not to whatever hook was set before.
    ~LibLog() { snmplib_debug_hook(nullptr); }
    // The level of the first message holding text, -1 when none does.
    int levelOf(const std::string &text) const
    {
        // Matches any part of a line. Tests that pass the text with its newline also pin down how
        // the line ends.
        for (const auto &l : lines)
            if (l.second.find(text) != std::string::npos)
                return l.first;
        return -1;
    }
};
std::vector<std::pair<int, std::string>> LibLog::lines;

// One item in the shortest BER form, for hand-made messages.
Bytes tlv(unsigned char type, const Bytes &content)
{
    // Picks the length form by size: 127 is written 7F, 200 is 81 C8 and 300 is 82 01 2C.
    size_t n = content.size();
    Bytes b = {type};
    if (n < 0x80)
        b.push_back((unsigned char)n);
    else if (n < 0x100)
        b = b + Bytes{0x81, (unsigned char)n};
    else
        b = b + Bytes{0x82, (unsigned char)(n >> 8), (unsigned char)n};
    return b + content;
}

// The first byte joins the first two subidentifiers: 1 * 40 + 3 = 43, which is 2B.
const Bytes kSysUpTime = hex("2B 06 01 02 01 01 03 00"); // 1.3.6.1.2.1.1.3.0

// The headers come from tlv in their shortest form, so the decoder also meets lengths that
// snmp_build does not write. The parts are joined unchecked, which lets a test pass a wrong or
// empty one.
Bytes message(const Bytes &version, const Bytes &community, const Bytes &pdu)
{
    return tlv(ASN_SEQUENCE, version + community + pdu);
}

// A version 2c GET with the community "public", request id 7, and zero for error status and index.
// bindings is the content of the list, without its SEQUENCE header.
Bytes getRequest(const Bytes &bindings)
{
    return message(hex("02 01 01"), tlv(ASN_OCTET_STR, hex("70 75 62 6C 69 63")),
                   tlv(SNMP_PDU_GET, hex("02 01 07 02 01 00 02 01 00") + tlv(ASN_SEQUENCE, bindings)));
}

// value is a whole item with its own tag and length, so a test can hand in a broken one.
Bytes binding(const Bytes &value)
{
    return tlv(ASN_SEQUENCE, tlv(ASN_OBJECT_ID, kSysUpTime) + value);
}

// Owns the PDU and the community string for one decoding. session.community points at the same
// string and must not be freed as well. The session starts with version -1, which no test sends,
// so a refused message can be seen to have left it alone.
struct Parsed {
    snmp_session session = {-1, nullptr, 0};
    snmp_pdu_record *pdu = snmp_pdu_create(0);
    unsigned char *community = nullptr;
    int error = 0;
    explicit Parsed(const Bytes &in)
    {
        ExactBuffer buf(in);
        snmp_errno = 0;
        community = snmpLibParse(&session, pdu, buf.data(), buf.size);
        // Saved at once, as later library calls in the same test may set snmp_errno again.
        error = snmp_errno;
    }
    // A copy would free the PDU and the community a second time.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed()
    {
        snmp_pdu_free(pdu);
        xrelease(community);
    }
};

std::vector<oid> nameOf(const snmp_varbind *v)
{
    return std::vector<oid>(v->name, v->name + v->name_length);
}

// Encodes pdu into a buffer of exactly size bytes.
Bytes build(int version, const std::string &community, const snmp_pdu_record *pdu, int size = 4096)
{
    // The cast only fits the session's non-const field; the encoder takes the community as const
    // bytes.
    snmp_session s = {version, (unsigned char *)community.data(), (int)community.size()};
    ExactBuffer buf(size);
    int length = size;
    snmp_errno = 0;
    // Empty stands for failure without ambiguity, because an encoded message has at least its four
    // header bytes.
    if (snmp_build(&s, pdu, buf.data(), &length) != 0)
        return Bytes();
    return Bytes(buf.data(), buf.data() + length);
}

const oid kSysUpTimeName[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};

// The caller frees the PDU. The request id 0x1234 needs two content bytes, which shows their order
// in the message; the value 100 needs one, 64 in hex.
snmp_pdu_record *uptimeResponse()
{
    snmp_pdu_record *pdu = snmp_pdu_create(SNMP_PDU_RESPONSE);
    pdu->reqid = 0x1234;
    pdu->errstat = 0;
    pdu->errindex = 0;
    pdu->variables = snmp_varbind_make_int(kSysUpTimeName, 9, 100, SMI_TIMETICKS);
    return pdu;
}

// The answer above, byte by byte: every SEQUENCE and the PDU take the
// two-byte length form, primitives the shortest.
const Bytes kUptimeResponse = hex("30 82 00 2E 02 01 01 04 06 70 75 62 6C 69 63"
                                  "A2 82 00 1F 02 02 12 34 02 01 00 02 01 00"
                                  "30 82 00 11 30 82 00 0D 06 08 2B 06 01 02 01 01 03 00 43 01 64");

} // namespace

TEST(SnmpMsg, EncodesAResponseWithTwoByteLengthsInEveryConstructedHeader)
{
    snmp_pdu_record *pdu = uptimeResponse();
    EXPECT_EQ(toHex(build(SNMP_VERSION_2c, "public", pdu)), toHex(kUptimeResponse));
    snmp_pdu_free(pdu);

    // Decodes the expected bytes, not the encoder's output, so that a mistake shared by both
    // directions cannot hide.
    Parsed back(kUptimeResponse);
    ASSERT_NE(back.community, nullptr);
    EXPECT_STREQ((char *)back.community, "public");
    // The same pointer, not a second copy: Parsed frees it once.
    EXPECT_EQ(back.session.community, back.community);
    EXPECT_EQ(back.session.community_len, 6);
    EXPECT_EQ(back.session.Version, SNMP_VERSION_2c);
    EXPECT_EQ(back.pdu->command, SNMP_PDU_RESPONSE);
    EXPECT_EQ(back.pdu->reqid, 0x1234);
    EXPECT_EQ(back.pdu->errstat, 0);
    EXPECT_EQ(back.pdu->errindex, 0);
    snmp_varbind *v = back.pdu->variables;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(nameOf(v), std::vector<oid>(std::begin(kSysUpTimeName), std::end(kSysUpTimeName)));
    EXPECT_EQ(v->type, SMI_TIMETICKS);
    // The message carries the ticks in one byte, but the record holds them as a four-byte integer
    // in the machine's own order.
    ASSERT_EQ(v->val_len, 4);
    unsigned int ticks;
    memcpy(&ticks, v->val, 4);
    EXPECT_EQ(ticks, 100u);
    EXPECT_EQ(v->next, nullptr);
}

// Every size short of the message fails with -6 without writing past the
// block (the sanitizers watch its end); the log names the first part that
// did not fit.
TEST(SnmpMsg, EncodingIntoTooSmallABufferFailsAtEverySize)
{
    snmp_pdu_record *pdu = uptimeResponse();
    for (int size = 0; size < (int)kUptimeResponse.size(); ++size) {
        SCOPED_TRACE(size);
        // A new log for each size, so a line from a smaller size cannot satisfy this one.
        LibLog log;
        EXPECT_TRUE(build(SNMP_VERSION_2c, "public", pdu, size).empty());
        EXPECT_EQ(snmp_errno, SNMPERR_ASN_ENCODE);
        // The limits add up the parts: 4 bytes of header, 3 of version, then 2 + 6 for "public",
        // giving 4, 7 and 15. With size 10 the version fits and leaves 3 bytes, too few for the
        // community. From 15 on the PDU is what fails, and snmp_msg_Encode logs no line of its own
        // for that.
        const char *part = size < 4 ? "(Header)" : size < 7 ? "(Version)" : size < 15 ? "(Community)" : nullptr;
        if (part) {
            EXPECT_EQ(log.levelOf(std::string("snmp_msg_Encode:Error encoding SNMP Message Header ") + part + "!\n"),
                      4);
        }
    }
    snmp_pdu_free(pdu);
}

TEST(SnmpMsg, CommunityUpTo128BytesIsAccepted)
{
    // Both edges: empty and one byte, then the longest accepted length and the first one refused.
    for (int length : {0, 1, 128, 129}) {
        SCOPED_TRACE(length);
        std::string community(length, 'c');
        // A reader that went by the zero byte would report a length of 1.
        if (length > 1)
            community[1] = '\0'; // kept: the length travels with the text
        snmp_pdu_record *pdu = snmp_pdu_create(SNMP_PDU_GET);
        pdu->variables = snmp_varbind_make(kSysUpTimeName, 9);
        Bytes request = build(SNMP_VERSION_1, community, pdu);
        snmp_pdu_free(pdu);
        ASSERT_FALSE(request.empty());

        LibLog log;
        Parsed p(request);
        // The community is read before the PDU, so its refusal leaves the binding list empty and
        // the session's version at -1.
        if (length > SNMP_MAX_COMMUNITY) {
            EXPECT_EQ(p.community, nullptr);
            EXPECT_EQ(p.error, SNMPERR_ASN_DECODE);
            EXPECT_EQ(log.levelOf("snmp_msg_Decode:Error decoding SNMP Messsage Header (Community)!\n"), 4);
            EXPECT_EQ(p.pdu->variables, nullptr);
            EXPECT_EQ(p.session.Version, -1);
            continue;
        }
        ASSERT_NE(p.community, nullptr);
        EXPECT_EQ(p.session.community_len, length);
        EXPECT_EQ(std::string((char *)p.community, length), community);
        // This byte lies behind the counted length; snmpLibParse copies one byte more than the
        // length to bring it along.
        EXPECT_EQ(p.community[length], '\0');
    }
}

// An unknown object of the longest name the decoder takes is answered with
// the request's own binding: the answer must carry the name whole.
TEST(SnmpMsg, LongestNameOfLargeSubidentifiersIsEchoedIntact)
{
    // The first two subidentifiers travel as one number: 2 * 40 + 0xffffffaf is exactly
    // 0xffffffff, the largest that 32 bits hold.
    std::vector<oid> name = {2, 0xffffffafu}; // sent as 0xffffffff
    // Values from 0x10000000 up need 29 bits, so each takes five bytes of seven bits. All differ,
    // so a lost or swapped one shows in the comparison.
    for (oid i = 0; name.size() < MAX_NAME_LEN; ++i)
        name.push_back(0x10000000u + i);
    snmp_pdu_record *request = snmp_pdu_create(SNMP_PDU_GET);
    request->reqid = 99;
    request->variables = snmp_varbind_make(name.data(), (int)name.size());
    Bytes sent = build(SNMP_VERSION_1, "public", request);
    snmp_pdu_free(request);
    ASSERT_FALSE(sent.empty());

    Parsed got(sent);
    ASSERT_NE(got.community, nullptr);
    ASSERT_NE(got.pdu->variables, nullptr);
    EXPECT_EQ(nameOf(got.pdu->variables), name);

    snmp_pdu_record *answer = snmp_pdu_create(SNMP_PDU_RESPONSE);
    answer->reqid = got.pdu->reqid;
    answer->errstat = SNMP_ERR_NOSUCHNAME;
    answer->errindex = 1;
    // Hands the decoded binding over to the answer. The swap also takes it out of the request, so
    // the two PDUs do not both free it.
    std::swap(answer->variables, got.pdu->variables);
    Bytes reply = build(got.session.Version, "public", answer);
    snmp_pdu_free(answer);
    ASSERT_FALSE(reply.empty());

    Parsed back(reply);
    ASSERT_NE(back.community, nullptr);
    EXPECT_EQ(back.pdu->errstat, SNMP_ERR_NOSUCHNAME);
    EXPECT_EQ(back.pdu->errindex, 1);
    ASSERT_NE(back.pdu->variables, nullptr);
    EXPECT_EQ(nameOf(back.pdu->variables), name);

    // One subidentifier more is refused.
    Bytes tooLong =
        getRequest(tlv(ASN_SEQUENCE, tlv(ASN_OBJECT_ID, hex("2B") + Bytes(MAX_NAME_LEN - 1, 1)) + hex("05 00")));
    // The byte 2B stands for two subidentifiers and MAX_NAME_LEN - 1 more follow, which makes
    // MAX_NAME_LEN + 1.
    Parsed refused(tooLong);
    EXPECT_EQ(refused.community, nullptr);
    EXPECT_EQ(refused.error, SNMPERR_ASN_DECODE);
}

TEST(SnmpMsg, ExceptionsKeepTheirTagOnlyInVersion2c)
{
    // Both rows encode the same three exceptions. Version 2c must give back each tag, while
    // version 1 sends 80 for all three.
    struct {
        int version;
        Bytes tags;
    } cases[] = {
        {SNMP_VERSION_2c, hex("80 81 82")},
        {SNMP_VERSION_1, hex("80 80 80")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        snmp_pdu_record *pdu = snmp_pdu_create(SNMP_PDU_RESPONSE);
        // Appends through a pointer to the last link, which keeps the bindings in the order the
        // tags are compared in.
        snmp_varbind **tail = &pdu->variables;
        for (unsigned char t : {SMI_NOSUCHOBJECT, SMI_NOSUCHINSTANCE, SMI_ENDOFMIBVIEW}) {
            *tail = snmp_varbind_make(kSysUpTimeName, 9);
            (*tail)->type = t;
            tail = &(*tail)->next;
        }
        Parsed back(build(c.version, "public", pdu));
        snmp_pdu_free(pdu);
        ASSERT_NE(back.community, nullptr);
        Bytes tags;
        for (snmp_varbind *v = back.pdu->variables; v; v = v->next) {
            tags.push_back(v->type);
            // An exception is a tag with no content, so the decoder must leave the binding without
            // a value.
            EXPECT_EQ(v->val, nullptr);
        }
        EXPECT_EQ(toHex(tags), toHex(c.tags));
    }
}

// Every value type the decoder takes comes back from the encoder as it was.
TEST(SnmpMsg, EveryValueTypeSurvivesARoundTrip)
{
    // One flat run of items, each with a one-byte length, so that the loop below can split it and
    // the end of the test can compare it whole.
    const Bytes values = hex("02 01 FB"             // INTEGER -5
                             "04 03 61 00 62"       // OCTET STRING with a zero byte
                             "05 00"                // NULL
                             "06 03 2B 06 01"       // OBJECT IDENTIFIER 1.3.6.1
                             "40 04 7F 00 00 01"    // IpAddress
                             "41 05 00 FF FF FF FF" // Counter32
                             "42 01 07"             // Gauge32
                             "43 02 00 80"          // TimeTicks
                             "44 02 01 02"          // Opaque
                             "81 00");              // noSuchInstance
    Bytes bindings;
    // Steps over tag, length byte and content: the first item, 02 01 FB, has length 1, so the next
    // starts at index 3.
    for (size_t i = 0; i < values.size(); i += 2 + values[i + 1])
        bindings = bindings + binding(Bytes(values.begin() + i, values.begin() + i + 2 + values[i + 1]));
    Bytes request = getRequest(bindings);
    Parsed first(request);
    ASSERT_NE(first.community, nullptr);
    // Encodes what the first decoding produced and decodes that again, so a value has to survive
    // both directions.
    Parsed second(build(SNMP_VERSION_2c, "public", first.pdu));
    ASSERT_NE(second.community, nullptr);

    Bytes seen;
    for (snmp_varbind *v = second.pdu->variables; v; v = v->next) {
        // Each value as the encoder writes it, behind the list header, the
        // binding header and the name, to compare with what was sent.
        unsigned char buf[64];
        int room = sizeof(buf);
        // A shallow copy whose name and value still belong to v. Only its link is cut, so that one
        // binding is encoded and not the rest of the list; the copy must not be freed.
        snmp_varbind one = *v;
        one.next = nullptr;
        unsigned char *end = snmp_var_EncodeVarBind(buf, &room, &one, SNMP_VERSION_2c);
        ASSERT_NE(end, nullptr);
        // Skips 4 bytes of list header, 4 of binding header, 2 of name header and 8 of name, so
        // the value starts at offset 18.
        seen.insert(seen.end(), buf + 4 + 4 + 2 + kSysUpTime.size(), end);
    }
    EXPECT_EQ(toHex(seen), toHex(values));
}

// The declared length of the message is cut at every byte while the
// datagram still holds the rest: nothing of an item may be read past the
// end of the item that contains it.
TEST(SnmpMsg, NoItemIsReadPastItsContainer)
{
    Bytes full = kUptimeResponse;
    // The message has 46 content bytes behind its four-byte header, so the declared length runs
    // from 0 to 45, each too short.
    for (int cut = 0; cut < (int)full.size() - 4; ++cut) {
        SCOPED_TRACE(cut);
        Bytes m = full;
        // Bytes 2 and 3 hold the length behind 30 82. Only they change; the buffer keeps its full
        // size, so the decoder has to stop by the length and not by the end of the data.
        m[2] = (unsigned char)(cut >> 8);
        m[3] = (unsigned char)cut;
        Parsed p(m);
        EXPECT_EQ(p.community, nullptr);
        // The cut falls in a different item each time, so either code is accepted.
        EXPECT_TRUE(p.error == SNMPERR_ASN_DECODE || p.error == SNMPERR_PDU_PARSE) << p.error;
        EXPECT_EQ(p.pdu->variables, nullptr);
    }
    // Bytes behind the message are not part of it.
    Parsed trailing(full + hex("00 00 00"));
    // The declared length is still 46, so decoding ends before the three added bytes.
    EXPECT_NE(trailing.community, nullptr);
}

// The rows go inward from the outer SEQUENCE to a binding's value, each wrong in one place. A
// well-formed item of the wrong type gives -13, broken or missing BER gives -7, and Counter64 has
// its own code, -12. A null log text means that only the code is checked.
TEST(SnmpMsg, MalformedMessagesFailWithTheirCodeAndLogLine)
{
    const Bytes community = tlv(ASN_OCTET_STR, hex("70 75 62 6C 69 63"));
    // Request id 7, then error status and error index 0.
    const Bytes pduHeader = hex("02 01 07 02 01 00 02 01 00");
    const struct {
        const char *what;
        Bytes in;
        int error;
        const char *log;
        // clang-format off
    } cases[] = {
        {"not a SEQUENCE", tlv(ASN_OCTET_STR, hex("02 01 01")), SNMPERR_PDU_PARSE,
         "snmp_msg_Decode:Error decoding SNMP Messsage Header (Header)!\n"},
        {"indefinite message length", hex("30 80 02 01 01 00 00"), SNMPERR_ASN_DECODE,
         "snmp_msg_Decode:Error decoding SNMP Messsage Header (Header)!\n"},
        {"version as a string", message(hex("04 01 01"), community, Bytes()), SNMPERR_PDU_PARSE,
         "snmp_msg_Decode:Error decoding SNMP Messsage Header (Version)!\n"},
        {"version of zero bytes", message(hex("02 00"), community, Bytes()), SNMPERR_ASN_DECODE,
         "snmp_msg_Decode:Error decoding SNMP Messsage Header (Version)!\n"},
        {"community as an INTEGER", message(hex("02 01 01"), hex("02 01 01"), Bytes()), SNMPERR_PDU_PARSE,
         "snmp_msg_Decode:Error decoding SNMP Messsage Header (Community)!\n"},
        {"PDU of a universal tag", message(hex("02 01 01"), community, tlv(ASN_SEQUENCE, pduHeader)),
         SNMPERR_PDU_PARSE, nullptr},
        {"request id as a string", message(hex("02 01 01"), community, tlv(SNMP_PDU_GET, hex("04 01 07"))),
         SNMPERR_PDU_PARSE, nullptr},
        {"no binding list", message(hex("02 01 01"), community, tlv(SNMP_PDU_GET, pduHeader)), SNMPERR_ASN_DECODE,
         nullptr},
        {"binding list not a SEQUENCE",
         message(hex("02 01 01"), community, tlv(SNMP_PDU_GET, pduHeader + tlv(0x31, Bytes()))), SNMPERR_PDU_PARSE,
         nullptr},
        {"binding not a SEQUENCE", getRequest(tlv(ASN_OCTET_STR, Bytes())), SNMPERR_PDU_PARSE, nullptr},
        {"name not an identifier", getRequest(tlv(ASN_SEQUENCE, hex("04 01 2B 05 00"))), SNMPERR_PDU_PARSE, nullptr},
        {"binding without a value", getRequest(tlv(ASN_SEQUENCE, tlv(ASN_OBJECT_ID, kSysUpTime))), SNMPERR_ASN_DECODE,
         nullptr},
        {"Counter64 value", getRequest(binding(hex("46 01 01"))), SNMPERR_UNSUPPORTED_TYPE,
         "Unable to parse type SMI_COUNTER64!\n"},
        {"unknown value type", getRequest(binding(hex("47 01 01"))), SNMPERR_PDU_PARSE, "bad type returned (47)\n"},
        {"INTEGER value of zero bytes", getRequest(binding(hex("02 00"))), SNMPERR_ASN_DECODE, nullptr},
        {"Gauge32 value of zero bytes", getRequest(binding(hex("42 00"))), SNMPERR_ASN_DECODE, nullptr},
        {"second binding broken", getRequest(binding(hex("05 00")) + binding(hex("02 00"))), SNMPERR_ASN_DECODE,
         nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LibLog log;
        Parsed p(c.in);
        EXPECT_EQ(p.community, nullptr);
        EXPECT_EQ(p.error, c.error);
        // Matters most for the row with a broken second binding: the good first one must not stay
        // behind in the PDU.
        EXPECT_EQ(p.pdu->variables, nullptr);
        if (c.log) {
            // Only asks that the line was logged; its level is not compared.
            EXPECT_NE(log.levelOf(c.log), -1);
        }
    }
}

TEST(SnmpMsg, OtherVersionsAreLoggedAndDecodedAnyway)
{
    LibLog log;
    Bytes m = getRequest(binding(hex("05 00")));
    // The message is shorter than 128 bytes, so its header takes two bytes; the version's tag and
    // length follow at 2 and 3.
    m[4] = 3; // the version's content byte
    Parsed p(m);
    ASSERT_NE(p.community, nullptr);
    // The number is passed on as it came, so a caller that serves only versions 1 and 2c has to
    // check it itself.
    EXPECT_EQ(p.session.Version, 3);
    EXPECT_EQ(log.levelOf("snmp_msg_Decode:Unable to parse Version 3\n"), 4);
    EXPECT_EQ(log.levelOf("snmp_msg_Decode:Continuing anyway\n"), 4);
}

TEST(SnmpMsg, UnsupportedTypesAreNotEncoded)
{
    // Counter64 is a type the encoder knows and refuses, 0x47 one it does not know. Both end in
    // the same code.
    for (unsigned char type : {SMI_COUNTER64, 0x47}) {
        SCOPED_TRACE(type);
        LibLog log;
        snmp_pdu_record *pdu = snmp_pdu_create(SNMP_PDU_RESPONSE);
        pdu->variables = snmp_varbind_make_int(kSysUpTimeName, 9, 1, type);
        EXPECT_TRUE(build(SNMP_VERSION_2c, "public", pdu).empty());
        EXPECT_EQ(snmp_errno, SNMPERR_UNSUPPORTED_TYPE);
        // Compares two truth values: the line must appear for Counter64 and must be absent for
        // 0x47.
        EXPECT_EQ(log.levelOf("Unable to encode type SMI_COUNTER64!\n") != -1, type == SMI_COUNTER64);
        snmp_pdu_free(pdu);
    }
}

TEST(SnmpMsg, GetBulkCarriesRepetitionsAndBecomesGetNext)
{
    Bytes bulk =
        message(hex("02 01 01"), tlv(ASN_OCTET_STR, hex("70")),
                tlv(SNMP_PDU_GETBULK, hex("02 01 07 02 01 01 02 01 0A") + tlv(ASN_SEQUENCE, binding(hex("05 00")))));
    Parsed p(bulk);
    ASSERT_NE(p.community, nullptr);
    EXPECT_EQ(p.pdu->command, SNMP_PDU_GETBULK);
    EXPECT_EQ(p.pdu->non_repeaters, 1);
    EXPECT_EQ(p.pdu->max_repetitions, 10);
    // The 1 in the second integer went to non_repeaters, so the error status does not take it up
    // and reads -1.
    EXPECT_EQ(p.pdu->errstat, -1);
    // Translates the PDU in place: the command changes and both repetition fields go back to 0.
    EXPECT_EQ(snmpPduToV1(p.pdu), 0);
    EXPECT_EQ(p.pdu->command, SNMP_PDU_GETNEXT);
    EXPECT_EQ(p.pdu->non_repeaters, 0);
    EXPECT_EQ(p.pdu->max_repetitions, 0);
    // Encoding a GETBULK writes its repetition fields where the others have
    // error status and index.
    snmp_pdu_record *again = snmp_pdu_create(SNMP_PDU_GETBULK);
    again->reqid = 7;
    again->non_repeaters = 1;
    again->max_repetitions = 10;
    // Moves the binding over, leaving each PDU with a list of its own to free.
    std::swap(again->variables, p.pdu->variables);
    // The PDU's length 1D is 29: 9 bytes for the three integers, 4 for the list header and 16 for
    // its content. The message's 27 is 39: 3 + 3 for version and community, and 4 + 29 for the
    // PDU.
    EXPECT_EQ(toHex(build(SNMP_VERSION_2c, "p", again)),
              "30 82 00 27 02 01 01 04 01 70 A5 82 00 1D 02 01 07 02 01 01 02 01 0A "
              "30 82 00 10 30 82 00 0C 06 08 2B 06 01 02 01 01 03 00 05 00");
    snmp_pdu_free(again);
}

TEST(SnmpMsg, OnlyGetAndGetNextTranslateToVersion1)
{
    const struct {
        int command;
        int result;
        // clang-format off
    } cases[] = {
        {SNMP_PDU_GET, 0},       {SNMP_PDU_GETNEXT, 0}, {SNMP_PDU_RESPONSE, -1},
        {SNMP_PDU_SET, -1},      {SNMP_PDU_TRAP, -1},   {0xA7, -1},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        LibLog log;
        snmp_pdu_record *pdu = snmp_pdu_create(c.command);
        // No helper clears the code here, so one left by the row before would pass for this row's.
        snmp_errno = 0;
        EXPECT_EQ(snmpPduToV1(pdu), c.result);
        // Holds in every row: GET and GETNEXT need no change, and a refused PDU must keep its
        // command.
        EXPECT_EQ(pdu->command, c.command);
        if (c.result) {
            EXPECT_EQ(snmp_errno, SNMPERR_PDU_TRANSLATION);
            // The log shows the command in decimal, so 0xA7 is expected as 167.
            EXPECT_EQ(log.levelOf("Unable to translate PDU " + std::to_string(c.command) + " to SNMPv1!\n"), 2);
        }
        snmp_pdu_free(pdu);
    }
}

// The community is a password: no message of a whole exchange shows it,
// at any level.
TEST(SnmpMsg, LogHookGetsEveryMessageWithItsLevelButNeverTheCommunity)
{
    LibLog log;
    snmp_pdu_record *pdu = uptimeResponse();
    Bytes sent = build(SNMP_VERSION_2c, "s3cret-word", pdu);
    snmp_pdu_free(pdu);
    ASSERT_FALSE(sent.empty());
    Bytes cut = sent;
    cut.resize(cut.size() - 1);
    // Lowers the outer length to match the removed byte. The message header and community then
    // decode, and the failure comes only deeper in, after the decoder has had the community in
    // hand.
    cut[3] -= 1;
    Parsed bad(cut);
    EXPECT_EQ(bad.community, nullptr);

    EXPECT_EQ(log.levelOf("Buffer="), 4);
    EXPECT_EQ(log.levelOf("snmp_msg_Encode: Encoding community (length 11)\n"), 8);
    EXPECT_EQ(log.levelOf("snmp_msg_Encode:Encoding PDU Header at 0x"), 8);
    // 4660 is the request id 0x1234 in decimal.
    EXPECT_EQ(log.levelOf("LIBSNMP: snmp_build():  Packet len " + std::to_string(sent.size()) + " (requid 4660)\n"), 8);
    // Runs over the lines of the encoding and of the failed decoding together.
    for (const auto &l : LibLog::lines)
        EXPECT_EQ(l.second.find("s3cret"), std::string::npos) << l.second;
}

TEST(SnmpMsg, WithoutAHookMessagesGoToStandardError)
{
    snmplib_debug_hook(nullptr);
    testing::internal::CaptureStderr();
    // An empty OCTET STRING is well-formed but no SEQUENCE, so decoding stops at the first check
    // and writes exactly one line, which lets the whole output be compared.
    Parsed p(hex("04 00"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.community, nullptr);
    EXPECT_EQ(err, "snmp_msg_Decode:Error decoding SNMP Messsage Header (Header)!\n");
}

// The embedder's level is read at each message: what lies above it never
// reaches the hook, and raising it later lets the same message through.
TEST(SnmpMsg, MessagesAboveTheEmbeddersLevelAreDropped)
{
    LibLog log;
    int level = 3;
    // The library keeps the address of this local variable, so it has to be taken back before the
    // test ends.
    snmplib_debug_level(&level);
    snmp_pdu_record *set = snmp_pdu_create(SNMP_PDU_SET);
    EXPECT_EQ(snmpPduToV1(set), -1);
    snmp_pdu_free(set);
    {
        Parsed p(hex("04 00"));
        // Dropping the message does not touch the error code; only the log line is missing.
        EXPECT_EQ(p.error, SNMPERR_PDU_PARSE);
    }
    EXPECT_EQ(log.levelOf("Unable to translate PDU"), 2);
    EXPECT_EQ(log.levelOf("(Header)!"), -1);
    // The level 2 line passed and the level 4 line did not, so one is left.
    EXPECT_EQ(LibLog::lines.size(), 1u);

    // Changes the int alone, with no second call to snmplib_debug_level.
    level = 4;
    {
        Parsed p(hex("04 00"));
    }
    EXPECT_EQ(log.levelOf("(Header)!"), 4);
    // Without this, later messages would read a variable that no longer exists. The checks above
    // are EXPECTs, which do not leave the test on failure, so this line is still reached.
    snmplib_debug_level(nullptr);
}
