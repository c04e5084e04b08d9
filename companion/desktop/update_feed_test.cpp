/*
 * Checks the two parsers of the update feed on fixed text, with no network or event loop. Version
 * cases go through parseVersion() and are compared as numbers; feed cases go through
 * parseUpdateFeed() and are judged by the fields read or by the error code. The tables hold one
 * fault per entry, so a failing case points at a single rule.
 */
#include "companion/desktop/update_feed.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Both sides are parsed first and then compared, so the result depends on the normalising in
// parseVersion() as well as on the order of the numbers.
TEST(UpdateVersion, ComparesNumericallyWithMissingPartsAsZero) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of a - b
    };
    // 1.10 is above 1.9 because 10 is above 9, though as text it would sort below. 010 is read as
    // decimal ten, hence above 9.
    constexpr Case cases[] = {
        {"1.10", "1.9", 1},   {"1.0", "1.0.0", 0}, {"0.1.0", "0.1", 0}, {"2", "1.99.99", 1},
        {"0.1.0", "0.2", -1}, {"1.0.1", "1", 1},   {"010", "9", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto a = parseVersion(QString::fromLatin1(c.a));
        const auto b = parseVersion(QString::fromLatin1(c.b));
        ASSERT_TRUE(a && b);
        // Reduces the result to 1, 0 or -1, since compare() promises only a sign and not a
        // particular number.
        EXPECT_EQ(QVersionNumber::compare(*a, *b) > 0   ? 1
                  : QVersionNumber::compare(*a, *b) < 0 ? -1
                                                        : 0,
                  c.order);
    }
}

// Each text breaks one part of the pattern: an empty component, a sign, a suffix, a space, or a
// limit. 1234567890 has ten digits where nine are allowed, and the last entry has nine components
// where eight are.
TEST(UpdateVersion, RefusesWhatIsNotAPlainVersion) {
    for (const char* text : {"", "v1.0", "1.0-beta", "1..2", "1.", ".1", "-1", "1.0 ", "1e3",
                             "1234567890", "1.2.3.4.5.6.7.8.9"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseVersion(QString::fromLatin1(text)));
    }
}

TEST(UpdateFeed, ReadsTheFourFields) {
    // The extra member is there to show that an unknown key does not make the feed fail.
    const auto info = parseUpdateFeed(
        R"({"version":"1.4.2","releaseDate":"2026-11-30","downloadPage":"https://example.org/dl",
            "notes":"<b>Faster</b> sync.","extra":1})");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->version, QStringLiteral("1.4.2"));
    EXPECT_EQ(info->releaseDate, QDate(2026, 11, 30));
    EXPECT_EQ(info->downloadPage, QUrl(QStringLiteral("https://example.org/dl")));
    // The tags must come through untouched; it is left to whoever shows the notes to treat them as
    // plain text.
    EXPECT_EQ(info->notes, QStringLiteral("<b>Faster</b> sync."));
    // Date and notes may be left out.
    const auto bare = parseUpdateFeed(R"({"version":"2","downloadPage":"https://example.org/"})");
    ASSERT_TRUE(bare);
    // A missing date is told apart by being invalid, not by an error.
    EXPECT_FALSE(bare->releaseDate.isValid());
    EXPECT_TRUE(bare->notes.isEmpty());
}

TEST(UpdateFeed, RefusesFeedsOfTheWrongShape) {
    struct Case {
        const char* name;
        const char* json;
        ErrorCode code;
    };
    // Apart from the first two, each entry is a JSON object with one member missing, of the wrong
    // type or with an unusable value. A number for the version is a TypeMismatch, while text that
    // is no version is an InvalidValue.
    constexpr Case cases[] = {
        {"not JSON", "<html>", ErrorCode::DataCorrupted},
        {"an array", "[]", ErrorCode::DataCorrupted},
        {"no version", R"({"downloadPage":"https://example.org/"})", ErrorCode::KeyNotFound},
        {"number version", R"({"version":2,"downloadPage":"https://example.org/"})",
         ErrorCode::TypeMismatch},
        {"bad version", R"({"version":"2.0-rc1","downloadPage":"https://example.org/"})",
         ErrorCode::InvalidValue},
        {"no page", R"({"version":"2"})", ErrorCode::KeyNotFound},
        // Opening these could run a program instead of showing a page.
        {"file page", R"({"version":"2","downloadPage":"file:///tmp/run.sh"})",
         ErrorCode::InvalidValue},
        {"custom scheme page", R"({"version":"2","downloadPage":"appstream://velmora"})",
         ErrorCode::InvalidValue},
        {"http page", R"({"version":"2","downloadPage":"http://example.org/"})",
         ErrorCode::InvalidValue},
        {"bad date",
         R"({"version":"2","downloadPage":"https://example.org/","releaseDate":"30.11.2026"})",
         ErrorCode::InvalidValue},
        {"notes not text", R"({"version":"2","downloadPage":"https://example.org/","notes":[]})",
         ErrorCode::TypeMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = parseUpdateFeed(c.json);
        // Stops here if a feed was accepted, because the next line may read error() only from a
        // failed result.
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().code, c.code);
    }
}

}  // namespace
}  // namespace velmora
