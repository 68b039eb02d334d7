// Packer: one output sink for writers that do not care where their text
// goes (header packers, cache-manager reports). It points either at a MemBuf
// or at a StoreEntry; the Packer owns neither. The store-entry form is the
// store's (store.h): this layer knows no entry.
#ifndef QUARN_PACKER_H
#define QUARN_PACKER_H

#include <cstdarg>

struct MemBuf;

typedef void (*append_f)(void *handle, const char *buf, int len);
typedef void (*vprintf_f)(void *handle, const char *fmt, va_list args);

struct Packer {
    append_f append;
    vprintf_f packer_vprintf;
    void *real_handle; // the StoreEntry or the MemBuf; not owned
};

// Writes go to mb, which must outlive the Packer's use.
void packerToMemBufInit(Packer *p, MemBuf *mb);
// Clears the three fields; the target is left as it is.
void packerRelease(Packer *p);
void packerAppendBytes(Packer *p, const char *buf, int len);
void packerAppendf(Packer *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif
