#pragma once
// Inputs shared by the compositor's tests and benchmarks: a fixed day, tasks with fixed ids,
// snapshots in each mode, a test picture.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/compositor/compositor.h"

namespace velmora::compositor::fixtures {

// 2026-12-16 10:30:00 UTC, a Wednesday morning.
inline constexpr double kMorning = 1797417000.0;

inline Date at(double secondsAfterMorning) {
    return Date{kMorning + secondsAfterMorning};
}

inline Uuid taskId(int n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xA0;
    bytes[12] = static_cast<std::uint8_t>(n >> 24);
    bytes[13] = static_cast<std::uint8_t>(n >> 16);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

// A snapshot with `titles` as tasks (the first `done` of them done), the task at `current`
// (0-based, -1 for none) current since `currentSince`.
inline DeckState makeState(DeckMode mode, const std::vector<std::string>& titles = {},
                           int current = -1, int done = 0, Date currentSince = at(0)) {
    std::vector<DeckTask> tasks;
    tasks.reserve(titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        tasks.emplace_back(taskId(static_cast<int>(i)), titles[i], static_cast<int>(i) < done,
                           at(-3600));
    }
    std::optional<Uuid> currentID;
    if (current >= 0)
        currentID = taskId(current);
    DeckState state(7, std::move(tasks), currentID, currentSince, mode, at(-60));
    return state;
}

inline DisplayInput connected(DeckState state) {
    DisplayInput input;
    input.state = std::move(state);
    input.link.phase = LinkView::Phase::Connected;
    return input;
}

// A 160 x 90 picture: a sky gradient over green hills with a yellow sun, so fill and fit differ.
inline WallpaperImage testPicture(bool fill) {
    WallpaperImage p;
    p.id = taskId(9000);
    p.width = 160;
    p.height = 90;
    p.fill = fill;
    p.rgb.reserve(160 * 90 * 3);
    for (int y = 0; y < 90; ++y) {
        for (int x = 0; x < 160; ++x) {
            const double hill = 55 + 12 * std::sin(x / 18.0);
            const int dx = x - 110;
            const int dy = y - 30;
            std::uint8_t r;
            std::uint8_t g;
            std::uint8_t b;
            if (dx * dx + dy * dy < 14 * 14) {
                r = 255, g = 210, b = 60;
            } else if (y > hill) {
                r = 30, g = static_cast<std::uint8_t>(120 + (y - 55)), b = 40;
            } else {
                r = static_cast<std::uint8_t>(40 + y), g = static_cast<std::uint8_t>(90 + y),
                b = 230;
            }
            p.rgb.insert(p.rgb.end(), {r, g, b});
        }
    }
    return p;
}

}  // namespace velmora::compositor::fixtures
