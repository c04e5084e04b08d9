#include "companion/mcp/tool_texts.h"

namespace velmora {

std::string taskListText(const DeckState& state) {
    const auto& tasks = state.tasks();
    if (tasks.empty())
        return "No tasks.";
    std::string out;
    out.reserve(tasks.size() * 64);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const DeckTask& t = tasks[i];
        if (i > 0)
            out += '\n';
        out += state.currentID == t.id ? "\u25B6 " : "  ";
        out += std::to_string(i + 1);
        out += t.done ? ". [x] " : ". [ ] ";
        out += t.title;
        out += "  (id ";
        out += t.id.string();
        out += ')';
    }
    return out;
}

nlohmann::json taskListData(const DeckState& state) {
    nlohmann::json tasks = nlohmann::json::array();
    for (const DeckTask& t : state.tasks())
        tasks.push_back({{"id", t.id.string()},
                         {"title", t.title},
                         {"done", t.done},
                         {"current", state.currentID == t.id}});
    return {{"tasks", std::move(tasks)}};
}

std::string focusStatusText(const DeckState& state, Date at) {
    const FocusTimer timer = state.timer();
    const std::string clock = FocusTimer::clockText(timer.remainingAt(at));
    std::string taskPart;
    if (timer.taskID) {
        if (const DeckTask* task = state.task(*timer.taskID))
            taskPart = " on \"" + task->title + "\"";
    }
    switch (timer.phase(at)) {
        case FocusTimer::Phase::Paused:
            return "Focus timer: paused with " + clock + " left" + taskPart + ".";
        case FocusTimer::Phase::Idle:
            return "Focus timer: set to " + std::to_string(timer.minutes) + " min, not started.";
        case FocusTimer::Phase::Finished:
            return "Focus timer: time is up" + taskPart + "; the display shows TIME UP.";
        case FocusTimer::Phase::Running:
            break;
    }
    return "Focus timer: " + clock + " left" + taskPart + ".";
}

std::string pictureModeText(const DeckState& state) {
    const Look look = state.currentLook();
    const std::string scene(rawValue(look.scene));
    const std::string what =
        state.wallpaperID && look.showPicture ? "the picture" : "the " + scene + " scene";
    const std::string behind = look.behindClock ? "the " + scene + " scene runs behind the clock"
                                                : "nothing behind the clock";
    return "Picture mode shows " + what + "; " + behind + ".";
}

std::string currentTaskLine(const DeckState& state) {
    const auto current = state.current();
    if (!current)
        return "No current task.";
    return "Current task: " + current->title + (current->done ? " (done)" : "") + ".";
}

std::string pictureLine(const std::optional<WallpaperImage>& picture) {
    if (!picture)
        return "No picture.";
    return "Picture: " + std::to_string(picture->width) + "\u00D7" +
           std::to_string(picture->height) + ", " + (picture->fill ? "fill" : "fit") + ".";
}

}  // namespace velmora
