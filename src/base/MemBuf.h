// MemBuf: a growable byte buffer with formatted append. Storage comes from
// the pooled 2K..64K buffers (other sizes from the heap) and is owned through
// freefunc until memBufTakeFreeFunc hands it to someone else.
#ifndef QUARN_MEMBUF_H
#define QUARN_MEMBUF_H

#include "mem.h"

#include <cstdarg>

// An all-zero MemBuf is "null" (never initialised). An initialised buffer
// always holds its text NUL-terminated: size < capacity and the byte at
// size is a NUL, so buf may be read as a string after any append; the
// bytes after it are undefined (pooled buffers are not cleared). Copying
// the record copies a reference to the same storage: release exactly one.
// A MemBuf lives where its user puts it (a stack frame, a record); it calls
// nothing back.
struct MemBuf {
    char *buf;
    int size;         // bytes used
    int max_capacity; // growth never exceeds this
    int capacity;     // bytes allocated
    FREE *freefunc;   // frees buf; NULL once handed over
};

#define MEMBUF_DEFAULT_INIT 2048
#define MEMBUF_DEFAULT_MAX 2097152000

// 2048 bytes, maximum 2097152000.
void memBufInitDefault(MemBuf *mb);
void memBufInitSized(MemBuf *mb, int szInit, int szMax);
// Frees buf through freefunc and zeroes the record (it becomes null).
void memBufRelease(MemBuf *mb);
// A null buffer is default-initialised; otherwise size becomes 0 and the
// storage is kept (only its first byte is cleared, not the whole capacity).
void memBufEmpty(MemBuf *mb);
int memBufIsNull(const MemBuf *mb);
// Grows as needed, also when the bytes would fill the buffer exactly: a
// terminator always follows them. The text and its terminator must fit in
// max_capacity (asserted).
void memBufAppendBytes(MemBuf *mb, const char *buf, int len);
void memBufAppendf(MemBuf *mb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void memBufAppendv(MemBuf *mb, const char *fmt, va_list args);
// Hands the storage over: returns the free function and clears it in the
// record. The caller now owns mb->buf and frees it with the returned
// function; the record must not be used for storage again (release it or
// zero it). This is how a buffer travels with an asynchronous write.
FREE *memBufTakeFreeFunc(MemBuf *mb);
void memBufGrowTo(MemBuf *mb, int min_cap);

#endif
