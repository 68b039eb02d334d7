// The pages the gateways make of a server's text (Gopher menus, FTP
// listings, URN menus) hold only the elements and attributes the gateways
// write themselves: the server's text is quoted on the way in, so none of
// it can open an element or add an attribute to one.
#ifndef QUARN_FUZZ_HTML_H
#define QUARN_FUZZ_HTML_H

#include "fuzz_check.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

// The first element or attribute of html that is not the gateways' own,
// or "" when there is none.
static inline std::string fuzzForeignMarkup(const std::string &html)
{
    static const std::set<std::string> elements = {"!DOCTYPE", "A",     "/A",     "ADDRESS", "/ADDRESS", "BASE",
                                                   "BODY",     "/BODY", "br",     "H1",      "/H1",      "H2",
                                                   "/H2",      "HEAD",  "/HEAD",  "HR",      "HTML",     "/HTML",
                                                   "i",        "/i",    "IMG",    "ISINDEX", "it",       "/it",
                                                   "P",        "/P",    "p",      "PRE",     "/PRE",     "STYLE",
                                                   "/STYLE",   "TABLE", "/TABLE", "TD",      "/TD",      "TITLE",
                                                   "/TITLE",   "TR",    "/TR"};
    static const std::set<std::string> attributes = {"HREF",  "SRC",     "ALT",  "border", "BORDER", "WIDTH",
                                                     "align", "noshade", "size", "type",   "PUBLIC"};
    size_t at = 0;
    while ((at = html.find('<', at)) != std::string::npos) {
        if (html.compare(at, 4, "<!--") == 0) {
            size_t end = html.find("-->", at);
            if (end == std::string::npos)
                return "unended comment";
            at = end + 3;
            continue;
        }
        size_t p = at + 1;
        size_t name_end = html.find_first_of(" \t\r\n>", p);
        if (name_end == std::string::npos)
            return "unended element";
        const std::string name = html.substr(p, name_end - p);
        if (!elements.count(name))
            return "element " + name;
        p = name_end;
        for (;;) {
            p = html.find_first_not_of(" \t\r\n", p);
            if (p == std::string::npos)
                return "unended element " + name;
            if (html[p] == '>')
                break;
            if (html[p] == '"') {
                // The DOCTYPE's public identifier and its address.
                size_t q = html.find('"', p + 1);
                if (q == std::string::npos || name != "!DOCTYPE")
                    return "stray quote in " + name;
                p = q + 1;
                continue;
            }
            size_t an_end = html.find_first_of(" \t\r\n=>", p);
            if (an_end == std::string::npos)
                return "unended element " + name;
            const std::string attr = html.substr(p, an_end - p);
            if (!attributes.count(attr) && name != "!DOCTYPE")
                return "attribute " + attr + " of " + name;
            p = an_end;
            if (html[p] != '=')
                continue;
            p++;
            if (p < html.size() && html[p] == '"') {
                size_t q = html.find('"', p + 1);
                if (q == std::string::npos)
                    return "unended value in " + name;
                p = q + 1;
            } else {
                p = html.find_first_of(" \t\r\n>", p);
                if (p == std::string::npos)
                    return "unended element " + name;
            }
        }
        at = p + 1;
    }
    return "";
}

// Checks a stored page (its reply header of hdr_sz bytes first): the body
// holds only the gateways' own markup.
static inline void fuzzCheckOwnMarkup(const std::string &stored, size_t hdr_sz)
{
    const std::string foreign = fuzzForeignMarkup(stored.substr(hdr_sz < stored.size() ? hdr_sz : stored.size()));
    if (!foreign.empty())
        fprintf(stderr, "foreign markup: %s\n", foreign.c_str());
    FUZZ_CHECK(foreign.empty());
}

#endif
