// The authentication framework over two scripted schemes of the test's own
// ("alpha", "beta"): scheme lookup by header word, reference counting of
// users and request records, the user cache sweep on a moved clock, the
// address list behind max_user_ip, the authentication step with a pending
// lookup, and the order of the challenges of a 407.
#include "authenticate.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "client_side.h"
#include "clock.h"
#include "event.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "mem.h"
#include "url.h"
#include "util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A scripted user: its name and what the test lets the scheme answer.
struct FakeUser {
    char name[64];
    // The tests use -1 for a user who needs a lookup, 1 for a scheme that wants to challenge the
    // client again, and 0 for an exchange that is over.
    int direction;     // nextDirection
    int authenticated; // isAuthenticated
};

// Each registered scheme has one instance, passed to the callbacks below as a template argument.
// The callbacks are plain function pointers with no context parameter, so this is how they reach
// their own scheme's state.
struct FakeScheme {
    int active = 1;
    int freedUsers = 0;
    int freedRequests = 0;
    RH *handler = nullptr; // the lookup the test answers by hand
    void *data = nullptr;
};

FakeScheme alpha, beta;

// Valid only once fakeDecode has attached a user: it follows auth_user without a null check.
FakeUser *fakeUser(const auth_user_request_t *aur)
{
    return static_cast<FakeUser *>(aur->auth_user->scheme_data);
}

// "Alpha name direction authenticated": a new, uncached user of that name.
// A header without name decodes into nothing.
template <FakeScheme *S>
void fakeDecode(auth_user_request_t *aur, const char *header)
{
    // The widths in the sscanf format leave room for the terminating zero: 15 of 16 and 63 of 64.
    // The name buffer is as large as FakeUser::name, so the strcpy below fits.
    char word[16], name[64];
    int direction = -1, authenticated = 0;
    // "Alpha fred 1 0" converts 4 fields and "Alpha fred" 2, which keeps the defaults -1 and 0.
    // "Alpha" alone converts 1, so the record is left without a user and the caller sees an
    // invalid header.
    if (sscanf(header, "%15s %63s %d %d", word, name, &direction, &authenticated) < 2)
        return;
    auth_user_t *u = authenticateUserNew(word);
    u->auth_type = AUTH_BASIC;
    auto *f = static_cast<FakeUser *>(xcalloc(1, sizeof(FakeUser)));
    strcpy(f->name, name);
    f->direction = direction;
    f->authenticated = authenticated;
    u->scheme_data = f;
    // Attaching makes the record count as a reference on the user; the tests then expect a count
    // of 1.
    authenticateAuthUserRequestAttach(aur, u);
    // Its text is never read. It only gives fakeRequestFree an allocation of the record's own to
    // release.
    aur->scheme_data = xstrdup("request data");
}

// Releases only what fakeDecode hung on the user, not the user structure itself. The counter lets
// a test see the moment the last reference went.
template <FakeScheme *S>
void fakeFreeUser(auth_user_t *u)
{
    xrelease(u->scheme_data);
    u->scheme_data = nullptr;
    S->freedUsers++;
}

template <FakeScheme *S>
void fakeRequestFree(auth_user_request_t *aur)
{
    xrelease(aur->scheme_data);
    aur->scheme_data = nullptr;
    S->freedRequests++;
}

// Keeps the callback instead of calling it, so the lookup stays pending until the test calls
// S->handler with S->data. There is one slot per scheme: a second lookup overwrites the first.
template <FakeScheme *S>
void fakeStart(auth_user_request_t *, RH *handler, void *data)
{
    S->handler = handler;
    S->data = data;
}

// Read afresh at each call, so a test can switch a scheme off halfway by clearing its active
// field.
template <FakeScheme *S>
int fakeActive(void)
{
    return S->active;
}

int fakeConfigured(void)
{
    return 1;
}
// This answer and the direction come from the user, not the scheme, so the numbers in a header
// script the outcome and a test can change it between two steps.
int fakeAuthenticated(auth_user_request_t *aur)
{
    return fakeUser(aur)->authenticated;
}
int fakeDirection(auth_user_request_t *aur)
{
    return fakeUser(aur)->direction;
}
// The pointer leads into the user's scheme data and dies with it in fakeFreeUser.
const char *fakeName(const auth_user_t *u)
{
    return static_cast<const FakeUser *>(u->scheme_data)->name;
}
// Both schemes store the same address: it serves as a non-null mark and is not read back here. It
// points at a static object, which is why fakeFreeConfig clears the pointer without releasing it.
void fakeParse(auth_scheme_config *scheme, int, char *)
{
    scheme->scheme_data = &alpha;
}
void fakeFreeConfig(auth_scheme_config *scheme)
{
    scheme->scheme_data = nullptr;
}

// The suffix " again" shows that the challenge was made for existing credentials: "Alpha" without
// a record, "Alpha again" with one.
template <const char *Challenge>
void fakeChallenge(auth_user_request_t *aur, HttpReply *rep, HttpHeaderId type, request_t *)
{
    httpHeaderAddStrf(&rep->header, type, "%s%s", Challenge, aur ? " again" : "");
}

// Named arrays because a string literal cannot be a template argument.
const char AlphaChallenge[] = "Alpha";
const char BetaChallenge[] = "Beta";

template <FakeScheme *S, const char *Challenge>
void fakeSetup(auth_scheme_ops *e)
{
    e->isActive = fakeActive<S>;
    e->isAuthenticated = fakeAuthenticated;
    e->isConfigured = fakeConfigured;
    e->addChallenge = fakeChallenge<Challenge>;
    e->freeUser = fakeFreeUser<S>;
    e->freeConfig = fakeFreeConfig;
    e->userName = fakeName;
    e->decodeCredentials = fakeDecode<S>;
    e->nextDirection = fakeDirection;
    e->parseConfig = fakeParse;
    e->requestFree = fakeRequestFree<S>;
    e->startLookup = fakeStart<S>;
}

struct in_addr inaddr(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

// Schemes are registered once for the whole suite, while their scripted state and the
// configuration are rebuilt for each test. Requests and connections made through the helpers
// belong to the fixture, which releases them in TearDown; records a test obtains itself must be
// unlocked by that test.
class AuthenticateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memTypesInit();
        httpHeaderInitialize();
        httpReplyInitialize();
        urlInitialize();
        // The order of registration fixes the indexes the tests expect: alpha is 3 and beta 4,
        // after basic, ntlm and digest at 0 to 2.
        authSchemeAdd("alpha", fakeSetup<&alpha, AlphaChallenge>);
        authSchemeAdd("beta", fakeSetup<&beta, BetaChallenge>);
    }
    void SetUp() override
    {
        clockUpdate();
        // Assigning fresh objects zeroes the counters, makes the scheme active again and forgets a
        // handler left by the previous test.
        alpha = FakeScheme();
        beta = FakeScheme();
        // Beta is configured first, the reverse of the registration order, so the challenge test
        // can tell which of the two orders is followed.
        configApplyDefaultLine("auth_param beta on");
        configApplyDefaultLine("auth_param alpha on");
        Config.authenticate_ttl = 3600;
        Config.authenticate_ip_ttl = 0;
        // Much shorter than the ttl of 3600, so a sweep can run at 60 seconds while the users are
        // still fresh.
        Config.authenticate_cache_garbage_interval = 60;
        authenticateInitSchemes();
    }
    void TearDown() override
    {
        for (request_t *r : requests)
            requestLinkDrop(r);
        for (ConnStateData *c : conns) {
            // The connection's reference has to be dropped before the structure holding the
            // pointer is freed, or the record and its user would stay behind.
            authenticateAuthUserRequestUnlock(c->auth_user_request);
            cbdataFree(c);
        }
        // Empties the scheme list, so that the auth_param lines of the next SetUp do not add to
        // those of this test.
        free_authparam(&Config.auth_param);
    }

    // The fixture holds the link on the returned request, so a test must not drop it. Without
    // credentials the header field is left out altogether, which differs from an empty one.
    request_t *request(const char *credentials = nullptr)
    {
        request_t *r = requestLinkAdd(urlParse(METHOD_GET, "http://a.test/"));
        requests.push_back(r);
        if (credentials)
            httpHeaderAddStr(&r->header, HDR_PROXY_AUTHORIZATION, credentials);
        return r;
    }

    ConnStateData *connection()
    {
        ConnStateData *c = cbdataAlloc(ConnStateData);
        // No socket stands behind this connection.
        c->fd = -1;
        conns.push_back(c);
        return c;
    }

    // Joins the values in header order, so one comparison checks which challenges were sent, how
    // many and in what order. Without a matching field the result is an empty string.
    std::string challenges(HttpReply *rep, HttpHeaderId id = HDR_PROXY_AUTHENTICATE)
    {
        std::string s;
        HttpHeaderPos pos = HttpHeaderInitPos;
        while (HttpHeaderEntry *e = httpHeaderNextEntry(&rep->header, &pos))
            if (e->id == id)
                s += std::string(strBuf(e->value)) + ";";
        return s;
    }

    // The status decides which header field the challenges go to. The caller frees the reply.
    HttpReply *reply(http_status status)
    {
        HttpReply *rep = httpReplyNew();
        httpReplyComposeHeaders(rep, 1, 0, status, nullptr, nullptr, 0, 0, 0);
        return rep;
    }

    std::vector<request_t *> requests;
    std::vector<ConnStateData *> conns;
};

// The whole first word has to match: "Bas" is no abbreviation of "Basic", while "basic" is found
// even with no credentials after it.
TEST_F(AuthenticateTest, HeaderWordsFindTheirSchemeWithoutRegardToCase)
{
    const struct {
        const char *text;
        int id;
        // clang-format off
    } cases[] = {
        {"Basic Zm9vOmJhcg==", 0}, {"BASIC x", 0}, {"basic", 0}, {"NTLM TlRMTVNT", 1}, {"Digest username=\"a\"", 2},
        {"alpha fred", 3}, {"Bas x", -1}, {"Kerberos x", -1}, {"", -1},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(authenticateSchemeIndex(c.text), c.id) << c.text;
    // Counts registered schemes, configured or not.
    EXPECT_EQ(authenticateSchemeCount(), 5);
    // Configured (beta, alpha) and complete; basic, ntlm and digest are not.
    EXPECT_EQ(authenticateActiveSchemeCount(), 2);
}

TEST_F(AuthenticateTest, RequestRecordsAndUsersLiveWhileReferenced)
{
    auth_user_request_t *aur = authenticateCredentialsFromHeader("Alpha fred -1 0");
    ASSERT_NE(aur->auth_user, nullptr);
    auth_user_t *u = aur->auth_user;
    EXPECT_EQ(aur->references, 1);
    EXPECT_EQ(u->references, 1);
    // One more than alpha's index of 3: the field counts from one.
    EXPECT_EQ(u->auth_module, 4);
    EXPECT_STREQ(authenticateRequestUserName(aur), "fred");

    // A second record on the same user; the user goes with the last one.
    auth_user_request_t *other = authenticateUserRequestNew();
    // A new record starts with no references, unlike one from authenticateCredentialsFromHeader,
    // which comes with one for the caller.
    authenticateAuthUserRequestLock(other);
    authenticateAuthUserRequestAttach(other, u);
    EXPECT_EQ(u->references, 2);
    // The count goes 1, 2, 1, 0, so only the second unlock frees the record. That takes the user
    // from 2 references to 1, which is why no user is freed yet.
    authenticateAuthUserRequestLock(aur);
    authenticateAuthUserRequestUnlock(aur);
    authenticateAuthUserRequestUnlock(aur);
    EXPECT_EQ(alpha.freedRequests, 1);
    EXPECT_EQ(alpha.freedUsers, 0);
    EXPECT_EQ(u->references, 1);
    authenticateAuthUserRequestUnlock(other);
    EXPECT_EQ(alpha.freedUsers, 1);

    // Lowering a record below zero is logged and changes nothing.
    auth_user_request_t *loose = authenticateUserRequestNew();
    LogCapture log(29, 1);
    authenticateAuthUserRequestUnlock(loose);
    EXPECT_NE(log.text().find("refcount below 0"), std::string::npos);
    // If the failed unlock had changed the count, this pair would not end at zero. It goes from 0
    // to 1 and back, which frees the record.
    authenticateAuthUserRequestLock(loose);
    authenticateAuthUserRequestUnlock(loose);
}

TEST_F(AuthenticateTest, MergeMovesRequestsAndReferencesButNotTheCacheHold)
{
    auth_user_request_t *a = authenticateCredentialsFromHeader("Alpha fred -1 0");
    auth_user_request_t *b = authenticateCredentialsFromHeader("Alpha fred -1 0");
    auth_user_t *from = a->auth_user;
    auth_user_t *to = b->auth_user;
    authenticateUserCacheEnter(from);
    // One reference is held by record a and one by the cache.
    ASSERT_EQ(from->references, 2);
    authenticateAuthUserMerge(from, to);
    EXPECT_EQ(alpha.freedUsers, 1);
    EXPECT_EQ(a->auth_user, to);
    EXPECT_EQ(authenticateUserCacheFind("fred", nullptr), nullptr);
    // Records a and b. A count of 3 would mean that the cache's hold had moved along.
    EXPECT_EQ(to->references, 2);
    authenticateAuthUserRequestUnlock(a);
    authenticateAuthUserRequestUnlock(b);
    EXPECT_EQ(alpha.freedUsers, 2);
}

TEST_F(AuthenticateTest, SweepDropsExpiredUsersHeldOnlyByTheCache)
{
    auth_user_request_t *idle = authenticateCredentialsFromHeader("Alpha idle -1 0");
    auth_user_request_t *busy = authenticateCredentialsFromHeader("Alpha busy -1 0");
    // Expiry is measured from this stamp, so both users have the same age throughout and differ
    // only in who holds them.
    idle->auth_user->last_confirmed = loop_time;
    busy->auth_user->last_confirmed = loop_time;
    authenticateUserCacheEnter(idle->auth_user);
    authenticateUserCacheEnter(busy->auth_user);
    authenticateAuthUserRequestUnlock(idle); // the cache holds it alone now
    ASSERT_NE(authenticateUserCacheFind("idle", nullptr), nullptr);

    clockAdvance(Config.authenticate_cache_garbage_interval);
    eventRun(); // not expired yet
    EXPECT_NE(authenticateUserCacheFind("idle", nullptr), nullptr);

    // The users are now 60 + 3600 = 3660 seconds old, past the ttl of 3600.
    clockAdvance(Config.authenticate_ttl);
    eventRun();
    EXPECT_EQ(authenticateUserCacheFind("idle", nullptr), nullptr);
    EXPECT_EQ(alpha.freedUsers, 1);
    // Still referenced by a request: kept until a later sweep.
    EXPECT_NE(authenticateUserCacheFind("busy", nullptr), nullptr);
    // With the request's reference gone only the cache holds busy, and the next sweep, 60 seconds
    // later, may take it.
    authenticateAuthUserRequestUnlock(busy);
    clockAdvance(Config.authenticate_cache_garbage_interval);
    eventRun();
    EXPECT_EQ(authenticateUserCacheFind("busy", nullptr), nullptr);
    EXPECT_EQ(alpha.freedUsers, 2);
}

TEST_F(AuthenticateTest, AddressesCountUntilTheirTtlPasses)
{
    auth_user_request_t *aur = authenticateCredentialsFromHeader("Alpha fred -1 0");
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.2"));
    // A repeated address refreshes its entry instead of adding one.
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.2"));
    EXPECT_EQ(authenticateAddressCount(aur), 1);
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.3"));
    EXPECT_EQ(authenticateAddressCount(aur), 2);

    // With a ttl of 0 an address goes at the first update a second later;
    // the address being updated stays.
    clockAdvance(1);
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.3"));
    EXPECT_EQ(authenticateAddressCount(aur), 1);

    // Counting from here, .3 and .4 are stamped at 0 and .5 at 5, so all three are within 10
    // seconds. At 11 the update refreshes .5 and drops the other two.
    Config.authenticate_ip_ttl = 10;
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.4"));
    clockAdvance(5);
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.5"));
    EXPECT_EQ(authenticateAddressCount(aur), 3);
    clockAdvance(6);
    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.5")); // .3 and .4 are 11 s old
    EXPECT_EQ(authenticateAddressCount(aur), 1);

    authenticateAuthUserRequestSetIp(aur, inaddr("127.0.0.6"));
    // Leaves .6 alone: the list held .5 and .6, both fresh.
    authenticateForgetAddress(aur, inaddr("127.0.0.5"));
    EXPECT_EQ(authenticateAddressCount(aur), 1);
    authenticateForgetAllAddresses(aur);
    EXPECT_EQ(authenticateAddressCount(aur), 0);
    authenticateAuthUserRequestUnlock(aur);
    // No user, no addresses.
    EXPECT_EQ(authenticateAddressCount(nullptr), 0);
}

TEST_F(AuthenticateTest, ChallengesFollowTheConfigurationOrderOrTheSchemeThatAsks)
{
    HttpReply *rep = reply(HTTP_PROXY_AUTHENTICATION_REQUIRED);
    // With no record at hand every active configured scheme offers its challenge. The last
    // argument is what asks for challenges; the call with 0 further down adds none.
    authenticateFixHeader(rep, nullptr, nullptr, 0, 1);
    EXPECT_EQ(challenges(rep), "Beta;Alpha;");
    httpReplyFree(rep);

    // An inactive scheme is skipped; 401 challenges in WWW-Authenticate;
    // the normal reply builder asks for none.
    beta.active = 0;
    rep = reply(HTTP_UNAUTHORIZED);
    authenticateFixHeader(rep, nullptr, nullptr, 0, 1);
    EXPECT_EQ(challenges(rep, HDR_WWW_AUTHENTICATE), "Alpha;");
    EXPECT_EQ(challenges(rep), "");
    httpReplyFree(rep);
    rep = reply(HTTP_PROXY_AUTHENTICATION_REQUIRED);
    authenticateFixHeader(rep, nullptr, nullptr, 0, 0);
    EXPECT_EQ(challenges(rep), "");
    httpReplyFree(rep);
    // Beta must be active again here, or the single challenge expected below could be explained by
    // its being skipped.
    beta.active = 1;

    // Credentials whose scheme wants to talk to the client: only its
    // challenge; the remembered answer is cleared.
    auth_user_request_t *aur = authenticateCredentialsFromHeader("Alpha fred 1 0");
    // A leftover refusal from an earlier step, so that the reset to 0 can be seen.
    aur->last_answer = -2;
    rep = reply(HTTP_PROXY_AUTHENTICATION_REQUIRED);
    authenticateFixHeader(rep, aur, nullptr, 0, 1);
    EXPECT_EQ(challenges(rep), "Alpha again;");
    EXPECT_EQ(aur->last_answer, 0);
    httpReplyFree(rep);
    authenticateAuthUserRequestUnlock(aur);
}

TEST_F(AuthenticateTest, TheStepWaitsForTheLookupAndGivesTheRequestItsCredentials)
{
    request_t *r = request("Alpha fred -1 0");
    auth_user_request_t *p = nullptr;
    ConnStateData *conn = connection();
    // The step answers 1 for authenticated, -1 for undecided and -2 for a challenge. Here the
    // direction of -1 calls for a lookup, and p hands the record to the caller to start it.
    EXPECT_EQ(authenticateCachedAuthenticate(&p, HDR_PROXY_AUTHORIZATION, r, conn, inaddr("127.0.0.2")), -1);
    ASSERT_NE(p, nullptr);
    int called = 0;
    authenticateStart(
        p, [](void *data, char *) { ++*static_cast<int *>(data); }, &called);
    ASSERT_NE(alpha.handler, nullptr);
    // The direction stays at -1, so this flag alone lets the next step succeed. It is set before
    // the handler runs, as a lookup would have its result ready before calling back.
    fakeUser(p)->authenticated = 1;
    alpha.handler(alpha.data, nullptr);
    EXPECT_EQ(called, 1);

    EXPECT_EQ(authenticateCachedAuthenticate(&p, HDR_PROXY_AUTHORIZATION, r, conn, inaddr("127.0.0.2")), 1);
    // The record has moved from p to the request, which TearDown releases.
    EXPECT_EQ(p, nullptr);
    ASSERT_NE(r->auth_user_request, nullptr);
    EXPECT_EQ(authenticateAddressCount(r->auth_user_request), 1);
    // The answer is remembered until the next reply: a second ACL of the
    // check does not ask the scheme again.
    fakeUser(r->auth_user_request)->authenticated = 0;
    EXPECT_EQ(authenticateCachedAuthenticate(&p, HDR_PROXY_AUTHORIZATION, r, conn, inaddr("127.0.0.2")), 1);
    authenticateAuthUserRequestUnlock(p);
    p = nullptr;
}

TEST_F(AuthenticateTest, UnusableCredentialsAreChallengedAndLoggedWithoutTheSecret)
{
    const struct {
        const char *header;
        const char *logged;
    } cases[] = {
        {nullptr, "Requesting auth header"},
        {"Kerberos s3cr3t", "Unsupported or unconfigured proxy-auth scheme, 'Kerberos'"},
        {"Basic c2VjcmV0OnB3", "Unsupported or unconfigured proxy-auth scheme, 'Basic'"},
        {"Alpha", "Invalid proxy-auth header, 'Alpha'"},
    };
    // The third and second cases name a scheme that is not configured or not known; the last has a
    // known scheme, but fakeDecode finds no name in it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        // Captured at level 9 so that the checks for leaked credentials cover the detailed
        // messages too, not just the warnings.
        LogCapture log(29, 9);
        request_t *r = request(c.header);
        auth_user_request_t *p = nullptr;
        EXPECT_EQ(authenticateAuthenticate(&p, HDR_PROXY_AUTHORIZATION, r, nullptr, inaddr("127.0.0.2")), -2);
        EXPECT_EQ(p, nullptr);
        std::string text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    }
    // A failed user still names the request's user for the access log.
    request_t *r = request("Alpha fred 0 0");
    auth_user_request_t *p = nullptr;
    EXPECT_EQ(authenticateAuthenticate(&p, HDR_PROXY_AUTHORIZATION, r, nullptr, inaddr("127.0.0.2")), -2);
    EXPECT_STREQ(authenticateRequestUserName(r->auth_user_request), "fred");
}

TEST_F(AuthenticateTest, AChangedSchemeDropsTheConnectionsCredentials)
{
    ConnStateData *conn = connection();
    conn->auth_user_request = authenticateCredentialsFromHeader("Alpha fred 1 0");
    // Differs from the value expected after the step, so the reset to AUTH_UNKNOWN is visible.
    conn->auth_type = AUTH_NTLM;
    request_t *r = request("Beta fred -1 0");
    auth_user_request_t *p = nullptr;
    LogCapture log(29, 1);
    // The new header is still processed in the same step: beta's user has direction -1, so the
    // answer is a pending lookup and not a refusal.
    EXPECT_EQ(authenticateAuthenticate(&p, HDR_PROXY_AUTHORIZATION, r, conn, inaddr("127.0.0.2")), -1);
    EXPECT_NE(log.text().find("Unexpected change of authentication scheme from 'alpha' to 'Beta'"), std::string::npos);
    EXPECT_EQ(conn->auth_user_request, nullptr);
    EXPECT_EQ(conn->auth_type, AUTH_UNKNOWN);
    // The connection held the only record on alpha's user, so dropping it frees the user at once.
    EXPECT_EQ(alpha.freedUsers, 1);
    // Beta's record was handed out through p and belongs to the test.
    authenticateAuthUserRequestUnlock(p);
}

} // namespace
