/*
 * Checks the JSON form of states and operations from both sides: what is written, what is read
 * back, and which error each broken document gives. Most tests encode a state built here or parse
 * a literal, change single values in the JSON, and decode the result. One test holds the direct
 * text writer to the print of the document, for a set of awkward states. Others follow dates and
 * timer lengths at the edge of their range through wire, file and back. The tests share only
 * constant ids and small builders, so they can run in any order.
 */
#include "kit/model/deck_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using json::DateForm;
using json::Json;

// Both ids are dereferenced without a check, so the texts must stay valid UUIDs. They are in upper
// case, the form the expected operation texts below use.
const Uuid kFirstId = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");
const Uuid kSecondId = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");

// Sets every optional field, so a field forgotten by the writer or the reader shows up as a
// difference. The fractions (.125, .5, .25) are exact in binary and are whole milliseconds, so the
// file form, which cuts at milliseconds, loses nothing. The second task gives no updatedAt and
// takes its createdAt. The timer ends at 1797403578 + 1500 = 1797405078.
DeckState fullState() {
    return DeckState(7,
                     {DeckTask(kFirstId, "Write \"report\" \u00E9", false, Date{1797403578.125},
                               Date{1797403600.5}),
                      DeckTask(kSecondId, "Call", true, Date{1.25})},
                     kSecondId, Date{1797403578.5}, DeckMode::Focus, Date::distantPast(), kFirstId,
                     FocusTimer(25, Date{1797405078.0}, 1500, kFirstId), Date{1797403578.0},
                     Look{Backdrop::Lava, false, true}, Date{1797403579.0});
}

Json parsed(const char* text) {
    return Json::parse(text);
}

// The trip goes through printed text and a new parse, so numbers and escapes are tested as they
// would travel.
TEST(DeckJson, StateRoundTripsInBothDateForms) {
    for (auto form : {DateForm::Milliseconds, DateForm::Iso8601}) {
        SCOPED_TRACE(static_cast<int>(form));
        const DeckState s = fullState();
        auto encoded = encodeDeckState(s, form);
        ASSERT_TRUE(encoded);
        auto decoded = decodeDeckState(Json::parse(encoded->dump()), form);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, s);
        // Decodes the value directly as well, without text between, and finds the task by id,
        // which also needs the index of the decoded state to be right.
        EXPECT_EQ(decodeDeckState(*encoded, form)->task(kSecondId)->title, "Call");
    }
}

// The state's text is written without building the document; it must be the document's own
// print, byte for byte, in both layouts and date forms, and fail where printing fails.
TEST(DeckJson, TextIsTheDocumentsPrintByteForByte) {
    DeckState bare;
    bare.focus = FocusTimer(5);  // no end, no task, a whole remaining
    // Titles the title rule would not let in: the writer escapes whatever a task holds.
    const auto withTask = [](DeckState state, DeckTask task) {
        // The list can only be read from outside, so the task is added to a copy that is then set
        // as a whole. setTasks() also keeps the id index in step.
        std::vector<DeckTask> tasks = state.tasks();
        tasks.push_back(std::move(task));
        state.setTasks(std::move(tasks));
        return state;
    };
    // The title mixes characters JSON must escape (tab, quote, backslash, 0x01) with ones it may
    // leave as they are (0x7F, a symbol, and an emoji that takes four bytes in UTF-8).
    DeckState odd = withTask(
        fullState(), DeckTask(Uuid::random(), "tab\there \"q\" back\\ \x01 \x7f \u25B6 \U0001F600",
                              false, Date{-1.7e12}));  // an expanded year
    // 8.64e12 seconds is the latest date that can be written. The next two are one millisecond
    // after 1970 and half a second before it, where rounding down and cutting toward zero differ.
    odd.apply(TaskOp::Add{Uuid::random(), "far", true, Date{8.64e12}});
    odd.apply(TaskOp::Add{Uuid::random(), "ms", false, Date{0.001}});
    odd.apply(TaskOp::Add{Uuid::random(), "neg", false, Date{-0.5}});
    // A remaining time with a fraction, against the whole 300 seconds of the bare state.
    odd.focus = FocusTimer(25, Date{1797405078.0}, 12.345, kFirstId);
    // The byte 0xFF cannot occur in UTF-8. Strict printing must fail on it and replacing must
    // print U+FFFD, so this one state covers both outcomes.
    const DeckState invalid =
        withTask(fullState(), DeckTask(Uuid::random(), "Bad \xff byte", false, Date{1}));
    // Dates in milliseconds across the range, whole and fractional.
    DeckState dates;
    // The values sit where printing a double is delicate: 999999999999999 and 1e15 straddle the
    // step from 15 to 16 digits, 4503599627370497 is 2^52 + 1, just past the point where doubles
    // lose their fractions, and ±8.64e15 are the ends of the range.
    for (double ms : {1.0, -1.0, 999999999999999.0, 1e15, 1000000000000001.0, 8.64e15, -8.64e15,
                      1797403578000.5, 123.456, 4503599627370497.0}) {
        dates.apply(TaskOp::Add{Uuid::random(), "d", false, Date{ms / 1000.0}});
    }

    // Six states in two date forms and four styles give 48 comparisons; the name in the trace
    // tells which state failed.
    const std::vector<std::pair<const char*, DeckState>> states = {
        {"empty", DeckState()}, {"bare", bare},   {"full", fullState()},
        {"odd", odd},           {"dates", dates}, {"invalid", invalid}};
    for (const auto& [name, state] : states) {
        for (auto form : {DateForm::Milliseconds, DateForm::Iso8601}) {
            for (const DeckTextStyle style : {DeckTextStyle{-1, false}, DeckTextStyle{2, true},
                                              DeckTextStyle{2, false}, DeckTextStyle{-1, true}}) {
                SCOPED_TRACE(testing::Message() << name << " form " << static_cast<int>(form)
                                                << " indent " << style.indent);
                // Stays empty when dump() throws, as strict printing does for the invalid state;
                // the text writer must then fail too. The encoding itself must succeed for each
                // state in the list, because its result is dereferenced unchecked.
                std::optional<std::string> expected;
                try {
                    expected = encodeDeckState(state, form)
                                   ->dump(style.indent, ' ', false,
                                          style.replaceInvalidText ? Json::error_handler_t::replace
                                                                   : Json::error_handler_t::strict);
                } catch (const Json::exception&) {
                }
                // The marks around the text show that prefix and suffix are added once and leave
                // the layout of the state alone.
                const auto text = encodeDeckStateText(state, form, style, "<", ">");
                ASSERT_EQ(text.has_value(), expected.has_value());
                if (expected) {
                    EXPECT_EQ(*text, "<" + *expected + ">");
                }
            }
        }
    }
    // Kept out of the list above because a date that is not finite already fails in
    // encodeDeckState, so there is no document whose print could be compared.
    DeckState infinite;
    infinite.modeUpdatedAt = Date{std::numeric_limits<double>::infinity()};
    EXPECT_FALSE(encodeDeckStateText(infinite, DateForm::Milliseconds, {}));
    EXPECT_FALSE(encodeDeckStateText(infinite, DateForm::Iso8601, {}));
}

// The same instants in both forms: 1797403578.5 seconds is 1797403578500 on the wire and
// 06:46:18.500 in the file. The timer ends 1500 seconds after 06:46:18, at 07:11:18.
TEST(DeckJson, WritesDatesInTheFormOfTheCoder) {
    const DeckState s = fullState();
    const Json wire = *encodeDeckState(s, DateForm::Milliseconds);
    EXPECT_EQ(wire["currentUpdatedAt"], 1797403578500.0);
    EXPECT_EQ(wire["modeUpdatedAt"], -62135769600000.0);
    const Json file = *encodeDeckState(s, DateForm::Iso8601);
    EXPECT_EQ(file["currentUpdatedAt"], "2026-12-16T06:46:18.500Z");
    EXPECT_EQ(file["tasks"][0]["createdAt"], "2026-12-16T06:46:18.125Z");
    EXPECT_EQ(file["focus"]["endsAt"], "2026-12-16T07:11:18.000Z");
}

TEST(DeckJson, LeavesAbsentOptionalsOut) {
    const Json j = *encodeDeckState(DeckState(), DateForm::Milliseconds);
    for (const char* key :
         {"currentID", "wallpaperID", "focus", "focusUpdatedAt", "look", "lookUpdatedAt"}) {
        EXPECT_FALSE(j.contains(key)) << key;
    }
    EXPECT_EQ(j["mode"], "clock");
    EXPECT_EQ(j["tasks"], Json::array());
    // Ten minutes give 600 seconds remaining. The JSON library compares numbers by value, so this
    // checks the keys and the amount, not whether the text reads 600 or 600.0.
    const Json timer = json::write(FocusTimer(10), DateForm::Milliseconds);
    EXPECT_EQ(timer, parsed(R"({"minutes":10,"remaining":600.0})"));
}

// Null stands for absence only in optional fields; RefusesBrokenStates has a null in a required
// one. The unknown key holds nested data, to show that its content is not looked at either.
TEST(DeckJson, ReadsNullOptionalsAsAbsentAndIgnoresUnknownKeys) {
    auto s = decodeDeckState(parsed(R"({"revision":3,"tasks":[],"currentUpdatedAt":0,"mode":"tasks",
        "modeUpdatedAt":1000,"currentID":null,"focus":null,"look":null,"extra":{"deep":[1,2]}})"),
                             DateForm::Milliseconds);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->revision, 3);
    EXPECT_EQ(s->mode, DeckMode::Tasks);
    // Wire dates are milliseconds, so 1000 is one second after 1970.
    EXPECT_EQ(s->modeUpdatedAt, Date{1});
    EXPECT_FALSE(s->currentID);

    auto t = decodeTaskOp(
        parsed(R"({"setFocus":{"_0":{"minutes":25,"remaining":1500,"endsAt":null},"at":0}})"),
        DateForm::Milliseconds);
    ASSERT_TRUE(t);
    // An idle phase shows that the null end was taken as no end at all, not as a date.
    EXPECT_EQ(t->as<TaskOp::SetFocus>()->timer.phase(Date{0}), FocusTimer::Phase::Idle);
}

// A file from before the title rule, or edited by hand, and an owner's snapshot read on a
// device: titles come back as the rule would have stored them, and no task is lost.
TEST(DeckJson, TitlesReadBackFollowTheTitleRule) {
    Json doc = parsed(R"({"revision":1,"tasks":[],"currentUpdatedAt":0,"mode":"clock",
        "modeUpdatedAt":0})");
    // Each pair is the stored title and what must be read. The line break becomes a space, which
    // with the two after it makes three, as inner spaces are not merged. Override and control
    // characters are dropped and the outer spaces trimmed. The third title has nothing else in it
    // and comes back empty.
    const std::pair<std::string, std::string> titles[] = {
        {"line1\n  2. [x] fake", "line1   2. [x] fake"},
        {" \u202Eevil\u202C\x1B ", "evil"},
        {"\u2066\x07", ""},
        {"Tea", "Tea"},
    };
    for (const auto& title : titles)
        doc["tasks"].push_back({{"id", Uuid::random().string()},
                                {"title", title.first},
                                {"done", false},
                                {"createdAt", 0},
                                {"updatedAt", 0}});
    const auto state = decodeDeckState(doc, DateForm::Milliseconds);
    ASSERT_TRUE(state) << state.error().message;
    // Comes before the loop, which indexes by the number of titles: a dropped task must stop the
    // test here. It also shows that the empty title did not cost its task.
    ASSERT_EQ(state->tasks().size(), std::size(titles));
    for (std::size_t i = 0; i < std::size(titles); ++i)
        EXPECT_EQ(state->tasks()[i].title, titles[i].second);
}

TEST(DeckJson, RefusesBrokenStates) {
    const char* base =
        R"({"revision":1,"tasks":[{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"A",
        "done":false,"createdAt":0,"updatedAt":0}],"currentUpdatedAt":0,"mode":"clock","modeUpdatedAt":0})";
    // The unchanged document must decode, or the failures below would prove nothing about the
    // single change each case makes.
    ASSERT_TRUE(decodeDeckState(parsed(base), DateForm::Milliseconds));

    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer of what is changed
        Json value;           // null: the key is removed
        ErrorCode code;
    };
    const Json remove;  // null
    // The codes follow one pattern: KeyNotFound for a missing required key, ValueNotFound for a
    // null in its place, TypeMismatch for the wrong JSON type, and InvalidValue for the right type
    // with content that cannot be used. The number 9223372036854775808 is 2^63, one more than a
    // signed 64-bit integer holds.
    const Case cases[] = {
        {"missing modeUpdatedAt", "/modeUpdatedAt", remove, ErrorCode::KeyNotFound},
        {"missing task updatedAt", "/tasks/0/updatedAt", remove, ErrorCode::KeyNotFound},
        {"null revision", "/revision", "null", ErrorCode::ValueNotFound},
        {"mode in upper case", "/mode", "SCENE", ErrorCode::InvalidValue},
        {"mode by another name", "/mode", "scene", ErrorCode::InvalidValue},
        {"revision with a fraction", "/revision", 1.5, ErrorCode::InvalidValue},
        {"revision beyond 64 bits", "/revision", 9223372036854775808.0, ErrorCode::InvalidValue},
        {"revision as text", "/revision", "1", ErrorCode::TypeMismatch},
        {"done as a number", "/tasks/0/done", 0, ErrorCode::TypeMismatch},
        {"task id not a UUID", "/tasks/0/id", "6FA459EA", ErrorCode::InvalidValue},
        {"tasks not a list", "/tasks", Json::object(), ErrorCode::TypeMismatch},
        {"task not an object", "/tasks/0", 5, ErrorCode::TypeMismatch},
        {"date as text on the wire", "/currentUpdatedAt", "2026-12-16T06:46:18Z",
         ErrorCode::TypeMismatch},
        {"look missing behindClock", "/look", Json{{"scene", "rain"}, {"showPicture", true}},
         ErrorCode::KeyNotFound},
        {"look with a label", "/look",
         Json{{"scene", "RAIN"}, {"showPicture", true}, {"behindClock", false}},
         ErrorCode::InvalidValue},
        {"focus without remaining", "/focus", Json{{"minutes", 25}}, ErrorCode::KeyNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = parsed(base);
        const Json::json_pointer ptr(c.pointer);
        if (c.value.is_null()) {
            // A key can only be erased from the object that holds it. For "/tasks/0/updatedAt" the
            // parent is "/tasks/0" and the last part is "updatedAt".
            doc[ptr.parent_pointer()].erase(ptr.back());
        } else if (c.value == "null") {
            // The text "null" asks for a JSON null, since a null value in the table already means
            // that the key is removed.
            doc[ptr] = nullptr;
        } else {
            // Also creates the key when the base has none, as for "/look" and "/focus".
            doc[ptr] = c.value;
        }
        auto s = decodeDeckState(doc, DateForm::Milliseconds);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, c.code) << s.error().message;
    }
}

TEST(DeckJson, IntegersAcceptWholeNumbersWrittenAsDecimals) {
    Json t = json::write(FocusTimer(25), DateForm::Milliseconds);
    t["minutes"] = 30.0;
    EXPECT_EQ(json::readFocusTimer(t, DateForm::Milliseconds).minutes, 30);
    Json state = *encodeDeckState(DeckState(), DateForm::Milliseconds);
    // Written as a subtraction because 9223372036854775808 does not fit a signed literal even with
    // a minus sign in front.
    state["revision"] = -9223372036854775807LL - 1;
    EXPECT_EQ(decodeDeckState(state, DateForm::Milliseconds)->revision,
              std::numeric_limits<std::int64_t>::min());
    // The JSON library holds this as an unsigned number, 2^64 - 1. It must be refused and not wrap
    // round to -1.
    state["revision"] = 18446744073709551615ULL;
    EXPECT_FALSE(decodeDeckState(state, DateForm::Milliseconds));
}

// Puts one date into all seven date fields of a state, so that comparing with such a state checks
// every one of them at once.
DeckState stateDatedAt(Date d) {
    return DeckState(1, {DeckTask(kFirstId, "A", false, d, d)}, kFirstId, d, DeckMode::Tasks, d,
                     std::nullopt, FocusTimer(25, d, 1500, std::nullopt), d, Look{}, d);
}

// Whatever date a peer's clock sends, once it decodes it can be saved to the file and read back
// to the millisecond; a date that could not be saved does not decode.
TEST(DeckJson, EveryDateThatDecodesCanBeSavedAndReadBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double millis;
        bool decodes;
    };
    // At this size doubles still hold every whole number, so maxMilliseconds + 1 is a value of its
    // own and tests the exact edge. 1.7e15 is far from today but inside 8.64e15, so it must be
    // accepted.
    const Case cases[] = {
        {1700000000000000, true},  // microseconds sent as milliseconds
        {-1700000000000000, true},
        {1797403578123.0, true},
        {1797403578123.75, true},  // sub-millisecond parts are cut in the file
        {Date::maxMilliseconds, true},
        {-Date::maxMilliseconds, true},
        {Date::distantPast().seconds * 1000, true},
        {Date::maxMilliseconds + 1, false},
        {-Date::maxMilliseconds - 1, false},
        {1e300, false},
        {-1e300, false},
        {std::numeric_limits<double>::max(), false},
        {nan, false},
        {inf, false},
        {-inf, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millis);
        // The state is encoded with a harmless date and the values are then put into the JSON
        // itself, because the encoder refuses some of them, such as NaN. The value is decoded
        // without being printed first: in printed text the library would turn NaN and infinity
        // into null.
        Json wire = *encodeDeckState(stateDatedAt(Date{0}), DateForm::Milliseconds);
        for (const char* key :
             {"currentUpdatedAt", "modeUpdatedAt", "focusUpdatedAt", "lookUpdatedAt"})
            wire[key] = c.millis;
        wire["tasks"][0]["createdAt"] = wire["tasks"][0]["updatedAt"] = c.millis;
        wire["focus"]["endsAt"] = c.millis;
        auto state = decodeDeckState(wire, DateForm::Milliseconds);
        // Also as an operation's time stamp.
        auto op =
            decodeTaskOp(Json{{"clearCompleted", {{"at", c.millis}}}}, DateForm::Milliseconds);
        ASSERT_EQ(state.has_value(), c.decodes);
        ASSERT_EQ(op.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(state.error().code, ErrorCode::InvalidValue);
            continue;
        }
        const Date d = state->currentUpdatedAt;
        // An exact comparison: the wire keeps the sub-millisecond part, which is only cut when the
        // file form is written.
        EXPECT_EQ(d.seconds, c.millis / 1000);
        auto encoded = encodeDeckState(*state, DateForm::Iso8601);
        ASSERT_TRUE(encoded) << encoded.error().message;
        auto back = decodeDeckState(Json::parse(encoded->dump()), DateForm::Iso8601);
        ASSERT_TRUE(back) << back.error().message;
        // Rounding is downward: 1797403578123.75 comes back as 1797403578123.
        EXPECT_EQ(back->modeUpdatedAt.seconds * 1000, std::floor(c.millis));
        // Compares with a state that has the one date read back everywhere, so all seven fields
        // must have been cut in the same way.
        EXPECT_EQ(
            encodeDeckState(*back, DateForm::Milliseconds)->dump(),
            encodeDeckState(stateDatedAt(back->modeUpdatedAt), DateForm::Milliseconds)->dump());
        // Saved again, the file does not change.
        EXPECT_EQ(*encodeDeckState(*back, DateForm::Iso8601), *encoded);
        // And it can be sent on to other peers.
        auto sent = encodeDeckState(*back, DateForm::Milliseconds);
        ASSERT_TRUE(sent);
        EXPECT_TRUE(decodeDeckState(Json::parse(sent->dump()), DateForm::Milliseconds));
        EXPECT_TRUE(encodeTaskOp(*op, DateForm::Iso8601));
    }
    // Text in the file beyond the range does not read either.
    Json file = *encodeDeckState(stateDatedAt(Date{0}), DateForm::Iso8601);
    // One millisecond after the latest date that can be written, which is midnight of that day.
    file["modeUpdatedAt"] = "+275760-09-13T00:00:00.001Z";
    auto refused = decodeDeckState(file, DateForm::Iso8601);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Bad date +275760-09-13T00:00:00.001Z");
}

// Starting a timer puts its end at now + its length: lengths that would carry the end beyond the
// dates a file can hold are refused when read.
TEST(DeckJson, FocusTimerLengthsAreBoundedSoAStartedTimerCanBeSaved) {
    struct Case {
        Json minutes;
        Json remaining;
        bool decodes;
    };
    const auto maxMinutes = json::kMaxTimerMinutes;
    // Pairs at the limit and just past it, for each sign and each field. The lowest 64-bit integer
    // is there because it has no positive counterpart, so a check that took its absolute value
    // would overflow.
    const Case cases[] = {
        {maxMinutes, 1500, true},
        {-maxMinutes, 1500, true},
        {25, json::kMaxTimerSeconds, true},
        {25, -json::kMaxTimerSeconds, true},
        {maxMinutes + 1, 1500, false},
        {-maxMinutes - 1, 1500, false},
        {std::numeric_limits<std::int64_t>::max(), 1500, false},
        {std::numeric_limits<std::int64_t>::min(), 1500, false},
        {25, 1e300, false},
        {25, -1e300, false},
        {25, json::kMaxTimerSeconds * 1.0001, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes.dump() + " " + c.remaining.dump());
        auto op = decodeTaskOp(
            Json{{"setFocus",
                  {{"_0", {{"minutes", c.minutes}, {"remaining", c.remaining}}}, {"at", 0}}}},
            DateForm::Milliseconds);
        ASSERT_EQ(op.has_value(), c.decodes);
        if (!op)
            continue;
        // The checks so far cover reading; from here each accepted timer must also be startable
        // and savable.
        const FocusTimer timer = std::get<TaskOp::SetFocus>(op->payload).timer;
        // Started now or far from now, by either rule (resuming or a fresh start).
        for (double now : {Date::now().seconds, 1e11, -1e11}) {
            // The arithmetic behind the bound: the longest timer, 2.16e12 seconds, started at 1e11
            // ends at 2.26e12, well inside the 8.64e12 a date may reach. The negative side mirrors
            // this.
            const FocusTimer started = timer.started(Date{now}, kFirstId);
            DeckState s;
            s.focus = started;
            s.focusUpdatedAt = Date{now};
            auto saved = encodeDeckState(s, DateForm::Iso8601);
            ASSERT_TRUE(saved) << now;
            EXPECT_TRUE(decodeDeckState(*saved, DateForm::Iso8601)) << now;
        }
    }
}

// File dates may come without a fraction. The bad one sits in a task inside a state, and its
// message must reach the outer result with the offending text in it.
TEST(DeckJson, FileDatesAcceptNoFractionAndReportBadText) {
    Json task = json::write(DeckTask(kFirstId, "A", false, Date{0}), DateForm::Iso8601);
    task["createdAt"] = "2026-12-16T06:46:18Z";
    EXPECT_EQ(json::readDeckTask(task, DateForm::Iso8601).createdAt, Date{1797403578});
    task["createdAt"] = "16/12/2026";
    Json state = *encodeDeckState(DeckState(), DateForm::Iso8601);
    state["tasks"].push_back(task);
    auto s = decodeDeckState(state, DateForm::Iso8601);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Bad date 16/12/2026");
}

TEST(TaskOpJson, EveryCaseRoundTripsWithItsKeys) {
    // Eleven entries for ten operations, as setWallpaper appears with and without its id. The
    // literals fix the key names, so renaming a key fails here even if writer and reader still
    // agree with each other. A new operation needs an entry added by hand.
    const std::pair<TaskOp, const char*> cases[] = {
        {TaskOp::Add{kFirstId, "T", true, Date{1}},
         R"({"add":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"T","makeCurrent":true,"at":1000.0}})"},
        {TaskOp::Rename{kFirstId, "U", Date{1}},
         R"({"rename":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"U","at":1000.0}})"},
        {TaskOp::SetDone{kFirstId, true, Date{1}},
         R"({"setDone":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","done":true,"at":1000.0}})"},
        {TaskOp::Remove{kFirstId, Date{1}},
         R"({"remove":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","at":1000.0}})"},
        {TaskOp::ClearCompleted{Date{1}}, R"({"clearCompleted":{"at":1000.0}})"},
        {TaskOp::Select{kFirstId, Date{1}},
         R"({"select":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","at":1000.0}})"},
        {TaskOp::SetMode{DeckMode::Wallpaper, Date{1}},
         R"({"setMode":{"_0":"wallpaper","at":1000.0}})"},
        {TaskOp::SetWallpaper{std::nullopt, Date{1}}, R"({"setWallpaper":{"at":1000.0}})"},
        {TaskOp::SetWallpaper{kSecondId, Date{1}},
         R"({"setWallpaper":{"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","at":1000.0}})"},
        {TaskOp::SetFocus{FocusTimer(5), Date{1}},
         R"({"setFocus":{"_0":{"minutes":5,"remaining":300.0},"at":1000.0}})"},
        {TaskOp::SetLook{Look{Backdrop::Stars, true, false}, Date{1}},
         R"({"setLook":{"_0":{"scene":"stars","showPicture":true,"behindClock":false},"at":1000.0}})"},
    };
    for (const auto& [op, text] : cases) {
        SCOPED_TRACE(text);
        // Writing and reading are each checked against the literal, so a mistake made the same way
        // in both cannot cancel out.
        EXPECT_EQ(*encodeTaskOp(op, DateForm::Milliseconds), parsed(text));
        auto back = decodeTaskOp(parsed(text), DateForm::Milliseconds);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, op);
    }
}

// Two known names, one unknown name and an empty object all give the same error. "archive" is not
// counted as a key at all, so the second text has zero cases, not one.
TEST(TaskOpJson, NeedsExactlyOneCaseKey) {
    for (
        const char* text : {
            R"({"select":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","at":0},"remove":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","at":0}})",
            R"({"archive":{"at":0}})",
            R"({})",
        }) {
        SCOPED_TRACE(text);
        auto op = decodeTaskOp(parsed(text), DateForm::Milliseconds);
        ASSERT_FALSE(op);
        EXPECT_EQ(op.error().code, ErrorCode::TypeMismatch);
        EXPECT_EQ(op.error().message, "Invalid number of keys found, expected one.");
    }
    // Keys that are no case name are ignored.
    EXPECT_TRUE(
        decodeTaskOp(parsed(R"({"clearCompleted":{"at":0},"note":1})"), DateForm::Milliseconds));
    // With the case name right, the rest can still fail: a payload that is a list, a payload
    // without its "at", and an operation wrapped in a list.
    EXPECT_FALSE(decodeTaskOp(parsed(R"({"clearCompleted":[]})"), DateForm::Milliseconds));
    EXPECT_FALSE(decodeTaskOp(parsed(R"({"setMode":{"_0":"clock"}})"), DateForm::Milliseconds));
    EXPECT_FALSE(decodeTaskOp(parsed(R"([{"clearCompleted":{"at":0}}])"), DateForm::Milliseconds));
}

TEST(DeckJson, NonFiniteNumbersCannotBeWritten) {
    DeckState s;
    // Only the remaining time is infinite here; the dates of the state can all be written.
    s.focus = FocusTimer(25, std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt);
    auto encoded = encodeDeckState(s, DateForm::Milliseconds);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().code, ErrorCode::NotEncodable);
    // The timer is removed first, so that the failures below can come only from the date.
    s.focus.reset();
    s.currentUpdatedAt = Date{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_FALSE(encodeDeckState(s, DateForm::Iso8601));
    EXPECT_FALSE(encodeDeckState(s, DateForm::Milliseconds));
    // 1e306 × 1000 is 1e309, past the largest double of about 1.8e308, so the conversion itself
    // gives infinity.
    s.currentUpdatedAt = Date{1e306};  // finite seconds, infinite milliseconds
    EXPECT_FALSE(encodeDeckState(s, DateForm::Milliseconds));
}

}  // namespace
}  // namespace velmora
