/*
 * Applies timestamped edits to a deck, with the later stamp winning wherever the state keeps a
 * stamp for what the edit changes. DeckState::apply visits the op's payload and compares its time
 * with that stamp. guardingStamp reads the same stamp from outside, and stampedToWin uses it to
 * lift an op's time far enough to be accepted, so it must see the state the op will be applied to.
 * withStampsNoLaterThan pulls back stamps that lie too far ahead, which would otherwise keep
 * refusing ordinary edits.
 */
#include "kit/model/task_op.h"

#include <algorithm>
#include <cmath>

#include "kit/model/text.h"

namespace velmora {

// The generic lambda compiles only while every payload alternative has an `at` field of type Date.
Date TaskOp::at() const {
    return std::visit([](const auto& op) { return op.at; }, payload);
}

TaskOp TaskOp::stampedAt(Date at) const {
    TaskOp op = *this;
    std::visit([at](auto& payload) { payload.at = at; }, op.payload);
    return op;
}

namespace {

Date later(Date a, Date b) {
    return a < b ? b : a;
}

}  // namespace

namespace {

// What guardingStamp() answers for each case.
struct GuardingStamp {
    const DeckState& s;
    std::optional<Date> taskStamp(const Uuid& id) const {
        const DeckTask* task = s.task(id);
        return task ? std::optional<Date>(task->updatedAt) : std::nullopt;
    }
    std::optional<Date> operator()(const TaskOp::Rename& op) const { return taskStamp(op.id); }
    std::optional<Date> operator()(const TaskOp::SetDone& op) const { return taskStamp(op.id); }
    std::optional<Date> operator()(const TaskOp::Select&) const { return s.currentUpdatedAt; }
    std::optional<Date> operator()(const TaskOp::SetMode&) const { return s.modeUpdatedAt; }
    std::optional<Date> operator()(const TaskOp::SetFocus&) const { return s.focusUpdatedAt; }
    std::optional<Date> operator()(const TaskOp::SetLook&) const { return s.lookUpdatedAt; }
    // Catches the ops apply() accepts whatever their time. A new kind of op that apply() checks
    // against a stamp needs its own overload, or it lands here without a compile error.
    std::optional<Date> operator()(const auto&) const { return std::nullopt; }
};

}  // namespace

std::optional<Date> guardingStamp(const DeckState& state, const TaskOp& op) {
    return std::visit(GuardingStamp{state}, op.payload);
}

TaskOp stampedToWin(const DeckState& state, const TaskOp& op) {
    const auto guard = guardingStamp(state, op);
    // No stamp to beat, or a task that is not in the deck: the op keeps its own time.
    if (!guard)
        return op;
    // The next whole millisecond: the finest step the file keeps, so the stamp reads back as it
    // was written. It stays within what the file can hold.
    const double millis = std::floor(guard->seconds * 1000.0) + 1;
    // A guard at 12.3456 s is 12345.6 ms, so the next stamp is 12346 ms, or 12.346 s. At the upper
    // limit the result may only equal the guard, which still wins because apply() refuses strictly
    // earlier times only.
    const Date next =
        millis < Date::maxMilliseconds ? Date{millis / 1000.0} : later(*guard, Date::latest());
    // An op already later than that keeps its time.
    return op.stampedAt(later(op.at(), next));
}

// A stamp equal to `limit` stays; a later one becomes `now`, not `limit`. The result keeps the
// promise of the name only if `now` is itself no later than `limit`.
DeckState withStampsNoLaterThan(DeckState state, Date limit, Date now) {
    const auto pulled = [&](Date& stamp) {
        if (limit < stamp)
            stamp = now;
    };
    const auto pulledOptional = [&](std::optional<Date>& stamp) {
        if (stamp)
            pulled(*stamp);
    };
    pulled(state.currentUpdatedAt);
    pulled(state.modeUpdatedAt);
    pulledOptional(state.focusUpdatedAt);
    pulledOptional(state.lookUpdatedAt);
    const auto ahead = [&](const DeckTask& t) { return limit < t.updatedAt; };
    // The task list is copied and set again only when at least one task needs it.
    if (std::any_of(state.tasks().begin(), state.tasks().end(), ahead)) {
        std::vector<DeckTask> tasks = state.tasks();
        for (DeckTask& t : tasks)
            pulled(t.updatedAt);
        state.setTasks(std::move(tasks));
    }
    return state;
}

// Returns true only if the state changed; on false everything, stamps included, is as before. An
// edit that repeats the present value is therefore refused without advancing the stamp.
bool DeckState::apply(const TaskOp& op) {
    struct Visitor {
        DeckState& s;

        bool operator()(const TaskOp::Add& op) const {
            std::string title = text::titleText(op.title);
            // The title is tested after titleText has processed it. A known id is refused, so
            // applying the same Add twice adds one task.
            if (title.empty() || s.indexOf(op.id) >= 0)
                return false;
            s.m_tasks.push_back(DeckTask(op.id, std::move(title), false, op.at, op.at));
            s.m_index.try_emplace(op.id, s.m_tasks.size() - 1);
            if (op.makeCurrent || !s.currentID) {
                s.currentID = op.id;
                // The selection is taken even when the op is older, but the stamp never moves
                // back: with the stamp at 50, an Add at 40 selects its task and leaves 50.
                s.currentUpdatedAt = later(s.currentUpdatedAt, op.at);
            }
            return true;
        }

        bool operator()(const TaskOp::Rename& op) const {
            std::string title = text::titleText(op.title);
            if (title.empty())
                return false;
            const auto i = s.indexOf(op.id);
            if (i < 0)
                return false;
            DeckTask& task = s.m_tasks[static_cast<std::size_t>(i)];
            // Rename and SetDone share the task's one stamp, so a rename at 20 also refuses a
            // SetDone at 10 for that task.
            if (op.at < task.updatedAt || text::canonicallyEqual(task.title, title))
                return false;
            task.title = std::move(title);
            task.updatedAt = op.at;
            return true;
        }

        bool operator()(const TaskOp::SetDone& op) const {
            const auto i = s.indexOf(op.id);
            if (i < 0)
                return false;
            DeckTask& task = s.m_tasks[static_cast<std::size_t>(i)];
            if (op.at < task.updatedAt || task.done == op.done)
                return false;
            task.done = op.done;
            task.updatedAt = op.at;
            return true;
        }

        bool operator()(const TaskOp::Remove& op) const {
            const auto found = s.indexOf(op.id);
            if (found < 0)
                return false;
            const auto i = static_cast<std::size_t>(found);
            s.m_tasks.erase(s.m_tasks.begin() + found);
            // Tasks from position i on have moved down by one, so their index entries must follow
            // before the next lookup.
            s.reindexFrom(i);
            if (s.currentID == op.id) {
                if (s.m_tasks.empty()) {
                    s.currentID.reset();
                } else {
                    // Selects the task that moved into the gap, or the new last one. From A, B, C,
                    // removing B gives min(1, 1), which is C; removing C gives min(2, 1), which is
                    // B.
                    s.currentID = s.m_tasks[std::min(i, s.m_tasks.size() - 1)].id;
                }
            }
            return true;
        }

        bool operator()(const TaskOp::ClearCompleted&) const {
            const auto before = s.m_tasks.size();
            std::erase_if(s.m_tasks, [](const DeckTask& t) { return t.done; });
            if (s.m_tasks.size() == before)
                return false;
            s.setTasks(std::move(s.m_tasks));
            // Only a current task that was itself cleared is replaced, here by the first one left,
            // not by a neighbour as in Remove.
            if (s.currentID && s.indexOf(*s.currentID) < 0) {
                if (s.m_tasks.empty()) {
                    s.currentID.reset();
                } else {
                    s.currentID = s.m_tasks.front().id;
                }
            }
            return true;
        }

        bool operator()(const TaskOp::Select& op) const {
            if (s.indexOf(op.id) < 0)
                return false;
            if (op.at < s.currentUpdatedAt || s.currentID == op.id)
                return false;
            s.currentID = op.id;
            s.currentUpdatedAt = op.at;
            return true;
        }

        bool operator()(const TaskOp::SetMode& op) const {
            if (op.at < s.modeUpdatedAt || s.mode == op.mode)
                return false;
            s.mode = op.mode;
            s.modeUpdatedAt = op.at;
            return true;
        }

        // No stamp is kept for the wallpaper: the op applied last wins, whatever its time.
        bool operator()(const TaskOp::SetWallpaper& op) const {
            if (s.wallpaperID == op.id)
                return false;
            s.wallpaperID = op.id;
            return true;
        }

        bool operator()(const TaskOp::SetFocus& op) const {
            // A focus never stamped counts as the distant past, so the first op is not refused for
            // its time.
            if (op.at < s.focusUpdatedAt.value_or(Date::distantPast()))
                return false;
            if (s.focus == op.timer)
                return false;
            s.focus = op.timer;
            s.focusUpdatedAt = op.at;
            return true;
        }

        bool operator()(const TaskOp::SetLook& op) const {
            if (op.at < s.lookUpdatedAt.value_or(Date::distantPast()))
                return false;
            if (s.look == op.look)
                return false;
            s.look = op.look;
            s.lookUpdatedAt = op.at;
            return true;
        }
    };
    return std::visit(Visitor{*this}, op.payload);
}

}  // namespace velmora
