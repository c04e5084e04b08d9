#include "companion/ui/relative_time.h"

#include <gtest/gtest.h>

namespace velmora::ui {
namespace {

struct Case {
    const char* name;
    double secondsAgo;
    const char* text;
};
constexpr Case kCases[] = {
    {"the same moment", 0, "now"},
    {"a clock a little ahead", -30, "now"},
    {"one second", 1, "1 second ago"},
    {"under a minute", 59.9, "59 seconds ago"},
    {"one minute", 60, "1 minute ago"},
    {"five minutes", 5 * 60 + 20, "5 minutes ago"},
    {"two hours", 2 * 3600 + 5, "2 hours ago"},
    {"a day", 86400 + 100, "yesterday"},
    {"three days", 3 * 86400, "3 days ago"},
    {"eight days", 8 * 86400, "last week"},
    {"three weeks", 21 * 86400, "3 weeks ago"},
    {"forty days", 40 * 86400, "last month"},
    {"five months", 150 * 86400, "5 months ago"},
    {"a year and a bit", 400 * 86400, "last year"},
    {"three years", 3 * 365 * 86400 + 10, "3 years ago"},
};

TEST(RelativeTime, SaysHowLongAgoInWords) {
    const Date now{1'800'000'000.0};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relativeTimeText(Date{now.seconds - c.secondsAgo}, now),
                  QString::fromUtf8(c.text));
    }
}

}  // namespace
}  // namespace velmora::ui
