// Password files of the helper programs (see pwfile.h). Lines starting with
// '#', a blank or a tab are comments; a line too long to read whole is
// skipped whole, so that its tail can never pass for an entry of its own.
#include "pwfile.h"

#include "helper_line.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

enum { PWFILE_BUCKETS = 7921, PWFILE_LINE_SIZE = 8192 };

struct pwfile_entry {
    hash_link hash; // key: the user name
    char *secret;
};

static void pwfileFreeEntry(void *p)
{
    pwfile_entry *e = (pwfile_entry *)p;
    xrelease(e->hash.key);
    xrelease(e->secret);
    xrelease(e);
}

static HASHCMP pwfileCompare;
static int pwfileCompare(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

// The field of line that starts at *p, cut at the next separator; *p moves
// past that separator (to the end when there is none).
static char *pwfileField(char **p, const char *separators)
{
    char *field = *p;
    size_t n = strcspn(field, separators);
    *p = field + n + (field[n] ? 1 : 0);
    field[n] = '\0';
    return field;
}

static void pwfileClear(PasswordFile *pf)
{
    if (!pf->table)
        return;
    hash_release_items(pf->table, pwfileFreeEntry);
    hashFreeMemory(pf->table);
    pf->table = nullptr;
}

PasswordFile::~PasswordFile()
{
    pwfileClear(this);
}

static void pwfileLoad(PasswordFile *pf)
{
    pwfileClear(pf);
    pf->table = hash_new_table(pwfileCompare, PWFILE_BUCKETS, hash_text);
    FILE *f = fopen(pf->path, "r");
    if (!f) {
        fprintf(stderr, "%s: %s\n", pf->path, strerror(errno));
        exit(1);
    }
    char buf[PWFILE_LINE_SIZE];
    helper_line line;
    helper_line_status status;
    while ((status = helperReadLine(f, buf, sizeof(buf), &line)) != HELPER_LINE_EOF) {
        if (status == HELPER_LINE_TOO_LONG || buf[0] == '\0' || strchr("# \t", buf[0]))
            continue;
        char *p = buf;
        char *user = pwfileField(&p, pf->separators);
        char *secret = pwfileField(&p, pf->separators);
        if (!*user || !*secret)
            continue;
        pwfile_entry *e = (pwfile_entry *)xcalloc(1, sizeof(*e));
        e->hash.key = xstrdup(user);
        e->secret = xstrdup(secret);
        hash_add_link(pf->table, &e->hash);
    }
    fclose(f);
}

void pwfileRefresh(PasswordFile *pf)
{
    struct stat sb;
    if (stat(pf->path, &sb) != 0)
        return;
    if (pf->table && sb.st_mtim.tv_sec == pf->mtime.tv_sec && sb.st_mtim.tv_nsec == pf->mtime.tv_nsec &&
        sb.st_size == pf->size && sb.st_ino == pf->inode)
        return;
    pwfileLoad(pf);
    pf->mtime = sb.st_mtim;
    pf->size = sb.st_size;
    pf->inode = sb.st_ino;
}

void pwfileStart(PasswordFile *pf, int argc, char *argv[], const char *program)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s <passwordfile>\n", program);
        exit(1);
    }
    struct stat sb;
    if (stat(argv[1], &sb) != 0) {
        fprintf(stderr, "cannot stat %s\n", argv[1]);
        exit(1);
    }
    pf->path = argv[1];
    pwfileRefresh(pf);
}

const char *pwfileLookup(PasswordFile *pf, const char *user)
{
    pwfile_entry *e = pf->table ? (pwfile_entry *)hash_lookup(pf->table, user) : nullptr;
    return e ? e->secret : nullptr;
}
