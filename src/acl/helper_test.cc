// Helper pools against a real program that misbehaves on request: replies
// split over two writes, two lines for one request, a line that never ends,
// a process that exits; restarts and the rapid-crash limit on a moved clock;
// broken replies and their replacements;
// the queue warnings; shutdown, and a reconfigure's shutdown and new start
// with requests pending; the stateful reservation.
#include "helper.h"

#include "MemBuf.h"
#include "Packer.h"
#include "comm_testkit.h"
#include "globals.h"
#include "ipc.h"
#include "tools.h"
#include "util.h"
#include "wordlist.h"

#include <fstream>
#include <set>
#include <sys/stat.h>

using namespace commtest;

namespace {

// Answers "echo X" with X; "split X" with X in two writes, the second once
// the pool has read the first (a pipe's or socket's bytes not yet read are
// what FIONREAD or TIOCOUTQ counts); "two" with two
// lines; "late X" with X and, a moment later, a stale "stale" line; "long"
// with 8191 bytes and no newline; "bytes HEX" with the bytes
// HEX spells; "exit" by exiting; "stall" never; "hold X" with X once the
// file named by its argument with ".release" added exists. Every line it
// reads goes to the file named by its argument.
const char *const HelperScript = R"(#!/usr/bin/python3 -u
import fcntl, os, stat, struct, sys, termios, time
log = open(sys.argv[1], 'a')
def unread():
    fd = sys.stdout.fileno()
    what = termios.FIONREAD if stat.S_ISFIFO(os.fstat(fd).st_mode) else termios.TIOCOUTQ
    return struct.unpack('i', fcntl.ioctl(fd, what, b'\0' * 4))[0]
for line in sys.stdin:
    log.write(line); log.flush()
    w = line.rstrip('\n').split(' ', 1)
    cmd, arg = w[0], (w[1] if len(w) > 1 else '')
    out = sys.stdout
    if cmd == 'echo':
        out.write(arg + '\n')
    elif cmd == 'split':
        out.write(arg[:2]); out.flush()
        while unread():
            time.sleep(0.001)
        out.write(arg[2:] + '\n')
    elif cmd == 'two':
        out.write('first\nsecond\n')
    elif cmd == 'late':
        out.write(arg + '\n'); out.flush()
        time.sleep(0.3)
        out.write('stale\n')
    elif cmd == 'long':
        out.write('a' * 8191)
    elif cmd == 'bytes':
        out.buffer.write(bytes.fromhex(arg))
    elif cmd == 'exit':
        sys.exit(0)
    elif cmd == 'stall':
        pass
    elif cmd == 'hold':
        while not os.path.exists(sys.argv[1] + '.release'):
            time.sleep(0.01)
        out.write(arg + '\n')
    out.flush()
)";

struct Answer {
    bool called = false;
    bool null = false;
    std::string text;
    helper_stateful_server *server = nullptr;
};

void answerDone(void *data, char *reply)
{
    Answer *a = from<Answer>(data);
    a->called = true;
    a->null = reply == nullptr;
    a->text = reply ? reply : "";
}

void statefulDone(void *data, helper_stateful_server *server, char *reply)
{
    Answer *a = from<Answer>(data);
    a->called = true;
    a->null = reply == nullptr;
    a->text = reply ? reply : "";
    a->server = server;
}

// A request and the test's record of its answer.
struct Ask {
    Answer answer;
    generic_cbdata *cb;
    explicit Ask() : cb(cbFor(&answer)) {}
    ~Ask() { cbdataFree(cb); }
    Ask(const Ask &) = delete;
    Ask &operator=(const Ask &) = delete;
};

// The loop's clock jumps to the replacements' starts, but a new process
// takes real time to start and answer: while the clock runs ahead of it,
// the loop waits, so the limit is generous in both clocks.
static const double LongWait = 600;

class HelperTest : public ::testing::Test {
protected:
    std::string dir;
    std::string script;
    std::string linesLog;
    wordlist *cmd = nullptr;

    void SetUp() override
    {
        setUpProcess();
        char tmpl[] = "/tmp/quarn-helper-test-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0777); // the child runs without root
        script = dir + "/helper.py";
        linesLog = dir + "/lines";
        FILE *f = fopen(script.c_str(), "w");
        fputs(HelperScript, f);
        fclose(f);
        chmod(script.c_str(), 0755);
        wordlistAppend(&cmd, script.c_str());
        wordlistAppend(&cmd, linesLog.c_str());
        clockAdvance(100); // well past any earlier start
    }
    void TearDown() override
    {
        wordlistFreeAll(&cmd);
        std::string rm = "rm -rf " + dir;
        (void)!system(rm.c_str());
    }

    helper *startPool(int n, int channel = IPC_TCP_PAIR)
    {
        helper *hlp = helperPoolNew("testpool");
        hlp->command_line = cmd;
        hlp->processes_wanted = n;
        hlp->channel_type = channel;
        helperOpenServers(hlp);
        return hlp;
    }

    // Shuts the pool down and waits for its processes to go.
    void stopPool(helper *hlp)
    {
        helperShutdown(hlp);
        CbDataRef<helper> ref(hlp);
        EXPECT_TRUE(runUntil([&] { return hlp->n_running == 0; }));
        helperPoolDelete(hlp);
    }

    std::string report(const helper *hlp)
    {
        MemBuf mb;
        memBufInitDefault(&mb);
        Packer p;
        packerToMemBufInit(&p, &mb);
        helperPoolReport(&p, hlp);
        packerRelease(&p);
        std::string s(mb.buf, mb.size);
        memBufRelease(&mb);
        return s;
    }
};

TEST_F(HelperTest, EachRequestGetsTheFirstLineOfItsOwnReply)
{
    struct Case {
        const char *line;
        bool null;
        const char *reply;
        // clang-format off
    } cases[] = {
        {"echo hello world\n", false, "hello world"},
        {"split abcdef\n", false, "abcdef"}, // delivered once, whole
        {"two\n", false, "first"},
        {"echo next\n", false, "next"},      // not the "second" left over
        {"echo \n", false, ""},
    };
    // clang-format on
    // A socket pair, and two pipes (whose ends close one by one).
    for (int channel : {IPC_TCP_PAIR, IPC_PIPE_PAIR}) {
        SCOPED_TRACE(channel);
        helper *hlp = startPool(1, channel);
        ASSERT_EQ(hlp->n_running, 1);
        for (const Case &c : cases) {
            Ask ask;
            helperSubmit(hlp, c.line, answerDone, ask.cb);
            ASSERT_TRUE(runUntil([&] { return ask.answer.called; })) << c.line;
            EXPECT_EQ(ask.answer.null, c.null) << c.line;
            EXPECT_EQ(ask.answer.text, c.reply) << c.line;
        }
        EXPECT_EQ(hlp->stats.requests, 5);
        EXPECT_EQ(hlp->stats.replies, 5);
        stopPool(hlp);
    }
}

TEST_F(HelperTest, ALineThatFillsTheBufferEndsTheProcessWithANullAnswer)
{
    helper *hlp = startPool(3);
    Ask ask;
    helperSubmit(hlp, "long\n", answerDone, ask.cb);
    ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
    EXPECT_TRUE(ask.answer.null);
    EXPECT_EQ(hlp->n_running, 2);
    EXPECT_NE(logText().find("WARNING: testpool #1 (FD"), std::string::npos);
    stopPool(hlp);
}

// A reply line holding a NUL is broken wherever the NUL sits: the process
// goes, as one whose line never ends, and its request gets the failure
// answer; the other processes serve on. Bytes after the newline are no part
// of the reply, but start a line nobody asked for: the process goes after
// its answer.
TEST_F(HelperTest, AReplyHoldingANulEndsTheProcessWithANullAnswer)
{
    struct Case {
        const char *hex; // the reply's bytes
        bool broken;
        const char *reply;
        bool replaced; // the process goes
        // clang-format off
    } cases[] = {
        {"4f4b000a", true, "", true},                 // "OK\0\n"
        {"000a", true, "", true},                     // "\0\n"
        {"4f4b20757365723d61006e0a", true, "", true}, // "OK user=a\0n\n"
        {"4f4b0a00", false, "OK", true},              // "OK\n\0"
        {"4f4b0a", false, "OK", false},               // "OK\n"
    };
    // clang-format on
    for (bool stateful : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(stateful ? "stateful " : "stateless ") + c.hex);
            const std::string line = std::string("bytes ") + c.hex + "\n";
            const size_t logged = logText().size();
            Ask ask, next;
            if (!stateful) {
                helper *hlp = startPool(3);
                helperSubmit(hlp, line.c_str(), answerDone, ask.cb);
                ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
                EXPECT_EQ(hlp->n_running, c.replaced ? 2 : 3);
                helperSubmit(hlp, "echo fine\n", answerDone, next.cb);
                ASSERT_TRUE(runUntil([&] { return next.answer.called; }));
                stopPool(hlp);
            } else {
                statefulhelper *hlp = helperStatefulPoolNew("testpool");
                hlp->command_line = cmd;
                hlp->processes_wanted = 3;
                hlp->channel_type = IPC_TCP_PAIR;
                helperStatefulOpenServers(hlp);
                helperStatefulSubmit(hlp, line.c_str(), statefulDone, ask.cb, nullptr);
                ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
                EXPECT_EQ(hlp->n_running, c.replaced ? 2 : 3);
                if (!c.replaced)
                    helperStatefulReleaseServer(ask.answer.server);
                helperStatefulSubmit(hlp, "echo fine\n", statefulDone, next.cb, nullptr);
                ASSERT_TRUE(runUntil([&] { return next.answer.called; }));
                helperStatefulReleaseServer(next.answer.server);
                helperStatefulShutdown(hlp);
                CbDataRef<statefulhelper> ref(hlp);
                EXPECT_TRUE(runUntil([&] { return hlp->n_running == 0; }));
                helperStatefulPoolDelete(hlp);
            }
            EXPECT_EQ(ask.answer.null, c.broken);
            EXPECT_EQ(ask.answer.text, c.reply);
            EXPECT_EQ(next.answer.text, "fine");
            const std::string log = logText().substr(logged);
            EXPECT_EQ(log.find("WARNING: testpool #1 sent ") != std::string::npos, c.replaced) << log;
        }
    }
}

TEST_F(HelperTest, ReportShowsProcessesCountsAndFlags)
{
    helper *hlp = startPool(5);
    Ask busy;
    helperSubmit(hlp, "stall http://user:secret@example.com/\n", answerDone, busy.cb);
    Ask done;
    helperSubmit(hlp, "echo ok\n", answerDone, done.cb);
    ASSERT_TRUE(runUntil([&] { return done.answer.called; }));
    hlp->requestForLog = helperRequestFirstWord;
    std::string r = report(hlp);
    EXPECT_NE(r.find("number running: 5 of 5\n"), std::string::npos) << r;
    EXPECT_NE(r.find("requests sent: 2\n"), std::string::npos) << r;
    EXPECT_NE(r.find("replies received: 1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("queue length: 0\n"), std::string::npos) << r;
    // The stalled one is busy and shows its request through the filter only.
    EXPECT_NE(r.find("\tB  \t"), std::string::npos) << r;
    EXPECT_NE(r.find("\tstall\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("secret"), std::string::npos) << r;
    helperShutdown(hlp);
    // The busy process stays until it answers or dies; only it is left.
    ASSERT_TRUE(runUntil([&] { return hlp->n_running == 1; }));
    EXPECT_NE(report(hlp).find("\tB S\t"), std::string::npos);
    EXPECT_FALSE(busy.answer.called);
    helperPoolDelete(hlp);
    // Shut down and unowned, it goes when it ends.
    kill(static_cast<const helper_server *>(hlp->servers.head->data)->pid, SIGKILL);
    ASSERT_TRUE(runUntil([&] { return busy.answer.called; }));
    EXPECT_TRUE(busy.answer.null);
}

TEST_F(HelperTest, NoPoolOrNoProcessAnswersNullAtOnce)
{
    Ask none;
    helperSubmit(nullptr, "echo x\n", answerDone, none.cb);
    EXPECT_TRUE(none.answer.called && none.answer.null);

    helper *hlp = helperPoolNew("empty"); // never started
    Ask idle;
    helperSubmit(hlp, "echo x\n", answerDone, idle.cb);
    EXPECT_TRUE(idle.answer.called && idle.answer.null);
    helperPoolDelete(hlp);
}

// The queue holds twice as many requests as there are processes: one more
// fails at once, with a warning, while the server runs on. A queued
// request whose caller has gone leaves the queue: at once when room is
// needed, else within a second.
TEST_F(HelperTest, TheQueueWarnsOncePer30SecondsAndRefusesPastItsBound)
{
    helper *hlp = startPool(1);
    std::vector<std::unique_ptr<Ask>> asks;
    static std::set<void *> gone; // the callers the owner says have gone
    gone.clear();
    hlp->callerGone = [](void *data) -> int { return gone.count(data); };
    auto submit = [&](const char *line) {
        asks.push_back(std::make_unique<Ask>());
        helperSubmit(hlp, line, answerDone, asks.back()->cb);
        return asks.back().get();
    };
    const std::string busy = "WARNING: All testpool processes are busy.";
    const std::string overload = "WARNING: Too many queued testpool requests (2 on 1)";
    int before = countOf(logText(), busy);
    submit("stall\n");
    EXPECT_EQ(countOf(logText(), busy), before); // nothing queued yet
    submit("echo 1\n");                          // queue 1 == running
    EXPECT_EQ(countOf(logText(), busy), before + 1);
    Ask *leaving = submit("echo 2\n");
    EXPECT_EQ(hlp->stats.queue_size, 2);
    EXPECT_EQ(countOf(logText(), overload), 0);
    for (int i = 0; i < 3; ++i) {
        Ask *refused = submit("echo more\n");
        EXPECT_TRUE(refused->answer.called && refused->answer.null);
    }
    EXPECT_EQ(hlp->stats.queue_size, 2);
    EXPECT_EQ(countOf(logText(), overload), 1); // once per 30 seconds
    EXPECT_EQ(countOf(logText(), busy), before + 1);
    // Its caller gone, a queued request makes room for the next one.
    gone.insert(leaving->cb);
    clockAdvance(31);
    Ask *later = submit("echo later\n");
    EXPECT_FALSE(later->answer.called);
    EXPECT_TRUE(leaving->answer.called && leaving->answer.null);
    EXPECT_EQ(hlp->stats.queue_size, 2);
    EXPECT_EQ(countOf(logText(), busy), before + 2);
    EXPECT_NE(logText().find("up to 2 pending requests queued"), std::string::npos);
    // Without anyone asking for room, the loop drops it within a second.
    gone.insert(asks[1]->cb);
    ASSERT_TRUE(runSkipping([&] { return asks[1]->answer.called; }, 2.0));
    EXPECT_TRUE(asks[1]->answer.null);
    EXPECT_EQ(hlp->stats.queue_size, 1);
    // The stalled process dies: its request gets NULL, the queue drains
    // into the restarted pool.
    kill(static_cast<const helper_server *>(hlp->servers.head->data)->pid, SIGKILL);
    ASSERT_TRUE(runUntil([&] { return later->answer.called; }));
    EXPECT_TRUE(asks[0]->answer.null);
    EXPECT_EQ(later->answer.text, "later");
    stopPool(hlp);
}

// Processes that die while fewer than half are left restart the pool, or,
// within 30 s of the last start, end the server (the server's first start,
// no request sent yet) or suspend the pool: its requests fail at once
// until a new round starts a second later.
TEST_F(HelperTest, DeathsRestartThePoolOrSuspendItOrEndTheServerWhenTooRapid)
{
    enum Outcome { RUNNING, SUSPENDED, FATAL };
    struct Case {
        int deaths;
        double advance;
        bool by_request;     // a request makes it exit, else it is killed
        bool server_running; // past the server's first start
        Outcome outcome;
        int running_after;
        // clang-format off
    } cases[] = {
        {2, 31, true, false, RUNNING, 3},  // 3 active > 5 / 2: no restart
        {3, 31, true, false, RUNNING, 7},  // 2 active: five new ones join the two
        {3, 5, false, false, FATAL, 0},    // on its own, at the first start
        {3, 5, true, false, SUSPENDED, 0}, // a client's requests did it
        {3, 5, false, true, SUSPENDED, 0}, // the server was running
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.deaths << " deaths after " << c.advance << " s, by "
                                        << (c.by_request ? "request" : "kill")
                                        << (c.server_running ? ", server running" : ""));
        auto run = [&] {
            configured_once = c.server_running;
            helper *hlp = startPool(5);
            configured_once = 0;
            clockAdvance(c.advance);
            const size_t logged = logText().size();
            for (int i = 0; i < c.deaths; ++i) {
                if (c.by_request) {
                    Ask ask;
                    helperSubmit(hlp, "exit\n", answerDone, ask.cb);
                    ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
                    EXPECT_TRUE(ask.answer.null);
                } else {
                    const int left = hlp->n_active;
                    kill(static_cast<const helper_server *>(hlp->servers.head->data)->pid, SIGKILL);
                    ASSERT_TRUE(runUntil([&] { return hlp->n_active < left; }));
                }
            }
            if (c.outcome == SUSPENDED) {
                const std::string log = logText().substr(logged);
                EXPECT_EQ(countOf(log, "ERROR: The testpool helpers are crashing too rapidly, need help!"), 1);
                // The two left take nothing more and go; requests fail at once.
                ASSERT_TRUE(runUntil([&] { return hlp->n_running == 0; }));
                Ask refused;
                helperSubmit(hlp, "echo x\n", answerDone, refused.cb);
                EXPECT_TRUE(refused.answer.called && refused.answer.null);
                // A new round comes after the delay, and serves.
                ASSERT_TRUE(runSkipping([&] { return hlp->n_running == 5; }, LongWait));
                Ask served;
                helperSubmit(hlp, "echo back\n", answerDone, served.cb);
                ASSERT_TRUE(runUntil([&] { return served.answer.called; }));
                EXPECT_EQ(served.answer.text, "back");
            }
            EXPECT_EQ(hlp->n_running, c.outcome == SUSPENDED ? 5 : c.running_after);
            stopPool(hlp);
        };
        if (c.outcome == FATAL)
            EXPECT_DEATH(run(), "The testpool helpers are crashing too rapidly, need help!");
        else
            run();
    }
}

// Each suspension in a row doubles the wait before the next round.
TEST_F(HelperTest, ASuspendedPoolComesBackAfterAGrowingDelay)
{
    configured_once = 1;
    helper *hlp = startPool(1);
    configured_once = 0;
    for (const char *delay : {"in 1 s", "in 2 s", "in 4 s"}) {
        const size_t logged = logText().size();
        Ask ask;
        helperSubmit(hlp, "exit\n", answerDone, ask.cb);
        ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
        EXPECT_NE(logText().substr(logged).find(std::string("new helpers start ") + delay), std::string::npos)
            << logText().substr(logged);
        ASSERT_TRUE(runSkipping([&] { return hlp->n_running == 1; }, LongWait));
    }
    stopPool(hlp);
}

// A process the pool closes for a broken reply is no crash: eight in a
// row, in a pool of two well within 30 s of its start, neither restart the
// pool nor end the server. Each gets a new process after a delay that
// doubles up to a second, and a good reply starts the delays afresh.
TEST_F(HelperTest, BrokenRepliesReplaceTheProcessWithAGrowingDelay)
{
    const char *const broken[] = {"long\n", "bytes 4f4b000a\n"};
    const char *const delays[] = {"0.05", "0.10", "0.20", "0.40", "0.80", "1.00", "1.00"};
    // Returns the delays the log gave the replacements of n broken replies.
    auto breakIt = [&](auto submit, auto running, int n) {
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i) {
            const size_t logged = logText().size();
            Ask ask;
            submit(broken[i % 2], &ask);
            EXPECT_TRUE(runSkipping([&] { return ask.answer.called; }, LongWait)) << i;
            EXPECT_TRUE(ask.answer.null) << i;
            const std::string log = logText().substr(logged);
            const size_t at = log.find("a new one starts in ");
            got.push_back(at == std::string::npos ? "none" : log.substr(at + 20, 4));
        }
        EXPECT_TRUE(runSkipping([&] { return running() == 2; }, LongWait));
        return got;
    };
    auto expected = [&](int n) {
        std::vector<std::string> e;
        for (int i = 0; i < n; ++i)
            e.push_back(delays[std::min(i, 6)]);
        return e;
    };

    // Eight broken replies in a row, then a good one is answered.
    auto breakThenAnswer = [&](auto submit, auto running, Ask *good) {
        EXPECT_EQ(breakIt(submit, running, 8), expected(8));
        submit("echo fine\n", good);
        ASSERT_TRUE(runSkipping([&] { return good->answer.called; }, LongWait));
        EXPECT_EQ(good->answer.text, "fine");
    };

    const size_t logged = logText().size();
    helper *hlp = startPool(2);
    auto submit = [&](const char *line, Ask *ask) { helperSubmit(hlp, line, answerDone, ask->cb); };
    auto running = [&] { return hlp->n_running; };
    Ask good;
    breakThenAnswer(submit, running, &good);
    EXPECT_EQ(breakIt(submit, running, 2), expected(2));
    stopPool(hlp);

    statefulhelper *shlp = helperStatefulPoolNew("testpool");
    shlp->command_line = cmd;
    shlp->processes_wanted = 2;
    shlp->channel_type = IPC_TCP_PAIR;
    helperStatefulOpenServers(shlp);
    auto ssubmit = [&](const char *line, Ask *ask) {
        helperStatefulSubmit(shlp, line, statefulDone, ask->cb, nullptr);
    };
    Ask sgood;
    breakThenAnswer(
        ssubmit, [&] { return shlp->n_running; }, &sgood);
    helperStatefulReleaseServer(sgood.answer.server);
    helperStatefulShutdown(shlp);
    CbDataRef<statefulhelper> ref(shlp);
    EXPECT_TRUE(runUntil([&] { return shlp->n_running == 0; }));
    helperStatefulPoolDelete(shlp);
    EXPECT_EQ(countOf(logText().substr(logged), "Too few testpool processes"), 0);
}

// Replacements not yet started go with a shutdown: nothing starts after it.
TEST_F(HelperTest, AShutdownDropsTheReplacementsNotYetStarted)
{
    helper *hlp = startPool(2);
    Ask ask;
    helperSubmit(hlp, "long\n", answerDone, ask.cb);
    ASSERT_TRUE(runSkipping([&] { return ask.answer.called; }, LongWait));
    EXPECT_EQ(hlp->replacements_pending, 1);
    helperShutdown(hlp);
    CbDataRef<helper> ref(hlp);
    EXPECT_TRUE(runSkipping([&] { return hlp->n_running == 0; }, LongWait));
    clockAdvance(5);
    runSkipping([] { return false; }, 2);
    EXPECT_EQ(hlp->n_running, 0);
    helperPoolDelete(hlp);
}

// A reconfigure or rotate shuts a pool down and starts it again: the
// process busy at that moment answers what it holds, and the request that
// waited goes to the new process. Nothing is answered inside the move.
TEST_F(HelperTest, AMoveLetsTheBusyProcessAnswerAndTheQueueGoToTheNewOne)
{
    for (bool stateful : {false, true}) {
        SCOPED_TRACE(stateful ? "stateful" : "stateless");
        unlink((linesLog + ".release").c_str());
        Ask held, queued;
        helper *hlp = nullptr;
        statefulhelper *shlp = nullptr;
        if (!stateful) {
            hlp = startPool(1);
            helperSubmit(hlp, "hold old\n", answerDone, held.cb);
            helperSubmit(hlp, "echo queued\n", answerDone, queued.cb);
            EXPECT_EQ(hlp->stats.queue_size, 1);
        } else {
            shlp = helperStatefulPoolNew("testpool");
            shlp->command_line = cmd;
            shlp->processes_wanted = 1;
            shlp->channel_type = IPC_TCP_PAIR;
            helperStatefulOpenServers(shlp);
            helperStatefulSubmit(shlp, "hold old\n", statefulDone, held.cb, nullptr);
            helperStatefulSubmit(shlp, "echo queued\n", statefulDone, queued.cb, nullptr);
            EXPECT_EQ(shlp->stats.queue_size, 1);
        }
        ASSERT_TRUE(runUntil([&] { return fileText(linesLog).find("hold old") != std::string::npos; }));
        reconfiguring = 1;
        if (!stateful) {
            helperShutdown(hlp);
            helperOpenServers(hlp);
        } else {
            helperStatefulShutdown(shlp);
            helperStatefulOpenServers(shlp);
        }
        reconfiguring = 0;
        EXPECT_FALSE(held.answer.called || queued.answer.called);
        ASSERT_TRUE(runUntil([&] { return queued.answer.called; }));
        EXPECT_EQ(queued.answer.text, "queued");
        EXPECT_FALSE(held.answer.called);
        std::ofstream(linesLog + ".release").put('\n');
        ASSERT_TRUE(runUntil([&] { return held.answer.called; }));
        EXPECT_EQ(held.answer.text, "old");
        if (!stateful) {
            // The old process goes after its answer; the new one stays.
            EXPECT_TRUE(runUntil([&] { return hlp->n_running == 1; }));
            stopPool(hlp);
        } else {
            EXPECT_NE(held.answer.server, queued.answer.server);
            CbDataRef<statefulhelper> ref(shlp);
            helperStatefulReleaseServer(held.answer.server); // shut down: it goes now
            EXPECT_TRUE(runUntil([&] { return shlp->n_running == 1; }));
            helperStatefulReleaseServer(queued.answer.server);
            helperStatefulShutdown(shlp);
            EXPECT_TRUE(runUntil([&] { return shlp->n_running == 0; }));
            helperStatefulPoolDelete(shlp);
        }
    }
}

// What no process will take is answered NULL, but from the loop once the
// move is over, never inside it (where the caller's configuration is being
// read again): a pool freed during a reconfigure, and one shut down and not
// started again (its definition removed). No process is needed to show it.
TEST_F(HelperTest, WhatNoProcessWillTakeIsAnsweredAfterTheMove)
{
    for (bool freed : {true, false}) {
        SCOPED_TRACE(freed ? "freed" : "not started again");
        const size_t logged = logText().size();
        helper *hlp = helperPoolNew("gone");
        reconfiguring = 1;
        Ask waiting;
        helperSubmit(hlp, "echo x\n", answerDone, waiting.cb);
        helperShutdown(hlp);
        if (freed)
            helperPoolDelete(hlp);
        reconfiguring = 0;
        EXPECT_FALSE(waiting.answer.called);
        ASSERT_TRUE(runUntil([&] { return waiting.answer.called; }));
        EXPECT_TRUE(waiting.answer.null);
        EXPECT_EQ(countOf(logText().substr(logged), "WARNING: freeing gone helper with 1 requests queued"),
                  freed ? 1 : 0);
        if (!freed)
            helperPoolDelete(hlp);
    }
}

// A process that sends a line no request asked for, or two lines for one,
// is out of step: the next request would get a stale answer. It is closed
// after the answer it gave and replaced; the next request is answered by
// the new process.
TEST_F(HelperTest, AProcessOutOfStepIsReplaced)
{
    for (const char *line : {"late first\n", "two\n"}) {
        SCOPED_TRACE(line);
        const size_t logged = logText().size();
        helper *hlp = startPool(1);
        const int pid = static_cast<const helper_server *>(hlp->servers.head->data)->pid;
        Ask ask;
        helperSubmit(hlp, line, answerDone, ask.cb);
        ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
        EXPECT_EQ(ask.answer.text, "first");
        ASSERT_TRUE(runSkipping(
            [&] {
                return hlp->n_running == 1 && static_cast<const helper_server *>(hlp->servers.head->data)->pid != pid;
            },
            LongWait));
        Ask next;
        helperSubmit(hlp, "echo next\n", answerDone, next.cb);
        ASSERT_TRUE(runUntil([&] { return next.answer.called; }));
        EXPECT_EQ(next.answer.text, "next");
        EXPECT_EQ(countOf(logText().substr(logged), "WARNING: testpool #1 sent "), 1);
        stopPool(hlp);
    }
}

// A conversation queued for a process, whose caller goes before one is
// free, never starts: the process released meanwhile is free for the next
// conversation, not left reserved with none.
TEST_F(HelperTest, AQueuedConversationWhoseCallerHasGoneLeavesTheProcessFree)
{
    statefulhelper *hlp = helperStatefulPoolNew("statepool");
    hlp->command_line = cmd;
    hlp->processes_wanted = 1;
    hlp->channel_type = IPC_TCP_PAIR;
    helperStatefulOpenServers(hlp);
    Ask first;
    helperStatefulSubmit(hlp, "echo one\n", statefulDone, first.cb, nullptr);
    ASSERT_TRUE(runUntil([&] { return first.answer.called; }));
    helper_stateful_server *srv = first.answer.server;
    for (const char *queued : {static_cast<const char *>("echo two\n"), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(queued ? queued : "(no text)");
        auto leaving = std::make_unique<Ask>();
        helperStatefulSubmit(hlp, queued, statefulDone, leaving->cb, nullptr);
        EXPECT_EQ(hlp->stats.queue_size, 1);
        leaving.reset(); // its caller goes
        helperStatefulReleaseServer(srv);
        EXPECT_EQ(hlp->stats.queue_size, 0);
        EXPECT_FALSE(srv->flags & HELPER_RESERVED);
        EXPECT_EQ(helperStatefulGetServer(hlp), srv);
    }
    helperStatefulReleaseServer(srv);
    helperStatefulShutdown(hlp);
    CbDataRef<statefulhelper> ref(hlp);
    EXPECT_TRUE(runUntil([&] { return hlp->n_running == 0; }));
    helperStatefulPoolDelete(hlp);
}

TEST_F(HelperTest, StatefulReservationCarriesAConversation)
{
    statefulhelper *hlp = helperStatefulPoolNew("statepool");
    hlp->command_line = cmd;
    hlp->processes_wanted = 2;
    hlp->channel_type = IPC_TCP_PAIR;
    helperStatefulOpenServers(hlp);
    ASSERT_EQ(hlp->n_running, 2);

    // Without text: the reserved process comes back at once.
    Ask take;
    helperStatefulSubmit(hlp, nullptr, statefulDone, take.cb, nullptr);
    ASSERT_TRUE(take.answer.called);
    helper_stateful_server *srv = take.answer.server;
    ASSERT_NE(srv, nullptr);
    EXPECT_TRUE(srv->flags & HELPER_RESERVED);

    // Two exchanges on it; it stays reserved between them.
    for (const char *word : {"one", "two-words here"}) {
        Ask ask;
        std::string line = std::string("echo ") + word + "\n";
        helperStatefulSubmit(hlp, line.c_str(), statefulDone, ask.cb, srv);
        ASSERT_TRUE(runUntil([&] { return ask.answer.called; }));
        EXPECT_EQ(ask.answer.text, word);
        EXPECT_EQ(ask.answer.server, srv);
        EXPECT_TRUE(srv->flags & HELPER_RESERVED);
    }
    // Both reserved: a third conversation waits for a release.
    helper_stateful_server *other = helperStatefulGetServer(hlp);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(helperStatefulGetServer(hlp), nullptr);
    Ask waiting;
    helperStatefulSubmit(hlp, "echo queued\n", statefulDone, waiting.cb, nullptr);
    EXPECT_EQ(hlp->stats.queue_size, 1);
    helperStatefulReleaseServer(other);
    ASSERT_TRUE(runUntil([&] { return waiting.answer.called; }));
    EXPECT_EQ(waiting.answer.server, other);
    EXPECT_EQ(waiting.answer.text, "queued");

    // Shut down while both are reserved: each goes when it is released.
    helperStatefulShutdown(hlp);
    EXPECT_EQ(hlp->n_running, 2);
    CbDataRef<statefulhelper> ref(hlp);
    helperStatefulReleaseServer(srv);
    ASSERT_TRUE(runUntil([&] { return hlp->n_running == 1; }));
    helperStatefulReleaseServer(other);
    ASSERT_TRUE(runUntil([&] { return hlp->n_running == 0; }));
    EXPECT_EQ(countOf(logText(), "WARNING: statepool #"), 0); // none was lost
    helperStatefulPoolDelete(hlp);
}

} // namespace
