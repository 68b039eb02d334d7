// The digest scheme through the framework's calls, as an access check
// drives it: credentials decoded from a header, the helper's answer, the
// authentication step and the direction it leaves, challenges, nextnonce,
// the nonce sweep and the configuration dump.
#include "auth_digest.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "cache_cf.h"
#include "comm_testkit.h"
#include "log_capture_testlib.h"
#include "rfc2617.h"
#include "url.h"

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace commtest;

namespace {

// SetUp configures this realm, ha1Hex digests it and header() sends it. The pattern in challenge()
// and the text expected by ConfigurationDump spell it out again, so a new value has to be put
// there too.
const char *const kRealm = "Test Realm";
const char *const kPassword = "secret";

// With plain "MD5" the digest covers user, realm and password, so no nonce or cnonce is passed.
// The result is 32 hex digits, the form in which the tests hand a helper's answer to the scheme.
std::string ha1Hex(const std::string &user, const char *password)
{
    HASH ha1;
    HASHHEX hex;
    digestComputeHA1("MD5", user.c_str(), kRealm, password, nullptr, nullptr, ha1, hex);
    return hex;
}

// The cnonce "c0ffee", the qop "auth" and the uri "/x" are fixed here and must stay equal to what
// header() sends, or responses meant to be right no longer match.
std::string responseFor(const std::string &user, const std::string &nonce, const char *nc, const char *method,
                        const char *password)
{
    HASHHEX ha1 = "";
    // The copy takes the 32 digits without their terminator; the zeros left by the initialisation
    // end the string.
    memcpy(ha1, ha1Hex(user, password).c_str(), HASHHEXLEN);
    HASHHEX ha2 = "";
    HASHHEX response;
    digestComputeResponse(ha1, nonce.c_str(), nc, "c0ffee", "auth", method, "/x", ha2, response);
    return response;
}

class DigestTest : public ::testing::Test {
protected:
    request_t *request = nullptr;
    // The reference of each record that decode() makes, kept until TearDown. A test can therefore
    // look at its credentials at any point and must not unlock them itself.
    std::vector<auth_user_request_t *> held;
    // Users stay cached from test to test: each test has a name of its own.
    std::string user = ::testing::UnitTest::GetInstance()->current_test_info()->name();

    // A Digest header of user for nonce at count nc; an item mapped to ""
    // is left out, any other entry replaces that item's text after the '='
    // ("+name" adds an item).
    std::string header(const std::string &nonce, const char *nc = "00000001",
                       std::map<std::string, std::string> items = {}, const char *password = kPassword)
    {
        // The response is digested from the fixture's user and the nonce and nc arguments, not
        // from items. A test that replaces the username and wants a matching response must replace
        // that as well, as ANonceBelongsToItsFirstUser does.
        std::vector<std::pair<std::string, std::string>> all = {
            {"username", "\"" + user + "\""},
            {"realm", std::string("\"") + kRealm + "\""},
            {"nonce", "\"" + nonce + "\""},
            {"uri", "\"/x\""},
            {"qop", "auth"},
            {"nc", nc},
            {"cnonce", "\"c0ffee\""},
            {"response", "\"" + responseFor(user, nonce, nc, "GET", password) + "\""},
        };
        std::string text = "Digest ";
        for (auto &[key, value] : all) {
            auto it = items.find(key);
            const std::string &v = it == items.end() ? value : it->second;
            // Text of no length drops the item. A quoted empty value is two characters long and is
            // still sent, which is how "an empty user name" differs from "no user name".
            if (v.empty())
                continue;
            // "Digest " is 7 characters, so the comma goes in once an item stands before it, even
            // when the first item of the list was left out.
            if (text.size() > 7)
                text += ", ";
            text += key + "=" + v;
        }
        // Added items come last, with the plus sign cut off: "+algorithm" mapped to "SHA-256"
        // appends ", algorithm=SHA-256". Keys without the plus were dealt with in the loop above.
        for (auto &[key, value] : items)
            if (key.rfind("+", 0) == 0)
                text += ", " + key.substr(1) + "=" + value;
        return text;
    }

    static void apply(const std::string &line) { configApplyDefaultLine(line.c_str()); }

    static const auth_scheme_ops &ops() { return authscheme_list[authenticateSchemeIndex("digest")]; }

    void SetUp() override
    {
        setUpProcess();
        // A helper that is never read: the tests give its answers themselves.
        apply("auth_param digest program /bin/cat");
        apply("auth_param digest children 1");
        apply(std::string("auth_param digest realm ") + kRealm);
        // The schemes are started after the program, children and realm lines, so that the digest
        // scheme has its settings by then.
        authenticateInitSchemes();
        // The method and uri are those header() digests. The POST test changes the method
        // afterwards to make the two differ.
        request = requestLinkAdd(requestNew(METHOD_GET, PROTO_HTTP, "/x"));
    }

    void TearDown() override
    {
        // The credentials go first: the last unlock of a record lets the scheme free its data and
        // drop its nonce reference, which has to happen before the scheme is shut down.
        for (auth_user_request_t *aur : held)
            authenticateAuthUserRequestUnlock(aur);
        requestLinkDrop(request);
        authenticateShutdown();
        // Drops this test's settings, so that a nonce_max_count or nonce_strictness given in one
        // test does not carry over into the next.
        free_authparam(&Config.auth_param);
    }

    // A nonce as a challenge hands it out.
    std::string challenge(auth_user_request_t *aur = nullptr, std::string *stale = nullptr)
    {
        // The challenge is written to a scratch reply. Its value is copied into a string before
        // the reply is freed, because the pattern's matches point into that text.
        HttpReply *rep = httpReplyNew();
        ops().addChallenge(aur, rep, HDR_PROXY_AUTHENTICATE, request);
        std::string value = httpHeaderStrValue(&rep->header, HDR_PROXY_AUTHENTICATE);
        httpReplyFree(rep);
        std::smatch m;
        // The whole value must match, so an added, missing or reordered item fails here. The check
        // does not end the test: after a mismatch the returned nonce is empty and the caller goes
        // on with it.
        EXPECT_TRUE(std::regex_match(value, m,
                                     std::regex("Digest realm=\"Test Realm\", nonce=\"([^\"]{16})\", qop=\"auth\", "
                                                "stale=(true|false)")))
            << value;
        if (stale)
            *stale = m[2];
        return m[1];
    }

    auth_user_request_t *decode(const std::string &text)
    {
        auth_user_request_t *aur = authenticateCredentialsFromHeader(text.c_str());
        held.push_back(aur);
        return aur;
    }

    // Use this on credentials that decoded properly: refused ones have a NULL scheme_data, so
    // tests assert authenticateValidateUser first.
    static digest_request_h *req(auth_user_request_t *aur) { return static_cast<digest_request_h *>(aur->scheme_data); }

    // Where the credentials stand: "ok", "refused" (the check is over),
    // "stale" (challenge again), "lookup" (the helper must answer), "error".
    static std::string outcome(auth_user_request_t *aur)
    {
        // Direction 0 says just that nothing more is to be exchanged, which holds for success and
        // for failure alike; isAuthenticated tells the two apart.
        switch (authenticateDirection(aur)) {
        case 0:
            return ops().isAuthenticated(aur) ? "ok" : "refused";
        case 1:
            return "stale";
        case -1:
            return "lookup";
        default:
            return "error";
        }
    }

    // The authentication step as an access check runs it, with the helper's
    // answer given whenever the step asks for one.
    std::string check(auth_user_request_t *aur, const char *password = kPassword, int *answers = nullptr)
    {
        // A wrong password with HA1 unknown takes three rounds: the step asks, the step finds a
        // mismatch and asks again, the step refuses. The limit of four leaves room for that and
        // keeps a step that goes on asking from looping without end.
        for (int round = 0; round < 4; ++round) {
            ops().authenticateRequest(aur, request, nullptr, HDR_PROXY_AUTHORIZATION);
            if (outcome(aur) != "lookup")
                break;
            if (answers)
                ++*answers;
            // The answer is made for the fixture's user with this function's password, whatever
            // password the header was digested with. Giving the two different passwords is how a
            // test plays a wrong or a changed one.
            authenticateDigestHandleAnswer(aur, ha1Hex(user, password).c_str());
        }
        return outcome(aur);
    }
};

// All cases share one nonce at count 1, so the final good request with that same nonce and count
// shows that refused credentials leave it untouched.
TEST_F(DigestTest, DecodingRefusesWhatCannotBeCredentials)
{
    std::string nonce = challenge();
    struct Case {
        const char *what;
        std::map<std::string, std::string> items;
        const char *user; // the name kept for logging: "=" the test's user, NULL none
        const char *logged;
        // clang-format off
    } cases[] = {
        {"an unknown nonce", {{"nonce", "\"AAAAAAAAAAAAAAAA\""}}, "=", "Unexpected or invalid nonce recieved"},
        {"no nonce", {{"nonce", ""}}, "=", "Unexpected or invalid nonce recieved"},
        {"no qop", {{"qop", ""}}, "=", "Invalid qop option recieved"},
        {"another qop", {{"qop", "auth-int"}}, "=", "Invalid qop option recieved"},
        {"a short response", {{"response", "\"0123456789abcdef0123456789abcde\""}}, "=",
         "Response length invalid"},
        {"an empty user name", {{"username", "\"\""}}, "", "Empty or not present username"},
        {"no user name", {{"username", ""}}, nullptr, "Empty or not present username"},
        {"a cnonce without its nc", {{"nc", ""}}, "=", "nonce count length invalid"},
        {"an nc of 7 digits", {{"nc", "0000001"}}, "=", "nonce count length invalid"},
        {"an nc of 9 digits", {{"nc", "000000001"}}, "=", "nonce count length invalid"},
        {"qop without cnonce", {{"cnonce", ""}}, "=", "qop without cnonce, or vice versa!"},
        {"an unknown algorithm", {{"+algorithm", "SHA-256"}}, "=", "invalid algorithm specified!"},
        // What would end or split the helper's line: no name is kept either.
        {"a control in the user name", {{"username", "\"al\x01ice\""}}, nullptr, "control character"},
        {"a tab in the user name", {{"username", "\"al\tice\""}}, nullptr, "control character"},
        {"a control in the realm", {{"realm", "\"Test\x7fRealm\""}}, "=", "control character"},
        {"a quoted value not closed in its item", {{"response", "\"0123456789abcdef0123456789abcdef"}}, "=",
         "unterminated quoted value"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A capture for each case, so that a message logged for an earlier one cannot satisfy the
        // search below.
        LogCapture log(29, 4);
        auth_user_request_t *aur = decode(header(nonce, "00000001", c.items));
        EXPECT_FALSE(authenticateValidateUser(aur));
        // Refused credentials still get a user record, of type AUTH_UNUSABLE and without request
        // data, so that there is a name to log.
        ASSERT_NE(aur->auth_user, nullptr);
        EXPECT_EQ(aur->auth_user->auth_type, AUTH_UNUSABLE);
        EXPECT_EQ(aur->scheme_data, nullptr);
        const char *name = authenticateRequestUserName(aur);
        // An empty name and no name are told apart: username="" is kept as an empty string, while
        // a missing item or a name with a control character leaves NULL.
        if (c.user)
            EXPECT_STREQ(name, strcmp(c.user, "=") == 0 ? user.c_str() : c.user);
        else
            EXPECT_EQ(name, nullptr);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // None of it spent the nonce or tied it to anyone.
    EXPECT_EQ(check(decode(header(nonce))), "ok");
}

TEST_F(DigestTest, DecodingTakesItemsInAnyOrderAndCaseAndDefaultsTheAlgorithm)
{
    std::string nonce = challenge();
    // The header mixes what the parser must bear: two blanks after the scheme, names in other
    // cases, a comma with no blank after it and one with a blank before it, a quoted qop, the
    // unused item opaque and a bare word without '='.
    std::string text = "Digest  RESPONSE=\"" + responseFor(user, nonce, "00000001", "GET", kPassword) +
                       "\",cnonce=\"c0ffee\", nc=00000001 ,qop=\"auth\", opaque=\"x\", uri=\"/x\", nonce=\"" + nonce +
                       "\", realm=\"" + kRealm + "\", Username=\"" + user + "\", extra";
    auth_user_request_t *aur = decode(text);
    ASSERT_TRUE(authenticateValidateUser(aur));
    EXPECT_EQ(aur->auth_user->auth_type, AUTH_DIGEST);
    // The header names no algorithm, so this value was filled in by the decoding.
    EXPECT_STREQ(req(aur)->algorithm, "MD5");
    EXPECT_STREQ(req(aur)->nc, "00000001");
    EXPECT_EQ(check(aur), "ok");
    // Without a uri the response is held against an empty one.
    auth_user_request_t *nouri = decode(header(challenge(), "00000001", {{"uri", ""}}));
    // A missing uri is no decoding failure. The response was digested for "/x", so the mismatch
    // shows up later, in the check.
    ASSERT_TRUE(authenticateValidateUser(nouri));
    EXPECT_EQ(check(nouri), "refused");
}

TEST_F(DigestTest, NonceCountsAcceptedAndRefused)
{
    struct Case {
        const char *what;
        bool strict;
        bool checkCount;
        // The steps of a case use one nonce in turn. In "counting on" the repeated 2 is stale and
        // spoils the nonce, so 3 is refused although it would have been next. When not strict, 3
        // may follow 1, but 2 after 3 goes backwards. When strict, 3 after 1 is already an error.
        std::vector<std::pair<const char *, std::string>> steps; // nc, outcome
        // clang-format off
    } cases[] = {
        {"counting on", false, true, {{"00000001", "ok"}, {"00000002", "ok"}, {"00000002", "stale"}, {"00000003", "stale"}}},
        {"a skip is fine when not strict", false, true, {{"00000001", "ok"}, {"00000003", "ok"}, {"00000002", "stale"}}},
        {"a skip is refused when strict", true, true, {{"00000001", "ok"}, {"00000003", "stale"}}},
        {"no counting", false, false, {{"00000002", "ok"}, {"00000002", "ok"}, {"00000001", "ok"}}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both settings are written for each case, "off" included, because they stay in force from
        // one case to the next.
        apply(std::string("auth_param digest nonce_strictness ") + (c.strict ? "on" : "off"));
        apply(std::string("auth_param digest check_nonce_count ") + (c.checkCount ? "on" : "off"));
        std::string nonce = challenge();
        for (auto &[nc, want] : c.steps) {
            SCOPED_TRACE(nc);
            // Each step decodes new credentials, as a new request would; what carries over between
            // steps is the count kept in the nonce.
            auth_user_request_t *aur = decode(header(nonce, nc));
            EXPECT_EQ(check(aur), want);
            if (want == "stale") {
                EXPECT_STREQ(authenticateRequestMessage(aur), "Stale nonce");
                std::string stale;
                // A stale refusal must come with another nonce and stale=true, which tells the
                // client to try again with the same password.
                EXPECT_NE(challenge(aur, &stale), nonce);
                EXPECT_EQ(stale, "true");
            }
        }
    }
}

TEST_F(DigestTest, AWrongPasswordAsksTheHelperAgainOnceThenFails)
{
    std::string nonce = challenge();
    int answers = 0;
    auth_user_request_t *aur = decode(header(nonce, "00000001", {}, "wrong"));
    EXPECT_EQ(check(aur, kPassword, &answers), "refused");
    // The first answer supplies the unknown HA1. The mismatch then brings one more question, in
    // case the password has changed, and the second mismatch is final.
    EXPECT_EQ(answers, 2);
    EXPECT_STREQ(authenticateRequestMessage(aur), "Incorrect password");
    EXPECT_FALSE(authenticateUserAuthenticated(aur));
    // A challenge after a wrong password is not stale.
    std::string stale;
    challenge(aur, &stale);
    EXPECT_EQ(stale, "false");
    // HA1 is known now: the right password needs no helper.
    answers = 0;
    EXPECT_EQ(check(decode(header(nonce, "00000002")), kPassword, &answers), "ok");
    EXPECT_EQ(answers, 0);
    // A password changed behind the cached HA1: the second answer has it.
    answers = 0;
    EXPECT_EQ(check(decode(header(nonce, "00000003", {}, "renewed")), "renewed", &answers), "ok");
    // One answer and not two: the first comparison already has the HA1 of "secret" in the user
    // record, so the helper is asked only after that mismatch.
    EXPECT_EQ(answers, 1);
}

TEST_F(DigestTest, HelperAnswers)
{
    // This is the HA1 of the fixture's user, although the cases log in under other names. That
    // does no harm, since the test looks at what is learnt and compares no response.
    const std::string good = ha1Hex(user, kPassword);
    std::string upper = good;
    for (char &ch : upper)
        ch = (char)toupper((unsigned char)ch);
    // HA1 must be 32 hex digits followed by the end of the line or a blank: a 33rd digit spoils
    // the answer, " extra" does not. ERR is known in either case, and text after it becomes the
    // message; without such text there is none.
    struct Case {
        const char *what;
        std::optional<std::string> answer; // none: the helper died
        bool known;                        // HA1 learnt
        const char *message;               // of a failure; NULL: none, "-": not a failure
    } cases[] = {
        {"HA1", good, true, "-"},
        {"HA1 in capitals", upper, true, "-"},
        {"HA1 and more words", good + " extra", true, "-"},
        {"a dead helper", std::nullopt, false, nullptr},
        {"an empty line", "", false, nullptr},
        {"31 hex digits", good.substr(1), false, nullptr},
        {"33 hex digits", good + "0", false, nullptr},
        {"32 characters not hex", std::string(32, 'g'), false, nullptr},
        {"ERR alone", "ERR", false, nullptr},
        {"ERR with a blank only", "ERR ", false, nullptr},
        {"ERR with a text", "err No such user", false, "No such user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string nonce = challenge();
        // The case's description serves as the user name. A user whose HA1 was learnt in an
        // earlier case would not need the lookup asserted below.
        auth_user_request_t *aur = decode(header(nonce, "00000001", {{"username", "\"" + std::string(c.what) + "\""}}));
        ASSERT_TRUE(authenticateValidateUser(aur));
        ops().authenticateRequest(aur, request, nullptr, HDR_PROXY_AUTHORIZATION);
        ASSERT_EQ(outcome(aur), "lookup");
        authenticateDigestHandleAnswer(aur, c.answer ? c.answer->c_str() : nullptr);
        const digest_user_h *du = static_cast<const digest_user_h *>(aur->auth_user->scheme_data);
        EXPECT_EQ(du->HA1created != 0, c.known);
        if (c.known) {
            HASHHEX hex;
            digestBinToHex(du->HA1, hex);
            // HA1 is kept in binary, so an answer in capitals comes back as the same lower-case
            // digits.
            EXPECT_EQ(std::string(hex), good);
            continue;
        }
        // The step is not run again here: a failing answer ends the check by itself.
        EXPECT_EQ(outcome(aur), "refused");
        if (c.message)
            EXPECT_STREQ(authenticateRequestMessage(aur), c.message);
        else
            EXPECT_EQ(authenticateRequestMessage(aur), nullptr);
    }
}

TEST_F(DigestTest, AKnownHA1IsForgottenWhenTheHelperNoLongerKnowsTheUser)
{
    std::string nonce = challenge();
    EXPECT_EQ(check(decode(header(nonce, "00000001"))), "ok");
    // Digesting with another password makes the response miss the cached HA1, which sends the step
    // back to the helper. The step is run by hand because check() would give a good HA1 as the
    // answer.
    auth_user_request_t *aur = decode(header(nonce, "00000002", {}, "other"));
    ops().authenticateRequest(aur, request, nullptr, HDR_PROXY_AUTHORIZATION);
    authenticateDigestHandleAnswer(aur, "ERR No such user");
    EXPECT_EQ(outcome(aur), "refused");
    // The old password no longer gets in without asking.
    aur = decode(header(nonce, "00000003"));
    ops().authenticateRequest(aur, request, nullptr, HDR_PROXY_AUTHORIZATION);
    // The header carries the password that worked at count 1. Asking the helper shows that the ERR
    // answer erased HA1 and did not merely fail that one request.
    EXPECT_EQ(outcome(aur), "lookup");
}

TEST_F(DigestTest, ANonceBelongsToItsFirstUser)
{
    std::string nonce = challenge();
    // This successful check ties the nonce to the test's user.
    EXPECT_EQ(check(decode(header(nonce))), "ok");
    LogCapture log(29, 4);
    // Bob's response is digested under his own name, so the refusal comes from the nonce's owner
    // and not from a mismatch. It comes while decoding, before any password is looked at.
    auth_user_request_t *aur =
        decode(header(nonce, "00000002",
                      {{"username", "\"bob\""},
                       {"response", "\"" + responseFor("bob", nonce, "00000002", "GET", "pw") + "\""}}));
    EXPECT_EQ(aur->auth_user->auth_type, AUTH_UNUSABLE);
    EXPECT_NE(log.text().find("Username for the nonce does not equal"), std::string::npos);
}

TEST_F(DigestTest, PostDigestedAsGetPassesOnlyWithTheWorkaround)
{
    struct in_addr addr;
    // The warning is given once per address, so this address should stay out of other tests that
    // expect it.
    inet_pton(AF_INET, "127.0.0.7", &addr);
    // header() goes on digesting GET, so the request and its response now disagree about the
    // method.
    request->method = METHOD_POST;
    request->client_addr = addr;
    // The control character in the agent's name is why the expected log line shows '-' in its
    // place.
    httpHeaderAddStr(&request->header, HDR_USER_AGENT, "Old\x01Browser");
    for (const char *workaround : {"off", "on"}) {
        SCOPED_TRACE(workaround);
        apply(std::string("auth_param digest post_workaround ") + workaround);
        std::string nonce = challenge();
        LogCapture log(29, 1);
        std::string want = strcmp(workaround, "on") == 0 ? "ok" : "refused";
        EXPECT_EQ(check(decode(header(nonce))), want);
        // Named once per address; an agent that could break the log line is not shown.
        EXPECT_EQ(countOf(log.text(), "Digest POST bug detected from 127.0.0.7 using '-'"), want == "ok" ? 1 : 0);
        EXPECT_EQ(check(decode(header(nonce, "00000002"))), want);
        // The capture spans both requests of the round, so a count of 1 means that the second one
        // passed without a further warning.
        EXPECT_EQ(countOf(log.text(), "Digest POST bug detected"), want == "ok" ? 1 : 0);
    }
}

TEST_F(DigestTest, NextNonceOnTheLastCountOfAnAnswerThatIsNoChallenge)
{
    // With a limit of 3 the next nonce is due from count 2 on: count 1 brings none, count 2 does.
    // The limit does not refuse requests, as counts 4 to 7 are still expected to pass.
    apply("auth_param digest nonce_max_count 3");
    std::string nonce = challenge();
    struct Case {
        const char *nc;
        http_status status;
        // Chooses the header and the status that counts as a challenge. At 0 the nonce goes into
        // Proxy-Authentication-Info and a 407 suppresses it; at 1 it goes into Authentication-Info
        // and a 401 suppresses it. The other status of the two is an ordinary answer and carries
        // the nonce.
        int accelerated;
        HttpHeaderId expected; // HDR_ENUM_END: none
    } cases[] = {
        {"00000001", HTTP_OK, 0, HDR_ENUM_END},
        {"00000002", HTTP_OK, 0, HDR_PROXY_AUTHENTICATION_INFO},
        {"00000003", HTTP_OK, 1, HDR_AUTHENTICATION_INFO},
        {"00000004", HTTP_PROXY_AUTHENTICATION_REQUIRED, 0, HDR_ENUM_END},
        {"00000005", HTTP_PROXY_AUTHENTICATION_REQUIRED, 1, HDR_AUTHENTICATION_INFO},
        {"00000006", HTTP_UNAUTHORIZED, 1, HDR_ENUM_END},
        {"00000007", HTTP_UNAUTHORIZED, 0, HDR_PROXY_AUTHENTICATION_INFO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nc);
        auth_user_request_t *aur = decode(header(nonce, c.nc));
        ASSERT_EQ(check(aur), "ok");
        HttpReply *rep = httpReplyNew();
        httpStatusLineAssign(&rep->sline, 1, 0, c.status, nullptr);
        ops().addReplyHeader(aur, rep, c.accelerated);
        // Both headers are read in each case, so a nonce put into the wrong one fails too.
        for (HttpHeaderId id : {HDR_AUTHENTICATION_INFO, HDR_PROXY_AUTHENTICATION_INFO}) {
            String joined = httpHeaderJoinList(&rep->header, id);
            // A header that is absent gives no buffer, which is read as an empty value. The text
            // is copied before the joined string is released.
            std::string value = strBuf(joined) ? strBuf(joined) : "";
            stringRelease(&joined);
            if (id != c.expected) {
                EXPECT_EQ(value, "");
                continue;
            }
            std::smatch m;
            ASSERT_TRUE(std::regex_match(value, m, std::regex("nextnonce=\"([^\"]{16})\""))) << value;
            // A fresh nonce, already the user's.
            std::string next = m[1];
            EXPECT_NE(next, nonce);
            digest_nonce_h *n = authenticateDigestNonceFindNonce(next.c_str());
            ASSERT_NE(n, nullptr);
            // Being tied already, the new nonce is refused to any other user from its first use.
            EXPECT_EQ(n->auth_user, aur->auth_user);
        }
        httpReplyFree(rep);
    }
}

TEST_F(DigestTest, OldNoncesWorkUntilTheSweepRemovesThem)
{
    apply("auth_param digest nonce_max_duration 10 seconds");
    std::string used = challenge();
    std::string unused = challenge();
    EXPECT_EQ(check(decode(header(used))), "ok");
    // Eleven seconds exceed the limit of ten, yet the next request passes: age alone does not stop
    // a nonce that is still in the cache.
    clockAdvance(11);
    EXPECT_EQ(check(decode(header(used, "00000002"))), "ok");
    // The sweep is called directly instead of waiting for its event. It takes the nonce tied to a
    // user and the one nobody used.
    authenticateDigestNonceCacheCleanup(nullptr);
    EXPECT_EQ(authenticateDigestNonceFindNonce(used.c_str()), nullptr);
    EXPECT_EQ(authenticateDigestNonceFindNonce(unused.c_str()), nullptr);
    // Earlier records in held still refer to the old nonce, but decoding looks the text up in the
    // cache, so it is now unknown.
    auth_user_request_t *aur = decode(header(used, "00000003"));
    EXPECT_EQ(aur->auth_user->auth_type, AUTH_UNUSABLE);
    // A nonce of now survives the sweep.
    std::string fresh = challenge();
    authenticateDigestNonceCacheCleanup(nullptr);
    EXPECT_NE(authenticateDigestNonceFindNonce(fresh.c_str()), nullptr);
}

// The lookup's handler for the tests: counts its calls.
void countCall(void *data, char *)
{
    // The handler gets the boxed pointer that authenticateStart was given and unpacks the test's
    // counter from it.
    ++*cbdataUnbox<int>(data);
}

TEST_F(DigestTest, AHelperLineTooLongFailsWithoutBeingSent)
{
    std::string nonce = challenge();
    // This hides the fixture's user, for which header() still digests the response; that does not
    // matter, as no response is compared here. Decoding accepts a name of 9000 characters, and the
    // length is refused only when the helper's line is made.
    std::string user(9000, 'u');
    auth_user_request_t *aur = decode(header(nonce, "00000001", {{"username", "\"" + user + "\""}}));
    ASSERT_TRUE(authenticateValidateUser(aur));
    ops().authenticateRequest(aur, request, nullptr, HDR_PROXY_AUTHORIZATION);
    ASSERT_EQ(outcome(aur), "lookup");
    int calls = 0;
    generic_cbdata *data = cbdataBox(&calls);
    authenticateStart(aur, countCall, data);
    // No event loop has run since the call, so the handler was called from within
    // authenticateStart.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(outcome(aur), "refused");
    cbdataFree(data);
}

TEST_F(DigestTest, ConfigurationDump)
{
    apply("auth_param digest nonce_max_count 7");
    apply("auth_param digest nonce_garbage_interval 2 minutes");
    // The setting's name is taken in any case and dumped in lower case, and the time is dumped in
    // seconds: 1 hour as 3600, 2 minutes as 120.
    apply("auth_param digest Nonce_Max_Duration 1 hour");
    LogCapture log(29, 0);
    // An unknown setting is logged and passed over; the dump below shows no trace of it.
    apply("auth_param digest colour blue");
    EXPECT_NE(log.text().find("unrecognised digest auth scheme parameter 'colour'"), std::string::npos);
    MemBuf mb;
    memBufInitDefault(&mb);
    Packer p;
    packerToMemBufInit(&p, &mb);
    dump_authparam(&p, "auth_param", &Config.auth_param);
    // The dump has an order of its own: realm precedes children, and the duration precedes the
    // garbage interval, though they were applied the other way round. Settings that were not
    // given, such as nonce_strictness, produce no line.
    EXPECT_EQ(std::string(mb.buf, mb.size), "auth_param digest program /bin/cat\n"
                                            "auth_param digest realm Test Realm\n"
                                            "auth_param digest children 1\n"
                                            "auth_param digest nonce_max_count 7\n"
                                            "auth_param digest nonce_max_duration 3600 seconds\n"
                                            "auth_param digest nonce_garbage_interval 120 seconds\n");
    // The packer writes into the buffer, so it is released first.
    packerRelease(&p);
    memBufRelease(&mb);
}

} // namespace
