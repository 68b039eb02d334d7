// One configured cache directory (an element of Config.cacheSwap). The
// configuration creates it from a cache_dir line and lets the directory's
// store type fill the rest; the store layer owns its life after that.
#ifndef QUARN_CACHEDIR_H
#define QUARN_CACHEDIR_H

#include <cstdint>

struct RemovalPolicy;

struct CacheDir {
    const char *type;                // the registered store type's own name
    int cur_size;                    // KB in use
    int low_size;                    // KB
    int max_size;                    // KB configured
    char *path;                      // owned
    int index;                       // position in Config.cacheSwap
    int64_t max_objsize;             // max-size option, -1 none
    RemovalPolicy *repl;
    int removals;
    int scanned;
    struct {
        unsigned int selected:1;
        unsigned int read_only:1;
    } flags;
    int writes_since_clean;
    struct {
        int blksize;                 // bytes, 1024 until the type learns it
    } fs;
    void *fsdata;                    // the store type's own record
};

#endif
