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
};

}  // namespace velmora
