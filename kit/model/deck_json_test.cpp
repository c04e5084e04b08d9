#include "kit/model/deck_json.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using json::DateForm;
using json::Json;

const Uuid kA = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");
const Uuid kB = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");

DeckState fullState() {
    return DeckState(
        7,
        {DeckTask(kA, "Write \"report\" \u00E9", false, Date{1797403578.125}, Date{1797403600.5}),
         DeckTask(kB, "Call", true, Date{1.25})},
        kB, Date{1797403578.5}, DeckMode::Focus, Date::distantPast(), kA,
        FocusTimer(25, Date{1797405078.0}, 1500, kA), Date{1797403578.0},
        Look{Backdrop::Lava, false, true}, Date{1797403579.0});
}

Json parsed(const char* text) {
    return Json::parse(text);
}

TEST(DeckJson, StateRoundTripsInBothDateForms) {
    for (auto form : {DateForm::Milliseconds, DateForm::Iso8601}) {
        SCOPED_TRACE(static_cast<int>(form));
        const DeckState s = fullState();
        auto encoded = encodeDeckState(s, form);
        ASSERT_TRUE(encoded);
        auto decoded = decodeDeckState(Json::parse(encoded->dump()), form);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, s);
        EXPECT_EQ(decodeDeckState(*encoded, form)->task(kB)->title, "Call");
    }
}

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
    const Json timer = json::write(FocusTimer(10), DateForm::Milliseconds);
    EXPECT_EQ(timer, parsed(R"({"minutes":10,"remaining":600.0})"));
}

TEST(DeckJson, ReadsNullOptionalsAsAbsentAndIgnoresUnknownKeys) {
    auto s = decodeDeckState(parsed(R"({"revision":3,"tasks":[],"currentUpdatedAt":0,"mode":"tasks",
        "modeUpdatedAt":1000,"currentID":null,"focus":null,"look":null,"extra":{"deep":[1,2]}})"),
                             DateForm::Milliseconds);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->revision, 3);
    EXPECT_EQ(s->mode, DeckMode::Tasks);
    EXPECT_EQ(s->modeUpdatedAt, Date{1});
    EXPECT_FALSE(s->currentID);

    auto t = decodeTaskOp(
        parsed(R"({"setFocus":{"_0":{"minutes":25,"remaining":1500,"endsAt":null},"at":0}})"),
        DateForm::Milliseconds);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->as<TaskOp::SetFocus>()->timer.phase(Date{0}), FocusTimer::Phase::Idle);
}

TEST(DeckJson, RefusesBrokenStates) {
    const char* base =
        R"({"revision":1,"tasks":[{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"A",
        "done":false,"createdAt":0,"updatedAt":0}],"currentUpdatedAt":0,"mode":"clock","modeUpdatedAt":0})";
    ASSERT_TRUE(decodeDeckState(parsed(base), DateForm::Milliseconds));

    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer of what is changed
        Json value;           // null: the key is removed
        ErrorCode code;
    };
    const Json remove;  // null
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
            doc[ptr.parent_pointer()].erase(ptr.back());
        } else if (c.value == "null") {
            doc[ptr] = nullptr;
        } else {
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
    t["minutes"] = -9223372036854775807LL - 1;
    EXPECT_EQ(json::readFocusTimer(t, DateForm::Milliseconds).minutes,
              std::numeric_limits<std::int64_t>::min());
    t["minutes"] = 18446744073709551615ULL;
    EXPECT_THROW(json::readFocusTimer(t, DateForm::Milliseconds), json::CodingError);
}

TEST(DeckJson, FileDatesAcceptNoFractionAndReportBadText) {
    Json task = json::write(DeckTask(kA, "A", false, Date{0}), DateForm::Iso8601);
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
    const std::pair<TaskOp, const char*> cases[] = {
        {TaskOp::Add{kA, "T", true, Date{1}},
         R"({"add":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"T","makeCurrent":true,"at":1000.0}})"},
        {TaskOp::Rename{kA, "U", Date{1}},
         R"({"rename":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","title":"U","at":1000.0}})"},
        {TaskOp::SetDone{kA, true, Date{1}},
         R"({"setDone":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","done":true,"at":1000.0}})"},
        {TaskOp::Remove{kA, Date{1}},
         R"({"remove":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","at":1000.0}})"},
        {TaskOp::ClearCompleted{Date{1}}, R"({"clearCompleted":{"at":1000.0}})"},
        {TaskOp::Select{kA, Date{1}},
         R"({"select":{"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","at":1000.0}})"},
        {TaskOp::SetMode{DeckMode::Wallpaper, Date{1}},
         R"({"setMode":{"_0":"wallpaper","at":1000.0}})"},
        {TaskOp::SetWallpaper{std::nullopt, Date{1}}, R"({"setWallpaper":{"at":1000.0}})"},
        {TaskOp::SetWallpaper{kB, Date{1}},
         R"({"setWallpaper":{"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA","at":1000.0}})"},
        {TaskOp::SetFocus{FocusTimer(5), Date{1}},
         R"({"setFocus":{"_0":{"minutes":5,"remaining":300.0},"at":1000.0}})"},
        {TaskOp::SetLook{Look{Backdrop::Stars, true, false}, Date{1}},
         R"({"setLook":{"_0":{"scene":"stars","showPicture":true,"behindClock":false},"at":1000.0}})"},
    };
    for (const auto& [op, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(*encodeTaskOp(op, DateForm::Milliseconds), parsed(text));
        auto back = decodeTaskOp(parsed(text), DateForm::Milliseconds);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, op);
    }
}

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
    EXPECT_FALSE(decodeTaskOp(parsed(R"({"clearCompleted":[]})"), DateForm::Milliseconds));
    EXPECT_FALSE(decodeTaskOp(parsed(R"({"setMode":{"_0":"clock"}})"), DateForm::Milliseconds));
    EXPECT_FALSE(decodeTaskOp(parsed(R"([{"clearCompleted":{"at":0}}])"), DateForm::Milliseconds));
}

TEST(DeckJson, NonFiniteNumbersCannotBeWritten) {
    DeckState s;
    s.focus = FocusTimer(25, std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt);
    auto encoded = encodeDeckState(s, DateForm::Milliseconds);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().code, ErrorCode::NotEncodable);
    s.focus.reset();
    s.currentUpdatedAt = Date{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_FALSE(encodeDeckState(s, DateForm::Iso8601));
    EXPECT_FALSE(encodeDeckState(s, DateForm::Milliseconds));
    s.currentUpdatedAt = Date{1e306};  // finite seconds, infinite milliseconds
    EXPECT_FALSE(encodeDeckState(s, DateForm::Milliseconds));
}

}  // namespace
}  // namespace velmora
