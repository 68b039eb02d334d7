// Status lines: setup, parsing, packing and the standard reason phrases.
#include "HttpStatusLine.h"

#include "Packer.h"
#include "debug.h"
#include "util.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

void httpSetVersion(http_version_t *v, int major, int minor)
{
    v->major = major;
    v->minor = minor;
}

void httpStatusLineSetup(HttpStatusLine *sline)
{
    httpStatusLineAssign(sline, 0, 0, HTTP_STATUS_NONE, nullptr);
}

void httpStatusLineClear(HttpStatusLine *sline)
{
    httpStatusLineAssign(sline, 0, 0, HTTP_INTERNAL_SERVER_ERROR, nullptr);
}

void httpStatusLineAssign(HttpStatusLine *sline, int major, int minor, http_status status, const char *reason)
{
    httpSetVersion(&sline->version, major, minor);
    sline->status = status;
    sline->reason = reason;
    sline->parsed_status = HTTP_STATUS_NONE;
    sline->parsed_reason[0] = '\0';
}

// Keeps the phrase in [p, end) when it is fit to be sent on: bounded, and
// without a byte that could end or cut the line (CR, LF, NUL or any other
// control but a tab).
static void httpStatusLineKeepReason(HttpStatusLine *sline, const char *p, const char *end)
{
    sline->parsed_reason[0] = '\0';
    if (p < end && *p == ' ')
        ++p;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    if (end - p > HTTP_STATUS_REASON_MAX)
        return;
    for (const char *c = p; c < end; ++c) {
        const unsigned char b = (unsigned char)*c;
        if ((b < 0x20 && b != '\t') || b == 0x7f)
            return;
    }
    memcpy(sline->parsed_reason, p, (size_t)(end - p));
    sline->parsed_reason[end - p] = '\0';
    sline->parsed_status = sline->status;
}

void httpStatusLinePack(const HttpStatusLine *sline, Packer *p)
{
    debug(57, 9, "packing sline %p using %p:\n", (const void *)sline, (const void *)p);
    debug(57, 9, "HTTP/%d.%d %3d %s\r\n", sline->version.major, sline->version.minor, sline->status,
          httpStatusLineReasonText(sline));
    // Every reply a client gets passes here: the line is put together by
    // hand, as "HTTP/%d.%d %3d %s\r\n" would print it.
    char text[64];
    TextBuilder line(text, sizeof(text));
    line.add("HTTP/");
    line.addNumber(sline->version.major);
    line.add('.');
    line.addNumber(sline->version.minor);
    line.add(' ');
    line.addNumber(sline->status, 3);
    line.add(' ');
    packerAppendBytes(p, text, (int)line.len);
    const char *reason = httpStatusLineReasonText(sline);
    packerAppendBytes(p, reason, (int)strlen(reason));
    packerAppendBytes(p, "\r\n", 2);
}

// A bounded decimal read: digits only, saturating; false when none.
static int httpStatusReadNumber(const char **pp, const char *end, int *value)
{
    const char *p = *pp;
    long v = 0;
    int n = 0;
    while (p < end && isdigit((unsigned char)*p)) {
        if (v < INT_MAX / 10)
            v = v * 10 + (*p - '0');
        else
            v = INT_MAX;
        ++p;
        ++n;
    }
    *pp = p;
    *value = (int)v;
    return n > 0;
}

int httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end)
{
    sline->status = HTTP_INVALID_HEADER;
    sline->parsed_status = HTTP_STATUS_NONE;
    sline->parsed_reason[0] = '\0';
    if (end - start < 6 || strncasecmp(start, "HTTP/", 5) != 0 || !isdigit((unsigned char)start[5]))
        return 0;
    const char *p = start + 5;
    int major = 0, minor = 0;
    int ok = httpStatusReadNumber(&p, end, &major);
    if (ok && p < end && *p == '.') {
        ++p;
        ok = httpStatusReadNumber(&p, end, &minor);
    } else {
        ok = 0;
    }
    if (!ok)
        debug(57, 7, "httpStatusLineParse: Invalid HTTP identifier.\n");
    httpSetVersion(&sline->version, major, minor);
    const char *blank = (const char *)memchr(start + 5, ' ', end - (start + 5));
    if (!blank)
        return 0;
    // atoi of the text after the blank: optional blanks and sign, digits.
    p = blank + 1;
    while (p < end && isspace((unsigned char)*p) && *p != '\n')
        ++p;
    int status = 0;
    if (!httpStatusReadNumber(&p, end, &status))
        status = 0;
    // A code outside the range HTTP defines cannot be framed or cached
    // safely; such a reply is invalid.
    if (status < 100 || status > 599) {
        sline->status = HTTP_INVALID_HEADER;
        return 0;
    }
    sline->status = status;
    httpStatusLineKeepReason(sline, p, end);
    return 1;
}

static const char *httpStatusTablePhrase(http_status status);

const char *httpStatusLineReasonText(const HttpStatusLine *sline)
{
    if (sline->reason)
        return sline->reason;
    if (const char *phrase = httpStatusTablePhrase(sline->status))
        return phrase;
    // The server's own words for a code we do not know say more than ours.
    if (sline->parsed_reason[0] && sline->parsed_status == sline->status)
        return sline->parsed_reason;
    return httpStatusReasonPhrase(sline->status);
}

const char *httpStatusReasonPhrase(http_status status)
{
    if (const char *phrase = httpStatusTablePhrase(status))
        return phrase;
    debug(57, 3, "Unknown HTTP status code: %d\n", status);
    return "Unknown";
}

// The standard phrase of a code, NULL for a code outside the table.
static const char *httpStatusTablePhrase(http_status status)
{
    switch (status) {
    case 0:
        return "Init";
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Moved Temporarily";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Time-out";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Large";
    case 416:
        return "Requested Range Not Satisfiable";
    case 415:
        return "Unsupported Media Type";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Time-out";
    case 505:
        return "HTTP Version not supported";
    default:
        return nullptr;
    }
}
