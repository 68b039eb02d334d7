// Access control: element lines as the configuration reader hands them over,
// their dump and its round trip through the reader, the warnings of lines
// that are kept, and the checks over a test request.
#include "acl.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpHeaderTools.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "client_db.h"
#include "client_side.h"
#include "config_testlib.h"
#include "dns_testkit.h"
#include "fqdncache.h"
#include "globals.h"
#include "hook_override.h"
#include "ipcache.h"
#include "log_capture_testlib.h"
#include "mem.h"
#include "peer.h"
#include "url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class AclTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memTypesInit();
        httpHeaderInitialize();
        urlInitialize();
    }
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reconfiguring = 0;
        opt_send_signal = -1;
        configFileName = "quarn.conf";
        configLineNumber = 0;
    }
    void TearDown() override { configRelease(); }

    // One line applied as the reader applies it.
    static void apply(const std::string &line) { configApplyDefaultLine(line.c_str()); }

    static std::string aclLines()
    {
        return reportText([](Packer *p) { aclDumpAcls(p, "acl", Config.acl); });
    }
};

// Lines in, "acl" lines of the dump out; the dump then reads back to the
// same dump.
struct DumpCase {
    const char *in;
    const char *out;
};

// clang-format off
const DumpCase DumpCases[] = {
    {"acl a src 10.0.0.0", "acl a src 10.0.0.0/255.0.0.0\n"},
    {"acl a src 10.1.0.0 10.1.2.0 10.1.2.3", "acl a src 10.1.0.0/255.255.0.0\n"},
    {"acl a src 192.168.1.5 10.1.0.0/16", "acl a src 10.1.0.0/255.255.0.0\nacl a src 192.168.1.5\n"},
    {"acl a src 0/0", "acl a src 0.0.0.0/0.0.0.0\n"},
    {"acl a src all", "acl a src 0.0.0.0/0.0.0.0\n"},
    {"acl a src 127.0.0.1-127.0.0.9", "acl a src 127.0.0.1-127.0.0.9\n"},
    {"acl a src 10.0.1.0-10.0.3.0/24", "acl a src 10.0.1.0-10.0.3.0/255.255.255.0\n"},
    {"acl a dst 10.0.0.0/255.255.255.0", "acl a dst 10.0.0.0/255.255.255.0\n"},
    {"acl a myip localhost", "acl a myip 127.0.0.1\n"},
    {"acl t time MTWHF 08:00-17:30", "acl t time -MTWHF- 08:00-17:30\n"},
    {"acl t time 08:00-17:00", "acl t time SMTWHFA 08:00-17:00\n"},
    {"acl t time MTWHF", "acl t time -MTWHF- 00:00-24:00\n"},
    {"acl t time MTWHF 08:00-17:30 A 10:00-12:00",
     "acl t time -MTWHF- 08:00-17:30\nacl t time ------A 10:00-12:00\n"},
    {"acl t time D 09:00-10:00 S", "acl t time -MTWHF- 09:00-10:00\nacl t time S------ 00:00-24:00\n"},
    {"acl d dstdomain .Example.COM foo.test", "acl d dstdomain .example.com\nacl d dstdomain foo.test\n"},
    {"acl d domain a.test", "acl d dstdomain a.test\n"},
    {"acl d srcdomain .a.test", "acl d srcdomain .a.test\n"},
    {"acl r url_regex -i ^http://a +i b\\.c", "acl r url_regex -i ^http://a\nacl r url_regex b\\.c\n"},
    {"acl r pattern \\.exe$", "acl r urlpath_regex \\.exe$\n"},
    {"acl r browser ^Mozilla", "acl r browser ^Mozilla\n"},
    {"acl p port 80 443 1025-65535 8080-", "acl p port 80\nacl p port 443\nacl p port 1025-65535\nacl p port 8080\n"},
    {"acl p myport 3128", "acl p myport 3128\n"},
    {"acl p proto HTTP ftp bogus", "acl p proto http\nacl p proto ftp\nacl p proto NONE\n"},
    {"acl p protocol cache_object", "acl p proto cache_object\n"},
    {"acl m method GET CONNECT PURGE", "acl m method GET\nacl m method CONNECT\nacl m method PURGE\n"},
    {"acl u ident -i Fred bob", "acl u ident -i\nacl u ident bob\nacl u ident fred\n"},
    {"acl u ident REQUIRED", "acl u ident REQUIRED\n"},
    // Names spelled like the flags are names after the first word.
    {"acl u ident fred REQUIRED", "acl u ident fred REQUIRED\n"},
    {"acl u ident bob -i", "acl u ident bob -i\n"},
    {"acl u ident -i -i Fred", "acl u ident -i -i\nacl u ident fred\n"},
    {"acl u ident_regex ^a", "acl u ident_regex ^a\n"},
    {"auth_param basic program /bin/true\nacl u proxy_auth REQUIRED", "acl u proxy_auth REQUIRED\n"},
    {"auth_param basic program /bin/true\nacl u proxy_auth_regex -i ^a", "acl u proxy_auth_regex -i ^a\n"},
    {"acl n src_as 1234 5678", "acl n src_as 1234\nacl n src_as 5678\n"},
    {"acl n dst_as 99", "acl n dst_as 99\n"},
    {"acl n maxconn 5", "acl n maxconn 5\n"},
    {"acl n snmp_community public private", "acl n snmp_community public\nacl n snmp_community private\n"},
    {"acl h req_header User-Agent -i ^Mozilla msie", "acl h req_header User-Agent -i ^Mozilla msie\n"},
    {"acl h req_header X-Custom a -i b +i c\nacl h req_header Accept d",
     "acl h req_header X-Custom a -i b +i c\nacl h req_header Accept d\n"},
    {"acl h rep_header Server ^nginx", "acl h rep_header Server ^nginx\n"},
    {"acl h req_mime_type ^application/x-", "acl h req_mime_type ^application/x-\n"},
    {"acl h rep_mime_type -i ^text/", "acl h rep_mime_type -i ^text/\n"},
    {"acl h referer_regex ^http://ref", "acl h referer_regex ^http://ref\n"},
    {"acl h urllogin ^joe$", "acl h urllogin ^joe$\n"},
    {"acl h srcdom_regex \\.test$", "acl h srcdom_regex \\.test$\n"},
    {"acl h dstdom_regex \\.test$", "acl h dstdom_regex \\.test$\n"},
    {"acl x max_user_ip -s 2", "acl x max_user_ip -s 2\n"},
    {"acl x max_user_ip 3", "acl x max_user_ip 3\n"},
    {"external_acl_type checker %LOGIN /bin/true\nacl e external checker one two", "acl e external checker one two\n"},
};
// clang-format on

TEST_F(AclTest, EveryTypeDumpsInFileSyntaxAndReadsBackToTheSameDump)
{
    for (const DumpCase &c : DumpCases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(parseText(std::string(c.in) + "\n"), 0);
        std::string first = dumpAll();
        std::string mine = dumpLinesOf(first, "acl");
        // The defaults add "all" after the file's own elements.
        EXPECT_EQ(mine, std::string(c.out) + "acl all src 0.0.0.0/0.0.0.0\n");
        ASSERT_EQ(parseConfigFile(writeFile("dump.conf", first).c_str()), 0);
        EXPECT_EQ(dumpAll(), first);
    }
}

TEST_F(AclTest, AccessLinesAndDenyInfoDumpAndReadBack)
{
    ASSERT_EQ(parseText("acl all src 0/0\n"
                        "acl local src 127.0.0.1\n"
                        "acl Safe_ports port 80 443\n"
                        "acl CONNECT method CONNECT\n"
                        "http_access deny CONNECT !Safe_ports\n"
                        "http_access ALLOW local\n"
                        "no_cache deny local\n"
                        "deny_info ERR_CUSTOM local CONNECT\n"
                        "deny_info http://example.test/?url=%s all\n"),
              0);
    std::string first = dumpAll();
    EXPECT_EQ(dumpLinesOf(first, "http_access"), "http_access Deny CONNECT !Safe_ports\nhttp_access Allow local\n");
    EXPECT_EQ(dumpLinesOf(first, "deny_info"),
              "deny_info ERR_CUSTOM local CONNECT\ndeny_info http://example.test/?url=%s all\n");
    // no_cache comes before acl in the directive table: the dump still
    // writes the elements first, or it would not read back.
    EXPECT_LT(first.find("acl local"), first.find("no_cache Deny local"));
    ASSERT_EQ(parseConfigFile(writeFile("dump.conf", first).c_str()), 0);
    EXPECT_EQ(dumpAll(), first);
    EXPECT_EQ(Config.http_access->allow, 0);
    EXPECT_EQ(Config.http_access->list->op, 1);
    EXPECT_EQ(Config.http_access->list->next->op, 0);
    EXPECT_EQ(Config.http_access->next->allow, 1);
}

TEST_F(AclTest, OverlappingEntriesKeepTheWiderOneWithWarnings)
{
    struct Case {
        const char *line;
        const char *kept;    // the element's dump
        const char *warning; // the first of the three warnings, empty for none
        // clang-format off
    } cases[] = {
        {"acl a src 10.0.0.0/8 10.1.0.0/16", "acl a src 10.0.0.0/255.0.0.0\n",
         "WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'\n"},
        {"acl a src 10.1.0.0/16 10.0.0.0/8", "acl a src 10.0.0.0/255.0.0.0\n",
         "WARNING: '10.1.0.0/255.255.0.0' is a subnetwork of '10.0.0.0/255.0.0.0'\n"},
        // The wider one replaces every narrower one it covers.
        {"acl a src 10.1.0.0/16 10.2.0.0/16 10.3.0.1 192.168.0.1 10.0.0.0/8",
         "acl a src 10.0.0.0/255.0.0.0\nacl a src 192.168.0.1\n", "WARNING: '10.1.0.0/255.255.0.0' is a subnetwork"},
        {"acl a src 10.0.0.1 10.0.0.1", "acl a src 10.0.0.1\n",
         "WARNING: '10.0.0.1' is a subnetwork of '10.0.0.1'\n"},
        // Ranges that only partly overlap become one range.
        {"acl a src 10.0.0.1-10.0.0.10 10.0.0.5-10.0.0.20", "acl a src 10.0.0.1-10.0.0.20\n",
         "WARNING: '10.0.0.1-10.0.0.10' is a subnetwork of '10.0.0.1-10.0.0.20'\n"},
        {"acl a src 10.0.0.1-10.0.0.10 10.0.0.11-10.0.0.20",
         "acl a src 10.0.0.1-10.0.0.10\nacl a src 10.0.0.11-10.0.0.20\n", ""},
        {"acl d dstdomain .a.test a.test", "acl d dstdomain .a.test\n",
         "WARNING: 'a.test' is a subdomain of '.a.test'\n"},
        {"acl d dstdomain a.test .a.test", "acl d dstdomain .a.test\n",
         "WARNING: 'a.test' is a subdomain of '.a.test'\n"},
        {"acl d dstdomain b.a.test c.a.test .a.test x.test", "acl d dstdomain .a.test\nacl d dstdomain x.test\n",
         "is a subdomain of '.a.test'\n"},
        {"acl d dstdomain a.test b.a.test", "acl d dstdomain a.test\nacl d dstdomain b.a.test\n", ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(28, 1);
        apply(c.line);
        EXPECT_EQ(aclLines(), c.kept);
        std::string text = log.text();
        if (*c.warning) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
            EXPECT_NE(text.find("WARNING: because of this '"), std::string::npos) << text;
            EXPECT_NE(text.find("' from the ACL named '"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
        }
        aclDestroyAcls(&Config.acl);
    }
}

TEST_F(AclTest, LinesThatOnlyWarnAreKeptWithoutTheBadValue)
{
    struct Case {
        const char *line;
        const char *kept;
        const char *logged;
    } cases[] = {
        {"acl r url_regex a( b", "acl r url_regex b\n", "aclParseRegexList: Invalid regular expression 'a(': "},
        {"acl t time MXW 10:00-11:00", "acl t time -M-W--- 10:00-11:00\n", "aclParseTimeSpec: Bad Day 'X'\n"},
        {"acl a src 10.0.0.1/255.0.0.0", "acl a src 10.0.0.0/255.0.0.0\n",
         "aclParseIpData: WARNING: Netmask masks away part of the specified IP in '10.0.0.1/255.0.0.0'\n"},
        {"acl a src 10.0.0.0/33 10.0.0.5", "acl a src 10.0.0.5\n",
         "aclParseIpData: Ignoring invalid IP acl entry: unknown netmask '33'\n"},
        {"acl a src name/24 10.0.0.5", "acl a src 10.0.0.5\n",
         "aclParseIpData: Ignoring invalid IP acl entry: unknown first address 'name'\n"},
        // Kept without values, and written so: access lines may name them.
        {"acl d dstdomain .. . .a.test ..b", "acl d dstdomain .a.test\n",
         "aclParseDomainList: Ignoring invalid domain '..'\n"},
        {"acl e dstdomain", "acl e dstdomain\n", "aclParseAclLine: WARNING: empty ACL: acl e dstdomain\n"},
        {"acl h req_header Accept", "acl h req_header\n", "aclParseHeader: No pattern defined 'Accept'\n"},
        {"acl x max_user_ip 2\nacl x max_user_ip 5", "acl x max_user_ip 2\n",
         "Attempting to alter already set User max IP acl\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(28, 1);
        std::istringstream in(c.line);
        std::string line;
        while (std::getline(in, line))
            apply(line);
        EXPECT_EQ(aclLines(), c.kept);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        aclDestroyAcls(&Config.acl);
    }
}

// The lines of elements reach the log when a value is refused, an element
// is left empty or freed: with the passwords of URLs in them masked.
TEST_F(AclTest, UrlPasswordsInElementLinesStayOutOfTheLog)
{
    LogCapture log(28, 9);
    apply("acl site url_regex ^http://joe:pw1@deny.test/ (http://ann:pw2@x.test/");
    apply("acl bad url_regex (http://bob:pw3@y.test/");
    apply("acl days time MQ http://eve:pw4@z.test/");
    aclDestroyAcls(&Config.acl);
    const std::string text = log.text();
    for (const char *secret : {"pw1", "pw2", "pw3", "pw4"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_NE(text.find("aclParseAclLine: WARNING: empty ACL: acl bad url_regex (http://bob:XXXXXXXXXX@y.test/"),
              std::string::npos)
        << text;
}

// A host name in an address list is resolved by the system resolver when
// the line is read, into every address it has; one that does not resolve
// is dropped with a warning, and the rest of the line is kept.
TEST_F(AclTest, AddressListsResolveHostNamesWhenRead)
{
    dnstest::Dnsmasq names(dnstest::addr(5),
                           {"--host-record=two.acl.test,10.9.1.1", "--host-record=two.acl.test,10.9.1.2"});
    ASSERT_TRUE(names.ready);
    dnstest::SystemResolver resolver(names.address);
    LogCapture log(28, 1);
    apply("acl a src two.acl.test no.such.host.test 10.0.0.5");
    std::string kept = aclLines();
    EXPECT_NE(kept.find("acl a src 10.9.1.1\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("acl a src 10.9.1.2\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("acl a src 10.0.0.5\n"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("no.such"), std::string::npos) << kept;
    EXPECT_NE(log.text().find("aclParseIpData: Bad host/IP: 'no.such.host.test'\n"), std::string::npos) << log.text();
    EXPECT_GE(names.queriesFor("no.such.host.test"), 1) << "asked of the test's own name server";
}

TEST_F(AclTest, MalformedAccessAndDenyInfoLinesAreSkipped)
{
    apply("acl local src 127.0.0.1");
    struct Case {
        const char *line;
        const char *logged;
    } cases[] = {
        {"http_access", "aclParseAccessLine: missing 'allow' or 'deny'.\n"},
        {"http_access permit local", "aclParseAccessLine: expecting 'allow' or 'deny', got 'permit'.\n"},
        {"http_access allow", "aclParseAccessLine: Access line contains no ACL's, skipping\n"},
        {"deny_info", "aclParseDenyInfoLine: missing 'error page' parameter.\n"},
        {"deny_info ERR_X", "aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(28, 0);
        apply(c.line);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    EXPECT_EQ(Config.http_access, nullptr);
    EXPECT_EQ(Config.deny_info, nullptr);
}

TEST_F(AclTest, NamesLookupsAndQuestionsAboutTheLists)
{
    apply("acl All src 0/0");
    apply("acl purge method PURGE GET");
    apply("acl get method GET");
    apply("auth_param basic program /bin/true");
    apply("acl users proxy_auth fred -i");
    apply("acl names proxy_auth_regex ^f");
    apply("external_acl_type plain %SRC /bin/true");
    apply("external_acl_type login %LOGIN /bin/true");
    apply("acl ext_plain external plain");
    apply("acl ext_login external login");
    apply("acl a_very_long_name_that_goes_beyond_the_limit src 10.0.0.1");
    apply("deny_info ERR_ONE all");
    apply("deny_info ERR_TWO All get");

    EXPECT_EQ(aclLookupByName("all"), aclLookupByName("ALL"));
    EXPECT_NE(aclLookupByName("all"), nullptr);
    EXPECT_EQ(aclLookupByName("none"), nullptr);
    // Names are cut to 31 characters.
    EXPECT_NE(aclLookupByName("a_very_long_name_that_goes_beyo"), nullptr);

    // deny_info names compare exactly; the first line naming one wins.
    int one = aclDenyInfoPageFor(Config.deny_info, "all");
    int two = aclDenyInfoPageFor(Config.deny_info, "All");
    EXPECT_NE(one, 0);
    EXPECT_NE(two, 0);
    EXPECT_NE(one, two);
    EXPECT_EQ(aclDenyInfoPageFor(Config.deny_info, "get"), two);
    EXPECT_EQ(aclDenyInfoPageFor(Config.deny_info, "GET"), 0);
    EXPECT_EQ(aclDenyInfoPageFor(Config.deny_info, nullptr), 0);

    EXPECT_EQ(aclNameRequiresAuth("users"), 1);
    EXPECT_EQ(aclNameRequiresAuth("names"), 1);
    EXPECT_EQ(aclNameRequiresAuth("ext_login"), 1);
    EXPECT_EQ(aclNameRequiresAuth("ext_plain"), 0);
    EXPECT_EQ(aclNameRequiresAuth("purge"), 0);
    EXPECT_EQ(aclNameRequiresAuth("nothing"), 0);
    EXPECT_EQ(aclNameRequiresAuth(nullptr), 0);

    // The user name "-i" after the first word is a name, not the flag; the
    // dump keeps it behind another name so that it reads back as one.
    wordlist *w = aclDumpGeneric(aclLookupByName("users"));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->key, "fred -i");
    EXPECT_EQ(w->next, nullptr);
    wordlistFreeAll(&w);

    acl_access *list = nullptr;
    EXPECT_EQ(aclAccessHasPurgeMethod(list), 0);
    char line1[] = "allow get";
    configTokenReset(line1);
    aclParseAccessLine(&list);
    EXPECT_EQ(aclAccessHasPurgeMethod(list), 0);
    char line2[] = "deny !purge";
    configTokenReset(line2);
    aclParseAccessLine(&list);
    EXPECT_EQ(aclAccessHasPurgeMethod(list), 1);
    aclDestroyAccessList(&list);
}

TEST_F(AclTest, ValuesFromAFileNamedInQuotes)
{
    std::string path = writeFile("domains", "# blocked\n.bad.test\nworse.test  # trailing\n\n");
    apply("acl d dstdomain \"" + path + "\" other.test");
    // In the tree's order: names compare from their last label on.
    EXPECT_EQ(aclLines(), "acl d dstdomain .bad.test\nacl d dstdomain worse.test\nacl d dstdomain other.test\n");
}

// An element that takes a fixed number of values leaves nothing of its
// value file for the next line that reads values.
TEST_F(AclTest, AFileWithMoreValuesThanTheElementTakesLendsNoneToTheNextLine)
{
    std::string path = writeFile("maxip", "-s\n2\n10.0.0.0/8\n");
    apply("acl m max_user_ip \"" + path + "\"");
    apply("acl lan src 192.168.0.0/16");
    EXPECT_EQ(aclLines(), "acl m max_user_ip -s 2\nacl lan src 192.168.0.0/255.255.0.0\n");
}

// ---- checks ---------------------------------------------------------------------

using dnstest::addr;
using dnstest::inaddr;

// What an asynchronous check called back with.
struct Answer {
    int calls = 0;
    int answer = -1;
    std::string matched; // "(null)" for no name
};

void noteAnswer(int answer, const char *matched_name, void *data)
{
    Answer *a = commtest::from<Answer>(data);
    a->calls++;
    a->answer = answer;
    a->matched = matched_name ? matched_name : "(null)";
}

// Checks over test requests, through the real caches, DNS client and loop.
class AclCheckTest : public dnstest::Fixture {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        memTypesInit();
        httpHeaderInitialize();
        httpReplyInitialize();
        urlInitialize();
        dnstest::configure({addr(1)});
        opt_dns_tests = 0;
        ipcache_init();
        fqdncacheInitialize();
        idnsInitialize();
    }
    void SetUp() override
    {
        dnstest::restartClient({addr(1)});
        configFileName = "quarn.conf";
        opt_send_signal = -1;
        Fixture::SetUp();
    }
    void TearDown() override
    {
        aclDestroyAccessList(&list);
        for (request_t *r : requests)
            requestLinkDrop(r);
        for (ConnStateData *c : conns)
            cbdataFree(c);
        if (reply)
            httpReplyFree(reply);
        aclDestroyAcls(&Config.acl);
        free_authparam(&Config.auth_param);
        free_externalAclHelper(&Config.external_acl_type);
        Fixture::TearDown();
        // A lookup left running (a fast check only starts one) would be
        // resent and answered in whichever later test runs the loop then.
        dnstest::drainQueries();
        ipcacheResize();
        fqdncacheResize();
    }

    // "acl " + line.
    static void define(const std::string &line) { configApplyDefaultLine(("acl " + line).c_str()); }

    // Appends access lines ("allow x", "deny !y") to the list under test,
    // or to *into.
    void lines(const std::vector<const char *> &texts, acl_access **into = nullptr)
    {
        for (const char *t : texts) {
            std::vector<char> buf(t, t + strlen(t) + 1);
            configTokenReset(buf.data());
            aclParseAccessLine(into ? into : &list);
        }
    }

    // A request for url from client, with header lines ("Name: value\r\n"...).
    request_t *request(const char *url, const char *client = "10.0.0.1", const char *header = "",
                       int method = METHOD_GET)
    {
        request_t *r = urlParse(method, url);
        EXPECT_NE(r, nullptr) << url;
        r = requestLinkAdd(r);
        requests.push_back(r);
        r->client_addr = inaddr(client);
        r->my_addr = inaddr("127.0.0.1");
        r->my_port = 3128;
        std::vector<char> buf(header, header + strlen(header) + 1);
        if (*header) {
            EXPECT_EQ(httpHeaderParseBlock(&r->header, buf.data(), buf.data() + strlen(header)), 1);
        }
        return r;
    }

    ConnStateData *connection(const char *peer)
    {
        ConnStateData *c = cbdataAlloc(ConnStateData);
        c->peer.sin_family = AF_INET;
        c->peer.sin_addr = inaddr(peer);
        c->me.sin_family = AF_INET;
        c->me.sin_addr = inaddr("127.0.0.1");
        conns.push_back(c);
        return c;
    }

    int fast(request_t *r, const char *ident = nullptr, const char **matched_name = nullptr)
    {
        aclCheck_t *c = aclChecklistNew(list, r, ident);
        int answer = aclCheckFast(list, c, matched_name);
        aclChecklistFree(c);
        return answer;
    }

    // Starts an asynchronous check (of `on`, else of the list under test);
    // *answeredAtOnce tells whether the callback came before aclCheckAsync
    // returned.
    Answer *start(request_t *r, ConnStateData *conn = nullptr, bool *answeredAtOnce = nullptr,
                  const acl_access *on = nullptr)
    {
        answers.emplace_back(new Answer);
        Answer *a = answers.back().get();
        aclCheck_t *c = aclChecklistNew(on ? on : list, r, nullptr);
        if (conn)
            aclChecklistSetConn(c, conn);
        aclCheckAsync(c, noteAnswer, cb(a));
        if (answeredAtOnce)
            *answeredAtOnce = a->calls > 0;
        return a;
    }

    int check(request_t *r, ConnStateData *conn = nullptr, bool *answeredAtOnce = nullptr,
              const acl_access *on = nullptr)
    {
        Answer *a = start(r, conn, answeredAtOnce, on);
        EXPECT_TRUE(dnstest::runUntil([&] { return a->calls > 0; }, 10));
        EXPECT_EQ(a->calls, 1);
        return a->answer;
    }

    acl_access *list = nullptr;
    std::vector<request_t *> requests;
    std::vector<ConnStateData *> conns;
    std::vector<std::unique_ptr<Answer>> answers;
    HttpReply *reply = nullptr;
};

// One element against one request: aclMatchAcl's 1, 0 or -1 (undecided).
struct MatchCase {
    const char *element; // after "acl x "
    const char *url;
    int expected;
    const char *client = "10.0.0.1";
    const char *header = "";
    int method = METHOD_GET;
    const char *ident = nullptr;
    const char *replyText = nullptr; // status line and header of a reply
    const char *community = nullptr;
};

const MatchCase MatchCases[] = {
    {"src 10.0.0.0/8", "http://a.test/", 1, "10.1.2.3"},
    {"src 10.0.0.0/8", "http://a.test/", 0, "11.0.0.1"},
    {"src 10.0.0.1-10.0.0.5", "http://a.test/", 1, "10.0.0.5"},
    {"src 10.0.0.1-10.0.0.5", "http://a.test/", 0, "10.0.0.6"},
    {"src all", "http://a.test/", 1, "192.0.2.1"},
    {"myip 127.0.0.1", "http://a.test/", 1},
    {"myip 127.0.0.2", "http://a.test/", 0},
    // A numeric host is its own address: nothing to look up.
    {"dst 10.2.0.0/16", "http://10.2.3.4/", 1},
    {"dst 10.2.0.0/16", "http://10.3.3.4/", 0},
    {"dstdomain .example.test", "http://www.Example.TEST/", 1},
    {"dstdomain .example.test", "http://example.test/", 1},
    {"dstdomain .example.test", "http://badexample.test/", 0},
    {"dstdomain example.test", "http://www.example.test/", 0},
    {"dstdom_regex ^www\\.", "http://www.x.test/", 1},
    {"urlpath_regex -i \\.exe$", "http://a.test/setup.EXE", 1},
    {"urlpath_regex -i \\.exe$", "http://a.test/setup.ex%65", 1},
    // A decoded NUL does not end the path early.
    {"urlpath_regex \\.exe$", "http://a.test/setup%00.exe", 1},
    {"urlpath_regex \\.exe$", "http://a.test/setup.exe.txt", 0},
    {"url_regex ^http://a\\.test:8080/p", "http://a.test:8080/p", 1},
    {"url_regex ^http://a\\.test/", "http://b.test/", 0},
    {"port 80 8000-8080", "http://a.test:8080/", 1},
    {"port 80 8000-8080", "http://a.test:8081/", 0},
    {"port 80", "http://a.test/", 1},
    {"myport 3128", "http://a.test/", 1},
    {"proto FTP", "ftp://a.test/", 1},
    {"proto ftp", "http://a.test/", 0},
    {"method CONNECT", "a.test:443", 1, "10.0.0.1", "", METHOD_CONNECT},
    {"method CONNECT", "http://a.test/", 0},
    {"browser ^Mozilla", "http://a.test/", 1, "10.0.0.1", "User-Agent: Mozilla/5.0\r\n"},
    {"browser ^Mozilla", "http://a.test/", 0},
    {"referer_regex ^http://ref\\.test/", "http://a.test/", 1, "10.0.0.1", "Referer: http://ref.test/x\r\n"},
    {"req_mime_type ^$", "http://a.test/", 1},
    {"req_mime_type ^multipart/", "http://a.test/", 1, "10.0.0.1", "Content-Type: multipart/form-data\r\n"},
    {"rep_mime_type ^text/", "http://a.test/", 0},
    {"rep_mime_type ^text/", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, nullptr,
     "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"},
    {"req_header X-Block -i ^yes$", "http://a.test/", 1, "10.0.0.1", "X-Block: YES\r\n"},
    {"req_header X-Block ^yes$", "http://a.test/", 0, "10.0.0.1", "X-Block: YES\r\n"},
    // The joined value of every field of the name.
    {"req_header Accept ^text/html, application/json$", "http://a.test/", 1, "10.0.0.1",
     "Accept: text/html\r\nAccept: application/json\r\n"},
    {"rep_header Server ^nginx", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, nullptr,
     "HTTP/1.0 200 OK\r\nServer: nginx/1.22\r\n\r\n"},
    {"urllogin ^joe$", "http://joe@a.test/", 1},
    {"urllogin ^joe$", "http://a.test/", 0},
    {"ident fred", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, "fred"},
    {"ident fred", "http://a.test/", 0, "10.0.0.1", "", METHOD_GET, "Fred"},
    {"ident -i fred", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, "FRED"},
    {"ident REQUIRED", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, "bob"},
    // The ident lookup found no user.
    {"ident REQUIRED", "http://a.test/", 0, "10.0.0.1", "", METHOD_GET, "-"},
    // No name yet: undecided until the lookup ends.
    {"ident REQUIRED", "http://a.test/", -1},
    {"ident_regex ^f", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, "fred"},
    {"snmp_community public", "http://a.test/", 1, "10.0.0.1", "", METHOD_GET, nullptr, nullptr, "public"},
    {"snmp_community public", "http://a.test/", 0, "10.0.0.1", "", METHOD_GET, nullptr, nullptr, "Public"},
    // No scheme gives credentials: proxy authentication stays undecided.
    {"proxy_auth REQUIRED", "http://a.test/", -1},
    {"max_user_ip 1", "http://a.test/", -1},
    // No program of the type runs (its pool is not started): undecided.
    {"external checker", "http://a.test/", -1},
};

TEST_F(AclCheckTest, EachTypeMatchesItsPartOfTheRequest)
{
    configApplyDefaultLine("auth_param basic program /bin/true");
    configApplyDefaultLine("external_acl_type checker %SRC /bin/true");
    for (const MatchCase &c : MatchCases) {
        SCOPED_TRACE(std::string(c.element) + " / " + c.url);
        define(std::string("x ") + c.element);
        request_t *r = request(c.url, c.client, c.header, c.method);
        aclCheck_t *checklist = aclChecklistNew(nullptr, r, c.ident);
        checklist->snmp_community = c.community;
        HttpReply *rep = nullptr;
        if (c.replyText) {
            rep = httpReplyNew();
            ASSERT_EQ(httpReplyParseBuffer(rep, c.replyText, strlen(c.replyText)), 1);
            checklist->reply = rep;
        }
        EXPECT_EQ(aclMatchAcl(aclLookupByName("x"), checklist), c.expected);
        aclChecklistFree(checklist);
        if (rep)
            httpReplyFree(rep);
        aclDestroyAcls(&Config.acl);
    }
}

TEST_F(AclCheckTest, ACaseInsensitiveFlagOnALaterLineCoversTheNamesOfEarlierLines)
{
    define("u ident Zed alice");
    define("u ident -i bob");
    request_t *r = request("http://a.test/");
    const struct {
        const char *ident;
        int expected;
    } cases[] = {{"Zed", 1}, {"ZED", 1}, {"zed", 1}, {"Alice", 1}, {"BOB", 1}, {"carol", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ident);
        aclCheck_t *checklist = aclChecklistNew(nullptr, r, c.ident);
        EXPECT_EQ(aclMatchAcl(aclLookupByName("u"), checklist), c.expected);
        aclChecklistFree(checklist);
    }
}

// The texts a pattern is matched against reach the trace without the
// passwords of the request: its URL's, its login's, a credential field's.
TEST_F(AclCheckTest, TheMatchingTraceShowsNoPasswordOfTheRequest)
{
    define("u url_regex ^http://");
    define("l urllogin ^joe");
    define("h req_header Authorization ^Basic");
    define("r referer_regex ^http://");
    request_t *r = request("http://joe:pw1@a.test/", "10.0.0.1",
                           "Authorization: Basic cHcy\r\nReferer: http://ann:pw3@b.test/\r\n");
    LogCapture log(28, 3);
    for (const char *name : {"u", "l", "h", "r"}) {
        aclCheck_t *checklist = aclChecklistNew(nullptr, r, nullptr);
        EXPECT_EQ(aclMatchAcl(aclLookupByName(name), checklist), 1) << name;
        aclChecklistFree(checklist);
    }
    const std::string text = log.text();
    for (const char *secret : {"pw1", "cHcy", "pw3"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    EXPECT_NE(text.find("'http://joe:XXXXXXXXXX@a.test/'"), std::string::npos) << text;
    EXPECT_NE(text.find("'joe:XXXXXXXXXX'"), std::string::npos) << text;
}

TEST_F(AclCheckTest, TypesThatReadTheRequestDoNotMatchWithoutOne)
{
    define("d dstdomain a.test");
    LogCapture log(28, 1);
    aclCheck_t *checklist = aclChecklistNew(nullptr, nullptr, nullptr);
    EXPECT_EQ(aclMatchAcl(aclLookupByName("d"), checklist), 0);
    aclChecklistFree(checklist);
    EXPECT_NE(log.text().find("WARNING: 'd' ACL is used but there is no HTTP request -- access denied.\n"),
              std::string::npos);
}

TEST_F(AclCheckTest, OutsideTextInDebugLinesCannotForgeALine)
{
    define("p urlpath_regex FAKE");
    request_t *r = request("http://a.test/x%0d%0a2026/01/01_00:00:00|_FAKE");
    LogCapture log(28, 3);
    aclCheck_t *checklist = aclChecklistNew(nullptr, r, nullptr);
    EXPECT_EQ(aclMatchAcl(aclLookupByName("p"), checklist), 1);
    aclChecklistFree(checklist);
    std::string text = log.text();
    EXPECT_NE(text.find("FAKE"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n2026/01/01_00:00:00|_FAKE"), std::string::npos) << text;
}

TEST_F(AclCheckTest, TimeWindowsIncludeTheirLastMinute)
{
    define("office time MTWHF 08:00-17:00");
    lines({"allow office"});
    request_t *r = request("http://a.test/");
    struct Case {
        int mday; // January 2024: the 1st is a Monday
        int hour;
        int min;
        int expected;
    } cases[] = {
        {1, 8, 0, 1}, {1, 17, 0, 1}, {1, 17, 1, 0}, {1, 7, 59, 0}, {5, 12, 0, 1}, {6, 12, 0, 0}, {7, 12, 0, 0},
    };
    time_t saved = curtime;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mday) + " " + std::to_string(c.hour) + ":" + std::to_string(c.min));
        struct tm tm = {};
        tm.tm_year = 124;
        tm.tm_mon = 0;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = 30;
        tm.tm_isdst = -1;
        curtime = mktime(&tm);
        EXPECT_EQ(fast(r), c.expected);
    }
    curtime = saved;
}

TEST_F(AclCheckTest, MaxconnMatchesAClientWithMoreOpenConnectionsThanItsLimit)
{
    define("crowd maxconn 2");
    lines({"deny crowd"});
    clientdbSetup();
    request_t *r = request("http://a.test/", "10.0.0.7");
    clientdbAdjustConnections(inaddr("10.0.0.7"), 2);
    EXPECT_EQ(fast(r), 1) << "two connections are not more than two";
    clientdbAdjustConnections(inaddr("10.0.0.7"), 1);
    EXPECT_EQ(fast(r), 0);
    EXPECT_EQ(fast(request("http://a.test/", "10.0.0.8")), 1) << "connections are counted per client";
    Config.client_db = 0;
    EXPECT_EQ(fast(r), 1) << "nothing is counted without the client database";
    Config.client_db = 1;
    {
        HookOverride none(aclHooks.clientConnections, nullptr);
        EXPECT_EQ(fast(r), 1) << "a server without a client database counts no connections";
    }
    clientdbFreeAll();
}

TEST_F(AclCheckTest, TheFirstMatchingLineDecidesAndNoMatchAnswersTheOppositeOfTheLast)
{
    define("ten src 10.0.0.0/8");
    define("one src 10.0.0.1");
    request_t *one = request("http://a.test/", "10.0.0.1");
    request_t *two = request("http://a.test/", "10.0.0.2");
    request_t *other = request("http://a.test/", "192.0.2.1");

    // An empty list allows.
    EXPECT_EQ(fast(one), 1);
    EXPECT_EQ(check(one), 1);

    lines({"deny one"});
    EXPECT_EQ(fast(one), 0);
    EXPECT_EQ(fast(two), 1); // no match after a deny line: allow
    EXPECT_EQ(check(two), 1);

    aclDestroyAccessList(&list);
    lines({"allow one"});
    EXPECT_EQ(fast(two), 0); // no match after an allow line: deny
    EXPECT_EQ(check(two), 0);

    aclDestroyAccessList(&list);
    lines({"deny one", "allow ten", "deny ten"});
    EXPECT_EQ(fast(one), 0);
    EXPECT_EQ(fast(two), 1);
    EXPECT_EQ(fast(other), 1);
    bool atOnce = false;
    EXPECT_EQ(check(two, nullptr, &atOnce), 1);
    EXPECT_TRUE(atOnce) << "nothing to look up: the answer comes before aclCheckAsync returns";

    // Every element of a line must match, a negated one by not matching.
    aclDestroyAccessList(&list);
    lines({"allow ten !one"});
    EXPECT_EQ(fast(one), 0);
    EXPECT_EQ(fast(two), 1);
}

// The answer names the element that decided it: the last one tested, on
// the line that matched or, when none did, on the last line.
TEST_F(AclCheckTest, TheAnswerNamesTheElementThatDecidedIt)
{
    define("ten src 10.0.0.0/8");
    define("one src 10.0.0.1");
    struct Case {
        std::vector<const char *> lines;
        const char *client;
        int answer;
        const char *matched;
    } cases[] = {
        {{}, "10.0.0.1", 1, "(null)"},
        {{"deny one", "allow ten", "deny ten"}, "10.0.0.1", 0, "one"},
        {{"deny one", "allow ten", "deny ten"}, "10.0.0.2", 1, "ten"},
        {{"deny one", "allow ten", "deny ten"}, "192.0.2.1", 1, "ten"},
        {{"allow ten !one"}, "10.0.0.1", 0, "one"},
    };
    for (const Case &c : cases) {
        aclDestroyAccessList(&list);
        lines(c.lines);
        request_t *r = request("http://a.test/", c.client);
        const char *matched = "(not set)";
        EXPECT_EQ(fast(r, nullptr, &matched), c.answer) << c.client << " " << c.matched;
        EXPECT_STREQ(matched ? matched : "(null)", c.matched) << c.client;
        Answer *a = start(r);
        ASSERT_EQ(a->calls, 1) << "nothing to look up";
        EXPECT_EQ(a->answer, c.answer) << c.client << " " << c.matched;
        EXPECT_EQ(a->matched, c.matched) << c.client;
    }
}

TEST_F(AclCheckTest, AListSaidToAllowAllAllowsEveryClient)
{
    define("every src 0.0.0.0/0");
    define("all2 src all");
    define("ten src 10.0.0.0/8");
    define("wide src 10.0.0.0/8 0.0.0.0/0");
    const struct {
        std::vector<const char *> lines;
        int allowsAll;
    } cases[] = {
        {{}, 1},
        {{"allow every"}, 1},
        {{"allow all2 every"}, 1},
        {{"allow every", "deny ten"}, 1},
        {{"deny every"}, 0},
        {{"allow !every"}, 0},
        {{"allow ten"}, 0},
        {{"allow every ten"}, 0},
        {{"deny ten", "allow every"}, 0},
        {{"allow wide"}, 1}, // the wider entry is the one kept
    };
    const char *clients[] = {"10.0.0.1", "192.0.2.1", "0.0.0.0", "255.255.255.255"};
    for (const auto &c : cases) {
        aclDestroyAccessList(&list);
        lines(c.lines);
        const std::string name = c.lines.empty() ? "(no rule)" : c.lines[0];
        EXPECT_EQ(aclAccessAllowsAll(list), c.allowsAll) << name;
        if (!c.allowsAll)
            continue;
        for (const char *client : clients)
            EXPECT_EQ(fast(request("http://a.test/", client)), 1) << name << " " << client;
    }
}

// An external element that cannot be asked is undecided: the check denies
// there, whatever the line's verdict and the element's sense, so neither
// "allow !ext" nor "deny !ext" lets anything through while the type's
// programs cannot answer.
TEST_F(AclCheckTest, AnExternalElementThatCannotBeAskedDeniesInEitherSense)
{
    configApplyDefaultLine("external_acl_type checker %SRC /bin/true");
    define("ext external checker");
    define("all src 0/0");
    for (const char *line : {"allow !ext", "allow ext", "deny !ext", "deny ext"}) {
        SCOPED_TRACE(line);
        aclDestroyAccessList(&list);
        lines({line, "allow all"});
        request_t *r = request("http://a.test/");
        EXPECT_EQ(fast(r), 0);
        EXPECT_EQ(check(r), 0);
    }
}

// Each list, read from its directive's lines, with an external element
// whose programs do not run in the four forms, each followed by the
// opposite catch-all: the check cannot decide, and answers what keeps the
// list's rule in force, whatever the form. The lists that never wait say
// so where the element is read.
struct UndecidedCase {
    const char *setup;     // lines the list needs first, "" for none
    const char *directive; // what each line of the list starts with
    acl_access *(*list)(void);
    int answer;
    bool waits;
};

// clang-format off
const UndecidedCase UndecidedCases[] = {
    {"", "http_access", [] { return Config.http_access; }, ACCESS_DENIED, true},
    {"", "http_reply_access", [] { return Config.http_reply_access; }, ACCESS_DENIED, false},
    {"", "icp_access", [] { return Config.icp_access; }, ACCESS_DENIED, false},
    {"", "miss_access", [] { return Config.miss_access; }, ACCESS_DENIED, false},
    {"cache_peer 127.0.0.1 parent 3129 0 no-query", "cache_peer_access 127.0.0.1",
     [] { return Config.cache_peer->access; }, ACCESS_DENIED, false},
    {"", "snmp_access", [] { return Config.snmp_access; }, ACCESS_DENIED, false},
    {"", "no_cache", [] { return Config.no_cache; }, ACCESS_DENIED, true},
    {"", "redirector_access", [] { return Config.redirector_access; }, ACCESS_ALLOWED, true},
    {"", "never_direct", [] { return Config.never_direct; }, ACCESS_ALLOWED, true},
    {"delay_pools 1\ndelay_class 1 1", "delay_access 1", [] { return Config.Delay.access[0]; }, ACCESS_ALLOWED, false},
    {"", "always_direct", [] { return Config.always_direct; }, ACCESS_DENIED, true},
    {"", "ident_lookup_access", [] { return Config.ident_lookup_access; }, ACCESS_DENIED, false},
    {"", "broken_posts", [] { return Config.broken_posts; }, ACCESS_DENIED, false},
    {"", "header_access User-Agent", [] { return Config.header_mangle[HDR_USER_AGENT].access_list; },
     ACCESS_DENIED, false},
    {"", "reply_body_max_size 1000", [] { return Config.reply_body_max_size->access_list; }, ACCESS_DENIED, false},
};
// clang-format on

TEST_F(AclCheckTest, ACheckThatCannotDecideTakesItsListsAnswerInEveryForm)
{
    configFilePath = "/etc/quarn/quarn.conf";
    const struct {
        const char *line;
        const char *catchAll;
    } forms[] = {{"allow ext", "deny all"},
                 {"allow !ext", "deny all"},
                 {"deny ext", "allow all"},
                 {"deny !ext", "allow all"}};
    for (const UndecidedCase &c : UndecidedCases) {
        for (const auto &form : forms) {
            SCOPED_TRACE(std::string(c.directive) + " " + form.line);
            configRelease();
            configLineNumber = 0;
            for (const char *line :
                 {"external_acl_type checker %SRC /bin/true", "acl ext external checker", "acl all src 0/0"})
                configApplyDefaultLine(line);
            std::stringstream setup(c.setup);
            for (std::string line; std::getline(setup, line);)
                configApplyDefaultLine(line.c_str());
            LogCapture log(28, 1);
            configApplyDefaultLine((std::string(c.directive) + " " + form.line).c_str());
            const std::string warning = log.text();
            configApplyDefaultLine((std::string(c.directive) + " " + form.catchAll).c_str());
            const acl_access *list = c.list();
            ASSERT_NE(list, nullptr);
            request_t *r = request("http://a.test/");
            aclCheck_t *ch = aclChecklistNew(list, r, nullptr);
            const char *matched = nullptr;
            EXPECT_EQ(aclCheckFast(list, ch, &matched), c.answer);
            aclChecklistFree(ch);
            EXPECT_STREQ(matched, "ext");
            if (c.waits) {
                Answer *a = start(r, nullptr, nullptr, list);
                ASSERT_EQ(a->calls, 1) << "no program can be asked: decided at once";
                EXPECT_EQ(a->answer, c.answer);
                EXPECT_EQ(warning, "");
            } else {
                const std::string name = std::string(c.directive).substr(0, std::string(c.directive).find(' '));
                EXPECT_NE(warning.find("WARNING: /etc/quarn/quarn.conf line " + std::to_string(configLineNumber - 1) +
                                       ": 'ext' (external) in " + name + ": this list never waits for a lookup"),
                          std::string::npos)
                    << warning;
                EXPECT_NE(warning.find(c.answer ? "otherwise the check cannot decide and allows ("
                                                : "otherwise the check cannot decide and denies ("),
                          std::string::npos)
                    << warning;
            }
        }
    }
    configRelease();
}

// Elements other than external ones that cannot decide where they are:
// an ident name not known to a check that does not wait (no longer read as
// "no such user", which "!users" took for a yes), and missing credentials
// in a list whose caller cannot challenge the client (no longer answered
// "credentials required", which those callers took for a yes or a no).
TEST_F(AclCheckTest, IdentAndCredentialsThatCannotBeHadTakeTheListsAnswer)
{
    configFilePath = "/etc/quarn/quarn.conf";
    struct Case {
        std::vector<const char *> lines;
        acl_access *(*list)(void);
        int fastAnswer;  // -1: not checked so
        int asyncAnswer; // -1: not checked so
        const char *warns;
    };
    // clang-format off
    const Case cases[] = {
        {{"miss_access allow !idents", "miss_access deny all"}, [] { return Config.miss_access; }, ACCESS_DENIED, -1,
         "'idents' (ident) in miss_access"},
        {{"miss_access deny users", "miss_access allow all"}, [] { return Config.miss_access; }, ACCESS_DENIED, -1,
         "'users' (proxy_auth) in miss_access"},
        {{"delay_pools 1", "delay_class 1 1", "delay_access 1 deny idents", "delay_access 1 allow all"},
         [] { return Config.Delay.access[0]; }, ACCESS_ALLOWED, -1, "'idents' (ident) in delay_access"},
        {{"redirector_access deny users", "redirector_access allow all"}, [] { return Config.redirector_access; }, -1,
         ACCESS_ALLOWED, nullptr},
        {{"always_direct allow users"}, [] { return Config.always_direct; }, -1, ACCESS_DENIED, nullptr},
        {{"http_access allow users", "http_access deny all"}, [] { return Config.http_access; }, -1,
         ACCESS_REQ_PROXY_AUTH, nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        configRelease();
        for (const char *line : {"auth_param basic program /bin/true", "acl users proxy_auth REQUIRED",
                                 "acl idents ident REQUIRED", "acl all src 0/0"})
            configApplyDefaultLine(line);
        LogCapture log(28, 1);
        for (const char *line : c.lines)
            configApplyDefaultLine(line);
        if (c.warns) {
            EXPECT_NE(log.text().find(c.warns), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
        }
        const acl_access *list = c.list();
        request_t *r = request("http://a.test/");
        if (c.fastAnswer >= 0) {
            aclCheck_t *ch = aclChecklistNew(list, r, nullptr);
            EXPECT_EQ(aclCheckFast(list, ch), c.fastAnswer);
            aclChecklistFree(ch);
        }
        if (c.asyncAnswer >= 0) {
            EXPECT_EQ(check(r, connection("10.0.0.1"), nullptr, list), c.asyncAnswer);
        }
    }
    configRelease();
}

TEST_F(AclCheckTest, AMatchingPatternOrPortMovesBehindTheFirst)
{
    define("r url_regex first second third fourth");
    define("p port 1 2 3 4");
    request_t *r = request("http://a.test:4/third");
    aclCheck_t *checklist = aclChecklistNew(nullptr, r, nullptr);
    EXPECT_EQ(aclMatchAcl(aclLookupByName("r"), checklist), 1);
    EXPECT_EQ(aclMatchAcl(aclLookupByName("p"), checklist), 1);
    aclChecklistFree(checklist);
    EXPECT_EQ(reportText([](Packer *p) { aclDumpAcls(p, "acl", Config.acl); }),
              "acl r url_regex first\nacl r url_regex third\nacl r url_regex second\nacl r url_regex fourth\n"
              "acl p port 1\nacl p port 4\nacl p port 2\nacl p port 3\n");
}

// ---- checks that wait for names ------------------------------------------------------

// dnsmasq with the names of these tests; every other reverse name is
// unknown (a name error), never asked of a server off the machine. The
// caches keep what a test resolved: a test that must see a lookup uses a
// name of its own.
struct AclNames : dnstest::Dnsmasq {
    AclNames()
        : dnstest::Dnsmasq(addr(4),
                           {"--host-record=www.acl.test,10.9.0.1", "--host-record=away.test,10.8.0.1",
                            "--host-record=fresh1.acl.test,10.9.0.2", "--host-record=fresh2.acl.test,10.9.0.3",
                            "--host-record=negated.acl.test,10.9.0.4", "--host-record=away2.test,10.8.0.2",
                            "--host-record=near.acl.test,10.9.0.5", "--host-record=far.test,10.8.0.3",
                            "--host-record=moved1.acl.test,10.9.0.6", "--host-record=moved2.acl.test,10.9.0.7",
                            "--host-record=moved3.acl.test,10.9.0.8", "--ptr-record=1.0.9.10.in-addr.arpa,www.acl.test",
                            "--ptr-record=4.3.2.10.in-addr.arpa,client.acl.test", "--local=/in-addr.arpa/"})
    {
        dnstest::restartClient({addr(4)});
    }
};

TEST_F(AclCheckTest, DstWaitsForTheAddressAndTheFirstRequestIsNotDenied)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("net dst 10.9.0.0/16");
    lines({"allow net"});
    bool atOnce = true;
    EXPECT_EQ(check(request("http://www.acl.test/"), nullptr, &atOnce), 1);
    EXPECT_FALSE(atOnce) << "the check waits for the lookup";
    // Now from the cache, at once.
    EXPECT_EQ(check(request("http://www.acl.test/"), nullptr, &atOnce), 1);
    EXPECT_TRUE(atOnce);
    EXPECT_EQ(check(request("http://away.test/")), 0);
    // A name that does not resolve does not match once its lookup failed.
    EXPECT_EQ(check(request("http://nowhere.test/")), 0);
    // A fast check never waits: it only starts the lookup for the cache.
    EXPECT_EQ(fast(request("http://later.test/")), 0);
}

TEST_F(AclCheckTest, ANegatedDstLooksTheAddressUpEvenThoughTheLineMatchedWithoutIt)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("net dst 10.9.0.0/16");
    define("all src 0/0");
    lines({"deny !net", "allow all"});
    EXPECT_EQ(check(request("http://negated.acl.test/")), 1);
    EXPECT_EQ(check(request("http://away2.test/")), 0);
}

TEST_F(AclCheckTest, DstdomainLooksUpTheNameOfANumericHostOnly)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("site dstdomain .acl.test");
    define("re dstdom_regex ^www\\.acl\\.");
    lines({"allow site"});
    bool atOnce = true;
    EXPECT_EQ(check(request("http://10.9.0.1/"), nullptr, &atOnce), 1);
    EXPECT_FALSE(atOnce);
    EXPECT_EQ(check(request("http://10.8.0.1/")), 0); // no reverse name
    EXPECT_EQ(check(request("http://other.test/"), nullptr, &atOnce), 0);
    EXPECT_TRUE(atOnce) << "a name not in the list is not looked up";
    EXPECT_EQ(names.queriesFor("other.test"), 0);
    aclDestroyAccessList(&list);
    lines({"allow re"});
    EXPECT_EQ(check(request("http://10.9.0.1/"), nullptr, &atOnce), 1);
}

TEST_F(AclCheckTest, SrcdomainWaitsForTheClientNameAndNoneStandsForNoName)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("clients srcdomain client.acl.test");
    define("nameless srcdomain none");
    lines({"allow clients"});
    bool atOnce = true;
    EXPECT_EQ(check(request("http://a.test/", "10.2.3.4"), nullptr, &atOnce), 1);
    EXPECT_FALSE(atOnce);
    EXPECT_EQ(check(request("http://a.test/", "10.2.3.5")), 0);
    aclDestroyAccessList(&list);
    lines({"allow nameless"});
    EXPECT_EQ(check(request("http://a.test/", "10.2.3.6")), 1);
    EXPECT_EQ(check(request("http://a.test/", "10.2.3.4")), 0);
}

// A reconfigure frees the list while the check waits for an address. A
// check that follows the list's slot is decided by the list the slot holds
// then, with the address the lookup brought; one that does not is denied.
TEST_F(AclCheckTest, AListFreedWhileALookupRunsIsDecidedByTheNewOneWhenFollowed)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("net dst 10.9.0.0/16");
    define("all src 0/0");
    struct Case {
        const char *host;
        bool followed;
        std::vector<const char *> after; // the new list
        int answer;
        const char *matched;
    };
    const Case cases[] = {
        // No element decided: the one it tested before is gone, and its
        // deny_info page must not be taken.
        {"fresh1.acl.test", false, {"allow net"}, 0, "(null)"},
        {"moved1.acl.test", true, {"allow net"}, 1, "net"},
        {"moved2.acl.test", true, {"deny net", "allow all"}, 0, "net"},
        {"moved3.acl.test", true, {}, 0, "(null)"}, // nothing to follow
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        lines({"allow net"});
        answers.emplace_back(new Answer);
        Answer *a = answers.back().get();
        aclCheck_t *ch = aclChecklistNew(list, request((std::string("http://") + c.host + "/").c_str()), nullptr);
        if (c.followed)
            aclChecklistFollow(ch, &list);
        aclCheckAsync(ch, noteAnswer, cb(a));
        ASSERT_EQ(a->calls, 0);
        aclDestroyAccessList(&list); // a reconfigure
        lines(c.after);
        ASSERT_TRUE(dnstest::runUntil([&] { return a->calls > 0; }, 10));
        EXPECT_EQ(a->calls, 1);
        EXPECT_EQ(a->answer, c.answer);
        EXPECT_EQ(a->matched, c.matched);
        aclDestroyAccessList(&list);
    }
}

// Checks that wait for lookups, answered in whatever order those end, with
// another answered at once in between: each caller is told the element of
// its own check, whose deny_info page its denial shows.
TEST_F(AclCheckTest, InterleavedChecksEachAnswerWithTheirOwnElement)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("near dst 10.9.0.0/16");
    define("far dst 10.8.0.0/16");
    define("all src 0/0");
    acl_access *nearList = nullptr, *farList = nullptr, *allList = nullptr;
    lines({"deny near", "allow all"}, &nearList);
    lines({"deny far", "allow all"}, &farList);
    lines({"allow all"}, &allList);
    Answer *nearAnswer = start(request("http://near.acl.test/"), nullptr, nullptr, nearList);
    Answer *farAnswer = start(request("http://far.test/"), nullptr, nullptr, farList);
    Answer *allAnswer = start(request("http://a.test/"), nullptr, nullptr, allList);
    EXPECT_EQ(nearAnswer->calls, 0);
    EXPECT_EQ(farAnswer->calls, 0);
    ASSERT_TRUE(dnstest::runUntil([&] { return nearAnswer->calls > 0 && farAnswer->calls > 0; }, 10));
    EXPECT_EQ(nearAnswer->answer, 0);
    EXPECT_EQ(nearAnswer->matched, "near");
    EXPECT_EQ(farAnswer->answer, 0);
    EXPECT_EQ(farAnswer->matched, "far");
    EXPECT_EQ(allAnswer->answer, 1);
    EXPECT_EQ(allAnswer->matched, "all");
    aclDestroyAccessList(&nearList);
    aclDestroyAccessList(&farList);
    aclDestroyAccessList(&allList);
}

TEST_F(AclCheckTest, NoCallbackOnceTheCallersDataIsGone)
{
    AclNames names;
    ASSERT_TRUE(names.ready);
    define("net dst 10.9.0.0/16");
    lines({"allow net"});
    Answer answer;
    generic_cbdata *data = commtest::cbFor(&answer);
    aclCheck_t *c = aclChecklistNew(list, request("http://fresh2.acl.test/"), nullptr);
    // Our own locks keep both records readable after the check lets go of
    // them. A count of all callback data would also count the lookups other
    // tests left behind, which end whenever their resend falls due.
    cbdataLock(c);
    cbdataLock(data);
    aclCheckAsync(c, noteAnswer, data);
    cbdataFree(data);
    // The check runs to its end and frees itself without calling back.
    EXPECT_TRUE(dnstest::runUntil([&] { return !cbdataValid(c); }, 10));
    EXPECT_EQ(answer.calls, 0);
    EXPECT_EQ(cbdataLocked(data), 1) << "the check still holds the caller's data";
    cbdataUnlock(c);
    cbdataUnlock(data);
}

TEST_F(AclCheckTest, IdentIsLookedUpOverTheClientConnection)
{
    define("users ident REQUIRED");
    define("all src 0/0");
    lines({"allow users", "allow all"});
    request_t *r = request("http://a.test/");
    // No ident server answers: the user is "-", which no list matches, and
    // the connection keeps it.
    ConnStateData *conn = connection("10.0.0.1");
    EXPECT_EQ(check(r, conn), 1);
    EXPECT_STREQ(conn->rfc931, "-");
    // Without the connection the lookup cannot start: deny.
    LogCapture log(28, 1);
    EXPECT_EQ(check(r), 0);
    EXPECT_NE(log.text().find("aclCheck: Can't start ident lookup. No client connection\n"), std::string::npos);
}

TEST_F(AclCheckTest, ProxyAuthWithoutCredentialsAsksForThemInAnAsynchronousCheck)
{
    configApplyDefaultLine("auth_param basic program /bin/true");
    define("users proxy_auth REQUIRED");
    define("all src 0/0");
    lines({"allow users", "deny all"});
    request_t *r = request("http://a.test/");
    EXPECT_EQ(check(r, connection("10.0.0.1")), ACCESS_REQ_PROXY_AUTH);
    EXPECT_EQ(fast(r), 0);
    // Accelerated requests are not for proxy authentication: the element
    // stays undecided, and the check denies even where a later line would
    // allow, naming no element: the client could not answer a challenge.
    r->flags |= REQ_ACCELERATED;
    aclDestroyAccessList(&list);
    lines({"deny !users", "allow all"});
    Answer *a = start(r);
    ASSERT_TRUE(dnstest::runUntil([&] { return a->calls > 0; }, 10));
    EXPECT_EQ(a->answer, ACCESS_DENIED);
    EXPECT_EQ(a->matched, "(null)");
}

TEST_F(AclCheckTest, TheSampleConfigurationServesOnlyLocalNetworksAndTunnelsOnlyToHttps)
{
    // Read as when a signal other than reconfigure is sent: the data files
    // the sample names (under the checkout's var/) only warn when missing.
    std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/etc/quarn.conf");
    std::stringstream sample;
    sample << in.rdbuf();
    std::string text = sample.str();
    for (size_t at; (at = text.find("@TOP@")) != std::string::npos;)
        text.replace(at, strlen("@TOP@"), scratchDir());
    opt_send_signal = SIGUSR1;
    ASSERT_EQ(parseConfigFile(writeFile("sample.conf", text).c_str()), 0);

    struct Case {
        const char *client;
        const char *url;
        int method;
        int expected;
    } cases[] = {
        {"127.0.0.1", "http://a.test/", METHOD_GET, 1},
        {"10.1.2.3", "http://a.test/", METHOD_GET, 1},
        {"172.31.255.1", "http://a.test/", METHOD_GET, 1},
        {"192.168.7.7", "http://a.test/", METHOD_GET, 1},
        {"172.32.0.1", "http://a.test/", METHOD_GET, 0},
        {"192.0.2.1", "http://a.test/", METHOD_GET, 0},
        {"8.8.8.8", "http://a.test/", METHOD_GET, 0},
        {"10.1.2.3", "a.test:443", METHOD_CONNECT, 1},
        {"10.1.2.3", "a.test:25", METHOD_CONNECT, 0},
        {"127.0.0.1", "a.test:8443", METHOD_CONNECT, 0},
        {"127.0.0.1", "cache_object://localhost/info", METHOD_GET, 1},
        {"10.1.2.3", "cache_object://localhost/info", METHOD_GET, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client) + " " + c.url);
        list = Config.http_access;
        EXPECT_EQ(fast(request(c.url, c.client, "", c.method)), c.expected);
        list = nullptr;
    }
    configRelease();
}

} // namespace
