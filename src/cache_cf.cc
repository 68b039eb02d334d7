// Stand-in configuration reader: the directives of the process core, read
// into the members named after them; every other directive is counted and
// logged as unrecognised, never fatal.
#include "cache_cf.h"

#include "debug.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

QuarnConfig Config;
QuarnConfig2 Config2;

static const char *const w_space = " \t\n\r";
// Number and text of the line being read. configBungled prints them from here, so the parse
// helpers need only the directive's name.
static int configLineNumber = 0;
static char configInputLine[1024];

// Ends the program on a missing or unusable value. The helpers rely on it not returning: after the
// call they use the token without another test.
[[noreturn]] static void configBungled(const char *name)
{
    fatalExitf("Bungled %s line %d: %s", name, configLineNumber, configInputLine);
}

// Frees the strings and ports the record owns, then resets the whole record, numbers included, to
// zero. A new string member that the reader or the defaults allocate has to join this list, or
// each reread would leak its old copy.
static void configRelease(void)
{
    char **strings[] = {&Config.cache_log, &Config.debug_options, &Config.pid_filename,
                        &Config.cache_effective_user, &Config.cache_effective_group,
                        &Config.visible_hostname, &Config.unique_hostname, &Config.coredump_dir,
                        &Config.mail_program, &Config.mail_from, &Config.cache_mgr, &Config.chroot,
                        &Config.hosts_file, &Config.append_domain, &Config.mime_table,
                        &Config.httpd_accel_host};
    for (char **s : strings) {
        xrelease(*s);
        *s = nullptr;
    }
    // The head moves on before its node is freed, as next cannot be read afterwards.
    while (http_port_list *p = Config.http_port) {
        Config.http_port = p->next;
        xrelease(p);
    }
    Config = QuarnConfig();
}

// Must run on a released record, since it overwrites the pointers without freeing them. The texts
// are heap copies because parseString, parseEol and configRelease hand them to xrelease.
static void configApplyDefaults(void)
{
    Config.cache_log = xstrdup("/var/quarn/logs/cache.log");
    Config.pid_filename = xstrdup("/var/quarn/logs/quarn.pid");
    Config.debug_options = xstrdup("ALL,1");
    Config.hosts_file = xstrdup("/etc/hosts");
    Config.shutdown_lifetime = 30;
    Config.cache_mgr = xstrdup("webmaster");
    Config.mail_program = xstrdup("mail");
    Config.cache_effective_user = xstrdup("nobody");
    Config.logfile_rotate = 10;
    Config.icp_port = 3130;
    Config.htcp_port = 4827;
    Config.mime_table = xstrdup("/etc/quarn/mime.conf");
}

// Takes the next token of the line on which parse_line began strtok. It replaces the default or an
// earlier value, so the last of repeated directives wins.
static void parseString(const char *name, char **var)
{
    char *token = strtok(nullptr, w_space);
    if (!token)
        configBungled(name);
    xrelease(*var);
    *var = xstrdup(token);
}

// The rest of the line, leading blanks skipped.
static void parseEol(const char *name, char **var)
{
    // Only line ends delimit here, so inner blanks stay in the value: "debug_options ALL,1 33,2"
    // stores "ALL,1 33,2".
    char *rest = strtok(nullptr, "\n\r");
    while (rest && (*rest == ' ' || *rest == '\t'))
        ++rest;
    // A value made of blanks alone counts as missing.
    if (!rest || !*rest)
        configBungled(name);
    xrelease(*var);
    *var = xstrdup(rest);
}

static int configNextInteger(const char *name)
{
    char *token = strtok(nullptr, w_space);
    if (!token)
        configBungled(name);
    char *end = nullptr;
    // Base 0 accepts the C prefixes: 0x10 is 16 and 010 is 8.
    long v = strtol(token, &end, 0);
    // Without digits, end stays at the token. The second reading, as a double, stops values too
    // large for an int, such as 2147483648, before the cast narrows them.
    if (end == token || strtod(token, nullptr) > 2147483647.0)
        configBungled(name);
    return (int)v;
}

static int parseTimeUnits(const char *unit)
{
    static const struct {
        const char *name;
        int seconds;
    } units[] = {{"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}, {"week", 604800},
                 {"fortnight", 1209600}, {"month", 2592000}, {"year", 31557790}, {"decade", 315577900}};
    // Compares only as many letters as the table's name has, in any case, so plurals match:
    // "Minutes" gives 60.
    for (const auto &u : units)
        if (strncasecmp(unit, u.name, strlen(u.name)) == 0)
            return u.seconds;
    debug(3, 1, "parseTimeUnits: unknown time unit '%s'\n", unit);
    // No unit lasts zero seconds, so parseTimeSeconds can take 0 as failure.
    return 0;
}

// A time in seconds: a number and an optional unit (default seconds).
static void parseTimeSeconds(const char *name, int *var)
{
    char *token = strtok(nullptr, w_space);
    if (!token)
        configBungled(name);
    double d = strtod(token, nullptr);
    double m = 1;
    // Zero needs no unit. Otherwise "1.5 hours" gives 1.5 * 3600 = 5400, and a missing unit leaves
    // m at 1.
    if (d != 0) {
        char *unit = strtok(nullptr, w_space);
        if (!unit)
            debug(3, 0, "WARNING: No units on '%s', assuming %f %s\n", configInputLine, d, "second");
        else if ((m = parseTimeUnits(unit)) == 0)
            configBungled(name);
    }
    *var = (int)(m * d);
}

static void parseHttpPort(const char *name)
{
    char *token = strtok(nullptr, w_space);
    if (!token)
        configBungled(name);
    // "[address:]port": only the port matters to the process core.
    const char *colon = strrchr(token, ':');
    int port = atoi(colon ? colon + 1 : token);
    if (port <= 0)
        configBungled(name);
    // Appending at the tail makes repeated http_port lines add up in file order instead of
    // replacing one another.
    http_port_list **tail = &Config.http_port;
    while (*tail)
        tail = &(*tail)->next;
    *tail = (http_port_list *)xcalloc(1, sizeof(http_port_list));
    (*tail)->port = port;
}

// 1 when the line named a known directive (or held no token).
static int parse_line(char *line)
{
    // Starts strtok on the line; the helpers continue it with a null pointer, so no other strtok
    // scan may begin in between.
    char *token = strtok(line, w_space);
    if (!token)
        return 1;
    // Built once with the addresses of Config's members, which stay valid across rereads because
    // configRelease assigns into the same object. eol marks values that may hold blanks.
    static const struct {
        const char *name;
        char **var;
        int eol;
    } strings[] = {
        {"cache_log", &Config.cache_log, 0}, {"debug_options", &Config.debug_options, 1},
        {"pid_filename", &Config.pid_filename, 0},
        {"cache_effective_user", &Config.cache_effective_user, 0},
        {"cache_effective_group", &Config.cache_effective_group, 0},
        {"visible_hostname", &Config.visible_hostname, 0},
        {"unique_hostname", &Config.unique_hostname, 0}, {"coredump_dir", &Config.coredump_dir, 0},
        {"mail_program", &Config.mail_program, 1}, {"mail_from", &Config.mail_from, 0},
        {"cache_mgr", &Config.cache_mgr, 0}, {"chroot", &Config.chroot, 0},
        {"hosts_file", &Config.hosts_file, 0}, {"append_domain", &Config.append_domain, 0},
    };
    for (const auto &s : strings) {
        if (strcmp(token, s.name) != 0)
            continue;
        if (s.eol)
            parseEol(s.name, s.var);
        else
            parseString(s.name, s.var);
        return 1;
    }
    if (strcmp(token, "shutdown_lifetime") == 0) {
        parseTimeSeconds(token, &Config.shutdown_lifetime);
    } else if (strcmp(token, "logfile_rotate") == 0) {
        Config.logfile_rotate = configNextInteger(token);
    } else if (strcmp(token, "icp_port") == 0 || strcmp(token, "udp_port") == 0) {
        Config.icp_port = configNextInteger(token);
    } else if (strcmp(token, "htcp_port") == 0) {
        Config.htcp_port = configNextInteger(token);
    } else if (strcmp(token, "http_port") == 0 || strcmp(token, "ascii_port") == 0) {
        parseHttpPort(token);
    } else if (strcmp(token, "buffered_logs") == 0) {
        char *v = strtok(nullptr, w_space);
        if (!v)
            configBungled(token);
        // Any other word turns it off.
        Config.buffered_logs = strcasecmp(v, "on") == 0 || strcasecmp(v, "enable") == 0;
    } else {
        return 0;
    }
    return 1;
}

int parseConfigFile(const char *file_name)
{
    configRelease();
    configApplyDefaults();
    FILE *fp = fopen(file_name, "r");
    if (!fp)
        fatalExitf("Unable to open configuration file: %s: %s", file_name, strerror(errno));
    int unrecognized = 0;
    configLineNumber = 0;
    char buf[1024];
    while (fgets(buf, sizeof(buf), fp)) {
        ++configLineNumber;
        buf[strcspn(buf, "\n")] = '\0';
        buf[strcspn(buf, "\r")] = '\0';
        if (buf[0] == '\0' || buf[0] == '#')
            continue;
        debug(3, 5, "Processing: '%s'\n", buf);
        // Copied before parsing, since strtok writes NULs into buf and the messages need the whole
        // line.
        xstrcopy(configInputLine, buf, sizeof(configInputLine));
        if (!parse_line(buf)) {
            debug(3, 0, "parseConfigFile: line %d unrecognized: '%s'\n", configLineNumber, configInputLine);
            ++unrecognized;
        }
    }
    fclose(fp);
    // The fallback port waits until the file is read: set with the other defaults, it would stay
    // in the list ahead of the configured ports.
    if (!Config.http_port) {
        Config.http_port = (http_port_list *)xcalloc(1, sizeof(http_port_list));
        Config.http_port->port = 3128;
    }
    return unrecognized;
}

// Walks the links rather than the nodes, so an empty list needs no special case. The key is
// copied.
void wordlistAdd(wordlist **list, const char *key)
{
    while (*list)
        list = &(*list)->next;
    *list = (wordlist *)xcalloc(1, sizeof(wordlist));
    (*list)->key = xstrdup(key);
}

// Leaves *list null, so the list can be filled again.
void wordlistDestroy(wordlist **list)
{
    while (wordlist *w = *list) {
        *list = w->next;
        xrelease(w->key);
        xrelease(w);
    }
}
