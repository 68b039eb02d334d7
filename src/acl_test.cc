// Access control: element lines as the configuration reader hands them over,
// their dump and its round trip through the reader, the warnings of lines
// that are kept, and the checks over a test request.
#include "acl.h"

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "mem.h"
#include "url.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each test starts from the same globals and ends with the configuration released, so elements
// kept in Config.acl by one test cannot merge with the same names in the next. Tests feed lines in
// through apply() or parseText() and compare the dump or the log text.
class AclTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test; the tables set up here are shared by the whole
    // suite and are not rebuilt between tests.
    static void SetUpTestSuite()
    {
        memTypesInit();
        httpHeaderInitialize();
        urlInitialize();
    }
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // These are process-wide globals, so a value left by an earlier test would otherwise still
        // be there.
        reconfiguring = 0;
        opt_send_signal = -1;
        configFileName = "quarn.conf";
        configLineNumber = 0;
    }
    // Runs after a failed ASSERT too, so a test that stops half-way still leaves no configuration
    // behind.
    void TearDown() override { configRelease(); }

    // One line applied as the reader applies it.
    static void apply(const std::string &line) { configApplyDefaultLine(line.c_str()); }

    // Dumps just the list in Config.acl. After apply() it holds nothing but the test's own
    // elements, while parseText() also adds the default "all". An empty list gives an empty
    // string.
    static std::string aclLines()
    {
        return reportText([](Packer *p) { aclDumpAcls(p, "acl", Config.acl); });
    }
};

// Lines in, "acl" lines of the dump out; the dump then reads back to the
// same dump.
struct DumpCase {
    // May hold several lines separated by newlines; the test adds the last newline itself.
    const char *in;
    // Leaves out the "acl all" line, which the test appends to each expectation.
    const char *out;
};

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

// Checks two things per case: the element's dump has the expected text, and reading the whole dump
// back gives the same dump again. The second catches a dump that looks right but loses a flag, a
// range or an order when it is parsed.
TEST_F(AclTest, EveryTypeDumpsInFileSyntaxAndReadsBackToTheSameDump)
{
    for (const DumpCase &c : DumpCases) {
        SCOPED_TRACE(c.in);
        // An ASSERT, since after a failed parse the dumps below would compare nothing useful.
        ASSERT_EQ(parseText(std::string(c.in) + "\n"), 0);
        std::string first = dumpAll();
        std::string mine = dumpLinesOf(first, "acl");
        // The defaults add "all" after the file's own elements.
        EXPECT_EQ(mine, std::string(c.out) + "acl all src 0.0.0.0/0.0.0.0\n");
        // The entire dump is read back, not just its "acl" lines: elements such as proxy_auth and
        // external come with auth_param and external_acl_type lines of their own.
        ASSERT_EQ(parseConfigFile(writeFile("dump.conf", first).c_str()), 0);
        EXPECT_EQ(dumpAll(), first);
    }
}

// Covers the lists that refer to elements by name. Reading them back works only if every named
// element is defined earlier in the dump than the line that uses it.
TEST_F(AclTest, AccessLinesAndDenyInfoDumpAndReadBack)
{
    // "ALLOW" in capitals is accepted, and the dump writes the action as "Allow" or "Deny", so the
    // second parse also shows that those spellings are read.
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
    // These look at the list built from the dump, not from the first text. The first line is a
    // deny (allow 0) whose entries are CONNECT with op 1 and !Safe_ports with op 0, so op 0 marks
    // a negated name; the second line is the allow.
    EXPECT_EQ(Config.http_access->allow, 0);
    EXPECT_EQ(Config.http_access->list->op, 1);
    EXPECT_EQ(Config.http_access->list->next->op, 0);
    EXPECT_EQ(Config.http_access->next->allow, 1);
}

TEST_F(AclTest, OverlappingEntriesKeepTheWiderOneWithWarnings)
{
    struct Case {
        const char *line;
        const char *kept;     // the element's dump
        const char *warning;  // the first of the three warnings, empty for none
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Must exist before the line is applied, since the warnings are logged while it is parsed.
        LogCapture log(28, 1);
        apply(c.line);
        EXPECT_EQ(aclLines(), c.kept);
        std::string text = log.text();
        // Only the first warning is compared with its values; the other two are recognised by
        // their fixed wording. An empty expectation demands that no warning at all was logged.
        if (*c.warning) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
            EXPECT_NE(text.find("WARNING: because of this '"), std::string::npos) << text;
            EXPECT_NE(text.find("' from the ACL named '"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
        }
        // The cases reuse the names "a" and "d", and a further line for a known name adds to its
        // element. Without this, one case's entries would show up in, or overlap with, the next
        // one's.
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
        {"acl a src no.such.host.invalid 10.0.0.5", "acl a src 10.0.0.5\n",
         "aclParseIpData: Bad host/IP: 'no.such.host.invalid'\n"},
        {"acl a src name/24 10.0.0.5", "acl a src 10.0.0.5\n",
         "aclParseIpData: Ignoring invalid IP acl entry: unknown first address 'name'\n"},
        {"acl e dstdomain", "", "aclParseAclLine: WARNING: empty ACL: acl e dstdomain\n"},
        {"acl h req_header Accept", "", "aclParseHeader: No pattern defined 'Accept'\n"},
        {"acl x max_user_ip 2\nacl x max_user_ip 5", "acl x max_user_ip 2\n",
         "Attempting to alter already set User max IP acl\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(28, 1);
        // apply() takes a single line, and the max_user_ip case needs two applied in turn under
        // one log capture.
        std::istringstream in(c.line);
        std::string line;
        while (std::getline(in, line))
            apply(line);
        EXPECT_EQ(aclLines(), c.kept);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        aclDestroyAcls(&Config.acl);
    }
}

// Unlike a bad element value, a fault in an access or deny_info line drops the whole line, with
// one message that says what was missing or unexpected.
TEST_F(AclTest, MalformedAccessAndDenyInfoLinesAreSkipped)
{
    // Defines the name used by the "permit" case, so that the action word is the only thing wrong
    // with that line.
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
    // Checked once after all the cases: a list head that is still null proves that none of them
    // linked in a partly built entry.
    EXPECT_EQ(Config.http_access, nullptr);
    EXPECT_EQ(Config.deny_info, nullptr);
}

// One configuration serves several questions: lookup by name, the deny_info page for a name,
// whether an element needs a login, and whether an access list mentions PURGE.
TEST_F(AclTest, NamesLookupsAndQuestionsAboutTheLists)
{
    apply("acl All src 0/0");
    apply("acl purge method PURGE GET");
    apply("acl get method GET");
    apply("auth_param basic program /bin/true");
    apply("acl users proxy_auth fred -i");
    apply("acl names proxy_auth_regex ^f");
    // The two external types differ only in their format, %SRC against %LOGIN, which is what
    // decides the answers for ext_plain and ext_login below.
    apply("external_acl_type plain %SRC /bin/true");
    apply("external_acl_type login %LOGIN /bin/true");
    apply("acl ext_plain external plain");
    apply("acl ext_login external login");
    // 43 characters long, so it is stored under a shorter name than the one written here.
    apply("acl a_very_long_name_that_goes_beyond_the_limit src 10.0.0.1");
    // Written "all" although the element is called "All". The line is still accepted, as element
    // lookup ignores case, and the page list keeps the spelling of the line.
    apply("deny_info ERR_ONE all");
    apply("deny_info ERR_TWO All get");

    EXPECT_EQ(aclLookupByName("all"), aclLookupByName("ALL"));
    EXPECT_NE(aclLookupByName("all"), nullptr);
    EXPECT_EQ(aclLookupByName("none"), nullptr);
    // Names are cut to 31 characters.
    EXPECT_NE(aclLookupByName("a_very_long_name_that_goes_beyo"), nullptr);

    // deny_info names compare exactly; the first line naming one wins.
    int one = aclDenyInfoPageFor(Config.deny_info, "all");
    // "All" skips the first line, whose name is "all", and finds the second, so the two page ids
    // must differ. "get" shares the second line's page, while "GET", in another case, gets 0, the
    // answer for no page.
    int two = aclDenyInfoPageFor(Config.deny_info, "All");
    EXPECT_NE(one, 0);
    EXPECT_NE(two, 0);
    EXPECT_NE(one, two);
    EXPECT_EQ(aclDenyInfoPageFor(Config.deny_info, "get"), two);
    EXPECT_EQ(aclDenyInfoPageFor(Config.deny_info, "GET"), 0);
    EXPECT_EQ(aclDenyInfoPageFor(Config.deny_info, nullptr), 0);

    // Both proxy_auth types need a login, and an external element does when its type's format has
    // %LOGIN. An unknown or null name counts as needing none.
    EXPECT_EQ(aclNameRequiresAuth("users"), 1);
    EXPECT_EQ(aclNameRequiresAuth("names"), 1);
    EXPECT_EQ(aclNameRequiresAuth("ext_login"), 1);
    EXPECT_EQ(aclNameRequiresAuth("ext_plain"), 0);
    EXPECT_EQ(aclNameRequiresAuth("purge"), 0);
    EXPECT_EQ(aclNameRequiresAuth("nothing"), 0);
    EXPECT_EQ(aclNameRequiresAuth(nullptr), 0);

    // The user name "-i" after the first word is a name, not the flag.
    wordlist *w = aclDumpGeneric(aclLookupByName("users"));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->key, "-i");
    ASSERT_NE(w->next, nullptr);
    EXPECT_STREQ(w->next->key, "fred");
    wordlistFreeAll(&w);

    // A list of the test's own, outside Config, starting from null: an empty list has no PURGE.
    acl_access *list = nullptr;
    EXPECT_EQ(aclAccessHasPurgeMethod(list), 0);
    char line1[] = "allow get";
    // aclParseAccessLine takes its words from the line last handed to configTokenReset, so each
    // call needs a reset first. The text starts at the action, without a directive name.
    configTokenReset(line1);
    aclParseAccessLine(&list);
    EXPECT_EQ(aclAccessHasPurgeMethod(list), 0);
    // The negation makes no difference to the answer: it is enough that the list names a method
    // element holding PURGE, even one that also holds GET.
    char line2[] = "deny !purge";
    configTokenReset(line2);
    aclParseAccessLine(&list);
    EXPECT_EQ(aclAccessHasPurgeMethod(list), 1);
    // TearDown releases the configuration, which does not include this list, so it is freed here.
    aclDestroyAccessList(&list);
}

// A quoted value names a file with one value per line. Comments, whether on their own line or
// after a value, and blank lines yield no values, and what follows the closing quote is still read
// from the configuration line.
TEST_F(AclTest, ValuesFromAFileNamedInQuotes)
{
    std::string path = writeFile("domains", "# blocked\n.bad.test\nworse.test  # trailing\n\n");
    apply("acl d dstdomain \"" + path + "\" other.test");
    // In the tree's order: names compare from their last label on.
    EXPECT_EQ(aclLines(), "acl d dstdomain .bad.test\nacl d dstdomain worse.test\nacl d dstdomain other.test\n");
}

} // namespace
