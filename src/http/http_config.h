// The HTTP layer's part of the configuration: the routines of the header
// rules the reader calls, and the settings the message and URL modules
// keep. Both are registered with the configuration by src/wiring.
#ifndef QUARN_HTTP_CONFIG_H
#define QUARN_HTTP_CONFIG_H

#include "cf_hooks.h"

// header_access and header_replace lines, their dump and their release;
// which field names hold credentials.
extern const CfHttpHooks httpConfigHooks;
// Copies the settings the HTTP modules keep from Config (header parsing,
// header rules in use, URL whitespace, append_domain, query terms, range
// offset limit, Vary expiry, extension methods); after every read.
void httpConfigure(void);

#endif
