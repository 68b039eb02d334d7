// MemBuf: growth by doubling over pooled buffers, formatted append, and the
// hand-over of storage to asynchronous writers.
#include "MemBuf.h"

#include "debug.h"
#include "util.h"

#include <cstdio>
#include <cstring>

void memBufInitDefault(MemBuf *mb)
{
    memBufInitSized(mb, MEMBUF_DEFAULT_INIT, MEMBUF_DEFAULT_MAX);
}

void memBufInitSized(MemBuf *mb, int szInit, int szMax)
{
    assert(mb);
    assert(szInit > 0 && szMax > 0);
    memset(mb, 0, sizeof(*mb));
    mb->max_capacity = szMax;
    memBufGrowTo(mb, szInit);
}

void memBufRelease(MemBuf *mb)
{
    assert(mb);
    assert(mb->buf);
    assert(mb->freefunc);
    mb->freefunc(mb->buf);
    memset(mb, 0, sizeof(*mb));
}

int memBufIsNull(const MemBuf *mb)
{
    assert(mb);
    if (!mb->buf && !mb->max_capacity && !mb->capacity && !mb->size)
        return 1;
    assert(mb->buf && mb->max_capacity && mb->capacity);
    return 0;
}

void memBufEmpty(MemBuf *mb)
{
    assert(mb);
    if (memBufIsNull(mb)) {
        memBufInitDefault(mb);
        return;
    }
    assert(mb->buf);
    assert(mb->freefunc);
    mb->size = 0;
    mb->buf[0] = '\0';
}

void memBufAppendBytes(MemBuf *mb, const char *buf, int len)
{
    assert(mb && buf && len >= 0);
    assert(mb->buf);
    assert(mb->freefunc);
    if (len == 0)
        return; // already terminated
    // The terminator needs a byte of its own: text that fills the buffer
    // exactly grows it, or callers that take buf as a string read past the
    // block. Growth stops at max_capacity: a piece that cannot fit under it
    // with its terminator must not be copied into what growth could provide.
    assert(len < mb->max_capacity - mb->size);
    if (mb->capacity - mb->size <= len)
        memBufGrowTo(mb, mb->size + len + 1);
    memcpy(mb->buf + mb->size, buf, len);
    mb->size += len;
    mb->buf[mb->size] = '\0';
}

void memBufAppendf(MemBuf *mb, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    memBufAppendv(mb, fmt, args);
    va_end(args);
}

void memBufAppendv(MemBuf *mb, const char *fmt, va_list vargs)
{
    assert(mb && fmt);
    assert(mb->buf);
    assert(mb->freefunc);
    int sz = 0;
    while (mb->capacity <= mb->max_capacity) {
        const int free_space = mb->capacity - mb->size;
        va_list ap;
        va_copy(ap, vargs);
        sz = vsnprintf(mb->buf + mb->size, free_space, fmt, ap);
        va_end(ap);
        if (sz >= 0 && sz < free_space)
            break;
        // Too long (or a formatter failure): double and format again.
        memBufGrowTo(mb, mb->capacity + 1);
    }
    mb->size += sz;
    if (sz > 0 && !mb->buf[mb->size - 1])
        mb->size--; // formatters that count the terminator
    assert(!mb->buf[mb->size]);
}

FREE *memBufTakeFreeFunc(MemBuf *mb)
{
    assert(mb);
    assert(mb->buf);
    assert(mb->freefunc);
    FREE *f = mb->freefunc;
    mb->freefunc = nullptr;
    return f;
}

void memBufGrowTo(MemBuf *mb, int min_cap)
{
    assert(mb);
    assert(mb->capacity < min_cap);
    int64_t new_cap = mb->capacity;
    if (new_cap == 0)
        new_cap = min_cap;
    else
        while (new_cap < min_cap)
            new_cap <<= 1;
    if (new_cap > mb->max_capacity)
        new_cap = mb->max_capacity;
    assert(new_cap > mb->capacity);

    const MemBuf old_mb = *mb;
    bool new_block = true;
    switch (new_cap) {
    case 2048:
    case 4096:
    case 8192:
    case 16384:
    case 32768:
    case 65536:
        mb->buf = static_cast<char *>(memAllocBuf((size_t)new_cap, &mb->freefunc));
        break;
    default:
        if (old_mb.freefunc == xrelease) {
            mb->buf = static_cast<char *>(xrealloc(mb->buf, (size_t)new_cap));
            new_block = false;
        } else {
            mb->buf = static_cast<char *>(xmalloc((size_t)new_cap));
            mb->freefunc = xrelease;
        }
        break;
    }
    mb->capacity = (int)new_cap;
    if (new_block && old_mb.buf && old_mb.freefunc) {
        memcpy(mb->buf, old_mb.buf, old_mb.size);
        old_mb.freefunc(old_mb.buf);
    } else if (new_block) {
        assert(!old_mb.buf && !old_mb.freefunc);
    }
    mb->buf[mb->size] = '\0'; // size < old capacity < new capacity
}
