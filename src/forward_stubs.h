// Stand-ins for what the forwarding and server-side HTTP modules call but
// other modules provide and that is not built yet: the refresh rules and
// the MIME module's header scanner. Each goes when its owner lands (delete
// it here and include the owner's header).
#ifndef QUARN_FORWARD_STUBS_H
#define QUARN_FORWARD_STUBS_H

#include <cstddef>

struct StoreEntry;

// Whether a reply is worth keeping: fresh for a minute more, or with a
// Last-Modified time and a body that is not empty.
int refreshWorthStoring(const StoreEntry *entry);
// The max-age of the first refresh_pattern rule that matches url, or
// 259200 (three days) when none does.
int getMaxAge(const char *url);
// Length of the header block at buf including its final empty line, 0 when
// the block is not complete.
size_t mimeFindHeadersEnd(const char *buf, size_t size);

#endif
