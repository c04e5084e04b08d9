#pragma once
// A small, self-contained, time-stamped change of a DeckState. The menu, the agents' tools and
// the displays all express their changes as TaskOps; DeckState::apply applies them with one rule
// (last writer wins by time stamp, ties go to the operation).
// Thread: any; plain values.

#include <optional>
#include <string>
#include <variant>

#include "kit/model/date.h"
#include "kit/model/deck.h"
#include "kit/model/focus_timer.h"
#include "kit/model/uuid.h"

namespace velmora {

struct TaskOp {
    struct Add {
        Uuid id;
        std::string title;
        bool makeCurrent = false;
        Date at;
        bool operator==(const Add&) const = default;
    };
    struct Rename {
        Uuid id;
        std::string title;
        Date at;
        bool operator==(const Rename&) const = default;
    };
    struct SetDone {
        Uuid id;
        bool done = false;
        Date at;
        bool operator==(const SetDone&) const = default;
    };
    struct Remove {
        Uuid id;
        Date at;
        bool operator==(const Remove&) const = default;
    };
    struct ClearCompleted {
        Date at;
        bool operator==(const ClearCompleted&) const = default;
    };
    struct Select {
        Uuid id;
        Date at;
        bool operator==(const Select&) const = default;
    };
    struct SetMode {
        DeckMode mode = DeckMode::Clock;
        Date at;
        bool operator==(const SetMode&) const = default;
    };
    struct SetWallpaper {
        std::optional<Uuid> id;
        Date at;
        bool operator==(const SetWallpaper&) const = default;
    };
    struct SetFocus {
        FocusTimer timer;
        Date at;
        bool operator==(const SetFocus&) const = default;
    };
    struct SetLook {
        Look look;
        Date at;
        bool operator==(const SetLook&) const = default;
    };

    using Payload = std::variant<Add, Rename, SetDone, Remove, ClearCompleted, Select, SetMode,
                                 SetWallpaper, SetFocus, SetLook>;
    Payload payload;

    TaskOp(Payload p) : payload(std::move(p)) {}
    template <class T>
    requires std::is_constructible_v<Payload, T> TaskOp(T p) : payload(std::move(p)) {}

    bool operator==(const TaskOp&) const = default;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&payload);
    }
    Date at() const;
    // The same operation made at `at`.
    TaskOp stampedAt(Date at) const;
};

// The stamp that guards what `op` would change in `state`: the task's updatedAt for rename and
// setDone, currentUpdatedAt for select, modeUpdatedAt, focusUpdatedAt, lookUpdatedAt. Absent for
// operations that compare no stamp (add, remove, clearCompleted, setWallpaper), for a task that
// is not there, and for a focus timer or look that never had one.
std::optional<Date> guardingStamp(const DeckState& state, const TaskOp& op);

// The owner's own operation, stamped so that the stamp rule cannot refuse it (a hybrid logical
// clock): its `at` becomes the later of `at` and the guarding stamp's next whole millisecond,
// never beyond Date::latest(). An owner whose clock once ran ahead, or a device that stamped a field
// far ahead, therefore cannot freeze that field for the owner.
TaskOp stampedToWin(const DeckState& state, const TaskOp& op);

// A state read from outside with every guarding stamp later than `limit` brought back to `now`,
// so that a stamp written by a clock that ran ahead does not hold off later changes.
DeckState withStampsNoLaterThan(DeckState state, Date limit, Date now);

}  // namespace velmora
