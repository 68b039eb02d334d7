// A password file of "user:secret" lines, held in a hash table and reloaded
// whenever the file's modification time changes, for the helpers that look
// users up in a file of their own. The table owns its entries; a reload
// replaces them all, and secrets handed out are valid until the next reload.
#ifndef QUARN_HELPERS_PWFILE_H
#define QUARN_HELPERS_PWFILE_H

#include "hash.h"

#include <ctime>
#include <sys/types.h>

struct PasswordFile {
    const char *path = nullptr;    // as given on the command line
    const char *separators = ":";  // characters that end a field
    hash_table_t *table = nullptr; // user -> pwfile_entry; NULL before the first load
    // The file as it was at the last load. File times are coarse: a write
    // that follows within the same tick keeps the time but mostly changes
    // the size, and a file renamed into place has another inode.
    struct timespec mtime = {0, 0};
    off_t size = 0;
    ino_t inode = 0;

    PasswordFile() = default;
    PasswordFile(const PasswordFile &) = delete;
    PasswordFile &operator=(const PasswordFile &) = delete;
    ~PasswordFile(); // frees the table and its entries
};

// Start-up of a program whose one argument is the password file: loads it.
// Another argument count writes "Usage: %s <passwordfile>\n" (program), a
// file that cannot be stat()ed "cannot stat %s\n", to standard error; both
// end the program with status 1.
void pwfileStart(PasswordFile *pf, int argc, char *argv[], const char *program);

// Loads the file when it was never loaded or its modification time, size
// or inode differs from that of the last load. A file that cannot be stat()ed keeps what was
// loaded (a deleted file keeps serving its last contents). A file that
// cannot be opened ends the program: "%s: %s\n" (path, error) on standard
// error, exit status 1.
void pwfileRefresh(PasswordFile *pf);

// The secret of the last line for user, or NULL.
const char *pwfileLookup(PasswordFile *pf, const char *user);

#endif
