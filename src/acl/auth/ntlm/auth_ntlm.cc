// The NTLM scheme: its entry in the scheme table, the auth_param ntlm
// settings, the handshake's states on request credentials, the pool
// "ntlmauthenticator" and its line protocol ("YR"/"KK" out, "TT", "AF",
// "NA", "BH" back), and the challenge cache used when challenges are reused.
// Not here: reading NTLMSSP messages (the helpers do; the proxy only passes
// base64 blobs between client and helper) and the connection's keep-alive
// decision, which the client side takes from the request flags set below.
#include "auth_ntlm.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "globals.h"
#include "hash.h"
#include "ipc.h"
#include "tools.h"
#include "store.h"
#include "util.h"
#include "wordlist.h"

#include <cstring>
#include <new>
#include <strings.h>

// The settings in force, owned by the scheme's scheme_data and only pointed at from here.
// authNTLMParse and authNTLMInit set the pointer and authNTLMFreeConfig clears it when it frees
// the same block, so it is NULL before the first auth_param ntlm line and after the settings are
// freed. ntlmReuse() and authenticateNTLMStart test for that.
ntlmConfig *ntlmcfg = nullptr;

// What a helper reads of one line, newline included.
static const size_t NTLM_MAX_LINE = 8191;

// Made by the first authNTLMInit that finds a program, then kept across reconfigurations;
// authNTLMDone deletes it only when the whole proxy is shutting down.
static statefulhelper *ntlmauthenticators = nullptr;
static int authntlm_initialised = 0;
static MemPool *ntlm_user_pool = nullptr;
static MemPool *ntlm_request_pool = nullptr;
static MemPool *ntlm_helper_state_pool = nullptr;
static MemPool *ntlm_challenge_pool = nullptr;
// Made by authNTLMInit once challenge reuse is switched on and kept from then on, even if reuse is
// later switched off: entries made earlier still have to be taken out of it.
static hash_table_t *ntlm_challenge_cache = nullptr;

// One challenge-cache entry: an answer already validated for a challenge.
// Lives while both its user and its process (and that process's
// challenge) do.
struct ntlm_challenge_hash_pointer {
    // Being first lets the hash_link pointer that hash_lookup returns be cast straight back to the
    // whole entry.
    hash_link hash; // first; key = authenticate header + challenge, owned
    // A plain pointer that holds no reference, like authserver below. Whichever of the two goes
    // first must remove the entry: authenticateNTLMFreeUser walks user_link,
    // authenticateNTLMHelperServerForget walks proc_link.
    auth_user_t *auth_user;
    dlink_node user_link; // in the user's challenge_entries
    helper_stateful_server *authserver;
    dlink_node proc_link; // in the process state's cache_entries_made
};

namespace {

// One helper lookup: the caller's data (locked) and a reference on the
// credentials it is for.
struct authenticateStateData {
    CbDataRef<> data;
    auth_user_request_t *auth_user_request;
    RH *handler;
};

} // namespace

CBDATA_TYPE(authenticateStateData);

// Runs when a memory pool is disposed of. Clearing the matching static pointer makes the next
// ntlmPool() call create the pool anew instead of using a dangling one.
static void ntlmPoolDisposed(MemPool *pool)
{
    for (MemPool **p : {&ntlm_user_pool, &ntlm_request_pool, &ntlm_helper_state_pool, &ntlm_challenge_pool})
        if (*p == pool)
            *p = nullptr;
}

// Returns the pool behind *pool, creating it on first use or after ntlmPoolDisposed has cleared
// it. The label and size count only at creation, so callers that share a pool must pass the same
// ones.
static MemPool *ntlmPool(MemPool **pool, const char *label, size_t size)
{
    // One hook serves all four pools, so it is registered once, before the first pool exists.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        memPoolAddDisposeHook(ntlmPoolDisposed);
    }
    if (!*pool)
        *pool = memPoolNew(label, size);
    return *pool;
}

// NULL until authenticateNTLMDecodeAuth has run and again after authenticateNTLMRequestFree.
// Functions that can be reached outside that span test the result.
static ntlm_request *ntlmRequest(const auth_user_request_t *aur)
{
    return static_cast<ntlm_request *>(aur->scheme_data);
}

static ntlm_user *ntlmUser(const auth_user_t *auth_user)
{
    return static_cast<ntlm_user *>(auth_user->scheme_data);
}

static ntlm_helper_state *ntlmState(helper_stateful_server *server)
{
    return static_cast<ntlm_helper_state *>(helperStatefulServerData(server));
}

// Reuse needs both the setting and the table. The answer can change with a reconfiguration, so
// each step asks again rather than remembering it in the credentials.
static int ntlmReuse(void)
{
    return ntlmcfg && ntlmcfg->max_challenge_reuses > 0 && ntlm_challenge_cache;
}

// Helper texts go into log lines and error pages: controls are shown escaped.
static std::string ntlmTextForLog(const char *text)
{
    std::string out;
    // Bytes are read as unsigned, otherwise those from 0x80 up could compare as negative and be
    // escaped too. A newline comes out as the four characters \x0a, while a byte such as 0xe9
    // passes unchanged.
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s) {
        if (*s < ' ' || *s == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", *s);
            out += esc;
        } else {
            out += static_cast<char>(*s);
        }
    }
    return out;
}

// ---- the helper line protocol -------------------------------------------------

// The blob of a credentials header: what follows the scheme word and its blanks.
static const char *ntlmBlob(const char *header)
{
    // For "NTLM abc=" the first skip stops at the blank and the second at "abc=". A header with
    // the scheme word alone gives a pointer to its terminating NUL, an empty blob rather than
    // NULL.
    header += strcspn(header, " \t");
    return header + strspn(header, " \t");
}

static bool ntlmIsBase64(const char *blob)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    // Only the alphabet is checked, not the length or where the padding stands, and an empty blob
    // passes. What matters for the line protocol is that no blank or newline can get into a helper
    // line.
    return blob[strspn(blob, alphabet)] == '\0';
}

// Builds "command blob\n", or just "command\n" when the header is NULL or has no blob. An empty
// result means the blob cannot be sent; authenticateNTLMAuthenticateUser calls this purely for
// that test when a header arrives. The returned string is one static buffer that the next call
// overwrites, so use it before building another line.
const std::string &authenticateNTLMHelperLine(const char *command, const char *header)
{
    static std::string line;
    line.assign(command);
    const char *blob = header ? ntlmBlob(header) : "";
    // The sum counts the command, one blank, the blob and the newline. With "YR" that is 2 + 1 +
    // 8187 + 1 = 8191, so a blob of 8187 characters is the longest that fits; one more is refused
    // whole, never cut.
    if (!ntlmIsBase64(blob) || line.size() + 1 + strlen(blob) + 1 > NTLM_MAX_LINE) {
        line.clear();
        return line;
    }
    if (*blob) {
        line += ' ';
        line += blob;
    }
    line += '\n';
    return line;
}

std::string authenticateNTLMCacheKey(const char *authenticate_header, const char *challenge)
{
    // The whole header goes in, scheme word included, so an entry matches only the same answer to
    // the same challenge. Adding and looking up must both build their key here.
    return std::string(authenticate_header) + challenge;
}

// ---- the challenge cache --------------------------------------------------------

static void authenticateNTLMChallengeCacheRemove(ntlm_challenge_hash_pointer *entry)
{
    // The table is left first, while the key is still there, and both list heads are reached
    // through the user and the process. Either owner must therefore remove its entries before its
    // own scheme data or state is freed.
    hash_remove_link(ntlm_challenge_cache, &entry->hash);
    dlinkUnlink(&entry->user_link, &ntlmUser(entry->auth_user)->challenge_entries);
    dlinkUnlink(&entry->proc_link, &ntlmState(entry->authserver)->cache_entries_made);
    xrelease(entry->hash.key);
    memPoolFree(ntlm_challenge_pool, entry);
}

static void authenticateNTLMChallengeCacheAdd(const char *key, auth_user_t *auth_user, helper_stateful_server *server)
{
    auto *entry = static_cast<ntlm_challenge_hash_pointer *>(memPoolAlloc(ntlm_challenge_pool));
    // The entry owns this copy, which authenticateNTLMChallengeCacheRemove frees. It has to be set
    // before hash_add_link, since the table files the entry by its key. The caller has already
    // looked the key up, so no duplicate is added.
    entry->hash.key = xstrdup(key);
    entry->auth_user = auth_user;
    entry->authserver = server;
    dlinkPushTail(entry, &entry->user_link, &ntlmUser(auth_user)->challenge_entries);
    dlinkPushTail(entry, &entry->proc_link, &ntlmState(server)->cache_entries_made);
    hash_add_link(ntlm_challenge_cache, &entry->hash);
}

static int ntlmKeyCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// ---- helper processes -----------------------------------------------------------

int authenticateNTLMChangeChallenge_p(const ntlm_helper_state *state)
{
    // Zero marks a process without a challenge, either new or just cleared by
    // authenticateNTLMHelperServerForget. There is nothing to replace, so it is accepted, and
    // authenticateNTLMNegotiate goes on to ask it with YR. The settings are read without a NULL
    // test below; authenticateNTLMNegotiate calls this only while ntlmReuse() holds.
    if (state->challenge_time == 0) {
        debug(29, 5, "authenticateNTLMChangeChallenge_p: first use\n");
        return 0;
    }
    // times_given is 1 when the challenge arrives and grows by one with each reuse. With a maximum
    // of 2, the values 1 and 2 still allow another use and 3 does not, so one challenge is given
    // out three times: once fresh and twice reused.
    if (state->times_given > ntlmcfg->max_challenge_reuses) {
        debug(29, 4, "authenticateNTLMChangeChallenge_p: Challenge uses (%d) exceeded max uses (%d)\n",
              state->times_given, ntlmcfg->max_challenge_reuses);
        return 1;
    }
    // The last second counts as valid: with a challenge from time 1000 and a lifetime of 60, it is
    // still reused at 1060 and replaced at 1061.
    if (state->challenge_time + ntlmcfg->max_challenge_lifetime >= loop_time) {
        debug(29, 4, "Challenge is to be reused\n");
        return 0;
    }
    debug(29, 4, "authenticateNTLMChangeChallenge_p: Challenge exceeded max lifetime by %d seconds\n",
          (int)(loop_time - (state->challenge_time + ntlmcfg->max_challenge_lifetime)));
    return 1;
}

// While a negotiation picks another process after a refusal: the
// processes that refused it already.
static const std::vector<CbDataRef<helper_stateful_server>> *ntlm_refused_now = nullptr;

// The pool's acceptsConversation callback: 1 lets the process be handed out for a new handshake, 0
// passes it over.
static int authenticateNTLMHelperServerAvailable(void *data)
{
    const auto *state = static_cast<const ntlm_helper_state *>(data);
    if (!state) {
        debug(29, 4, "authenticateNTLMHelperServerAvailable: no state data - returning 0\n");
        return 0;
    }
    // The callback receives only the process's state, so refusing processes are recognised by
    // comparing state pointers. References to processes that have since ended are no longer valid
    // and are skipped.
    if (ntlm_refused_now)
        for (const auto &ref : *ntlm_refused_now)
            if (ref.valid() && ntlmState(ref.get()) == state)
                return 0;
    // Set just before a release and cleared by authenticateNTLMHelperServerReset. Until that has
    // run, the old challenge must not reach another client.
    if (state->needs_new_challenge) {
        debug(29, 4, "authenticateNTLMHelperServerAvailable: starving - returning 0\n");
        return 0;
    }
    debug(29, 4, "authenticateNTLMHelperServerAvailable: not starving - returning 1\n");
    return 1;
}

// Forgets the process's challenge and every answer cached for it.
static void authenticateNTLMHelperServerForget(ntlm_helper_state *state)
{
    // Zeroing challenge_time makes authenticateNTLMChangeChallenge_p treat the process as new, and
    // clearing needs_new_challenge makes it eligible again.
    state->needs_new_challenge = 0;
    state->times_given = 0;
    state->challenge_time = 0;
    xrelease(state->challenge);
    state->challenge = nullptr;
    // Each removal unlinks the entry from this very list, so taking the head until none is left
    // visits them all. The entries must go with the challenge, because they are answers to it.
    while (state->cache_entries_made.head)
        authenticateNTLMChallengeCacheRemove(
            static_cast<ntlm_challenge_hash_pointer *>(state->cache_entries_made.head->data));
}

// The pool's onRelease callback. Without the flag the challenge and its cached answers survive the
// release, which is what lets the next client be given the same challenge.
static void authenticateNTLMHelperServerReset(void *data)
{
    auto *state = static_cast<ntlm_helper_state *>(data);
    if (!state->needs_new_challenge)
        return;
    debug(29, 9, "authenticateNTLMHelperServerReset: resetting challenge details\n");
    authenticateNTLMHelperServerForget(state);
}

// A process that ended takes its challenge (and the answers to it) along.
static void authenticateNTLMHelperServerExit(void *data)
{
    authenticateNTLMHelperServerForget(static_cast<ntlm_helper_state *>(data));
}

// Ends the process's conversation; a process still answering a line for
// these credentials is left to that lookup, whose end releases it.
static void authenticateNTLMReleaseProcess(helper_stateful_server *server, bool starve)
{
    // While a line is outstanding, its reply still has to come back to
    // authenticateNTLMHandleReply; releasing now could give the process to another client in the
    // middle of that exchange.
    if (server->request || (server->flags & HELPER_BUSY))
        return;
    // This must come before the release, because authenticateNTLMHelperServerReset looks at the
    // flag to decide whether to forget the challenge.
    if (starve)
        ntlmState(server)->needs_new_challenge = 1;
    helperStatefulReleaseServer(server);
}

// The credentials let go of their process; starve: its challenge goes too.
static void authenticateNTLMDropServer(ntlm_request *r, bool starve)
{
    // The pointer is taken out before the reference is dropped, so the credentials no longer name
    // the process when it goes back to the pool. If the process has already ended, only the stale
    // reference is cleared.
    helper_stateful_server *server = r->authserver.valid() ? r->authserver.get() : nullptr;
    r->authserver.reset();
    if (server)
        authenticateNTLMReleaseProcess(server, starve);
}

// The normal end of a handshake. With reuse off a challenge serves one handshake, so the process
// is starved and will be asked for a new one; with reuse on it keeps its challenge.
static void authenticateNTLMReleaseServer(ntlm_request *r)
{
    authenticateNTLMDropServer(r, !ntlmReuse());
}

// Used when the helper refused or misbehaved: the challenge is dropped even with reuse on,
// together with the answers cached for it.
static void authenticateNTLMResetServer(ntlm_request *r)
{
    authenticateNTLMDropServer(r, true);
}

// ---- lookups ----------------------------------------------------------------------

static authenticateStateData *authenticateNTLMLookupNew(auth_user_request_t *aur, RH *handler, void *data)
{
    authenticateStateData *lookup = cbdataAlloc(authenticateStateData);
    lookup->data.set(data);
    lookup->auth_user_request = aur;
    authenticateAuthUserRequestLock(aur);
    lookup->handler = handler;
    return lookup;
}

static void authenticateNTLMLookupFree(authenticateStateData *lookup)
{
    lookup->data.reset();
    // Copied out because cbdataFree takes the lookup away. The unlock comes last since it may drop
    // the final reference and run authenticateNTLMRequestFree.
    auth_user_request_t *aur = lookup->auth_user_request;
    lookup->auth_user_request = nullptr;
    cbdataFree(lookup);
    authenticateAuthUserRequestUnlock(aur);
}

// The lookup's answer is in the credentials: tell the caller.
static void authenticateNTLMLookupDone(authenticateStateData *lookup)
{
    // The caller's data may have gone while the helper worked; then the handler is not called and
    // only the lookup is cleaned up.
    if (lookup->data.valid())
        lookup->handler(lookup->data.get(), nullptr);
    authenticateNTLMLookupFree(lookup);
}

// Sets the final failed state and the text for the user. NULL or empty text becomes no message, so
// an earlier one is not left standing as the reason.
static void authenticateNTLMFail(auth_user_request_t *aur, const char *text)
{
    ntlmRequest(aur)->auth_state = AUTHENTICATE_STATE_FAILED;
    authenticateSetMessage(aur, text && *text ? ntlmTextForLog(text).c_str() : nullptr);
}

static void authenticateNTLMStart(auth_user_request_t *aur, RH *handler, void *data);
static void authenticateNTLMNegotiate(auth_user_request_t *aur, RH *handler, void *data,
                                      helper_stateful_server *server);

// The helper's answer word: "TT", "AF", "NA" or "BH" followed by a blank
// (or ending the line); NULL for anything else. *text is what follows.
static const char *ntlmAnswerWord(const char *reply, const char **text)
{
    // Matching ignores case, but the word returned is the upper-case literal, so callers may test
    // just its first letter. "tt abc" gives "TT" with text "abc", "BH" gives "BH" with empty text,
    // and "TTabc" is unknown, because a blank or the end must follow the two letters.
    for (const char *word : {"TT", "AF", "NA", "BH"}) {
        if (strncasecmp(reply, word, 2) == 0 && (reply[2] == ' ' || reply[2] == '\0')) {
            *text = reply[2] ? reply + 3 : reply + 2;
            return word;
        }
    }
    *text = reply;
    return nullptr;
}

// Receives the answer to a YR or KK line; a NULL reply means none came. The state of the
// credentials tells which question was asked. The result is left in them (challenge, user name, or
// failed state), and the caller is told through authenticateNTLMLookupDone, except when a
// negotiation moves on to another process.
static void authenticateNTLMHandleReply(void *data, helper_stateful_server *server, char *reply)
{
    authenticateStateData *lookup = cbdataCast<authenticateStateData>(data);
    auth_user_request_t *aur = lookup->auth_user_request;
    ntlm_request *r = ntlmRequest(aur);
    const char *text = "";
    const char *word = reply ? ntlmAnswerWord(reply, &text) : nullptr;
    debug(29, 9, "authenticateNTLMHandleReply: Helper: '%p' {%s}\n", (void *)server,
          reply ? (word ? word : "unknown") : "NULL");
    // A YR that was queued with no process reserved learns here which one took it. The KK must
    // later go to that same process.
    if (reply && server && !r->authserver)
        r->authserver.set(server);
    if (!reply && server && r->authserver.get() == server)
        r->authserver.reset(); // the process died: its record goes after this call
    if (!lookup->data.valid()) {
        // The process stays with the credentials until they are freed.
        debug(29, 2, "AuthenticateNTLMHandleReply: invalid callback data. Releasing helper '%p'.\n", (void *)server);
        authenticateNTLMLookupFree(lookup);
        return;
    }
    // Taken before any branch below changes the state: authenticateNTLMFail overwrites auth_state.
    const int negotiating = r->auth_state == AUTHENTICATE_STATE_NEGOTIATE;
    // An answer that does not fit the question counts as a broken helper.
    if (word && ((word[0] == 'T' && (!negotiating || !*text || !ntlmIsBase64(text))) ||
                 (word[0] == 'A' && (negotiating || !*text || !authenticateSafeForHelper(text))))) {
        debug(29, 1, "authenticateNTLMHandleReply: *** Unsupported helper response ***, '%s'\n",
              ntlmTextForLog(word).c_str());
        word = nullptr;
    } else if (reply && !word) {
        debug(29, 1, "authenticateNTLMHandleReply: *** Unsupported helper response ***, '%s'\n",
              ntlmTextForLog(reply).c_str());
    } else if (!reply && server) {
        debug(29, 1, "authenticateNTLMHandleReply: helper '%p' ended during the exchange\n", (void *)server);
    }
    if (word && word[0] == 'T') {
        // The challenge is stored twice: in the process state, for reuse by later clients, and in
        // the credentials, which need their own copy for the reply header and the cache key after
        // the process has dropped or replaced its one.
        ntlm_helper_state *state = ntlmState(server);
        xrelease(state->challenge);
        state->challenge = xstrdup(text);
        state->challenge_time = loop_time;
        state->times_given = 1;
        xrelease(r->authchallenge);
        r->authchallenge = xstrdup(text);
        r->refused.clear();
    } else if (word && word[0] == 'A') {
        // The state stays at RESPONSE. The next authenticateNTLMAuthenticateUser call sees the
        // name and finishes the handshake.
        ntlm_user *u = ntlmUser(aur->auth_user);
        xrelease(u->username);
        u->username = xstrdup(text);
    } else if (word && word[0] == 'N') {
        authenticateNTLMFail(aur, text);
        authenticateNTLMResetServer(r);
        debug(29, 4, "authenticateNTLMHandleReply: Error validating user via NTLM. Error returned '%s'\n",
              ntlmTextForLog(text).c_str());
    } else if (negotiating) {
        // BH, an unknown answer, or a process that died: the conversation
        // on that process is over and it is released (a dead one is gone
        // already). A process that is free right now is asked instead, each
        // running process once at most; nothing waits for one, so that
        // refusing processes can never hold the whole pool reserved.
        debug(29, 1, "authenticateNTLMHandleReply: Error obtaining challenge from helper: %p. Error returned '%s'\n",
              (void *)server, ntlmTextForLog(text).c_str());
        // The count decides how many processes are tried. With three running, the first and second
        // refusals leave 1 and 2, both below 3, so another is asked; the third makes 3 and the
        // negotiation fails.
        r->refusals++;
        // Only a living process is remembered. The reference of one that died was reset above, and
        // the pool cannot hand it out again.
        if (r->authserver.valid())
            r->refused.emplace_back(r->authserver.get());
        helper_stateful_server *next = nullptr;
        // The refusing process is still reserved, and those that refused
        // before are passed over: the pool hands out one not asked yet.
        if (ntlmauthenticators && server && r->refusals < ntlmauthenticators->n_running) {
            // Set only around this one call, so that other handshakes choosing a process are not
            // affected by this negotiation's refusals.
            ntlm_refused_now = &r->refused;
            next = helperStatefulGetServer(ntlmauthenticators);
            ntlm_refused_now = nullptr;
        }
        // The release on the next line runs pool code, in which next could come to an end; keep
        // shows afterwards whether it is still there.
        CbDataRef<helper_stateful_server> keep(next);
        authenticateNTLMResetServer(r);
        if (next && keep.valid()) {
            // This lookup is freed only afterwards, since its reference keeps the credentials
            // alive until the new lookup has taken its own or the handler has been called.
            authenticateNTLMNegotiate(aur, lookup->handler, lookup->data.get(), next);
            authenticateNTLMLookupFree(lookup);
            return;
        }
        authenticateNTLMFail(aur, text);
        r->refused.clear();
    } else {
        debug(29, 1, "authenticateNTLMHandleReply: Error validating user via NTLM. Error returned '%s'\n",
              ntlmTextForLog(text).c_str());
        // Validation is not tried on another process, because only the one that gave the challenge
        // can judge the answer to it.
        authenticateNTLMFail(aur, text);
        authenticateNTLMResetServer(r);
    }
    authenticateNTLMLookupDone(lookup);
}

// A queued lookup whose request has gone leaves the pool's queue.
static int authenticateNTLMCallerGone(void *data)
{
    return !cbdataCast<authenticateStateData>(data)->data.valid();
}

// A process became free for a negotiation that found none: start over.
static void authenticateNTLMHandleplaceholder(void *data, helper_stateful_server *server, char *)
{
    // Nothing has been sent to a helper for this lookup. It only waited in the queue, with reuse
    // on, for a process to become free.
    authenticateStateData *lookup = cbdataCast<authenticateStateData>(data);
    if (!lookup->data.valid()) {
        debug(29, 2, "AuthenticateNTLMHandlePlacheholder: invalid callback data.\n");
        if (server)
            helperStatefulReleaseServer(server);
        authenticateNTLMLookupFree(lookup);
        return;
    }
    // No process will come, so the negotiation fails without a helper text to show.
    if (!server) {
        authenticateNTLMFail(lookup->auth_user_request, nullptr);
        authenticateNTLMLookupDone(lookup);
        return;
    }
    debug(29, 9, "authenticateNTLMHandleplaceholder: calling authenticateNTLMStart\n");
    // Released before starting over, because authenticateNTLMStart takes its process from the pool
    // itself. That way the checks on the challenge's age and uses apply to whichever one it gets,
    // and if none is free the request queues again.
    helperStatefulReleaseServer(server);
    authenticateNTLMStart(lookup->auth_user_request, lookup->handler, lookup->data.get());
    authenticateNTLMLookupFree(lookup);
}

// Begins the helper step for credentials in state NEGOTIATE (YR) or RESPONSE (KK); any other state
// is a caller's mistake and ends the program. The handler may run before this returns, so callers
// must not rely on state they set up after the call.
static void authenticateNTLMStart(auth_user_request_t *aur, RH *handler, void *data)
{
    ntlm_request *r = ntlmRequest(aur);
    if (r->auth_state != AUTHENTICATE_STATE_NEGOTIATE && r->auth_state != AUTHENTICATE_STATE_RESPONSE)
        fatalExit("Invalid authenticate state for NTLMStart");
    // The state is left as it is. On its next call authenticateNTLMAuthenticateUser finds neither
    // a challenge nor a user name and turns the credentials to FAILED.
    if (!ntlmcfg || !ntlmcfg->program || !ntlmauthenticators) {
        debug(29, 0, "authenticateNTLMStart: no NTLM program specified:'%s'\n", "NTLM");
        handler(data, nullptr);
        return;
    }
    if (r->auth_state == AUTHENTICATE_STATE_RESPONSE) {
        // Another process did not issue this challenge and could not check the answer, so the
        // handshake fails here and the client has to begin again.
        if (!r->authserver.valid()) {
            debug(29, 1, "authenticateNTLMStart: the helper that gave the challenge is gone\n");
            r->authserver.reset();
            authenticateNTLMFail(aur, nullptr);
            handler(data, nullptr);
            return;
        }
        // The header passed the same test when it arrived, before the state became RESPONSE, so
        // the line is not empty here.
        const std::string &line = authenticateNTLMHelperLine("KK", r->authenticate_header);
        helperStatefulSubmit(ntlmauthenticators, line.c_str(), authenticateNTLMHandleReply,
                             authenticateNTLMLookupNew(aur, handler, data), r->authserver.get());
        return;
    }
    authenticateNTLMNegotiate(aur, handler, data, helperStatefulGetServer(ntlmauthenticators));
}

// Asks for a challenge on server, a process reserved for it (NULL: none
// was free).
static void authenticateNTLMNegotiate(auth_user_request_t *aur, RH *handler, void *data, helper_stateful_server *server)
{
    ntlm_request *r = ntlmRequest(aur);
    if (ntlmReuse()) {
        // Processes with a worn-out challenge are marked and released, which clears the challenge
        // through authenticateNTLMHelperServerReset. The pool may well return the same one again;
        // with challenge_time at 0 it is then accepted, so the loop ends.
        while (server && authenticateNTLMChangeChallenge_p(ntlmState(server))) {
            ntlmState(server)->needs_new_challenge = 1;
            helperStatefulReleaseServer(server);
            server = helperStatefulGetServer(ntlmauthenticators);
        }
    }
    r->authserver.reset();
    if (server) {
        r->authserver.set(server);
        debug(29, 9, "authenticateNTLMStart: helper '%p' assigned\n", (void *)server);
    } else {
        debug(29, 9, "authenticateNTLMStart: unable to get a ntlm helper... Queuing as a placeholder request.\n");
    }
    // A challenge still good is handed out without asking the helper. The process stays reserved
    // in r->authserver, because the client's answer may yet have to be sent to it as a KK.
    if (server && ntlmReuse() && ntlmState(server)->challenge) {
        ntlm_helper_state *state = ntlmState(server);
        state->times_given++;
        xrelease(r->authchallenge);
        r->authchallenge = xstrdup(state->challenge);
        handler(data, nullptr);
        return;
    }
    authenticateStateData *lookup = authenticateNTLMLookupNew(aur, handler, data);
    // With reuse off, a YR can queue in the pool even when no process is free. With reuse on it
    // waits as a placeholder instead, since the process that becomes free may already hold a
    // usable challenge and then needs no YR at all.
    if (server || !ntlmReuse()) {
        // The negotiate blob was checked when it arrived.
        const std::string &line =
            authenticateNTLMHelperLine("YR", ntlmcfg->use_ntlm_negotiate ? r->negotiate_header : nullptr);
        helperStatefulSubmit(ntlmauthenticators, line.c_str(), authenticateNTLMHandleReply, lookup, server);
    } else {
        helperStatefulSubmit(ntlmauthenticators, nullptr, authenticateNTLMHandleplaceholder, lookup, nullptr);
    }
}

// ---- the handshake ------------------------------------------------------------------

static void authenticateNTLMDecodeAuth(auth_user_request_t *aur, const char *)
{
    debug(29, 9, "authenticateDecodeNTLMAuth: NTLM authentication\n");
    // The user starts without a name: NTLM reveals it only when the helper answers AF. The header
    // text is not used here; authenticateNTLMAuthenticateUser reads it from the request.
    auth_user_t *auth_user = authenticateUserNew("ntlm");
    auth_user->auth_type = AUTH_NTLM;
    auth_user->scheme_data = memPoolAlloc(ntlmPool(&ntlm_user_pool, "NTLM Scheme User Data", sizeof(ntlm_user)));
    // ntlm_request has members with constructors, among them the process reference and the list of
    // refusals, so it is built in place in pool memory. authenticateNTLMRequestFree has to call
    // the destructor by hand to match.
    aur->scheme_data =
        new (memPoolAlloc(ntlmPool(&ntlm_request_pool, "NTLM Scheme Request Data", sizeof(ntlm_request))))
            ntlm_request();
    authenticateAuthUserRequestAttach(aur, auth_user);
}

// Binds the credentials to the connection: later requests on it use them.
static void authenticateNTLMBind(auth_user_request_t *aur, ConnAclState *conn)
{
    conn->auth_type = AUTH_NTLM;
    if (conn->auth_user_request != aur) {
        // The new credentials are locked and stored before the old ones are unlocked, so the
        // connection never points at credentials that the unlock may have freed.
        authenticateAuthUserRequestLock(aur);
        auth_user_request_t *old = conn->auth_user_request;
        conn->auth_user_request = aur;
        authenticateAuthUserRequestUnlock(old);
    }
    // The pointer back holds no reference; authenticateNTLMOnCloseConnection clears it.
    ntlmRequest(aur)->conn = conn;
}

// The validated user: one cached user per name, whichever connection
// validated it.
static void authenticateNTLMKnowUser(auth_user_request_t *aur)
{
    const char *name = ntlmUser(aur->auth_user)->username;
    auth_user_t *cached = nullptr;
    // Several cached users can share a name, for instance from other schemes, so the search goes
    // on until an NTLM one other than this user turns up.
    for (auth_user_t *u = authenticateUserCacheFind(name, nullptr); u; u = authenticateUserCacheFind(name, u)) {
        if (u->auth_type == AUTH_NTLM && u != aur->auth_user) {
            cached = u;
            break;
        }
    }
    // With a cached user the new one is merged into it. Otherwise this one is entered, unless
    // usernamehash shows that it is in the cache already.
    if (cached)
        authenticateAuthUserMerge(aur->auth_user, cached);
    else if (!aur->auth_user->usernamehash)
        authenticateUserCacheEnter(aur->auth_user);
}

// Takes the credentials one step further each time it is called. A full handshake goes NONE to
// NEGOTIATE, then after YR/TT to CHALLENGE, then with the client's answer to RESPONSE, and after
// KK/AF to DONE. A cache hit goes from CHALLENGE straight to DONE. The helper lookups in between
// are made by authenticateNTLMStart, not here.
static void authenticateNTLMAuthenticateUser(auth_user_request_t *aur, request_t *request, ConnAclState *conn,
                                             HttpHeaderId type)
{
    ntlm_request *r = ntlmRequest(aur);
    // NTLM authenticates a connection, not a single request, so without one there is nowhere to
    // keep the handshake.
    if (!conn) {
        r->auth_state = AUTHENTICATE_STATE_FAILED;
        debug(29, 1, "authenticateNTLMAuthenticateUser: attempt to perform authentication without a connection!\n");
        return;
    }
    const char *header = httpHeaderStrValue(&request->header, type);
    switch (r->auth_state) {
    case AUTHENTICATE_STATE_NONE:
        // The message is checked here even if use_ntlm_negotiate is off, so
        // authenticateNTLMNegotiate can later build its line without testing for an empty one.
        if (!header || authenticateNTLMHelperLine("YR", header).empty()) {
            debug(29, 2, "authenticateNTLMAuthenticateUser: unusable NTLM negotiate message\n");
            r->auth_state = AUTHENTICATE_STATE_FAILED;
            return;
        }
        r->negotiate_header = xstrdup(header);
        r->auth_state = AUTHENTICATE_STATE_NEGOTIATE;
        authenticateNTLMBind(aur, conn);
        return;
    case AUTHENTICATE_STATE_NEGOTIATE:
        // Without a challenge (no helper could give one) there is nothing to offer.
        r->auth_state = r->authchallenge ? AUTHENTICATE_STATE_CHALLENGE : AUTHENTICATE_STATE_FAILED;
        return;
    case AUTHENTICATE_STATE_CHALLENGE: {
        if (!header || authenticateNTLMHelperLine("KK", header).empty()) {
            debug(29, 2, "authenticateNTLMAuthenticateUser: unusable NTLM authenticate message\n");
            r->auth_state = AUTHENTICATE_STATE_FAILED;
            authenticateNTLMReleaseServer(r);
            return;
        }
        xrelease(r->authenticate_header);
        r->authenticate_header = xstrdup(header);
        if (ntlmReuse()) {
            // A client that was given a reused challenge may send an answer that was validated
            // before. The same header for the same challenge then settles the user without a KK.
            const std::string key = authenticateNTLMCacheKey(header, r->authchallenge);
            if (auto *hit =
                    reinterpret_cast<ntlm_challenge_hash_pointer *>(hash_lookup(ntlm_challenge_cache, key.c_str()))) {
                debug(29, 4, "authenticateNTLMAuthenticateUser: ntlm proxy-auth cache hit\n");
                r->server_deferred = 0;
                authenticateNTLMReleaseServer(r);
                if (hit->auth_user != aur->auth_user)
                    authenticateAuthUserMerge(aur->auth_user, hit->auth_user);
                r->auth_state = AUTHENTICATE_STATE_DONE;
                aur->auth_user->last_confirmed = loop_time;
                return;
            }
            debug(29, 4, "authenticateNTLMAuthenticateUser: proxy-auth cache miss.\n");
        }
        r->auth_state = AUTHENTICATE_STATE_RESPONSE;
        return;
    }
    case AUTHENTICATE_STATE_RESPONSE: {
        // The lookup ended without giving a name, for example because no helper program was
        // configured when it started.
        if (!ntlmUser(aur->auth_user)->username) {
            r->auth_state = AUTHENTICATE_STATE_FAILED;
            authenticateNTLMReleaseServer(r);
            return;
        }
        r->auth_state = AUTHENTICATE_STATE_DONE;
        // Done before the cache entry is made, because it may merge this user into an older one;
        // aur->auth_user is read again below so that the entry belongs to the user that stays.
        authenticateNTLMKnowUser(aur);
        // Has to come before the release, which clears r->authserver. The entry hangs on the
        // process whose challenge was answered and disappears when that challenge does.
        if (ntlmReuse() && r->authserver.valid() && r->authchallenge) {
            const std::string key = authenticateNTLMCacheKey(r->authenticate_header, r->authchallenge);
            if (!hash_lookup(ntlm_challenge_cache, key.c_str()))
                authenticateNTLMChallengeCacheAdd(key.c_str(), aur->auth_user, r->authserver.get());
        }
        aur->auth_user->last_confirmed = loop_time;
        authenticateNTLMReleaseServer(r);
        return;
    }
    case AUTHENTICATE_STATE_DONE:
        return;
    case AUTHENTICATE_STATE_FAILED:
        debug(29, 9, "authenticateNTLMAuthenticateUser: auth state ntlm failed. %s\n",
              aur->message ? aur->message : "");
        return;
    }
}

static int authenticateNTLMAuthenticated(auth_user_request_t *aur)
{
    if (ntlmRequest(aur)->auth_state == AUTHENTICATE_STATE_DONE)
        return 1;
    debug(29, 9, "User not fully authenticated.\n");
    return 0;
}

// Tells the caller what is due next: -1 a helper lookup through authenticateNTLMStart, 1 a
// challenge to the client, 0 nothing more, -2 failure. The -1 states are exactly the two that
// authenticateNTLMStart accepts.
static int authenticateNTLMDirection(auth_user_request_t *aur)
{
    switch (ntlmRequest(aur)->auth_state) {
    case AUTHENTICATE_STATE_NEGOTIATE:
    case AUTHENTICATE_STATE_RESPONSE:
        return -1;
    case AUTHENTICATE_STATE_CHALLENGE:
        return 1;
    case AUTHENTICATE_STATE_DONE:
        return 0;
    case AUTHENTICATE_STATE_FAILED:
        return -2;
    default:
        debug(29, 1, "authenticateNTLMDirection: attempt to get direction of credentials in state NONE\n");
        return -2;
    }
}

static void authenticateNTLMFixErrorHeader(auth_user_request_t *aur, HttpReply *rep, HttpHeaderId type,
                                           request_t *request)
{
    // Without a persistent connection the handshake cannot be completed, so NTLM is not offered at
    // all.
    if (!request || !(request->flags & REQ_KEEPALIVE) || !ntlmcfg || !ntlmcfg->program)
        return;
    // Credentials may be missing or carry no scheme data yet; both count as NONE, so the client
    // gets the bare "NTLM" offer. The states not handled below add no header.
    const int state = aur && aur->scheme_data ? ntlmRequest(aur)->auth_state : AUTHENTICATE_STATE_NONE;
    if (state == AUTHENTICATE_STATE_NONE || state == AUTHENTICATE_STATE_FAILED) {
        debug(29, 9, "authenticateNTLMFixErrorHeader: Sending type:%d header: 'NTLM'\n", type);
        httpHeaderAddStr(&rep->header, type, "NTLM");
        // The handshake starts on a fresh connection.
        httpHeaderRemoveByName(&rep->header, "keep-alive");
        request->flags |= REQ_CLOSE_CONNECTION;
    } else if (state == AUTHENTICATE_STATE_CHALLENGE) {
        // The challenge is logged by its length only: it is a handshake blob.
        debug(29, 9, "authenticateNTLMFixErrorHeader: Sending type:%d header: 'NTLM' and a %d-byte challenge\n", type,
              (int)strlen(ntlmRequest(aur)->authchallenge));
        // The challenge is set here, since authenticateNTLMAuthenticateUser enters CHALLENGE only
        // when there is one.
        httpHeaderAddStrf(&rep->header, type, "NTLM %s", ntlmRequest(aur)->authchallenge);
        // The answer must come on this connection.
        request->flags |= REQ_KEEP_CONNECTION;
    }
}

static void authenticateNTLMOnCloseConnection(ConnAclState *conn)
{
    auth_user_request_t *aur = conn->auth_user_request;
    if (!aur)
        return;
    if (ntlm_request *r = ntlmRequest(aur)) {
        // The process is given back now instead of waiting for the last reference on the
        // credentials, which others may hold for longer.
        authenticateNTLMReleaseServer(r);
        r->conn = nullptr;
    }
    debug(29, 9, "authenticateNTLMOnCloseConnection: Unlocking auth_user from the connection.\n");
    // Cleared before the unlock, which may free the credentials.
    conn->auth_user_request = nullptr;
    authenticateAuthUserRequestUnlock(aur);
}

static const char *authenticateNTLMLastHeader(auth_user_request_t *aur)
{
    return ntlmRequest(aur)->authenticate_header;
}

static void authenticateNTLMRequestFree(auth_user_request_t *aur)
{
    ntlm_request *r = ntlmRequest(aur);
    if (!r)
        return;
    // Handles credentials freed in the middle of a handshake. Once it is over, the process has
    // been let go already and the reference is empty.
    if (r->authserver) {
        debug(29, 9, "authenticateNTLMRequestFree: releasing server '%p'\n", (void *)r->authserver.get());
        authenticateNTLMReleaseServer(r);
    }
    xrelease(r->negotiate_header);
    xrelease(r->authchallenge);
    xrelease(r->authenticate_header);
    r->~ntlm_request();
    memPoolFree(ntlm_request_pool, r);
    aur->scheme_data = nullptr;
}

static const char *authenticateNTLMUsername(const auth_user_t *auth_user)
{
    const ntlm_user *u = ntlmUser(auth_user);
    return u ? u->username : nullptr;
}

static void authenticateNTLMFreeUser(auth_user_t *auth_user)
{
    ntlm_user *u = ntlmUser(auth_user);
    if (!u)
        return;
    debug(29, 5, "authenticateNTLMFreeUser: Clearing NTLM scheme data\n");
    xrelease(u->username);
    // Each removal finds the list through auth_user->scheme_data, so that pointer may be cleared
    // only after the loop.
    while (u->challenge_entries.head)
        authenticateNTLMChallengeCacheRemove(
            static_cast<ntlm_challenge_hash_pointer *>(u->challenge_entries.head->data));
    memPoolFree(ntlm_user_pool, u);
    auth_user->scheme_data = nullptr;
}

// ---- configuration and life cycle ---------------------------------------------------

// Where the pool keeps the program it was started with; NULL while none is.
static wordlist **authNTLMPoolProgram(void)
{
    return ntlmauthenticators ? &ntlmauthenticators->command_line : nullptr;
}

static void authNTLMParse(auth_scheme_config *scheme, int, char *param)
{
    auto *cfg = static_cast<ntlmConfig *>(scheme->scheme_data);
    // The first auth_param ntlm line creates the settings: five processes, no reuse and a lifetime
    // of 60 seconds. xcalloc leaves the program unset and use_ntlm_negotiate off.
    if (!cfg) {
        cfg = static_cast<ntlmConfig *>(xcalloc(1, sizeof(ntlmConfig)));
        cfg->children = 5;
        cfg->max_challenge_reuses = 0;
        cfg->max_challenge_lifetime = 60;
        scheme->scheme_data = cfg;
    }
    ntlmcfg = cfg;
    if (strcasecmp(param, "program") == 0) {
        // The pool's own program pointer is passed along because authNTLMInit lets the pool share
        // the word list of the settings instead of copying it; replacing the list has to take the
        // pool into account.
        authSchemeParseProgram("ntlm", &cfg->program, authNTLMPoolProgram());
        if (!cfg->program)
            configBungled();
    } else if (strcasecmp(param, "children") == 0) {
        parse_integer(&cfg->children);
    } else if (strcasecmp(param, "max_challenge_reuses") == 0) {
        parse_integer(&cfg->max_challenge_reuses);
    } else if (strcasecmp(param, "max_challenge_lifetime") == 0) {
        parse_seconds(&cfg->max_challenge_lifetime);
    } else if (strcasecmp(param, "use_ntlm_negotiate") == 0) {
        parse_onoff(&cfg->use_ntlm_negotiate);
    } else {
        debug(29, 0, "unrecognised ntlm auth scheme parameter '%s'\n", param);
    }
}

static void authNTLMDump(Packer *p, const char *name, auth_scheme_config *scheme)
{
    const auto *cfg = static_cast<const ntlmConfig *>(scheme->scheme_data);
    if (!cfg)
        return;
    authSchemeDumpProgram(p, name, "ntlm", cfg->program);
    packerAppendf(p,
                  "%s %s children %d\n%s %s max_challenge_reuses %d\n%s %s max_challenge_lifetime %d seconds\n"
                  "%s %s use_ntlm_negotiate %s\n",
                  name, "ntlm", cfg->children, name, "ntlm", cfg->max_challenge_reuses, name, "ntlm",
                  cfg->max_challenge_lifetime, name, "ntlm", cfg->use_ntlm_negotiate ? "on" : "off");
}

static void authNTLMFreeConfig(auth_scheme_config *scheme)
{
    auto *cfg = static_cast<ntlmConfig *>(scheme->scheme_data);
    if (!cfg)
        return;
    authSchemeFreeProgram(&cfg->program, authNTLMPoolProgram());
    // Only cleared if it is this block, so settings made current in the meantime stay in force.
    if (ntlmcfg == cfg)
        ntlmcfg = nullptr;
    xrelease(cfg);
    scheme->scheme_data = nullptr;
}

// Negative reuse or lifetime values, or fewer than one process, make the whole scheme count as
// unconfigured. Zero reuses is valid and means that reuse is off.
static int authNTLMConfigured(void)
{
    if (ntlmcfg && ntlmcfg->program && ntlmcfg->children > 0 && ntlmcfg->max_challenge_reuses >= 0 &&
        ntlmcfg->max_challenge_lifetime >= 0) {
        debug(29, 9, "authNTLMConfigured: returning configured\n");
        return 1;
    }
    debug(29, 9, "authNTLMConfigured: returning unconfigured\n");
    return 0;
}

static int authNTLMActive(void)
{
    return authntlm_initialised;
}

static void authenticateNTLMStats(Packer *p)
{
    packerAppendf(p, "NTLM Authenticator Statistics:\n");
    helperStatefulPoolReport(p, ntlmauthenticators);
}

static void authenticateNTLMWriteStats(StoreEntry *entry)
{
    Packer p;
    packerToStoreEntryInit(&p, entry);
    authenticateNTLMStats(&p);
    packerRelease(&p);
}

// Runs again on each reconfiguration: the memory pools, the helper pool and the cache are made
// only if missing, while the helper settings are assigned anew each time. Without a program it
// stops early and leaves the scheme's active flag as it was.
static void authNTLMInit(auth_scheme_config *scheme)
{
    static bool registered = false;
    ntlmConfig *cfg = static_cast<ntlmConfig *>(scheme->scheme_data);
    ntlmcfg = cfg;
    if (!cfg || !cfg->program)
        return;
    // The handshake belongs to the connection and takes several requests in order, so requests
    // must not be read ahead and handled while it is still going on.
    if (Config.pipeline_prefetch) {
        debug(29, 1, "pipeline prefetching incompatile with NTLM authentication. Disabling pipeline_prefetch\n");
        Config.pipeline_prefetch = 0;
    }
    // With use_ntlm_negotiate each challenge is made for one client's negotiate message, so it
    // cannot be given to another client.
    if (cfg->use_ntlm_negotiate && cfg->max_challenge_reuses > 0) {
        debug(29, 1, "challenge reuses incompatible with use_ntlm_negotiate. Disabling challenge reuse\n");
        cfg->max_challenge_reuses = 0;
    }
    ntlmPool(&ntlm_user_pool, "NTLM Scheme User Data", sizeof(ntlm_user));
    ntlmPool(&ntlm_request_pool, "NTLM Scheme Request Data", sizeof(ntlm_request));
    ntlmPool(&ntlm_helper_state_pool, "NTLM Helper State data", sizeof(ntlm_helper_state));
    authntlm_initialised = 1;
    if (!ntlmauthenticators)
        ntlmauthenticators = helperStatefulPoolNew("ntlmauthenticator");
    if (cfg->max_challenge_reuses > 0 && !ntlm_challenge_cache) {
        ntlmPool(&ntlm_challenge_pool, "NTLM Challenge Cache", sizeof(ntlm_challenge_hash_pointer));
        ntlm_challenge_cache = hash_new_table(ntlmKeyCompare, 7921, hash_text);
    }
    // Shared with the settings, not copied; authNTLMPoolProgram gives the parsing and freeing code
    // access to this pointer.
    ntlmauthenticators->command_line = cfg->program;
    ntlmauthenticators->processes_wanted = cfg->children;
    ntlmauthenticators->channel_type = IPC_TCP_PAIR;
    ntlmauthenticators->process_data_pool = ntlm_helper_state_pool;
    // The callbacks are in place before helperStatefulOpenServers starts any process. They receive
    // the state that the pool allocates for each process from process_data_pool.
    ntlmauthenticators->acceptsConversation = authenticateNTLMHelperServerAvailable;
    ntlmauthenticators->onRelease = authenticateNTLMHelperServerReset;
    ntlmauthenticators->onExit = authenticateNTLMHelperServerExit;
    // The blobs after YR and KK are handshake messages: not shown.
    ntlmauthenticators->requestForLog = helperRequestFirstWord;
    ntlmauthenticators->callerGone = authenticateNTLMCallerGone;
    helperStatefulOpenServers(ntlmauthenticators);
    // The cache manager page and the cbdata type are registered once, however often the
    // configuration is read.
    if (!registered) {
        registered = true;
        cachemgrRegister("ntlmauthenticator", "NTLM User Authenticator Stats", authenticateNTLMStats, 0, 1);
        CBDATA_INIT_TYPE(authenticateStateData);
    }
}

static void authNTLMDone(void)
{
    if (!ntlmauthenticators)
        return;
    debug(29, 2, "authNTLMDone: shutting down NTLM authentication.\n");
    helperStatefulShutdown(ntlmauthenticators);
    authntlm_initialised = 0;
    // On a reconfiguration the pool record stays, and the next authNTLMInit opens processes in it
    // again; only the end of the proxy deletes it.
    if (!shutting_down)
        return;
    helperStatefulPoolDelete(ntlmauthenticators);
    ntlmauthenticators = nullptr;
    debug(29, 2, "authNTLMDone: NTLM authentication Shutdown.\n");
}

// Connects the scheme to its callers. Going by the states, decodeCredentials comes first, then
// authenticateRequest, and nextDirection tells whether to call startLookup or addChallenge; after
// a lookup authenticateRequest has to be called again to take in its result.
void authSchemeSetup_ntlm(auth_scheme_ops *entry)
{
    entry->isActive = authNTLMActive;
    entry->isAuthenticated = authenticateNTLMAuthenticated;
    entry->authenticateRequest = authenticateNTLMAuthenticateUser;
    entry->isConfigured = authNTLMConfigured;
    entry->dumpConfig = authNTLMDump;
    entry->addChallenge = authenticateNTLMFixErrorHeader;
    entry->freeUser = authenticateNTLMFreeUser;
    entry->freeConfig = authNTLMFreeConfig;
    entry->userName = authenticateNTLMUsername;
    entry->connectionClosed = authenticateNTLMOnCloseConnection;
    entry->connectionLastHeader = authenticateNTLMLastHeader;
    entry->decodeCredentials = authenticateNTLMDecodeAuth;
    entry->nextDirection = authenticateNTLMDirection;
    entry->parseConfig = authNTLMParse;
    entry->initScheme = authNTLMInit;
    entry->requestFree = authenticateNTLMRequestFree;
    entry->shutdownScheme = authNTLMDone;
    entry->startLookup = authenticateNTLMStart;
    entry->writeStats = authenticateNTLMWriteStats;
}
