// Process utilities: hosts file, quoted words, lists, counters, arithmetic.
#include "clock.h"
#include "counters.h"
#include "event.h"
#include "etc_hosts.h"
#include "hostname.h"
#include "lists.h"
#include "tools.h"
#include "words.h"

#include "cache_cf.h"
#include "globals.h"
#include "hook_override.h"
#include "mem.h"
#include "MemBuf.h"
#include "report_text.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <string>
#include <netdb.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// These records are file-scope because the two recording functions below are installed as plain
// function pointers and have no argument through which a fixture could reach them. SetUp clears
// them, so that each test compares only what its own parse entered.
std::vector<std::string> namesEntered;   // "name=address"
std::vector<std::string> addressEntered; // "address: name name ..."
std::string refusedAddress;

// Replaces etcHostsAddName during the fixture's tests. The result steers the parser: 0 accepts the
// name, 1 refuses it. The refusal is decided before anything is recorded, so a refused name leaves
// no trace in namesEntered.
int recordName(const char *name, const char *address)
{
    if (refusedAddress == address)
        return 1;
    namesEntered.push_back(std::string(name) + "=" + address);
    return 0;
}

int recordAddress(const char *address, wordlist *names)
{
    std::string s = std::string(address) + ":";
    for (wordlist *w = names; w; w = w->next)
        s += std::string(" ") + w->key;
    addressEntered.push_back(s);
    return 0;
}

// Runs parseEtcHosts on a temporary file and catches its results in the vectors above. The two
// hook members are constructed with the fixture, so the recorders are in place before SetUp and
// the test body run.
class EtcHostsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        namesEntered.clear();
        addressEntered.clear();
        refusedAddress.clear();
        snprintf(path, sizeof(path), "/tmp/quarn-hosts-XXXXXX");
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // mkstemp is used to reserve a unique name; parse() opens the file again by that name, so
        // this descriptor is not needed.
        close(fd);
        Config.hosts_file = path;
        Config.append_domain = nullptr;
    }
    void TearDown() override
    {
        unlink(path);
        // Config outlives the fixture while path is a member of it, so the pointer has to be
        // cleared here or it would dangle once the fixture is destroyed.
        Config.hosts_file = nullptr;
        Config.append_domain = nullptr;
    }
    void parse(const char *text)
    {
        // Mode "w" truncates, so each call replaces the earlier text. The file must be closed
        // before parseEtcHosts reads it, because until then the text may still sit in the stdio
        // buffer.
        FILE *f = fopen(path, "w");
        fputs(text, f);
        fclose(f);
        parseEtcHosts();
    }
    HookOverride<decltype(etcHostsAddName)> names{etcHostsAddName, recordName};
    HookOverride<decltype(etcHostsAddAddress)> addresses{etcHostsAddAddress, recordAddress};
    char path[64];
};

// One line leads to one name call per name, but to a single address call that carries both names.
TEST_F(EtcHostsTest, CommentCutsTheLineAndBothNamesAreEntered)
{
    parse("10.0.0.1 a b # c\n");
    EXPECT_EQ(namesEntered, (std::vector<std::string>{"a=10.0.0.1", "b=10.0.0.1"}));
    EXPECT_EQ(addressEntered, (std::vector<std::string>{"10.0.0.1: a b"}));
}

TEST_F(EtcHostsTest, AppendDomainOnlyToNamesWithoutDot)
{
    char domain[] = ".example.org";
    // The configured domain brings its own leading dot and is appended as it stands: "a" becomes
    // "a.example.org", while "b.net" already has a dot and is left alone.
    Config.append_domain = domain;
    parse("10.0.0.2 a b.net\n");
    EXPECT_EQ(namesEntered, (std::vector<std::string>{"a.example.org=10.0.0.2", "b.net=10.0.0.2"}));
}

TEST_F(EtcHostsTest, CommentLinesBlanksAndMissingNewline)
{
    // Tabs and repeated blanks both separate names, and "nonames", an address with nothing after
    // it, reaches neither hook. On the last line "e" is ended by a blank and entered, whereas "f"
    // is ended only by the end of the file.
    parse("# 10.9.9.9 x\n"
          "10.0.0.3\tc  d\n"
          "nonames\n"
          "10.0.0.4 e f"); // last name without a separator is not entered
    EXPECT_EQ(namesEntered, (std::vector<std::string>{"c=10.0.0.3", "d=10.0.0.3", "e=10.0.0.4"}));
    EXPECT_EQ(addressEntered, (std::vector<std::string>{"10.0.0.3: c d", "10.0.0.4: e"}));
}

TEST_F(EtcHostsTest, RefusedAddressDropsTheRestOfTheLine)
{
    // The refusal also keeps the address hook from being called for ::1. It ends that line only:
    // the next one is parsed as usual and enters g.
    refusedAddress = "::1";
    parse("::1 localhost ip6-localhost\n10.0.0.5 g\n");
    EXPECT_EQ(namesEntered, (std::vector<std::string>{"g=10.0.0.5"}));
    EXPECT_EQ(addressEntered, (std::vector<std::string>{"10.0.0.5: g"}));
}

TEST_F(EtcHostsTest, NoneMeansNothing)
{
    char none[] = "none";
    // parseEtcHosts is called directly here, since parse() would write to the fixture's own file,
    // which this setting no longer names.
    Config.hosts_file = none;
    parseEtcHosts();
    EXPECT_TRUE(namesEntered.empty());
}

struct QuotedCase {
    const char *text;
    std::vector<std::string> words;
};

// The cases fix the word rules: a quoted part may hold blanks and joins the text touching it, so
// ab"c d"ef is the one word "abc def", and a backslash makes a quote literal. An empty pair of
// quotes is a word of length zero, while blanks alone give no word, so callers must test for NULL
// and not for an empty string to find the end.
TEST(StrTokenQuoted, Words)
{
    const QuotedCase cases[] = {
        {"a \"b c\" d\\\"e", {"a", "b c", "d\"e"}},
        {"  lead\ttab\r\n", {"lead", "tab"}},
        {"x\\ny\\rz \\\\", {"x\ny\rz", "\\"}},
        {"\"\"", {""}},
        {"", {}},
        {"   ", {}},
        {"ab\"c d\"ef g", {"abc def", "g"}},
    };
    for (const auto &c : cases) {
        // The tokenizer takes a writable buffer, so each case works on its own copy of the
        // literal.
        std::string buf = c.text;
        std::vector<std::string> got;
        char *cursor = nullptr;
        // Called in the manner of strtok_r: the text is passed once, then NULL, and cursor carries
        // the position between calls.
        for (char *w = strTokenQuoted(buf.data(), &cursor); w; w = strTokenQuoted(nullptr, &cursor))
            got.push_back(w);
        EXPECT_EQ(got, c.words) << "text: " << c.text;
    }
}

// Escaping and quoting are separate decisions. Backslash, quote, newline and carriage return are
// escaped, and the surrounding quotes come only with a blank or tab. So "two\nlines\r" needs no
// quotes: once escaped, it holds no whitespace. Each result is then read back with strTokenQuoted,
// which must return the original word.
TEST(MemBufAppendQuoted, QuotesOnlyWhenNeededAndReadsBack)
{
    const struct {
        const char *word;
        const char *quoted;
    } cases[] = {
        {"plain", "plain"},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines\r", "two\\nlines\\r"},
        {"tab\there", "\"tab\there\""}, // a tab splits words as a blank does
    };
    for (const auto &c : cases) {
        MemBuf mb = {};
        memBufInitDefault(&mb);
        memBufAppendQuoted(&mb, c.word);
        EXPECT_EQ(std::string(mb.buf, mb.size), c.quoted);
        std::string copy(mb.buf, mb.size);
        char *cursor = nullptr;
        char *w = strTokenQuoted(copy.data(), &cursor);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w, c.word);
        memBufRelease(&mb);
    }
}

TEST(StrPredicates, WhitespaceControlAndNull)
{
    EXPECT_TRUE(strHasWhitespace("a b"));
    EXPECT_TRUE(strHasWhitespace("a\r"));
    EXPECT_FALSE(strHasWhitespace("ab"));
    EXPECT_TRUE(strHasControlChars("a\x7f"));
    // 0x85 lies in 0x80-0x9f, the upper control range of Latin-1, and counts as a control
    // character; 0xe9 is a letter there and must pass.
    EXPECT_TRUE(strHasControlChars("a\x85"));
    EXPECT_FALSE(strHasControlChars("caf\xe9"));
    EXPECT_STREQ(strOrNullText(nullptr), "(NULL)");
}

// The nodes are unlinked from the middle, then the tail, then as the last one left, because each
// case updates different pointers: only the neighbours, the tail, or both ends of the chain.
TEST(Dlink, PushUnlinkKeepsHeadAndTail)
{
    dlink_chain chain = {};
    dlink_node a = {}, b = {}, c = {};
    int da = 1, db = 2, dc = 3;
    dlinkPushTail(&db, &b, &chain);
    dlinkPushHead(&da, &a, &chain);
    dlinkPushTail(&dc, &c, &chain);
    EXPECT_EQ(chain.head, &a);
    EXPECT_EQ(chain.tail, &c);
    dlinkUnlink(&b, &chain);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);
    // An unlinked node must not keep pointing into the chain it left.
    EXPECT_EQ(b.next, nullptr);
    dlinkUnlink(&c, &chain);
    EXPECT_EQ(chain.tail, &a);
    dlinkUnlink(&a, &chain);
    EXPECT_EQ(chain.head, nullptr);
    EXPECT_EQ(chain.tail, nullptr);
    dlink_node *pooled = dlinkNodeAlloc();
    EXPECT_EQ(pooled->next, nullptr);
    dlinkNodeRelease(pooled);
    dlinkNodeRelease(nullptr);
    // The final memory clean-up frees the idle node pool: later nodes come
    // from a new one (the sanitizers catch a stale pool pointer here).
    memModuleClean();
    pooled = dlinkNodeAlloc();
    EXPECT_EQ(pooled->next, nullptr);
    dlinkNodeRelease(pooled);
}

class PoolsEnvironment : public ::testing::Environment {
public:
    void SetUp() override { memTypesInit(); }
};
// The variable exists only so that the registration runs during static initialization, before the
// tests start. The memory types are then set up ahead of the first test that takes a pooled
// object. Google Test owns the environment and deletes it.
const auto *poolsEnv = ::testing::AddGlobalTestEnvironment(new PoolsEnvironment);

// The list is first in, first out, and hands back the very pointers it was given. Taking from an
// emptied list returns NULL, so a caller can loop until then.
TEST(LinkList, AppendAndTakeFirstInOrder)
{
    link_list *l = nullptr;
    int x = 1, y = 2;
    linkListAppend(&l, &x);
    linkListAppend(&l, &y);
    EXPECT_EQ(linkListTakeFirst(&l), &x);
    EXPECT_EQ(linkListTakeFirst(&l), &y);
    EXPECT_EQ(linkListTakeFirst(&l), nullptr);
}

TEST(Counters, KbCarriesWholeKilobytes)
{
    KbCounter k = {};
    kbCounterAdd(&k, 1000);
    // 1000 + 1000 = 2000 bytes, which is one whole KB of 1024 with 976 left over.
    kbCounterAdd(&k, 1000);
    EXPECT_EQ(k.kb, 1);
    EXPECT_EQ(k.bytes, 976);
    // 976 + 3120 = 4096 bytes, exactly 4 KB more, so the remainder must come out as 0 and not stay
    // at 1024.
    kbCounterAdd(&k, 3 * 1024 + 48);
    EXPECT_EQ(k.kb, 5);
    EXPECT_EQ(k.bytes, 0);
}

TEST(Counters, GbCarriesAndFormats)
{
    GbCounter g = {};
    gbCounterAdd(&g, 1500000);
    // The text uses decimal units, although the counter itself carries at 2^30 bytes: 1500000
    // reads as 1.50 MB.
    EXPECT_STREQ(gbCounterText(&g), "1.50 MB");
    for (int i = 0; i < 4; ++i)
        gbCounterAdd(&g, 0x3FFFFFFF + 1); // each addend forces a carry first
    // Normalizing comes before gb and bytes are read, so that a whole gigabyte still held in bytes
    // is moved over. The four additions of 2^30 then show as gb = 4, with the first 1500000 bytes
    // intact.
    gbCounterNormalize(&g);
    EXPECT_EQ(g.count, 5);
    EXPECT_EQ(g.gb, 4);
    EXPECT_EQ(g.bytes, 1500000);
    EXPECT_DOUBLE_EQ(gbCounterValue(&g), 4.0 * 1073741824.0 + 1500000.0);
    // 4 * 2^30 + 1500000 = 4296467296 bytes, which is 4.30 in units of 10^9.
    EXPECT_STREQ(gbCounterText(&g), "4.30 GB");
    GbCounter t = {0, 0, 1000};
    EXPECT_STREQ(gbCounterText(&t), "1.07 TB");
    // Five results may be used in one line.
    const char *r[5];
    for (auto &p : r)
        p = gbCounterText(&t);
    // This compares the pointers, not the texts, which are equal: the first result must not share
    // its buffer with the fifth.
    EXPECT_NE(r[0], r[4]);
}

TEST(Arithmetic, PercentagesAveragesPowers)
{
    struct {
        double a, b;
        int rounded;
        // A zero divisor gives 0 instead of a division by zero, and halves round up: 1 of 200 is
        // 0.5%, shown as 1.
        double exact;
    } pct[] = {{1, 3, 33, 100.0 / 3}, {2, 3, 67, 200.0 / 3}, {5, 0, 0, 0}, {0, 7, 0, 0}, {1, 200, 1, 0.5}};
    for (const auto &p : pct) {
        EXPECT_EQ(percentRounded(p.a, p.b), p.rounded) << p.a << "/" << p.b;
        EXPECT_DOUBLE_EQ(percentDouble(p.a, p.b), p.exact);
    }
    // The third argument is the sample number and the fourth its cap. Sample 1 replaces the old
    // value; sample 5 gives (10 * 4 + 20) / 5 = 12; sample 50 is capped at 10 and gives (10 * 9 +
    // 20) / 10 = 11.
    EXPECT_EQ(runningAverageInt(10, 20, 1, 10), 20);
    EXPECT_EQ(runningAverageInt(10, 20, 5, 10), 12);
    EXPECT_EQ(runningAverageInt(10, 20, 50, 10), 11);
    // Values near the top of an int: the sum would not fit one.
    EXPECT_EQ(runningAverageInt(31001842, 2139747132, 2, 1000), 1085374487);
    // The weighted sum is about a thousand times the largest int, yet averaging two equal values
    // must give that value back.
    EXPECT_EQ(runningAverageInt(2147483647, 2147483647, 1000, 1000), 2147483647);
    EXPECT_DOUBLE_EQ(runningAverageDouble(10, 20, 4, 10), 12.5);
    // 1 counts as a power of ten, and 1000000000 is the largest one that fits a 32-bit int.
    for (int n : {1, 10, 100, 1000000, 1000000000})
        EXPECT_TRUE(isPowerOfTen(n)) << n;
    for (int n : {0, 2, 20, 101, 999})
        EXPECT_FALSE(isPowerOfTen(n)) << n;
}

TEST(Clock, UpdateFillsAllThreeForms)
{
    time_t t = clockUpdate();
    EXPECT_EQ(t, curtime);
    EXPECT_EQ(curtime, current_time.tv_sec);
    // The tolerance is needed because a double of this size resolves only about a quarter of a
    // microsecond.
    EXPECT_NEAR(current_dtime, (double)current_time.tv_sec + current_time.tv_usec / 1e6, 1e-6);
    // The system clock may step into the next second between the update and this call.
    EXPECT_LE(std::labs(time(nullptr) - curtime), 1);
}

TEST(Files, XrenameReportsFailure)
{
    char from[] = "/tmp/quarn-xrename-XXXXXX";
    int fd = mkstemp(from);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string to = std::string(from) + ".new";
    EXPECT_EQ(xrename(from, to.c_str()), 0);
    EXPECT_EQ(access(to.c_str(), F_OK), 0);
    // The first rename moved the file away, so the same call now has no source and must return -1.
    EXPECT_EQ(xrename(from, to.c_str()), -1);
    safeunlink(to.c_str(), 1);
    EXPECT_NE(access(to.c_str(), F_OK), 0);
}

// The pid file is replaced whole (a "-k" run must never find it empty), and
// a symbolic link planted at its name is replaced, not written through.
TEST(Files, PidFileIsReplacedWholeAndNeverWrittenThroughALink)
{
    char dir[] = "/tmp/quarn-pidfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pid = std::string(dir) + "/quarn.pid", target = std::string(dir) + "/target";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the link is made.
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(symlink(target.c_str(), pid.c_str()), 0);
    char *saved = Config.pid_filename;
    Config.pid_filename = pid.data();
    for (int round = 0; round < 2; round++) { // over the link, then over our own file
        pidFileWrite();
        struct stat st;
        // lstat looks at the name itself. stat would follow a link left in place and report the
        // target as a regular file, hiding the failure.
        ASSERT_EQ(lstat(pid.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(pidFileRead(), getpid());
    }
    Config.pid_filename = saved;
    std::ifstream t(target);
    // The old content shows that the first round replaced the link and did not write through it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "keep\n");
    // No temporary file is left beside it.
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"quarn.pid", "target"}));
    unlink(pid.c_str());
    unlink(target.c_str());
    rmdir(dir);
}

TEST(HostName, VisibleHostnameWins)
{
    char name[] = "proxy.example.net";
    Config.visible_hostname = name;
    EXPECT_STREQ(getMyHostname(), "proxy.example.net");
    // With no unique_hostname set, the unique name falls back to the visible one; once set, it
    // takes precedence.
    EXPECT_STREQ(getMyUniqueHostname(), "proxy.example.net");
    char unique[] = "unique.example.net";
    Config.unique_hostname = unique;
    EXPECT_STREQ(getMyUniqueHostname(), "unique.example.net");
    // Both settings point at local arrays and must not survive the test.
    Config.visible_hostname = nullptr;
    Config.unique_hostname = nullptr;
}

// What the host-name lookup finds for this machine: its canonical name, or
// the bare system name when it does not resolve.
std::string systemHostName()
{
    char name[256] = "";
    // gethostname need not terminate a name it cuts short. The array starts zeroed and its last
    // byte is held back, so the string is terminated in either case.
    gethostname(name, sizeof(name) - 1);
    struct hostent *h = gethostbyname(name);
    return h ? h->h_name : name;
}

TEST(HostNameDeathTest, NoFullyQualifiedNameIsLocalhostOnlyWhenSendingASignal)
{
    if (strchr(systemHostName().c_str(), '.'))
        GTEST_SKIP() << "this machine has a fully qualified name";
    // In this style the child process runs the test again from its start, so the settings made
    // before each death statement are made there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Config.visible_hostname = nullptr;
    Config.http_port = nullptr;
    // A -k run has no use for the name: "localhost" stands in, and the
    // dotless name found is kept for later calls.
    opt_send_signal = SIGHUP;
    std::string expected = "first=localhost second=" + systemHostName() + "\n";
    EXPECT_EXIT(
        {
            std::string first = getMyHostname();
            fprintf(stderr, "first=%s second=%s\n", first.c_str(), getMyHostname());
            exit(0);
        },
        ::testing::ExitedWithCode(0), expected);
    // The name found above was kept in the child process only, so this check starts without it.
    // With no signal to send, a dotless name is fatal.
    opt_send_signal = -1;
    EXPECT_DEATH(getMyHostname(),
                 "FATAL: Could not determine fully qualified hostname.  Please set 'visible_hostname'");
}

TEST(CrashNotice, MailedThroughMailProgramWithItsHeaderLines)
{
    char dir[] = "/tmp/quarn-notice-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/mailer";
    std::string capture = std::string(dir) + "/mail.txt";
    std::string input = std::string(dir) + "/input.txt";
    FILE *f = fopen(script.c_str(), "w");
    // The script records two things: which file the shell has as its standard input, read from
    // /proc under the shell's own pid, and its arguments followed by that input. Together they
    // show how the mailer was called and with what.
    fprintf(f, "#!/bin/sh\nreadlink /proc/$$/fd/0 > %s\n{ echo \"args: $*\"; cat; } > %s\n", input.c_str(),
            capture.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);
    std::string program = script, manager = "ops@example.org", unique = "crash.example.net";
    Config.mail_program = program.data();
    Config.cache_mgr = manager.data();
    Config.unique_hostname = unique.data();
    Config.mail_from = nullptr;
    // The captured mail is read straight after this call, so the test relies on the mailer having
    // finished when it returns.
    mailDeathNotice();
    Config.mail_program = Config.cache_mgr = Config.unique_hostname = nullptr;

    std::string text = "The Quarn Cache (version " version_string ") died.\n\n"
                       "You've encountered a fatal error in the Quarn Cache version " version_string ".\n"
                       "If a core file was created (possibly in the swap directory),\n"
                       "please execute 'gdb quarn core' or 'dbx quarn core', then type 'where',\n"
                       "and report the trace back to " QUARN_BUG_REPORT_ADDRESS ".\n\nThanks!\n";
    EXPECT_EQ(deathMessageText(), text);
    std::ifstream in(capture);
    std::string mail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The notice doubles as the end of the header: its first line completes "Subject: ", its first
    // blank line ends the header, and the rest is the body. With mail_from unset, the sender is
    // built from the unique host name.
    EXPECT_EQ(mail,
              "args: ops@example.org\nFrom: quarn@crash.example.net\nTo: ops@example.org\nSubject: " + text + "\n");
    // The message file came from the fixed template and is gone.
    std::ifstream names(input);
    std::string used;
    std::getline(names, used);
    EXPECT_EQ(used.rfind("/tmp/quarn-", 0), 0u) << used;
    // Equal length means only the six X characters were replaced. It also means the file still had
    // its name while the mailer ran, as Linux appends " (deleted)" to the link text of a removed
    // file.
    EXPECT_EQ(used.size(), strlen("/tmp/quarn-XXXXXX"));
    EXPECT_NE(access(used.c_str(), F_OK), 0);
    unlink(script.c_str());
    unlink(capture.c_str());
    unlink(input.c_str());
    rmdir(dir);
}

// One child is held at a pipe while three others have ended. The handler, called directly, must
// collect the three and return without waiting for the fourth.
TEST(Children, ReapChildrenCollectsFinishedChildrenWithoutBlocking)
{
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    pid_t waiting = fork();
    if (waiting == 0) {
        char c;
        // The child must drop its own copy of the write end, or its read would never see the end
        // of the file when the parent closes the other.
        close(gate[1]);
        _exit(read(gate[0], &c, 1) == 0 ? 7 : 8);
    }
    close(gate[0]);
    std::vector<pid_t> finished;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(i);
        finished.push_back(pid);
    }
    // Wait until all three have ended, leaving them to be collected.
    for (pid_t pid : finished) {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    // A handler can interrupt code that is about to read errno, so reapChildren must leave it as
    // it was, even though its last wait changes it.
    errno = EAGAIN;
    alarm(10); // a handler that waited for the running child would hang here
    reapChildren(SIGCHLD);
    alarm(0);
    EXPECT_EQ(errno, EAGAIN);
    for (pid_t pid : finished) {
        int status;
        // -1 with ECHILD means the child no longer exists for this process, so the handler has
        // already collected it. A child still waiting to be collected would return its pid.
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1) << "child " << pid << " not collected";
        EXPECT_EQ(errno, ECHILD);
    }
    // Closing the last write end lets the held child read end of file and exit with 7. That
    // waitpid then still finds it shows the handler left it alone.
    close(gate[1]);
    int status;
    ASSERT_EQ(waitpid(waiting, &status, 0), waiting);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

} // namespace

namespace {

// Figures as the allocator gives them, in bytes and block counts.
struct MallinfoCase {
    const char *what;
    struct mallinfo2 figures;
    const char *report;
};

// In the arena case, use is 6144 + 2 = 6146 KB and free space is 4191744 bytes, cut to 4093 KB:
// 60% and 40% of 10240. In the mapped case the shares are 87.5% and 12.5%, both rounded up, so
// they add up to 101%.
TEST(Heap, MallinfoReportShowsTheAllocatorsFigures)
{
    struct mallinfo2 zero = {};
    struct mallinfo2 arena = {};
    arena.arena = 10 << 20;
    arena.ordblks = 120;
    arena.smblks = 7;
    arena.usmblks = 2048;
    arena.fsmblks = 1536;
    arena.uordblks = (6 << 20) + 1023; // a part of a KB is not shown
    arena.fordblks = (4 << 20) - 4096;
    struct mallinfo2 mapped = {};
    mapped.arena = 1 << 20;
    mapped.ordblks = 4;
    mapped.uordblks = 512 << 10;
    mapped.fordblks = 512 << 10;
    mapped.hblks = 3;
    mapped.hblkhd = 3 << 20;
    const MallinfoCase cases[] = {
        // Nothing in the heap: no share of nothing.
        {"no figures", zero,
         "Memory usage for quarn via mallinfo():\n"
         "\tTotal space in arena:       0 KB\n"
         "\tOrdinary blocks:            0 KB      0 blks\n"
         "\tSmall blocks:               0 KB      0 blks\n"
         "\tHolding blocks:             0 KB      0 blks\n"
         "\tFree Small blocks:          0 KB\n"
         "\tFree Ordinary blocks:       0 KB\n"
         "\tTotal in use:               0 KB 0%\n"
         "\tTotal free:                 0 KB 0%\n"
         "\tTotal size:                 0 KB\n"},
        {"arena only", arena,
         "Memory usage for quarn via mallinfo():\n"
         "\tTotal space in arena:   10240 KB\n"
         "\tOrdinary blocks:         6144 KB    120 blks\n"
         "\tSmall blocks:               2 KB      7 blks\n"
         "\tHolding blocks:             0 KB      0 blks\n"
         "\tFree Small blocks:          1 KB\n"
         "\tFree Ordinary blocks:    4092 KB\n"
         "\tTotal in use:            6146 KB 60%\n"
         "\tTotal free:              4093 KB 40%\n"
         "\tTotal size:             10240 KB\n"},
        // Mapped blocks three times the arena: the shares are of both, not
        // 350% of the arena.
        {"mapped blocks", mapped,
         "Memory usage for quarn via mallinfo():\n"
         "\tTotal space in arena:    1024 KB\n"
         "\tOrdinary blocks:          512 KB      4 blks\n"
         "\tSmall blocks:               0 KB      0 blks\n"
         "\tHolding blocks:          3072 KB      3 blks\n"
         "\tFree Small blocks:          0 KB\n"
         "\tFree Ordinary blocks:     512 KB\n"
         "\tTotal in use:            3584 KB 88%\n"
         "\tTotal free:               512 KB 13%\n"
         "\tTotal size:              4096 KB\n"},
    };
    for (const MallinfoCase &c : cases)
        EXPECT_EQ(reportText([&](Packer *p) { mallinfoReportOf(p, &c.figures); }), c.report) << c.what;
}

// The second field of statm is the resident size in pages; with 4096-byte pages each counts as 4
// KB.
long residentKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, pages = 0;
    statm >> size >> pages;
    return pages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The system allocator by its own names: in the sanitizer build malloc is
// the sanitizer's, which keeps a heap of its own, while the pages that
// heapReturnFree reads the figures of and gives back are the system
// allocator's.
extern "C" void *__libc_malloc(size_t size);
extern "C" void __libc_free(void *p);

TEST(Heap, FreedPagesGoBackOnceTheyOutgrowTheMargin)
{
    heapReturnFree(nullptr); // the first run trims, and notes what is left
    EXPECT_TRUE(eventIsScheduled(heapReturnFree, nullptr));
    // The run has scheduled its next one. That entry is removed so the later direct call does not
    // add a second beside it.
    eventFreeAll();
    // 64 MB of blocks of an object page's size, with one block after them
    // still in use, so that the top of the heap cannot shrink over them.
    std::vector<void *> blocks(16384);
    // Writing to each block makes its pages resident; untouched memory would not show in
    // residentKb.
    for (void *&b : blocks)
        memset(b = __libc_malloc(4112), 1, 4112);
    void *pin = __libc_malloc(4112);
    const long full = residentKb();
    for (void *b : blocks)
        __libc_free(b);
    EXPECT_GT(residentKb(), full - 16 * 1024) << "free alone gave the pages back: nothing to show";
    heapReturnFree(nullptr);
    // At least 48 of the roughly 64 MB must be gone; the rest leaves room for what the allocator
    // keeps and for other changes in the process.
    EXPECT_LT(residentKb(), full - 48 * 1024);
    eventFreeAll();
    // The last block is freed only after the measurement, since until then it has to hold the top
    // of the heap in place.
    __libc_free(pin);
}

} // namespace
