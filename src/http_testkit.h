// Helpers shared by the tests and fuzz targets of the HTTP and URL modules:
// the text a packing function writes, and the debug log captured while a
// scope lives. Header only and free of the test framework.
#ifndef QUARN_HTTP_TESTKIT_H
#define QUARN_HTTP_TESTKIT_H

#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "log_capture_testlib.h"

#include <cstdio>
#include <string>

// What pack writes for one value, through a Packer into a MemBuf.
template <class T>
std::string packWith(const T *value, void (*pack)(const T *, Packer *))
{
    MemBuf mb;
    Packer p;
    memBufInitDefault(&mb);
    packerToMemBufInit(&p, &mb);
    pack(value, &p);
    std::string s(mb.buf, mb.size);
    packerRelease(&p);
    memBufRelease(&mb);
    return s;
}

#endif
