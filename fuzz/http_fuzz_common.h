// Shared set-up of the HTTP fuzz targets: pools, tables, and a debug log
// that formats every message (so format paths are exercised) into /dev/null.
#ifndef QUARN_FUZZ_HTTP_COMMON_H
#define QUARN_FUZZ_HTTP_COMMON_H

#include "fuzz_check.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "http_testkit.h"
#include "mem.h"
#include "url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

static inline void fuzzHttpSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    memTypesInit();
    debug_log = fopen("/dev/null", "w");
    for (int i = 0; i < MAX_DEBUG_SECTIONS; ++i)
        debugLevels[i] = 9;
    httpHeaderInitialize();
    httpReplyInitialize();
    urlInitialize();
}

// Picks the header parser's mode from one input byte: on, warn or off.
static inline void fuzzHttpPickParser(uint8_t b)
{
    static const int modes[3] = {1, -1, 0};
    httpHeaderRelaxedParser = modes[b % 3];
}

static inline std::string fuzzPackFields(const HttpHeader *hdr)
{
    return packWith(hdr, httpHeaderPackFields);
}

#endif
