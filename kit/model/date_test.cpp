/*
 * Holds the text form of Date to fixed strings and to itself: what iso8601() and iso8601Seconds()
 * write must match the tables, and parseIso8601() must bring the same instant back. The tables
 * pair a number of seconds or milliseconds with its text, so one row checks the writer and the
 * reader together. The later tests walk the edges at Date::maxMilliseconds, where each millisecond
 * has to survive the trip and one more has to be refused by the factory, the writers and the
 * reader alike.
 */
#include "kit/model/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

TEST(Date, WritesIsoTextWithMillisecondsInUtc) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Times before 1970 floor towards the past: -0.001 seconds is the last millisecond of 1969,
    // not a negative fraction of second 0.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1.5, "1970-01-01T00:00:01.500Z"},
        {1797403578.123, "2026-12-16T06:46:18.123Z"},
        {-0.001, "1969-12-31T23:59:59.999Z"},
        {951782400, "2000-02-29T00:00:00.000Z"},
        // The distant past, in the proleptic Gregorian calendar ISO 8601 uses.
        {Date::distantPast().seconds, "0000-12-30T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Date{c.seconds}.iso8601(), c.text);
        auto back = Date::parseIso8601(c.text);
        ASSERT_TRUE(back);
        // Half a millisecond of slack, because a value such as 1797403578.123 has no exact double.
        EXPECT_NEAR(back->seconds, c.seconds, 0.0005);
    }
}

TEST(Date, WrittenTextReadsBackToTheSameMillisecond) {
    for (double s : {1797403578.123, 1.001, -62135769600.0, 1e9 + 0.999}) {
        // The writer cuts whatever lies below a millisecond, so the value is cut first; otherwise
        // that loss would count as a reading error.
        const Date d{std::floor(s * 1000) / 1000};
        auto back = Date::parseIso8601(*d.iso8601());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->iso8601(), d.iso8601());
        EXPECT_NEAR(back->seconds, d.seconds, 1e-6);
    }
}

TEST(Date, ReadsTextWithoutFractionAndWithOffsets) {
    EXPECT_EQ(Date::parseIso8601("2026-12-16T06:46:18Z"), Date{1797403578});
    // An offset is taken off the written time: 07:46:18 at +01:00 is 06:46:18 UTC.
    EXPECT_EQ(Date::parseIso8601("2026-12-16T07:46:18+01:00"), Date{1797403578});
    EXPECT_EQ(Date::parseIso8601("2026-12-16T05:46:18-01:00"), Date{1797403578});
    EXPECT_EQ(Date::parseIso8601("2026-12-16T06:46:18.5Z"), Date{1797403578.5});
}

TEST(Date, RefusesMalformedText) {
    // 2026 is not a leap year, so February 29 does not exist in it; +2026 fails because a signed
    // year needs at least five digits.
    for (const char* text : {"", "2026-12-16", "2026-12-16T06:46:18", "2026-12-16 06:46:18Z",
                             "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-16T24:00:00Z",
                             "2026-12-16T06:46:18.Z", "2026-12-16T06:46:18.123Zjunk", "yesterday",
                             "2026-12-16T06:46:18+0100", "+2026-12-16T06:46:18Z"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Date::parseIso8601(text));
    }
}

// Dates outside years 0000 to 9999 (a clock sending microseconds for milliseconds, the ends of
// the range) are written with expanded years and read back to the same millisecond, in both the
// full and the plain form.
TEST(Date, FarDatesUseExpandedYearsAndReadBack) {
    struct Case {
        double millis;
        const char* text;
    };
    const Case cases[] = {
        {1700000000000000, "+55840-11-08T22:13:20.000Z"},
        {1700000000000123, "+55840-11-08T22:13:20.123Z"},
        {-1700000000000000, "-51901-02-22T01:46:40.000Z"},
        {Date::maxMilliseconds, "+275760-09-13T00:00:00.000Z"},
        {-Date::maxMilliseconds, "-271821-04-20T00:00:00.000Z"},
        {Date::maxMilliseconds - 1, "+275760-09-12T23:59:59.999Z"},
        {-Date::maxMilliseconds + 1, "-271821-04-20T00:00:00.001Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "+10000-01-01T00:00:00.000Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        {-62167219200001, "-00001-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto date = Date::fromMilliseconds(c.millis);
        ASSERT_TRUE(date);
        EXPECT_EQ(date->iso8601(), c.text);
        EXPECT_EQ(Date::parseIso8601(c.text), date);
        const auto plain = date->iso8601Seconds();
        ASSERT_TRUE(plain);
        // The two forms differ by the four characters of the fraction, such as ".000".
        EXPECT_EQ(plain->size() + 4, std::string(c.text).size());
        auto back = Date::parseIso8601(*plain);
        ASSERT_TRUE(back);
        // Floor and not truncation: -62167219200.001 seconds comes back as -62167219201.
        EXPECT_EQ(back->seconds, std::floor(date->seconds));
    }
    // Every whole millisecond near the ends has a double of its own and writes back unchanged.
    for (double base : {Date::maxMilliseconds - 50, -Date::maxMilliseconds}) {
        // Adding 1 is exact here, since doubles hold every integer up to 2^53, about 9.007e15.
        for (double ms = base; ms <= base + 50; ++ms) {
            const auto text = Date::fromMilliseconds(ms)->iso8601();
            ASSERT_TRUE(text);
            EXPECT_EQ(Date::parseIso8601(*text)->iso8601(), text);
            EXPECT_EQ(Date::parseIso8601(*text)->seconds * 1000, ms);
        }
    }
}

TEST(Date, DatesBeyondTheRangeAreRefusedEverywhere) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double millis : {nan, inf, -inf, 1e300 * 1000, -1e300, Date::maxMilliseconds + 1,
                          -Date::maxMilliseconds - 1, 1.7e18}) {
        SCOPED_TRACE(millis);
        EXPECT_FALSE(Date::fromMilliseconds(millis));
        // Near 8.64e12 seconds, neighbouring doubles are 2^-10 (about 0.001) apart, so one
        // millisecond past the limit is still a different number after the division.
        EXPECT_FALSE(Date{millis / 1000}.isRepresentable());
        EXPECT_FALSE(Date{millis / 1000}.iso8601());
        EXPECT_FALSE(Date{millis / 1000}.iso8601Seconds());
    }
    // The offset can carry a date over the limit: 23:59:59-01:00 on September 12 is 00:59:59 UTC
    // on the 13th. A year of ten digits is one digit too long.
    for (const char* text : {"+275760-09-13T00:00:00.001Z", "-271821-04-19T23:59:59.999Z",
                             "+275760-09-12T23:59:59-01:00", "+999999999-12-31T23:59:59.999Z",
                             "+1000000000-01-01T00:00:00Z", "+0001-01-01T00:00:00Z",
                             "--00001-01-01T00:00:00Z", "+-10000-01-01T00:00:00Z", "+10000"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Date::parseIso8601(text));
    }
}

}  // namespace
}  // namespace velmora
