// Golden frames: each case is a fixed input at a fixed moment, drawn by compose() and compared
// dot for dot with kit/compositor/golden/<name>.png. VELMORA_UPDATE_GOLDENS=1 rewrites the files
// instead (look at every changed one, scaled up, before committing it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kit/compositor/compositor.h"
#include "kit/compositor/compositor_testing.h"

namespace velmora::compositor {
namespace {

using namespace fixtures;

struct GoldenCase {
    std::string name;
    std::function<DisplayInput()> input;
    Date moment;
    // When set: what showed before. A Compositor draws it, switches to `input` 0.15 s before
    // `moment`, and the golden is its frame at `moment`, halfway through the transition.
    std::function<DisplayInput()> before = nullptr;
};

// Failures name the case rather than dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kLongTitle = "Call the plumber about the dripping kitchen tap before Friday";

FocusTimer runningTimer(double secondsLeft, std::optional<Uuid> task = taskId(1)) {
    return FocusTimer(25, at(secondsLeft), 1500, task);
}

DisplayInput focusInput(FocusTimer timer, int current = 1, int done = 0) {
    DeckState state = makeState(DeckMode::Focus, {"Plan", "Write", "Send"}, current, done);
    state.focus = timer;
    return connected(std::move(state));
}

DisplayInput pictureInput(bool fill) {
    DeckState state = makeState(DeckMode::Wallpaper);
    const WallpaperImage picture = testPicture(fill);
    state.wallpaperID = picture.id;
    DisplayInput input = connected(std::move(state));
    input.picture = picture;
    return input;
}

DisplayInput sceneInput(Backdrop scene) {
    DeckState state = makeState(DeckMode::Wallpaper);
    state.look = Look{scene, false, false};
    return connected(std::move(state));
}

DisplayInput clockInput(bool use24Hour, std::int32_t offset = 0) {
    DisplayInput input = connected(makeState(DeckMode::Clock));
    input.use24Hour = use24Hour;
    input.utcOffsetSeconds = offset;
    return input;
}

DisplayInput linkInput(LinkView::Phase phase, std::string code = {}) {
    DisplayInput input;
    input.link.phase = phase;
    input.link.verificationCode = std::move(code);
    return input;
}

DisplayInput requestInput(RequestView::Kind kind, std::string text = {}) {
    DisplayInput input = connected(makeState(DeckMode::Clock));
    input.request = RequestView{kind, std::move(text), at(0)};
    return input;
}

DisplayInput tasksInput(std::vector<std::string> titles, int current, int done) {
    return connected(makeState(DeckMode::Tasks, titles, current, done));
}

// `input` at 22:30 local time (the fixed moments are 10:30 UTC) with the night from 22:00 to
// 06:30.
DisplayInput nightInput(DisplayInput input) {
    input.utcOffsetSeconds = 12 * 3600;
    input.light.night.startMinute = 22 * 60;
    input.light.night.endMinute = 6 * 60 + 30;
    return input;
}

std::vector<GoldenCase> cases() {
    std::vector<GoldenCase> c;
    // Clock: 24 and 12 hours, the colon on and off, sun and moon, night dimming, a scene behind.
    c.push_back({"clock_24h_sun", [] { return clockInput(true); }, at(0)});
    c.push_back({"clock_24h_colon_off", [] { return clockInput(true); }, at(1)});
    c.push_back({"clock_12h_pm_sun", [] { return clockInput(false, 4 * 3600); }, at(0)});
    c.push_back({"clock_12h_am_moon_dimmed", [] { return clockInput(false, -5 * 3600); }, at(0)});
    c.push_back({"clock_24h_moon_undimmed",
                 [] {
                     DisplayInput input = clockInput(true, 12 * 3600);
                     input.dimAtNight = false;
                     return input;
                 },
                 at(0)});
    c.push_back({"clock_behind_stars",
                 [] {
                     DeckState state = makeState(DeckMode::Clock);
                     state.look = Look{Backdrop::Stars, true, true};
                     return connected(std::move(state));
                 },
                 at(0)});
    c.push_back({"clock_behind_fire",
                 [] {
                     DeckState state = makeState(DeckMode::Clock);
                     state.look = Look{Backdrop::Fire, true, true};
                     return connected(std::move(state));
                 },
                 at(0)});
    // Tasks.
    c.push_back({"tasks_short",
                 [] {
                     return tasksInput({"Plan", "Email", "Send", "Call", "Tidy"}, 1, 1);
                 },
                 at(10)});
    c.push_back({"tasks_long_start", [] { return tasksInput({"Plan", kLongTitle}, 1, 0); }, at(1)});
    c.push_back({"tasks_long_scrolled",
                 [] {
                     return tasksInput({"Plan", kLongTitle}, 1, 0);
                 },
                 at(4)});
    c.push_back({"tasks_long_end",
                 [] {
                     return tasksInput({"Plan", kLongTitle}, 1, 0);
                 },
                 at(17.5)});
    c.push_back({"tasks_accents_and_boxes",
                 [] {
                     return tasksInput({"Zoë 日本", "Café"}, 0, 0);
                 },
                 at(0)});
    c.push_back({"tasks_current_done", [] { return tasksInput({"Plan", "Send"}, 0, 1); }, at(0)});
    c.push_back({"tasks_no_task", [] { return tasksInput({"Plan", "Send"}, -1, 1); }, at(0)});
    c.push_back({"tasks_all_done", [] { return tasksInput({"Plan", "Send"}, -1, 2); }, at(0)});
    c.push_back({"tasks_empty", [] { return tasksInput({}, -1, 0); }, at(0)});
    // Focus: every phase, TIME UP on and off, the longest length.
    c.push_back({"focus_running", [] { return focusInput(runningTimer(445)); }, at(0)});
    c.push_back({"focus_paused_bright",
                 [] { return focusInput(FocusTimer(25, std::nullopt, 754, taskId(1))); }, at(0)});
    c.push_back({"focus_paused_dim",
                 [] { return focusInput(FocusTimer(25, std::nullopt, 754, taskId(1))); }, at(1)});
    c.push_back({"focus_idle", [] { return focusInput(FocusTimer(25)); }, at(0)});
    c.push_back({"focus_idle_120", [] { return focusInput(FocusTimer(120)); }, at(0)});
    c.push_back({"focus_time_up_on", [] { return focusInput(runningTimer(-30)); }, at(0.2)});
    c.push_back({"focus_time_up_off", [] { return focusInput(runningTimer(-30)); }, at(0.7)});
    c.push_back(
        {"focus_finished_task_done", [] { return focusInput(runningTimer(-30), 1, 2); }, at(0.2)});
    // Picture and scenes.
    c.push_back({"picture_fill", [] { return pictureInput(true); }, at(0)});
    c.push_back({"picture_fit", [] { return pictureInput(false); }, at(0)});
    for (Backdrop scene : kAllBackdrops) {
        const std::string name = "scene_" + std::string(rawValue(scene));
        c.push_back({name + "_a", [scene] { return sceneInput(scene); }, at(0)});
        c.push_back({name + "_b", [scene] { return sceneInput(scene); }, at(7.4)});
    }
    c.push_back({"scene_stars_shooting", [] { return sceneInput(Backdrop::Stars); }, at(38.61)});
    // Link.
    c.push_back({"link_searching", [] { return linkInput(LinkView::Phase::Searching); }, at(0)});
    // Without discovery: the headline, then its reason on the way through.
    const auto noDiscovery = [] {
        DisplayInput input = linkInput(LinkView::Phase::Searching);
        input.link.discoveryProblem = "AVAHI-DAEMON IS NOT RUNNING: START IT, OR USE --HOST";
        input.link.discoveryProblemSince = at(0);
        return input;
    };
    c.push_back({"link_no_discovery", noDiscovery, at(1)});
    c.push_back({"link_no_discovery_reason", noDiscovery, at(5.5)});
    c.push_back({"link_waiting_code", [] { return linkInput(LinkView::Phase::Waiting, "004 217"); },
                 at(0)});
    c.push_back({"link_waiting_request_code",
                 [] { return linkInput(LinkView::Phase::Waiting, "0042 1733"); }, at(0)});
    // With the companion the code is for: resting at its start, then scrolled along.
    const auto withHost = [] {
        DisplayInput input = linkInput(LinkView::Phase::Waiting, "0042 1733");
        input.link.codeHost = "Desk PC at 192.168.1.10";
        input.link.since = at(0);
        return input;
    };
    c.push_back({"link_waiting_code_host_start", withHost, at(1)});
    c.push_back({"link_waiting_code_host_scrolled", withHost, at(4)});
    c.push_back({"link_waiting", [] { return linkInput(LinkView::Phase::Waiting); }, at(0)});
    c.push_back({"link_outdated", [] { return linkInput(LinkView::Phase::Outdated); }, at(0)});
    c.push_back({"link_busy", [] { return linkInput(LinkView::Phase::Busy); }, at(0)});
    c.push_back({"link_refused", [] { return linkInput(LinkView::Phase::Refused); }, at(0)});
    c.push_back({"link_syncing", [] { return linkInput(LinkView::Phase::Connected); }, at(0)});
    c.push_back({"link_offline_clock",
                 [] {
                     DisplayInput input = clockInput(true);
                     input.link.phase = LinkView::Phase::Offline;
                     return input;
                 },
                 at(0)});
    c.push_back({"link_offline_focus",
                 [] {
                     DisplayInput input = focusInput(runningTimer(445));
                     input.link.phase = LinkView::Phase::Offline;
                     return input;
                 },
                 at(100)});
    // Message and request.
    c.push_back({"message",
                 [] {
                     DisplayInput input = clockInput(true);
                     input.message = MessageView{"Stand up & stretch!", 6, at(0)};
                     return input;
                 },
                 at(2.2)});
    c.push_back(
        {"request_listening", [] { return requestInput(RequestView::Kind::Listening); }, at(0.35)});
    c.push_back(
        {"request_thinking", [] { return requestInput(RequestView::Kind::Thinking); }, at(0.35)});
    c.push_back({"request_reply",
                 [] { return requestInput(RequestView::Kind::Reply, "It is sunny, 12 degrees"); },
                 at(2.5)});
    c.push_back({"request_error",
                 [] { return requestInput(RequestView::Kind::Error, "AGENT ERROR: BUSY"); },
                 at(2.5)});
    // The night's forms at 22:30 under a 22:00 to 06:30 schedule, and a brightness by day.
    c.push_back({"night_tasks_dimmed_20",
                 [] {
                     DisplayInput input = nightInput(tasksInput({"Plan", "Email"}, 1, 0));
                     input.light.night.brightnessPercent = 20;
                     return input;
                 },
                 at(0)});
    c.push_back({"night_clock_only",
                 [] {
                     DisplayInput input = nightInput(tasksInput({"Plan", "Email"}, 1, 0));
                     input.light.night.clockOnly = true;
                     return input;
                 },
                 at(0)});
    c.push_back({"night_clock_only_warm",
                 [] {
                     DisplayInput input = nightInput(sceneInput(Backdrop::Stars));
                     input.light.night.brightnessPercent = 70;
                     input.light.night.clockOnly = true;
                     input.light.night.warm = true;
                     return input;
                 },
                 at(0)});
    c.push_back({"night_woken_by_message",
                 [] {
                     DisplayInput input = nightInput(clockInput(true));
                     input.light.night.clockOnly = true;
                     input.light.night.warm = true;
                     input.light.night.wakeSeconds = 30;
                     input.message = MessageView{"Stand up & stretch!", 6, at(0)};
                     return input;
                 },
                 at(2.2)});
    c.push_back({"day_brightness_50",
                 [] {
                     DisplayInput input = tasksInput({"Plan", "Email"}, 1, 0);
                     input.light.brightnessPercent = 50;
                     return input;
                 },
                 at(0)});
    // Transitions, halfway.
    c.push_back({"transition_slide_clock_to_tasks",
                 [] {
                     return tasksInput({"Plan", "Email"}, 1, 0);
                 },
                 at(0.15), [] { return clockInput(true); }});
    c.push_back({"transition_fade_to_message",
                 [] {
                     DisplayInput input = clockInput(true);
                     input.message = MessageView{"Hello", 6, at(-1.5)};
                     return input;
                 },
                 at(0.15), [] { return clockInput(true); }});
    return c;
}

std::filesystem::path goldenDir() {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "kit" / "compositor" / "golden";
}

std::string describeDifference(const Frame& expected, const Frame& actual) {
    int differing = 0;
    std::string first;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const RGB8 e = expected.at(column, row);
            const RGB8 a = actual.at(column, row);
            if (e == a)
                continue;
            if (differing++ == 0) {
                first = "first at column " + std::to_string(column) + ", row " +
                        std::to_string(row) + ": expected " + std::to_string(e.r) + "," +
                        std::to_string(e.g) + "," + std::to_string(e.b) + " got " +
                        std::to_string(a.r) + "," + std::to_string(a.g) + "," + std::to_string(a.b);
            }
        }
    }
    return std::to_string(differing) + " dots differ; " + first;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, FrameMatchesStoredPng) {
    const GoldenCase& c = GetParam();
    Frame frame;
    if (c.before) {
        Compositor compositor;
        compositor.frame(c.before(), Date{c.moment.seconds - 0.5});
        compositor.frame(c.input(), Date{c.moment.seconds - 0.15});
        frame = compositor.frame(c.input(), c.moment);
    } else {
        frame = compose(c.input(), c.moment);
    }
    const auto path = goldenDir() / (c.name + ".png");
    const char* update = std::getenv("VELMORA_UPDATE_GOLDENS");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        const std::string png = encodePng(frame);
        ASSERT_FALSE(png.empty());
        std::ofstream(path, std::ios::binary) << png;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden " << path << " (VELMORA_UPDATE_GOLDENS=1 writes it)";
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto expected = decodePng(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(expected) << path << " is not a 40 x 16 RGB PNG";
    if (*expected != frame) {
        const auto actualPath = std::filesystem::temp_directory_path() / (c.name + ".actual.png");
        std::ofstream(actualPath, std::ios::binary) << encodePng(frame);
        FAIL() << c.name << ": " << describeDifference(*expected, frame) << "; this frame is in "
               << actualPath;
    }
}

// Every file in the folder belongs to a case, so a renamed or dropped case leaves nothing behind
// that nobody checks.
TEST(GoldenFolder, HoldsOnlyTheCasesFiles) {
    const auto dir = goldenDir();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::set<std::string> names;
    for (const GoldenCase& c : cases())
        EXPECT_TRUE(names.insert(c.name + ".png").second) << "two cases named " << c.name;
    names.insert("icons");  // the built-in icons' goldens, checked by icons_test.cpp
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_TRUE(names.count(entry.path().filename().string())) << "stray " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Compositor, Golden, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::compositor
