// smbbasic: basic-authentication helper that hands each user and password
// to the operator's SMB check script, with the domain's settings, and takes
// the script's exit status as the verdict.
#include "basic_helper.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <vector>

static const char *SMB_SCRIPT = "/usr/bin/smbbasic.sh";
static const size_t SMB_LINE_SIZE = 256;

// One -W domain and the options that followed it.
struct SMBDOMAIN {
    std::string name;        // sent to the script
    std::string matchName;   // compared with a user's domain prefix, without regard to case
    std::string passthrough; // the -P value
    std::string address;     // from -B or -U
    int addressMode = 2;     // 2 after -B (broadcast address), 1 after -U (server name)
    std::string share = "NETLOGON";
    std::string filePath = "proxyauth";
};

static std::vector<SMBDOMAIN> domains;
static bool debugEnabled = false;

// "-S share[/path]", with either slash and an optional leading one.
static void smbSetShare(SMBDOMAIN *d, std::string arg)
{
    for (char &c : arg)
        if (c == '\\')
            c = '/';
    if (!arg.empty() && arg[0] == '/')
        arg.erase(0, 1);
    size_t slash = arg.find('/');
    d->share = arg.substr(0, slash);
    if (slash != std::string::npos)
        d->filePath = arg.substr(slash + 1);
}

static void smbParseArgs(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "-d") {
            debugEnabled = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (opt == "-W") {
            domains.emplace_back();
            domains.back().name = domains.back().matchName = argv[++i];
            continue;
        }
        // The per-domain options mean nothing before the first -W; their
        // value is then taken as the next option.
        if (domains.empty())
            continue;
        SMBDOMAIN &d = domains.back();
        if (opt == "-w") {
            d.matchName = argv[++i];
        } else if (opt == "-P") {
            d.passthrough = argv[++i];
        } else if (opt == "-B") {
            d.address = argv[++i];
            d.addressMode = 2;
        } else if (opt == "-U") {
            d.address = argv[++i];
            d.addressMode = 1;
        } else if (opt == "-S") {
            smbSetShare(&d, argv[++i]);
        }
    }
}

static const SMBDOMAIN *smbFindDomain(const char *prefix)
{
    if (!prefix || !*prefix)
        return domains.empty() ? nullptr : &domains.front();
    for (const SMBDOMAIN &d : domains)
        if (strcasecmp(d.matchName.c_str(), prefix) == 0)
            return &d;
    return nullptr;
}

// Runs the script with the eight lines it reads; true when it exits with 0.
static bool smbRunScript(const SMBDOMAIN &d, const char *user, const char *password)
{
    // Our standard output is the answer channel: a line the script printed
    // there would be read as the answer to this request or, left over, to a
    // later one. With debugging its output goes to our standard error.
    std::string command = SMB_SCRIPT;
    command += debugEnabled ? " 1>&2" : " > /dev/null 2>&1";
    // The script gets the default SIGPIPE disposition; we ignore it, so that
    // a script that stops reading early fails the check instead of ending us.
    signal(SIGPIPE, SIG_DFL);
    FILE *script = popen(command.c_str(), "w");
    signal(SIGPIPE, SIG_IGN);
    if (!script)
        return false;
    std::string escaped;
    for (const char *p = password; *p; ++p) {
        escaped += *p;
        if (*p == '\\')
            escaped += '\\';
    }
    fprintf(script, "%s\n%s\n%s\n%d\n%s\n%s\n%s\n%s\n", d.name.c_str(), d.passthrough.c_str(), d.address.c_str(),
            d.addressMode, d.share.c_str(), d.filePath.c_str(), user, escaped.c_str());
    int status = pclose(script);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char *argv[])
{
    smbParseArgs(argc, argv);
    if (setenv("SAMBAPREFIX", "/usr/local/samba", 1) != 0)
        return 1;
    if (setvbuf(stdout, nullptr, _IOLBF, 0) != 0)
        return 1;
    signal(SIGPIPE, SIG_IGN);

    char buf[SMB_LINE_SIZE];
    helper_line line;
    helper_line_status status;
    while ((status = helperReadLine(stdin, buf, sizeof(buf), &line)) != HELPER_LINE_EOF) {
        char *user, *password;
        // A CR or LF in either field would add lines to what the script reads.
        if (status == HELPER_LINE_TOO_LONG || !basicSplitRequest(buf, line, &user, &password) ||
            strpbrk(user, "\r\n") || strpbrk(password, "\r\n")) {
            fputs("ERR\n", stdout);
            continue;
        }
        const char *domainPrefix = nullptr;
        if (char *backslash = strchr(user, '\\')) {
            *backslash = '\0';
            domainPrefix = user;
            user = backslash + 1;
        }
        // An empty user name or password reaches an SMB server as an
        // anonymous logon, which many servers grant whatever the password.
        const SMBDOMAIN *d = smbFindDomain(domainPrefix);
        bool ok = d && *user && *password && smbRunScript(*d, user, password);
        fputs(ok ? "OK\n" : "ERR\n", stdout);
    }
    return 0;
}
