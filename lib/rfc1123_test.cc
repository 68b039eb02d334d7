#include "rfc1123.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

static const struct {
    const char *text;
    time_t when; // -1: rejected
    // clang-format off
} parseCases[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Sun Nov  6 08:49:37 1994", 784111777},
    {"sun, 06 nov 1994 08:49:37 gmt", 784111777},   // names in any case
    {"Sun, 06 Nov 1994 08:49 GMT", 784111740},      // seconds optional
    {"Sun, 06 Nov 19094 08:49:37 GMT", 784111777},  // "19" + two digits
    {"Wed, 16 Dec 2026 05:30:00 GMT", 1797399000},  // this decade
    {"Wednesday, 16-Dec-26 05:30:00 GMT", 1797399000},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},  // beyond 32-bit time
    {"Sun, 06 Nov 1994 08:49:37 GMT; length=1234", 784111777},
    {"Sun, 06 Nov 1994", -1},                        // no time
    {"Sun, 06 Nov 08:49:37 GMT", -1},                // no year
    {"Sun, 06-Nov 08:49:37 GMT", -1},                // day-month without year
    {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
    {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
    {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
    {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
    {"Sun, 06 Nov 1994 08: GMT", -1},                // minutes missing
    {"Sun, 06 Nov 1994 08:49:", -1},                 // seconds missing at the very end
    {"Sun, 06 Nov 1969 08:49:37 GMT", -1},
    {"Sun, 06 Nov 1994x 08:49:37 GMT", -1},          // a year with text after it
    {"Sunday, 06-Nov-01994 08:49:37 GMT", -1},       // or with a zero before it
    {"", -1},
    {"garbage", -1},
};
// clang-format on

TEST(Rfc1123, ParseThreeFormsAndRejects)
{
    for (const auto &c : parseCases)
        EXPECT_EQ(rfc1123Parse(c.text), c.when) << c.text;
    EXPECT_EQ(rfc1123Parse(nullptr), -1);
}

// Recent dates are remembered with their values: repeats, in any order and
// with texts that share a prefix, give what a first parse gives.
TEST(Rfc1123, RepeatedParsesKeepTheirValues)
{
    const size_t n = sizeof(parseCases) / sizeof(parseCases[0]);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < n; ++i) {
            const auto &c = parseCases[round == 1 ? n - 1 - i : i];
            EXPECT_EQ(rfc1123Parse(c.text), c.when) << c.text;
            EXPECT_EQ(rfc1123Parse(c.text), c.when) << c.text;
            EXPECT_EQ(rfc1123Parse(parseCases[(i * 7) % n].text), parseCases[(i * 7) % n].when);
        }
    }
}

TEST(Rfc1123, ParseIsIndependentOfLocalZone)
{
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1); // with summer time
    tzset();
    EXPECT_EQ(rfc1123Parse("Sun, 06 Jul 2025 08:49:37 GMT"), 1751791777);
    EXPECT_EQ(rfc1123Parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    unsetenv("TZ");
    tzset();
}

TEST(Rfc1123, FormatRoundTrips)
{
    const time_t times[] = {0, 784111777, 1797399000, 4102444800};
    const char *texts[] = {"Thu, 01 Jan 1970 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 GMT",
                           "Wed, 16 Dec 2026 05:30:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT"};
    for (size_t i = 0; i < sizeof(times) / sizeof(times[0]); ++i) {
        EXPECT_STREQ(rfc1123Format(times[i]), texts[i]);
        EXPECT_EQ(rfc1123Parse(rfc1123Format(times[i])), times[i]);
    }
}

static const struct {
    const char *tz;
    const char *stamp;
    // clang-format off
} logCases[] = {
    {"UTC0", "06/Nov/1994:08:49:37 +0000"},
    {"XST3:30", "06/Nov/1994:05:19:37 -0330"},   // 3 h 30 west of UTC
    {"XST-5:30", "06/Nov/1994:14:19:37 +0530"},  // 5 h 30 east
    {"XST0:30", "06/Nov/1994:08:19:37 -0030"},   // less than an hour west keeps its sign
    {"XST-14", "06/Nov/1994:22:49:37 +1400"},
    {"XST11", "05/Nov/1994:21:49:37 -1100"},     // previous local day
};
// clang-format on

TEST(Rfc1123, LogTimeCarriesZoneOffset)
{
    for (const auto &c : logCases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_STREQ(httpdLogTimeFormat(784111777), c.stamp) << c.tz;
    }
    // Year wrap: local 31 Dec while UTC is already 1 Jan, and the reverse.
    setenv("TZ", "XST5", 1);
    tzset();
    EXPECT_STREQ(httpdLogTimeFormat(1767226200), "31/Dec/2025:19:10:00 -0500"); // 2026-01-01 00:10 UTC
    setenv("TZ", "XST-5", 1);
    tzset();
    EXPECT_STREQ(httpdLogTimeFormat(1767221400), "01/Jan/2026:03:50:00 +0500"); // 2025-12-31 22:50 UTC
    unsetenv("TZ");
    tzset();
}

TEST(Rfc1123, FieldHelpers)
{
    EXPECT_EQ(dateTwoDigits("08"), 8);
    EXPECT_EQ(dateTwoDigits(" 9"), 9);
    EXPECT_EQ(dateTwoDigits(""), -1);
    EXPECT_EQ(dateMonthIndex("jan"), 0);
    EXPECT_EQ(dateMonthIndex("DECEMBER"), 11);
    EXPECT_EQ(dateMonthIndex("Foo"), -1);
    struct tm *tm = dateBuildTm("6", "Nov", "94", "08:49:37");
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 94);
    EXPECT_EQ(tm->tm_mon, 10);
    tm = dateBuildTm("6", "Nov", "26", "08:49:37");
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tm_year, 126);
    EXPECT_EQ(dateBuildTm("6", "Nov", "1994", nullptr), nullptr);
}

TEST(Rfc1123, Iso3307IsLocalStandardTime)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(iso3307Parse("19941106084937"), 784111777);
    EXPECT_EQ(iso3307Parse(" \t20261216053000"), 1797399000);
    EXPECT_EQ(iso3307Parse("2026121605300"), 0); // 13 characters
    setenv("TZ", "XST3", 1);
    tzset();
    EXPECT_EQ(iso3307Parse("19941106084937"), 784111777 + 3 * 3600);
    unsetenv("TZ");
    tzset();
}
