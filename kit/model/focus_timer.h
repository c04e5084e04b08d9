#pragma once
// The focus countdown shared inside DeckState. It holds no running clock: it stores a length, an
// optional end time and a remainder, and answers every question for a moment the caller passes.
// Starting, pausing and stopping produce a new value.
// Thread: any; plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "kit/model/date.h"
#include "kit/model/uuid.h"

namespace velmora {

struct FocusTimer {
    enum class Phase { Idle, Running, Paused, Finished };

    static constexpr std::int64_t defaultMinutes = 25;
    struct MinuteRange {
        std::int64_t lowerBound;
        std::int64_t upperBound;
        std::int64_t clamp(std::int64_t m) const {
            return m < lowerBound ? lowerBound : m > upperBound ? upperBound : m;
        }
    };
    static constexpr MinuteRange minuteRange{1, 120};

    std::int64_t minutes = defaultMinutes;
    std::optional<Date> endsAt;  // present once started
    double remaining =
        defaultMinutes * 60;  // seconds left when not running; the run's length while running
    std::optional<Uuid> taskID;

    FocusTimer() = default;
    // A fresh idle timer; minutes clamped into minuteRange.
    explicit FocusTimer(std::int64_t minutes);
    // Every field as given (the JSON reader and tests); nothing is clamped.
    FocusTimer(std::int64_t minutes, std::optional<Date> endsAt, double remaining,
               std::optional<Uuid> taskID)
        : minutes(minutes), endsAt(endsAt), remaining(remaining), taskID(taskID) {}

    bool operator==(const FocusTimer&) const = default;

    double duration() const;  // minutes * 60 seconds
    Phase phase(Date at) const;
    double remainingAt(Date at) const;

    FocusTimer started(Date at, std::optional<Uuid> taskID) const;
    FocusTimer paused(Date at) const;
    FocusTimer reset() const { return FocusTimer(minutes); }

    // The next length on the ladder 1, 2, …, 10, 15, 20, …, 120, `by` steps up (positive) or down.
    static std::int64_t step(std::int64_t minutes, std::int64_t by);
    // "%d:%02d" of whole minutes and seconds, seconds taken upward: 59.2 gives "1:00".
    static std::string clockText(double seconds);
};

}  // namespace velmora
