/*
 * Checks the JSON forms of notices, cards, boards and icon images, and the readers of sender
 * requests, with GoogleTest. Small builders make records whose values are then looked for in
 * written JSON, in records read back, or in refusals. Most refusal tests run a table of cases,
 * each spoiling one thing in an otherwise good input, so the error can be tied to that change.
 * Request refusals are compared whole, sentence included, so rewording a message means changing
 * the table here too. The icon tests at the end cover choosing a frame by elapsed time and the
 * encoding of the dots.
 */
#include "kit/model/board_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kit/model/base64.h"
#include "kit/model/icon_image.h"

namespace velmora {
namespace {

using json::DateForm;
using json::Json;
using P = NoticePriority;

// Sets every optional a sender can give, leaving only shownAt to be filled when the board
// advances. Several tests compare against these exact values, so a change here must be carried
// into the expected JSON below.
Notice fullNotice() {
    Notice n;
    n.name = "build.42";
    n.text = "Build failed \u00E9";
    n.icon = "bug";
    n.color = "#FF8800";
    n.priority = P::Urgent;
    n.seconds = 12;
    n.hold = true;
    n.progress = 40;
    n.source = "desktop:org.example.Mail";
    // The fraction is an eighth of a second, which a double holds exactly and which is a whole 125
    // milliseconds, so neither date form loses anything in the round trip.
    n.postedAt = Date{1797403578.125};
    return n;
}

// The chart mixes whole, fractional, negative and zero values, so a writer or reader that kept
// only integers or dropped zeros would fail the comparison.
Card fullCard() {
    Card c;
    c.name = "weather";
    c.text = "21 \u00B0C";
    c.icon = "sun";
    c.color = "#00FF00";
    c.progress = 62;
    c.chart = {1, 2.5, -3, 0};
    c.seconds = 9;
    c.lifetime = 3600;
    c.source = "http";
    c.updatedAt = Date{1797403500.5};
    return c;
}

// Leaves icon, colour, progress, seconds and hold at their defaults. The tests rely on those being
// 8 seconds and no hold, and on the absent ones not being written.
Notice bareNotice(std::string name, P priority = P::Normal) {
    Notice n;
    n.name = std::move(name);
    n.text = "Hi";
    n.priority = priority;
    n.source = "cli";
    n.postedAt = Date{1000};
    return n;
}

// Posts in the order urgent, low, high, which the queue must turn into build.42, high, low. The
// tests below index notices by that queue order, not by the order of posting. EXPECT is used
// because ASSERT cannot appear in a function that returns a value.
Board sampleBoard() {
    Board board;
    EXPECT_TRUE(board.post(fullNotice()));
    EXPECT_TRUE(board.post(bareNotice("low", P::Low)));
    EXPECT_TRUE(board.post(bareNotice("high", P::High)));
    // Comes after all three posts, so the front of the queue is the urgent notice. It gets this
    // moment as its shownAt, 1.125 seconds after it was posted; the other two stay without one.
    board.advance(Date{1797403579.25}, false);  // the urgent one shows
    Card bare;
    bare.name = "bare";
    bare.text = "Inbox 3";
    bare.source = "mqtt";
    bare.updatedAt = Date{5};
    EXPECT_TRUE(board.setCard(fullCard()));
    EXPECT_TRUE(board.setCard(bare));
    // Differs from the 1 of a fresh counter, so a lost or unread number shows up in the
    // comparisons.
    board.setNextNumber(17);
    return board;
}

TEST(BoardJson, BoardRoundTripsInBothDateForms) {
    const Board board = sampleBoard();
    // Stops here when nothing is showing, since the shownAt check below reads through the same
    // kind of pointer.
    ASSERT_NE(board.showing(), nullptr);
    for (const auto form : {DateForm::Milliseconds, DateForm::Iso8601}) {
        SCOPED_TRACE(static_cast<int>(form));
        // Goes through text and back, so the test covers what a file or the wire would carry and
        // not just the values in memory.
        const Json written = Json::parse(json::write(board, form, true).dump());
        auto read = decodeBoard(written, form);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, board);
        // The written form has no field that says which notice is showing; after reading, the
        // board must still find it, with the moment it was first shown.
        EXPECT_EQ(read->showing()->shownAt, Date{1797403579.25});

        // Without the counter, it starts again at one.
        auto noCounter = decodeBoard(json::write(board, form), form);
        ASSERT_TRUE(noCounter);
        EXPECT_EQ(noCounter->nextNumber(), 1u);
        EXPECT_EQ(noCounter->notices(), board.notices());
    }
}

TEST(BoardJson, WritesTheFieldsAndLeavesOutWhatIsAbsent) {
    const Json board = json::write(sampleBoard(), DateForm::Iso8601, true);
    EXPECT_EQ(board["nextNumber"], 17);
    ASSERT_EQ(board["notices"].size(), 3u);
    // Comparing whole objects also fails on a key too many, which is how this test catches an
    // absent optional written as null.
    EXPECT_EQ(board["notices"][0], Json::parse(R"({
        "name": "build.42", "text": "Build failed \u00e9", "icon": "bug", "color": "#FF8800",
        "priority": "urgent", "seconds": 12, "hold": true, "progress": 40,
        "source": "desktop:org.example.Mail", "postedAt": "2026-12-16T06:46:18.125Z",
        "shownAt": "2026-12-16T06:46:19.250Z"})"));
    EXPECT_EQ(board["notices"][1]["name"], "high");
    // Date{1000} is 1000 seconds after the epoch, 16 minutes and 40 seconds past midnight.
    // Milliseconds are written even when they are zero. There is no shownAt, as this notice is
    // still waiting.
    EXPECT_EQ(board["notices"][2], Json::parse(R"({"name": "low", "text": "Hi",
        "priority": "low", "seconds": 8, "hold": false, "source": "cli",
        "postedAt": "1970-01-01T00:16:40.000Z"})"));
    EXPECT_EQ(board["cards"][0], Json::parse(R"({
        "name": "weather", "text": "21 \u00b0C", "icon": "sun", "color": "#00FF00",
        "progress": 62, "chart": [1, 2.5, -3, 0], "seconds": 9, "lifetime": 3600,
        "source": "http", "updatedAt": "2026-12-16T06:45:00.500Z"})"));
    EXPECT_EQ(board["cards"][1], Json::parse(R"({"name": "bare", "text": "Inbox 3", "seconds": 6,
        "source": "mqtt", "updatedAt": "1970-01-01T00:00:05.000Z"})"));
    EXPECT_FALSE(json::write(sampleBoard(), DateForm::Milliseconds).contains("nextNumber"));
    // The same five seconds that read 00:00:05.000Z above are the number 5000 on the wire.
    EXPECT_EQ(json::write(sampleBoard(), DateForm::Milliseconds)["cards"][1]["updatedAt"], 5000);
}

TEST(BoardJson, RefusesBadRecordsAndKeepsTheBounds) {
    const Json good = json::write(sampleBoard(), DateForm::Milliseconds);
    struct Case {
        const char* what;
        std::string path;  // a JSON pointer into the board
        // Null has two uses: with KeyNotFound the key is removed, with any other code a null is
        // written in its place. The loop below tells them apart by the code.
        Json value;
        ErrorCode code;
    };
    // Paths follow the order of the sample board: notices/0 is the full, showing notice, notices/1
    // is "high", cards/0 is the full card and cards/1 the bare one. Missing keys and null values
    // are told apart for required fields, and the numbers sit just outside their range, such as
    // 601 seconds or a chart of 41.
    const Case cases[] = {
        {"a board that is no object", "", Json::array(), ErrorCode::TypeMismatch},
        {"no notices", "/notices", nullptr, ErrorCode::ValueNotFound},
        {"notices that are no list", "/notices", "x", ErrorCode::TypeMismatch},
        {"a notice that is no object", "/notices/0", 3, ErrorCode::TypeMismatch},
        {"a bad name", "/notices/0/name", "two words", ErrorCode::InvalidValue},
        {"no name", "/notices/0/name", nullptr, ErrorCode::KeyNotFound},
        {"an empty text", "/notices/1/text", "  ", ErrorCode::InvalidValue},
        {"a text with an override", "/notices/1/text", "a\u202Eb", ErrorCode::InvalidValue},
        {"a bad priority", "/notices/1/priority", "loud", ErrorCode::InvalidValue},
        {"seconds out of range", "/notices/1/seconds", 601, ErrorCode::InvalidValue},
        {"no hold", "/notices/1/hold", nullptr, ErrorCode::KeyNotFound},
        {"a bad colour", "/notices/0/color", "red", ErrorCode::InvalidValue},
        {"a bad date", "/notices/0/postedAt", "today", ErrorCode::TypeMismatch},
        {"a date beyond the range", "/notices/0/shownAt", 1e300, ErrorCode::InvalidValue},
        {"a source too long", "/notices/0/source", std::string(129, 's'), ErrorCode::InvalidValue},
        {"a chart too long", "/cards/0/chart", Json(std::vector<int>(41, 1)),
         ErrorCode::InvalidValue},
        {"a lifetime too short", "/cards/0/lifetime", 9, ErrorCode::InvalidValue},
        {"card seconds out of range", "/cards/0/seconds", 1, ErrorCode::InvalidValue},
        {"a card without a date", "/cards/1/updatedAt", nullptr, ErrorCode::ValueNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new copy, so no damage carries over from the case before.
        Json bad = good;
        if (c.path.empty()) {
            bad = c.value;
        } else if (c.value.is_null() && c.code == ErrorCode::KeyNotFound) {
            // A key can only be erased through the object that holds it, so "/notices/0/name" is
            // split into its parent "/notices/0" and the last part, "name".
            const Json::json_pointer at(c.path);
            bad[at.parent_pointer()].erase(at.back());
        } else {
            bad[Json::json_pointer(c.path)] = c.value;
        }
        auto read = decodeBoard(bad, DateForm::Milliseconds);
        // The error may be read only when the result failed. ASSERT leaves the whole test, so
        // cases after the first one wrongly accepted do not run.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, c.code) << read.error().message;
    }

    // Records beyond the bounds are dropped, not refused.
    Json many = good;
    // The three sample notices stay in front of the 70 added below, making 73, while the cards
    // start from none and reach 70.
    many["cards"] = Json::array();
    for (int i = 0; i < 70; ++i) {
        Json n = good["notices"][2];
        // Every record gets its own name, so the count falls short only through the bound and not
        // through two records sharing a name.
        n["name"] = "n" + std::to_string(i);
        many["notices"].push_back(n);
        Json c = good["cards"][1];
        c["name"] = "c" + std::to_string(i);
        many["cards"].push_back(c);
    }
    auto read = decodeBoard(many, DateForm::Milliseconds);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->notices().size(), Board::kMaxNotices);
    EXPECT_EQ(read->cards().size(), Board::kMaxCards);
    // With cards c0 to c69 given, ending at c63 shows that the first 64 are kept in order and the
    // last six are dropped.
    EXPECT_EQ(read->cards().back().name, "c63");
}

// The body must be well-formed JSON, because Json::parse throws otherwise; malformed text is not
// what these tests are about.
Result<NoticeRequest, BoardRefusal> notify(const char* body) {
    return readNoticeRequest(Json::parse(body));
}

TEST(BoardJson, ReadsANoticeRequest) {
    // Covers what the reader tidies up: outer white space is trimmed from the text, the colour
    // becomes upper case, 30.0 counts as a whole number, and 49.5 is rounded to 50.
    auto full = notify(R"({"name": "mail-1", "text": "  Mail from Ana\n", "icon": "mail",
        "color": "#ff00aa", "priority": "high", "seconds": 30.0, "hold": true, "progress": 49.5,
        "zeta": 1, "source": "me", "alpha": null})");
    ASSERT_TRUE(full) << full.error().error;
    EXPECT_EQ(full->name, "mail-1");
    const Notice& n = full->notice;
    EXPECT_EQ(n.name, "");  // the receiver names it
    EXPECT_EQ(n.text, "Mail from Ana");
    EXPECT_EQ(n.icon, "mail");
    EXPECT_EQ(n.color, "#FF00AA");
    EXPECT_EQ(n.priority, P::High);
    EXPECT_EQ(n.seconds, 30);
    EXPECT_TRUE(n.hold);
    EXPECT_EQ(n.progress, 50);
    EXPECT_EQ(n.source, "");
    // Unknown fields, a null one and those the receiver sets are listed, not taken.
    EXPECT_EQ(full->ignored, (std::vector<std::string>{"alpha", "source", "zeta"}));

    // For a known field, null means the same as leaving it out: the default holds and the field is
    // not listed as ignored, unlike the unknown null "alpha" above.
    auto bare = notify(R"({"text": "Hi", "name": null, "icon": null, "progress": null,
        "priority": null})");
    ASSERT_TRUE(bare) << bare.error().error;
    EXPECT_EQ(bare->name, std::nullopt);
    EXPECT_EQ(bare->notice.priority, P::Normal);
    EXPECT_EQ(bare->notice.seconds, 8);
    EXPECT_FALSE(bare->notice.hold);
    EXPECT_EQ(bare->notice.progress, std::nullopt);
    EXPECT_EQ(bare->notice.icon, "");
    EXPECT_TRUE(bare->ignored.empty());

    // However many a body holds, the answer lists a bounded number of them.
    Json crowded = {{"text", "x"}};
    // The keys run from k1000 to k1999, all with four digits, so their sorted order is also their
    // numeric order and the first one listed must be k1000.
    for (int i = 0; i < 1000; ++i)
        crowded["k" + std::to_string(1000 + i)] = i;
    auto listed = readNoticeRequest(crowded);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->ignored.size(), 64u);
    EXPECT_EQ(listed->ignored.front(), "k1000");

    // Text is counted in characters, not bytes.
    std::string longest;
    // Each of these letters takes two bytes in UTF-8, so the text is 1000 bytes long but exactly
    // the 500 characters allowed.
    for (int i = 0; i < 500; ++i)
        longest += "\u00E9";
    EXPECT_TRUE(readNoticeRequest(Json{{"text", longest}}));
    // The zero-width joiner and the left-to-right mark are invisible but accepted; the refusals
    // below cover overrides, isolates and line separators.
    EXPECT_TRUE(readNoticeRequest(Json{{"text", "joined \u200D and marked \u200E"}}));
    // This line and the next take the ends of both ranges, 0 and 100 for progress, 1 and 600 for
    // seconds, all of which are allowed.
    EXPECT_TRUE(readNoticeRequest(Json{{"text", "x"}, {"progress", 0}, {"seconds", 600}}));
    EXPECT_TRUE(readNoticeRequest(Json{{"text", "x"}, {"progress", 100}, {"seconds", 1}}));
}

TEST(BoardJson, RefusesEachBadFieldOfANoticeRequestByName) {
    std::string tooLong(501, 'a');
    struct Case {
        Json body;
        std::string field;
        std::string error;
    };
    // Begins with a space because the field's name is put in front of it, for both name and icon.
    const std::string names = " must be 1 to 64 letters, digits, dots, underscores or hyphens.";
    // Some cases guard against shortcuts. White space alone is trimmed first, so it fails on
    // length, not on control characters. Cut to 32 bits, -9223372036854775807 would become 1 and
    // pass as seconds. A progress of -0.1 would round to an allowed 0, so the range has to be
    // checked before rounding. NaN is neither below 0 nor above 100, so a test for those two alone
    // would let it through.
    const Case cases[] = {
        {Json::array(), "", "The request must be a JSON object."},
        {Json("text"), "", "The request must be a JSON object."},
        {Json::object(), "text", "text is required."},
        {{{"text", nullptr}}, "text", "text is required."},
        {{{"text", 5}}, "text", "text must be a string."},
        {{{"text", " \t\n "}}, "text", "text must be 1 to 500 characters."},
        {{{"text", tooLong}}, "text", "text must be 1 to 500 characters."},
        {{{"text", "a\x01z"}},
         "text",
         "text must not hold control characters or direction overrides."},
        {{{"text", "two\nlines"}},
         "text",
         "text must not hold control characters or direction overrides."},
        {{{"text", "a\u202Eb"}},
         "text",
         "text must not hold control characters or direction overrides."},
        {{{"text", "a\u2067b"}},
         "text",
         "text must not hold control characters or direction overrides."},
        {{{"text", "a\u2028b"}},
         "text",
         "text must not hold control characters or direction overrides."},
        {{{"text", "x"}, {"name", ""}}, "name", "name" + names},
        {{{"text", "x"}, {"name", "with space"}}, "name", "name" + names},
        {{{"text", "x"}, {"name", "caf\u00E9"}}, "name", "name" + names},
        {{{"text", "x"}, {"name", std::string(65, 'n')}}, "name", "name" + names},
        {{{"text", "x"}, {"name", 7}}, "name", "name" + names},
        {{{"text", "x"}, {"icon", "a/b"}}, "icon", "icon" + names},
        {{{"text", "x"}, {"icon", ""}}, "icon", "icon" + names},
        {{{"text", "x"}, {"icon", true}}, "icon", "icon" + names},
        {{{"text", "x"}, {"color", "#12345"}},
         "color",
         "color must be written #RRGGBB, with six hexadecimal digits."},
        {{{"text", "x"}, {"color", "#12345G"}},
         "color",
         "color must be written #RRGGBB, with six hexadecimal digits."},
        {{{"text", "x"}, {"color", "123456 "}},
         "color",
         "color must be written #RRGGBB, with six hexadecimal digits."},
        {{{"text", "x"}, {"color", 0xFFFFFF}},
         "color",
         "color must be written #RRGGBB, with six hexadecimal digits."},
        {{{"text", "x"}, {"priority", "Urgent"}},
         "priority",
         "priority must be one of low, normal, high, urgent."},
        {{{"text", "x"}, {"priority", 3}},
         "priority",
         "priority must be one of low, normal, high, urgent."},
        {{{"text", "x"}, {"seconds", 0}},
         "seconds",
         "seconds must be a whole number from 1 to 600."},
        {{{"text", "x"}, {"seconds", 601}},
         "seconds",
         "seconds must be a whole number from 1 to 600."},
        {{{"text", "x"}, {"seconds", 2.5}},
         "seconds",
         "seconds must be a whole number from 1 to 600."},
        {{{"text", "x"}, {"seconds", "8"}},
         "seconds",
         "seconds must be a whole number from 1 to 600."},
        {{{"text", "x"}, {"seconds", std::numeric_limits<std::uint64_t>::max()}},
         "seconds",
         "seconds must be a whole number from 1 to 600."},
        {{{"text", "x"}, {"seconds", -9223372036854775807LL}},
         "seconds",
         "seconds must be a whole number from 1 to 600."},
        {{{"text", "x"}, {"hold", 1}}, "hold", "hold must be true or false."},
        {{{"text", "x"}, {"hold", "true"}}, "hold", "hold must be true or false."},
        {{{"text", "x"}, {"progress", 100.6}},
         "progress",
         "progress must be a number from 0 to 100."},
        {{{"text", "x"}, {"progress", -0.1}},
         "progress",
         "progress must be a number from 0 to 100."},
        {{{"text", "x"}, {"progress", "50"}},
         "progress",
         "progress must be a number from 0 to 100."},
        {{{"text", "x"}, {"progress", std::nan("")}},
         "progress",
         "progress must be a number from 0 to 100."},
        {{{"text", "x"}, {"progress", std::numeric_limits<double>::infinity()}},
         "progress",
         "progress must be a number from 0 to 100."},
    };
    for (const Case& c : cases) {
        // JSON has no form for NaN or infinity, so dump writes them as null; a trace showing a
        // null progress belongs to one of those two cases.
        SCOPED_TRACE(c.body.dump());
        auto read = readNoticeRequest(c.body);
        ASSERT_FALSE(read);
        // Compares the kind, the sentence and the field together, since a sender sees the sentence
        // and a caller may go by the field.
        EXPECT_EQ(read.error(), (BoardRefusal{BoardRefusal::Kind::BadField, c.error, c.field}));
    }
}

TEST(BoardJson, ReadsACardRequestNamedByTheCallerOrTheBody) {
    const Json body = Json::parse(R"({"text": "Deploy", "progress": 62, "chart": [1, 2.5, 3],
        "seconds": 10, "lifetime": 2592000, "icon": "rocket", "color": "#abcdef",
        "updatedAt": 5})");
    // The body has no name here, so the card takes the one given. Its updatedAt is the receiver's
    // to set and therefore ends up among the ignored fields.
    auto byPath = readCardRequest(body, std::string("deploy"));
    ASSERT_TRUE(byPath) << byPath.error().error;
    EXPECT_EQ(byPath->card.name, "deploy");
    EXPECT_EQ(byPath->card.text, "Deploy");
    EXPECT_EQ(byPath->card.progress, 62);
    EXPECT_EQ(byPath->card.chart, (std::vector<double>{1, 2.5, 3}));
    EXPECT_EQ(byPath->card.seconds, 10);
    EXPECT_EQ(byPath->card.lifetime, 2592000);
    EXPECT_EQ(byPath->card.color, "#ABCDEF");
    EXPECT_EQ(byPath->ignored, std::vector<std::string>{"updatedAt"});

    Json named = body;
    named["name"] = "deploy";
    // A body name equal to the given one is accepted, and on the next line the body's name is
    // enough by itself; all three ways must give the same card.
    EXPECT_EQ(readCardRequest(named, std::string("deploy"))->card, byPath->card);
    EXPECT_EQ(readCardRequest(named, std::nullopt)->card, byPath->card);

    // An empty chart is accepted and means no chart; it is not refused for being too short.
    auto bare = readCardRequest(Json{{"text", "x"}, {"chart", Json::array()}}, std::string("b"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->card.seconds, 6);
    EXPECT_EQ(bare->card.lifetime, std::nullopt);
    EXPECT_TRUE(bare->card.chart.empty());
}

TEST(BoardJson, RefusesEachBadFieldOfACardRequestByName) {
    struct Case {
        Json body;
        std::optional<std::string> name;
        std::string field;
        std::string error;
    };
    const std::string names = "name must be 1 to 64 letters, digits, dots, underscores or hyphens.";
    const std::string chart = "chart must be a list of at most 40 numbers.";
    const std::string lifetime =
        "lifetime must be a whole number of seconds from 10 to 2592000 (30 days).";
    // When a name is given, any differing body name gets the sentence about the mismatch, even the
    // number 5, which could not be a name at all. The values are one step outside the bounds: 41
    // chart points, 1 and 61 seconds, 9 and 2592001 for the lifetime.
    const Case cases[] = {
        {{{"text", "x"}}, std::nullopt, "name", "name is required."},
        {{{"text", "x"}}, std::string("a b"), "name", names},
        {{{"text", "x"}, {"name", "a b"}}, std::nullopt, "name", names},
        {{{"text", "x"}, {"name", "other"}},
         std::string("mine"),
         "name",
         "name in the body must be the card's name, \"mine\", or left out."},
        {{{"text", "x"}, {"name", 5}},
         std::string("mine"),
         "name",
         "name in the body must be the card's name, \"mine\", or left out."},
        {{{"name", "a"}}, std::nullopt, "text", "text is required."},
        {{{"text", "x"}, {"chart", Json(std::vector<int>(41, 0))}},
         std::string("a"),
         "chart",
         chart},
        {{{"text", "x"}, {"chart", {1, "2"}}}, std::string("a"), "chart", chart},
        {{{"text", "x"}, {"chart", 3}}, std::string("a"), "chart", chart},
        {{{"text", "x"}, {"chart", {1, std::numeric_limits<double>::infinity()}}},
         std::string("a"),
         "chart",
         chart},
        {{{"text", "x"}, {"seconds", 1}},
         std::string("a"),
         "seconds",
         "seconds must be a whole number from 2 to 60."},
        {{{"text", "x"}, {"seconds", 61}},
         std::string("a"),
         "seconds",
         "seconds must be a whole number from 2 to 60."},
        {{{"text", "x"}, {"lifetime", 9}}, std::string("a"), "lifetime", lifetime},
        {{{"text", "x"}, {"lifetime", 2592001}}, std::string("a"), "lifetime", lifetime},
        {{{"text", "x"}, {"lifetime", "1h"}}, std::string("a"), "lifetime", lifetime},
        {{{"text", "x"}, {"progress", 101}},
         std::string("a"),
         "progress",
         "progress must be a number from 0 to 100."},
        {{{"text", "x"}, {"icon", "a b"}},
         std::string("a"),
         "icon",
         "icon must be 1 to 64 letters, digits, dots, underscores or hyphens."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto read = readCardRequest(c.body, c.name);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), (BoardRefusal{BoardRefusal::Kind::BadField, c.error, c.field}));
    }
}

TEST(BoardJson, ChecksBareNames) {
    EXPECT_EQ(checkRecordName("A-z_0.9"), std::nullopt);
    EXPECT_EQ(checkRecordName(std::string(64, 'x')), std::nullopt);
    EXPECT_EQ(checkIconName("thermometer"), std::nullopt);
    // The slash is what makes this name invalid, as dots are allowed. The given field name must
    // appear both in the sentence and in the refusal's field.
    const auto bad = checkRecordName("../x", "card");
    ASSERT_TRUE(bad);
    EXPECT_EQ(*bad, (BoardRefusal{BoardRefusal::Kind::BadField,
                                  "card must be 1 to 64 letters, digits, dots, underscores or "
                                  "hyphens.",
                                  "card"}));
    EXPECT_TRUE(checkRecordName(""));
    EXPECT_TRUE(checkRecordName(std::string(65, 'x')));
    // The length is passed because a plain literal would end at the zero byte and leave "a", a
    // valid name.
    EXPECT_TRUE(checkRecordName(std::string("a\0b", 3)));
    EXPECT_EQ(checkIconName("", "icon")->field, "icon");
}

// Colours the first and the last of the 64 dots, so an encoding that is off by one dot shows. The
// unequal delays, 100 and 300 milliseconds, make a loop of 400 that the timing test counts on.
IconImage twoFrames() {
    IconImage image;
    IconImage::Still first;
    first.dots[0] = RGB8{255, 0, 0};
    first.dots[63] = RGB8{1, 2, 3};
    first.delayMs = 100;
    IconImage::Still second;
    second.dots[9] = RGB8{0, 0, 255};
    second.delayMs = 300;
    image.frames = {first, second};
    return image;
}

TEST(IconImage, ShowsTheFrameOfTheMomentLooping) {
    const IconImage image = twoFrames();
    struct Case {
        std::int64_t elapsedMs;
        std::size_t frame;
    };
    // A time before the start gives the first frame. Later times are taken modulo 400: 4000099
    // leaves 99, still frame 0, and 4000100 leaves 100, where frame 1 begins. The largest 64-bit
    // value leaves 207, so frame 1 is right there too, provided nothing overflows on the way.
    for (const Case c :
         {Case{-50, 0}, Case{0, 0}, Case{99, 0}, Case{100, 1}, Case{399, 1}, Case{400, 0},
          Case{4000099, 0}, Case{4000100, 1}, Case{std::numeric_limits<std::int64_t>::max(), 1}}) {
        SCOPED_TRACE(c.elapsedMs);
        // Compares addresses, so at() must return a reference into the image itself and not to a
        // copy.
        EXPECT_EQ(&image.at(c.elapsedMs), &image.frames[c.frame]);
    }
    IconImage still;
    still.frames.resize(1);
    EXPECT_EQ(&still.at(123456), &still.frames[0]);
    // A record made by hand with no frames or no delay still answers.
    EXPECT_FALSE(IconImage{}.at(5).dots[0]);
    IconImage zero = twoFrames();
    zero.frames[0].delayMs = 0;
    zero.frames[1].delayMs = 0;
    // Here the loop is 0 milliseconds long, so there is no remainder to take by it; the last frame
    // is the expected answer.
    EXPECT_EQ(&zero.at(1), &zero.frames[1]);
}

TEST(IconImage, RoundTripsAndRefusesWhatDoesNotRead) {
    const NamedIcon icon{"my-icon", twoFrames()};
    auto encoded = encodeIcon(icon);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ((*encoded)["name"], "my-icon");
    EXPECT_EQ((*encoded)["frames"][0]["delayMs"], 100);
    auto decoded = decodeIcon(Json::parse(encoded->dump()));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, icon);

    // Alpha decides: below 128 not drawn, from 128 drawn opaque.
    std::vector<std::uint8_t> rgba(256, 0);
    // Each dot takes four bytes, red, green, blue and alpha. Byte 3 is therefore the alpha of dot
    // 0, and bytes 4 to 7 belong to dot 1.
    rgba[3] = 127;
    rgba[4] = 10;
    rgba[7] = 128;
    // A delay of 20 is the shortest accepted; the table below refuses 19.
    Json frame = {{"rgba", base64::encode(rgba)}, {"delayMs", 20}};
    auto alpha = decodeIcon(Json{{"name", "a"}, {"frames", {frame}}});
    ASSERT_TRUE(alpha) << alpha.error().message;
    EXPECT_FALSE(alpha->image.frames[0].dots[0]);
    EXPECT_EQ(alpha->image.frames[0].dots[1], (RGB8{10, 0, 0}));

    const Json good = *encoded;
    struct Case {
        const char* what;
        std::string path;
        Json value;
    };
    // A frame is exactly 256 bytes, 64 dots of four. The 260-byte case is a whole number of dots
    // and must still be refused, so checking for a multiple of four would not do.
    const Case cases[] = {
        {"a bad name", "/name", "a b"},
        {"no frames", "/frames", Json::array()},
        {"too many frames", "/frames", Json(std::vector<Json>(33, good["frames"][0]))},
        {"a short frame", "/frames/0/rgba", base64::encode(std::vector<std::uint8_t>(255))},
        {"a long frame", "/frames/1/rgba", base64::encode(std::vector<std::uint8_t>(260))},
        {"not Base64", "/frames/0/rgba", "!!!!"},
        {"a delay too short", "/frames/0/delayMs", 19},
        {"a delay too long", "/frames/0/delayMs", 10001},
        {"a delay that is no number", "/frames/0/delayMs", "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json bad = good;
        bad[Json::json_pointer(c.path)] = c.value;
        // Asks only that the icon is refused, not with which error code.
        EXPECT_FALSE(decodeIcon(bad));
    }
    // Encoding keeps the same rules as decoding, so an icon that could not be read back is not
    // written in the first place.
    NamedIcon unnamed = icon;
    unnamed.name = "";
    ASSERT_FALSE(encodeIcon(unnamed));
    EXPECT_EQ(encodeIcon(unnamed).error().code, ErrorCode::NotEncodable);
    NamedIcon quick = icon;
    quick.image.frames[1].delayMs = 5;
    EXPECT_FALSE(encodeIcon(quick));
    // An image without frames can be asked for a frame, as shown above, but it cannot be encoded.
    EXPECT_FALSE(encodeIconImage(IconImage{}));
}

}  // namespace
}  // namespace velmora
