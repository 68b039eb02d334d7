// The MIME table: file-name patterns (FTP and Gopher items) mapped to a
// content type, an encoding, an icon, a transfer mode and link options,
// read from mime_table; every icon it names is loaded from icon_directory
// into the store as a permanent object under this cache's internal icon
// URL. Also two raw-header helpers used across the server.
#ifndef QUARN_MIME_H
#define QUARN_MIME_H

#include <cstddef>

// (Re)loads the table and its icons; NULL does nothing, an unopenable file
// keeps the table as it was. An icon whose file name has no content type in
// the table is fatal. Start-up and reconfiguration.
void mimeInit(const char *filename);
// Frees the table (the icons stay in the store).
void mimeFreeMemory(void);

// Per-file lookups on the first entry whose pattern matches name. Type,
// icon and download option look through a compression suffix (x.tar.gz is
// looked up as x.tar); encoding, mode and view option do not. Without an
// entry: no type (NULL), no encoding (NULL), mode 'I', options off.
const char *mimeLookupType(const char *name);
const char *mimeLookupEncoding(const char *name);
char mimeLookupTransferMode(const char *name);
int mimeWantsDownloadLink(const char *name);
int mimeWantsViewLink(const char *name);
// The URL of name's icon ("" when it has none): the path only with
// short_icon_urls, else this cache's full internal URL. Static buffer.
const char *mimeIconUrl(const char *name);
// The three look-ups of a listing line at once: the icon URL ("" when
// none; valid until the table is reloaded) and the view and download
// options, with one walk of the table unless name has a compression suffix.
void mimeListingLookup(const char *name, const char **icon_url, int *view, int *download);

// The value of the first field called name (any case; a longer name such
// as "Hosts" is another field) in a raw header block, or NULL. With a
// prefix, only a value that begins with it (any case, not followed by a
// letter) counts. The value is a copy in a static 1024-byte buffer, valid
// until the next call; longer lines are cut.
const char *mime_get_header(const char *mime, const char *name, const char *prefix);
const char *mimeHeaderValue(const char *mime, const char *name);

#endif
