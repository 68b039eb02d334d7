// The configuration reader: Config and Config2, the directive dispatcher
// and the dump, free and default routines generated from cf_directives.def,
// the line tokenizer, time and size units, the Bungled error and the checks
// and derived settings that follow every read.
#include "cache_cf.h"

#include "CacheDir.h"
#include "Packer.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "cf_hooks.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "peer.h"
#include "util.h"
#include "version.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

QuarnConfig Config;
QuarnConfig2 Config2;
int forwardedForEnabled = 1;
int refreshReloadOptionSeen = 0;
int64_t largest_dir_maxobjsize = -1;
char cacheViaLabel[512];
char cacheViaIdentity[512];
int opt_accel_vport = 0;

const char *configFileName = "Default Configuration";
const char *configFilePath = "Default Configuration";
int configLineNumber = 0;
// The line being applied, whole; quoted by configBungled.
static char *inputLine = nullptr;
static size_t inputLineSize = 0;
char *configInputLine = const_cast<char *>("");

const char *const w_space = " \t\n\r";

// The last word the tokenizer handed out on this line: the value a parser
// refused is, unless it says otherwise, the one it read last.
static std::string configLastWord;

static void configSetInputLine(const char *text)
{
    size_t n = strlen(text) + 1;
    if (n > inputLineSize) {
        inputLineSize = n < 1024 ? 1024 : n;
        inputLine = static_cast<char *>(xrealloc(inputLine, inputLineSize));
    }
    memcpy(inputLine, text, n);
    configInputLine = inputLine;
    configLastWord.clear();
}

std::string configMaskLogin(const char *login)
{
    const char *colon = strchr(login, ':');
    return colon ? std::string(login, colon + 1 - login) + "XXXXXXXXXX" : login;
}

std::string configMaskUrlPassword(const char *word)
{
    std::string out = word;
    const size_t scheme = out.find("://");
    if (scheme == std::string::npos)
        return out;
    const size_t host = scheme + 3;
    const size_t authority = out.find_first_of("/?#", host);
    // The last '@' of the authority: a password may hold one.
    const size_t at = out.rfind('@', authority == std::string::npos ? std::string::npos : authority);
    if (at == std::string::npos || at < host)
        return out;
    const size_t colon = out.find(':', host);
    if (colon == std::string::npos || colon > at)
        return out;
    return out.replace(colon + 1, at - colon - 1, "XXXXXXXXXX");
}

// Secrets never reach the log: the password of cachemgr_passwd, every
// login= value, the password of any URL and the header_replace text of a
// credential field are replaced by X's in lines written to the log.
std::string configMaskSecrets(const char *line)
{
    std::string out;
    const char *s = line;
    int word = 0;
    bool passwd = false;
    bool header = false;
    while (*s) {
        size_t blanks = strspn(s, w_space);
        out.append(s, blanks);
        s += blanks;
        size_t len = strcspn(s, w_space);
        if (len == 0)
            break;
        std::string w(s, len);
        // Also in a wrongly cased line, which is logged as unrecognized.
        if (word == 0 && strcasecmp(w.c_str(), "cachemgr_passwd") == 0)
            passwd = true;
        if (word == 0 && strcasecmp(w.c_str(), "header_replace") == 0)
            header = true;
        if (word == 2 && header) {
            // The replacement text of a credential field, whole.
            out += "XXXXXXXXXX";
            break;
        }
        if (word == 1 && header && !cfHttp->nameIsSecret(w.c_str()))
            header = false;
        if (word == 1 && passwd && w != "none" && w != "disable")
            out += "XXXXXXXXXX";
        else if (strncasecmp(w.c_str(), "login=", 6) == 0)
            out += w.substr(0, 6) + "XXXXXXXXXX";
        else
            out += configMaskUrlPassword(w.c_str());
        s += len;
        ++word;
    }
    return out;
}

// Ends the process through the core's fatal exit.
[[noreturn]] static void configFatal(const char *message)
{
    cfCore->fatal(message);
    abort(); // fatal never returns
}

[[noreturn]] static void configFatalf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void configFatalf(const char *fmt, ...)
{
    char message[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    configFatal(message);
}

std::string configWhere(void)
{
    return std::string(configFilePath) + " line " + std::to_string(configLineNumber);
}

// The directive of the line being read, as written.
static std::string configDirectiveWord(void)
{
    const char *s = configInputLine + strspn(configInputLine, w_space);
    return std::string(s, strcspn(s, w_space));
}

// A start that stops at a bad line has not read the lines below it, and
// the reason belongs in the cache.log the whole file names: the last
// cache_log line of the file, as a full read would have set it.
static void configTakeCacheLogFromFile(void)
{
    if (reconfiguring || configured_once || strcmp(configFilePath, "Default Configuration") == 0)
        return;
    std::unique_ptr<FILE, int (*)(FILE *)> fp(fopen(configFilePath, "r"), fclose);
    if (!fp)
        return;
    std::string found;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, fp.get()) >= 0) {
        char *save = nullptr;
        const char *directive = strtok_r(line, w_space, &save);
        if (!directive || strcmp(directive, "cache_log") != 0)
            continue;
        if (const char *value = strtok_r(nullptr, w_space, &save))
            found = value;
    }
    free(line);
    if (found.empty())
        return;
    xrelease(Config.cache_log);
    Config.cache_log = xstrdup(found.c_str());
}

// The file is named as it was given (made absolute at start), not by its
// last component: two files of one name are told apart.
[[noreturn]] static void configBungledBecause(const std::string &why)
{
    shutting_down = 1;
    configTakeCacheLogFromFile();
    const std::string directive = configDirectiveWord();
    if (why.empty() || directive.empty())
        configFatalf("Bungled %s line %d: %s", configFilePath, configLineNumber,
                     configMaskSecrets(configInputLine).c_str());
    configFatalf("Bungled %s line %d: %s\n%s: %s", configFilePath, configLineNumber,
                 configMaskSecrets(configInputLine).c_str(), directive.c_str(), why.c_str());
}

// A word of the line may be quoted only where the masked line shows it.
static bool configWordIsShown(const std::string &word)
{
    const std::string masked = " " + configMaskSecrets(configInputLine) + " ";
    for (size_t at = masked.find(word); at != std::string::npos; at = masked.find(word, at + 1))
        if (strchr(w_space, masked[at - 1]) && strchr(w_space, masked[at + word.size()]))
            return true;
    return false;
}

// A word for a reason line: quoted, or described where it holds a secret.
static std::string configShownWord(const char *word)
{
    return configWordIsShown(word) ? "'" + std::string(word) + "'" : "a value (not shown: it holds a secret)";
}

void configBungled(void)
{
    const std::string directive = configDirectiveWord();
    std::string why;
    if (configLastWord.empty() || configLastWord == directive) {
        const char *rest = configInputLine + strspn(configInputLine, w_space) + directive.size();
        why = rest[strspn(rest, w_space)] ? "the value is not valid" : "a value is missing";
    } else {
        why = configShownWord(configLastWord.c_str()) + " is not a valid value";
    }
    configBungledBecause(why);
}

static std::string configWhyText(const char *fmt, va_list args)
{
    char why[1024];
    vsnprintf(why, sizeof(why), fmt, args);
    return why;
}

void configBungledWhy(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string why = configWhyText(fmt, args);
    va_end(args);
    configBungledBecause(why);
}

ConfigLineRef configLineHere(void)
{
    ConfigLineRef where;
    where.file_name = configFileName;
    where.file_path = configFilePath;
    where.line = configLineNumber;
    where.text = configInputLine;
    return where;
}

// The reader's state becomes that of the line where was read, for the
// messages that quote it.
static void configReturnToLine(const ConfigLineRef &where)
{
    static ConfigLineRef shown;
    shown = where;
    configFileName = shown.file_name.c_str();
    configFilePath = shown.file_path.c_str();
    configLineNumber = shown.line;
    configSetInputLine(shown.text.c_str());
}

void configBungledAt(const ConfigLineRef &where, const char *fmt, ...)
{
    configReturnToLine(where);
    va_list args;
    va_start(args, fmt);
    const std::string why = configWhyText(fmt, args);
    va_end(args);
    configBungledBecause(why);
}

// The tokenizer position in the current line.
static char *tokenNext = nullptr;

char *configTokenStart(char *line)
{
    tokenNext = line;
    return configNextToken();
}

void configTokenReset(char *text)
{
    tokenNext = text;
}

char *configNextToken(void)
{
    if (!tokenNext)
        return nullptr;
    char *s = tokenNext + strspn(tokenNext, w_space);
    if (*s == '\0') {
        tokenNext = nullptr;
        return nullptr;
    }
    char *e = s + strcspn(s, w_space);
    if (*e) {
        *e = '\0';
        tokenNext = e + 1;
    } else {
        tokenNext = nullptr;
    }
    configLastWord = s;
    return s;
}

char *configRestOfLine(void)
{
    char *s = tokenNext;
    tokenNext = nullptr;
    if (s && *s == '\0')
        return nullptr;
    return s;
}

const char *configPeekToken(void)
{
    static std::string peeked;
    if (!tokenNext)
        return nullptr;
    const char *s = tokenNext + strspn(tokenNext, w_space);
    if (*s == '\0')
        return nullptr;
    peeked.assign(s, strcspn(s, w_space));
    return peeked.c_str();
}

// Returns when the token is the number a reader wants; otherwise the line
// is Bungled, with the reason.
static void configRefuseNumber(const char *token, bool isNumber, bool inRange)
{
    if (!token)
        configBungledWhy("a number is missing");
    if (!isNumber)
        configBungledWhy("%s is not a number", configShownWord(token).c_str());
    if (!inRange)
        configBungledWhy("%s is out of range", configShownWord(token).c_str());
}

int configNextInteger(void)
{
    char *token = configNextToken();
    configRefuseNumber(token, true, true);
    char *end;
    double d = strtod(token, &end);
    configRefuseNumber(token, end != token, d <= INT_MAX && d >= INT_MIN);
    errno = 0;
    long v = strtol(token, &end, 0);
    configRefuseNumber(token, end != token, errno != ERANGE && v <= INT_MAX && v >= INT_MIN);
    return static_cast<int>(v);
}

ConfigPortResult configParsePort(const char *text, int min, uint16_t *port)
{
    if (!text || !*text)
        return CONFIG_PORT_MISSING;
    const bool negative = *text == '-';
    const char *digits = negative ? text + 1 : text;
    if (!*digits || strspn(digits, "0123456789") != strlen(digits))
        return CONFIG_PORT_NOT_A_NUMBER;
    // Past five digits the value is out of range whatever they are.
    const size_t significant = strlen(digits) - strspn(digits, "0");
    const long value = significant > 5 ? 65536 : strtol(digits, nullptr, 10);
    if (negative) {
        if (min > 0 && value != 0)
            return CONFIG_PORT_OUT_OF_RANGE;
        *port = 0;
        return CONFIG_PORT_OK;
    }
    if (value < min || value > 65535)
        return CONFIG_PORT_OUT_OF_RANGE;
    *port = static_cast<uint16_t>(value);
    return CONFIG_PORT_OK;
}

uint16_t configPortOrBungled(const char *text, const char *shown, int min)
{
    uint16_t port = 0;
    switch (configParsePort(text, min, &port)) {
    case CONFIG_PORT_OK:
        return port;
    case CONFIG_PORT_MISSING:
        configBungledWhy("a port number is missing");
    case CONFIG_PORT_NOT_A_NUMBER:
        configBungledWhy("%s is not a port number", configShownWord(shown).c_str());
    case CONFIG_PORT_OUT_OF_RANGE:
        configBungledWhy("%s is out of range: a port is a number from %d to 65535", configShownWord(shown).c_str(),
                         min);
    }
    abort(); // every result is handled above
}

uint16_t configNextPort(int min)
{
    const char *token = configNextToken();
    return configPortOrBungled(token, token ? token : "", min);
}

int64_t configNextInteger64(void)
{
    char *token = configNextToken();
    configRefuseNumber(token, true, true);
    char *end;
    errno = 0;
    long long v = strtoll(token, &end, 0);
    configRefuseNumber(token, end != token, errno != ERANGE);
    return v;
}

struct UnitName {
    const char *name;
    double factor;
};

// clang-format off
static const UnitName TimeUnits[] = {
    {"second", 1},          {"minute", 60},         {"hour", 3600},
    {"day", 86400},         {"week", 604800},       {"fortnight", 1209600},
    {"month", 2592000},     {"year", 31557790},     {"decade", 315577900},
};

static const UnitName BytesUnits[] = {
    {"bytes", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824},
};
// clang-format on

// A word names a unit when it begins with the unit's name, in any case.
template <size_t N>
static double configUnitFactor(const UnitName (&units)[N], const char *word)
{
    for (const UnitName &u : units)
        if (strncasecmp(word, u.name, strlen(u.name)) == 0)
            return u.factor;
    return 0;
}

int parseTimeUnits(const char *unit)
{
    double f = configUnitFactor(TimeUnits, unit);
    if (f == 0)
        debug(3, 1, "parseTimeUnits: unknown time unit '%s'\n", unit);
    return static_cast<int>(f);
}

int64_t parseBytesUnits(const char *unit)
{
    double f = configUnitFactor(BytesUnits, unit);
    if (f == 0)
        debug(3, 1, "parseBytesUnits: unknown bytes unit '%s'\n", unit);
    return static_cast<int64_t>(f);
}

// The number of a time or size value and the factor of its unit word; no
// word keeps the default unit with a warning (none is needed for 0).
static double configValueAndUnit(double u, const char *defaultUnit, double &m, bool time)
{
    char *token = configNextToken();
    configRefuseNumber(token, true, true);
    char *end;
    double d = strtod(token, &end);
    configRefuseNumber(token, end != token, std::isfinite(d));
    m = u;
    if (d != 0) {
        char *unit = configNextToken();
        if (unit) {
            m = time ? parseTimeUnits(unit) : static_cast<double>(parseBytesUnits(unit));
            if (m == 0)
                configBungledWhy("%s is not a unit of %s", configShownWord(unit).c_str(), time ? "time" : "size");
        } else {
            debug(3, 0, "WARNING: No units on '%s', assuming %f %s\n", configMaskSecrets(configInputLine).c_str(), d,
                  defaultUnit);
        }
    }
    return d;
}

void parseTimeValue(int *out, const char *defaultUnit)
{
    double u = parseTimeUnits(defaultUnit);
    if (u == 0)
        configBungled();
    double m;
    double d = configValueAndUnit(u, defaultUnit, m, true);
    double v = m * d / u;
    if (v > INT_MAX || v < INT_MIN)
        configBungledWhy("the time is out of range");
    *out = static_cast<int>(v);
}

void parseBytesValue(int64_t *out, const char *defaultUnit)
{
    double u = static_cast<double>(parseBytesUnits(defaultUnit));
    if (u == 0)
        configBungled();
    // "none" and "-1" mean no limit.
    const char *peek = configPeekToken();
    if (peek && (strcmp(peek, "none") == 0 || strcmp(peek, "-1") == 0)) {
        configNextToken();
        *out = -1;
        return;
    }
    double m;
    double d = configValueAndUnit(u, defaultUnit, m, false);
    double v = m * d / u;
    // A fraction of the default unit, or a value beyond 64 bits, is refused.
    if (!(v >= -9.2233720368547758e18 && v < 9.2233720368547758e18) || v != std::trunc(v))
        configBungledWhy("the size is not a whole number of %s, or too large", defaultUnit);
    *out = static_cast<int64_t>(v);
}

void configCheckPathExists(const char *label, const char *path)
{
    assert(path != nullptr);
    char buf[1024];
    const char *test = path;
    if (Config.chroot && geteuid() == 0) {
        snprintf(buf, sizeof(buf), "%s/%s", Config.chroot, path);
        test = buf;
    }
    struct stat sb;
    if (stat(test, &sb) == 0)
        return;
    if (opt_send_signal == -1 || opt_send_signal == SIGHUP)
        configFatalf("%s %s: %s", label, test, strerror(errno));
    fprintf(stderr, "WARNING: %s %s: %s\n", label, test, strerror(errno));
}

// ---- Helper programs ----

struct ConfigProgramCheck {
    ConfigLineRef where;
    std::string path;
};

// The helper programs named since the last post-parse checks.
static std::vector<ConfigProgramCheck> configProgramChecks;

void configCheckHelperProgram(const wordlist *command_line)
{
    if (!command_line)
        return;
    int args = 0;
    for (const wordlist *w = command_line->next; w; w = w->next)
        ++args;
    if (args > HELPER_MAX_ARGS - 2)
        configBungledWhy("the program is given %d arguments; a helper takes at most %d", args, HELPER_MAX_ARGS - 2);
    configProgramChecks.push_back({configLineHere(), command_line->key});
}

// Where the children look for path: itself when it names a directory,
// else every directory of PATH, as execvp searches them.
static std::vector<std::string> configProgramCandidates(const char *path)
{
    if (strchr(path, '/'))
        return {path};
    const char *search = getenv("PATH");
    std::string dirs = search ? search : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        const size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        out.push_back((dir.empty() ? std::string(".") : dir) + "/" + path);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return out;
}

// 0 when the calling process may execute one of the candidates, else why
// not (an errno value). Only system calls: it also runs in a child forked
// from a process that may have threads.
static int configProgramRunError(const std::vector<std::string> &candidates)
{
    int error = ENOENT;
    for (const std::string &c : candidates) {
        struct stat sb;
        int e;
        if (stat(c.c_str(), &sb) != 0)
            e = errno;
        else if (S_ISDIR(sb.st_mode))
            e = EISDIR;
        else if (!S_ISREG(sb.st_mode))
            e = EACCES;
        else if (faccessat(AT_FDCWD, c.c_str(), X_OK, AT_EACCESS) != 0)
            e = errno;
        else
            return 0;
        // As execvp: a program found but not runnable says so, rather
        // than that a later directory has none.
        if (e != ENOENT && e != ENOTDIR)
            error = e;
    }
    return error;
}

// Why the helpers' children could not run path, 0 when they can: they run
// inside the chroot with the effective user's ids (leave_suid's groups: the
// effective group alone, or else the user's groups). Root asks a child that
// has taken those ids, since only the kernel knows every rule (search
// rights on the directories, access lists, noexec mounts).
static int configProgramRunErrorAsChild(const char *path)
{
    std::vector<std::string> candidates = configProgramCandidates(path);
    const bool as_root = geteuid() == 0;
    if (!as_root || Config2.effectiveUid == 0) {
        if (as_root && Config.chroot)
            for (std::string &c : candidates)
                c = std::string(Config.chroot) + "/" + c;
        return configProgramRunError(candidates);
    }
    std::vector<gid_t> groups(1, Config2.effectiveGid);
    if (!Config.cache_effective_group && Config.cache_effective_user) {
        int n = 64;
        groups.resize(n);
        if (getgrouplist(Config.cache_effective_user, Config2.effectiveGid, groups.data(), &n) < 0) {
            groups.resize(n);
            if (getgrouplist(Config.cache_effective_user, Config2.effectiveGid, groups.data(), &n) < 0)
                n = 1;
        }
        groups.resize(n);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0; // no way to ask: the start will tell
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Ids it cannot take give no verdict: the start will tell.
        int error = 0;
        if ((!Config.chroot || chroot(Config.chroot) == 0) && setgroups(groups.size(), groups.data()) == 0 &&
            setgid(Config2.effectiveGid) == 0 && setuid(Config2.effectiveUid) == 0)
            error = configProgramRunError(candidates);
        ssize_t written = write(fds[1], &error, sizeof(error));
        (void)written;
        _exit(0);
    }
    close(fds[1]);
    int error = 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = read(fds[0], &error, sizeof(error))) < 0 && errno == EINTR)
            ;
        if (n != static_cast<ssize_t>(sizeof(error)))
            error = 0;
        // The server's SIGCHLD handler may have reaped it first.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
            ;
    }
    close(fds[0]);
    return error;
}

static std::string configEffectiveUserName(void)
{
    if (geteuid() == 0 && Config.cache_effective_user)
        return Config.cache_effective_user;
    const uid_t uid = geteuid() == 0 ? Config2.effectiveUid : geteuid();
    const struct passwd *pw = getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

// The helper programs named by the lines just read: each must be a file
// the effective user may execute, as far as the running copy will need it.
static void configCheckHelperPrograms(void)
{
    std::vector<ConfigProgramCheck> checks;
    checks.swap(configProgramChecks);
    for (const ConfigProgramCheck &c : checks) {
        const int error = configProgramRunErrorAsChild(c.path.c_str());
        if (error == 0)
            continue;
        const std::string user = configEffectiveUserName();
        if (opt_send_signal == -1 || opt_send_signal == SIGHUP) {
            configReturnToLine(c.where);
            configBungledWhy("the program %s cannot be run as %s: %s", configShownWord(c.path.c_str()).c_str(),
                             user.c_str(), strerror(error));
        }
        fprintf(stderr, "WARNING: %s line %d: the program %s cannot be run as %s: %s\n", c.where.file_path.c_str(),
                c.where.line, c.path.c_str(), user.c_str(), strerror(error));
    }
}

void configUpdateMaxObjectSize(void)
{
    int64_t largest = -1;
    for (int i = 0; i < Config.cacheSwap.n_configured; ++i)
        if (Config.cacheSwap.swapDirs[i].max_objsize > largest)
            largest = Config.cacheSwap.swapDirs[i].max_objsize;
    largest_dir_maxobjsize = largest;
}

static const char *configCurrentDirective = nullptr;

const char *configDirective(void)
{
    return configCurrentDirective;
}

// The parsers of values shared by several directives (access lists above
// all) ask which directive they read for.
template <class T>
static void configParseFor(const char *directive, void (*parse)(T *), T *var)
{
    const char *outer = configCurrentDirective;
    configCurrentDirective = directive;
    parse(var);
    configCurrentDirective = outer;
}

int parse_line(char *buff)
{
    debug(3, 10, "parse_line: %s\n", configMaskSecrets(buff).c_str());
    char *token = configTokenStart(buff);
    if (!token)
        return 1;
#define CF_DIRECTIVE(name, type, kind, text)                                                                           \
    if (strcmp(token, #name) == 0) {                                                                                   \
        configParseFor(#name, parse_##type, &Config.name);                                                             \
        return 1;                                                                                                      \
    }
#define CF_SHARED(name, type, lvalue, kind, text)                                                                      \
    if (strcmp(token, #name) == 0) {                                                                                   \
        configParseFor(#name, parse_##type, &lvalue);                                                                  \
        return 1;                                                                                                      \
    }
#define CF_ALIAS(alias, name, type, lvalue)                                                                            \
    if (strcmp(token, #alias) == 0) {                                                                                  \
        configParseFor(#name, parse_##type, &lvalue);                                                                  \
        return 1;                                                                                                      \
    }
#include "cf_directives.def"
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS
    return 0;
}

// Lines that name ACLs read only after the ACLs, and proxy_auth and
// external ACLs only after the schemes and types they use: these three come
// first, so that the dump reads back. The rest follows in table order.
static bool configDumpedFirst(const char *name)
{
    return strcmp(name, "auth_param") == 0 || strcmp(name, "external_acl_type") == 0 || strcmp(name, "acl") == 0;
}

void configDumpAll(Packer *p)
{
    dump_authparam(p, "auth_param", &Config.auth_param);
    dump_externalAclHelper(p, "external_acl_type", &Config.external_acl_type);
    dump_acl(p, "acl", &Config.acl);
#define CF_DIRECTIVE(name, type, kind, text)                                                                           \
    if (!configDumpedFirst(#name))                                                                                     \
        dump_##type(p, #name, &Config.name);
#define CF_SHARED(name, type, lvalue, kind, text)                                                                      \
    if (!configDumpedFirst(#name))                                                                                     \
        dump_##type(p, #name, &lvalue);
#define CF_ALIAS(alias, name, type, lvalue)
#include "cf_directives.def"
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS
}

void configFreeAll(void)
{
#define CF_DIRECTIVE(name, type, kind, text) free_##type(&Config.name);
#define CF_SHARED(name, type, lvalue, kind, text) free_##type(&lvalue);
#define CF_ALIAS(alias, name, type, lvalue)
#include "cf_directives.def"
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS
}

void configApplyDefaultLine(const char *text)
{
    char buf[1024];
    xstrcopy(buf, text, sizeof(buf));
    configSetInputLine(buf);
    ++configLineNumber;
    parse_line(buf);
}

#define CF_DEF_NONE(name, type, lvalue, text)
#define CF_DEF_UNSET(name, type, lvalue, text)
#define CF_DEF_PRE(name, type, lvalue, text) configApplyDefaultLine(#name " " text);

void configApplyDefaults(void)
{
    configFileName = "Default Configuration";
    configFilePath = "Default Configuration";
    configLineNumber = 0;
#define CF_DIRECTIVE(name, type, kind, text) CF_DEF_##kind(name, type, Config.name, text)
#define CF_SHARED(name, type, lvalue, kind, text) CF_DEF_##kind(name, type, lvalue, text)
#define CF_ALIAS(alias, name, type, lvalue)
#include "cf_directives.def"
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS
}

#undef CF_DEF_PRE
#undef CF_DEF_UNSET

// The unset defaults of access lists and body-size rules name the ACL
// "all"; they are the only unset defaults that name an ACL.
template <class T>
static bool cfNamesAcls(T *)
{
    return false;
}
static bool cfNamesAcls(acl_access **)
{
    return true;
}
static bool cfNamesAcls(body_size **)
{
    return true;
}

void configApplyUnsetDefaults(void)
{
    // A file that does not define "all" still gets working defaults: the
    // ACL is defined for them, before the first one is applied.
    bool needAll = false;
#define CF_DEF_PRE(name, type, lvalue, text)
#define CF_DEF_UNSET(name, type, lvalue, text)                                                                         \
    if (cfNamesAcls(&lvalue) && unset_##type(&lvalue))                                                                 \
        needAll = true;
#define CF_DIRECTIVE(name, type, kind, text) CF_DEF_##kind(name, type, Config.name, text)
#define CF_SHARED(name, type, lvalue, kind, text) CF_DEF_##kind(name, type, lvalue, text)
#define CF_ALIAS(alias, name, type, lvalue)
#include "cf_directives.def"
#undef CF_DEF_UNSET
    if (needAll && !cfAcl->defined("all"))
        configApplyDefaultLine("acl all src 0.0.0.0/0.0.0.0");

        // While reconfiguring, the cache directories are kept; the default one
        // is not added beside them.
#define CF_DEF_UNSET(name, type, lvalue, text)                                                                         \
    if (unset_##type(&lvalue))                                                                                         \
        configApplyDefaultLine(#name " " text);
#include "cf_directives.def"
#undef CF_DEF_UNSET
#undef CF_DEF_PRE
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS
}

#undef CF_DEF_NONE

void configRelease(void)
{
    xrelease(Config2.accelPrefix);
    Config2.accelPrefix = nullptr;
    configFreeAll();
    configProgramChecks.clear();
}

static void configWaisRelayPeer(void)
{
    if (peer *p = Config.waisRelayPeer) {
        xrelease(p->host);
        p->host = nullptr;
        cbdataFree(p);
        Config.waisRelayPeer = nullptr;
    }
    if (!Config.wais_relay_host)
        return;
    peer *p = cbdataAlloc(peer);
    p->host = xstrdup(Config.wais_relay_host);
    p->http_port = Config.wais_relay_port;
    p->type = PEER_PARENT;
    p->weight = 1;
    p->icp.version = 2;
    p->tcp_up = 10;
    p->test_fd = -1;
    p->stats.logged_state = 1;
    Config.waisRelayPeer = p;
}

void configPostParse(void)
{
    xrelease(Config2.accelPrefix);
    memset(&Config2, 0, sizeof(Config2));
    memPoolsEnabled = Config.memory_pools;
    memPoolsLimit = Config.memory_pools_limit;
    memPoolsApplyLimit();
    if (Config.cacheSwap.n_configured < 1)
        configFatal("No cache_dir's specified in config file");
    if (cfStore->recomputeSizes)
        cfStore->recomputeSizes();
    int64_t diskKB = cfStore->totalSizeKB ? cfStore->totalSizeKB() : 0;
    if (diskKB != 0 && diskKB < Config.cache_mem / 1024)
        debug(3, 0, "WARNING cache_mem is larger than total disk cache space!\n");
    if (Config.announce_period > 0) {
        Config.announceEnabled = 1;
    } else {
        Config.announce_period = 31536000;
        Config.announceEnabled = 0;
    }
    if (Config.redirect_program && Config.redirect_children < 1) {
        Config.redirect_children = 0;
        wordlistFreeAll(&Config.redirect_program);
    }
    if (Config.httpd_accel_host) {
        char buf[1024];
        snprintf(buf, sizeof(buf), "http://%s:%d", Config.httpd_accel_host, Config.httpd_accel_port);
        Config2.accelPrefix = xstrdup(buf);
        Config2.accelOn = 1;
    }
    if (Config.append_domain && *Config.append_domain != '.')
        configFatal("append_domain must begin with a '.'");
    // The listing's name column and the dots that fill it fit a 256-byte line piece.
    if (Config.ftp_list_width < 2 || Config.ftp_list_width > 251)
        configFatalf("ftp_list_width must be between 2 and 251, not %d", Config.ftp_list_width);
    // The digest's control block holds bits per entry in one byte, and the
    // digest is sized by the average object size.
    if (Config.digest_bits_per_entry < 1 || Config.digest_bits_per_entry > 255)
        configFatalf("digest_bits_per_entry must be between 1 and 255, not %d", Config.digest_bits_per_entry);
    if (Config.store_avg_object_size <= 0)
        configFatal("store_avg_object_size must be above 0");
    if (!Config.err_html_text)
        Config.err_html_text = xstrdup("");
    // -V holds for the whole run; "virtual" only until a reconfigure drops
    // it, or every accelerated URL would still name the local address.
    static const int vhostByOption = opt_accel_vhost;
    opt_accel_vhost = vhostByOption;
    opt_accel_vport = 0;
    if (Config2.accelOn && strcmp(Config.httpd_accel_host, "virtual") == 0) {
        opt_accel_vhost = 1;
        if (Config.httpd_accel_port == 0)
            opt_accel_vport = 1;
    }
    if (!Config.http_port)
        configFatal("No http_port specified!");
    const char *host = cfCore->uniqueHostname();
    int port = ntohs(Config.http_port->s.sin_port);
    snprintf(cacheViaLabel, sizeof(cacheViaLabel), "%s:%d (%s)", host, port, full_appname_string);
    snprintf(cacheViaIdentity, sizeof(cacheViaIdentity), " %s:%d (%s)", host, port, full_appname_string);
    Config.appendDomainLength = Config.append_domain ? static_cast<int>(strlen(Config.append_domain)) : 0;
    if (Config.maximum_single_addr_tries > 10)
        configFatal("maximum_single_addr_tries cannot be larger than 10");
    if (Config.maximum_single_addr_tries < 1) {
        debug(3, 0, "WARNING: resetting 'maximum_single_addr_tries to 1\n");
        Config.maximum_single_addr_tries = 1;
    }
    configCheckPathExists("MIME Config Table", Config.mime_table);
    configCheckPathExists("unlinker_program", Config.unlinker_program);
    if (Config.redirect_program)
        configCheckPathExists("redirect_program", Config.redirect_program->key);
    configCheckPathExists("Icon Directory", Config.icon_directory);
    configCheckPathExists("Error Directory", Config.error_directory);
    int flags = 0;
    for (refresh_t *r = Config.refresh_pattern; r; r = r->next)
        flags |= r->flags;
    if (flags & REFRESH_OVERRIDE_EXPIRE)
        debug(22, 1, "WARNING: use of 'override-expire' in 'refresh_pattern' violates HTTP\n");
    if (flags & REFRESH_OVERRIDE_LASTMOD)
        debug(22, 1, "WARNING: use of 'override-lastmod' in 'refresh_pattern' violates HTTP\n");
    configWaisRelayPeer();
    if (cfAcl->namesPurgeMethod(Config.http_access))
        Config2.onoff.enable_purge = 1;
    if (geteuid() != 0) {
        Config2.effectiveUid = geteuid();
        Config2.effectiveGid = getegid();
    } else {
        if (Config.cache_effective_user) {
            struct passwd *pwd = getpwnam(Config.cache_effective_user);
            if (!pwd)
                configFatalf("getpwnam failed to find userid for effective user '%s'", Config.cache_effective_user);
            Config2.effectiveUid = pwd->pw_uid;
            Config2.effectiveGid = pwd->pw_gid;
            if (pwd->pw_dir && *pwd->pw_dir)
                setenv("HOME", pwd->pw_dir, 1);
        }
        if (Config.cache_effective_group) {
            struct group *grp = getgrnam(Config.cache_effective_group);
            if (!grp)
                configFatalf("getgrnam failed to find groupid for effective group '%s'", Config.cache_effective_group);
            Config2.effectiveGid = grp->gr_gid;
        }
    }
    // Both need the whole file: the user may be named below the programs,
    // and the factors add up only once every parent is read.
    configCheckHelperPrograms();
    peerCheckCarpLoadFactors();
    if (!Config.client_db)
        cfAcl->warnWithoutClientDb(Config.acl);
    if (Config.negative_dns_ttl < 1) {
        debug(3, 0, "WARNING: resetting negative_dns_ttl to 1 second\n");
        Config.negative_dns_ttl = 1;
    }
    if (Config.positive_dns_ttl < Config.negative_dns_ttl) {
        debug(3, 0,
              "NOTICE: positive_dns_ttl must be larger than negative_dns_ttl. Resetting negative_dns_ttl to match\n");
        Config.negative_dns_ttl = Config.positive_dns_ttl;
    }
    if (Config.maximum_object_size_in_memory > 8388608)
        debug(3, 0,
              "WARNING: Very large maximum_object_size_in_memory settings can have negative impact on performance\n");
    // The debug log sits below the configuration: it gets its settings here.
    debugBufferedLogs = Config.buffered_logs;
    debugRotateCount = Config.logfile_rotate;
    // The modules above that keep copies of their settings take them now.
    configRunPostParseHooks();
}

int parseConfigFile(const char *file_name)
{
    configRelease();
    configApplyDefaults();
    // Owned by the scope: a harness may take a fatal error back out of here.
    std::unique_ptr<FILE, int (*)(FILE *)> fp(fopen(file_name, "r"), fclose);
    if (!fp)
        configFatalf("Unable to open configuration file: %s: %s", file_name, strerror(errno));
    const char *slash = strrchr(file_name, '/');
    configFileName = slash ? slash + 1 : file_name;
    // The caller's name may not outlive the call; messages read it later.
    static std::string path;
    path = file_name;
    configFilePath = path.c_str();
    configSetInputLine("");
    configLineNumber = 0;
    int err_count = 0;
    struct LineBuffer {
        char *text = nullptr;
        size_t size = 0;
        ~LineBuffer() { free(text); }
    } buffer;
    // Lines are read whole, whatever their length.
    while (getline(&buffer.text, &buffer.size, fp.get()) >= 0) {
        char *line = buffer.text;
        ++configLineNumber;
        line[strcspn(line, "\n")] = '\0';
        line[strcspn(line, "\r")] = '\0';
        if (line[0] == '\0' || line[0] == '#')
            continue;
        debug(3, 5, "Processing: '%s'\n", configMaskSecrets(line).c_str());
        configSetInputLine(line);
        std::string copy(line);
        if (!parse_line(copy.data())) {
            debug(3, 0, "parseConfigFile: line %d unrecognized: '%s' (%s)\n", configLineNumber,
                  configMaskSecrets(line).c_str(), configWhere().c_str());
            ++err_count;
        }
    }
    fp.reset();
    configApplyUnsetDefaults();
    configPostParse();
    if (opt_send_signal == -1)
        cachemgrRegister("config", "Current Quarn Configuration", configDumpAll, 1, 1);
    return err_count;
}

// ---- Values from files named on a line ----

// Reading state of strtokFile: the open value file, if any, and the last
// line read from it (grown to fit, so a long line stays one value).
static FILE *wordFile = nullptr;
static char *wordLine = nullptr;
static size_t wordLineSize = 0;

// Trims the line: leading white space goes, and the line ends after the
// last word before a word beginning with '#' (or before its end).
static char *strtokFileTrim(char *line)
{
    while (*line == ' ' || *line == '\t' || *line == '\n' || *line == '\r')
        ++line;
    char *end = line; // one past the last kept word
    char *s = line;
    while (*s) {
        while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
            ++s;
        if (!*s || *s == '#')
            break;
        while (*s && *s != ' ' && *s != '\t' && *s != '\n' && *s != '\r')
            ++s;
        end = s;
    }
    *end = '\0';
    return line;
}

char *strtokFile(void)
{
    for (;;) {
        if (wordFile) {
            ssize_t n = getline(&wordLine, &wordLineSize, wordFile);
            if (n >= 0) {
                char *t = strtokFileTrim(wordLine);
                if (*t == '\0')
                    continue;
                return t;
            }
            fclose(wordFile);
            wordFile = nullptr;
            continue;
        }
        char *t = configNextToken();
        if (!t || *t == '#')
            return nullptr;
        if (*t != '"' && *t != '\'')
            return t;
        char *name = t + 1;
        name[strcspn(name, "\"'")] = '\0';
        wordFile = fopen(name, "r");
        if (!wordFile) {
            // Without its values an ACL matches nothing, and a deny line
            // naming it would let everything through.
            debug(28, 0, "strtokFile: %s not found\n", name);
            configBungled();
        }
    }
}
