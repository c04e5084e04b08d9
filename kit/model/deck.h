#pragma once
// The deck records shared by the companion and every display: tasks with the current task, the
// display mode, the picture to show, the focus timer and the picture-mode look, in one DeckState.
// Every change of a DeckState goes through DeckState::apply (task_op.h).
// Thread: any; plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/model/date.h"
#include "kit/model/focus_timer.h"
#include "kit/model/uuid.h"

namespace velmora {

struct TaskOp;

struct DeckTask {
    Uuid id;
    std::string title;
    bool done = false;
    Date createdAt;
    Date updatedAt;  // last accepted rename or completion change

    DeckTask() = default;
    DeckTask(Uuid id, std::string title, bool done, Date createdAt,
             std::optional<Date> updatedAt = {})
        : id(id),
          title(std::move(title)),
          done(done),
          createdAt(createdAt),
          updatedAt(updatedAt.value_or(createdAt)) {}

    bool operator==(const DeckTask&) const = default;
};

enum class DeckMode { Clock, Tasks, Focus, Wallpaper };

enum class Backdrop { Rain, Stars, Lava, Fire, Drive };

inline constexpr std::array<DeckMode, 4> kAllDeckModes{DeckMode::Clock, DeckMode::Tasks,
                                                       DeckMode::Focus, DeckMode::Wallpaper};
inline constexpr std::array<Backdrop, 5> kAllBackdrops{
    Backdrop::Rain, Backdrop::Stars, Backdrop::Lava, Backdrop::Fire, Backdrop::Drive};

std::string_view rawValue(DeckMode mode);
std::string_view rawValue(Backdrop scene);
std::string_view label(Backdrop scene);  // "RAIN", "STARS", …
std::optional<DeckMode> deckModeFromRaw(std::string_view raw);
std::optional<Backdrop> backdropFromRaw(std::string_view raw);

struct Look {
    Backdrop scene = Backdrop::Rain;
    bool showPicture = true;
    bool behindClock = false;  // stored and forwarded, never interpreted here
    bool operator==(const Look&) const = default;
};

class DeckState {
  public:
    std::int64_t revision = 0;
    std::optional<Uuid> currentID;
    Date currentUpdatedAt = Date::distantPast();
    DeckMode mode = DeckMode::Clock;
    Date modeUpdatedAt = Date::distantPast();
    std::optional<Uuid> wallpaperID;
    std::optional<FocusTimer> focus;
    std::optional<Date> focusUpdatedAt;
    std::optional<Look> look;
    std::optional<Date> lookUpdatedAt;

    // The state an owner starts from when nothing is stored: revision 0, no tasks, mode clock,
    // stamps at the distant past.
    DeckState() = default;
    DeckState(std::int64_t revision, std::vector<DeckTask> tasks, std::optional<Uuid> currentID,
              Date currentUpdatedAt, DeckMode mode, Date modeUpdatedAt,
              std::optional<Uuid> wallpaperID = {}, std::optional<FocusTimer> focus = {},
              std::optional<Date> focusUpdatedAt = {}, std::optional<Look> look = {},
              std::optional<Date> lookUpdatedAt = {});

    // Every field; the id index is derived and not compared.
    bool operator==(const DeckState& other) const;

    // In display order; new tasks are appended at the end. Changed only through apply() or
    // setTasks(), so that the id index stays true.
    const std::vector<DeckTask>& tasks() const { return m_tasks; }
    void setTasks(std::vector<DeckTask> tasks);

    // The first task with this id, or null. The pointer lives until the next change.
    const DeckTask* task(const Uuid& id) const;
    // The task named by currentID, if it is still in the list.
    std::optional<DeckTask> current() const;
    // focus, or a fresh 25-minute idle timer.
    FocusTimer timer() const { return focus.value_or(FocusTimer(FocusTimer::defaultMinutes)); }
    // look, or rain with the picture shown.
    Look currentLook() const { return look.value_or(Look{}); }

    // Applies one operation by the last-writer-wins rules; true when anything changed. Never
    // touches `revision`: the state's owner raises it once per changing batch.
    bool apply(const TaskOp& op);

  private:
    std::vector<DeckTask> m_tasks;
    // id -> position of the first task with that id. Keeps lookups constant-time, so applying a
    // batch stays linear in its length whatever the size of the list.
    std::unordered_map<Uuid, std::size_t> m_index;

    std::ptrdiff_t indexOf(const Uuid& id) const;
    void reindexFrom(std::size_t position);
};

}  // namespace velmora
