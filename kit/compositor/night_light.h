#pragma once
// Brightness and the night: how bright the frame is by day, when the night begins and ends, and
// what the night changes (a brightness of its own, only the clock, a warmer tint, and whether a
// message or a request wakes the display to its day look). The compositor applies them to every
// frame it makes, so the window and every frame sink show the same dots at the same moment.
// Thread: any; values and pure functions.

#include <optional>

namespace velmora::compositor {

inline constexpr int kMinutesPerDay = 24 * 60;
inline constexpr int kMaxWakeSeconds = 3600;

struct NightSchedule {
    bool enabled = true;
    // Minutes of the local day (0..1439): the night begins at `startMinute` and ends at
    // `endMinute` (not included), across midnight when the end comes before the start.
    int startMinute = 19 * 60;
    int endMinute = 7 * 60;
    int brightnessPercent = 45;
    bool clockOnly = false;  // the plain clock whatever the mode; messages only when they wake it
    bool warm = false;       // a warmer tint, less blue
    // Messages, requests and urgent notices wake the display: drawn as by day while they show
    // and this many seconds after (0..kMaxWakeSeconds). Absent: they do not wake it.
    std::optional<int> wakeSeconds;

    bool operator==(const NightSchedule&) const = default;
};

struct LightSettings {
    int brightnessPercent = 100;  // by day, and while woken at night
    NightSchedule night;

    bool operator==(const LightSettings&) const = default;
};

// Whether the local `minuteOfDay` (taken modulo a day) lies in the night. Never when the
// schedule is off or begins and ends at the same minute.
bool inNight(const NightSchedule& night, int minuteOfDay);

}  // namespace velmora::compositor
