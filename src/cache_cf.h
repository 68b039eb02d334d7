// Stand-in configuration record and reader: only the directives the process
// core needs. The full reader replaces this pair; members keep the names of
// their directives so that code written against them goes on compiling.
#ifndef QUARN_CACHE_CF_H
#define QUARN_CACHE_CF_H

struct wordlist {
    char *key;      // owned
    wordlist *next;
};

// One http_port line: the port only, for now.
struct http_port_list {
    int port;
    http_port_list *next;
};

struct QuarnConfig {
    char *cache_log;
    char *debug_options;
    char *pid_filename;
    char *cache_effective_user;
    char *cache_effective_group;
    char *visible_hostname;
    char *unique_hostname;
    char *coredump_dir;
    int shutdown_lifetime;      // seconds
    int logfile_rotate;
    char *mail_program;
    char *mail_from;
    char *cache_mgr;
    char *chroot;
    char *hosts_file;
    char *append_domain;
    int buffered_logs;          // 0/1
    http_port_list *http_port;  // in configuration order
    int icp_port;
    int htcp_port;
    // Read by the process core, not yet by this reader (defaults only).
    char *mime_table;
    int announce_period;        // seconds
    char *httpd_accel_host;
    int httpd_accel_with_proxy; // 0/1
};

struct QuarnConfig2 {
    int unused;
};

extern QuarnConfig Config;
extern QuarnConfig2 Config2;

// Frees the previous record, applies the defaults and reads the file.
// Returns the number of lines naming an unknown directive; a file that
// cannot be opened is fatal.
int parseConfigFile(const char *file_name);

void wordlistAdd(wordlist **list, const char *key);
void wordlistDestroy(wordlist **list);

#endif
