// The configuration: the global records Config and Config2 that every module
// reads, the reader that fills them from the built-in defaults and the file,
// the post-parse checks, the shared line tokenizer and the value units.
// The directives themselves are listed once, in cf_directives.def.
#ifndef QUARN_CACHE_CF_H
#define QUARN_CACHE_CF_H

#include "cf_types.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

// One member per directive, named as the directive, of the C type of its
// value type (cf_types.h): int for integers, flags and seconds, uint16_t
// for ports, int64_t for sizes in bytes (KB for "size in KB"), char * for
// strings (NULL when unset), pointers for lists. The members come from
// cf_directives.def; the ones below the include have no directive of their
// own or are shared by several directives.
struct QuarnConfig {
#define CF_DIRECTIVE(name, type, kind, text) cf_##type name;
#define CF_SHARED(name, type, lvalue, kind, text)
#define CF_ALIAS(alias, name, type, lvalue)
#include "cf_directives.def"
#undef CF_DIRECTIVE
#undef CF_SHARED
#undef CF_ALIAS

    int npeers;                      // number of cache_peer entries
    CacheSwap cacheSwap;             // cache_dir
    DelayConfig Delay;               // delay_pools, delay_class, delay_access, delay_parameters
    HeaderMangleRules header_mangle; // header_access and header_replace
    // Derived by configPostParse.
    int appendDomainLength; // strlen(append_domain), 0 when unset
    int announceEnabled;
    peer *waisRelayPeer; // forwarding peer of the WAIS relay, or NULL
};

// Values recomputed by every configPostParse (cleared first).
struct QuarnConfig2 {
    char *accelPrefix; // "http://host:port" of httpd_accel_host (owned)
    int accelOn;
    struct {
        int enable_purge; // some http_access line names a PURGE method ACL
    } onoff;
    uid_t effectiveUid;
    gid_t effectiveGid;
};

extern QuarnConfig Config;
extern QuarnConfig2 Config2;

// forwarded_for lives outside Config.
extern int forwardedForEnabled;
// Set when a refresh_pattern line uses reload-into-ims or ignore-reload.
extern int refreshReloadOptionSeen;
// The largest max-size option of all cache directories, -1 when none has one.
extern int64_t largest_dir_maxobjsize;
// "%s:%d (%s)" naming this cache in Via fields, and the same with a leading
// blank for loop detection; rebuilt after every read.
extern char cacheViaLabel[512];
extern char cacheViaIdentity[512];
extern int opt_accel_vport;

// Reader state, quoted by configBungled. configFilePath is the file as it
// was named to parseConfigFile, for messages that must say which file.
extern const char *configFileName;
extern const char *configFilePath;
extern int configLineNumber;
extern char *configInputLine; // never NULL

// Releases the previous configuration, applies the built-in defaults, reads
// the file, applies the unset defaults and runs the post-parse checks.
// Returns the number of unrecognised lines; a malformed value, a missing
// file or a failed check ends the process.
int parseConfigFile(const char *file_name);
// Dispatches one line to its directive's parser. Returns 1 for a known
// directive or a line without words, 0 otherwise. Tokenizes line in place.
int parse_line(char *line);
// The table's name of the directive whose line parse_line is handing to its
// parser (for an alias, the directive it stands for); NULL outside that
// call. Static data.
const char *configDirective(void);
void configApplyDefaultLine(const char *text);
void configApplyDefaults(void);
void configApplyUnsetDefaults(void);
void configPostParse(void);
void configRelease(void);
void configFreeAll(void);
// Writes every directive in table order, in configuration-file syntax.
void configDumpAll(Packer *p);

// "Bungled FILE line N: LINE", then a line "DIRECTIVE: WHY" naming the
// value that was refused; never returns (exit status 1). configBungled
// names the last word read as the refused one; configBungledWhy says why
// in its own words (printf format, without the directive).
[[noreturn]] void configBungled(void);
[[noreturn]] void configBungledWhy(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "FILE line N" of the line being read, for messages about one value of it.
std::string configWhere(void);

// Where a line was read, for the checks that can only be made once the
// whole file has been read (what the lines add up to, what the effective
// user may do): their refusal still names the line.
struct ConfigLineRef {
    std::string file_name; // as configFileName
    std::string file_path; // as configFilePath
    int line = 0;
    std::string text; // the line as read
};
ConfigLineRef configLineHere(void);
// As configBungledWhy, for the line where was read.
[[noreturn]] void configBungledAt(const ConfigLineRef &where, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The argument vector of a helper process: argv[0], at most
// HELPER_MAX_ARGS - 2 words after the program path, and the NULL.
#define HELPER_MAX_ARGS 64

// A helper pool's command line (program path, then its arguments), just
// read from the current line into command_line. More arguments than the
// pool can pass make the line Bungled at once. Whether the program exists
// and the effective user may run it is checked after the whole file is
// read (the user may be named below): a program that cannot be run makes
// this line Bungled then, when starting, parsing or reconfiguring (with
// another signal to send, a warning on standard error instead).
void configCheckHelperProgram(const wordlist *command_line);
// A word with the password of a URL in it (scheme://user:password@host)
// replaced by X's; other words unchanged.
std::string configMaskUrlPassword(const char *word);
// A login (user:password) with its password replaced by X's.
std::string configMaskLogin(const char *login);
// A configuration line as it may be logged: passwords, login= texts and
// credential replacements masked.
std::string configMaskSecrets(const char *line);

// The line tokenizer shared by every value parser, including those of other
// modules (ACLs, store types, authentication schemes): words separated by
// blank, tab, LF or CR. configTokenStart begins a new line (and returns its
// first word); configNextToken returns the next word or NULL.
// configRestOfLine returns the unread rest of the line as it stands (no
// leading delimiter skipped) and consumes it; NULL when nothing is left.
extern const char *const w_space;
char *configTokenStart(char *line);
char *configNextToken(void);
// Makes text the rest of the current line (for parsers that read one text
// several times).
void configTokenReset(char *text);
char *configRestOfLine(void);
// The next word without consuming it (a copy valid until the next call),
// NULL when none is left.
const char *configPeekToken(void);

// The next value for an ACL parser from the configuration line being read.
// A token in quotes names a file whose non-comment lines are values (each
// line whole, trimmed, of any length); a file that cannot be read is a
// Bungled line. Returns NULL when the values are exhausted; the string is
// valid until the next call.
char *strtokFile(void);

// Value readers; a missing or malformed token is configBungled.
int configNextInteger(void);
int64_t configNextInteger64(void);

// Port numbers, one reading for every line that names a port: decimal
// digits and nothing after them ("33128x" is no port), at least min (1
// for a listening port, 0 where 0 turns a service off) and at most 65535.
// Where min is 0, a negative number stands for 0, as "none".
enum ConfigPortResult { CONFIG_PORT_OK, CONFIG_PORT_MISSING, CONFIG_PORT_NOT_A_NUMBER, CONFIG_PORT_OUT_OF_RANGE };
// What text (may be NULL) is as a port; *port is set when it is one.
ConfigPortResult configParsePort(const char *text, int min, uint16_t *port);
// The port text names, or the line is Bungled saying why; shown is the
// whole word of the line that text is part of ("127.0.0.1:33128x"), quoted
// unless it holds a secret.
uint16_t configPortOrBungled(const char *text, const char *shown, int min);
// The next word of the line as a port.
uint16_t configNextPort(int min);
int parseTimeUnits(const char *unit);
void parseTimeValue(int *out, const char *defaultUnit);
int64_t parseBytesUnits(const char *unit);
void parseBytesValue(int64_t *out, const char *defaultUnit);
// Fatal (or a warning on stderr while sending a signal other than HUP)
// when path does not exist.
void configCheckPathExists(const char *label, const char *path);
void configUpdateMaxObjectSize(void);

#endif
