// HTTP dates (RFC 1123, RFC 850 and asctime forms), the access-log time
// stamp and the FTP modification time. Times are 64-bit seconds since 1970.
// Formatters return static buffers valid until the next call of the same
// function.
#ifndef QUARN_LIB_RFC1123_H
#define QUARN_LIB_RFC1123_H

#include <ctime>

static_assert(sizeof(time_t) >= 8, "times are 64-bit");

// Seconds since 1970 of an HTTP date in any of the three forms, read as
// UTC; -1 for NULL or text that is not a valid date.
time_t rfc1123Parse(const char *text);

// "Sun, 06 Nov 1994 08:49:37 GMT" (English names whatever the locale).
const char *rfc1123Format(time_t t);

// Local time "06/Nov/1994:08:49:37 -0500" for the access log.
const char *httpdLogTimeFormat(time_t t);

// Splits a date into its fields and builds a broken-down UTC time from
// them; NULL when a field is missing or out of range. The result is a
// static struct valid until the next call.
struct tm *dateSplitFields(const char *text);
struct tm *dateBuildTm(const char *day, const char *month, const char *year, const char *timestr);
// Whether the broken-down fields are in range (years 1970 to 9999).
bool dateTmValid(const struct tm *tm);
// Two-digit number at text, or the second character's digit (" 9" is 9);
// -1 for empty text.
int dateTwoDigits(const char *text);
// 0..11 for the first three letters of an English month name, else -1.
int dateMonthIndex(const char *text);

// "YYYYMMDDhhmmss" (after leading blanks and tabs) as local standard time;
// 0 when the text is shorter than 14 characters.
time_t iso3307Parse(const char *text);

#endif
