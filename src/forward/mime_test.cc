/*
 * Runs the MIME table and the raw-header helpers against small tables and icon files written to a
 * scratch directory. The header test needs no set-up, while the others share a fixture that builds
 * a fresh directory and configuration and leaves the load to the test. A test then calls mimeInit
 * and judges it by its lookups, by the log text, or by the store entries found under the icon
 * URLs. Config and configured_once are global, so the tests that change them inside a check put
 * them back.
 */
#include "mime.h"

#include "HttpHdrCc.h"
#include "HttpReply.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "globals.h"
#include "internal.h"
#include "rfc1123.h"
#include "store_testlib.h"

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One block serves both kinds of call: with a NULL prefix the name alone decides, with a prefix a
// field of the right name can still be passed over for a later one.
TEST(MimeHeaders, GetHeader)
{
    // Longer than the helper's 1024-byte buffer, so that the cut can be checked below.
    const std::string longValue(2000, 'v');
    // Holds the awkward forms on purpose: a longer name ahead of the wanted one, two blanks after
    // a colon, a tab before a name, a blank before a colon, a repeated field, and a field-like
    // line after the blank line.
    const std::string block = "Hosts: wrong\r\n"
                              "Host: a.example\r\n"
                              "Content-Type:  text/html; charset=x\r\n"
                              "\tX-Indented: y\r\n"
                              "Spaced : z\r\n"
                              "Authorization: Digest d\r\n"
                              "Authorization: Basic abc\r\n"
                              "Long: " +
                              longValue +
                              "\r\n"
                              "\r\n"
                              "Body: no\r\n";
    struct {
        const char *name;
        const char *prefix;
        const char *want; // NULL: not found
        // clang-format off
    } cases[] = {
        {"Host", nullptr, "a.example"},  // not the longer Hosts before it
        {"HOST", nullptr, "a.example"},
        {"Hosts", nullptr, "wrong"},
        {"Hos", nullptr, nullptr},
        {"Content-Type", nullptr, "text/html; charset=x"},
        {"X-Indented", nullptr, "y"},
        {"Spaced", nullptr, "z"},
        {"Body", nullptr, nullptr},  // after the end of the block
        {"Authorization", nullptr, "Digest d"},
        {"Authorization", "basic", "Basic abc"},
        {"Authorization", "Bas", nullptr},  // the prefix must end the word
        {"Authorization", "NTLM", nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        // The result lies in a buffer that the next call overwrites, so each case is judged before
        // the next lookup.
        const char *got = mime_get_header(block.c_str(), c.name, c.prefix);
        if (c.want)
            EXPECT_STREQ(got, c.want) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name << " gave " << got;
    }
    const char *lng = mimeHeaderValue(block.c_str(), "Long");
    ASSERT_NE(lng, nullptr);
    // The cut applies to the whole line, name included: 1023 characters less the 6 of "Long: "
    // leave 1017 of the 2000 v's.
    EXPECT_EQ(std::string(lng), longValue.substr(0, 1023 - strlen("Long: ")));
    // Bare newlines end lines too, and the blank line hides the second Host.
    EXPECT_STREQ(mimeHeaderValue("Host: b\n\nHost: c\n", "Host"), "b");
    // A block that opens with a blank line is already over, so it has no fields.
    EXPECT_EQ(mimeHeaderValue("\n\nHost: c\n", "Host"), nullptr);
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it. Binary mode writes the bytes unchanged, and an existing file is
// replaced.
void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Fields are pattern, type, icon, encoding, transfer mode and options, with "-" for none. The
// doubled backslashes are C++ escapes: "\\.gz$" reaches the file as \.gz$, a literal dot. Order
// matters because the first match wins, and the last lines are there for their errors. Changing a
// line's spacing also changes the log text expected below.
const char *const Table = "# comment line\n"
                          "\n"
                          "^internal-dir$  -  dir.gif  -  ascii\n"
                          "^internal-none$ -  -        -  ascii\n"
                          "\\.gz$          -  zip.gif  gzip  image  +download\n"
                          "\\.tar$  application/x-tar  tar.gif  -  image  +download\n"
                          "\\.txt$  text/plain  text.gif  -  TEXT  +view  # trailing comment\n"
                          "\\.txt$  text/never  -  -  ascii\n" // never reached: the first match wins
                          "\\.gif$  image/gif  -  -  image\n"
                          "\\.missing$  image/gif  missing.gif  -  image\n"
                          "too few fields\n"
                          "([  text/x  -  -  ascii\n"
                          "\\.odd$  text/odd  -  -  ascii  +sideways\r\n";

// Fixture with a scratch directory holding the icons and mime.conf. It loads nothing itself, so a
// test can rewrite the table or start a log capture before calling mimeInit.
class MimeTest : public StoreTest {
protected:
    // The settings made here follow configApplyDefaults, so that they are the ones in force when a
    // test loads the table.
    void SetUp() override
    {
        StoreTest::SetUp();
        configApplyDefaults();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/quarn-mime-XXXXXX";
        dir = mkdtemp(tmpl);
        setConfigString(&Config.visible_hostname, "Cache.Example");
        setConfigString(&Config.icon_directory, dir.c_str());
        // missing.gif is named in the table but left out here, to exercise the failed load. Each
        // body is "GIF89a" plus the file name, so tar.gif is 6 + 7 = 13 bytes long.
        for (const char *icon : {"dir.gif", "zip.gif", "tar.gif", "text.gif"})
            writeText(dir + "/" + icon, std::string("GIF89a") + icon);
        writeText(dir + "/mime.conf", Table);
    }
    // Undoes SetUp in reverse: the table goes first, the store fixture last.
    void TearDown() override
    {
        mimeFreeMemory();
        std::system(("rm -rf " + dir).c_str());
        StoreTest::TearDown();
    }
    // The full URL expected for an icon. The host is in lower case although SetUp configures
    // Cache.Example, so a comparison with it also checks that folding.
    std::string iconUrl(const char *icon)
    {
        // Appended rather than added: GCC 12 with link-time optimization
        // mistakes the temporary's sum for an overflow.
        std::string url = "http://cache.example:3128/quarn-internal-static/icons/";
        return url.append(icon);
    }
    std::string dir;
};

TEST_F(MimeTest, TableLinesAndTheirErrors)
{
    // Must exist before mimeInit runs, since the messages checked are those of the load itself.
    LogCapture log(25, 5);
    mimeInit((dir + "/mime.conf").c_str());
    const std::string text = log.text();
    EXPECT_NE(text.find("mimeInit: added '^internal-dir$  -  dir.gif  -  ascii'\n"), std::string::npos) << text;
    // A bad line costs only itself: the checks that follow find messages about later lines, and
    // the last line still answers a lookup.
    EXPECT_NE(text.find("mimeInit: parse error: 'too few fields'\n"), std::string::npos);
    EXPECT_NE(text.find("mimeInit: regcomp error: '([  text/x  -  -  ascii'\n"), std::string::npos);
    // The table line ends in \r\n, yet the message shows neither character: the line end must not
    // become part of the last option.
    EXPECT_NE(text.find("mimeInit: unknown option: '\\.odd$  text/odd  -  -  ascii  +sideways' (+sideways)\n"),
              std::string::npos);
    EXPECT_NE(text.find("Loaded Icons.\n"), std::string::npos);
    // An icon file that cannot be opened is reported by its path and does not stop the load.
    EXPECT_NE(text.find("mimeLoadIconFile: " + dir + "/missing.gif: No such file or directory\n"), std::string::npos);
    EXPECT_STREQ(mimeLookupType("x.odd"), "text/odd"); // the option is ignored, the line kept
}

TEST_F(MimeTest, Lookups)
{
    mimeInit((dir + "/mime.conf").c_str());
    // x.gz shows the limit of looking through a suffix: its line has an icon and +download, but
    // those are looked up for "x", which matches nothing, so only the encoding and mode remain.
    // internal-none has an entry but no icon, which gives the same "" as no entry at all.
    struct {
        const char *name;
        const char *type;
        const char *encoding;
        char mode;
        int download;
        int view;
        const char *icon; // "" for none
    } cases[] = {
        {"x.tar", "application/x-tar", nullptr, 'I', 1, 0, "tar.gif"},
        // The gz line names only an encoding: type, icon and download come
        // from x.tar, encoding and mode from the gz line.
        {"x.tar.gz", "application/x-tar", "gzip", 'I', 1, 0, "tar.gif"},
        {"x.gz", nullptr, "gzip", 'I', 0, 0, ""},
        {"NOTES.TXT", "text/plain", nullptr, 'A', 0, 1, "text.gif"},
        {"internal-dir", nullptr, nullptr, 'A', 0, 0, "dir.gif"},
        {"internal-none", nullptr, nullptr, 'A', 0, 0, ""},
        {"nothing.here", nullptr, nullptr, 'I', 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // NULL needs its own branch, here and for the encoding, because EXPECT_STREQ compares text
        // and the absence of a value is what some cases expect.
        if (c.type)
            EXPECT_STREQ(mimeLookupType(c.name), c.type);
        else
            EXPECT_EQ(mimeLookupType(c.name), nullptr);
        if (c.encoding)
            EXPECT_STREQ(mimeLookupEncoding(c.name), c.encoding);
        else
            EXPECT_EQ(mimeLookupEncoding(c.name), nullptr);
        EXPECT_EQ(mimeLookupTransferMode(c.name), c.mode);
        EXPECT_EQ(mimeWantsDownloadLink(c.name), c.download);
        EXPECT_EQ(mimeWantsViewLink(c.name), c.view);
        EXPECT_EQ(std::string(mimeIconUrl(c.name)), *c.icon ? iconUrl(c.icon) : "");
    }
    // Read at lookup time: the table is not loaded again, yet the same icon now comes back as a
    // bare path.
    Config.short_icon_urls = 1;
    EXPECT_STREQ(mimeIconUrl("internal-dir"), "/quarn-internal-static/icons/dir.gif");
    Config.short_icon_urls = 0;
}

TEST_F(MimeTest, IconsBecomePermanentObjects)
{
    mimeInit((dir + "/mime.conf").c_str());
    struct stat sb;
    // Size and modification time are taken from the file on disk, so the reply is compared with
    // the real icon and not with fixed numbers.
    ASSERT_EQ(stat((dir + "/tar.gif").c_str(), &sb), 0);
    StoreEntry *e = storeFindPublicByUrl(iconUrl("tar.gif").c_str(), METHOD_GET);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_SPECIAL));
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(e->mem_status, IN_MEMORY);
    // The load must leave no lock behind; the entry is marked by ENTRY_SPECIAL instead.
    EXPECT_EQ(e->lock_count, 0);
    const HttpReply *rep = e->mem_obj->reply;
    EXPECT_EQ(rep->sline.status, HTTP_OK);
    EXPECT_STREQ(httpHeaderStrValue(&rep->header, HDR_CONTENT_TYPE), "image/gif");
    EXPECT_EQ(rep->content_length, sb.st_size);
    EXPECT_EQ(rep->last_modified, sb.st_mtime);
    // The lifetime is given only as max-age, 86400 seconds or one day, with no Expires beside it.
    EXPECT_FALSE(httpHeaderContains(&rep->header, HDR_EXPIRES));
    ASSERT_NE(rep->cache_control, nullptr);
    EXPECT_EQ(rep->cache_control->max_age, 86400);
    MemBuf packed = httpReplyPackToBuf(rep);
    const std::string head(packed.buf, packed.size);
    // The text was copied into head, so the buffer can be released before the checks use it.
    memBufRelease(&packed);
    EXPECT_NE(head.find("\r\nCache-Control: max-age=86400\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nLast-Modified: " + std::string(rfc1123Format(sb.st_mtime)) + "\r\n"), std::string::npos);
    // Memory holds headers and body together: for tar.gif that is hdr_sz plus 13 bytes.
    EXPECT_EQ(e->mem_obj->inmem_hi, rep->hdr_sz + sb.st_size);
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    EXPECT_EQ(storeFindPublicByUrl(iconUrl("missing.gif").c_str(), METHOD_GET), nullptr);

    // Loading again (reconfiguration) keeps the objects already there.
    mimeInit((dir + "/mime.conf").c_str());
    // The same pointer, not merely an equal entry, shows that the second load did not replace the
    // object.
    EXPECT_EQ(storeFindPublicByUrl(iconUrl("tar.gif").c_str(), METHOD_GET), e);
}

// Lookups skip lines whose pattern plainly needs another first or last
// character; patterns that say nothing plain about them are still tried.
TEST_F(MimeTest, QuickChecksNeverHideAMatch)
{
    // Each pattern tempts a first- or last-character check to go wrong. In "b|zz$" the end anchor
    // belongs to one branch only, so bat.c matches through its b though it ends in c. In "x\\$$"
    // the first dollar is a literal character, so tox$ matches.
    writeText(dir + "/quick.conf", "^internal-dir$  -  dir.gif  -  ascii\n"
                                   "^q$  text/q  -  -  ascii\n"
                                   "b|zz$  text/alt  -  -  ascii\n"
                                   "\\.(tar|tgz)$  application/x-tar  -  -  image\n"
                                   "^(readme|todo)$  text/plain  -  -  ascii\n"
                                   "x\\$$  text/dollar  -  -  ascii\n"
                                   "(p)+$  text/p  -  -  ascii\n"
                                   "[0-9]$  text/digit  -  -  ascii\n"
                                   "\\.gif$  image/gif  -  -  image\n");
    mimeInit((dir + "/quick.conf").c_str());
    // Upper-case names must pass the quick checks as well. The empty name has no first or last
    // character to look at and must simply find nothing. internal-dir does match, but its line
    // gives no type.
    struct {
        const char *name;
        const char *type;
        // clang-format off
    } cases[] = {
        {"Q", "text/q"},           {"bat.c", "text/alt"},  {"X.TGZ", "application/x-tar"},
        {"a.tar", "application/x-tar"}, {"README", "text/plain"}, {"tox$", "text/dollar"},
        {"app", "text/p"},         {"v9", "text/digit"},   {"internal-dir", nullptr},
        {"ofa.tgzz", "text/alt"},  {"", nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.type)
            EXPECT_STREQ(mimeLookupType(c.name), c.type);
        else
            EXPECT_EQ(mimeLookupType(c.name), nullptr);
    }
    EXPECT_EQ(std::string(mimeIconUrl("INTERNAL-DIR")), iconUrl("dir.gif"));
}

// A reload drops the icon URLs that listings made: they name the cache as
// it was called then. Freed once only, whether the table stays or goes.
TEST_F(MimeTest, ReloadAfterListingsNamesTheCacheAnew)
{
    const std::string table = dir + "/mime.conf";
    mimeInit(table.c_str());
    // The pointer is good only until the table is reloaded, so each check below asks for the URL
    // again and compares a copy.
    const char *url = nullptr;
    int view = 0, download = 0;
    mimeListingLookup("x.tar", &url, &view, &download);
    EXPECT_EQ(std::string(url), iconUrl("tar.gif"));
    // The new name alone is not enough; the mimeInit that follows is what drops the URL made under
    // the old one.
    setConfigString(&Config.visible_hostname, "Renamed.Example");
    mimeInit(nullptr); // no table named: the old one stays
    mimeListingLookup("x.tar", &url, &view, &download);
    EXPECT_EQ(std::string(url), "http://renamed.example:3128/quarn-internal-static/icons/tar.gif");
    mimeInit(table.c_str());
    mimeListingLookup("x.tar", &url, &view, &download);
    EXPECT_EQ(std::string(url), "http://renamed.example:3128/quarn-internal-static/icons/tar.gif");
    // Replaces a table whose listing has just made a URL; TearDown then frees one that has made
    // none.
    mimeInit(table.c_str());
}

// Tells two cases apart: with NULL the loaded table still answers, while after a path that cannot
// be opened the lookup finds nothing.
TEST_F(MimeTest, UnreadableTableKeepsNone)
{
    mimeInit((dir + "/mime.conf").c_str());
    mimeInit(nullptr);
    EXPECT_STREQ(mimeLookupType("a.tar"), "application/x-tar");
    LogCapture log(25, 1);
    mimeInit((dir + "/absent.conf").c_str());
    EXPECT_NE(log.text().find("mimeInit: " + dir + "/absent.conf: No such file or directory\n"), std::string::npos);
    EXPECT_EQ(mimeLookupType("a.tar"), nullptr);
}

// Fatal while the server starts; a reconfigure that reads such a table
// loses that icon only.
TEST_F(MimeTest, IconWithoutAContentTypeIsFatalAtStartOnly)
{
    // No line here matches dir.odd itself, so that icon has no type. It stands before tar.gif, so
    // finding tar.gif at the end proves that the load went on past the bad icon.
    writeText(dir + "/mime.conf", "^internal-dir$ - dir.odd - ascii\n"
                                  "\\.tar$  application/x-tar  tar.gif  -  image\n"
                                  "\\.gif$  image/gif  -  -  image\n");
    writeText(dir + "/dir.odd", "x");
    // The statement runs in a child process, so its log setting and half-done load do not reach
    // this one. The message is matched against the child's stderr, hence the change of debug_log.
    EXPECT_DEATH(
        {
            debug_log = stderr;
            mimeInit((dir + "/mime.conf").c_str());
        },
        "FATAL: Unknown icon format while reading mime.conf");
    // Stands for a server that is already running, which turns the fatal error into a logged one.
    // It is cleared right after the load because it is global.
    configured_once = 1;
    LogCapture log(25, 0);
    mimeInit((dir + "/mime.conf").c_str());
    configured_once = 0;
    EXPECT_NE(log.text().find("ERROR: Unknown icon format while reading mime.conf: icon 'dir.odd' is not served\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(storeFindPublicByUrl(iconUrl("dir.odd").c_str(), METHOD_GET), nullptr);
    EXPECT_NE(storeFindPublicByUrl(iconUrl("tar.gif").c_str(), METHOD_GET), nullptr);
}

// The table we ship: every icon a listing asks for exists and loads.
TEST_F(MimeTest, ShippedTableLoadsEveryIcon)
{
    // QUARN_SOURCE_DIR must be set in the environment: a std::string cannot be built from NULL.
    const std::string src = getenv("QUARN_SOURCE_DIR");
    setConfigString(&Config.icon_directory, (src + "/etc/icons").c_str());
    // Captures at 1, not the 5 of the table-line test: the "added" messages begin with "mimeInit:
    // " too and would trip the check below.
    LogCapture log(25, 1);
    mimeInit((src + "/etc/mime.conf").c_str());
    EXPECT_EQ(log.text().find("mimeInit: "), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("mimeLoadIconFile: "), std::string::npos) << log.text();
    for (const char *name : {"internal-dirup", "internal-dir", "internal-link", "internal-view", "internal-download",
                             "internal-text", "internal-menu", "internal-index", "internal-binary", "internal-telnet",
                             "internal-image", "internal-movie", "internal-sound", "internal-unknown"}) {
        // Copied because mimeIconUrl returns a static buffer.
        const std::string url = mimeIconUrl(name);
        ASSERT_NE(url, "") << name;
        EXPECT_NE(storeFindPublicByUrl(url.c_str(), METHOD_GET), nullptr) << name;
    }
    EXPECT_STREQ(mimeLookupType("linux.tar.gz"), "application/x-tar");
    EXPECT_STREQ(mimeLookupEncoding("linux.tar.gz"), "gzip");
    EXPECT_STREQ(mimeLookupType("index.HTML"), "text/html");
    EXPECT_EQ(mimeLookupTransferMode("README"), 'A');
}

} // namespace
