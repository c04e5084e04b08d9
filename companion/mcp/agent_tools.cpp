#include "companion/mcp/agent_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "companion/core/companion.h"
#include "companion/core/device_admission.h"
#include "companion/core/picture_file.h"
#include "companion/mcp/board_tools.h"
#include "companion/mcp/tool_texts.h"
#include "kit/model/base64.h"
#include "kit/model/look_change.h"
#include "kit/model/text.h"

namespace velmora {

namespace {

using Json = nlohmann::json;

constexpr char kNotFound[] = "No task with that id. Call list_tasks to see ids.";
constexpr char kTitleRequired[] = "title is required.";
// Titles and messages are a line on a 40-dot display; anything longer is a mistake or abuse,
// and every answer and snapshot would carry it.
constexpr std::size_t kMaxTextCharacters = 1000;

Json typed(std::string type) {
    return {{"type", std::move(type)}};
}
Json typed(std::string type, std::string description) {
    return {{"type", std::move(type)}, {"description", std::move(description)}};
}
Json withDefault(Json schema, Json value) {
    schema["default"] = std::move(value);
    return schema;
}
Json withDescription(Json schema, std::string description) {
    schema["description"] = std::move(description);
    return schema;
}
Json withEnum(Json schema, Json values) {
    schema["enum"] = std::move(values);
    return schema;
}

// Spaces and tabs only: the tool's own check. The add and rename operations trim every kind of
// white space and line break afterwards.
std::string trimSpacesAndTabs(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::size_t characters(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<MCPToolResult> tooLong(const char* what, const std::string& text) {
    if (characters(text) <= kMaxTextCharacters)
        return std::nullopt;
    return MCPToolResult::error(std::string(what) + " is too long: at most " +
                                std::to_string(kMaxTextCharacters) + " characters.");
}

std::string joined(const QStringList& names) {
    return names.join(QStringLiteral(", ")).toStdString();
}

// The raw names of `values` as a JSON list, for a schema's "enum".
template <class List>
Json rawNames(const List& values) {
    Json names = Json::array();
    for (const auto& value : values)
        names.push_back(std::string(rawValue(value)));
    return names;
}

// "a, b or c", each name quoted when `quoted`.
std::string alternatives(const Json& names, bool quoted) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " or " : ", ";
        const std::string name = names[i].get<std::string>();
        out += quoted ? "\"" + name + "\"" : name;
    }
    return out;
}

// "a, b, c".
std::string listed(const Json& names) {
    std::string out;
    for (const auto& name : names)
        out += (out.empty() ? "" : ", ") + name.get<std::string>();
    return out;
}

// The modes and the scenes set_mode and set_scene take, made from the kit's lists so that a new
// mode or scene is one row there.
const Json& modeNames() {
    static const Json names = rawNames(kAllDeckModes);
    return names;
}
const Json& sceneNames() {
    static const Json names = [] {
        Json list = rawNames(kAllBackdrops);
        list.push_back("picture");
        return list;
    }();
    return names;
}
constexpr auto kMinutes = FocusTimer::minuteRange;

// A leading "~" is the home folder; a relative path is taken from the working folder.
QString expandedPath(const std::string& given) {
    QString path = QString::fromStdString(given);
    if (path == QStringLiteral("~") || path.startsWith(QStringLiteral("~/")))
        path = QDir::homePath() + path.mid(1);
    return QFileInfo(path).absoluteFilePath();
}

// Base64 with everything outside the alphabet ignored; a data URL's "…base64," prefix dropped.
std::optional<std::vector<std::uint8_t>> lenientBase64(std::string_view text) {
    const auto marker = text.find("base64,");
    if (marker != std::string_view::npos)
        text.remove_prefix(marker + 7);
    static constexpr auto kAlphabet = [] {
        std::array<bool, 256> in{};
        for (unsigned char c :
             std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
            in[c] = true;
        return in;
    }();
    const auto stray = [](char c) { return !kAlphabet[static_cast<unsigned char>(c)]; };
    // Most agents send clean base64: it is decoded where it lies, without a copy.
    if (std::none_of(text.begin(), text.end(), stray))
        return base64::decode(text);
    std::string clean(text);
    std::erase_if(clean, stray);
    return base64::decode(clean);
}

// The tools share these; each handler reads the clock once, as the call begins.
class Tools {
  public:
    Tools(Companion& companion, const DeviceAdmission& admission)
        : c(companion), admission(admission) {
        // Withdrawn within the change itself, before anything learns of it: a read that comes
        // after a change (an agent's, after the change's answer) cannot be given the old list.
        QObject::connect(&companion, &Companion::stateChanged,
                         [published = m_published] { published->set(nullptr); });
    }

    Companion& c;
    const DeviceAdmission& admission;

    const DeckState& state() const { return c.state(); }
    bool existing(const std::optional<Uuid>& id) const { return id && state().task(*id); }
    MCPToolResult withList(const std::string& sentence) const {
        return MCPToolResult::ok(sentence + "\n\n" + listText());
    }
    // Most answers end with the list, and agents ask for it far more often than they change it:
    // it is made again, and written once for list_tasks, only after a change.
    const std::shared_ptr<const WrittenToolResult>& writtenList() const {
        if (!m_list || m_listMadeAt != c.changes()) {
            m_list = WrittenToolResult::make(taskListText(state()), taskListData(state()));
            m_listMadeAt = c.changes();
        }
        return m_list;
    }
    // list_tasks' answer for the endpoint thread (see publishedList).
    std::shared_ptr<const WrittenToolResult> publishedList() const { return m_published->get(); }
    const std::string& listText() const { return writtenList()->text; }
    bool nobodyConnected() const { return admission.connectedDeviceNames().isEmpty(); }

    // A batch that could not be saved was not applied: nothing changed, and why.
    static MCPToolResult notSaved(const Commit& commit) {
        return MCPToolResult::error("Nothing changed: " + commit.failure + ".");
    }

    // ---- tasks

    MCPToolResult listTasks(const ToolArguments&) {
        m_published->set(writtenList());
        return MCPToolResult(writtenList());
    }

    MCPToolResult addTask(const ToolArguments& args) {
        const Date at = c.now();
        const auto given = args.string("title");
        const std::string title = given ? trimSpacesAndTabs(*given) : std::string();
        if (title.empty())
            return MCPToolResult::error(kTitleRequired);
        if (auto refused = tooLong("title", title))
            return *refused;
        const Uuid id = Uuid::random();
        // A title of line breaks or other white space passes the check above but is refused by
        // the operation; answering "Added" would name a task that does not exist.
        const Commit added =
            c.commitOps({TaskOp::Add{id, title, args.boolean("make_current").value_or(false), at}});
        if (added.notSaved())
            return notSaved(added);
        const DeckTask* task = state().task(id);
        if (!added.changed() || !task)
            return MCPToolResult::error(kTitleRequired);
        // The title as stored: the answer shows what the list shows, one line.
        return withList("Added \"" + task->title + "\" (id " + id.string() + ").");
    }

    MCPToolResult updateTask(const ToolArguments& args) {
        const Date at = c.now();
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const auto title = args.string("title");
        // A title with nothing readable in it would be refused by the rename: say so instead of
        // "Renamed.".
        if (!title || text::titleText(*title).empty())
            return MCPToolResult::error(kTitleRequired);
        if (auto refused = tooLong("title", *title))
            return *refused;
        const Commit renamed = c.commitOps({TaskOp::Rename{*id, *title, at}});
        // The tools' changes are stamped to win, so only a failed save leaves the task otherwise
        // than asked; renaming to the title it already has is no failure.
        if (renamed.notSaved())
            return notSaved(renamed);
        return withList("Renamed.");
    }

    MCPToolResult completeTask(const ToolArguments& args) {
        const Date at = c.now();
        // Only an absent "id" means the current task: a mistyped id must not complete another.
        const std::optional<Uuid> id = args.has("id") ? args.taskID("id") : state().currentID;
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const Commit completed = c.commitOps({TaskOp::SetDone{*id, true, at}});
        if (completed.notSaved())
            return notSaved(completed);
        const DeckTask* task = state().task(*id);
        return withList("Marked done: " + (task ? task->title : std::string()) + ".");
    }

    MCPToolResult reopenTask(const ToolArguments& args) {
        const Date at = c.now();
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const Commit reopened = c.commitOps({TaskOp::SetDone{*id, false, at}});
        if (reopened.notSaved())
            return notSaved(reopened);
        return withList("Reopened.");
    }

    MCPToolResult removeTask(const ToolArguments& args) {
        const Date at = c.now();
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const std::string title = state().task(*id)->title;
        if (const Commit removed = c.commitOps({TaskOp::Remove{*id, at}}); removed.notSaved())
            return notSaved(removed);
        return withList("Removed \"" + title + "\".");
    }

    MCPToolResult clearCompleted(const ToolArguments&) {
        const Date at = c.now();
        const auto& tasks = state().tasks();
        const auto done =
            std::count_if(tasks.begin(), tasks.end(), [](const DeckTask& t) { return t.done; });
        // Nothing to clear still answers with the count, 0: that is what happened.
        if (const Commit cleared = c.commitOps({TaskOp::ClearCompleted{at}}); cleared.notSaved())
            return notSaved(cleared);
        return withList("Removed " + std::to_string(done) + " done task(s).");
    }

    MCPToolResult setCurrentTask(const ToolArguments& args) {
        const Date at = c.now();
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const Commit selected =
            c.commitOps({TaskOp::Select{*id, at}, TaskOp::SetMode{DeckMode::Tasks, at}});
        // Already showing it still answers with the success text: that is what the display shows.
        if (selected.notSaved())
            return notSaved(selected);
        const auto current = state().current();
        return MCPToolResult::ok("Now showing \"" + (current ? current->title : std::string()) +
                                 "\".");
    }

    // ---- display

    MCPToolResult showMessage(const ToolArguments& args) {
        const auto text = args.string("text");
        if (!text || text->empty())
            return MCPToolResult::error("text is required.");
        if (auto refused = tooLong("text", *text))
            return *refused;
        const double seconds = std::clamp(args.number("seconds").value_or(6.0), 2.0, 60.0);
        c.showMessage(*text, seconds);
        std::string answer = "Message sent to the display.";
        if (nobodyConnected())
            answer += " No device is connected right now, so nobody will see it.";
        return MCPToolResult::ok(answer);
    }

    MCPToolResult setMode(const ToolArguments& args) {
        const Date at = c.now();
        const auto given = args.string("mode");
        const auto mode = given ? deckModeFromRaw(*given) : std::nullopt;
        if (!mode)
            return MCPToolResult::error("mode must be " + alternatives(modeNames(), true) + ".");
        const Commit switched = c.commitOps({TaskOp::SetMode{*mode, at}});
        if (switched.notSaved())
            return notSaved(switched);
        return MCPToolResult::ok("Display mode: " + std::string(rawValue(*mode)) + ".");
    }

    // ---- focus

    MCPToolResult startFocus(const ToolArguments& args) {
        // A task_id that is given must name a task, whatever its type: a mistyped id must not
        // start a run for no task.
        std::optional<Uuid> task;
        if (args.has("task_id")) {
            task = args.taskID("task_id");
            if (!existing(task))
                return MCPToolResult::error(kNotFound);
        }
        std::optional<std::int64_t> minutes;
        if (const auto m = args.number("minutes")) {
            const double whole = std::trunc(*m);
            if (!(whole >= double(kMinutes.lowerBound) && whole <= double(kMinutes.upperBound)))
                return MCPToolResult::error("minutes must be between " +
                                            std::to_string(kMinutes.lowerBound) + " and " +
                                            std::to_string(kMinutes.upperBound) + ".");
            minutes = static_cast<std::int64_t>(whole);
        }
        if (const Commit started = c.startFocus(minutes, task); started.notSaved())
            return notSaved(started);
        return MCPToolResult::ok("Started. " + focusStatusText(state(), c.now()));
    }

    MCPToolResult pauseFocus(const ToolArguments&) {
        const Date at = c.now();
        const FocusTimer timer = state().timer();
        if (!timer.endsAt || *timer.endsAt <= at)
            return MCPToolResult::error("The timer isn't running. " +
                                        focusStatusText(state(), c.now()));
        if (const Commit paused = c.pauseFocus(); paused.notSaved())
            return notSaved(paused);
        return MCPToolResult::ok("Paused. " + focusStatusText(state(), c.now()));
    }

    MCPToolResult stopFocus(const ToolArguments&) {
        if (const Commit stopped = c.stopFocus(); stopped.notSaved())
            return notSaved(stopped);
        return MCPToolResult::ok("Stopped. " + focusStatusText(state(), c.now()));
    }

    // ---- pictures

    MCPToolResult setWallpaper(const ToolArguments& args) {
        const auto path = args.string("path");
        const std::string* encoded = args.stringValue("image_base64");
        const bool fill = args.string("fit") != std::optional<std::string>("fit");
        std::optional<WallpaperImage> image;
        if (path && !path->empty()) {
            // A file is converted as the decoder reads it, never held whole.
            const QString file = expandedPath(*path);
            auto loaded = loadPictureFile(file, fill);
            if (!loaded && loaded.error() == PictureFileError::Unreadable)
                return MCPToolResult::error("Couldn't read " + file.toStdString() + ".");
            if (loaded)
                image = std::move(*loaded);
        } else if (encoded && !encoded->empty()) {
            auto decoded = lenientBase64(*encoded);
            if (!decoded)
                return MCPToolResult::error("image_base64 isn't valid base64.");
            image = WallpaperImage::decode(*decoded, fill, Companion::kMaxPictureSide);
        } else {
            return MCPToolResult::error("Give path or image_base64.");
        }
        if (!image)
            return MCPToolResult::error("That isn't an image this computer can read.");
        if (const Commit shown = c.showPicture(*image); shown.notSaved())
            return notSaved(shown);
        std::string answer = "Picture set (" + std::to_string(image->width) + "\u00D7" +
                             std::to_string(image->height) + ", " + (image->fill ? "fill" : "fit") +
                             ") and the display switched to it.";
        if (nobodyConnected())
            answer += " No device is connected right now; it'll show when one connects.";
        return MCPToolResult::ok(answer);
    }

    MCPToolResult clearWallpaper(const ToolArguments&) {
        const bool had = c.wallpaper().has_value();
        if (const Commit cleared = c.clearWallpaper(); cleared.notSaved()) {
            // The picture's file may be gone while the state that names it could not be saved.
            if (had && !c.wallpaper())
                return MCPToolResult::error("The picture was removed, but " + cleared.failure +
                                            ".");
            return notSaved(cleared);
        }
        return MCPToolResult::ok(had ? "Picture removed." : "There was no picture.");
    }

    MCPToolResult setScene(const ToolArguments& args) {
        const Date at = c.now();
        Look look = state().currentLook();
        if (const auto scene = args.string("scene")) {
            if (*scene == "picture") {
                if (!c.wallpaper())
                    return MCPToolResult::error(
                        "There's no picture. Call set_wallpaper first, or pick a scene.");
                look = withPicture(look);
            } else if (const auto backdrop = backdropFromRaw(*scene)) {
                look = withScene(look, *backdrop);
            } else {
                return MCPToolResult::error("scene must be " + alternatives(sceneNames(), false) +
                                            ".");
            }
        }
        if (const auto behind = args.boolean("behind_clock"))
            look = withBehindClock(look, *behind);
        // One batch: saved, counted and sent once, and never half done.
        std::vector<TaskOp> ops{TaskOp::SetLook{look, at}};
        if (args.boolean("show") != std::optional<bool>(false))
            ops.push_back(TaskOp::SetMode{DeckMode::Wallpaper, at});
        if (const Commit changed = c.commitOps(std::move(ops)); changed.notSaved())
            return notSaved(changed);
        return MCPToolResult::ok(pictureModeText(state()));
    }

    // ---- status

    MCPToolResult deviceStatus(const ToolArguments&) {
        const Date at = c.now();
        // The answer is kept until the state, the picture, the devices or the timer's shown
        // second change: an agent that polls it between changes gets the written answer.
        StatusKey key{c.changes(), admission.connectedDeviceNames(), {}, {}, 0};
        for (const auto& r : admission.requests())
            key.waiting.append(QString::fromStdString(r.name));
        const FocusTimer timer = state().timer();
        key.phase = timer.phase(at);
        key.secondsLeft = secondsLeft(timer, at);
        if (!m_status || m_statusKey != key) {
            m_status = WrittenToolResult::make(statusText(key.connected, key.waiting, at),
                                               statusData(key.connected, key.waiting, at));
            m_statusKey = std::move(key);
        }
        return MCPToolResult(m_status);
    }

    // The whole seconds left that the timer's text and data show.
    static std::int64_t secondsLeft(const FocusTimer& timer, Date at) {
        return static_cast<std::int64_t>(std::ceil(timer.remainingAt(at)));
    }

    std::string statusText(const QStringList& names, const QStringList& waiting, Date at) const {
        std::string first =
            names.isEmpty() ? "No devices connected." : "Connected: " + joined(names) + ".";
        if (!waiting.isEmpty())
            first += "\nWaiting for approval in the Velmora menu: " + joined(waiting) + ".";
        std::string text = first + "\nMode: " + std::string(rawValue(state().mode)) + ".\n" +
                           currentTaskLine(state()) + "\n" + focusStatusText(state(), at) + "\n" +
                           pictureLine(c.wallpaper()) + "\n" + pictureModeText(state());
        return text;
    }

    // device_status as data: what its text says, field by field.
    Json statusData(const QStringList& connected, const QStringList& waiting, Date at) const {
        const auto strings = [](const QStringList& list) {
            Json out = Json::array();
            for (const auto& s : list)
                out.push_back(s.toStdString());
            return out;
        };
        const DeckState& s = state();
        Json current = nullptr;
        if (const auto task = s.current())
            current = {{"id", task->id.string()}, {"title", task->title}, {"done", task->done}};
        const FocusTimer timer = s.timer();
        static constexpr std::array<const char*, 4> kPhases = {"idle", "running", "paused",
                                                               "finished"};
        Json focus = {{"phase", kPhases[static_cast<std::size_t>(timer.phase(at))]},
                      {"minutes", timer.minutes},
                      {"secondsLeft", secondsLeft(timer, at)},
                      {"taskId", timer.taskID ? Json(timer.taskID->string()) : Json(nullptr)}};
        Json picture = nullptr;
        if (const auto& image = c.wallpaper())
            picture = {{"width", image->width},
                       {"height", image->height},
                       {"fit", image->fill ? "fill" : "fit"}};
        const Look look = s.currentLook();
        return {{"connected", strings(connected)},
                {"waiting", strings(waiting)},
                {"mode", std::string(rawValue(s.mode))},
                {"currentTask", std::move(current)},
                {"focus", std::move(focus)},
                {"picture", std::move(picture)},
                {"scene", std::string(rawValue(look.scene))},
                {"showsPicture", s.wallpaperID.has_value() && look.showPicture},
                {"behindClock", look.behindClock}};
    }

  private:
    // An answer the endpoint thread may give without the main thread: set on the main thread when
    // it is made, withdrawn there when the state changes, read on the endpoint thread.
    class Published {
      public:
        void set(std::shared_ptr<const WrittenToolResult> answer) {
            const std::lock_guard hold(m_lock);
            m_answer = std::move(answer);
        }
        std::shared_ptr<const WrittenToolResult> get() const {
            const std::lock_guard hold(m_lock);
            return m_answer;
        }

      private:
        mutable std::mutex m_lock;
        std::shared_ptr<const WrittenToolResult> m_answer;
    };
    const std::shared_ptr<Published> m_published = std::make_shared<Published>();

    // What device_status's answer was made of.
    struct StatusKey {
        std::uint64_t changes = 0;
        QStringList connected;
        QStringList waiting;
        FocusTimer::Phase phase = FocusTimer::Phase::Idle;
        std::int64_t secondsLeft = 0;
        bool operator==(const StatusKey&) const = default;
    };

    mutable std::shared_ptr<const WrittenToolResult> m_list;  // list_tasks' answer
    mutable std::uint64_t m_listMadeAt = 0;                   // c.changes() when m_list was made
    std::shared_ptr<const WrittenToolResult> m_status;        // device_status' answer
    StatusKey m_statusKey;
};

Json stringOrNull() {
    return {{"type", Json::array({"string", "null"})}};
}

Json taskListSchema() {
    Json task = objectSchema({{"id", typed("string")},
                              {"title", typed("string")},
                              {"done", typed("boolean")},
                              {"current", typed("boolean", "Shown on the display")}},
                             {"id", "title", "done", "current"});
    return objectSchema({{"tasks", {{"type", "array"}, {"items", std::move(task)}}}}, {"tasks"});
}

Json deviceStatusSchema() {
    const Json names = {{"type", "array"}, {"items", typed("string")}};
    Json current = objectSchema(
        {{"id", typed("string")}, {"title", typed("string")}, {"done", typed("boolean")}},
        {"id", "title", "done"});
    current["type"] = Json::array({"object", "null"});
    Json focus = objectSchema(
        {{"phase", withEnum(typed("string"), {"idle", "running", "paused", "finished"})},
         {"minutes", typed("integer")},
         {"secondsLeft", typed("integer")},
         {"taskId", stringOrNull()}},
        {"phase", "minutes", "secondsLeft", "taskId"});
    Json picture = objectSchema({{"width", typed("integer")},
                                 {"height", typed("integer")},
                                 {"fit", withEnum(typed("string"), {"fill", "fit"})}},
                                {"width", "height", "fit"});
    picture["type"] = Json::array({"object", "null"});
    return objectSchema(
        {{"connected", withDescription(names, "Devices connected now")},
         {"waiting", withDescription(names, "Devices waiting for approval in the menu")},
         {"mode", withEnum(typed("string"), modeNames())},
         {"currentTask", std::move(current)},
         {"focus", std::move(focus)},
         {"picture", std::move(picture)},
         {"scene", withEnum(typed("string"), rawNames(kAllBackdrops))},
         {"showsPicture", typed("boolean", "Picture mode shows the picture, not the scene")},
         {"behindClock", typed("boolean", "The scene runs dimly behind the clock")}},
        {"connected", "waiting", "mode", "currentTask", "focus", "picture", "scene", "showsPicture",
         "behindClock"});
}

}  // namespace

ToolTable agentTools(Companion& companion, const DeviceAdmission& admission, BoardKeeper& board) {
    auto tools = std::make_shared<Tools>(companion, admission);
    using Handler = MCPToolResult (Tools::*)(const ToolArguments&);
    auto entry = [&](std::string name, std::string title, ToolHints hints, std::string description,
                     Json schema, Handler handler, Json outputSchema = nullptr) {
        return methodTool(tools, handler, std::move(name), std::move(title), hints,
                          std::move(description), std::move(schema), std::move(outputSchema));
    };
    // What each tool may do. A repeat of "settles" and "replaces" leaves things as the first
    // call left them; "adds" makes something new (or shows it again) every time.
    constexpr ToolHints kReads{.readOnly = true};
    constexpr ToolHints kAdds{};
    constexpr ToolHints kSettles{.idempotent = true};
    constexpr ToolHints kReplaces{.destructive = true, .idempotent = true};
    constexpr ToolHints kDeletes{.destructive = true, .idempotent = true};
    const Json anyID = typed("string");

    AgentTool listTasks =
        entry("list_tasks", "List tasks", kReads,
              "List every task with its id, whether it's done, and which one is on the display.",
              objectSchema(Json::object()), &Tools::listTasks, taskListSchema());
    // Agents poll the list: between changes the endpoint answers it without the main thread.
    listTasks.published = [tools] { return tools->publishedList(); };

    std::vector<AgentTool> table{
        std::move(listTasks),
        entry("add_task", "Add a task", kAdds,
              "Add a task. Set make_current to show it on the display right away.",
              objectSchema({{"title", typed("string", "Short task title")},
                            {"make_current",
                             withDefault(typed("boolean", "Show it on the display now"), false)}},
                           {"title"}),
              &Tools::addTask),
        entry("update_task", "Rename a task", kReplaces, "Rename a task.",
              objectSchema({{"id", anyID}, {"title", typed("string")}}, {"id", "title"}),
              &Tools::updateTask),
        entry("complete_task", "Complete a task", kSettles,
              "Mark a task done. Without an id, completes the task on the display.",
              objectSchema({{"id", typed("string", "Task id; omit for the current task")}}),
              &Tools::completeTask),
        entry("reopen_task", "Reopen a task", kSettles, "Mark a done task as not done.",
              objectSchema({{"id", anyID}}, {"id"}), &Tools::reopenTask),
        entry("remove_task", "Remove a task", kDeletes, "Delete a task.",
              objectSchema({{"id", anyID}}, {"id"}), &Tools::removeTask),
        entry("clear_completed", "Remove done tasks", kDeletes, "Delete every done task.",
              objectSchema(Json::object()), &Tools::clearCompleted),
        entry("set_current_task", "Show a task on the display", kSettles,
              "Show this task on the display.", objectSchema({{"id", anyID}}, {"id"}),
              &Tools::setCurrentTask),
        entry("show_message", "Scroll a message", kAdds,
              "Scroll a short message across the display, then return to what it was showing.",
              objectSchema({{"text", typed("string", "Plain text, ideally under 60 characters")},
                            {"seconds", typed("number", "How long to show it (default 6)")}},
                           {"text"}),
              &Tools::showMessage),
        entry("set_mode", "Switch the display mode", kSettles,
              "Switch the display between the clock, the current task, the focus timer and "
              "picture mode (wallpaper: the picture or a moving scene, see set_scene).",
              objectSchema({{"mode", withEnum(typed("string"), modeNames())}}, {"mode"}),
              &Tools::setMode),
        entry("start_focus", "Start the focus timer", kAdds,
              "Start a focus countdown on the display and switch to it. Resumes a paused timer "
              "unless minutes is given.",
              objectSchema({{"minutes",
                             [] {
                                 Json minutes =
                                     typed("integer",
                                           "Length in minutes (default: the length it's set to, "
                                           "25 unless changed)");
                                 minutes["minimum"] = kMinutes.lowerBound;
                                 minutes["maximum"] = kMinutes.upperBound;
                                 return minutes;
                             }()},
                            {"task_id", typed("string",
                                              "Focus on this task (it becomes the current task); "
                                              "omit for the current task")}}),
              &Tools::startFocus),
        entry("pause_focus", "Pause the focus timer", kSettles,
              "Pause the focus timer, keeping the time left.", objectSchema(Json::object()),
              &Tools::pauseFocus),
        entry("stop_focus", "Stop the focus timer", kSettles,
              "Stop the focus timer and reset it to its full length.", objectSchema(Json::object()),
              &Tools::stopFocus),
        entry("set_wallpaper", "Put a picture on the display", kReplaces,
              "Put a picture on the display, shown pixelated in full colour, and switch to it. "
              "Give a path to an image file on this computer (PNG, JPEG, HEIC, GIF\u2026) or the "
              "image as base64. Replaces any earlier picture.",
              objectSchema(
                  {{"path",
                    typed("string", "Absolute path to an image file on this computer (~ allowed)")},
                   {"image_base64",
                    typed("string", "The image file's bytes as base64, if there's no file")},
                   {"fit", withDefault(withEnum(typed("string",
                                                      "fill crops to cover the whole panel "
                                                      "(default); fit shows the whole picture "
                                                      "with dark bars"),
                                                {"fill", "fit"}),
                                       "fill")}}),
              &Tools::setWallpaper),
        entry("clear_wallpaper", "Remove the picture", kDeletes,
              "Remove the picture. Picture mode then shows its moving scene.",
              objectSchema(Json::object()), &Tools::clearWallpaper),
        entry("set_scene", "Choose the scene", kSettles,
              "Choose what picture mode shows: a moving scene drawn in dots (" +
                  listed(rawNames(kAllBackdrops)) +
                  ") or the uploaded picture, and switch the display to it. behind_clock runs the "
                  "scene dimly behind the clock.",
              objectSchema(
                  {{"scene",
                    withEnum(typed("string", "picture shows the uploaded picture, if there is one"),
                             sceneNames())},
                   {"behind_clock",
                    typed("boolean",
                          "Run the scene dimly behind the clock (leave out to keep as is)")},
                   {"show", withDefault(typed("boolean",
                                              "Switch the display to picture mode (default true; "
                                              "false just changes the setting)"),
                                        true)}}),
              &Tools::setScene),
        entry("device_status", "Device status", kReads,
              "Which Velmora devices are connected, the display mode, and the current task.",
              objectSchema(Json::object()), &Tools::deviceStatus, deviceStatusSchema()),
    };
    for (AgentTool& tool : boardTools(board))
        table.push_back(std::move(tool));
    return ToolTable(std::move(table));
}

}  // namespace velmora
