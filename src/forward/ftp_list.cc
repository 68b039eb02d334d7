// FTP listings as HTML: the line parser (UNIX long listings, DOS lines,
// EPLF, bare NLST names) and the page the gateway stores for a directory.
// Every text from the server or the URL that reaches the page is
// HTML-quoted, link targets URL-escaped as well.
#include "ftp.h"

#include "MemObject.h"
#include "cache_cf.h"
#include "debug.h"
#include "globals.h"
#include "html_quote.h"
#include "mime.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "store.h"
#include "hostname.h"
#include "version.h"
#include "wordlist.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

// Splitting stops after this many fields. The UNIX and DOS parsers use the fields to recognise a
// line and then look the name up in the raw line, so a name of many words is not shortened by the
// cap.
#define FTP_LIST_MAX_FIELDS 64
// A line longer than this is shown as it came, unparsed.
#define FTP_LIST_MAX_PARSED 1024
// Applied before the FTP_LIST_MAX_PARSED test, so a line between the two limits is shown whole but
// unparsed, and a longer one is cut to this length first.
#define FTP_LIST_LINE_COPY 4095

// clang-format off
static const char *const Month[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// clang-format on

static bool ftpIsMonthName(const char *s)
{
    // Compares the whole word without case, so "MAR" matches and "March" does not.
    for (const char *m : Month)
        if (strcasecmp(s, m) == 0)
            return true;
    return false;
}

// Whether s is non-empty and made only of digits and the characters in also.
static bool ftpAllOf(const char *s, const char *also)
{
    if (*s == '\0')
        return false;
    // The loop ends at the NUL before strchr sees it. That matters because strchr would find the
    // terminator of also and count it as a match. With an empty also, digits alone pass.
    for (; *s; s++)
        if (!isdigit((unsigned char)*s) && !strchr(also, *s))
            return false;
    return true;
}

// digits '-' digits '-' digits
static bool ftpIsDosDate(const char *s)
{
    // "01-02-99" passes: the first two rounds each eat a dash, the third must end at the NUL. The
    // number of digits in a part is not checked.
    for (int part = 0; part < 3; part++) {
        if (!isdigit((unsigned char)*s))
            return false;
        while (isdigit((unsigned char)*s))
            s++;
        // When the string ends early, s steps past the NUL, but the function returns before
        // reading there. The time check below relies on the same order.
        if (part < 2 && *s++ != '-')
            return false;
    }
    return *s == '\0';
}

// digits ':' digits ("AM" | "PM"), any case
static bool ftpIsDosTime(const char *s)
{
    if (!isdigit((unsigned char)*s))
        return false;
    while (isdigit((unsigned char)*s))
        s++;
    if (*s++ != ':' || !isdigit((unsigned char)*s))
        return false;
    while (isdigit((unsigned char)*s))
        s++;
    // Tested left to right, so a string that ends after its digits fails on s[0] and the bytes
    // behind the NUL are not read.
    return (toupper((unsigned char)s[0]) == 'A' || toupper((unsigned char)s[0]) == 'P') &&
           toupper((unsigned char)s[1]) == 'M' && s[2] == '\0';
}

static inline bool ftpIsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Stops at the NUL as well, since that is not a blank. Callers test the returned pointer for an
// empty rest.
static const char *ftpSkipBlanks(const char *p)
{
    while (ftpIsBlank(*p))
        p++;
    return p;
}

// Finds the entry by its date, because the number of owner and group columns before it differs
// between servers. In "-rw-r--r-- 1 ann staff 420 Mar  7 12:05 a b.txt" the month is field 5, so
// field 4 is the size, 6 the day and 7 the time. The name is whatever follows the date in the raw
// line, which keeps its inner blanks.
static bool ftpParseUnix(const char *line, const std::vector<std::string> &f, unsigned int flags, ftpListEntry *e)
{
    const size_t n = f.size();
    // Starting at 3 keeps the size field apart from the type and the column after it. Writing the
    // bound as i + 2 < n avoids the unsigned wrap that n - 2 would give on a short line.
    for (size_t i = 3; i + 2 < n; i++) {
        const char *size = f[i - 1].c_str();
        const char *month = f[i].c_str();
        const char *day = f[i + 1].c_str();
        const char *year = f[i + 2].c_str();
        // The numeric neighbours are required too, so an owner or group called "jan" is not taken
        // for the month.
        if (!ftpIsMonthName(month) || !ftpAllOf(size, "") || !ftpAllOf(day, "") || !ftpAllOf(year, ":"))
            continue;
        char date[128];
        // Rebuilds the date as the server would have padded it, to find where it ends in the line.
        // Fields Mar, 7, 2019 give "Mar  7  2019" first, with the year right-aligned to the width
        // of a time such as "12:05". The second attempt gives "Mar  7 2019 " for servers that
        // left-align the year.
        snprintf(date, sizeof(date), "%s %2s %5s", month, day, year);
        const char *found = strstr(line, date);
        if (!found) {
            snprintf(date, sizeof(date), "%s %2s %-5s", month, day, year);
            found = strstr(line, date);
        }
        // Other spacing, such as tabs inside the date, means the end of the date cannot be
        // located, so the line is left to the other parsers.
        if (!found)
            return false;
        const size_t date_len = strlen(date);
        const char *p = found + date_len;
        // A left-aligned year already ends in the blank that separates it
        // from the name: skipping one more would eat the name's first letter.
        const bool separator_taken = date[date_len - 1] == ' ';
        if (*p == '\0' && !separator_taken)
            return false;
        // By default exactly one separator is dropped, so further blanks count as the start of the
        // name. With loose spacing they are taken for column padding, and a name that really
        // starts with a blank loses it.
        if (flags & FTP_FLAG_LOOSE_SPACING)
            p = ftpSkipBlanks(p);
        else if (!separator_taken)
            p++;
        if (*p == '\0')
            return false;
        e->type = f[0][0];
        // The field is known to be digits, so the result is not negative, and strtoll clamps a
        // number that is too large to the largest value.
        e->size = strtoll(size, nullptr, 10);
        e->has_date = true;
        e->date = date;
        e->name = p;
        // The first arrow splits the text: "a -> b -> c" becomes the name "a" with the link "b ->
        // c".
        const size_t arrow = e->name.find(" -> ");
        if (arrow != std::string::npos) {
            e->has_link = true;
            e->link = e->name.substr(arrow + 4);
            e->name.resize(arrow);
        }
        return !e->name.empty();
    }
    return false;
}

// Expects date, time, "<DIR>" or a size, then the name. Date and time are checked strictly, the
// third field is not: what is not "<dir>" is read as a size.
static bool ftpParseDos(const char *line, const std::vector<std::string> &f, ftpListEntry *e)
{
    if (f.size() < 4 || !ftpIsDosDate(f[0].c_str()) || !ftpIsDosTime(f[1].c_str()))
        return false;
    const std::string &f2 = f[2];
    e->has_date = true;
    e->date = f[0] + " " + f[1];
    if (strcasecmp(f2.c_str(), "<dir>") == 0) {
        e->type = 'd';
        // Searches for the field as the server spelled it, then takes the rest of the line after
        // the padding, so "<DIR>          My Files" gives "My Files" where f[3] would give "My".
        const char *p = strstr(line, f2.c_str());
        p = p ? ftpSkipBlanks(p + f2.size()) : nullptr;
        e->name = (p && *p) ? p : f[3];
    } else {
        e->type = '-';
        e->size = strtoll(f2.c_str(), nullptr, 10);
        // Size and first word are searched together to find the start of the name. For " 1234 My
        // File.txt" the match begins at the blank, and 2 + 4 characters later the name starts. If
        // more than one blank separates them there is no match, and the name is just the first
        // word.
        const std::string pat = " " + f2 + " " + f[3];
        const char *p = strstr(line, pat.c_str());
        e->name = p ? p + 2 + f2.size() : f[3];
    }
    return !e->name.empty();
}

// "+" facts separated by ','; the fact after a tab is the name.
static bool ftpParseEplf(const char *line, ftpListEntry *e)
{
    // Skips the '+' that the caller has checked. In "+r,s280,\tnotes" the facts set the type and
    // the size, and the tab at the start of the third piece ends the loop with the name "notes".
    // Commas after the tab belong to the name.
    const char *p = line + 1;
    bool have_name = false;
    while (*p) {
        if (*p == '\t') {
            e->name = p + 1;
            have_name = true;
            break;
        }
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        const std::string fact(p, len);
        // An empty fact, as between two commas, reads as NUL here and falls to the default. Facts
        // with other letters are skipped.
        switch (fact[0]) {
        case 's':
            e->size = strtoll(fact.c_str() + 1, nullptr, 10);
            break;
        case 'm': {
            if (!ftpAllOf(fact.c_str() + 1, ""))
                break;
            char *stop;
            // strtoll reports overflow through errno alone and leaves an old value in place on
            // success, so it has to be cleared first.
            errno = 0;
            const long long secs = strtoll(fact.c_str() + 1, &stop, 10);
            const time_t t = (time_t)secs;
            char buf[64];
            // A time the C library cannot show leaves the date unknown.
            if (errno == 0 && ctime_r(&t, buf)) {
                // ctime_r ends its text with a newline, which would break the listing line in two.
                buf[strcspn(buf, "\n")] = '\0';
                e->has_date = true;
                e->date = buf;
            }
            break;
        }
        case '/':
            e->type = 'd';
            break;
        case 'r':
            e->type = '-';
            break;
        default:
            break;
        }
        if (!end)
            break;
        p = end + 1;
    }
    if (e->type == 0)
        e->type = '-';
    if (!have_name || e->name.empty()) {
        e->has_date = false;
        e->date.clear();
        return false;
    }
    return true;
}

// Tries the formats from the most to the least common shape of fields, and the first that fits
// wins. The result is reset between attempts because a parser may have filled some members before
// it gave up; on false, out holds the defaults.
bool ftpParseListLine(const char *line, unsigned int flags, ftpListEntry *out)
{
    *out = ftpListEntry();
    if (*line == '\0')
        return false;
    // A bare name says nothing about its kind, so the whole line, blanks included, becomes the
    // name and the type stays 0.
    if (flags & FTP_FLAG_NLST_TRIED) {
        out->type = 0;
        out->name = line;
        return true;
    }
    std::vector<std::string> f;
    for (const char *p = ftpSkipBlanks(line); *p && f.size() < FTP_LIST_MAX_FIELDS; p = ftpSkipBlanks(p)) {
        const char *end = p;
        while (*end && !ftpIsBlank(*end))
            end++;
        f.emplace_back(p, (size_t)(end - p));
        p = end;
    }
    if (ftpParseUnix(line, f, flags, out))
        return true;
    *out = ftpListEntry();
    if (ftpParseDos(line, f, out))
        return true;
    *out = ftpListEntry();
    if (line[0] == '+' && ftpParseEplf(line, out))
        return true;
    *out = ftpListEntry();
    return false;
}

// Dots go on odd columns and blanks on even ones, counted from the start of the name, so the dots
// of neighbouring lines stand under each other. Length 3 in width 8 gives ". . .". A name longer
// than the width gets a line break and width + 3 blanks, which puts what follows on a line of its
// own.
std::string ftpListFill(size_t length, int width)
{
    if (length > (size_t)width) {
        std::string wrap((size_t)width + 4, ' ');
        wrap[0] = '\n';
        return wrap;
    }
    std::string fill;
    for (size_t col = length; col < (size_t)width; col++)
        fill += (col & 1) ? '.' : ' ';
    return fill;
}

// The icon element; the ALT text padded to six characters.
static std::string ftpIconHtml(const char *url, const char *alt)
{
    std::string s = "<IMG border=\"0\" SRC=\"";
    s += htmlQuote(url);
    s += "\" ALT=\"";
    s += alt;
    for (size_t n = strlen(alt); n < 6; n++)
        s += ' ';
    s += "\">";
    return s;
}

// The icons the listing asks for by name ("internal-dir"...).
static const char *ftpInternalIconUrl(const char *icon)
{
    const char *url;
    int view, download;
    mimeListingLookup(icon, &url, &view, &download);
    return url;
}

// Builds a second link to the same entry that forces a transfer type. The caller passes href
// already escaped and quoted, so it is not quoted again here.
static std::string ftpOptionLink(const std::string &prefix, const std::string &href, const char *type, const char *icon,
                                 const char *alt)
{
    std::string s = " <A HREF=\"" + prefix + href + ";type=" + type + "\"><IMG border=\"0\" SRC=\"";
    s += htmlQuote(ftpInternalIconUrl(icon));
    s += "\" ALT=\"";
    s += alt;
    s += "\"></A>";
    return s;
}

// "/a/b/" of "ftp://host/a/b/c/": the title's path cut back to its parent.
static std::string ftpTitleParentPath(const std::string &title)
{
    // Without a scheme the search starts at 0; otherwise it starts behind "://", so that the
    // slashes of the scheme are not taken for the path.
    const size_t host = title.find("://");
    const size_t slash = title.find('/', host == std::string::npos ? 0 : host + 3);
    if (slash == std::string::npos)
        return "/";
    std::string path = title.substr(slash);
    // The last slash goes first, or the cut below would stop at it and return the same directory.
    // "/" alone is left as it is, so the parent of the root is the root.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t prev = path.rfind('/');
    path.resize(prev + 1);
    return path;
}

// The target depends on how the browser resolves relative links. From "/a/b/" the parent is "../",
// but from "/a/b" the last piece is already dropped, so "./" gives the same "/a/". At the root, or
// after a ".." step, other targets are used, with an extra link to the root directory or back.
static std::string ftpDirUpLine(FtpStateData *state)
{
    const bool no_slash = state->flags & FTP_FLAG_PATH_NO_SLASH;
    const std::string icon = ftpIconHtml(ftpInternalIconUrl("internal-dirup"), "[DIRUP]");
    const char *href;
    const char *text = "Parent Directory";
    std::string extra;
    if (!(state->flags & FTP_FLAG_DOTDOT_CWD)) {
        if (!(state->flags & FTP_FLAG_AT_ROOT)) {
            href = no_slash ? "./" : "../";
        } else {
            href = "%2e%2e/";
            extra.append("(<A HREF=\"%2f/\">Root Directory</A>)");
        }
    } else if (!(state->flags & FTP_FLAG_AT_ROOT)) {
        href = "%2e%2e/";
        const std::string back = no_slash ? std::string("./") : ftpTitleParentPath(state->title_url);
        extra.append("(<A HREF=\"").append(htmlQuote(back.c_str())).append("\">Back</A>)");
    } else {
        href = "/";
        text = "Home Directory";
    }
    std::string line = "<A HREF=\"";
    line += href;
    line += "\">";
    line += icon;
    line += "</A> <A HREF=\"";
    line += href;
    line += "\">";
    line += text;
    line += "</A> ";
    line += extra;
    line += "\n";
    return line;
}

// Whether a browser would read href as an absolute URL: letters, digits,
// '+', '-' and '.' from a leading letter up to a ':'.
static bool ftpHrefHasScheme(const std::string &href)
{
    // A scheme needs a leading letter, so "1a:b" is a relative path. So is "a/b:c", because the
    // loop meets the slash before the colon.
    if (href.empty() || !isalpha((unsigned char)href[0]))
        return false;
    for (char c : href) {
        if (c == ':')
            return true;
        if (!isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

// Sizes up to 10240 stay exact; larger ones are divided until they fit or the unit is G. 10240
// prints as " 10240 " with a blank unit, and 10241 becomes 10 + 1, shown as "11K". The text is
// padded to eight characters, the width of the size column.
static std::string ftpSizeText(int64_t size)
{
    static const char units[] = " KMG";
    int unit = 0;
    while (size > 10240 && unit < 3) {
        // Rounded up without adding first: a server may list any size,
        // the largest number included.
        size = size / 1024 + (size % 1024 != 0);
        unit++;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), " %6lld%c", (long long)size, units[unit]);
    return buf;
}

// Besides returning the HTML it may set FTP_FLAG_UNKNOWN_FORMAT in the state, which ftpListingTail
// reads later. Lines that cannot be parsed are still shown, quoted, so nothing the server said is
// lost to the reader.
std::string ftpListLineHtml(const char *line, FtpStateData *state)
{
    if (strlen(line) > FTP_LIST_MAX_PARSED)
        return std::string(htmlQuote(line)) + "\n";
    if (strcmp(line, "<internal-dirup>") == 0)
        return ftpDirUpLine(state);
    std::string prefix;
    // When the URL lacks its final slash, a browser resolves relative links against the parent
    // directory. The directory's own path is therefore put before each link: "pub/notes" instead
    // of "notes".
    if (state->flags & FTP_FLAG_PATH_NO_SLASH)
        prefix = std::string(rfc1738EncodeReserved(state->cwd_path ? state->cwd_path : "")) + "/";
    ftpListEntry e;
    if (!ftpParseListLine(line, state->flags, &e)) {
        // Blank lines do not count as an unknown format, or one of them would bring up the link to
        // the plain listing.
        if (*ftpSkipBlanks(line))
            state->flags |= FTP_FLAG_UNKNOWN_FORMAT;
        return std::string(htmlQuote(line)) + "\n";
    }
    // The page already has its parent-directory line, written by ftpListingHead.
    if (e.name == "." || e.name == "..")
        return "";
    const int width = Config.ftp_list_width;
    e.showname = e.name;
    // A name of width characters or more is cut to width, with '>' as its last character to mark
    // the cut. The links are built from e.name and keep the full name.
    if (e.showname.size() > (size_t)(width - 1)) {
        e.showname.resize((size_t)width);
        e.showname.back() = '>';
    }
    // URL escaping comes first and HTML quoting second, because the browser undoes them in the
    // opposite order.
    std::string href = htmlQuote(rfc1738EncodeReserved(e.name.c_str()));
    std::string icon, size, dirlink, view, download, linksuffix;
    const char *name_icon = "";
    int want_view = 0, want_download = 0;
    // Links are looked up too: their icon is fixed below, but the view and download choices still
    // depend on the name.
    if (e.type != 'd')
        mimeListingLookup(e.name.c_str(), &name_icon, &want_view, &want_download);
    switch (e.type) {
    case 'd':
        icon = ftpIconHtml(ftpInternalIconUrl("internal-dir"), "[DIR]");
        href += "/";
        break;
    case 'l':
        icon = ftpIconHtml(ftpInternalIconUrl("internal-link"), "[LINK]");
        if (e.has_link) {
            std::string target = (e.link[0] == '/' ? std::string() : prefix) + rfc1738Encode(e.link.c_str());
            // The server chose the target: it stays a path on this server,
            // never "javascript:" or a URL of another scheme.
            if (ftpHrefHasScheme(target))
                target.insert(0, "./");
            linksuffix = std::string(" -> <A HREF=\"") + htmlQuote(target.c_str()) + "\">";
            linksuffix += htmlQuote(e.link.c_str());
            linksuffix += "</A>";
        }
        break;
    case 0:
        icon = ftpIconHtml(name_icon, "[UNKNOWN]");
        // The entry may be a file or a directory, so beside the plain link it gets one that opens
        // it as a directory.
        dirlink = " <A HREF=\"" + prefix + href + "/;type=d\"><IMG border=\"0\" SRC=\"" +
                  htmlQuote(ftpInternalIconUrl("internal-dir")) + "\" ALT=\"[DIR]\"></A>";
        break;
    default:
        icon = ftpIconHtml(name_icon, "[FILE]");
        size = ftpSizeText(e.size);
        break;
    }
    if (e.type != 'd') {
        if (want_view)
            view = ftpOptionLink(prefix, href, "a", "internal-view", "[VIEW]");
        if (want_download)
            download = ftpOptionLink(prefix, href, "i", "internal-download", "[DOWNLOAD]");
    }
    // The fill is computed from the unquoted name, because "&amp;" takes five characters in the
    // HTML but one column on the screen.
    std::string html = "<A HREF=\"" + prefix + href + "\">" + icon + "</A> <A HREF=\"" + prefix + href + "\">" +
                       htmlQuote(e.showname.c_str()) + "</A>" + ftpListFill(e.showname.size(), width) + " ";
    if (e.type != 0) {
        html += htmlQuote(e.has_date ? e.date.c_str() : "");
        char sz[64];
        // Entries without a size, such as directories, get eight blanks here, so what follows the
        // column stays aligned.
        snprintf(sz, sizeof(sz), "%8s", size.c_str());
        html += sz;
    }
    html += dirlink + view + download + linksuffix + "\n";
    return html;
}

// Takes bytes that are not NUL-terminated and makes the C string the parsers need.
static void ftpListAppendLine(FtpStateData *state, const char *p, size_t len)
{
    std::string line(p, len < FTP_LIST_LINE_COPY ? len : FTP_LIST_LINE_COPY);
    // Cuts the copy at an embedded NUL, so that the string's length and its C view agree.
    line.resize(strlen(line.c_str()));
    if (strncmp(line.c_str(), "total", 5) == 0)
        return;
    const std::string html = ftpListLineHtml(line.c_str(), state);
    if (!html.empty())
        storeAppend(state->entry, html.data(), (int)html.size());
}

// Run after each read of the data connection, it may find a line cut in the middle. With
// "a\r\nb\r\nc" in the buffer, usable is 6: "a" and "b" are appended, and "c" moves to the front
// with offset 1 to wait for its rest.
void ftpParseListing(FtpStateData *state)
{
    FtpBuffer &in = state->data.in;
    const char *buf = in.buf;
    size_t len = in.offset;
    if (len == 0)
        return;
    size_t usable = len;
    while (usable > 0 && buf[usable - 1] != '\r' && buf[usable - 1] != '\n')
        usable--;
    if (usable == 0) {
        // A full buffer without a line end is one line, never the end.
        if (len < in.size) {
            debug(9, 3, "ftpParseListing: didn't find end for %s\n", storeEntryLogUrl(state->entry));
            return;
        }
        // Taking the full buffer as a line empties it; otherwise there would be no room to read
        // more and the listing would stall.
        usable = len;
    }
    debug(9, 3, "ftpParseListing: usable = %d\n", (int)usable);
    debug(9, 3, "ftpParseListing: %d bytes to play with\n", (int)len);
    storeDelaySending(state->entry);
    size_t pos = 0;
    while (pos < usable) {
        // Runs of CR and LF are skipped together, so empty lines vanish and a "\n" that arrives in
        // the read after its "\r" does no harm.
        while (pos < usable && (buf[pos] == '\r' || buf[pos] == '\n'))
            pos++;
        size_t end = pos;
        while (end < usable && buf[end] != '\r' && buf[end] != '\n')
            end++;
        if (end > pos)
            ftpListAppendLine(state, buf + pos, end - pos);
        pos = end;
    }
    // Source and target may overlap when the rest is longer than the part consumed, hence memmove.
    memmove(in.buf, in.buf + usable, len - usable);
    in.offset = len - usable;
}

// Treats the whole buffer as one line, so ftpParseListing must have taken the complete lines out
// first. It has to run before ftpListingTail, which closes the list and decides on its links.
void ftpListingFlushRest(FtpStateData *state)
{
    FtpBuffer &in = state->data.in;
    if (in.offset == 0)
        return;
    ftpListAppendLine(state, in.buf, in.offset);
    in.offset = 0;
}

// Decoding works in place and shortens the text, so "a%20b" leaves stale characters at the end of
// the copy until it is resized.
static std::string ftpUnescaped(const std::string &s)
{
    std::string copy = s;
    rfc1738Decode(copy.data());
    copy.resize(strlen(copy.c_str()));
    return copy;
}

// The title URL as a chain of links, one per path piece.
static std::string ftpTitleChain(const std::string &title)
{
    std::string out;
    if (title.size() < 6) {
        debug(9, 0, "Failed to parse URL: %s\n", storeUrlForLog(title.c_str()));
        return std::string("ERROR: Failed to parse URL: ") + htmlQuote(title.c_str()) + "\n";
    }
    const size_t start = 6; // after "ftp://"
    size_t host_end = title.find('/', start);
    if (host_end == std::string::npos)
        host_end = title.size();
    size_t p = start;
    while (p < title.size()) {
        const size_t slash = title.find('/', p);
        const size_t end = slash == std::string::npos ? title.size() : slash;
        // An empty piece, from a doubled slash, is shown as a slash without a link and stays in
        // the hrefs that follow.
        if (end == p) {
            out += "/";
            p++;
            continue;
        }
        const std::string href = title.substr(host_end, end > host_end ? end - host_end : 0) + "/";
        const std::string text = ftpUnescaped(title.substr(p == start ? 0 : p, end - (p == start ? 0 : p)));
        out += "<A HREF=\"";
        out += htmlQuote(href.c_str());
        out += "\">";
        out += htmlQuote(text.c_str());
        out += "</A>/";
        p = end + 1;
    }
    return out;
}

// Must come before the listing lines, since it opens the PRE block whose fixed columns they rely
// on; ftpListingTail closes it.
void ftpListingHead(FtpStateData *state)
{
    StoreEntry *e = state->entry;
    storeAppendFormat(e, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                         "\"http://www.w3.org/TR/html4/loose.dtd\">\n");
    storeAppendFormat(e, "<!-- HTML listing generated by Quarn %s -->\n", version_string);
    storeAppendFormat(e, "<!-- %s -->\n", rfc1123Format(curtime));
    storeAppendFormat(e, "<HTML><HEAD><TITLE>\n");
    storeAppendFormat(e, "FTP Directory: %s\n", htmlQuote(ftpUnescaped(state->title_url).c_str()));
    storeAppendFormat(e, "</TITLE>\n");
    storeAppendFormat(
        e, "<STYLE type=\"text/css\"><!--BODY{background-color:#ffffff;font-family:verdana,sans-serif}--></STYLE>\n");
    if (state->flags & FTP_FLAG_EMIT_BASE)
        storeAppendFormat(e, "<BASE HREF=\"%s\">\n", htmlQuote(state->base_url.c_str()));
    storeAppendFormat(e, "</HEAD><BODY>\n");
    if (state->banner_lines) {
        storeAppendFormat(e, "<PRE>\n");
        for (const wordlist *w = state->banner_lines; w; w = w->next)
            storeAppendFormat(e, "%s\n", htmlQuote(w->key));
        storeAppendFormat(e, "</PRE>\n");
        storeAppendFormat(e, "<HR noshade size=\"1px\">\n");
        wordlistFreeAll(&state->banner_lines);
    }
    storeAppendFormat(e, "<H2>\n");
    const std::string chain = ftpTitleChain(state->title_url);
    // The chain is already quoted HTML. It goes in as an argument because its "%" escapes would be
    // read as conversions if it were the format.
    storeAppendFormat(e, "FTP Directory: %s", chain.c_str());
    storeAppendFormat(e, "</H2>\n");
    storeAppendFormat(e, "<PRE>\n");
    const std::string up = ftpListLineHtml("<internal-dirup>", state);
    storeAppend(e, up.data(), (int)up.size());
    state->flags |= FTP_FLAG_LISTING_STARTED;
}

// Run after the last line, when FTP_FLAG_UNKNOWN_FORMAT is settled. The page then offers the other
// view of the same directory: plain names if some line was not understood, or the extended listing
// if ";type=d" was asked for.
void ftpListingTail(FtpStateData *state)
{
    StoreEntry *e = state->entry;
    const bool no_slash = state->flags & FTP_FLAG_PATH_NO_SLASH;
    storeAppendFormat(e, "</PRE>\n");
    if ((state->flags & FTP_FLAG_UNKNOWN_FORMAT) && !(state->flags & FTP_FLAG_NLST_TRIED)) {
        // "." is the directory itself when the URL ends in a slash. Without the slash it would
        // mean the parent, so the directory is named: "pub/;type=d".
        const char *dir = no_slash && state->saved_filepath ? rfc1738EncodeReserved(state->saved_filepath) : ".";
        storeAppendFormat(e, "<A HREF=\"%s/;type=d\">[As plain directory]</A>\n", htmlQuote(dir));
    } else if (state->xfer_type == 'D') {
        const char *dir = no_slash && state->filepath ? rfc1738EncodeReserved(state->filepath) : ".";
        storeAppendFormat(e, "<A HREF=\"%s/\">[As extended directory]</A>\n", htmlQuote(dir));
    }
    storeAppendFormat(e, "<HR noshade size=\"1px\">\n");
    storeAppendFormat(e, "<ADDRESS>\n");
    storeAppendFormat(e, "Generated %s by %s (%s)\n", rfc1123Format(curtime), htmlQuote(getMyHostname()),
                      full_appname_string);
    storeAppendFormat(e, "</ADDRESS></BODY></HTML>\n");
}
