// The notice layer and the clock's rotation of cards: who shows when (priority, focus, night,
// the link, the person's own request), how long, and when the display must redraw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kit/compositor/compositor.h"
#include "kit/compositor/compositor_testing.h"
#include "kit/compositor/dot_font.h"
#include "kit/compositor/palette.h"

namespace velmora::compositor {
namespace {

using namespace fixtures;
using P = NoticePriority;

DisplayInput deckClock() {
    return connected(makeState(DeckMode::Clock));
}

DisplayInput focusRunning() {
    DeckState state = makeState(DeckMode::Focus, {"Write"}, 0);
    state.focus = FocusTimer(25, at(900), 1500, taskId(0));
    return connected(std::move(state));
}

// 22:30 local time under a night from 22:00 to 06:30.
DisplayInput nightOf(DisplayInput input) {
    input.utcOffsetSeconds = 12 * 3600;
    input.light.night.startMinute = 22 * 60;
    input.light.night.endMinute = 6 * 60 + 30;
    return input;
}

const std::string kLong = "The nightly build of the installer failed on three machines";

TEST(NoticeRules, WhoShowsByPriorityFocusAndNight) {
    struct Row {
        P priority;
        bool focus;
        bool night;
        bool shows;
    };
    const Row rows[] = {
        {P::Low, false, false, true},   {P::Normal, false, false, true},
        {P::High, false, false, true},  {P::Urgent, false, false, true},
        {P::Low, true, false, false},   {P::Normal, true, false, false},
        {P::High, true, false, true},   {P::Urgent, true, false, true},
        {P::Low, false, true, false},   {P::Normal, false, true, false},
        {P::High, false, true, false},  {P::Urgent, false, true, true},
        {P::Normal, true, true, false}, {P::High, true, true, false},
        {P::Urgent, true, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(rawValue(r.priority)) + (r.focus ? " focus" : "") +
                     (r.night ? " night" : ""));
        DisplayInput input = r.focus ? focusRunning() : deckClock();
        if (r.night)
            input = nightOf(std::move(input));
        const DisplayInput without = input;
        input = withBoard(std::move(input), {makeNotice("n", "HI", r.priority)});
        const Notice* shown = shownNotice(input, at(1));
        EXPECT_EQ(shown != nullptr, r.shows);
        if (shown) {
            EXPECT_EQ(shown->name, "n");
        }
        // Held back, nothing of it is drawn: the frame is the one without a board.
        EXPECT_EQ(compose(input, at(1)) == compose(without, at(1)), !r.shows);
    }
}

TEST(NoticeRules, OnlyTheShowingNoticeWhileItIsUpAndTheLinkLetsIt) {
    const DisplayInput plain = deckClock();
    // Queued notices without shownAt are the companion's to bring up, not the display's.
    Notice queued = makeNotice("q", "HI", P::Urgent, std::nullopt);
    EXPECT_EQ(shownNotice(withBoard(plain, {queued}), at(1)), nullptr);
    // Up from shownAt (a clock up to 1 s behind the companion's shows it at once) until its time.
    const DisplayInput up = withBoard(plain, {makeNotice("n", "HI")});
    EXPECT_EQ(shownNotice(up, at(-5)), nullptr);
    EXPECT_NE(shownNotice(up, at(-0.5)), nullptr);
    EXPECT_NE(shownNotice(up, at(7.9)), nullptr);
    EXPECT_EQ(shownNotice(up, at(8)), nullptr);
    EXPECT_EQ(compose(up, at(8)), compose(plain, at(8)));
    // A held one stays as long as the board keeps it.
    Notice held = makeNotice("h", "HI");
    held.hold = true;
    EXPECT_NE(shownNotice(withBoard(plain, {held}), at(86400)), nullptr);
    // Not over the frames of a display that is not let in, nor before the first snapshot.
    for (auto phase : {LinkView::Phase::Waiting, LinkView::Phase::Refused, LinkView::Phase::Busy,
                       LinkView::Phase::Outdated}) {
        DisplayInput declined = up;
        declined.link.phase = phase;
        EXPECT_EQ(shownNotice(declined, at(1)), nullptr);
    }
    DisplayInput offline = up;
    offline.link.phase = LinkView::Phase::Offline;
    EXPECT_NE(shownNotice(offline, at(1)), nullptr);
    DisplayInput noState = up;
    noState.state.reset();
    EXPECT_EQ(shownNotice(noState, at(1)), nullptr);
    // The person's own request covers it; a message waits under it.
    DisplayInput asking = up;
    asking.request = RequestView{RequestView::Kind::Listening, {}, at(0)};
    EXPECT_EQ(shownNotice(asking, at(1)), nullptr);
    DisplayInput message = up;
    message.message = MessageView{"MESSAGE", 6, at(0)};
    EXPECT_NE(shownNotice(message, at(1)), nullptr);
    EXPECT_EQ(compose(message, at(1)), compose(up, at(1)));
}

TEST(NoticeRules, ShowSecondsAreAtLeastTheSecondsAndWholeTurnsOfALongText) {
    Notice shortText = makeNotice("s", "OK");
    for (int seconds : {1, 8, 600})
        EXPECT_EQ(noticeShowSeconds((shortText.seconds = seconds, shortText)), seconds);
    shortText.seconds = 0;
    EXPECT_EQ(noticeShowSeconds(shortText), 1);
    shortText.seconds = 100000;
    EXPECT_EQ(noticeShowSeconds(shortText), 600);

    // A long text: at rest 1.5 s, then round until its repeat (12 dots behind) stands where it
    // began, at 20 dots a second.
    Notice longText = makeNotice("l", kLong);
    const int width = textWidth(kLong, FontSize::Large);
    const double turn = 1.5 + (width + 12) / 20.0;
    longText.seconds = 1;
    EXPECT_DOUBLE_EQ(noticeShowSeconds(longText), turn);
    longText.seconds = static_cast<int>(turn) + 1;
    EXPECT_DOUBLE_EQ(noticeShowSeconds(longText), 2 * turn);
    // Each turn begins with the text at rest at its start, and the last one is shown whole.
    const DisplayInput input = withBoard(deckClock(), {longText});
    EXPECT_EQ(compose(input, at(turn + 0.5)), compose(input, at(0.5)));
    EXPECT_NE(compose(input, at(2 * turn - 0.01)), compose(deckClock(), at(2 * turn - 0.01)));
    EXPECT_EQ(compose(input, at(2 * turn)), compose(deckClock(), at(2 * turn)));

    // A text that fits the whole width but not the room beside an icon scrolls there.
    Notice beside = makeNotice("b", "ABCDEF", P::Normal, at(0), "envelope");
    ASSERT_GT(textWidth("ABCDEF", FontSize::Large), 31);
    ASSERT_LE(textWidth("ABCDEF", FontSize::Large), 40);
    beside.seconds = 1;
    EXPECT_GT(noticeShowSeconds(beside), 1);
    beside.icon.clear();
    EXPECT_EQ(noticeShowSeconds(beside), 1);
}

TEST(NoticeRules, AnUrgentNoticeWakesTheNightAsAMessageDoes) {
    DisplayInput night = nightOf(deckClock());
    night.light.night.wakeSeconds = 30;
    DisplayInput day = night;
    day.dimAtNight = false;
    const Notice urgent = makeNotice("u", "FIRE", P::Urgent);
    const DisplayInput woken = withBoard(night, {urgent});
    const DisplayInput asByDay = withBoard(day, {urgent});
    EXPECT_EQ(compose(woken, at(1)), compose(asByDay, at(1)));
    // Awake for wakeSeconds after it has gone, then night again.
    EXPECT_EQ(compose(woken, at(8 + 29)), compose(day, at(8 + 29)));
    EXPECT_EQ(compose(woken, at(8 + 31)), compose(night, at(8 + 31)));
    // Without a wake time it shows in the night's look; a high one does not wake anything.
    DisplayInput asleep = woken;
    asleep.light.night.wakeSeconds.reset();
    EXPECT_NE(compose(asleep, at(1)), compose(asByDay, at(1)));
    EXPECT_NE(compose(asleep, at(1)), compose(night, at(1)));
    EXPECT_EQ(compose(withBoard(night, {makeNotice("h", "HI", P::High)}), at(1)),
              compose(night, at(1)));
    // Not even the night's plain clock keeps an urgent notice back.
    DisplayInput clockOnly = asleep;
    clockOnly.light.night.clockOnly = true;
    EXPECT_NE(shownNotice(clockOnly, at(1)), nullptr);
}

TEST(NoticeRules, IconsColoursAndProgressAsTheRecordSays) {
    const DisplayInput plain = deckClock();
    const Notice base = makeNotice("n", "OK");
    // An icon the display does not know: the notice as without one.
    Notice unknown = base;
    unknown.icon = "no-such-icon";
    EXPECT_EQ(compose(withBoard(plain, {unknown}), at(1)),
              compose(withBoard(plain, {base}), at(1)));
    Notice known = base;
    known.icon = "envelope";
    EXPECT_NE(compose(withBoard(plain, {known}), at(1)), compose(withBoard(plain, {base}), at(1)));
    // The colour in either case; one that does not read is the default.
    Notice green = base;
    green.color = "#00ff00";
    const Frame g = compose(withBoard(plain, {green}), at(1));
    EXPECT_NE(std::find(g.dots.begin(), g.dots.end(), RGB8{0, 255, 0}), g.dots.end());
    green.color = "#00FF00";
    EXPECT_EQ(compose(withBoard(plain, {green}), at(1)), g);
    green.color = "green";
    EXPECT_EQ(compose(withBoard(plain, {green}), at(1)), compose(withBoard(plain, {base}), at(1)));
    // Progress: the lit share of the bottom row; out of range is held to 0..100.
    auto litOnBottom = [&](int percent) {
        Notice n = base;
        n.progress = percent;
        const Frame f = compose(withBoard(plain, {n}), at(1));
        int lit = 0;
        for (int x = 0; x < kColumns; ++x)
            lit += f.at(x, kRows - 1) == palette::kAccent ? 1 : 0;
        return lit;
    };
    EXPECT_EQ(litOnBottom(0), 0);
    EXPECT_EQ(litOnBottom(50), 20);
    EXPECT_EQ(litOnBottom(100), 40);
    EXPECT_EQ(litOnBottom(-3), 0);
    EXPECT_EQ(litOnBottom(250), 40);
}

TEST(CardRotation, TheClockThenEachCardInOrderCountedFrom1970) {
    EXPECT_FALSE(cardTurn({}, Date{12}));
    const std::vector<Card> cards{makeCard("a", "A", {}, 6), makeCard("b", "B", {}, 4)};
    // A turn of 20 s: the clock 0–10, a 10–16, b 16–20.
    struct Row {
        double t;
        int index;  // -1: the clock
    };
    const Row rows[] = {{0, -1},   {9.99, -1}, {10, 0},   {15.99, 0}, {16, 1},
                        {19.9, 1}, {20, -1},   {30.5, 0}, {-4, 1},    {-10.5, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        const auto turn = cardTurn(cards, Date{r.t});
        EXPECT_EQ(turn ? static_cast<int>(turn->index) : -1, r.index);
    }
    const auto b = cardTurn(cards, Date{17.5});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->since, Date{16});
    EXPECT_EQ(b->until, Date{20});
    // Seconds out of range are held to 2..60.
    const std::vector<Card> odd{makeCard("a", "A", {}, 0), makeCard("b", "B", {}, 1000)};
    EXPECT_EQ(cardTurn(odd, Date{11})->index, 0u);
    EXPECT_EQ(cardTurn(odd, Date{12})->index, 1u);
    EXPECT_EQ(cardTurn(odd, Date{71.9})->index, 1u);
    EXPECT_FALSE(cardTurn(odd, Date{72}));
    // Moments that are not finite count as 1970.
    EXPECT_FALSE(cardTurn(cards, Date{std::nan("")}));
}

TEST(CardRotation, OnlyInClockModeAndNotInTheNightsPlainClock) {
    const std::vector<Card> cards{makeCard("a", "INBOX 3", "envelope")};
    const Date onCard = cardMoment(cards, 0, 1);
    const Date onClock = cardMoment(cards, 0, -2);
    const DisplayInput clock = withBoard(deckClock(), {}, cards);
    EXPECT_NE(compose(clock, onCard), compose(deckClock(), onCard));
    EXPECT_EQ(compose(clock, onClock), compose(deckClock(), onClock));
    const DisplayInput tasks = connected(makeState(DeckMode::Tasks, {"Plan"}, 0));
    EXPECT_EQ(compose(withBoard(tasks, {}, cards), onCard), compose(tasks, onCard));
    DisplayInput plainNight = nightOf(deckClock());
    plainNight.light.night.clockOnly = true;
    EXPECT_EQ(compose(withBoard(plainNight, {}, cards), onCard), compose(plainNight, onCard));
}

TEST(NoticeTiming, AnimatingWhileSomethingOfTheBoardMovesOrIsDue) {
    const DisplayInput plain = deckClock();
    Notice held = makeNotice("h", "OK");
    held.hold = true;
    Notice animated = makeNotice("b", "OK", P::Normal, at(0), "beacon");
    animated.hold = true;
    Notice still = makeNotice("s", "OK", P::Normal, at(0), "envelope");
    still.hold = true;
    const std::vector<Card> stillCard{makeCard("c", "OK", "envelope")};
    const std::vector<Card> wideCard{makeCard("c", kLong)};
    struct Case {
        const char* name;
        DisplayInput input;
        Date moment;
        bool animating;
    };
    const Case cases[] = {
        {"a still notice", withBoard(plain, {makeNotice("n", "OK")}), at(3), false},
        {"a still notice about to end", withBoard(plain, {makeNotice("n", "OK")}), at(7.2), true},
        {"a held still notice", withBoard(plain, {held}), at(3600), false},
        {"a held notice with a still icon", withBoard(plain, {still}), at(3600), false},
        {"a scrolling notice", withBoard(plain, {makeNotice("n", kLong)}), at(3), true},
        {"an urgent notice's mark", withBoard(plain, {makeNotice("u", "OK", P::Urgent)}), at(3),
         true},
        {"an animated icon", withBoard(plain, {animated}), at(3600), true},
        {"the clock's turn", withBoard(plain, {}, stillCard), cardMoment(stillCard, 0, -5), false},
        {"a card coming up", withBoard(plain, {}, stillCard), cardMoment(stillCard, 0, -0.5), true},
        {"a still card", withBoard(plain, {}, stillCard), cardMoment(stillCard, 0, 2), false},
        {"a card going", withBoard(plain, {}, stillCard), cardMoment(stillCard, 0, 5.5), true},
        {"a card scrolling", withBoard(plain, {}, wideCard), cardMoment(wideCard, 0, 2), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAnimating(c.input, c.moment), c.animating) << c.name;
}

TEST(NoticeTiming, ANewNoticeFadesInButAnUpdateInPlaceDoesNot) {
    const DisplayInput plain = deckClock();
    Notice n = makeNotice("deploy", "DEPLOY");
    n.progress = 10;
    Compositor compositor;
    compositor.frame(plain, at(0));
    compositor.frame(withBoard(plain, {n}), at(1));
    EXPECT_TRUE(compositor.inTransition(at(1.1)));
    EXPECT_EQ(compositor.frame(withBoard(plain, {n}), at(1.5)),
              compose(withBoard(plain, {n}), at(1.5)));
    // The same notice posted again with a new progress: shown at once.
    n.progress = 60;
    n.postedAt = at(2);
    n.shownAt = at(2);
    EXPECT_EQ(compositor.frame(withBoard(plain, {n}), at(2)),
              compose(withBoard(plain, {n}), at(2)));
    EXPECT_FALSE(compositor.inTransition(at(2.1)));
    // Another one takes over: a change.
    compositor.frame(withBoard(plain, {makeNotice("other", "HI", P::High, at(3))}), at(3));
    EXPECT_TRUE(compositor.inTransition(at(3.1)));
}

}  // namespace
}  // namespace velmora::compositor
