#include "asn1.h"

#include "snmp_error.h"
#include "snmp_testlib.h"

#include <gtest/gtest.h>
#include <climits>
#include <functional>

namespace {

using Builder = std::function<unsigned char *(unsigned char *, int *)>;

struct Encoding {
    const char *what;
    Builder build;
    Bytes expected;
};

std::vector<oid> manyLargeSubids()
{
    std::vector<oid> name = {1, 3};
    name.insert(name.end(), MAX_NAME_LEN - 2, 0xffffffffu);
    return name;
}

std::string text(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += (char)('a' + i % 26);
    return s;
}

Bytes bytesOf(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Builder buildString(const std::string &s)
{
    return [s](unsigned char *p, int *n) {
        return asn_build_string(p, n, ASN_OCTET_STR, (const unsigned char *)s.data(), (int)s.size());
    };
}

Builder buildObjid(const std::vector<oid> &name)
{
    return [name](unsigned char *p, int *n) {
        return asn_build_objid(p, n, ASN_OBJECT_ID, name.data(), (int)name.size());
    };
}

} // namespace

// Each encoding is built into a buffer of exactly its size, then into one
// byte less, where it must fail without writing past the end.
TEST(Asn1, BuildsExactBytesAndNeverWritesPastTheFreeCount)
{
    // clang-format off
    const Encoding cases[] = {
        {"INTEGER 0", [](unsigned char *p, int *n) { return asn_build_int(p, n, ASN_INTEGER, 0); }, hex("02 01 00")},
        {"INTEGER -1", [](unsigned char *p, int *n) { return asn_build_int(p, n, ASN_INTEGER, -1); }, hex("02 01 FF")},
        {"INTEGER 128", [](unsigned char *p, int *n) { return asn_build_int(p, n, ASN_INTEGER, 128); },
         hex("02 02 00 80")},
        {"INTEGER -129", [](unsigned char *p, int *n) { return asn_build_int(p, n, ASN_INTEGER, -129); },
         hex("02 02 FF 7F")},
        {"INTEGER max", [](unsigned char *p, int *n) { return asn_build_int(p, n, ASN_INTEGER, INT_MAX); },
         hex("02 04 7F FF FF FF")},
        {"INTEGER min", [](unsigned char *p, int *n) { return asn_build_int(p, n, ASN_INTEGER, INT_MIN); },
         hex("02 04 80 00 00 00")},
        {"Counter32 max",
         [](unsigned char *p, int *n) { return asn_build_unsigned_int(p, n, SMI_COUNTER32, 4294967295u); },
         hex("41 05 00 FF FF FF FF")},
        {"Counter32 top bit",
         [](unsigned char *p, int *n) { return asn_build_unsigned_int(p, n, SMI_COUNTER32, 0x80000000u); },
         hex("41 05 00 80 00 00 00")},
        {"Gauge32 0", [](unsigned char *p, int *n) { return asn_build_unsigned_int(p, n, SMI_GAUGE32, 0); },
         hex("42 01 00")},
        {"TimeTicks 128", [](unsigned char *p, int *n) { return asn_build_unsigned_int(p, n, SMI_TIMETICKS, 128); },
         hex("43 02 00 80")},
        {"TimeTicks 0x7fffffff",
         [](unsigned char *p, int *n) { return asn_build_unsigned_int(p, n, SMI_TIMETICKS, 0x7fffffff); },
         hex("43 04 7F FF FF FF")},
        {"OID 1.3.6.1", buildObjid({1, 3, 6, 1}), hex("06 03 2B 06 01")},
        {"OID 2.100.3", buildObjid({2, 100, 3}), hex("06 03 81 34 03")},
        {"OID 1.3.4294967295", buildObjid({1, 3, 4294967295u}), hex("06 06 2B 8F FF FF FF 7F")},
        {"OID 2.4294967295.5", buildObjid({2, 4294967295u, 5}), hex("06 06 90 80 80 80 4F 05")},
        {"OID of one subidentifier", buildObjid({5}), hex("06 01 00")},
        {"OID empty", buildObjid({}), hex("06 01 00")},
        {"OID of 64 subidentifiers above 2^28", buildObjid(manyLargeSubids()),
         hex("06 82 01 37 2B") + repeat(hex("8F FF FF FF 7F"), MAX_NAME_LEN - 2)},
        {"OCTET STRING", buildString("abc"), hex("04 03 61 62 63")},
        {"OCTET STRING empty", buildString(""), hex("04 00")},
        {"OCTET STRING of 127", buildString(text(127)), hex("04 7F") + bytesOf(text(127))},
        {"OCTET STRING of 128", buildString(text(128)), hex("04 81 80") + bytesOf(text(128))},
        {"OCTET STRING of 300", buildString(text(300)), hex("04 82 01 2C") + bytesOf(text(300))},
        {"IpAddress",
         [](unsigned char *p, int *n) {
             const unsigned char a[] = {127, 0, 0, 1};
             return asn_build_string(p, n, SMI_IPADDRESS, a, 4);
         },
         hex("40 04 7F 00 00 01")},
        {"NULL", [](unsigned char *p, int *n) { return asn_build_null(p, n, ASN_NULL); }, hex("05 00")},
        {"noSuchInstance", [](unsigned char *p, int *n) { return asn_build_null(p, n, SMI_NOSUCHINSTANCE); },
         hex("81 00")},
        {"placeholder header",
         [](unsigned char *p, int *n) { return asn_build_header(p, n, ASN_SEQUENCE, 5, false); },
         hex("30 82 00 05")},
        {"exact header of 255", [](unsigned char *p, int *n) { return asn_build_header(p, n, 0xA2, 255, true); },
         hex("A2 81 FF")},
    };
    // clang-format on
    for (const Encoding &c : cases) {
        SCOPED_TRACE(c.what);
        ExactBuffer out((int)c.expected.size());
        int left = out.size;
        unsigned char *end = c.build(out.data(), &left);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end, out.data() + out.size);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(toHex(out.data(), out.size), toHex(c.expected));

        ExactBuffer small((int)c.expected.size() - 1);
        left = small.size;
        snmp_errno = 0;
        EXPECT_EQ(c.build(small.data(), &left), nullptr);
        EXPECT_EQ(snmp_errno, SNMPERR_ASN_ENCODE);
    }
}

TEST(Asn1, LengthsAbove65535DoNotFitAHeader)
{
    unsigned char buf[8];
    int left = sizeof(buf);
    snmp_errno = 0;
    EXPECT_EQ(asn_build_header(buf, &left, ASN_SEQUENCE, 65536, false), nullptr);
    EXPECT_EQ(snmp_errno, SNMPERR_ASN_ENCODE);
}

namespace {

enum Kind { INT, UNSIGNED, STRING, OBJID };

// Parses one item of the given kind from a block of exactly its bytes and
// renders the value, or "error N". The item must use the whole block.
std::string parse(Kind kind, const Bytes &in, int capacity = 64)
{
    ExactBuffer buf(in);
    int left = buf.size;
    unsigned char type = 0;
    const unsigned char *end = nullptr;
    std::string value;
    snmp_errno = 0;
    switch (kind) {
    case INT: {
        int v;
        end = asn_parse_int(buf.data(), &left, &type, &v);
        value = std::to_string(v);
        break;
    }
    case UNSIGNED: {
        unsigned int v;
        end = asn_parse_unsigned_int(buf.data(), &left, &type, &v);
        value = std::to_string(v);
        break;
    }
    case STRING: {
        std::vector<unsigned char> s(capacity);
        int n = capacity;
        end = asn_parse_string(buf.data(), &left, &type, s.data(), &n);
        value = "'" + std::string(s.begin(), s.begin() + (end ? n : 0)) + "'";
        break;
    }
    case OBJID: {
        std::vector<oid> o(capacity);
        int n = capacity;
        end = asn_parse_objid(buf.data(), &left, &type, o.data(), &n);
        for (int i = 0; end && i < n; ++i)
            value += (i ? "." : "") + std::to_string(o[i]);
        break;
    }
    }
    if (!end)
        return "error " + std::to_string(snmp_errno);
    EXPECT_EQ(end, buf.data() + buf.size);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(type, in[0]);
    return value;
}

struct Decoding {
    const char *what;
    Kind kind;
    Bytes in;
    std::string expected;
    int capacity = 64;
};

} // namespace

TEST(Asn1, ParsesWhatPeersSendAndRefusesWhatTheyShouldNot)
{
    const Decoding cases[] = {
        {"INTEGER sign-extended", INT, hex("02 01 80"), "-128"},
        {"INTEGER with a redundant leading byte", INT, hex("02 04 00 00 00 05"), "5"},
        {"INTEGER of zero bytes", INT, hex("02 00"), "error -7"},
        {"INTEGER of five bytes", INT, hex("02 05 00 00 00 00 01"), "error -7"},
        {"unsigned not sign-extended", UNSIGNED, hex("41 01 80"), "128"},
        {"unsigned of five bytes behind a zero", UNSIGNED, hex("41 05 00 FF FF FF FF"), "4294967295"},
        {"unsigned of five bytes without the zero", UNSIGNED, hex("41 05 01 00 00 00 00"), "error -7"},
        {"unsigned of zero bytes", UNSIGNED, hex("41 00"), "error -7"},
        {"long-form length of one byte", STRING, hex("04 81 03 61 62 63"), "'abc'"},
        {"long-form length of value 0", STRING, hex("04 81 00"), "''"},
        {"long-form length of four bytes", STRING, hex("04 84 00 00 00 03 61 62 63"), "'abc'"},
        {"long-form length of five bytes", STRING, hex("04 85 00 00 00 00 03 61 62 63"), "error -7"},
        {"long-form length of zero bytes: indefinite", STRING, hex("04 80 61 62 63 00 00"), "error -7"},
        {"length bytes cut off", STRING, hex("04 82 00"), "error -7"},
        {"no length", STRING, hex("04"), "error -7"},
        {"nothing", STRING, hex(""), "error -7"},
        {"content past the end", STRING, hex("04 04 61 62 63"), "error -7"},
        {"length near 2^32", STRING, hex("04 84 FF FF FF FF 61"), "error -7"},
        {"string larger than its destination", STRING, hex("04 04 61 62 63 64"), "error -7", 3},
        {"string as large as its destination", STRING, hex("04 03 61 62 63"), "'abc'", 3},
        {"high tag-number form", STRING, hex("1F 01 00"), "error -7"},
        {"OID 1.3.6.1", OBJID, hex("06 03 2B 06 01"), "1.3.6.1"},
        {"OID 2.100.3", OBJID, hex("06 03 81 34 03"), "2.100.3"},
        {"OID first number 79", OBJID, hex("06 01 4F"), "1.39"},
        {"OID first number 80", OBJID, hex("06 01 50"), "2.0"},
        {"OID first number at 32 bits", OBJID, hex("06 05 8F FF FF FF 7F"), "2.4294967215"},
        {"OID second subidentifier at 32 bits", OBJID, hex("06 06 90 80 80 80 4F 05"), "2.4294967295.5"},
        {"OID second subidentifier beyond 32 bits", OBJID, hex("06 05 90 80 80 80 50"), "error -7"},
        {"OID empty", OBJID, hex("06 00"), "0"},
        {"OID with a redundant leading group", OBJID, hex("06 03 2B 80 06"), "1.3.6"},
        {"OID value beyond 32 bits", OBJID, hex("06 06 2B 90 80 80 80 00"), "error -7"},
        {"OID value cut in its middle", OBJID, hex("06 02 2B 86"), "error -7"},
        {"OID longer than its destination", OBJID, hex("06 03 2B 06 01"), "error -7", 3},
        {"OID of two into a destination of one", OBJID, hex("06 01 2B"), "error -7", 1},
    };
    for (const Decoding &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.kind, c.in, c.capacity), c.expected);
    }
}

TEST(Asn1, ParseHeaderReturnsTheContentAndItsLength)
{
    ExactBuffer buf(hex("30 82 00 03 02 01 07"));
    int left = buf.size;
    unsigned char type;
    const unsigned char *content = asn_parse_header(buf.data(), &left, &type);
    ASSERT_EQ(content, buf.data() + 4);
    EXPECT_EQ(type, ASN_SEQUENCE);
    EXPECT_EQ(left, 3);
}

TEST(Asn1, ErrorTextsByCode)
{
    const std::pair<int, const char *> cases[] = {
        {SNMPERR_GENERR, "Generic Error"},
        {SNMPERR_ASN_ENCODE, "Encoding ASN.1 Information"},
        {SNMPERR_ASN_DECODE, "Decoding ASN.1 Information"},
        {SNMPERR_PDU_TRANSLATION, "PDU Translation error"},
        {SNMPERR_UNSUPPORTED_TYPE, "Unsupported SNMP Type"},
        {SNMPERR_PDU_PARSE, "Unable to parse PDU"},
        {SNMPERR_NO_RESPONSE, "No Response From Host"},
        {SNMPERR_UNKNOWN, "Unknown Error"},
        {0, "Unknown Error"},
        {1, "Unknown Error"},
        {-17, "Unknown Error"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(snmp_api_error(c.first), c.second) << c.first;
}
