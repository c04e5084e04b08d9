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
        EXPECT_NEAR(back->seconds, c.seconds, 0.0005);
    }
}

TEST(Date, WrittenTextReadsBackToTheSameMillisecond) {
    for (double s : {1797403578.123, 1.001, -62135769600.0, 1e9 + 0.999}) {
        const Date d{std::floor(s * 1000) / 1000};
        auto back = Date::parseIso8601(*d.iso8601());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->iso8601(), d.iso8601());
        EXPECT_NEAR(back->seconds, d.seconds, 1e-6);
    }
}

TEST(Date, ReadsTextWithoutFractionAndWithOffsets) {
    EXPECT_EQ(Date::parseIso8601("2026-12-16T06:46:18Z"), Date{1797403578});
    EXPECT_EQ(Date::parseIso8601("2026-12-16T07:46:18+01:00"), Date{1797403578});
    EXPECT_EQ(Date::parseIso8601("2026-12-16T05:46:18-01:00"), Date{1797403578});
    EXPECT_EQ(Date::parseIso8601("2026-12-16T06:46:18.5Z"), Date{1797403578.5});
}

TEST(Date, RefusesMalformedText) {
    for (const char* text : {"", "2026-12-16", "2026-12-16T06:46:18", "2026-12-16 06:46:18Z",
                             "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-12-16T24:00:00Z",
                             "2026-12-16T06:46:18.Z", "2026-12-16T06:46:18.123Zjunk", "yesterday",
                             "2026-12-16T06:46:18+0100", "+2026-12-16T06:46:18Z"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Date::parseIso8601(text));
    }
}

TEST(Date, NonFiniteAndOutOfRangeDatesHaveNoText) {
    EXPECT_FALSE(Date{std::numeric_limits<double>::quiet_NaN()}.iso8601());
    EXPECT_FALSE(Date{std::numeric_limits<double>::infinity()}.iso8601());
    EXPECT_FALSE(Date{1e300}.iso8601());
    EXPECT_FALSE(Date{-1e300}.iso8601());
}

}  // namespace
}  // namespace velmora
