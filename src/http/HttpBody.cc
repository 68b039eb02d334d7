// The body of a composed message.
#include "HttpBody.h"

#include "Packer.h"
#include "debug.h"

#include <cstring>

// Must run before httpBodySetBuffer, whose assertion reads mb.
void httpBodySetup(HttpBody *body)
{
    memset(&body->mb, 0, sizeof(body->mb));
}

void httpBodyTeardown(HttpBody *body)
{
    if (!memBufIsNull(&body->mb))
        memBufRelease(&body->mb);
}

void httpBodySetBuffer(HttpBody *body, MemBuf *mb)
{
    assert(body && mb);
    assert(memBufIsNull(&body->mb));
    body->mb = *mb;
    // After the copy both records name one buffer; clearing the caller's leaves the body as sole
    // owner, so it is released once.
    memset(mb, 0, sizeof(*mb));
}

void httpBodyPack(const HttpBody *body, Packer *p)
{
    if (body->mb.size)
        packerAppendBytes(p, body->mb.buf, body->mb.size);
}
