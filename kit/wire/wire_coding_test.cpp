#include "kit/wire/wire_coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/model/board_json.h"
#include "kit/model/deck_json.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using json::Json;

const Uuid kA = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");

const char* const kHello = R"({"hello":{"deviceID":"dev-1","name":"Desk","revision":4}})";

std::string envelope(std::string_view v, std::string_view msg) {
    return R"({"v":)" + std::string(v) + R"(,"msg":)" + std::string(msg) + "}";
}

DeckState sampleState() {
    DeckState s(12, {DeckTask(kA, "Plan the week", false, Date{1797403578.123456})}, kA,
                Date{1797403578.5}, DeckMode::Tasks, Date{3}, std::nullopt,
                FocusTimer(25).started(Date{100}, kA), Date{100},
                Look{Backdrop::Drive, true, false}, Date{4});
    return s;
}

Board sampleBoard() {
    Notice up;
    up.name = "build";
    up.text = "Build failed";
    up.icon = "bug";
    up.color = "#FF0000";
    up.priority = NoticePriority::High;
    up.progress = 3;
    up.source = "cli";
    up.postedAt = Date{1797403578.5};
    up.shownAt = Date{1797403579.25};
    Notice held = up;
    held.name = "air";
    held.hold = true;
    held.shownAt.reset();
    Card card;
    card.name = "inbox";
    card.text = "Inbox 3";
    card.chart = {1, 2.5};
    card.lifetime = 60;
    card.source = "mqtt";
    card.updatedAt = Date{1797403000.125};
    return Board::fromRecords({up, held}, {card});
}

IconImage sampleIcon() {
    IconImage image;
    image.frames.resize(2);
    image.frames[0].dots[5] = RGB8{1, 2, 3};
    image.frames[1].delayMs = 250;
    return image;
}

std::vector<WireMessage> everyKind() {
    WallpaperImage image{kA, 2, 1, {255, 0, 0, 0, 0, 255}, true};
    return {
        {WireMessage::Hello{"dev-1", "Kitchen \u00E9", -3}},
        {WireMessage::Snapshot{sampleState()}},
        {WireMessage::Ops{{TaskOp::Add{kA, "Tea", true, Date{1797403578.001}},
                           TaskOp::ClearCompleted{Date{2}},
                           TaskOp::SetFocus{FocusTimer(5), Date{9}}}}},
        {WireMessage::Message{"HELLO \"world\"\n", 6.5}},
        {WireMessage::Voice{kA, "add a task to buy milk"}},
        {WireMessage::VoiceStatusUpdate{kA, VoiceStatus::thinking()}},
        {WireMessage::VoiceStatusUpdate{kA, VoiceStatus::reply("Done.")}},
        {WireMessage::VoiceStatusUpdate{kA, VoiceStatus::error("TIMED OUT")}},
        {WireMessage::Wallpaper{image}},
        {WireMessage::Wallpaper{std::nullopt}},
        {WireMessage::BoardUpdate{sampleBoard()}},
        {WireMessage::BoardUpdate{Board{}}},
        {WireMessage::Dismiss{"build"}},
        {WireMessage::Icon{"my-cat", sampleIcon()}},
        {WireMessage::Icon{"my-cat", std::nullopt}},
    };
}

TEST(WireCoding, EveryKindRoundTrips) {
    for (const auto& message : everyKind()) {
        SCOPED_TRACE(message.payload.index());
        auto bytes = WireCoding::encode(message);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(bytes->find('\n'), std::string::npos);  // compact
        auto back = WireCoding::decode(*bytes);
        ASSERT_TRUE(back);
        if (const auto* snap = back->as<WireMessage::Snapshot>()) {
            // Dates pass through milliseconds; the error stays far below a microsecond.
            const auto& task = snap->state.tasks().at(0);
            EXPECT_NEAR(task.createdAt.seconds, 1797403578.123456, 1e-6);
            EXPECT_EQ(snap->state.revision, 12);
            EXPECT_EQ(snap->state.focus, sampleState().focus);
        } else {
            EXPECT_EQ(*back, message);
        }
    }
}

TEST(WireCoding, WritesTheEnvelopeAndCaseObjects) {
    auto j = [](const WireMessage& m) { return Json::parse(*WireCoding::encode(m)); };
    EXPECT_EQ(j({WireMessage::Wallpaper{}}), Json::parse(R"({"v":1,"msg":{"wallpaper":{}}})"));
    EXPECT_EQ(
        j({WireMessage::VoiceStatusUpdate{kA, VoiceStatus::thinking()}}),
        Json::parse(R"({"v":1,"msg":{"voiceStatus":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E",
                  "status":{"thinking":{}}}}})"));
    EXPECT_EQ(j({WireMessage::VoiceStatusUpdate{
                  kA, VoiceStatus::reply("Hi")}})["msg"]["voiceStatus"]["status"],
              Json::parse(R"({"reply":{"_0":"Hi"}})"));
    const Json snap = j({WireMessage::Snapshot{sampleState()}});
    EXPECT_EQ(snap["msg"]["snapshot"]["_0"]["currentUpdatedAt"], 1797403578500.0);
    // The snapshot's text is written directly; it is the envelope document's compact print.
    const Json envelope = {
        {"v", 1},
        {"msg",
         {{"snapshot", {{"_0", json::write(sampleState(), json::DateForm::Milliseconds)}}}}}};
    EXPECT_EQ(*WireCoding::encode({WireMessage::Snapshot{sampleState()}}), envelope.dump());
    EXPECT_EQ(j({WireMessage::Ops{}})["msg"], Json::parse(R"({"ops":{"_0":[]}})"));
    EXPECT_EQ(j({WireMessage::BoardUpdate{}}),
              Json::parse(R"({"v":1,"msg":{"board":{"notices":[],"cards":[]}}})"));
    const Json board = j({WireMessage::BoardUpdate{sampleBoard()}})["msg"]["board"];
    EXPECT_EQ(board, json::write(sampleBoard(), json::DateForm::Milliseconds));
    EXPECT_EQ(board["notices"][0]["shownAt"], 1797403579250.0);
    EXPECT_FALSE(board.contains("nextNumber"));
    EXPECT_EQ(j({WireMessage::Dismiss{"air"}})["msg"],
              Json::parse(R"({"dismiss":{"name":"air"}})"));
    EXPECT_EQ(j({WireMessage::Icon{"x", std::nullopt}})["msg"],
              Json::parse(R"({"icon":{"name":"x"}})"));
    const Json icon = j({WireMessage::Icon{"x", sampleIcon()}})["msg"]["icon"];
    EXPECT_EQ(icon["image"]["frames"].size(), 2u);
    EXPECT_EQ(icon["image"]["frames"][1]["delayMs"], 250);
}

TEST(WireCoding, DecodesOrDropsEachEnvelope) {
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
    };
    const std::string state =
        R"({"revision":1,"tasks":[],"currentUpdatedAt":0,"mode":"clock","modeUpdatedAt":0})";
    const Case cases[] = {
        {"hello", envelope("1", kHello), true},
        {"older version", envelope("0", kHello), true},
        {"negative version", envelope("-4", kHello), true},
        {"newer version", envelope("2", kHello), false},
        {"version as text", envelope("\"1\"", kHello), false},
        {"version with a fraction", envelope("1.5", kHello), false},
        {"no version", std::string(R"({"msg":)") + kHello + "}", false},
        {"no message", R"({"v":1})", false},
        {"empty message object", envelope("1", "{}"), false},
        {"two case keys",
         envelope("1", R"({"hello":{"deviceID":"a","name":"b","revision":0},"ops":{"_0":[]}})"),
         false},
        {"a case key and another key",
         envelope("1", R"({"hello":{"deviceID":"a","name":"b","revision":0},"debug":true})"), true},
        {"unknown kind", envelope("1", R"({"shout":{"text":"hi"}})"), false},
        {"payload not an object", envelope("1", R"({"hello":[]})"), false},
        {"snapshot", envelope("1", R"({"snapshot":{"_0":)" + state + "}}"), true},
        {"snapshot with an unknown mode",
         envelope(
             "1",
             R"({"snapshot":{"_0":{"revision":1,"tasks":[],"currentUpdatedAt":0,"mode":"party","modeUpdatedAt":0}}})"),
         false},
        {"ops with an unknown operation",
         envelope("1", R"({"ops":{"_0":[{"clearCompleted":{"at":0}},{"archive":{"at":0}}]}})"),
         false},
        {"voice with a bad id", envelope("1", R"({"voice":{"id":"nope","transcript":"x"}})"),
         false},
        {"status thinking with members",
         envelope(
             "1",
             R"({"voiceStatus":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","status":{"thinking":{"x":1}}}})"),
         true},
        {"status thinking not an object",
         envelope(
             "1",
             R"({"voiceStatus":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","status":{"thinking":true}}})"),
         false},
        {"wallpaper with bad Base64",
         envelope(
             "1",
             R"({"wallpaper":{"_0":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","width":1,"height":1,"rgb":"!!!!","fill":true}}})"),
         false},
        {"wallpaper null", envelope("1", R"({"wallpaper":{"_0":null}})"), true},
        {"message with text seconds", envelope("1", R"({"message":{"text":"x","seconds":"5"}})"),
         false},
        {"board", envelope("1", R"({"board":{"notices":[],"cards":[]}})"), true},
        {"board without cards", envelope("1", R"({"board":{"notices":[]}})"), false},
        {"board with a bad notice",
         envelope("1",
                  R"({"board":{"cards":[],"notices":[{"name":"a","text":"x","priority":"loud",
                  "seconds":8,"hold":false,"source":"cli","postedAt":0}]}})"),
         false},
        {"dismiss", envelope("1", R"({"dismiss":{"name":"build.1"}})"), true},
        {"dismiss without a name", envelope("1", R"({"dismiss":{}})"), false},
        {"dismiss with a bad name", envelope("1", R"({"dismiss":{"name":"a/../b"}})"), false},
        {"icon removed", envelope("1", R"({"icon":{"name":"cat","image":null}})"), true},
        {"icon with a bad name", envelope("1", R"({"icon":{"name":""}})"), false},
        {"icon with no frames", envelope("1", R"({"icon":{"name":"cat","image":{"frames":[]}}})"),
         false},
        {"top level array", "[1,2]", false},
        {"empty", "", false},
        {"truncated", envelope("1", kHello).substr(0, 30), false},
        {"invalid UTF-8",
         envelope("1", "{\"hello\":{\"deviceID\":\"\xC3\x28\",\"name\":\"b\",\"revision\":0}}"),
         false},
        {"huge number", envelope("1e999", kHello), false},
        {"deep nesting", envelope("1", std::string(100000, '[') + std::string(100000, ']')), false},
        {"deep nesting in an ignored key",
         R"({"v":1,"msg":)" + std::string(kHello) + R"(,"x":)" + std::string(5000, '[') +
             std::string(5000, ']') + "}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WireCoding::decode(c.bytes).has_value(), c.decodes);
    }
}

// A peer's clock may be far off (microseconds sent as milliseconds, or garbage): whatever date
// decodes is applied and can still be saved; one that could not be saved drops the message.
// A reader that falls behind passes over snapshots and pictures that a later one replaces, by
// their first bytes: whatever is named so must be that case if it decodes at all, and what this
// encoder writes is always named.
TEST(WireCoding, NamesTheWholeValueCasesFromTheirFirstBytes) {
    using W = WireCoding::WholeValue;
    for (const WireMessage& m : everyKind()) {
        const auto bytes = WireCoding::encode(m);
        ASSERT_TRUE(bytes);
        SCOPED_TRACE(*bytes);
        const std::optional<W> expected = m.as<WireMessage::Snapshot>()    ? W::Snapshot
                                          : m.as<WireMessage::Wallpaper>() ? W::Wallpaper
                                                                           : std::optional<W>();
        EXPECT_EQ(WireCoding::wholeValueCase(*bytes), expected);
    }
    const std::string state =
        R"({"revision":1,"tasks":[],"currentUpdatedAt":0,"mode":"clock","modeUpdatedAt":0})";
    const std::string snapshot = R"({"snapshot":{"_0":)" + state + "}}";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<W> named;
    };
    const Case cases[] = {
        {"version first", envelope("1", snapshot), W::Snapshot},
        {"version last", R"({"msg":)" + snapshot + R"(,"v":1})", W::Snapshot},
        {"spaces between tokens", " {\n\"v\" :\t0 , \"msg\" : { \"wallpaper\" : {} } }",
         W::Wallpaper},
        {"newer version", envelope("2", snapshot), W::Snapshot},
        {"no version after the message", R"({"msg":)" + snapshot + "}", W::Snapshot},
        {"two case keys", envelope("1", R"({"snapshot":{"_0":)" + state + R"(},"ops":{"_0":[]}})"),
         W::Snapshot},
        {"another key first", envelope("1", R"({"debug":1,"snapshot":{"_0":)" + state + "}}"),
         std::nullopt},
        {"an escaped key", envelope("1", R"({"snaps\u0068ot":{"_0":)" + state + "}}"),
         std::nullopt},
        {"another key before the version", R"({"x":1,"v":1,"msg":)" + snapshot + "}", std::nullopt},
        {"version as text", envelope("\"1\"", snapshot), std::nullopt},
        {"a key that only starts alike", envelope("1", R"({"snapshots":{}})"), std::nullopt},
        {"hello", envelope("1", kHello), std::nullopt},
        {"message", envelope("1", R"({"message":{"text":"x","seconds":1}})"), std::nullopt},
        {"the head past the look-ahead", std::string(300, ' ') + envelope("1", snapshot),
         std::nullopt},
        {"cut in the key", R"({"v":1,"msg":{"snaps)", std::nullopt},
        {"empty", "", std::nullopt},
        {"array", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WireCoding::wholeValueCase(c.bytes), c.named);
        if (!c.named)
            continue;
        if (const auto decoded = WireCoding::decode(c.bytes)) {
            EXPECT_TRUE(*c.named == W::Snapshot ? decoded->as<WireMessage::Snapshot>() != nullptr
                                                : decoded->as<WireMessage::Wallpaper>() != nullptr);
        }
    }
    // The one way the head and the decoder part: the envelope's key given twice (the decoder
    // keeps the last). No writer repeats a key; a reader that passes over such a message has a
    // newer snapshot in hand.
    const std::string twice = R"({"msg":)" + snapshot + R"(,"msg":)" + kHello + R"(,"v":1})";
    EXPECT_EQ(WireCoding::wholeValueCase(twice), W::Snapshot);
    EXPECT_TRUE(WireCoding::decode(twice)->as<WireMessage::Hello>());
}

// A run of envelopes that piled up: the newest state and picture that decode, and everything
// else in order.
TEST(WireCoding, DecodesTheNewestStateAndPictureOfARun) {
    const auto state = [](std::int64_t revision) {
        DeckState s = sampleState();
        s.revision = revision;
        return WireMessage{WireMessage::Snapshot{s}};
    };
    const auto picture = [](std::uint8_t red) {
        return WireMessage{WireMessage::Wallpaper{WallpaperImage{kA, 1, 1, {red, 0, 0}, true}}};
    };
    const auto note = [](const char* text) { return WireMessage{WireMessage::Message{text, 5}}; };
    const auto bytes = [](const WireMessage& m) { return *WireCoding::encode(m); };
    const std::string broken = R"({"v":1,"msg":{"snapshot":{"_0":{"revision":"x"}}}})";
    const std::string twice =
        R"({"msg":{"snapshot":{}},"msg":)" + std::string(kHello) + R"(,"v":1})";
    const std::string spelledOtherwise =
        R"({"v":1,"msg":{"debug":0,"snapshot":{"_0":)" +
        bytes(state(7)).substr(std::string_view(R"({"msg":{"snapshot":{"_0":)").size());
    ASSERT_TRUE(WireCoding::decode(spelledOtherwise));
    const WireMessage hello = *WireCoding::decode(envelope("1", kHello));
    struct Case {
        const char* name;
        std::vector<std::string> run;
        std::vector<WireMessage> kept;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"one of each",
         {bytes(state(1)), bytes(note("A")), bytes(picture(1))},
         {state(1), note("A"), picture(1)}},
        {"a flood with notes and pictures between",
         {bytes(state(1)), bytes(note("A")), bytes(state(2)), bytes(picture(1)), bytes(note("B")),
          bytes(WireMessage{WireMessage::Wallpaper{std::nullopt}}), bytes(state(3))},
         {note("A"), note("B"), WireMessage{WireMessage::Wallpaper{std::nullopt}}, state(3)}},
        {"the newest does not decode", {bytes(state(1)), bytes(state(2)), broken}, {state(2)}},
        {"none decodes", {broken, broken}, {}},
        {"the newest is named a snapshot but reads as another case",
         {bytes(state(1)), twice},
         {state(1), hello}},
        {"a snapshot spelled otherwise is not passed over",
         {bytes(state(1)), spelledOtherwise, bytes(state(2))},
         {*WireCoding::decode(spelledOtherwise), state(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string_view> run(c.run.begin(), c.run.end());
        EXPECT_EQ(WireCoding::decodeNewest(run), c.kept);
    }
}

TEST(WireCoding, FarDatesDecodeOnlyWhenTheyCanBeSaved) {
    struct Case {
        const char* at;
        bool decodes;
    };
    const Case cases[] = {
        {"1700000000000000", true},
        {"-1700000000000000", true},
        {"1.7e15", true},
        {"8640000000000000", true},
        {"-8640000000000000", true},
        {"8640000000000001", false},
        {"1e300", false},
        {"-1e300", false},
        {"1.7976931348623157e308", false},
        {"9223372036854775807", false},
        {"18446744073709551615", false},
        {"1e400", false},
        {"NaN", false},
        {"Infinity", false},
        {"-Infinity", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const std::string add =
            R"({"add":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"T","makeCurrent":true,"at":)" +
            std::string(c.at) + "}}";
        auto message = WireCoding::decode(envelope("1", R"({"ops":{"_0":[)" + add + "]}}"));
        ASSERT_EQ(message.has_value(), c.decodes);
        if (!message)
            continue;
        DeckState state;
        for (const auto& op : std::get<WireMessage::Ops>(message->payload).ops)
            EXPECT_TRUE(state.apply(op));
        auto file = encodeDeckState(state, json::DateForm::Iso8601);
        ASSERT_TRUE(file) << file.error().message;
        auto back = decodeDeckState(Json::parse(file->dump(2)), json::DateForm::Iso8601);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->tasks()[0].createdAt, state.tasks()[0].createdAt);
        EXPECT_TRUE(WireCoding::encode({WireMessage::Snapshot{*back}}));
    }
}

// A board from a peer holds no more than the companion's own can.
TEST(WireCoding, ABoardDecodesWithinTheBounds) {
    Json notices = Json::array();
    Json cards = Json::array();
    for (int i = 0; i < 100; ++i) {
        const std::string name = "n" + std::to_string(i);
        notices.push_back({{"name", name},
                           {"text", "x"},
                           {"priority", "low"},
                           {"seconds", 8},
                           {"hold", false},
                           {"source", "cli"},
                           {"postedAt", i}});
        if (i % 2 == 0)
            notices.back()["shownAt"] = i;
        cards.push_back(
            {{"name", name}, {"text", "x"}, {"seconds", 6}, {"source", "cli"}, {"updatedAt", i}});
    }
    const Json doc = {{"v", 1}, {"msg", {{"board", {{"notices", notices}, {"cards", cards}}}}}};
    auto m = WireCoding::decode(doc.dump());
    ASSERT_TRUE(m);
    const auto* update = m->as<WireMessage::BoardUpdate>();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->board.notices().size(), Board::kMaxNotices);
    EXPECT_EQ(update->board.cards().size(), Board::kMaxCards);
    // Only the first of them is up; the others that say so are dropped.
    ASSERT_TRUE(update->board.showing());
    EXPECT_EQ(update->board.showing()->name, "n0");
    EXPECT_EQ(update->board.notice("n2"), nullptr);
    EXPECT_EQ(update->board.notices().back().name, "n61");
}

TEST(WireCoding, NonFiniteNumbersFailToEncode) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& m : {WireMessage{WireMessage::Message{"x", inf}},
                          WireMessage{WireMessage::Message{"x", std::nan("")}},
                          WireMessage{WireMessage::Ops{{TaskOp::ClearCompleted{Date{inf}}}}},
                          WireMessage{WireMessage::Icon{"cat", IconImage{}}}}) {
        auto bytes = WireCoding::encode(m);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().code, ErrorCode::NotEncodable);
    }
    auto bad = WireCoding::encode({WireMessage::Message{"\xFF\xFE", 1}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::NotEncodable);
}

TEST(DeviceIntro, DecodesOnlyIntrosWithAnIdentifier) {
    EXPECT_EQ(DeviceIntro::decode(DeviceIntro{"ipad-7", "Desk"}.encode()),
              (DeviceIntro{"ipad-7", "Desk"}));
    EXPECT_EQ(DeviceIntro::decode(R"({"name":"Desk","deviceID":"x","extra":1})"),
              (DeviceIntro{"x", "Desk"}));
    for (const std::optional<std::string>& bytes :
         {std::optional<std::string>{}, std::optional<std::string>{"not json"},
          std::optional<std::string>{R"({"deviceID":"x"})"},
          std::optional<std::string>{R"({"deviceID":"","name":"Desk"})"},
          std::optional<std::string>{R"({"deviceID":5,"name":"Desk"})"},
          std::optional<std::string>{R"(["x","Desk"])"}, std::optional<std::string>{""}}) {
        SCOPED_TRACE(bytes.value_or("<none>"));
        EXPECT_FALSE(DeviceIntro::decode(bytes));
    }
}

}  // namespace
}  // namespace velmora
