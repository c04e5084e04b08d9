/*
 * Turns deck records and operations into JSON values and back, field by field. The throwing
 * functions build on each other: a state is written and read through the functions for its tasks,
 * timer and look, and an operation through those for its timer or look. The caller's DateForm is
 * handed down through each of these calls, so all dates of one document have the same form. The
 * functions at the end run the throwing ones inside json::catching and hand back a Result. Nothing
 * is kept between calls.
 */
#include "kit/model/deck_json.h"

#include <array>
#include <cmath>

#include "kit/model/text.h"

namespace velmora::json {

namespace {

// A value that is not a string already fails in readString. The error raised here is for a string
// that names no mode, and its message carries that string as it was read.
DeckMode readMode(const Json& value, std::string_view what) {
    const std::string raw = readString(value, what);
    auto mode = deckModeFromRaw(raw);
    if (!mode)
        raise(ErrorCode::InvalidValue,
              "Cannot initialize DeckMode from invalid String value " + raw);
    return *mode;
}

Backdrop readBackdrop(const Json& value, std::string_view what) {
    const std::string raw = readString(value, what);
    auto scene = backdropFromRaw(raw);
    if (!scene)
        raise(ErrorCode::InvalidValue,
              "Cannot initialize Backdrop from invalid String value " + raw);
    return *scene;
}

// Absence and bad content are kept apart: a missing key or a null gives nullopt, while a value
// that is present but malformed still throws and fails the whole read.
std::optional<Uuid> readOptionalUuid(const Json& object, std::string_view key) {
    const Json* v = optional(object, key);
    return v ? std::optional<Uuid>(readUuid(*v, key)) : std::nullopt;
}

std::optional<Date> readOptionalDate(const Json& object, std::string_view key, DateForm form) {
    const Json* v = optional(object, key);
    return v ? std::optional<Date>(readDate(*v, form, key)) : std::nullopt;
}

// The position of a name here is its case number in readTaskOp, so the two must change together:
// "setDone" stands at index 2 and is read by case 2. The spelling must also match the names that
// the writer passes to wrap().
constexpr std::array<std::string_view, 10> kOpCases{
    "add",    "rename",  "setDone",      "remove",   "clearCompleted",
    "select", "setMode", "setWallpaper", "setFocus", "setLook"};

}  // namespace

// The title goes out as the task holds it. The title rule is applied on the way in, by
// readDeckTask.
Json write(const DeckTask& task, DateForm form) {
    return Json::object({{"id", writeUuid(task.id)},
                         {"title", task.title},
                         {"done", task.done},
                         {"createdAt", writeDate(task.createdAt, form, "createdAt")},
                         {"updatedAt", writeDate(task.updatedAt, form, "updatedAt")}});
}

Json write(const Look& look) {
    return Json::object({{"scene", rawValue(look.scene)},
                         {"showPicture", look.showPicture},
                         {"behindClock", look.behindClock}});
}

// A remaining time that is not finite makes writeDouble throw, so no half-written timer comes out.
Json write(const FocusTimer& timer, DateForm form) {
    Json out = Json::object(
        {{"minutes", timer.minutes}, {"remaining", writeDouble(timer.remaining, "remaining")}});
    if (timer.endsAt)
        out["endsAt"] = writeDate(*timer.endsAt, form, "endsAt");
    if (timer.taskID)
        out["taskID"] = writeUuid(*timer.taskID);
    return out;
}

// Nothing is checked across fields: a currentID whose task has left the list is written all the
// same, and it reads back the same way.
Json write(const DeckState& state, DateForm form) {
    Json tasks = Json::array();
    for (const auto& task : state.tasks())
        tasks.push_back(write(task, form));
    Json out = Json::object(
        {{"revision", state.revision},
         {"tasks", std::move(tasks)},
         {"currentUpdatedAt", writeDate(state.currentUpdatedAt, form, "currentUpdatedAt")},
         {"mode", rawValue(state.mode)},
         {"modeUpdatedAt", writeDate(state.modeUpdatedAt, form, "modeUpdatedAt")}});
    if (state.currentID)
        out["currentID"] = writeUuid(*state.currentID);
    if (state.wallpaperID)
        out["wallpaperID"] = writeUuid(*state.wallpaperID);
    if (state.focus)
        out["focus"] = write(*state.focus, form);
    if (state.focusUpdatedAt)
        out["focusUpdatedAt"] = writeDate(*state.focusUpdatedAt, form, "focusUpdatedAt");
    if (state.look)
        out["look"] = write(*state.look);
    if (state.lookUpdatedAt)
        out["lookUpdatedAt"] = writeDate(*state.lookUpdatedAt, form, "lookUpdatedAt");
    return out;
}

// std::visit picks the overload for the held operation. An operation type without an overload here
// does not compile, whereas readTaskOp has no such guard and depends on kOpCases and its switch
// being kept in step.
Json write(const TaskOp& op, DateForm form) {
    struct Visitor {
        DateForm form;
        Json at(Date d) const { return writeDate(d, form, "at"); }
        // Taking the payload as Json lets callers pass a braced list of key and value pairs, which
        // the library turns into an object.
        Json wrap(std::string_view name, Json payload) const {
            return Json::object({{name, std::move(payload)}});
        }

        Json operator()(const TaskOp::Add& o) const {
            return wrap("add", {{"id", writeUuid(o.id)},
                                {"title", o.title},
                                {"makeCurrent", o.makeCurrent},
                                {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::Rename& o) const {
            return wrap("rename", {{"id", writeUuid(o.id)}, {"title", o.title}, {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::SetDone& o) const {
            return wrap("setDone", {{"id", writeUuid(o.id)}, {"done", o.done}, {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::Remove& o) const {
            return wrap("remove", {{"id", writeUuid(o.id)}, {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::ClearCompleted& o) const {
            return wrap("clearCompleted", {{"at", at(o.at)}});
        }
        Json operator()(const TaskOp::Select& o) const {
            return wrap("select", {{"id", writeUuid(o.id)}, {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::SetMode& o) const {
            return wrap("setMode", {{"_0", rawValue(o.mode)}, {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::SetWallpaper& o) const {
            // The payload is built before wrapping because "id" is added only when a picture is
            // named. Without it the operation reads back with an empty id, which is a valid value
            // and not an error.
            Json payload = Json::object({{"at", at(o.at)}});
            if (o.id)
                payload["id"] = writeUuid(*o.id);
            return wrap("setWallpaper", std::move(payload));
        }
        Json operator()(const TaskOp::SetFocus& o) const {
            return wrap("setFocus", {{"_0", write(o.timer, form)}, {"at", at(o.at)}});
        }
        Json operator()(const TaskOp::SetLook& o) const {
            return wrap("setLook", {{"_0", write(o.look)}, {"at", at(o.at)}});
        }
    };
    return std::visit(Visitor{form}, op.payload);
}

// "updatedAt" is required here, although the DeckTask constructor could fall back to createdAt.
// The arguments of a parenthesised constructor call have no fixed order of evaluation, so with
// several bad fields it is open which one the error names.
DeckTask readDeckTask(const Json& value, DateForm form) {
    const Json& o = asObject(value, "task");
    // A title read back holds what any new title may: a file or an owner from before the rule,
    // or one edited by hand, cannot bring a line break or an override onto a list. A task whose
    // title has nothing readable left is kept, with an empty title.
    return DeckTask(
        readUuid(require(o, "id"), "id"), text::titleText(readString(require(o, "title"), "title")),
        readBool(require(o, "done"), "done"), readDate(require(o, "createdAt"), form, "createdAt"),
        readDate(require(o, "updatedAt"), form, "updatedAt"));
}

// Braced initialisation evaluates from left to right, so with several bad fields the first in this
// order is the one reported.
Look readLook(const Json& value) {
    const Json& o = asObject(value, "look");
    return Look{readBackdrop(require(o, "scene"), "scene"),
                readBool(require(o, "showPicture"), "showPicture"),
                readBool(require(o, "behindClock"), "behindClock")};
}

FocusTimer readFocusTimer(const Json& value, DateForm form) {
    const Json& o = asObject(value, "focus");
    // Starting a timer puts its end at now + its length, so lengths are bounded well inside the
    // dates the files can hold: a timer read from a peer can always be started and saved.
    const std::int64_t minutes = readInt64(require(o, "minutes"), "minutes");
    // Both ends are compared directly, because negating the lowest 64-bit value to get its size
    // would overflow. The limit is 8.64e12 seconds / 4 = 2.16e12 seconds, or 36,000,000,000
    // minutes: that number passes with either sign and 36,000,000,001 is refused.
    if (minutes > kMaxTimerMinutes || minutes < -kMaxTimerMinutes) {
        raise(ErrorCode::InvalidValue,
              "Number " + std::to_string(minutes) + " is out of range for \"minutes\".");
    }
    const double remaining = readDouble(require(o, "remaining"), "remaining");
    // "remaining" is bounded on its own, since it need not agree with "minutes": 25 minutes with
    // 1e300 seconds left passes the check above and fails here.
    if (std::fabs(remaining) > kMaxTimerSeconds) {
        raise(ErrorCode::InvalidValue,
              "Number " + require(o, "remaining").dump() + " is out of range for \"remaining\".");
    }
    return FocusTimer(minutes, readOptionalDate(o, "endsAt", form), remaining,
                      readOptionalUuid(o, "taskID"));
}

// One unreadable task fails the whole state; no task is skipped. The sign of the revision and
// whether currentID names a listed task are not checked.
DeckState readDeckState(const Json& value, DateForm form) {
    const Json& o = asObject(value, "state");
    const std::int64_t revision = readInt64(require(o, "revision"), "revision");
    const Json& taskArray = asArray(require(o, "tasks"), "tasks");
    std::vector<DeckTask> tasks;
    tasks.reserve(taskArray.size());
    for (const auto& t : taskArray)
        tasks.push_back(readDeckTask(t, form));
    const Date currentUpdatedAt =
        readDate(require(o, "currentUpdatedAt"), form, "currentUpdatedAt");
    const DeckMode mode = readMode(require(o, "mode"), "mode");
    const Date modeUpdatedAt = readDate(require(o, "modeUpdatedAt"), form, "modeUpdatedAt");
    std::optional<FocusTimer> focus;
    // optional() gives a null pointer for a missing key and for null, so readFocusTimer sees only
    // a value that is really there. The look below works the same way.
    if (const Json* f = optional(o, "focus"))
        focus = readFocusTimer(*f, form);
    std::optional<Look> look;
    if (const Json* l = optional(o, "look"))
        look = readLook(*l);
    return DeckState(revision, std::move(tasks), readOptionalUuid(o, "currentID"), currentUpdatedAt,
                     mode, modeUpdatedAt, readOptionalUuid(o, "wallpaperID"), focus,
                     readOptionalDate(o, "focusUpdatedAt", form), look,
                     readOptionalDate(o, "lookUpdatedAt", form));
}

TaskOp readTaskOp(const Json& value, DateForm form) {
    // enumCase insists on exactly one known case name and ignores other keys, so the look-up on
    // the next line finds its key.
    const std::size_t which = enumCase(value, kOpCases);
    const Json& p = asObject(value.at(kOpCases[which]), kOpCases[which]);
    // These run only when called, so each case demands just the keys it uses; clearCompleted, for
    // one, reads without an "id". Inside the braces below they run from left to right.
    auto id = [&] { return readUuid(require(p, "id"), "id"); };
    auto at = [&] { return readDate(require(p, "at"), form, "at"); };
    switch (which) {
        case 0:
            return TaskOp::Add{id(), readString(require(p, "title"), "title"),
                               readBool(require(p, "makeCurrent"), "makeCurrent"), at()};
        case 1:
            // The title is passed on as read, without the text::titleText pass that readDeckTask
            // makes.
            return TaskOp::Rename{id(), readString(require(p, "title"), "title"), at()};
        case 2:
            return TaskOp::SetDone{id(), readBool(require(p, "done"), "done"), at()};
        case 3:
            return TaskOp::Remove{id(), at()};
        case 4:
            return TaskOp::ClearCompleted{at()};
        case 5:
            return TaskOp::Select{id(), at()};
        case 6:
            return TaskOp::SetMode{readMode(require(p, "_0"), "_0"), at()};
        case 7:
            // An id that is missing or null is accepted here, unlike the id() of the other cases,
            // and gives an operation that names no picture.
            return TaskOp::SetWallpaper{readOptionalUuid(p, "id"), at()};
        case 8:
            return TaskOp::SetFocus{readFocusTimer(require(p, "_0"), form), at()};
        // Stands for index 9, "setLook". A name appended to kOpCases without a case of its own
        // would also land here and be read as a look.
        default:
            return TaskOp::SetLook{readLook(require(p, "_0")), at()};
    }
}

}  // namespace velmora::json

namespace velmora {

// Succeeding here does not mean the value can be printed: a title that is not UTF-8 is stored as
// it is, and the JSON library reports it only when the value is dumped in strict mode.
Result<json::Json> encodeDeckState(const DeckState& state, json::DateForm form) {
    return json::catching<json::Json>([&] { return json::write(state, form); });
}

Result<DeckState> decodeDeckState(const json::Json& value, json::DateForm form) {
    return json::catching<DeckState>([&] { return json::readDeckState(value, form); });
}

Result<json::Json> encodeTaskOp(const TaskOp& op, json::DateForm form) {
    return json::catching<json::Json>([&] { return json::write(op, form); });
}

Result<TaskOp> decodeTaskOp(const json::Json& value, json::DateForm form) {
    return json::catching<TaskOp>([&] { return json::readTaskOp(value, form); });
}

}  // namespace velmora
