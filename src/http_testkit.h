// Helpers shared by the tests and fuzz targets of the HTTP and URL modules:
// the text a packing function writes, and the debug log captured while a
// scope lives. Header only and free of the test framework.
#ifndef QUARN_HTTP_TESTKIT_H
#define QUARN_HTTP_TESTKIT_H

#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"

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

// Points the debug log at a scratch file while it lives and sets the
// section's level; text() answers what was logged so far.
struct LogCapture {
    FILE *f;
    FILE *saved;
    LogCapture(int section, int level)
    {
        f = tmpfile();
        saved = debug_log;
        debug_log = f;
        debugLevels[section] = level;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text()
    {
        fflush(f);
        rewind(f);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        return s;
    }
    ~LogCapture()
    {
        debug_log = saved;
        fclose(f);
    }
};

#endif
