// The agents' tools: Companion::handleToolCall dispatches by exact name; this file holds the
// dispatcher, the argument readers shared by every tool and the eight task tools.
#include <algorithm>

#include "companion/core/companion.h"
#include "companion/core/tool_arguments.h"
#include "kit/model/text.h"

namespace velmora {

namespace {

constexpr char kNotFound[] = "No task with that id. Call list_tasks to see ids.";
constexpr char kTitleRequired[] = "title is required.";

// Spaces and tabs only: the tool's own check. The add and rename operations trim every kind of
// white space and line break afterwards.
std::string trimSpacesAndTabs(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string Companion::taskListText() const {
    const auto& tasks = m_state.tasks();
    if (tasks.empty())
        return "No tasks.";
    std::string out;
    out.reserve(tasks.size() * 64);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const DeckTask& t = tasks[i];
        if (i > 0)
            out += '\n';
        out += m_state.currentID == t.id ? "\u25B6 " : "  ";
        out += std::to_string(i + 1);
        out += t.done ? ". [x] " : ". [ ] ";
        out += t.title;
        out += "  (id ";
        out += t.id.string();
        out += ')';
    }
    return out;
}

MCPToolResult Companion::handleToolCall(const std::string& name, const json::Json& arguments) {
    const Date at = now();
    const ToolArguments args(arguments);
    auto withList = [this](const std::string& sentence) {
        return MCPToolResult::ok(sentence + "\n\n" + taskListText());
    };
    auto existing = [this](const std::optional<Uuid>& id) { return id && m_state.task(*id); };

    if (name == "list_tasks")
        return MCPToolResult::ok(taskListText());

    if (name == "add_task") {
        const auto given = args.string("title");
        const std::string title = given ? trimSpacesAndTabs(*given) : std::string();
        if (title.empty())
            return MCPToolResult::error(kTitleRequired);
        const Uuid id = Uuid::random();
        // A title of line breaks or other white space passes the check above but is refused by
        // the operation; answering "Added" would name a task that does not exist.
        if (!applyOps({TaskOp::Add{id, title, args.boolean("make_current").value_or(false), at}}))
            return MCPToolResult::error(kTitleRequired);
        return withList("Added \"" + title + "\" (id " + id.string() + ").");
    }

    if (name == "update_task") {
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const auto title = args.string("title");
        // A title that is blank once trimmed would be refused by the rename: say so instead of
        // "Renamed.".
        if (!title || text::trimmed(*title).empty())
            return MCPToolResult::error(kTitleRequired);
        applyOps({TaskOp::Rename{*id, *title, at}});
        return withList("Renamed.");
    }

    if (name == "complete_task") {
        // Only an absent "id" means the current task: a mistyped id must not complete another.
        std::optional<Uuid> id;
        if (args.has("id")) {
            id = args.taskID("id");
        } else {
            id = m_state.currentID;
        }
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        applyOps({TaskOp::SetDone{*id, true, at}});
        const DeckTask* task = m_state.task(*id);
        return withList("Marked done: " + (task ? task->title : std::string()) + ".");
    }

    if (name == "reopen_task") {
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        applyOps({TaskOp::SetDone{*id, false, at}});
        return withList("Reopened.");
    }

    if (name == "remove_task") {
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        const std::string title = m_state.task(*id)->title;
        applyOps({TaskOp::Remove{*id, at}});
        return withList("Removed \"" + title + "\".");
    }

    if (name == "clear_completed") {
        const auto& tasks = m_state.tasks();
        const auto done =
            std::count_if(tasks.begin(), tasks.end(), [](const DeckTask& t) { return t.done; });
        applyOps({TaskOp::ClearCompleted{at}});
        return withList("Removed " + std::to_string(done) + " done task(s).");
    }

    if (name == "set_current_task") {
        const auto id = args.taskID("id");
        if (!existing(id))
            return MCPToolResult::error(kNotFound);
        applyOps({TaskOp::Select{*id, at}, TaskOp::SetMode{DeckMode::Tasks, at}});
        const auto current = m_state.current();
        return MCPToolResult::ok("Now showing \"" + (current ? current->title : std::string()) +
                                 "\".");
    }

    if (auto result = handleDisplayToolCall(name, args, at))
        return *result;
    return MCPToolResult::error("Unknown tool " + name + ".");
}

}  // namespace velmora
