// The Gopher gateway: fetches a gopher:// URL on the descriptor the
// forwarder connected, sends the selector (or a search query), puts a
// synthetic HTTP/1.0 reply header chosen by the item type in front of the
// answer, and turns menus, search results and CSO phone-book answers into
// HTML as they stream into the entry.
//
// Ownership: the GopherStateData lives until the server descriptor closes
// (its close handler frees it) and holds one lock on the entry. It reports
// to the forwarder only through fwdFail, fwdComplete and the close.
#ifndef QUARN_GOPHER_H
#define QUARN_GOPHER_H

#include <cstddef>
#include <string>

struct FwdState;
struct request_t;

// Largest selector, without its terminating NUL.
#define GOPHER_SELECTOR_MAX 4095

// Starts the fetch on fwd->server_fd (fwdDispatch calls it).
void gopherStart(FwdState *fwd);
// False for the item types never worth keeping: CSO ('2'), search ('7')
// and telnet sessions ('8', 'T'). A path without a type is a menu.
int gopherTypeCachable(const request_t *request);

// Splits a gopher URL path ("/0/some/file") into the item type and the
// URL-unescaped selector (into selector, size bytes). 0 on success; -1 when
// the selector holds CR, LF or NUL, or is too long for selector: such text
// would smuggle lines into the request.
int gopherParsePath(const char *path, char *type, char *selector, size_t size);
// The HTML of one menu line (without its line end), "" when the line is
// skipped. Exposed for tests.
std::string gopherMenuLineToHtml(const char *line);

#endif
