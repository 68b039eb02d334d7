// The configuration reader through files, as the server reads them: units,
// Bungled lines, unknown directives, line ends, the dump of every value
// type and structured directive and its round trip, post-parse checks and
// what a reconfigure keeps.
#include "cache_cf.h"
#include "HttpHeaderTools.h"

#include "CacheDir.h"
#include "MemBuf.h"
#include "Packer.h"
#include "cachemgr_registry.h"
#include "config_testlib.h"
#include "cf_hooks.h"
#include "debug.h"
#include "errorpage.h"
#include "hook_override.h"
#include "hostent_testlib.h"
#include "log_capture_testlib.h"
#include "globals.h"
#include "peer.h"
#include "HttpHdrRange.h"
#include "HttpReply.h"
#include "store.h"
#include "url.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <pwd.h>
#include <regex>
#include <unistd.h>

#if defined(QUARN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

// Values may name hosts: this test knows "localhost", numbers and one name
// of its own, and sends no name query anywhere.
struct hostent *gethostbyname(const char *name)
{
    static const TestHost names[] = {{"net-zero.test", 0x0a000000}}; // 10.0.0.0: a host, not a network
    return testGetHostByName(name, names, 1);
}

namespace {

// What stopped a read: a Bungled line (shutting_down is set first, so the
// process ends with status 1) or another failed check (a core dump, when
// the process is a server).
enum class FatalEnd { Bungled, Check };

struct ReadStopped {};

struct StoppedRead {
    std::string message; // empty when the read went to its end
    FatalEnd end;
};

static StoppedRead lastStop;

[[noreturn]] static void takeFatalBack(const char *message)
{
    lastStop = {message, shutting_down ? FatalEnd::Bungled : FatalEnd::Check};
    throw ReadStopped{};
}

// Reads text as parseText does (or the file path names), but takes a fatal
// error back out of the reader rather than ending the process, so that a
// whole table of refused texts is read in this one process; the end itself
// is tested in a child once (FatalErrorsEndTheProcess). What a read cut
// short leaves half built is no leak of a server, which ends there: it is
// not watched.
static StoppedRead stoppedRead(const std::string &text, const char *path = nullptr)
{
    static CfCoreHooks hooks;
    hooks = *cfCore;
    hooks.fatal = takeFatalBack;
    HookOverride<const CfCoreHooks *> core(cfCore, &hooks);
    lastStop = {};
#if defined(QUARN_ASAN)
    __lsan_disable();
#endif
    try {
        if (path)
            parseConfigFile(path);
        else
            parseText(text);
    } catch (ReadStopped &) {
    }
#if defined(QUARN_ASAN)
    __lsan_enable();
#endif
    shutting_down = 0;
    return lastStop;
}

// Whether the read of text stops with a message matching re (the whole
// message as the process writes it, "FATAL: " first) and ends as said.
static ::testing::AssertionResult readStops(const std::string &text, FatalEnd end, const std::string &re)
{
    const StoppedRead got = stoppedRead(text);
    if (got.message.empty())
        return ::testing::AssertionFailure() << "the read went to its end";
    const std::string shown = "FATAL: " + got.message;
    // POSIX's dialect, as the death tests' own: '.' matches a newline too.
    if (!std::regex_search(shown, std::regex(re, std::regex::extended)))
        return ::testing::AssertionFailure() << "'" << shown << "' does not match '" << re << "'";
    if (got.end != end)
        return ::testing::AssertionFailure() << "'" << shown << "' is "
                                             << (got.end == FatalEnd::Bungled ? "a Bungled line" : "no Bungled line");
    return ::testing::AssertionSuccess();
}

static std::string regexQuoted(const std::string &text)
{
    std::string re;
    for (char c : text) {
        if (strchr("\\^$.|?*+()[]{}", c))
            re += '\\';
        re += c;
    }
    return re;
}

// The start of the message that refuses line n of the file parseText
// writes, as a pattern: the file is named by its path.
static std::string bungledAt(int n)
{
    return "FATAL: Bungled " + regexQuoted(scratchDir() + "/quarn.conf") + " line " + std::to_string(n) + ": ";
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reconfiguring = 0;
        opt_send_signal = -1;
    }
    void TearDown() override
    {
        reconfiguring = 0;
        configRelease();
    }
};

TEST_F(ConfigTest, ValuesAreReadInTheirUnits)
{
    struct Case {
        const char *line;
        int64_t (*get)();
        int64_t expected;
    } cases[] = {
        {"maximum_object_size 1.5 KB", [] { return (int64_t)Config.maximum_object_size; }, 1536},
        {"cache_mem 2 MB", [] { return (int64_t)Config.cache_mem; }, 2097152},
        {"cache_mem 1 gb", [] { return (int64_t)Config.cache_mem; }, 1073741824},
        {"quick_abort_min 2 MB", [] { return (int64_t)Config.quick_abort_min; }, 2048},
        {"quick_abort_max none", [] { return (int64_t)Config.quick_abort_max; }, -1},
        {"negative_ttl 2 HOURS", [] { return (int64_t)Config.negative_ttl; }, 7200},
        {"negative_ttl 1.5 hours", [] { return (int64_t)Config.negative_ttl; }, 5400},
        {"negative_ttl 1 fortnights", [] { return (int64_t)Config.negative_ttl; }, 1209600},
        {"negative_ttl 3 weeks", [] { return (int64_t)Config.negative_ttl; }, 1814400},
        {"negative_ttl 1 month", [] { return (int64_t)Config.negative_ttl; }, 2592000},
        {"negative_ttl 1 year", [] { return (int64_t)Config.negative_ttl; }, 31557790},
        {"negative_ttl 1 decade", [] { return (int64_t)Config.negative_ttl; }, 315577900},
        {"negative_ttl 90 Seconds", [] { return (int64_t)Config.negative_ttl; }, 90},
        {"icp_port 03130", [] { return (int64_t)Config.icp_port; }, 3130}, // decimal, as every port
        {"icp_port -5", [] { return (int64_t)Config.icp_port; }, 0},
        {"udp_port 3999", [] { return (int64_t)Config.icp_port; }, 3999},
        {"log_fqdn ENABLE", [] { return (int64_t)Config.log_fqdn; }, 1},
        {"relaxed_header_parser warn", [] { return (int64_t)Config.relaxed_header_parser; }, -1},
        {"uri_whitespace Encode", [] { return (int64_t)Config.uri_whitespace; }, URI_WHITESPACE_ENCODE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parseText(std::string(c.line) + "\n"), 0);
        EXPECT_EQ(c.get(), c.expected);
    }
}

TEST_F(ConfigTest, NumberWithoutUnitWarnsAndUsesTheDefaultUnit)
{
    LogCapture log;
    parseText("cache_mem 8\n");
    EXPECT_EQ(Config.cache_mem, 8);
    EXPECT_NE(log.text().find("WARNING: No units on 'cache_mem 8', assuming 8.000000 bytes"), std::string::npos);
    LogCapture log2;
    parseText("cache_mem 0\n");
    EXPECT_EQ(Config.cache_mem, 0);
    EXPECT_EQ(log2.text().find("No units"), std::string::npos);
}

TEST_F(ConfigTest, MalformedValuesAreBungled)
{
    // clang-format off
    const char *lines[] = {
        "maximum_object_size 0.5 bytes",      // fraction of a byte
        "quick_abort_min 512 bytes",          // fraction of the KB unit
        "cache_mem 8 parsecs",                // unknown unit
        "negative_ttl 5 fortnite",            // unknown unit
        "cache_mem",                          // no value
        "ipcache_size many",                  // no number
        "ipcache_size 3000000000",            // beyond an int
        "icp_port 70000",                     // would be another port
        "log_fqdn",                           // no flag word
        "uri_whitespace squeeze",
        "udp_incoming_address no.such.host.invalid",
        "http_port 0",
        "http_port 127.0.0.1:",
        "https_port 3129 version=5",
        "https_port 3129 version=3",          // no SSLv3 in the TLS library
        "https_port 3129 colour=blue",
        "tcp_outgoing_tos 10 all",            // no 0x
        "tcp_outgoing_tos 0x10x all",         // junk after the digits
        "tcp_outgoing_tos 0x100 all",         // above 255
        "reply_body_max_size 10 KB allow all", // a unit it would ignore
        "cache_peer p1 parent 3128 3130 bogus-option",
        "cache_peer p1 parent 70000 3130",    // would be another port
        "cache_dir nosuchfs /tmp/x 100 16 256",
        "cache_dir ufs /tmp/x 100 16 256 colour=red",
        "cache_dir ufs /tmp/x 100 16 256 max-size",
        "delay_pools 1\ndelay_class 1 1\ndelay_parameters 1 8000",
    };
    // clang-format on
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        std::string text = line;
        std::string last = text.substr(text.rfind('\n') + 1);
        int n = 5 + static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        std::string expected = "FATAL: Bungled " + scratchDir() + "/quarn.conf line " + std::to_string(n) + ": " + last;
        EXPECT_TRUE(readStops(text + "\n", FatalEnd::Bungled, "^" + regexQuoted(expected)));
    }
}

// The line after the Bungled one names the refused value and why, and
// shows no more of a secret than the Bungled line does.
TEST_F(ConfigTest, BungledLinesSayWhichValueWasWrongAndWhy)
{
    const struct {
        const char *line;
        const char *why;
    } cases[] = {
        {"cache_mem eight", "\ncache_mem: 'eight' is not a number"},
        {"cache_mem", "\ncache_mem: a number is missing"},
        {"ipcache_size 3000000000", "\nipcache_size: '3000000000' is out of range"},
        {"negative_ttl 5 fortnite", "\nnegative_ttl: 'fortnite' is not a unit of time"},
        {"cache_mem 8 parsecs", "\ncache_mem: 'parsecs' is not a unit of size"},
        {"quick_abort_min 512 bytes", "\nquick_abort_min: the size is not a whole number of KB, or too large"},
        {"log_fqdn", "\nlog_fqdn: a flag word (on or off) is missing"},
        {"uri_whitespace squeeze", "\nuri_whitespace: 'squeeze' is not a valid value"},
        {"cache_peer p1 parent 3128 3130 login=joe:s3cret oops", "\ncache_peer: 'oops' is not a valid value"},
        {"cache_peer p1 parent 3128 http://joe:s3cret@p1/",
         "\ncache_peer: a value (not shown: it holds a secret) is not a port number"},
        // What the TLS library cannot give a listener is refused here, where
        // the line is named, not when a reconfigure builds the listener.
        {"https_port 3129 cert=/etc/c.pem version=2",
         "\nhttps_port: 'version=2': SSLv2 is not supported by the TLS library"},
        {"https_port 3129 version=3 cert=/etc/c.pem",
         "\nhttps_port: 'version=3': SSLv3 is not supported by the TLS library"},
        {"https_port 3129 options=NO_SSLv2:-TLS_D5_BUG,NO_SUCH_BUG", "\nhttps_port: Unknown SSL option 'NO_SUCH_BUG'"},
        {"cache_dir ufs /tmp/x 2097152 16 256", "\ncache_dir: storeUfsDirParse: invalid size value"},
        {"cache_dir ufs /tmp/x 100 0 256", "\ncache_dir: storeUfsDirParse: invalid level 1 directories value"},
        {"cache_dir ufs /tmp/x 100 16 -1", "\ncache_dir: storeUfsDirParse: invalid level 2 directories value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(readStops(std::string(c.line) + "\n", FatalEnd::Bungled, regexQuoted(c.why) + "$"));
    }
}

// One reading of a port for every line that names one: digits only, in
// range, nothing after them.
TEST(ConfigPort, APortIsDigitsInRangeWithNothingAfterThem)
{
    const struct {
        const char *text;
        int min;
        ConfigPortResult result;
        uint16_t port;
        // clang-format off
    } cases[] = {
        {"3128", 1, CONFIG_PORT_OK, 3128},          {"65535", 1, CONFIG_PORT_OK, 65535},
        {"1", 1, CONFIG_PORT_OK, 1},                {"0", 0, CONFIG_PORT_OK, 0},
        {"003128", 1, CONFIG_PORT_OK, 3128},        {"-1", 0, CONFIG_PORT_OK, 0}, // none, where 0 is off
        {"33128x", 1, CONFIG_PORT_NOT_A_NUMBER, 0}, {"3128 ", 1, CONFIG_PORT_NOT_A_NUMBER, 0},
        {"0x50", 0, CONFIG_PORT_NOT_A_NUMBER, 0},   {"+80", 1, CONFIG_PORT_NOT_A_NUMBER, 0},
        {"80.5", 1, CONFIG_PORT_NOT_A_NUMBER, 0},   {"-", 0, CONFIG_PORT_NOT_A_NUMBER, 0},
        {"http", 1, CONFIG_PORT_NOT_A_NUMBER, 0},   {"-1x", 0, CONFIG_PORT_NOT_A_NUMBER, 0},
        {"65536", 0, CONFIG_PORT_OUT_OF_RANGE, 0},  {"99999999999999999999", 0, CONFIG_PORT_OUT_OF_RANGE, 0},
        {"0", 1, CONFIG_PORT_OUT_OF_RANGE, 0},      {"-1", 1, CONFIG_PORT_OUT_OF_RANGE, 0},
        {"", 0, CONFIG_PORT_MISSING, 0},            {nullptr, 0, CONFIG_PORT_MISSING, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(none)") + " min " + std::to_string(c.min));
        uint16_t port = 7;
        EXPECT_EQ(configParsePort(c.text, c.min, &port), c.result);
        EXPECT_EQ(port, c.result == CONFIG_PORT_OK ? c.port : 7);
    }
}

// Every line that names a port refuses one with anything after its digits,
// naming the line and the word.
TEST_F(ConfigTest, EveryLineThatNamesAPortRefusesTrailingCharacters)
{
    const struct {
        const char *line;
        const char *why;
    } cases[] = {
        {"http_port 127.0.0.1:33128x", "http_port: '127.0.0.1:33128x' is not a port number"},
        {"http_port 3128 3129x", "http_port: '3129x' is not a port number"},
        {"http_port 127.0.0.1:70000",
         "http_port: '127.0.0.1:70000' is out of range: a port is a number from 1 to 65535"},
        {"http_port 127.0.0.1:", "http_port: a port number is missing"},
        {"https_port 127.0.0.1:3129z cert=/etc/c.pem", "https_port: '127.0.0.1:3129z' is not a port number"},
        {"icp_port 3130x", "icp_port: '3130x' is not a port number"},
        {"icp_port 0x10", "icp_port: '0x10' is not a port number"},
        {"snmp_port 3401:", "snmp_port: '3401:' is not a port number"},
        {"icp_port 70000", "icp_port: '70000' is out of range: a port is a number from 0 to 65535"},
        {"cache_peer p1 parent 3128x 3130", "cache_peer: '3128x' is not a port number"},
        {"cache_peer p1 parent 3128 3130x", "cache_peer: '3130x' is not a port number"},
        {"cache_peer p1 parent 3128", "cache_peer: a port number is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(readStops(std::string(c.line) + "\n", FatalEnd::Bungled,
                              bungledAt(6) + regexQuoted(c.line) + "\n" + regexQuoted(c.why) + "$"));
    }
    // An ACL cut short is only reachable from the reader, as in a server
    // that ends there: these end a forked copy, not a read taken back.
    const struct {
        const char *line;
        const char *why;
    } acls[] = {
        {"acl web port 80 8080x", "acl: '8080x' is not a port number"},
        {"acl high port 1025-65535x", "acl: '1025-65535x' is not a port number"},
        {"acl high port 1025-70000", "acl: '1025-70000' is out of range: a port is a number from 0 to 65535"},
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const auto &c : acls) {
        SCOPED_TRACE(c.line);
        EXPECT_EXIT(parseText(std::string(c.line) + "\n"), ::testing::ExitedWithCode(1),
                    bungledAt(6) + regexQuoted(c.line) + "\n" + regexQuoted(c.why) + "\n");
    }
    // What the words stand for, where they are whole.
    ASSERT_EQ(parseText("http_port 127.0.0.1:33128 3129\nicp_port -1\nacl high port 1025- 8080-8090\n"), 0);
    ASSERT_NE(Config.http_port, nullptr);
    EXPECT_EQ(ntohs(Config.http_port->s.sin_port), 33128);
    ASSERT_NE(Config.http_port->next, nullptr);
    EXPECT_EQ(ntohs(Config.http_port->next->s.sin_port), 3129);
    EXPECT_EQ(Config.icp_port, 0);
    EXPECT_NE(dumpAll().find("acl high port 1025\nacl high port 8080-8090\n"), std::string::npos) << dumpAll();
}

// Only on and enable turn a flag on; another word is off, and the warning
// says where it was written.
TEST_F(ConfigTest, AFlagWordOtherThanOnOrOffIsOffWithAWarning)
{
    const struct {
        const char *line;
        int expected;
        bool warned;
        // clang-format off
    } cases[] = {
        {"log_fqdn yes", 0, true},        {"log_fqdn Enable", 1, false},   {"log_fqdn disable", 0, false},
        {"log_fqdn OFF", 0, false},       {"relaxed_header_parser sure", 0, true},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        EXPECT_EQ(parseText(std::string(c.line) + "\n"), 0);
        const int value = strncmp(c.line, "log_fqdn", 8) == 0 ? Config.log_fqdn : Config.relaxed_header_parser;
        EXPECT_EQ(value, c.expected);
        const std::string word = strchr(c.line, ' ') + 1;
        const bool warned = log.text().find("WARNING: " + scratchDir() + "/quarn.conf line 6: '" + word +
                                            "' is not on or off; taken as off\n") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << log.text();
    }
}

TEST_F(ConfigTest, BungledLinesDoNotShowSecrets)
{
    const struct {
        const char *text;
        const char *shown;
    } bungled[] = {
        {"cache_peer p1 parent 3128 3130 login=joe:s3cret oops\n",
         "line 6: cache_peer p1 parent 3128 3130 login=XXXXXXXXXX oops"},
        {"cachemgr_passwd s3cret all\ncache_mem 1 furlong\n", "line 7: cache_mem 1 furlong"},
        {"cache_peer p1 parent 3128 3130 digest-url=http://joe:s3cret@p1/d oops\n",
         "digest-url=http://joe:XXXXXXXXXX@p1/d oops"},
    };
    for (const auto &c : bungled) {
        SCOPED_TRACE(c.text);
        const StoppedRead got = stoppedRead(c.text);
        EXPECT_NE(got.message.find(c.shown), std::string::npos) << got.message;
        EXPECT_EQ(got.message.find("s3cret"), std::string::npos) << got.message;
    }
    LogCapture log;
    parseText("cachemgr_passwd s3cret shutdown\ncache_peer p1 parent 3128 3130 login=joe:pw2\n"
              "acl site url_regex ^http://joe:pw3@deny.test/\n");
    std::string text = log.text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("pw2"), std::string::npos);
    EXPECT_EQ(text.find("pw3"), std::string::npos);
    LogCapture log2;
    parseText("header_replace Authorization Basic am9lOnB3\nheader_replace X-Note  plain text\n");
    EXPECT_EQ(log2.text().find("am9lOnB3"), std::string::npos);
    EXPECT_NE(log2.text().find("Processing: 'header_replace Authorization XXXXXXXXXX'"), std::string::npos);
    EXPECT_NE(log2.text().find("Processing: 'header_replace X-Note  plain text'"), std::string::npos);
    EXPECT_NE(text.find("Processing: 'acl site url_regex ^http://joe:XXXXXXXXXX@deny.test/'"), std::string::npos);
    EXPECT_NE(text.find("Processing: 'cachemgr_passwd XXXXXXXXXX shutdown'"), std::string::npos);
}

TEST_F(ConfigTest, DenyInfoRedirectDumpsWithoutItsUrlPassword)
{
    parseText("acl all src 0/0\ndeny_info http://joe:s3cret@deny.test/?u=%s all\n"
              "deny_info http://deny.test/plain all\n");
    EXPECT_EQ(dumpLinesOf(dumpAll(), "deny_info"),
              "deny_info http://joe:XXXXXXXXXX@deny.test/?u=%s all\ndeny_info http://deny.test/plain all\n");
    configRelease();
    errorClearPages();
}

TEST_F(ConfigTest, UnknownDirectivesAreCountedAndLogged)
{
    LogCapture log;
    int n = parseText("Cache_mem 8 MB\n"
                      "  # indented comment\n"
                      "# a comment\n"
                      "\n"
                      "no_such_directive 1\n");
    EXPECT_EQ(n, 3);
    std::string text = log.text();
    EXPECT_NE(text.find("parseConfigFile: line 6 unrecognized: 'Cache_mem 8 MB' (" + scratchDir() +
                        "/quarn.conf line 6)"),
              std::string::npos);
    EXPECT_NE(text.find("parseConfigFile: line 7 unrecognized: '  # indented comment'"), std::string::npos);
    EXPECT_NE(text.find("parseConfigFile: line 10 unrecognized: 'no_such_directive 1'"), std::string::npos);
}

TEST_F(ConfigTest, LongLinesAreReadWhole)
{
    std::string longComment = "#" + std::string(3000, 'x') + " cache_mem 1 MB\n";
    std::string acl = "acl many dstdomain";
    for (int i = 0; i < 300; ++i)
        acl += " host" + std::to_string(i) + ".example.com";
    EXPECT_EQ(parseText(longComment + acl + "\n"), 0);
    EXPECT_EQ(Config.cache_mem, 8 * 1048576);
    EXPECT_NE(dumpAll().find("host299.example.com"), std::string::npos);
}

TEST_F(ConfigTest, CrlfLinesReadLikeLfLines)
{
    std::string text = "http_port 127.0.0.1:3128 3129\n"
                       "cache_mem 16 MB\n"
                       "dns_nameservers 127.0.0.1 127.0.0.2\n"
                       "debug_options ALL,1 33,2\n";
    parseText(text);
    std::string lf = dumpAll();
    std::string crlf;
    for (char c : std::string(BaseLines) + text) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(parseConfigFile(writeFile("quarn.conf", crlf).c_str()), 0);
    EXPECT_EQ(dumpAll(), lf);
    EXPECT_STREQ(Config.debug_options, "ALL,1 33,2");
}

// Line in, dump lines out, for every value type and structured directive.
struct DumpCase {
    const char *in;
    const char *directive; // the dump lines compared are those of this word
    const char *out;
};

// clang-format off
const DumpCase DumpCases[] = {
    {"icp_query_timeout 1500", "icp_query_timeout", "icp_query_timeout 1500\n"},
    {"log_fqdn on", "log_fqdn", "log_fqdn on\n"},
    {"relaxed_header_parser warn", "relaxed_header_parser", "relaxed_header_parser warn\n"},
    {"relaxed_header_parser off", "relaxed_header_parser", "relaxed_header_parser off\n"},
    {"dns_timeout 3 minutes", "dns_timeout", "dns_timeout 180 seconds\n"},
    {"cache_mem 8 MB", "cache_mem", "cache_mem 8388608 bytes\n"},
    {"store_avg_object_size 2 MB", "store_avg_object_size", "store_avg_object_size 2048 KB\n"},
    {"quick_abort_max none", "quick_abort_max", "quick_abort_max -1 KB\n"},
    {"htcp_port 4828", "htcp_port", "htcp_port 4828\n"},
    {"udp_outgoing_address 127.0.0.2", "udp_outgoing_address", "udp_outgoing_address 127.0.0.2\n"},
    {"pid_filename /tmp/q.pid", "pid_filename", "pid_filename /tmp/q.pid\n"},
    {"err_html_text  <b>Call us</b>  now", "err_html_text", "err_html_text <b>Call us</b>  now\n"},
    {"dns_nameservers 127.0.0.1 \"two words\" a\\\"b", "dns_nameservers",
     "dns_nameservers 127.0.0.1\ndns_nameservers \"two words\"\ndns_nameservers \"a\\\"b\"\n"},
    {"uri_whitespace chop", "uri_whitespace", "uri_whitespace chop\n"},
    {"cache_replacement_policy heap LFUDA", "cache_replacement_policy", "cache_replacement_policy heap LFUDA\n"},
    {"http_port 3128 127.0.0.1:8080 localhost:8081", "http_port",
     "http_port 0.0.0.0:3128\nhttp_port 127.0.0.1:8080\nhttp_port 127.0.0.1:8081\n"},
    {"ascii_port 3130", "http_port", "http_port 0.0.0.0:3130\n"},
    {"https_port 127.0.0.1:3129 cert=/etc/c.pem key=/etc/k.pem version=4 cipher=HIGH options=NO_SSLv2",
     "https_port",
     "https_port 127.0.0.1:3129 cert=\"/etc/c.pem\" key=\"/etc/k.pem\" version=4 options=NO_SSLv2 cipher=HIGH\n"},
    {"https_port 3129", "https_port", "https_port 0.0.0.0:3129 cert=\"\" key=\"\"\n"},
    {"acl local src 127.0.0.0/255.0.0.0", "acl", "acl local src 127.0.0.0/255.0.0.0\nacl all src 0.0.0.0/0.0.0.0\n"},
    // A host whose address ends in zeros keeps its host mask through the dump.
    {"acl h src net-zero.test\nhttp_access deny h", "acl",
     "acl h src 10.0.0.0/255.255.255.255\nacl all src 0.0.0.0/0.0.0.0\n"},
    // An element whose only value was refused is kept, and written without values.
    {"acl bad src 127.0.0.1x\nhttp_access deny bad", "acl", "acl bad src\nacl all src 0.0.0.0/0.0.0.0\n"},
    {"acl local src 127.0.0.1\nhttp_access allow local\nhttp_access deny !local", "http_access",
     "http_access Allow local\nhttp_access Deny !local\n"},
    {"acl local src 127.0.0.1\ndeny_info ERR_ACCESS_DENIED local", "deny_info", "deny_info ERR_ACCESS_DENIED local\n"},
    {"cachemgr_passwd s3cret shutdown info\ncachemgr_passwd none menu\ncachemgr_passwd disable offline_toggle",
     "cachemgr_passwd",
     "cachemgr_passwd XXXXXXXXXX shutdown info\ncachemgr_passwd none menu\ncachemgr_passwd disable offline_toggle\n"},
    {"acl local src 127.0.0.1\nreply_body_max_size 1048576 allow local", "reply_body_max_size",
     "reply_body_max_size 1048576 Allow local\n"},
    {"cachemgr_passwd none \"two words\" info", "cachemgr_passwd", "cachemgr_passwd none \"two words\" info\n"},
    // No allow/deny: the line is refused, so the built-in default applies.
    {"reply_body_max_size 1000", "reply_body_max_size", "reply_body_max_size 0 Allow all\n"},
    {"acl local src 127.0.0.1\ntcp_outgoing_address 127.0.0.3 local\ntcp_outgoing_address 0.0.0.0",
     "tcp_outgoing_address", "tcp_outgoing_address 127.0.0.3 local\ntcp_outgoing_address autoselect\n"},
    {"acl local src 127.0.0.1\ntcp_outgoing_tos 0x10 !local\ntcp_outgoing_dscp 0x0", "tcp_outgoing_tos",
     "tcp_outgoing_tos 0x10 !local\ntcp_outgoing_tos none\n"},
    {"external_acl_type checker ttl=60 %LOGIN /bin/cat -x", "external_acl_type",
     "external_acl_type checker ttl=60 %LOGIN /bin/cat -x\n"},
    {"cache_peer Parent1.test PARENT 3128 3130 proxy-only no-query weight=0 ttl=300 login=joe:pw "
     "max-conn=4 connect-timeout=7 digest-url=http://x/d carp-load-factor=0.5 allow-miss\n"
     "cache_peer p2.test parent 3128 0 carp-load-factor=0.5",
     "cache_peer",
     "cache_peer Parent1.test parent 3128 3130 proxy-only no-query allow-miss login=joe:XXXXXXXXXX ttl=128 "
     "carp-load-factor=0.5 connect-timeout=7 digest-url=http://x/d max-conn=4\n"
     "cache_peer p2.test parent 3128 0 carp-load-factor=0.5\n"},
    {"cache_peer p.test parent 3128 3130 login=a%20b%25c", "cache_peer",
     "cache_peer p.test parent 3128 3130 login=a%20b%25c\n"},
    {"cache_peer d.test parent 3128 3130 digest-url=http://joe:pw@d.test/digest", "cache_peer",
     "cache_peer d.test parent 3128 3130 digest-url=http://joe:XXXXXXXXXX@d.test/digest\n"},
    {"cache_peer sib.test sibling 3128 3130\ncache_peer_domain sib.test .a.test,!.b.test\n"
     "cache_host_domain SIB.test .c.test",
     "cache_peer_domain", "cache_peer_domain sib.test .a.test\ncache_peer_domain sib.test !.b.test\n"
                          "cache_peer_domain sib.test .c.test\n"},
    {"acl local src 127.0.0.1\ncache_peer sib.test sibling 3128 3130\ncache_peer_access sib.test deny local",
     "cache_peer_access", "cache_peer_access sib.test Deny local\n"},
    {"cache_peer sib.test sibling 3128 3130\nneighbor_type_domain sib.test parent .a.test .b.test",
     "neighbor_type_domain", "neighbor_type_domain sib.test parent .a.test\nneighbor_type_domain sib.test parent .b.test\n"},
    {"cache_dir ufs /tmp/qcache 200 16 128 read-only max-size=4096", "cache_dir",
     "cache_dir ufs /tmp/qcache 200 16 128 read-only max-size=4096\n"},
    {"refresh_pattern -i \\.gif$ 60 50% 1440 override-expire ignore-reload\nrefresh_pattern . 0 20 4320",
     "refresh_pattern",
     "refresh_pattern -i \\.gif$ 60 50% 1440 override-expire ignore-reload\nrefresh_pattern . 0 20% 4320\n"},
    {"acl local src 127.0.0.1\ndelay_pools 2\ndelay_class 1 3\ndelay_class 2 1\n"
     "delay_parameters 1 100/200 300/400 500/600\ndelay_parameters 2 -1/-1\ndelay_access 1 allow local",
     "delay_", "delay_pools 2\ndelay_class 1 3\ndelay_access 1 Allow local\n"
               "delay_parameters 1 100/200 300/400 500/600\ndelay_class 2 1\ndelay_parameters 2 -1/-1\n"
               "delay_initial_bucket_level 50\n"},
    {"delay_pools 0", "delay_pools", "delay_pools 0\n"},
    {"acl all src 0/0\nacl local src 127.0.0.1\nheader_access X-Secret deny all\nheader_access Other allow local",
     "header_access", "header_access Other Allow local\nheader_access X-Secret Deny all\n"},
    {"acl all src 0/0\nheader_access X-B deny all\nheader_access X-A deny all\nheader_access x-b allow all",
     "header_access", "header_access X-B Deny all\nheader_access X-B Allow all\nheader_access X-A Deny all\n"},
    {"acl all src 0/0\nheader_replace X-R only\nheader_access X-A deny all\nheader_replace X-A text", "header_",
     "header_access X-A Deny all\nheader_replace X-A text\nheader_replace X-R only\n"},
    {"header_replace X-Forwarded-By  the  proxy ", "header_replace", "header_replace X-Forwarded-By  the  proxy \n"},
    {"header_replace proxy-authorization Basic am9lOnB3\nheader_replace Cookie id=s3cret\nheader_replace X-Note Basic",
     "header_replace",
     "header_replace Cookie XXXXXXXXXX\nheader_replace Proxy-Authorization XXXXXXXXXX\n"
     "header_replace X-Note Basic\n"},
    {"auth_param basic program /bin/cat /etc/passwd\nauth_param Basic children 5",
     "auth_param",
     "auth_param basic program /bin/cat /etc/passwd\nauth_param basic realm Quarn proxy-caching web server\n"
     "auth_param basic children 5\nauth_param basic credentialsttl 7200 seconds\n"
     "auth_param basic casesensitive off\n"},
};
// clang-format on

TEST_F(ConfigTest, EveryTypeDumpsInFileSyntaxAndReadsBack)
{
    for (const DumpCase &c : DumpCases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(parseText(std::string(c.in) + "\n"), 0);
        std::string first = dumpAll();
        std::string mine;
        {
            std::istringstream in(first);
            std::string line;
            while (std::getline(in, line))
                if (line.compare(0, strlen(c.directive), c.directive) == 0)
                    mine += line + "\n";
        }
        EXPECT_EQ(mine, c.out);
        // Parsing the dump gives the same dump.
        ASSERT_EQ(parseConfigFile(writeFile("dump.conf", first).c_str()), 0);
        EXPECT_EQ(dumpAll(), first);
    }
}

TEST_F(ConfigTest, CommentsOnlyFileGetsTheBuiltInDefaults)
{
    parseText("# nothing but a comment\n");
    std::string dump = dumpAll();
    EXPECT_EQ(dumpLinesOf(dump, "http_port"), "http_port 0.0.0.0:3128\n");
    EXPECT_EQ(dumpLinesOf(dump, "cache_dir"), "cache_dir ufs /var/quarn/cache 100 16 256\n");
    EXPECT_EQ(dumpLinesOf(dump, "acl"), "acl all src 0.0.0.0/0.0.0.0\n");
    EXPECT_EQ(dumpLinesOf(dump, "http_access"), "http_access Deny all\n");
    EXPECT_EQ(dumpLinesOf(dump, "http_reply_access"), "http_reply_access Allow all\n");
    EXPECT_EQ(dumpLinesOf(dump, "icp_access"), "icp_access Deny all\n");
    EXPECT_EQ(dumpLinesOf(dump, "reply_body_max_size"), "reply_body_max_size 0 Allow all\n");
    EXPECT_EQ(dumpLinesOf(dump, "coredump_dir"), "coredump_dir none\n");
    EXPECT_EQ(dumpLinesOf(dump, "cache_mem"), "cache_mem 8388608 bytes\n");
    EXPECT_EQ(dumpLinesOf(dump, "ftp_user"), "ftp_user Quarn@\n");
    EXPECT_EQ(dumpLinesOf(dump, "udp_port"), "");
    EXPECT_EQ(dumpLinesOf(dump, "icp_port"), "icp_port 3130\n");
    EXPECT_EQ(dumpLinesOf(dump, "forwarded_for"), "forwarded_for on\n");
    EXPECT_EQ(forwardedForEnabled, 1);
    EXPECT_EQ(Config.logfile_rotate, 10);
    EXPECT_EQ(dumpLinesOf(dump, "dns_testnames").empty(), false);
    EXPECT_EQ(dumpLinesOf(dump, "as_whois_server").empty(), false);
    EXPECT_EQ(Config.announce_period, 31536000);
    EXPECT_EQ(Config.announceEnabled, 0);
    EXPECT_STREQ(Config.err_html_text, "");
}

TEST_F(ConfigTest, EveryDirectiveWithADefaultIsInTheDumpOfAnEmptyFile)
{
    parseText("");
    std::string dump = dumpAll();
#define CF_DEF_NONE(name)
#define CF_DEF_PRE(name) EXPECT_NE(dumpLinesOf(dump, #name), "") << #name;
#define CF_DEF_UNSET(name) CF_DEF_PRE(name)
#define CF_DIRECTIVE(name, type, kind, text) CF_DEF_##kind(name)
#define CF_SHARED(name, type, lvalue, kind, text) CF_DEF_##kind(name)
#define CF_ALIAS(alias, name, type, lvalue) EXPECT_EQ(dumpLinesOf(dump, #alias), "") << #alias;
#include "cf_directives.def"
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS
#undef CF_DEF_NONE
#undef CF_DEF_PRE
#undef CF_DEF_UNSET
}

TEST_F(ConfigTest, RepeatedCachemgrActionWarnsWithoutThePassword)
{
    LogCapture log;
    parseText("cachemgr_passwd pw-one shutdown info\ncachemgr_passwd pw-two info\n");
    std::string text = log.text();
    EXPECT_NE(text.find("WARNING: action 'info' (line 7) already has a password\n"), std::string::npos);
    EXPECT_EQ(text.find("action 'shutdown'"), std::string::npos);
    EXPECT_EQ(text.find("pw-"), std::string::npos);
    // Both records are kept, in file order, for the cache manager's search.
    EXPECT_EQ(dumpLinesOf(dumpAll(), "cachemgr_passwd"),
              "cachemgr_passwd XXXXXXXXXX shutdown info\ncachemgr_passwd XXXXXXXXXX info\n");
}

TEST_F(ConfigTest, AFileThatDefinesAllKeepsItsOwnDefinition)
{
    parseText("acl all src 10.0.0.0/255.0.0.0\nhttp_access allow all\n");
    std::string dump = dumpAll();
    EXPECT_EQ(dumpLinesOf(dump, "acl"), "acl all src 10.0.0.0/255.0.0.0\n");
    EXPECT_EQ(dumpLinesOf(dump, "http_access"), "http_access Allow all\n");
    EXPECT_EQ(dumpLinesOf(dump, "icp_access"), "icp_access Deny all\n");
}

TEST_F(ConfigTest, PostParseChecksEndTheProcess)
{
    struct Case {
        const char *text;
        const char *message;
        // clang-format off
    } cases[] = {
        {"append_domain example.com\n", "FATAL: append_domain must begin with a '\\.'"},
        {"maximum_single_addr_tries 11\n", "FATAL: maximum_single_addr_tries cannot be larger than 10"},
        {"ftp_list_width 1\n", "FATAL: ftp_list_width must be between 2 and 251, not 1"},
        {"ftp_list_width 252\n", "FATAL: ftp_list_width must be between 2 and 251, not 252"},
        {"digest_bits_per_entry 0\n", "FATAL: digest_bits_per_entry must be between 1 and 255, not 0"},
        {"digest_bits_per_entry 256\n", "FATAL: digest_bits_per_entry must be between 1 and 255, not 256"},
        {"store_avg_object_size 0 KB\n", "FATAL: store_avg_object_size must be above 0"},
        {"error_directory /nonexistent/errors\n", "FATAL: Error Directory /nonexistent/errors: No such file or directory"},
        {"redirect_program /nonexistent/redir -x\n", "FATAL: redirect_program /nonexistent/redir: No such file"},
        {"cache_effective_user no-such-user-here\n",
         "FATAL: getpwnam failed to find userid for effective user 'no-such-user-here'"},
        {"cache_effective_group no-such-group-here\n",
         "FATAL: getgrnam failed to find groupid for effective group 'no-such-group-here'"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        if (geteuid() != 0 && strstr(c.text, "effective"))
            continue;
        EXPECT_TRUE(readStops(c.text, FatalEnd::Check, c.message));
    }
}

TEST_F(ConfigTest, AFileThatCannotBeOpenedStopsTheRead)
{
    const StoppedRead got = stoppedRead("", "/nonexistent/quarn.conf");
    EXPECT_EQ(got.message, "Unable to open configuration file: /nonexistent/quarn.conf: No such file or directory");
    EXPECT_EQ(got.end, FatalEnd::Check);
}

// How the process really ends, once for each kind of end: the tables
// above take the fatal error back out of the reader instead.
TEST_F(ConfigTest, FatalErrorsEndTheProcess)
{
    // A forked copy is enough: this process runs no other thread.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(parseText("cache_mem 8 parsecs\n"), ::testing::ExitedWithCode(1),
                bungledAt(6) + "cache_mem 8 parsecs\ncache_mem: 'parsecs' is not a unit of size\n");
    EXPECT_DEATH(parseText("maximum_single_addr_tries 11\n"),
                 "FATAL: maximum_single_addr_tries cannot be larger than 10");
    // A command that only checks the file or signals the running copy (-k)
    // dumps no core: status 1, with the one line that says why.
    opt_parse_cfg_only = 1;
    EXPECT_EXIT(parseText("maximum_single_addr_tries 11\n"), ::testing::ExitedWithCode(1),
                "^FATAL: maximum_single_addr_tries cannot be larger than 10\n$");
    opt_parse_cfg_only = 0;
}

// A directory everyone may search, for programs the effective user may or
// may not run.
static std::string programDir()
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/quarn_config_programs.XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0755);
    }
    return dir;
}

static std::string program(const char *name, mode_t mode)
{
    const std::string path = programDir() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nexec cat\n";
    chmod(path.c_str(), mode);
    return path;
}

static std::string words(int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += " a" + std::to_string(i);
    return out;
}

struct RefusedText {
    std::string text;
    std::string message; // a regular expression
};

// What would end the server at its start or at a reconfigure (CARP
// multipliers that cannot be computed, a pool with no process, helpers
// "crashing too rapidly") is refused by the reader, naming the line, so
// that -k parse finds it and -k reconfigure sends no signal.
TEST_F(ConfigTest, CarpLoadFactorsThatCannotWorkAreBungled)
{
    const RefusedText refused[] = {
        {"cache_peer a.test parent 3128 0 carp-load-factor=1.5\n",
         bungledAt(6) + "cache_peer a.test parent 3128 0 carp-load-factor=1.5\n"
                        "cache_peer: carp-load-factor '1.5' is not a number from 0 to 1"},
        {"cache_peer a.test parent 3128 0 carp-load-factor=-0.5\n", "line 6: .*'-0.5' is not a number from 0 to 1"},
        {"cache_peer a.test parent 3128 0 carp-load-factor=nan\n", "line 6: .*'nan' is not a number from 0 to 1"},
        {"cache_peer a.test parent 3128 0 carp-load-factor=0.5x\n", "line 6: .*'0.5x' is not a number from 0 to 1"},
        // The sum is known at the end: the last line with a factor is named.
        {"cache_peer a.test parent 3128 0 carp-load-factor=0.3\n"
         "cache_peer b.test parent 3128 0 carp-load-factor=0.6\n"
         "cache_peer c.test parent 3128 0\n",
         bungledAt(7) + "cache_peer b.test parent 3128 0 carp-load-factor=0.6\n"
                        "cache_peer: the CARP load factors of the parents sum to 0.900, not 1"},
    };
    for (const RefusedText &c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(readStops(c.text, FatalEnd::Bungled, c.message));
    }
    const char *const accepted[] = {
        "cache_peer a.test parent 3128 0 carp-load-factor=0.3\ncache_peer b.test parent 3128 0 carp-load-factor=0.7\n",
        // A sibling's factor is ignored, and takes no part in the sum.
        "cache_peer a.test parent 3128 0 carp-load-factor=1\ncache_peer b.test sibling 3128 0 carp-load-factor=0.5\n",
    };
    for (const char *text : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseText(text), 0);
    }
}

TEST_F(ConfigTest, HelperProgramsThatCannotRunAreBungled)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the programs are tried as the effective user nobody";
    // Bare names are looked for as the children look for them; no
    // directory of the test's own PATH may hide one.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/usr/bin:/bin", 1);
    const std::string runnable = program("runnable", 0755);
    const std::string unreadable = program("plain-file", 0644);
    const std::string rootOnly = program("root-only", 0700);
    const RefusedText refused[] = {
        {"redirect_program " + runnable + words(63) + "\n",
         bungledAt(6) + "redirect_program .*\n"
                        "redirect_program: the program is given 63 arguments; a helper takes at most 62"},
        // The words of several lines make one command line.
        {"redirect_program " + runnable + words(40) + "\nredirect_program" + words(23) + "\n",
         "line 7: redirect_program a0 .*given 63 arguments"},
        {"external_acl_type e %SRC " + runnable + words(63) + "\n", "line 6: external_acl_type .*given 63 arguments"},
        {"external_acl_type e %SRC /nonexistent/prog\n",
         bungledAt(6) +
             "external_acl_type e %SRC /nonexistent/prog\n"
             "external_acl_type: the program '/nonexistent/prog' cannot be run as nobody: No such file or directory"},
        {"external_acl_type e %SRC no-such-program-in-path\n",
         "line 6: .*'no-such-program-in-path' cannot be run as nobody: No such file or directory"},
        {"external_acl_type e %SRC " + programDir() + "\n", "line 6: .*cannot be run as nobody: Is a directory"},
        {"external_acl_type e %SRC " + unreadable + "\n", "line 6: .*cannot be run as nobody: Permission denied"},
        {"external_acl_type e %SRC " + rootOnly + "\ncache_effective_user nobody\n",
         "line 6: .*root-only' cannot be run as nobody: Permission denied"},
    };
    for (const RefusedText &c : refused) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(readStops(c.text, FatalEnd::Bungled, c.message));
    }
    const std::string accepted[] = {
        "redirect_program " + runnable + words(62) + "\n",
        "external_acl_type e %SRC cat\n",
        // The user the program runs as may be named below it.
        "external_acl_type e %SRC " + rootOnly + "\ncache_effective_user root\n",
    };
    for (const std::string &text : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseText(text), 0);
    }
    setenv("PATH", path.c_str(), 1);
}

TEST_F(ConfigTest, MissingPathOnlyWarnsWhenSendingAnotherSignal)
{
    opt_send_signal = SIGUSR1;
    testing::internal::CaptureStderr();
    parseText("error_directory /nonexistent/errors\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: Error Directory /nonexistent/errors: No such file or directory"), std::string::npos);
    opt_send_signal = SIGHUP;
    EXPECT_TRUE(readStops("error_directory /nonexistent/errors\n", FatalEnd::Check, "^FATAL: Error Directory"));
    opt_send_signal = SIGUSR1;
    testing::internal::CaptureStderr();
    parseText("external_acl_type e %SRC /nonexistent/prog\n");
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: " + scratchDir() + "/quarn.conf line 6: the program /nonexistent/prog cannot be run as "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": No such file or directory\n"), std::string::npos) << err;
}

TEST_F(ConfigTest, PostParseResetsAndDerivedValues)
{
    LogCapture log;
    parseText("maximum_single_addr_tries 0\n"
              "negative_dns_ttl 0\n"
              "positive_dns_ttl 0\n"
              "maximum_object_size_in_memory 9 MB\n"
              "http_port 127.0.0.1:8080 3128\n"
              "unique_hostname proxy1.test\n"
              "httpd_accel_host virtual\n"
              "httpd_accel_port 0\n"
              "append_domain .example.com\n"
              "announce_period 1 day\n"
              "cache_effective_user nobody\n"
              "redirect_children 0\n"
              "redirect_program /bin/sh\n"
              "refresh_pattern . 0 20 60 override-lastmod\n"
              "acl purge method PURGE\n"
              "http_access allow !purge\n"
              "wais_relay_host relay.test\n"
              "wais_relay_port 8000\n");
    std::string text = log.text();
    EXPECT_EQ(Config.maximum_single_addr_tries, 1);
    EXPECT_NE(text.find("WARNING: resetting 'maximum_single_addr_tries to 1"), std::string::npos);
    EXPECT_NE(text.find("WARNING: resetting negative_dns_ttl to 1 second"), std::string::npos);
    EXPECT_NE(text.find(
                  "NOTICE: positive_dns_ttl must be larger than negative_dns_ttl. Resetting negative_dns_ttl to match"),
              std::string::npos);
    EXPECT_EQ(Config.negative_dns_ttl, 0);
    EXPECT_NE(text.find(
                  "WARNING: Very large maximum_object_size_in_memory settings can have negative impact on performance"),
              std::string::npos);
    EXPECT_NE(text.find("WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP"), std::string::npos);
    EXPECT_EQ(text.find("override-expire' in"), std::string::npos);
    EXPECT_STREQ(cacheViaLabel, "proxy1.test:8080 (quarn/" QUARN_RELEASE ")");
    EXPECT_STREQ(cacheViaIdentity, " proxy1.test:8080 (quarn/" QUARN_RELEASE ")");
    EXPECT_STREQ(Config2.accelPrefix, "http://virtual:0");
    EXPECT_EQ(Config2.accelOn, 1);
    EXPECT_EQ(opt_accel_vhost, 1);
    EXPECT_EQ(opt_accel_vport, 1);
    EXPECT_EQ(Config.appendDomainLength, 12);
    EXPECT_EQ(Config.announceEnabled, 1);
    EXPECT_EQ(Config.redirect_program, nullptr);
    EXPECT_EQ(Config2.onoff.enable_purge, 1);
    ASSERT_NE(Config.waisRelayPeer, nullptr);
    EXPECT_STREQ(Config.waisRelayPeer->host, "relay.test");
    EXPECT_EQ(Config.waisRelayPeer->http_port, 8000);
    if (geteuid() == 0) {
        struct passwd *pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(Config2.effectiveUid, pw->pw_uid);
        EXPECT_EQ(Config2.effectiveGid, pw->pw_gid);
    } else {
        EXPECT_EQ(Config2.effectiveUid, geteuid());
    }
}

// The year the post-parse checks give the announcer when announcements
// are off is not what the dump shows: read back, it would turn them on.
TEST_F(ConfigTest, AnnouncePeriodDumpReadsBackToTheSameSetting)
{
    for (const char *line : {"", "announce_period 0\n", "announce_period 1 day\n"}) {
        SCOPED_TRACE(line);
        parseText(line);
        const int enabled = Config.announceEnabled;
        const int period = Config.announce_period;
        std::string dump = dumpAll();
        EXPECT_EQ(dumpLinesOf(dump, "announce_period"),
                  enabled ? "announce_period 86400 seconds\n" : "announce_period 0 seconds\n");
        ASSERT_EQ(parseConfigFile(writeFile("announce.conf", dump).c_str()), 0);
        EXPECT_EQ(Config.announceEnabled, enabled);
        EXPECT_EQ(Config.announce_period, period);
    }
}

TEST_F(ConfigTest, ReconfigureAwayFromVirtualAccelerationNamesTheBackend)
{
    parseText("httpd_accel_host virtual\nhttpd_accel_port 0\n");
    ASSERT_EQ(opt_accel_vhost, 1);
    ASSERT_EQ(opt_accel_vport, 1);
    parseText("httpd_accel_host backend.test\nhttpd_accel_port 8080\n");
    EXPECT_EQ(opt_accel_vhost, 0);
    EXPECT_EQ(opt_accel_vport, 0);
    EXPECT_STREQ(Config2.accelPrefix, "http://backend.test:8080");
}

TEST_F(ConfigTest, MaxconnAclWithoutClientDbWarns)
{
    LogCapture log;
    parseText("acl crowd maxconn 5\nclient_db off\n");
    EXPECT_NE(log.text().find("WARNING: 'maxconn' ACL (crowd) won't work with client_db disabled"), std::string::npos);
}

TEST_F(ConfigTest, StructuredDirectiveEdgeCases)
{
    LogCapture log;
    parseText("cache_peer sib.test sibling 3128 3130 weight=-3\n"
              "cache_peer_domain nobody.test .x.test\n"
              "delay_pools 1\n"
              "delay_class 2 1\n"
              "delay_class 1 4\n"
              "delay_parameters 1 10/10\n"
              "refresh_pattern ([ 0 20 60\n"
              "refresh_pattern . 0 20 60 sometimes\n"
              "auth_param kerberos program /x\n"
              "header_access\n"
              "cache_dir ufs /tmp/one 100 16 256 max-size=100\n"
              "cache_dir ufs /tmp/two 100 16 256 max-size=3000\n"
              "cache_dir ufs /tmp/three 100 16 256\n");
    std::string text = log.text();
    ASSERT_NE(Config.cache_peer, nullptr);
    EXPECT_EQ(Config.cache_peer->weight, 1);
    EXPECT_EQ(Config.npeers, 1);
    EXPECT_NE(text.find("quarn.conf, line 7: No cache_peer 'nobody.test'"), std::string::npos);
    EXPECT_NE(text.find("parse_delay_pool_class: Ignoring pool 2 not in 1 .. 1"), std::string::npos);
    EXPECT_NE(text.find("parse_delay_pool_class: Ignoring pool 1 class 4 not in 1 .. 3"), std::string::npos);
    EXPECT_NE(text.find("parse_delay_pool_rates: Ignoring pool 1 attempt to set rates with class not set"),
              std::string::npos);
    EXPECT_NE(text.find("refreshAddToList: Invalid regular expression '(['"), std::string::npos);
    EXPECT_NE(text.find("redreshAddToList: Unknown option '.': sometimes"), std::string::npos);
    EXPECT_NE(text.find("Parsing Config File: Unknown authentication scheme 'kerberos'."), std::string::npos);
    EXPECT_NE(text.find("parse_http_header_access: missing header name."), std::string::npos);
    EXPECT_EQ(Config.refresh_pattern->next, nullptr);
    EXPECT_EQ(Config.cacheSwap.n_configured, 3);
    EXPECT_EQ(largest_dir_maxobjsize, 3000);
}

TEST_F(ConfigTest, CarpHashOfTheHostName)
{
    parseText("cache_peer a.test parent 3128 3130 carp-load-factor=1\n"
              "cache_peer b.test sibling 3128 3130 carp-load-factor=0.5\n");
    uint32_t hash = 0;
    for (const char *c = "a.test"; *c; ++c)
        hash += ((hash << 19) | (hash >> 13)) + static_cast<uint32_t>(*c);
    hash *= 1649613158u;
    hash = (hash << 21) | (hash >> 11);
    EXPECT_EQ(Config.cache_peer->carp.hash, hash);
    EXPECT_FLOAT_EQ(Config.cache_peer->carp.load_factor, 1.0f);
    EXPECT_EQ(Config.cache_peer->next->carp.load_factor, 0.0f);
}

TEST_F(ConfigTest, ReconfigureUpdatesCacheDirsAndAuthSchemesInPlace)
{
    parseText("cache_dir ufs /tmp/qa 100 16 256\n"
              "auth_param basic children 7\n"
              "auth_param basic realm Old\n");
    CacheDir *before = Config.cacheSwap.swapDirs;
    reconfiguring = 1;
    LogCapture log;
    parseText("cache_dir ufs /TMP/QA 200 16 256 read-only max-size=1000\n"
              "cache_dir ufs /tmp/qb 50 16 256\n"
              "auth_param basic realm New\n");
    reconfiguring = 0;
    std::string text = log.text();
    EXPECT_EQ(Config.cacheSwap.swapDirs, before);
    ASSERT_EQ(Config.cacheSwap.n_configured, 2);
    EXPECT_STREQ(Config.cacheSwap.swapDirs[0].path, "/tmp/qa");
    EXPECT_EQ(Config.cacheSwap.swapDirs[0].max_size, 200 * 1024);
    EXPECT_NE(text.find("Cache dir '/tmp/qa' size changed to 204800 KB"), std::string::npos);
    EXPECT_NE(text.find("Cache dir '/tmp/qa' now Read-Only"), std::string::npos);
    EXPECT_NE(text.find("Cache dir '/tmp/qa' max object size now 1000"), std::string::npos);
    std::string dump = dumpAll();
    EXPECT_EQ(dumpLinesOf(dump, "cache_dir"),
              "cache_dir ufs /tmp/qa 200 16 256 read-only max-size=1000\ncache_dir ufs /tmp/qb 50 16 256\n");
    EXPECT_EQ(dumpLinesOf(dump, "auth_param"), "auth_param basic realm New\nauth_param basic children 7\n"
                                               "auth_param basic credentialsttl 7200 seconds\n"
                                               "auth_param basic casesensitive off\n");
    // A directory whose line went away stays until the next start; no
    // default directory is added beside the kept ones.
    reconfiguring = 1;
    parseText("");
    reconfiguring = 0;
    EXPECT_EQ(dumpLinesOf(dumpAll(), "cache_dir"),
              "cache_dir ufs /tmp/qa 200 16 256 read-only max-size=1000\ncache_dir ufs /tmp/qb 50 16 256\n");
    // Not reconfiguring: everything is read afresh.
    parseText("auth_param basic realm Fresh\n");
    std::string fresh = dumpAll();
    EXPECT_EQ(dumpLinesOf(fresh, "auth_param"), "auth_param basic realm Fresh\nauth_param basic children 5\n"
                                                "auth_param basic credentialsttl 7200 seconds\n"
                                                "auth_param basic casesensitive off\n");
    EXPECT_EQ(dumpLinesOf(fresh, "cache_dir"), "cache_dir ufs /var/quarn/cache 100 16 256\n");
}

TEST_F(ConfigTest, ConfigReportIsRegistered)
{
    parseText("");
    EXPECT_NE(cachemgrFindAction("config"), nullptr);
}

// Modules that keep their own copies of settings get them after each read.
TEST_F(ConfigTest, ModuleSettingsFollowTheConfiguration)
{
    parseText("buffered_logs on\nlogfile_rotate 3\ncache_mem 1 MB\nquick_abort_min 2 MB\n"
              "uri_whitespace deny\nrelaxed_header_parser warn\nrange_offset_limit -1\n"
              "strip_query_terms off\nappend_domain .example.com\nvary_ignore_expire on\n"
              "acl all src 0/0\nheader_access From deny all\n");
    EXPECT_EQ(debugBufferedLogs, 1);
    EXPECT_EQ(debugRotateCount, 3);
    EXPECT_EQ(StoreConfig.cache_mem, 1048576);
    EXPECT_EQ(StoreConfig.quick_abort_min, 2048);
    EXPECT_EQ(store_page_limit, 256);
    EXPECT_EQ(urlUriWhitespace, URI_WHITESPACE_DENY);
    EXPECT_EQ(httpHeaderRelaxedParser, -1);
    EXPECT_EQ(httpHdrRangeOffsetLimit, -1);
    EXPECT_EQ(urlStripQueryTerms, 0);
    EXPECT_STREQ(urlAppendDomain, ".example.com");
    EXPECT_EQ(httpReplyVaryIgnoreExpire, 1);
    EXPECT_EQ(httpHeaderMangleRules, Config.header_mangle);
    parseText("");
    EXPECT_EQ(debugBufferedLogs, 0);
    EXPECT_EQ(debugRotateCount, 10);
    EXPECT_EQ(StoreConfig.cache_mem, 8388608);
    EXPECT_EQ(httpHeaderRelaxedParser, 1);
    EXPECT_EQ(urlAppendDomain, nullptr);
    // Rules that keep every field are no rules: headers then skip the filter.
    EXPECT_EQ(httpHeaderMangleRules, nullptr);
    // Sizes in KB beyond an int reach the store whole.
    parseText("quick_abort_max 3000 GB\nstore_avg_object_size 3000 GB\n");
    EXPECT_EQ(StoreConfig.quick_abort_max, 3000LL << 20);
    EXPECT_EQ(StoreConfig.store_avg_object_size, 3000LL << 20);
}

} // namespace

namespace {

TEST_F(ConfigTest, HeaderRulesByTableNameAllAndOther)
{
    parseText("acl all src 0/0\n"
              "acl local src 127.0.0.1\n"
              "header_access All deny local\n"
              "header_access Other allow all\n"
              "header_access cookie allow all\n"
              "header_replace USER-AGENT Quarn/1\n");
    std::string dump = dumpAll();
    std::string access = dumpLinesOf(dump, "header_access");
    EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), HDR_ENUM_END + 2);
    EXPECT_NE(access.find("header_access Cookie Deny local\nheader_access Cookie Allow all\n"), std::string::npos);
    EXPECT_NE(access.find("header_access Other Deny local\nheader_access Other Allow all\n"), std::string::npos);
    EXPECT_EQ(dumpLinesOf(dump, "header_replace"), "header_replace User-Agent Quarn/1\n");
    EXPECT_TRUE(Config.header_mangle == nullptr || Config.header_mangle[HDR_OTHER].next == nullptr);
    ASSERT_EQ(parseConfigFile(writeFile("dump.conf", dump).c_str()), 0);
    EXPECT_EQ(dumpAll(), dump);
}

} // namespace
