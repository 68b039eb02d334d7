// Fuzz target: the HTTP date parser. Whatever it accepts is a valid instant
// that formats back, in each of the three date forms, to text that parses to
// the same second; the time-stamp formatters take any accepted instant.
#include "fuzz_check.h"
#include "rfc1123.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static const char *const Days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
static const char *const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static void checkForms(time_t t)
{
    struct tm tm;
    FUZZ_CHECK(gmtime_r(&t, &tm));
    char buf[128];
    // RFC 1123 as we write it.
    FUZZ_CHECK(rfc1123Parse(rfc1123Format(t)) == t);
    // RFC 850, with its two-digit year (which reads back only inside the
    // window that two digits can name).
    if (tm.tm_year >= 70 && tm.tm_year < 170) {
        snprintf(buf, sizeof(buf), "%s, %02d-%s-%02d %02d:%02d:%02d GMT", Days[tm.tm_wday], tm.tm_mday,
                 Months[tm.tm_mon], tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
        FUZZ_CHECK(rfc1123Parse(buf) == t);
    }
    // asctime.
    snprintf(buf, sizeof(buf), "%.3s %s %2d %02d:%02d:%02d %d", Days[tm.tm_wday], Months[tm.tm_mon], tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    FUZZ_CHECK(rfc1123Parse(buf) == t);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool utc = false;
    if (!utc) {
        // Time stamps in UTC: "+0000" has a known length.
        setenv("TZ", "UTC", 1);
        tzset();
        utc = true;
    }
    std::string text((const char *)data, size);
    text = text.c_str();
    time_t t = rfc1123Parse(text.c_str());
    if (t != -1) {
        FUZZ_CHECK(t >= 0);
        struct tm *tm = dateSplitFields(text.c_str());
        FUZZ_CHECK(tm && dateTmValid(tm));
        checkForms(t);
        const char *log = httpdLogTimeFormat(t);
        FUZZ_CHECK(strlen(log) == strlen("06/Nov/1994:08:49:37 +0000"));
    } else {
        // Rejected text never has fields that would build a valid time.
        FUZZ_CHECK(dateSplitFields(text.c_str()) == nullptr);
    }
    (void)iso3307Parse(text.c_str());
    (void)dateTwoDigits(text.c_str());
    (void)dateMonthIndex(text.c_str());
    return 0;
}
