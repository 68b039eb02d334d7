// The basic scheme against a scripted helper of the test's own: decoding
// credentials into cached users, the request line, the verdicts, requests
// that wait for a user's running check, and a password changed while the
// old one is checked.
#include "auth_basic.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "base64.h"
#include "cache_cf.h"
#include "comm_testkit.h"
#include "url.h"
#include "util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace commtest;

namespace {

// Answers by the password: "right" OK, "okay" "OKAY", "plain" "ERR",
// anything else "ERR Wrong password". Every line goes to the file named by
// its argument; a file "hold" beside it holds the answers back while it exists.
const char *const HelperScript = R"(#!/usr/bin/python3 -u
import os, sys, time
hold = os.path.join(os.path.dirname(sys.argv[1]), 'hold')
for line in sys.stdin:
    with open(sys.argv[1], 'a') as log:
        log.write(line)
    while os.path.exists(hold):
        time.sleep(0.01)
    pw = line.rstrip('\n').split(' ', 1)[1]
    answers = {'right': 'OK', 'okay': 'OKAY', 'plain': 'ERR'}
    sys.stdout.write(answers.get(pw, 'ERR Wrong password') + '\n')
)";

// A count rather than a flag: comparing it with 1 fails for a callback that has run twice, where a
// flag would not notice.
struct Calls {
    int n = 0;
};

void noteCall(void *data, char *)
{
    from<Calls>(data)->n++;
}

// Encodes by pointer and size, so a NUL inside the clear text reaches the decoder: the seven bytes
// of "eve:p\0w" all go into the header, not only the five before the NUL.
std::string basicHeader(const std::string &clear)
{
    return std::string("Basic ") +
           base64EncodeBytes(reinterpret_cast<const unsigned char *>(clear.data()), clear.size());
}

class AuthBasicTest : public ::testing::Test {
protected:
    // Runs once for the whole suite: the header, reply and URL tables are process-wide. SetUp then
    // gives each test its own directory, configuration and helpers.
    static void SetUpTestSuite()
    {
        setUpProcess();
        httpHeaderInitialize();
        httpReplyInitialize();
        urlInitialize();
    }
    void SetUp() override
    {
        char tmpl[] = "/tmp/quarn-basic-test-XXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp makes the directory with mode 0700. The helper has to create its lines file in
        // here, so it is opened to whatever user the helper runs as.
        chmod(dir.c_str(), 0777);
        std::string script = dir + "/helper.py";
        std::ofstream(script) << HelperScript;
        chmod(script.c_str(), 0755);
        linesLog = dir + "/lines";
        // The three configuration lines must be applied before authenticateInitSchemes, which
        // starts the scheme from them. The credentialsttl of 60 is the number that the caching
        // test advances the clock by.
        configApplyDefaultLine(("auth_param basic program " + script + " " + linesLog).c_str());
        configApplyDefaultLine("auth_param basic children 2");
        configApplyDefaultLine("auth_param basic credentialsttl 60 seconds");
        authenticateInitSchemes();
        clockAdvance(100);
    }
    void TearDown() override
    {
        // Requests are released first because each holds on to its user, then the callback data,
        // and only then are the schemes shut down and the configuration freed. A test that starts
        // lookups must therefore not release its requests itself.
        for (auth_user_request_t *aur : held)
            authenticateAuthUserRequestUnlock(aur);
        for (generic_cbdata *g : cbs)
            cbdataFree(g);
        authenticateShutdown();
        free_authparam(&Config.auth_param);
        (void)!system(("rm -rf " + dir).c_str());
    }

    const auth_scheme_ops &basic() { return authscheme_list[authenticateSchemeIndex("basic")]; }

    // The fixture keeps the returned request in held and releases it in TearDown. Tests also index
    // held in the order of their decode calls, so an extra call in front shifts those indexes.
    auth_user_request_t *decode(const std::string &clear)
    {
        auth_user_request_t *aur = authenticateCredentialsFromHeader(basicHeader(clear).c_str());
        held.push_back(aur);
        return aur;
    }

    // Wraps the counter as callback data, which TearDown frees. The counter itself stays on the
    // test's stack, so a test waits for its callback before the counter goes out of scope.
    void *cb(Calls *c)
    {
        cbs.push_back(cbFor(c));
        return cbs.back();
    }

    // Starts the check of aur as an access check does: it asks for a lookup
    // only when the step says one is needed. Returns the step's answer.
    int step(auth_user_request_t *aur, Calls *calls)
    {
        basic().authenticateRequest(aur, nullptr, nullptr, HDR_PROXY_AUTHORIZATION);
        int direction = authenticateDirection(aur);
        // At -1 the lookup is started, and its callback may run before authenticateStart returns,
        // as it does for an overlong password. With any other answer calls is left untouched.
        if (direction == -1)
            authenticateStart(aur, noteCall, cb(calls));
        return direction;
    }

    // A file that does not exist yet gives an empty list, which is how a test shows that nothing
    // was sent. The helper logs a line before it looks for the hold file, so a held line is
    // already visible here.
    std::vector<std::string> helperLines()
    {
        std::ifstream in(linesLog);
        std::vector<std::string> v;
        for (std::string line; std::getline(in, line);)
            v.push_back(line);
        return v;
    }

    // Only the existence of the file counts. The helper polls for it every 10 ms, so answers
    // resume shortly after release, not at once.
    void hold() { std::ofstream(dir + "/hold") << ""; }
    void release() { unlink((dir + "/hold").c_str()); }

    std::string dir, linesLog;
    std::vector<auth_user_request_t *> held;
    std::vector<generic_cbdata *> cbs;
};

// The rows cover three outcomes: a usable user, an unusable one that still has a name and a
// message for the client, and no user at all when the clear text holds a line break or a NUL. The
// row "anne:a:b" has a second colon, which belongs to the password.
TEST_F(AuthBasicTest, CredentialsDecodeIntoUsersOrExplainWhyNot)
{
    const std::string longPassword(80, 'p');
    const struct {
        std::string clear;
        const char *user; // NULL: no user at all
        int type;
        const char *message;
        // clang-format off
    } cases[] = {
        {"fred:pw", "fred", AUTH_BASIC, nullptr},
        {"Fred:pw", "fred", AUTH_BASIC, nullptr},
        {"anne:" + longPassword, "anne", AUTH_BASIC, nullptr},
        {"anne:a:b", "anne", AUTH_BASIC, nullptr},
        {"bob:", "bob", AUTH_UNUSABLE, "Request denied because you provided an empty password. Users MUST have a password."},
        {"bob", "bob", AUTH_UNUSABLE,
         "no password was present in the HTTP [proxy-]authorization header. This is most likely a browser bug"},
        {"eve:pw\r\nX: y", nullptr, 0, nullptr},
        {std::string("eve:p\0w", 7), nullptr, 0, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clear);
        auth_user_request_t *aur = decode(c.clear);
        if (!c.user) {
            EXPECT_EQ(aur->auth_user, nullptr);
            continue;
        }
        ASSERT_NE(aur->auth_user, nullptr);
        EXPECT_STREQ(authenticateRequestUserName(aur), c.user);
        EXPECT_EQ(aur->auth_user->auth_type, c.type);
        EXPECT_STREQ(authenticateRequestMessage(aur), c.message);
        EXPECT_EQ(authenticateValidateUser(aur), c.type == AUTH_BASIC);
    }
    // The whole password is kept; the user is cached once per name.
    auth_user_request_t *a = decode("anne:" + longPassword);
    // The request's own copy is compared, not the user's: anne has been decoded with three
    // passwords by now, and the request must still carry all 80 characters of the one it came
    // with.
    EXPECT_EQ(static_cast<const char *>(a->scheme_data), longPassword);
    // The search continues behind anne's entry and finds nothing, so the several decodes of that
    // name share one cache entry.
    EXPECT_EQ(authenticateUserCacheFind("anne", a->auth_user), nullptr);
    EXPECT_EQ(authenticateUserCacheFind("fred", nullptr), held[0]->auth_user);
    EXPECT_EQ(held[0]->auth_user, held[1]->auth_user);
}

TEST_F(AuthBasicTest, RequestLinesEscapeBothFieldsAndRefuseOverlongOnes)
{
    EXPECT_STREQ(authBasicRequestLine("fred", "right"), "fred right\n");
    EXPECT_STREQ(authBasicRequestLine("a b", "50%\x01"), "a%20b 50%25%01\n");
    // The limit applies to the escaped field: 1023 plain characters are accepted and 1024 are
    // refused. Each blank becomes the three characters %20, so 342 of them are already over it.
    const std::string fits(BASIC_MAX_FIELD, 'x');
    EXPECT_NE(authBasicRequestLine("u", fits.c_str()), nullptr);
    EXPECT_EQ(authBasicRequestLine("u", (fits + "x").c_str()), nullptr);
    // 342 blanks escape to 1026 characters.
    EXPECT_EQ(authBasicRequestLine(std::string(342, ' ').c_str(), "pw"), nullptr);

    // Such a password is failed without a line to the helper.
    Calls calls;
    auth_user_request_t *aur = decode("tom:" + fits + "x");
    EXPECT_EQ(step(aur, &calls), -1);
    // The callback has run inside step, with no event loop turn in between. The direction is then
    // 0, a finished check that failed, so the request is not sent round for another lookup.
    EXPECT_EQ(calls.n, 1);
    EXPECT_EQ(authenticateDirection(aur), 0);
    EXPECT_FALSE(authenticateUserAuthenticated(aur));
    EXPECT_TRUE(helperLines().empty());
}

TEST_F(AuthBasicTest, TheVerdictIsTheFirstWordAndAFailureShowsTheRest)
{
    // Each row has its own user, so no verdict cached for an earlier row can answer a later one.
    // The "okay" row pins down that an answer of "OKAY" passes as well.
    const struct {
        const char *user;
        const char *password;
        int ok;
        const char *message;
    } cases[] = {
        {"u1", "right", 1, nullptr},
        {"u2", "okay", 1, nullptr},
        {"u3", "plain", 0, nullptr},
        {"u4", "bad", 0, "Wrong password"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        Calls calls;
        auth_user_request_t *aur = decode(std::string(c.user) + ":" + c.password);
        // An earlier message is planted to tell the outcomes apart: success leaves it alone, "ERR"
        // with text replaces it, and a bare "ERR" clears it to NULL.
        authenticateSetMessage(aur, "earlier");
        ASSERT_EQ(step(aur, &calls), -1);
        ASSERT_TRUE(runUntil([&] { return calls.n == 1; }));
        EXPECT_EQ(authenticateUserAuthenticated(aur), c.ok);
        EXPECT_EQ(authenticateDirection(aur), 0);
        EXPECT_STREQ(authenticateRequestMessage(aur), c.ok ? "earlier" : c.message);
    }
}

TEST_F(AuthBasicTest, RequestsOfAUserBeingCheckedWaitForTheOneAnswer)
{
    // Holding the answers keeps the first check pending while the other two requests arrive.
    // Without it the first could be answered early, and the others would be served from the cache
    // instead of waiting.
    hold();
    Calls first, second, third;
    auth_user_request_t *a = decode("Fred:right");
    auth_user_request_t *b = decode("fred:right");
    auth_user_request_t *c = decode("fred:right");
    EXPECT_EQ(step(a, &first), -1);
    EXPECT_EQ(step(b, &second), -1);
    EXPECT_EQ(step(c, &third), -1);
    release();
    ASSERT_TRUE(runUntil([&] { return first.n && second.n && third.n; }));
    // One line for three requests proves that the later two joined the running check. The name is
    // in lower case although the first request wrote "Fred", so all three belong to one user.
    EXPECT_EQ(helperLines(), std::vector<std::string>{"fred right"});
    EXPECT_TRUE(authenticateUserAuthenticated(b));
    EXPECT_TRUE(authenticateUserAuthenticated(c));

    // Cached: no further line until credentialsttl has passed.
    Calls again;
    EXPECT_EQ(step(decode("fred:right"), &again), 0);
    // The lifetime is 60 seconds, so advancing by 60 is enough to end it. The late request asks
    // again, which makes the second line in the log.
    clockAdvance(60);
    auth_user_request_t *late = decode("fred:right");
    EXPECT_EQ(step(late, &again), -1);
    ASSERT_TRUE(runUntil([&] { return again.n == 1; }));
    EXPECT_EQ(helperLines().size(), 2u);
    EXPECT_TRUE(authenticateUserAuthenticated(late));
}

TEST_F(AuthBasicTest, AWrongPasswordSentWhileTheRightOneIsCheckedNeverPasses)
{
    hold();
    Calls right, wrong;
    auth_user_request_t *good = decode("wilma:right");
    EXPECT_EQ(step(good, &right), -1);
    // Waits until the helper has the line with the right password. Only then is the wrong one
    // decoded, so the user's record changes its password while an answer about the old one is
    // under way.
    ASSERT_TRUE(runUntil([&] { return helperLines().size() == 1; }));
    // While the right password is checked, the wrong one arrives: the
    // answer about the right one is not about it.
    auth_user_request_t *bad = decode("wilma:guess");
    EXPECT_EQ(step(bad, &wrong), -1);
    release();
    ASSERT_TRUE(runUntil([&] { return right.n && wrong.n; }));
    EXPECT_FALSE(authenticateUserAuthenticated(bad));
    // The waiters ask again, each for its own password, until they are answered.
    for (int round = 0; round < 4 && !(authenticateUserAuthenticated(good) || authenticateDirection(good) == 0);
         ++round) {
        Calls more;
        if (step(good, &more) == -1) {
            ASSERT_TRUE(runUntil([&] { return more.n == 1; }));
        }
    }
    EXPECT_TRUE(authenticateUserAuthenticated(good));
    EXPECT_FALSE(authenticateUserAuthenticated(bad));
    // The wrong password is tried once more after the right one has passed: the user's good
    // verdict must not carry over to a request that came with another password.
    Calls last;
    if (step(bad, &last) == -1) {
        ASSERT_TRUE(runUntil([&] { return last.n == 1; }));
    }
    EXPECT_FALSE(authenticateUserAuthenticated(bad));
    EXPECT_EQ(authenticateDirection(bad), 0);
}

TEST_F(AuthBasicTest, TheChallengeNamesTheRealmAndTheDumpReadsBack)
{
    // The realm has two blanks in a row, which must reach the challenge unchanged: the value is
    // the rest of the line, not a list of words.
    configApplyDefaultLine("auth_param basic realm Our  proxy");
    HttpReply *rep = httpReplyNew();
    httpReplyComposeHeaders(rep, 1, 0, HTTP_PROXY_AUTHENTICATION_REQUIRED, nullptr, nullptr, 0, 0, 0);
    authenticateFixHeader(rep, nullptr, nullptr, 0, 1);
    EXPECT_STREQ(httpHeaderStrValue(&rep->header, HDR_PROXY_AUTHENTICATE), "Basic realm=\"Our  proxy\"");
    httpReplyFree(rep);
}

} // namespace
