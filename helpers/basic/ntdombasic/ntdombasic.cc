// ntdombasic: basic-authentication helper that logs each user on at NT
// domain controllers over SMB. A configuration file names up to five
// controller pairs and optional deny and allow lists; the lists follow
// their files while the program runs. Logs through syslog only.
#include "helper_line.h"
#include "rfc1738.h"
#include "rfcnb.h"
#include "smblib.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

static const char *const CONFIG_FILE = "/etc/quarn/dalvoric.conf";

enum {
    MAXSERVERS = 5,
    MAX_NAME = 64, // host and domain names in the configuration
    MAX_PATH = 1023,
    MAX_LINE = 254, // request line, without its newline
    LIST_LINE = 1024,
    CHECK_INTERVAL = 60, // seconds between looks at the list files
    IO_TIMEOUT_MSEC = 30000,
};

struct serverEntry {
    std::string pdc, bdc, domain;
};

// A user list that follows its file.
struct userList {
    std::string path; // empty: not configured
    // The file when loaded; all 0 when absent. File times are coarse: a
    // write in the tick of the last load keeps the time, not the size.
    struct timespec mtime = {};
    off_t size = 0;
    ino_t inode = 0;
    std::vector<std::string> names; // sorted without regard to case
};

static std::vector<serverEntry> servers;
static userList denyList, allowList;
static bool listsBroken = false;        // a list could not be read at the last look: refuse everyone
static bool listsFailedAtStart = false; // refuse everyone until end of input
static time_t lastCheck = 0;
static volatile sig_atomic_t hupReceived = 0;

// Outside text bound for the log: control bytes become %XX so that no
// line can be forged.
static std::string logSafe(const char *text)
{
    std::string out;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            char esc[4];
            snprintf(esc, sizeof(esc), "%%%02x", *p);
            out += esc;
        } else {
            out += (char)*p;
        }
    }
    return out;
}

static bool resolves(const std::string &host)
{
    return gethostbyname(host.c_str()) != nullptr;
}

static void addServer(const std::string &pdc, const std::string &bdc, const std::string &domain)
{
    if (servers.size() >= MAXSERVERS) {
        syslog(LOG_ERR, "AddServer: Ignoring '%s' server line; too many servers.", pdc.c_str());
        return;
    }
    for (const std::string *host : {&pdc, &bdc}) {
        if (!resolves(*host)) {
            syslog(LOG_ERR, "AddServer: Ignoring host '%s'. Cannot resolve its address.", host->c_str());
            return;
        }
    }
    servers.push_back({pdc, bdc, domain});
}

static void processLine(char *line)
{
    std::vector<std::string> words;
    for (char *w = strtok(line, " \t\n"); w; w = strtok(nullptr, " \t\n"))
        words.push_back(w);
    if (words.empty() || words[0][0] == '#')
        return;
    if (strcasecmp(words[0].c_str(), "server") == 0) {
        static const char *const missing[] = {"PDC", "BDC", "domain"};
        for (size_t i = 1; i <= 3; ++i) {
            if (words.size() <= i) {
                syslog(LOG_ERR, "ProcessLine: 'server' missing %s parameter.", missing[i - 1]);
                return;
            }
        }
        addServer(words[1].substr(0, MAX_NAME), words[2].substr(0, MAX_NAME), words[3].substr(0, MAX_NAME));
    } else if (strcasecmp(words[0].c_str(), "denyusers") == 0) {
        if (words.size() < 2)
            syslog(LOG_ERR, "ProcessLine: A 'denyusers' line needs a filename parameter.");
        else
            denyList.path = words[1].substr(0, MAX_PATH);
    } else if (strcasecmp(words[0].c_str(), "allowusers") == 0) {
        if (words.size() < 2)
            syslog(LOG_ERR, "ProcessLine: An 'allowusers' line needs a filename parameter.");
        else
            allowList.path = words[1].substr(0, MAX_PATH);
    } else {
        syslog(LOG_ERR, "ProcessLine: Ignoring '%s' line.", words[0].c_str());
    }
}

static void readConfig(void)
{
    FILE *f = fopen(CONFIG_FILE, "r");
    if (!f) {
        syslog(LOG_ERR, "OpenConfigFile: Failed to open %s.", CONFIG_FILE);
        syslog(LOG_ERR, "%s", strerror(errno));
        exit(1);
    }
    char line[1024];
    while (fgets(line, sizeof(line), f))
        processLine(line);
    fclose(f);
    if (servers.empty()) {
        syslog(LOG_ERR, "OpenConfigFile: No servers set in %s. At least one is needed.", CONFIG_FILE);
        exit(1);
    }
}

static bool nameLess(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

static bool listHolds(const userList &list, const char *name)
{
    return std::binary_search(list.names.begin(), list.names.end(), std::string(name), nameLess);
}

// Reloads list from its file. A missing file is an empty list; any other
// failure is logged and returns false.
static void forgetFile(userList &list)
{
    list.mtime = {};
    list.size = 0;
    list.inode = 0;
}

static bool loadList(userList &list)
{
    list.names.clear();
    forgetFile(list);
    FILE *f = fopen(list.path.c_str(), "r");
    if (!f) {
        if (errno == ENOENT)
            return true;
        syslog(LOG_ERR, "%s: %s", list.path.c_str(), strerror(errno));
        return false;
    }
    struct stat sb;
    if (fstat(fileno(f), &sb) != 0) {
        syslog(LOG_ERR, "%s: %s", list.path.c_str(), strerror(errno));
        fclose(f);
        return false;
    }
    list.mtime = sb.st_mtim;
    list.size = sb.st_size;
    list.inode = sb.st_ino;
    char line[LIST_LINE];
    while (fgets(line, sizeof(line), f)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0])
            list.names.push_back(line);
    }
    // A list cut short by a read error must not pass for the whole list,
    // nor for a loaded one: forgetting the file makes the next check read
    // it again instead of finding it unchanged.
    if (ferror(f)) {
        syslog(LOG_ERR, "%s: %s", list.path.c_str(), strerror(errno));
        list.names.clear();
        forgetFile(list);
        fclose(f);
        return false;
    }
    fclose(f);
    std::sort(list.names.begin(), list.names.end(), nameLess);
    return true;
}

// Reloads list when its file changed or went away. False when it could
// not be read.
static bool checkForFileChange(userList &list)
{
    struct stat sb;
    if (stat(list.path.c_str(), &sb) != 0) {
        if (errno == ENOENT) {
            list.names.clear();
            forgetFile(list);
            return true;
        }
        syslog(LOG_ERR, "%s: %s", list.path.c_str(), strerror(errno));
        return false;
    }
    if (sb.st_mtim.tv_sec == list.mtime.tv_sec && sb.st_mtim.tv_nsec == list.mtime.tv_nsec && sb.st_size == list.size &&
        sb.st_ino == list.inode)
        return true;
    syslog(LOG_INFO, "Check_forfilechange: Reloading user list '%s'.", list.path.c_str());
    return loadList(list);
}

// A list that cannot be read refuses everyone until it can be again: an
// unreadable deny list must never let its users through.
static void checkLists(void)
{
    bool ok = true;
    for (userList *list : {&denyList, &allowList})
        if (!list->path.empty())
            ok = checkForFileChange(*list) && ok;
    listsBroken = !ok;
}

static bool userAllowed(const char *user)
{
    if (!*user)
        return false;
    if (!denyList.names.empty() && listHolds(denyList, user))
        return false;
    if (!allowList.names.empty() && !listHolds(allowList, user))
        return false;
    return true;
}

enum checkResult { CHECK_OK = 0, CHECK_SERVER_ERROR = 1, CHECK_PROTOCOL_ERROR = 2, CHECK_LOGON_FAILED = 3 };

static checkResult checkAtServer(const serverEntry &s, const char *user, const char *password)
{
    smbConnection *con = smbConnectServer(s.pdc.c_str(), s.domain.c_str(), false);
    if (!con)
        con = smbConnectServer(s.bdc.c_str(), s.domain.c_str(), false);
    if (!con)
        return CHECK_SERVER_ERROR;
    if (smbNegotiate(con, smbBasicDialects) != 0) {
        smbDisconnect(con);
        return CHECK_PROTOCOL_ERROR;
    }
    int rc = smbLogonPlain(con, user, password);
    smbDisconnect(con);
    return rc == 0 ? CHECK_OK : CHECK_LOGON_FAILED;
}

static bool validUser(const char *user, const char *password)
{
    static const char *const failures[] = {nullptr, "Server error when checking %s.",
                                           "Protocol error when checking %s.", "Authentication failed for %s."};
    // A SIGHUP must not cut an exchange short; it waits for the next line.
    sigset_t hup, old;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, &old);
    bool ok = false;
    for (const serverEntry &s : servers) {
        checkResult r = checkAtServer(s, user, password);
        if (r == CHECK_OK) {
            ok = true;
            break;
        }
        syslog(LOG_AUTHPRIV | LOG_INFO, failures[r], logSafe(user).c_str());
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

static void hupHandler(int)
{
    hupReceived = 1;
}

static bool answer(char *line)
{
    if (listsFailedAtStart)
        return false;
    // "user password": the user is the first word, the password the rest.
    char *user = line + strspn(line, " \t\r\v\f");
    char *end = user + strcspn(user, " \t\r\v\f");
    if (end == user || !*end)
        return false;
    *end = '\0';
    char *password = end + 1 + strspn(end + 1, " \t\r\v\f");
    if (!*password)
        return false;

    // A list that broke while we ran is looked at again all the same: that
    // is how its mending is noticed.
    time_t now = time(nullptr);
    if (hupReceived || now - lastCheck >= CHECK_INTERVAL) {
        hupReceived = 0;
        lastCheck = now;
        checkLists();
    }
    if (listsBroken)
        return false;
    rfc1738Decode(user);
    rfc1738Decode(password);
    if (!userAllowed(user)) {
        syslog(LOG_INFO, "'%s' denied", logSafe(user).c_str());
        return false;
    }
    if (validUser(user, password))
        return true;
    syslog(LOG_INFO, "'%s' login failed", logSafe(user).c_str());
    return false;
}

int main(int, char *[])
{
    openlog("ntdombasic", LOG_PID, LOG_USER);
    setvbuf(stdout, nullptr, _IONBF, 0);
    readConfig();
    for (userList *list : {&denyList, &allowList})
        if (!list->path.empty() && !loadList(*list))
            listsFailedAtStart = true;
    lastCheck = time(nullptr);

    struct sigaction sa = {};
    sa.sa_handler = hupHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    // Controllers that hang up mid-exchange must fail the check, not end us.
    signal(SIGPIPE, SIG_IGN);
    rfcnbSetTimeout(IO_TIMEOUT_MSEC);

    char line[MAX_LINE + 1];
    for (;;) {
        helper_line info;
        helper_line_status r = helperReadLine(stdin, line, sizeof(line), &info);
        if (r == HELPER_LINE_EOF)
            return 0;
        if (r == HELPER_LINE_TOO_LONG) {
            syslog(LOG_WARNING, "oversized message");
            printf("ERR\n");
            continue;
        }
        printf(answer(line) ? "OK\n" : "ERR\n");
    }
}
