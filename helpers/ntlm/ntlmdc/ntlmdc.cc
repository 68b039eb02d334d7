// ntlmdc: NTLM helper that checks credentials by passing them through to NT
// domain controllers over SMB. Each "YR" opens a session with a controller
// and hands out the controller's own challenge; the "KK" that follows is
// logged on at that same controller, whose verdict becomes the answer.
// One request at a time, blocking; the only asynchronous event is the alarm
// that bounds a logon.
#include "helper_line.h"
#include "ntlmssp.h"
#include "rfcnb.h"
#include "smbencrypt.h"
#include "smblib.h"
#include "util.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

enum {
    BUFFER_SIZE = 10240,
    DEAD_DC_SECONDS = 30, // a controller that failed is left alone this long
    AUTH_TIMEOUT = 30,    // seconds one logon may take
    MAX_NAME = 255,       // domain and user name, each
    MAX_FIELD = 300,      // larger security buffers are not read at all
};

struct dc {
    std::string domain;     // upper-cased
    std::string controller; // upper-cased
    time_t deadSince = 0;   // 0: usable
};

static std::vector<dc> controllers; // a ring, in argument order
static size_t currentDc = 0;

// The controller session of the last "YR" and what it fixed.
static smbConnection *dcConnection = nullptr;
static unsigned char challenge[SMB_CHALLENGE_LEN];
static unsigned char emptyLm[SMB_RESPONSE_LEN], emptyNt[SMB_RESPONSE_LEN];

static volatile sig_atomic_t timedOut = 0;

static time_t monotonicNow(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

static void usage(const char *name)
{
    fprintf(stderr,
            "%s usage:\n%s [-b] [-f] [-d] [-l] domain\\controller [domain\\controller ...]\n"
            "-b enables load-balancing among controllers\n"
            "-f enables failover among controllers (DEPRECATED and always active)\n"
            "-l changes behavior on domain controller failyures to last-ditch.\n"
            "-d enables debugging statements if DEBUG was defined at build-time.\n\n"
            "You MUST specify at least one Domain Controller.\n"
            "You can use either \\ or / as separator between the domain name \n"
            "and the controller name\n",
            name, name);
}

static std::string upper(const std::string &s)
{
    std::string u = s;
    for (char &c : u)
        c = (char)toupper((unsigned char)c);
    return u;
}

static void processOptions(int argc, char *argv[])
{
    bool loadBalance = false;
    opterr = 0; // our own words for unknown options
    int opt;
    while ((opt = getopt(argc, argv, "bfld")) != -1) {
        switch (opt) {
        case 'b':
            loadBalance = true;
            break;
        case 'f':
            fprintf(stderr, "WARNING. The -f flag is DEPRECATED and always active.\n");
            break;
        case 'd':
            break;
        default:
            fprintf(stderr, "unknown option: -%c. Exiting\n", opt == '?' ? optopt : opt);
            usage(argv[0]);
            exit(1);
        }
    }
    for (int i = optind; i < argc; ++i) {
        const char *arg = argv[i];
        size_t sep = strcspn(arg, "\\/");
        if (!arg[sep]) {
            fprintf(stderr, "Couldn't grok domain-controller %s\n", arg);
            continue;
        }
        if (strpbrk(arg + sep + 1, "\\/")) {
            fprintf(stderr, "Broken domain-controller %s\n", arg);
            continue;
        }
        dc entry;
        entry.domain = upper(std::string(arg, sep));
        entry.controller = upper(arg + sep + 1);
        controllers.push_back(entry);
    }
    if (controllers.empty()) {
        fprintf(stderr, "You must specify at least one domain-controller!\n");
        usage(argv[0]);
        exit(1);
    }
    // Parallel copies spread over the controllers.
    if (loadBalance && controllers.size() > 1)
        currentDc = (size_t)getpid() % controllers.size();
}

static void dropConnection(void)
{
    smbDisconnect(dcConnection);
    dcConnection = nullptr;
}

// One round over the ring. Returns the type-2 message, or NULL when every
// controller failed or was marked dead.
static const char *obtainChallenge(void)
{
    for (size_t attempt = 0; attempt < controllers.size(); ++attempt) {
        dc &entry = controllers[currentDc];
        time_t now = monotonicNow();
        if (entry.deadSince) {
            if (now - entry.deadSince < DEAD_DC_SECONDS) {
                currentDc = (currentDc + 1) % controllers.size();
                continue;
            }
            entry.deadSince = 0;
        }
        dcConnection = smbConnectServer(entry.controller.c_str(), entry.domain.c_str());
        if (dcConnection && smbNegotiate(dcConnection, smbNtlmDialects) == 0 && dcConnection->userSecurity) {
            memcpy(challenge, dcConnection->encryptionKey, sizeof(challenge));
            smbLmResponse("", challenge, emptyLm);
            smbNtResponse("", challenge, emptyNt);
            return ntlmsspMakeChallenge(entry.domain.c_str(), challenge);
        }
        dropConnection();
        entry.deadSince = now ? now : 1;
        currentDc = (currentDc + 1) % controllers.size();
    }
    return nullptr;
}

enum checkResult {
    CHECK_OK,
    CHECK_REFUSED, // our own checks said no; the controller was not asked
    CHECK_NO_SESSION,
    CHECK_FAILED, // the last errors of the SMB client tell why
};

static bool fieldPresent(const ntlmssp_string &s)
{
    return s.data && s.len > 0;
}

// Checks a type-3 message at the controller of the last "YR". On CHECK_OK,
// credentials holds "domain\user".
static checkResult checkCredentials(const std::vector<unsigned char> &msg, std::string *credentials)
{
    if (!dcConnection)
        return CHECK_NO_SESSION;
    ntlmssp_string domain = ntlmsspFetchString(msg, NTLMSSP_AUTH_DOMAIN_AT, MAX_FIELD);
    ntlmssp_string user = ntlmsspFetchString(msg, NTLMSSP_AUTH_USER_AT, MAX_FIELD);
    // The names go back in the answer line: no line break may ride along.
    if (!fieldPresent(domain) || domain.len > MAX_NAME || !ntlmsspPrintable(domain))
        return CHECK_REFUSED;
    if (!fieldPresent(user) || user.len > MAX_NAME || !ntlmsspPrintable(user))
        return CHECK_REFUSED;
    std::string d((const char *)domain.data, domain.len), u((const char *)user.data, user.len);

    ntlmssp_string lm = ntlmsspFetchString(msg, NTLMSSP_AUTH_LM_AT, MAX_FIELD);
    if (!fieldPresent(lm)) {
        fprintf(stderr, "No auth at all. Returning no-auth\n");
        return CHECK_REFUSED;
    }
    if (lm.len != SMB_RESPONSE_LEN)
        return CHECK_REFUSED;
    if (memcmp(lm.data, emptyLm, SMB_RESPONSE_LEN) == 0) {
        fprintf(stderr, "Empty LM password supplied for user %s\\%s. No-auth\n", d.c_str(), u.c_str());
        return CHECK_REFUSED;
    }
    ntlmssp_string nt = ntlmsspFetchString(msg, NTLMSSP_AUTH_NT_AT, MAX_FIELD);
    if (fieldPresent(nt)) {
        if (nt.len != SMB_RESPONSE_LEN)
            return CHECK_REFUSED;
        if (memcmp(nt.data, emptyNt, SMB_RESPONSE_LEN) == 0) {
            fprintf(stderr, "Empty NT password supplied for user %s\\%s. No-auth\n", d.c_str(), u.c_str());
            return CHECK_REFUSED;
        }
    }
    if (smbLogon(dcConnection, u.c_str(), (const char *)lm.data, d.c_str(), true) != 0)
        return CHECK_FAILED;
    *credentials = d + "\\" + u;
    return CHECK_OK;
}

// The answer for a logon the controller refused or could not complete.
static std::string failureAnswer(void)
{
    if (smbLastError() < 0) {
        fprintf(stderr, "NetBios error code %d (%s)\n", rfcnbLastError(), rfcnbCodeText(rfcnbLastError()));
        return "BH NetBios error!";
    }
    unsigned err = smbLastSmbError();
    int code = smbErrorCodeOf(err);
    switch (smbErrorClass(err)) {
    case 0:
        return "NA Authentication failed";
    case 1:
        switch (code) {
        case 5:
            return "NA Access denied";
        case 11:
            return "NA bad format in authentication packet";
        case 12:
            return "NA Bad access request";
        case 13:
            return "NA Bad Data";
        default:
            return "BH DOS Error";
        }
    case 2:
        switch (code) {
        case 2:
            return "NA Bad password";
        case 4:
            return "NA Server access error";
        default:
            return "BH Server Error";
        }
    case 3:
        return "BH Domain Controller Hardware error";
    case 255:
        return "BH Domain Controller Command Error";
    default:
        return "BH Domain Controller Unknown error";
    }
}

static void alarmHandler(int)
{
    timedOut = 1;
}

static std::string handleAuthenticate(const char *blob)
{
    std::vector<unsigned char> msg = ntlmsspDecode(blob);
    if (msg.empty())
        return "NA Packet format error, couldn't base64-decode";
    if (!ntlmsspHasSignature(msg))
        return "NA Broken authentication packet";
    switch (ntlmsspType(msg)) {
    case NTLMSSP_NEGOTIATE:
        return "NA Invalid negotiation request received";
    case NTLMSSP_CHALLENGE:
        return "NA Got a challenge. We refuse to have our authority disputed";
    case NTLMSSP_AUTHENTICATE:
        break;
    default:
        return "BH unknown authentication packet type";
    }

    std::string credentials;
    timedOut = 0;
    alarm(AUTH_TIMEOUT);
    checkResult r = checkCredentials(msg, &credentials);
    alarm(0);
    if (r == CHECK_FAILED && (timedOut || (smbLastError() < 0 && rfcnbLastError() == RFCNBE_Timeout))) {
        dropConnection();
        fprintf(stderr, "ntlmdc[%ld]: Timeout during authentication.\n", (long)getpid());
        return "BH Timeout during authentication";
    }
    switch (r) {
    case CHECK_OK:
        for (char &c : credentials)
            c = (char)tolower((unsigned char)c);
        return "AF " + credentials;
    case CHECK_REFUSED:
        return "NA Logon Failure";
    case CHECK_NO_SESSION:
        return "NA Authentication failed";
    case CHECK_FAILED:
        break;
    }
    return failureAnswer();
}

int main(int argc, char *argv[])
{
    if (chdir("/tmp") != 0) {
        // Nothing depends on the directory; it only keeps core files away
        // from wherever the server happened to start us.
    }
    processOptions(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    struct sigaction sa = {};
    sa.sa_handler = alarmHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr); // no SA_RESTART: the alarm must cut a blocked exchange
    rfcnbSetTimeout(AUTH_TIMEOUT * 1000);

    static char buf[BUFFER_SIZE];
    for (;;) {
        errno = 0;
        helper_line line;
        // Of a longer line only what fits counts; the rest is dropped.
        if (helperReadLine(stdin, buf, sizeof(buf), &line) == HELPER_LINE_EOF) {
            fprintf(stderr, "fgets() failed! dying..... errno=%d (%s)\n", errno, strerror(errno));
            exit(1);
        }
        std::string answer;
        if (strncmp(buf, "YR", 2) == 0) {
            dropConnection();
            const char *type2;
            while (!(type2 = obtainChallenge()))
                sleep(DEAD_DC_SECONDS);
            answer = std::string("TT ") + type2;
        } else if (strncmp(buf, "KK ", 3) == 0) {
            answer = handleAuthenticate(buf + 3);
        } else {
            answer = "BH Helper detected protocol error";
        }
        printf("%s\n", answer.c_str());
    }
}
