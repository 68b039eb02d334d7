// The status line of a reply: version, status code and reason, with the
// standard reason phrases. The reason text is not owned (static or the
// caller's, living as long as the line). A parsed line also keeps the
// phrase the server sent, inside the record (so that copies of the record
// stay whole), for codes the standard table has no phrase for.
#ifndef QUARN_HTTPSTATUSLINE_H
#define QUARN_HTTPSTATUSLINE_H

struct Packer;

struct http_version_t {
    int major;
    int minor;
};

typedef int http_status;

enum {
    HTTP_STATUS_NONE = 0,
    HTTP_CONTINUE = 100,
    HTTP_SWITCHING_PROTOCOLS = 101,
    HTTP_OK = 200,
    HTTP_CREATED = 201,
    HTTP_ACCEPTED = 202,
    HTTP_NON_AUTHORITATIVE_INFORMATION = 203,
    HTTP_NO_CONTENT = 204,
    HTTP_RESET_CONTENT = 205,
    HTTP_PARTIAL_CONTENT = 206,
    HTTP_MULTIPLE_CHOICES = 300,
    HTTP_MOVED_PERMANENTLY = 301,
    HTTP_MOVED_TEMPORARILY = 302,
    HTTP_SEE_OTHER = 303,
    HTTP_NOT_MODIFIED = 304,
    HTTP_USE_PROXY = 305,
    HTTP_TEMPORARY_REDIRECT = 307,
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_PAYMENT_REQUIRED = 402,
    HTTP_FORBIDDEN = 403,
    HTTP_NOT_FOUND = 404,
    HTTP_METHOD_NOT_ALLOWED = 405,
    HTTP_NOT_ACCEPTABLE = 406,
    HTTP_PROXY_AUTHENTICATION_REQUIRED = 407,
    HTTP_REQUEST_TIMEOUT = 408,
    HTTP_CONFLICT = 409,
    HTTP_GONE = 410,
    HTTP_LENGTH_REQUIRED = 411,
    HTTP_PRECONDITION_FAILED = 412,
    HTTP_REQUEST_ENTITY_TOO_LARGE = 413,
    HTTP_REQUEST_URI_TOO_LARGE = 414,
    HTTP_UNSUPPORTED_MEDIA_TYPE = 415,
    HTTP_INTERNAL_SERVER_ERROR = 500,
    HTTP_NOT_IMPLEMENTED = 501,
    HTTP_BAD_GATEWAY = 502,
    HTTP_SERVICE_UNAVAILABLE = 503,
    HTTP_GATEWAY_TIMEOUT = 504,
    HTTP_HTTP_VERSION_NOT_SUPPORTED = 505,
    HTTP_INVALID_HEADER = 600,  // invalid status line or header
    HTTP_HEADER_TOO_LARGE = 601 // reply header too large
};

// Longest server phrase kept, its NUL not counted; a longer one is not kept.
#define HTTP_STATUS_REASON_MAX 63

struct HttpStatusLine {
    http_version_t version;
    const char *reason; // NULL: the standard phrase
    http_status status;
    // The parsed line's own phrase ("" when none was fit to keep) and the
    // code it came with: it stands only for that code, when the table has
    // no phrase for it.
    http_status parsed_status;
    char parsed_reason[HTTP_STATUS_REASON_MAX + 1];
};

void httpSetVersion(http_version_t *v, int major, int minor);

void httpStatusLineSetup(HttpStatusLine *sline);
void httpStatusLineClear(HttpStatusLine *sline);
void httpStatusLineAssign(HttpStatusLine *sline, int major, int minor, http_status status, const char *reason);
void httpStatusLinePack(const HttpStatusLine *sline, Packer *p);
// Parses the line in [start, end). True on success; status 600 otherwise.
// A code outside 100..599 is refused. The phrase is kept when it fits and
// holds no control byte but tabs.
int httpStatusLineParse(HttpStatusLine *sline, const char *start, const char *end);
// The line's own reason, else the standard phrase, else the phrase parsed
// with this code, else "Unknown".
const char *httpStatusLineReasonText(const HttpStatusLine *sline);
const char *httpStatusReasonPhrase(http_status status);

#endif
