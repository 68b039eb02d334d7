// The body of a composed message: a MemBuf that the body owns once set.
#ifndef QUARN_HTTPBODY_H
#define QUARN_HTTPBODY_H

#include "MemBuf.h"

struct Packer;

struct HttpBody {
    MemBuf mb; // null while never set
};

void httpBodySetup(HttpBody *body);
void httpBodyTeardown(HttpBody *body);
// The body must be empty; it takes over the buffer (the caller's record
// is left null).
void httpBodySetBuffer(HttpBody *body, MemBuf *mb);
void httpBodyPack(const HttpBody *body, Packer *p);

#endif
