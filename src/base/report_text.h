// For tests: the text a cache-manager report writer produces, collected
// through a Packer into a MemBuf (the manager itself points the Packer at a
// StoreEntry). Header-only so that every test executable can use it.
#ifndef QUARN_REPORT_TEXT_H
#define QUARN_REPORT_TEXT_H

#include "MemBuf.h"
#include "Packer.h"

#include <string>

// writer is called as writer(Packer *): a report function, or a lambda that
// passes its own arguments along.
template <class Writer>
std::string reportText(Writer writer)
{
    MemBuf mb = {};
    memBufInitDefault(&mb);
    Packer p;
    packerToMemBufInit(&p, &mb);
    writer(&p);
    std::string s(mb.buf, mb.size);
    packerRelease(&p);
    memBufRelease(&mb);
    return s;
}

#endif
