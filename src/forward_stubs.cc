// Stand-ins for the refresh rules and the MIME header scanner (see
// forward_stubs.h).
#include "forward_stubs.h"

#include "HttpReply.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "globals.h"
#include "store.h"

int refreshWorthStoring(const StoreEntry *entry)
{
    // Tested first, so it outweighs the checks below: with curtime 1000, an expiry of 1061 returns
    // 1 at once, while 1060 goes on to them.
    if (entry->expires > curtime + 60)
        return 1;
    if (entry->lastmod < 0)
        return 0;
    if (entry->mem_obj && entry->mem_obj->reply->content_length == 0)
        return 0;
    return 1;
}

int getMaxAge(const char *url)
{
    // The first matching pattern decides, so the order of the configured list matters.
    for (const refresh_t *r = Config.refresh_pattern; r; r = r->next) {
        if (regexec(&r->compiled_pattern, url, 0, nullptr, 0) == 0)
            return r->max;
    }
    return 259200;
}

// Returns the offset just past the empty line, or 0 if there is none: "A: b\r\n\r\n" gives 8.
size_t mimeFindHeadersEnd(const char *buf, size_t size)
{
    enum { LINE_START, AFTER_CR, IN_LINE } state = LINE_START;
    for (size_t i = 0; i < size; i++) {
        char c = buf[i];
        switch (state) {
        case LINE_START:
            if (c == '\r')
                state = AFTER_CR;
            else if (c == '\n')
                return i + 1;
            else
                state = IN_LINE;
            break;
        case AFTER_CR:
            if (c == '\n')
                return i + 1;
            // A CR not followed by LF is ordinary line content.
            state = IN_LINE;
            break;
        case IN_LINE:
            if (c == '\n')
                state = LINE_START;
            break;
        }
    }
    return 0;
}
