// HTTP date parsing and formatting, log time stamps and FTP times (see
// rfc1123.h). Month and weekday names are tables of our own so that the
// process locale can never change what goes on the wire.
#include "rfc1123.h"

#include "util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static const char *const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Latest year accepted: four-digit years only; anything current parses.
enum { DATE_MAX_TM_YEAR = 9999 - 1900 };

int dateTwoDigits(const char *s)
{
    if (isdigit((unsigned char)s[0]))
        return 10 * (s[0] - '0') + (s[1] - '0');
    // The second character is read only when there is one.
    if (s[0] == '\0')
        return -1;
    return s[1] - '0';
}

int dateMonthIndex(const char *s)
{
    for (int i = 0; i < 12; ++i)
        if (strncasecmp(s, monthNames[i], 3) == 0)
            return i;
    return -1;
}

bool dateTmValid(const struct tm *tm)
{
    if (tm->tm_sec < 0 || tm->tm_sec > 59)
        return false;
    if (tm->tm_min < 0 || tm->tm_min > 59)
        return false;
    if (tm->tm_hour < 0 || tm->tm_hour > 23)
        return false;
    if (tm->tm_mday < 1 || tm->tm_mday > 31)
        return false;
    if (tm->tm_mon < 0 || tm->tm_mon > 11)
        return false;
    if (tm->tm_year < 70 || tm->tm_year > DATE_MAX_TM_YEAR)
        return false;
    return true;
}

static bool allDigits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!isdigit((unsigned char)s[i]))
            return false;
    return true;
}

struct tm *dateBuildTm(const char *day, const char *month, const char *year, const char *timestr)
{
    static struct tm tm;
    if (!day || !month || !year || !timestr)
        return nullptr;
    memset(&tm, 0, sizeof(tm));
    tm.tm_mday = atoi(day);
    tm.tm_mon = dateMonthIndex(month);
    if (strlen(year) == 4 && allDigits(year, 4)) {
        tm.tm_year = atoi(year) - 1900;
    } else {
        long y = strtol(year, nullptr, 10);
        if (y < 70)
            y += 100; // two-digit years 00..69 are 2000..2069
        else if (y > 19000)
            y -= 19000; // "19100"-style years from broken clients
        // What is left counts from 1900. A number of four digits or more
        // here is a year written with something around it ("1994x",
        // "01994"): read from 1900 it would be a date centuries ahead.
        if (y > 999)
            return nullptr;
        tm.tm_year = (int)y;
    }
    tm.tm_hour = dateTwoDigits(timestr);
    const char *t = strchr(timestr, ':');
    if (!t)
        return nullptr;
    ++t;
    tm.tm_min = dateTwoDigits(t);
    t = strchr(t, ':');
    if (t)
        tm.tm_sec = dateTwoDigits(t + 1);
    if (!dateTmValid(&tm))
        return nullptr;
    return &tm;
}

struct tm *dateSplitFields(const char *str)
{
    char *day = nullptr, *month = nullptr, *year = nullptr, *timestr = nullptr;
    char *wday = nullptr, *zone = nullptr;
    char *buf = xstrdup(str);
    struct tm *result = nullptr;
    char *save = nullptr;
    for (char *t = strtok_r(buf, ", ", &save); t; t = strtok_r(nullptr, ", ", &save)) {
        if (isdigit((unsigned char)*t)) {
            if (!day) {
                day = t;
                t = strchr(t, '-');
                if (t) {
                    *t++ = '\0';
                    month = t;
                    t = strchr(t, '-');
                    if (!t)
                        goto done; // "06-Nov": a day-month without its year
                    *t++ = '\0';
                    year = t;
                }
            } else if (strchr(t, ':')) {
                timestr = t;
            } else if (!year) {
                year = t;
            }
        } else if (!wday) {
            wday = t;
        } else if (!month) {
            month = t;
        } else if (!zone) {
            zone = t;
        }
    }
    result = dateBuildTm(day, month, year, timestr);
done:
    xrelease(buf);
    return result;
}

static time_t rfc1123ParseFields(const char *str)
{
    struct tm *tm = dateSplitFields(str);
    if (!tm)
        return -1;
    // The fields are UTC: convert them as such, independent of the local
    // zone and its daylight-saving rules.
    struct tm copy = *tm;
    return timegm(&copy);
}

time_t rfc1123Parse(const char *str)
{
    if (!str)
        return -1;
    // Every reply brings the same few dates (its server's Date changes once
    // a second, Last-Modified and Expires seldom): the last ones parsed are
    // kept with their values.
    struct Parsed {
        char text[40];
        time_t value;
    };
    enum { SLOTS = 4 };
    thread_local Parsed parsed[SLOTS] = {};
    thread_local int next_slot = 0;
    const size_t len = strnlen(str, sizeof(parsed[0].text));
    if (len == sizeof(parsed[0].text))
        return rfc1123ParseFields(str);
    for (const Parsed &p : parsed)
        if (p.text[0] && memcmp(p.text, str, len + 1) == 0)
            return p.value;
    Parsed &slot = parsed[next_slot];
    next_slot = (next_slot + 1) % SLOTS;
    slot.value = rfc1123ParseFields(str);
    memcpy(slot.text, str, len + 1);
    return slot.value;
}

const char *rfc1123Format(time_t t)
{
    static char buf[128];
    struct tm gm;
    if (!gmtime_r(&t, &gm)) {
        buf[0] = '\0';
        return buf;
    }
    snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", dayNames[gm.tm_wday], gm.tm_mday,
             monthNames[gm.tm_mon], gm.tm_year + 1900, gm.tm_hour, gm.tm_min, gm.tm_sec);
    return buf;
}

const char *httpdLogTimeFormat(time_t t)
{
    static char buf[128];
    struct tm lt, gm;
    if (!localtime_r(&t, &lt) || !gmtime_r(&t, &gm)) {
        buf[0] = '\0';
        return buf;
    }
    int dayOffset = lt.tm_yday - gm.tm_yday;
    if (dayOffset > 1)
        dayOffset = -1; // local is 31 Dec, UTC already 1 Jan
    else if (dayOffset < -1)
        dayOffset = 1;
    int minutes = dayOffset * 1440 + (lt.tm_hour - gm.tm_hour) * 60 + (lt.tm_min - gm.tm_min);
    // The sign is printed on its own so that zones less than an hour west
    // of UTC still show "-".
    int absMinutes = minutes < 0 ? -minutes : minutes;
    snprintf(buf, sizeof(buf), "%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d", lt.tm_mday, monthNames[lt.tm_mon],
             lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, minutes < 0 ? '-' : '+', (absMinutes / 60) % 24,
             absMinutes % 60);
    return buf;
}

time_t iso3307Parse(const char *buf)
{
    while (*buf == ' ' || *buf == '\t')
        ++buf;
    if (strlen(buf) < 14)
        return 0;
    struct tm tms;
    memset(&tms, 0, sizeof(tms));
#define D(i) (buf[i] - '0')
    tms.tm_year = D(0) * 1000 + D(1) * 100 + D(2) * 10 + D(3) - 1900;
    tms.tm_mon = D(4) * 10 + D(5) - 1;
    tms.tm_mday = D(6) * 10 + D(7);
    tms.tm_hour = D(8) * 10 + D(9);
    tms.tm_min = D(10) * 10 + D(11);
    tms.tm_sec = D(12) * 10 + D(13);
#undef D
    tms.tm_isdst = 0;
    return mktime(&tms);
}
