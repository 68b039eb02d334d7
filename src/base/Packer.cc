// Packer: forwards writes to its MemBuf (here) or StoreEntry (store code).
#include "Packer.h"

#include "MemBuf.h"
#include "debug.h"

void packerToMemBufInit(Packer *p, MemBuf *mb)
{
    assert(p && mb);
    // A lambda without captures converts to the plain append_f pointer, so the target has to come
    // back in through h, which the write functions fill from real_handle.
    p->append = [](void *h, const char *buf, int len) { memBufAppendBytes(static_cast<MemBuf *>(h), buf, len); };
    p->packer_vprintf = [](void *h, const char *fmt, va_list args) {
        memBufAppendv(static_cast<MemBuf *>(h), fmt, args);
    };
    p->real_handle = mb;
}

void packerRelease(Packer *p)
{
    assert(p);
    p->append = nullptr;
    p->packer_vprintf = nullptr;
    p->real_handle = nullptr;
}

void packerAppendBytes(Packer *p, const char *buf, int len)
{
    assert(p);
    // After packerRelease the fields are null, so a late write stops at this assertion instead of
    // calling through a null pointer.
    assert(p->real_handle && p->append);
    p->append(p->real_handle, buf, len);
}

void packerAppendf(Packer *p, const char *fmt, ...)
{
    assert(p);
    assert(p->real_handle && p->packer_vprintf);
    va_list args;
    va_start(args, fmt);
    p->packer_vprintf(p->real_handle, fmt, args);
    va_end(args);
}
