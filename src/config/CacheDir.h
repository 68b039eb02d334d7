// One configured cache directory (an element of Config.cacheSwap). The
// configuration creates it from a cache_dir line and lets the directory's
// store type fill the rest, its operations included; the store layer owns
// its life after that. It sits with the configuration, which reads and
// writes its configured fields (cache_dir lines and their options).
#ifndef QUARN_CACHEDIR_H
#define QUARN_CACHEDIR_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "mem.h"

struct CacheDir;
struct Packer;
struct RemovalPolicy;
struct StoreEntry;
struct storeIOState;

// Called once when a cache file is closed: errflag 0 on a normal close,
// else the disk layer's error (-1 failure, -6 no space left).
typedef void STIOCB(void *data, int errflag, storeIOState *sio);
// A read's result: len bytes in buf, or -1 on failure.
typedef void STRCB(void *data, const char *buf, ssize_t len);
// A file was moved to another number (no store type here does).
typedef void STFNCB(void *data, int errflag, storeIOState *sio);

// The operations of a store type, filled in by its parse.
struct CacheDirOps {
    // Opens the directory and starts its rebuild: 0, or -1 when it cannot
    // be used (said; fatal while the server starts).
    int (*init)(CacheDir *sd);
    void (*newfs)(CacheDir *sd);
    void (*dump)(Packer *p, CacheDir *sd);
    void (*freefs)(CacheDir *sd);
    int (*dblcheck)(CacheDir *sd, StoreEntry *e);
    void (*statfs)(CacheDir *sd, Packer *p);
    void (*maintainfs)(CacheDir *sd);
    int (*checkobj)(CacheDir *sd, const StoreEntry *e);
    void (*refobj)(CacheDir *sd, const StoreEntry *e);
    void (*unrefobj)(CacheDir *sd, const StoreEntry *e);
    int (*callback)(CacheDir *sd);
    void (*sync)(CacheDir *sd);
    struct {
        storeIOState *(*create)(CacheDir *sd, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *data);
        storeIOState *(*open)(CacheDir *sd, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *data);
        void (*close)(CacheDir *sd, storeIOState *sio);
        void (*read)(CacheDir *sd, storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback,
                     void *data);
        void (*write)(CacheDir *sd, storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func);
        void (*unlink)(CacheDir *sd, StoreEntry *e);
        // Lending the open file's descriptor (NULL: the type cannot).
        int (*lend)(CacheDir *sd, storeIOState *sio);
        void (*unlend)(CacheDir *sd, storeIOState *sio);
    } obj;
    struct {
        void (*open)(CacheDir *sd);
        void (*close)(CacheDir *sd);
        void (*write)(CacheDir *sd, const StoreEntry *e, int op);
        struct {
            int (*start)(CacheDir *sd);
            const StoreEntry *(*nextentry)(CacheDir *sd);
            void (*write)(CacheDir *sd, const StoreEntry *e); // NULL: no part in the pass
            void (*done)(CacheDir *sd);
            void *state;
        } clean;
    } log;
};

struct CacheDir {
    const char *type;    // the registered store type's own name
    int cur_size;        // KB in use, in whole file-system blocks
    int low_size;        // KB: max_size x cache_swap_low / 100
    int max_size;        // KB configured (lowered when the disk is full)
    char *path;          // owned
    int index;           // position in Config.cacheSwap
    int64_t max_objsize; // max-size option, -1 none
    RemovalPolicy *repl;
    int removals;
    int scanned;
    struct {
        unsigned int selected : 1;
        unsigned int read_only : 1;
    } flags;
    CacheDirOps ops;
    int writes_since_clean;
    struct {
        int blksize; // bytes, 1024 until the type learns it
    } fs;
    void *fsdata; // the store type's own record
};

#endif
