// Test fixture shared by the store's unit tests: a started memory-only
// store on the real event queue, a controllable clock, a captured debug
// log, and small builders for entries, replies and requests.
#ifndef QUARN_STORE_TESTLIB_H
#define QUARN_STORE_TESTLIB_H

#include <cstdio>
#include <cstring>
#include <string>

#include "HttpReply.h"
#include "HttpRequest.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_io.h"
#include "store_swapmeta.h"
#include "store_swapout.h"
#include "stmem.h"
#include "url.h"
#include "util.h"

#include <gtest/gtest.h>

// Sets the wall clock to whole second t; the loop's clock (events) moves by
// as much.
inline void storeTestSetTime(time_t t)
{
    loop_dtime += static_cast<double>(t) - current_dtime;
    loop_time = static_cast<time_t>(loop_dtime);
    curtime = t;
    current_time.tv_sec = t;
    current_time.tv_usec = 0;
    current_dtime = static_cast<double>(t);
}

// Runs the event queue until nothing is due at the current time.
inline void storeTestRunEvents()
{
    for (int i = 0; i < 100 && eventMsecToNext() <= 0; i++)
        eventRun();
}

// A request for url, with one link held by the caller.
inline request_t *storeTestRequest(int method, const char *url)
{
    request_t *r = urlParse(method, url);
    EXPECT_NE(r, nullptr) << url;
    return requestLinkAdd(r);
}

inline void storeTestSetReplyAge(HttpReply *rep, int age)
{
    httpHeaderAddInt(&rep->header, HDR_AGE, age);
}

// Status line and cached fields of a parsed reply of hdr_sz header bytes.
inline void storeTestSetReply(HttpReply *rep, int status, int hdr_sz, int64_t content_length)
{
    rep->sline.version.major = 1;
    rep->sline.version.minor = 0;
    rep->sline.status = static_cast<http_status>(status);
    rep->hdr_sz = hdr_sz;
    rep->content_length = content_length;
}

inline StoreEntry *storeTestEntry(const char *url, bool cachable = true)
{
    return storeCreateEntry(url, url, (cachable ? REQ_CACHABLE : 0) | REQ_HIERARCHICAL, METHOD_GET);
}

// Appends n bytes of a repeating pattern that encodes the offset.
inline void storeTestAppend(StoreEntry *e, int n)
{
    static char buf[65536];
    while (n > 0) {
        const int chunk = n < (int)sizeof(buf) ? n : (int)sizeof(buf);
        const int64_t base = e->mem_obj->inmem_hi;
        for (int i = 0; i < chunk; i++)
            buf[i] = static_cast<char>((base + i) % 251);
        storeAppend(e, buf, chunk);
        n -= chunk;
    }
}

// An entry holding n bytes of the pattern, completed, still locked once.
inline StoreEntry *storeTestCompleteEntry(const char *url, int n, bool cachable = true)
{
    StoreEntry *e = storeTestEntry(url, cachable);
    storeTestAppend(e, n);
    storeComplete(e);
    return e;
}

// What e holds in memory, from its first byte.
inline std::string storeTestEntryText(const StoreEntry *e)
{
    const int64_t n = e->mem_obj->inmem_hi;
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0)
        memCopy(&e->mem_obj->data, 0, s.data(), static_cast<size_t>(n));
    return s;
}

inline bool storeTestPatternAt(const char *buf, int64_t offset, ssize_t n)
{
    for (ssize_t i = 0; i < n; i++)
        if (buf[i] != static_cast<char>((offset + i) % 251))
            return false;
    return true;
}

// The default store settings, public keys and no store log, before the
// store starts.
inline void storeTestSettings()
{
    storeSettingsDefaults();
    use_private_keys = 0;
    // A fixture that applied the default lines would open their store log.
    xrelease(Config.cache_store_log);
    Config.cache_store_log = xstrdup("none");
}

// Starts a memory-only store with those settings.
inline void storeTestStartup()
{
    storeTestSettings();
    storeStartup();
    store_dirs_rebuilding = 0; // no cache directory here to rebuild
}

inline void storeTestShutdown()
{
    storeFreeMemory();
    use_private_keys = 1;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        storeTestSetTime(1000000);
        storeTestStartup();
        memset(&store_check_cachable_hist, 0, sizeof(store_check_cachable_hist));
    }
    void TearDown() override
    {
        eventFreeAll();
        storeTestShutdown();
    }
};

#endif
