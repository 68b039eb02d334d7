// HTML entity quoting (see html_quote.h).
#include "html_quote.h"

#include "util.h"

#include <cstring>

// Kept between calls and only ever enlarged; a caller needing two results at once must copy the
// first.
static char *quoteBuf = nullptr;
static size_t quoteBufLen = 0;

const char *htmlQuote(const char *text)
{
    // "&quot;" is the longest replacement: six bytes per input byte.
    size_t need = strlen(text) * 6 + 1;
    // The old contents are not needed, so nothing is copied over. Even empty text needs one byte,
    // which makes the first call allocate.
    if (need > quoteBufLen) {
        xrelease(quoteBuf);
        quoteBuf = (char *)xmalloc(need);
        quoteBufLen = need;
    }
    char *q = quoteBuf;
    for (const char *p = text; *p; ++p) {
        const char *entity = nullptr;
        switch (*p) {
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            *q++ = *p;
            // Continues the for loop, skipping the entity copy below.
            continue;
        }
        size_t n = strlen(entity);
        memcpy(q, entity, n);
        q += n;
    }
    *q = '\0';
    return quoteBuf;
}
