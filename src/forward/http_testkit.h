// Helpers shared by the tests and fuzz targets of the HTTP and URL modules:
// the text a packing function writes, header blocks parsed from text, and
// the debug log captured while a scope lives. Header only and free of the
// test framework.
#ifndef QUARN_HTTP_TESTKIT_H
#define QUARN_HTTP_TESTKIT_H

#include "HttpHeader.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "log_capture_testlib.h"
#include "report_text.h"

#include <cstdio>
#include <string>
#include <vector>

// What pack writes for one value, through a Packer into a MemBuf.
template <class T>
std::string packWith(const T *value, void (*pack)(const T *, Packer *))
{
    return reportText([&](Packer *p) { pack(value, p); });
}

// Parses text as a header block into hdr, as a reader hands it over: in a
// NUL-terminated buffer of its own. Returns what httpHeaderParseBlock does.
inline int httpTestParseHeader(HttpHeader *hdr, const std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return httpHeaderParseBlock(hdr, buf.data(), buf.data() + text.size());
}

// The number of entries in hdr.
inline int httpTestCountEntries(const HttpHeader *hdr)
{
    int n = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (httpHeaderNextEntry(hdr, &pos))
        ++n;
    return n;
}

#endif
