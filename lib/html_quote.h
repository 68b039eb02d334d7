// Quoting of text placed in HTML pages (error pages, FTP and gopher
// listings). The result is a heap buffer owned by this module, reused by the
// next call.
#ifndef QUARN_LIB_HTML_QUOTE_H
#define QUARN_LIB_HTML_QUOTE_H

// Replaces < > " & ' by their entities.
const char *htmlQuote(const char *text);

#endif
