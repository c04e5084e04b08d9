// Golden frames: each case is a fixed input at a fixed moment, drawn by compose() and compared
// dot for dot with kit/compositor/golden/<name>.png. VELMORA_UPDATE_GOLDENS=1 rewrites the files
// instead (look at every changed one, scaled up, before committing it).

#include <gtest/gtest.h>

#include <cmath>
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
#include "kit/compositor/golden_testing.h"

namespace velmora::compositor {
namespace {

using namespace fixtures;
using golden::checkGolden;
using golden::goldenDir;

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

const std::string kLongNotice = "Build 4711 failed on main: 3 tests";

// A notice over the clock, showing since at(0), with the test's icons.
DisplayInput noticeInput(Notice notice, std::vector<Notice> queued = {}) {
    std::vector<Notice> notices{std::move(notice)};
    for (Notice& q : queued) {
        q.shownAt.reset();
        notices.push_back(std::move(q));
    }
    return withBoard(clockInput(true), std::move(notices));
}

Notice withProgress(Notice n, int percent) {
    n.progress = percent;
    return n;
}

Notice coloured(Notice n, std::string colour) {
    n.color = std::move(colour);
    return n;
}

Card chartCard(std::vector<double> chart, std::string text = "CPU") {
    Card c = makeCard("chart", std::move(text), "beacon");
    c.chart = std::move(chart);
    return c;
}

DisplayInput cardInput(std::vector<Card> cards) {
    return withBoard(clockInput(true), {}, std::move(cards));
}

void addNoticeCases(std::vector<GoldenCase>& c) {
    using P = NoticePriority;
    // Short and long texts, with and without an icon.
    c.push_back({"notice_short_icon",
                 [] {
                     return noticeInput(coloured(
                         makeNotice("air", "ON AIR", P::Normal, at(0), "envelope"), "#FF3838"));
                 },
                 at(1)});
    c.push_back({"notice_short", [] { return noticeInput(makeNotice("ok", "Build OK")); }, at(1)});
    c.push_back(
        {"notice_long_icon_start",
         [] { return noticeInput(makeNotice("b", kLongNotice, P::Normal, at(0), "envelope")); },
         at(1)});
    c.push_back(
        {"notice_long_icon_scrolled",
         [] { return noticeInput(makeNotice("b", kLongNotice, P::Normal, at(0), "envelope")); },
         at(5)});
    c.push_back(
        {"notice_long_scrolled", [] { return noticeInput(makeNotice("b", kLongNotice)); }, at(5)});
    // A built-in icon (these two change with the built-in set; the others use the test's own).
    c.push_back(
        {"notice_builtin_icon",
         [] { return noticeInput(makeNotice("m", "Mail from Ana", P::Normal, at(0), "mail")); },
         at(1)});
    // An unknown icon: the text has the whole width.
    c.push_back({"notice_unknown_icon",
                 [] { return noticeInput(makeNotice("ok", "Build OK", P::Normal, at(0), "nope")); },
                 at(1)});
    // Progress: empty, half and full.
    for (int percent : {0, 50, 100}) {
        c.push_back({"notice_progress_" + std::to_string(percent),
                     [percent] {
                         return noticeInput(withProgress(
                             makeNotice("dl", "Deploy", P::Normal, at(0), "envelope"), percent));
                     },
                     at(1)});
    }
    // Each priority over a lower one queued behind it: low and normal plain, high with its
    // steady edge, urgent with its blinking one (on, then off).
    c.push_back({"notice_normal_over_low",
                 [] {
                     return noticeInput(
                         makeNotice("n", "Mail from Ana", P::Normal, at(0), "envelope"),
                         {makeNotice("l", "Low", P::Low)});
                 },
                 at(1)});
    c.push_back({"notice_high_over_normal",
                 [] {
                     return noticeInput(makeNotice("h", "Disk full", P::High),
                                        {makeNotice("n", "Mail", P::Normal)});
                 },
                 at(1)});
    c.push_back({"notice_urgent_over_high_on",
                 [] {
                     return noticeInput(makeNotice("u", "Smoke!", P::Urgent, at(0), "beacon"),
                                        {makeNotice("h", "Disk full", P::High)});
                 },
                 at(1.1)});
    c.push_back({"notice_urgent_over_high_off",
                 [] {
                     return noticeInput(makeNotice("u", "Smoke!", P::Urgent, at(0), "beacon"),
                                        {makeNotice("h", "Disk full", P::High)});
                 },
                 at(1.35)});
    // A running focus countdown holds a normal notice back (the countdown shows) and lets a high
    // one through.
    c.push_back({"notice_focus_holds_normal",
                 [] {
                     DisplayInput input = focusInput(runningTimer(445));
                     input = withBoard(std::move(input), {makeNotice("n", "Mail from Ana")});
                     return input;
                 },
                 at(1)});
    c.push_back({"notice_focus_lets_high",
                 [] {
                     DisplayInput input = focusInput(runningTimer(445));
                     input = withBoard(std::move(input), {makeNotice("h", "Disk full", P::High)});
                     return input;
                 },
                 at(1)});
    // At night an urgent notice shows (dimmed, or as by day once it wakes the night); a high one
    // is held back and the night's clock shows.
    c.push_back({"notice_night_urgent",
                 [] {
                     return nightInput(
                         noticeInput(makeNotice("u", "Smoke!", P::Urgent, at(0), "beacon")));
                 },
                 at(1.1)});
    c.push_back({"notice_night_urgent_wakes",
                 [] {
                     DisplayInput input = nightInput(
                         noticeInput(makeNotice("u", "Smoke!", P::Urgent, at(0), "beacon")));
                     input.light.night.clockOnly = true;
                     input.light.night.wakeSeconds = 30;
                     return input;
                 },
                 at(1.1)});
    c.push_back({"notice_night_holds_high",
                 [] { return nightInput(noticeInput(makeNotice("h", "Disk full", P::High))); },
                 at(1)});
}

void addCardCases(std::vector<GoldenCase>& c) {
    // A card with an icon and a text; one whose text scrolls; progress; charts of 1, 7 and 40
    // values.
    const std::vector<Card> plain{makeCard("inbox", "Inbox 3", "envelope")};
    c.push_back({"card_icon_text", [plain] { return cardInput(plain); }, cardMoment(plain, 0, 1)});
    const std::vector<Card> builtin{makeCard("temp", "21 C", "thermometer")};
    c.push_back(
        {"card_builtin_icon", [builtin] { return cardInput(builtin); }, cardMoment(builtin, 0, 1)});
    const std::vector<Card> text{makeCard("temp", "21 C")};
    c.push_back({"card_text", [text] { return cardInput(text); }, cardMoment(text, 0, 1)});
    const std::vector<Card> wide{makeCard("song", "Now playing: Blue in Green", "beacon", 20)};
    c.push_back(
        {"card_long_text_scrolled", [wide] { return cardInput(wide); }, cardMoment(wide, 0, 4)});
    std::vector<Card> progress{makeCard("deploy", "Deploy", "envelope")};
    progress[0].progress = 62;
    c.push_back(
        {"card_progress", [progress] { return cardInput(progress); }, cardMoment(progress, 0, 1)});
    const std::vector<Card> one{chartCard({4})};
    c.push_back({"card_chart_1", [one] { return cardInput(one); }, cardMoment(one, 0, 1)});
    const std::vector<Card> seven{chartCard({3, 5, 2, 8, 6, 9, 7}, "Steps")};
    c.push_back({"card_chart_7", [seven] { return cardInput(seven); }, cardMoment(seven, 0, 1)});
    std::vector<double> wave;
    for (int i = 0; i < 40; ++i)
        wave.push_back(50 + 40 * std::sin(i / 4.0) + i);
    const std::vector<Card> forty{chartCard(wave, "Load")};
    c.push_back({"card_chart_40", [forty] { return cardInput(forty); }, cardMoment(forty, 0, 1)});
    // From the clock's turn to the first card: a slide, halfway.
    c.push_back({"transition_slide_clock_to_card", [plain] { return cardInput(plain); },
                 cardMoment(plain, 0, 0.15), [plain] { return cardInput(plain); }});
    // A notice coming up over the clock: a fade, halfway.
    c.push_back({"transition_fade_to_notice",
                 [] {
                     Notice n = makeNotice("ok", "Build OK");
                     n.shownAt = at(-1.5);
                     return noticeInput(std::move(n));
                 },
                 at(0.15), [] { return clockInput(true); }});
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
    addNoticeCases(c);
    addCardCases(c);
    return c;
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
    checkGolden(frame, goldenDir() / (c.name + ".png"), c.name, c.name + ".actual.png");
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
