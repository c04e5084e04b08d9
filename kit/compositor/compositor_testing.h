#pragma once
// Inputs shared by the compositor's tests and benchmarks: a fixed day, tasks with fixed ids,
// snapshots in each mode, a test picture, notices, cards and icons of the person's own.

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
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

// An icon drawn from eight rows of eight characters: '#' lit in `colour`, '+' in `second`,
// anything else unlit.
inline IconImage::Still iconStill(const std::array<const char*, 8>& rows, RGB8 colour,
                                  RGB8 second = RGB8{255, 255, 255}, int delayMs = 250) {
    IconImage::Still still;
    still.delayMs = delayMs;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const char c = rows[static_cast<std::size_t>(y)][x];
            if (c == '#' || c == '+')
                still.dots[static_cast<std::size_t>(y * 8 + x)] = c == '#' ? colour : second;
        }
    }
    return still;
}

// The person's icons of the tests, drawn here so that the frames do not depend on the built-in
// set: "envelope" (still) and "beacon" (two frames of 250 ms).
inline SharedIcons testIcons() {
    auto shelf = std::make_shared<IconShelf>();
    (*shelf)["envelope"] = IconImage{{iconStill({"........", "########", "##....##", "#+#..#+#",
                                                 "#..##..#", "#......#", "########", "........"},
                                                RGB8{72, 196, 255}, RGB8{255, 236, 208})}};
    (*shelf)["beacon"] = IconImage{{iconStill({"...##...", "..####..", "..####..", ".######.",
                                               ".######.", "########", "........", "...##..."},
                                              RGB8{255, 56, 56}),
                                    iconStill({"...##...", "..#++#..", "..#++#..", ".#++++#.",
                                               ".#++++#.", "########", "........", "...##..."},
                                              RGB8{255, 56, 56}, RGB8{255, 208, 0})}};
    return shelf;
}

// A notice as the companion sends the showing one: up since `shownAt`.
inline Notice makeNotice(std::string name, std::string text,
                         NoticePriority priority = NoticePriority::Normal,
                         std::optional<Date> shownAt = at(0), std::string icon = {}) {
    Notice n;
    n.name = std::move(name);
    n.text = std::move(text);
    n.priority = priority;
    n.icon = std::move(icon);
    n.source = "cli";
    n.postedAt = shownAt.value_or(at(-5));
    n.shownAt = shownAt;
    return n;
}

inline Card makeCard(std::string name, std::string text, std::string icon = {}, int seconds = 6) {
    Card c;
    c.name = std::move(name);
    c.text = std::move(text);
    c.icon = std::move(icon);
    c.seconds = seconds;
    c.source = "cli";
    c.updatedAt = at(-60);
    return c;
}

// `input` with the board of these notices (in queue order, the showing one first) and cards, and
// the test's own icons.
inline DisplayInput withBoard(DisplayInput input, std::vector<Notice> notices,
                              std::vector<Card> cards = {}) {
    input.board = Board::fromRecords(std::move(notices), std::move(cards));
    input.icons = testIcons();
    return input;
}

// The first moment from at(0) on, in steps of 0.25 s, at which the rotation shows card `index`
// of `cards`, plus `into` seconds.
inline Date cardMoment(const std::vector<Card>& cards, std::size_t index, double into = 0) {
    for (double t = 0; t < 4000; t += 0.25) {
        const auto turn = cardTurn(cards, at(t));
        if (turn && turn->index == index)
            return Date{turn->since.seconds + into};
    }
    return at(0);
}

}  // namespace velmora::compositor::fixtures
