// The store log: "cache_store_log", one line per release, finished swap-out
// and swap-out that could not start.
#include "store_log.h"

#include <cstring>

#include "HttpReply.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "logfile.h"
#include "store.h"
#include "url.h"
#include "rfc1738.h"
#include "util.h"

// Formats store events as text lines and writes them through one static log handle, which the
// open, close and rotate functions manage. A null handle means the log is closed, and events are
// then dropped. Tags index this table directly, so its order must match the STORE_LOG_ enum:
// STORE_LOG_RELEASE is 3 and prints RELEASE.
static const char *storeLogTags[] = {"CREATE", "SWAPIN", "SWAPOUT", "RELEASE", "SO_FAIL"};

static LogFileHandle *storelog = nullptr;

void storeLog(int tag, const StoreEntry *e)
{
    if (storelog == nullptr)
        return;
    const MemObject *mem = e->mem_obj;
    const long secs = static_cast<long>(current_time.tv_sec);
    // Whole milliseconds, cut rather than rounded: 45678 microseconds give 45, printed as 045.
    const int msecs = static_cast<int>(current_time.tv_usec / 1000);
    const char *key = e->hash.key ? storeKeyToHex(storeEntryKey(e)) : "[no key]";
    if (mem == nullptr) {
        // Without a MemObject there is no reply, method or URL to print; the question marks keep
        // the same 13 columns as the full line.
        logfileFormat(storelog, "%9ld.%03d %-7s %02d %08X %s   ?         ?         ?         ? ?/? ?/? ? ?\n", secs,
                      msecs, storeLogTags[tag], e->swap_dirn, e->swap_filen, key);
        return;
    }
    const HttpReply *reply = mem->reply;
    const char *type = strLen(reply->content_type) ? strBuf(reply->content_type) : "unknown";
    // The log is read by scripts line by line: a URL never breaks a line,
    // and never shows a password.
    const char *url = rfc1738EncodeMode(storeMemObjectLogUrl(mem), -1);
    // The length pair is the announced body size, then the bytes received less the header: 5100
    // with a 300-byte header gives 4800.
    logfileFormat(storelog, "%9ld.%03d %-7s %02d %08X %s %4d %9ld %9ld %9ld %s %lld/%lld %s %s\n", secs, msecs,
                  storeLogTags[tag], e->swap_dirn, e->swap_filen, key, static_cast<int>(reply->sline.status),
                  static_cast<long>(reply->date), static_cast<long>(reply->last_modified),
                  static_cast<long>(reply->expires), type, static_cast<long long>(reply->content_length),
                  static_cast<long long>(mem->inmem_hi - reply->hdr_sz), MethodNames[mem->method], url);
}

void storeLogFileOpen(void)
{
    if (storelog)
        return;
    if (Config.cache_store_log == nullptr || strcmp(Config.cache_store_log, "none") == 0) {
        debug(20, 1, "Store logging disabled\n");
        return;
    }
    storelog = logfileOpen(Config.cache_store_log, 0, 1);
}

void storeLogFileClose(void)
{
    if (storelog == nullptr)
        return;
    logfileDispose(storelog);
    // Lets a later storeLogFileOpen open the log again, and keeps storeLog off the disposed
    // handle.
    storelog = nullptr;
}

void storeLogFileRotate(void)
{
    if (storelog)
        logfileRotate(storelog);
}
