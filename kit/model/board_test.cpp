/*
 * Exercises the notice and card board as a state machine driven by explicit times, so no test
 * sleeps or reads a clock. The usual path is to build notices and cards with the helpers, put them
 * on a fresh board, call advance() with a time, then read back the order, the showing notice and
 * nextChange(). Posting a new name leaves it queued; a later advance() puts notices up, ends them,
 * lets a higher priority take over and drops expired cards. Its second argument says whether a
 * focus countdown runs, and its result whether anything changed.
 */
#include "kit/model/board.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

using P = NoticePriority;

// The defaults give a normal notice posted at 0 that shows for 8 seconds and is not held, which is
// where the 8, 14, 28 and 208 in the tests below come from.
Notice notice(std::string name, P priority = P::Normal, double postedAt = 0, int seconds = 8,
              bool hold = false) {
    Notice n;
    n.name = std::move(name);
    // Reads n.name, because the parameter was moved from on the line before.
    n.text = "Text of " + n.name;
    n.priority = priority;
    n.seconds = seconds;
    n.hold = hold;
    n.source = "cli";
    n.postedAt = Date{postedAt};
    return n;
}

// Without a lifetime the card has no expiry. With one, it ends at updatedAt plus lifetime, so
// card("short", 100, 10) ends at 110.
Card card(std::string name, double updatedAt = 0, std::optional<std::int64_t> lifetime = {}) {
    Card c;
    c.name = std::move(name);
    c.text = "Card " + c.name;
    c.lifetime = lifetime;
    c.source = "http";
    c.updatedAt = Date{updatedAt};
    return c;
}

std::vector<std::string> names(const Board& board) {
    std::vector<std::string> out;
    for (const Notice& n : board.notices())
        out.push_back(n.name);
    return out;
}

std::vector<std::string> cardNames(const Board& board) {
    std::vector<std::string> out;
    for (const Card& c : board.cards())
        out.push_back(c.name);
    return out;
}

// showing() is null while nothing is up, so it is checked before the name is read. A wrong
// expectation then fails as a mismatch instead of a crash.
std::string showingName(const Board& board) {
    return board.showing() ? board.showing()->name : "";
}

// For posts that must succeed. The fatal assertion returns from this helper alone, so the calling
// test still runs on after a failure. Tests that need the replaced flag or the pushed-out names
// call board.post() themselves.
void post(Board& board, Notice n) {
    auto posted = board.post(std::move(n));
    ASSERT_TRUE(posted) << posted.error().error;
}

TEST(Board, PriorityNamesReadBack) {
    for (const P p : {P::Low, P::Normal, P::High, P::Urgent})
        EXPECT_EQ(noticePriorityFromRaw(rawValue(p)), p);
    EXPECT_EQ(rawValue(P::Urgent), "urgent");
    // Reading is case sensitive: a name that differs from the written form only in its capital
    // gives no priority.
    EXPECT_EQ(noticePriorityFromRaw("Urgent"), std::nullopt);
    EXPECT_EQ(noticePriorityFromRaw(""), std::nullopt);
}

TEST(Board, QueuesByPriorityThenArrivalWithTheShowingOneFirst) {
    struct Case {
        const char* what;
        std::vector<Notice> posts;
        bool advanceFirst;  // advance after the first post, so that it shows
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"arrival within a priority",
         {notice("a"), notice("b"), notice("c")},
         false,
         {"a", "b", "c"}},
        {"priority before arrival",
         {notice("l", P::Low), notice("n"), notice("u", P::Urgent), notice("h", P::High),
          notice("n2"), notice("u2", P::Urgent)},
         false,
         {"u", "u2", "h", "n", "n2", "l"}},
        {"the showing one first, whatever its priority",
         {notice("l", P::Low), notice("u", P::Urgent), notice("n")},
         true,
         {"l", "u", "n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        for (std::size_t i = 0; i < c.posts.size(); ++i) {
            post(board, c.posts[i]);
            // Advancing after the first post puts that notice up while it is alone. No advance
            // follows the later posts, so in the last case the low "l" stays ahead of the urgent
            // "u".
            if (i == 0 && c.advanceFirst)
                board.advance(Date{0}, false);
        }
        EXPECT_EQ(names(board), c.order);
    }
}

TEST(Board, ReplacesAQueuedNoticeInItsPlace) {
    Board board;
    post(board, notice("a"));
    post(board, notice("b"));
    post(board, notice("c"));
    // The later posting time must not cost "b" its place: with an unchanged priority it stays
    // between "a" and "c".
    Notice again = notice("b", P::Normal, 5);
    again.text = "Updated";
    again.shownAt = Date{1};  // a sender cannot make a queued notice show
    auto outcome = board.post(again);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replaced);
    EXPECT_TRUE(outcome->pushedOut.empty());
    EXPECT_EQ(names(board), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(board.notice("b")->text, "Updated");
    EXPECT_EQ(board.notice("b")->shownAt, std::nullopt);
    EXPECT_EQ(board.showing(), nullptr);

    // A new priority moves it among the others by its arrival.
    post(board, notice("c", P::High));
    // "c" is now high and leads, while "a" is now low and falls behind the normal "b", although
    // "a" arrived first.
    post(board, notice("a", P::Low));
    EXPECT_EQ(names(board), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(Board, AReplacedShowingNoticeKeepsShowingFromTheReplacement) {
    Board board;
    post(board, notice("up", P::Normal, 0));
    post(board, notice("next", P::Normal, 0));
    ASSERT_TRUE(board.advance(Date{0}, false));
    ASSERT_EQ(showingName(board), "up");

    post(board, notice("up", P::Normal, 6));
    EXPECT_EQ(showingName(board), "up");
    // post() takes no time of its own, so the new start is the replacement's postedAt, 6. No
    // advance() is needed for it to count.
    EXPECT_EQ(board.showing()->shownAt, Date{6});
    // Its time starts again: 8 s from 6, not from 0.
    EXPECT_FALSE(board.advance(Date{13.9}, false));
    EXPECT_EQ(showingName(board), "up");
    EXPECT_TRUE(board.advance(Date{14}, false));
    EXPECT_EQ(showingName(board), "next");
    EXPECT_EQ(board.notice("up"), nullptr);
}

// A full board makes room by giving up its oldest queued low notice, or failing that its oldest
// normal one, but not one that ranks above the newcomer. If no such notice exists the post is
// refused as Full.
TEST(Board, PushesOutTheOldestLowThenNormalButNeverHigherOrTheShowingOne) {
    struct Case {
        const char* what;
        std::vector<P> queue;  // kMaxNotices of them, oldest first, named q0, q1, …
        bool firstShows;       // q0 is up
        P incoming;
        std::optional<std::string> pushed;  // absent: Full
    };
    auto fill = [](P first, P rest) {
        std::vector<P> q(Board::kMaxNotices, rest);
        q[0] = first;
        return q;
    };
    // Takes the queue by value, so each case changes its own copy. The index is also the number in
    // the expected name: position 5 is "q5".
    auto withAt = [](std::vector<P> q, std::size_t at, P p) {
        q[at] = p;
        return q;
    };
    const Case cases[] = {
        {"a low goes before an older normal", withAt(fill(P::Normal, P::High), 5, P::Low), false,
         P::Normal, "q5"},
        {"the oldest low", withAt(fill(P::Low, P::Normal), 3, P::Low), false, P::Low, "q0"},
        {"a low pushes out a low", fill(P::High, P::Low), false, P::Low, "q1"},
        {"then the oldest normal", withAt(fill(P::High, P::High), 7, P::Normal), false, P::Urgent,
         "q7"},
        {"a low never pushes out a normal", fill(P::Normal, P::Normal), false, P::Low, {}},
        {"high is never pushed out", fill(P::High, P::High), false, P::Urgent, {}},
        {"nor urgent by high", fill(P::Urgent, P::Urgent), false, P::High, {}},
        {"nor the one showing", fill(P::Low, P::High), true, P::Urgent, {}},
        {"the next low after the showing one", withAt(fill(P::Low, P::High), 9, P::Low), true,
         P::Normal, "q9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        for (std::size_t i = 0; i < c.queue.size(); ++i) {
            // Posting times rise with the index, so arrival order and time order agree and
            // "oldest" has one meaning.
            post(board, notice("q" + std::to_string(i), c.queue[i], double(i)));
            if (i == 0 && c.firstShows)
                board.advance(Date{0}, false);  // q0 is up before the others arrive
        }
        // Confirms the setup before the post under test. Otherwise a q0 that failed to show could
        // be pushed out and hide the real cause.
        ASSERT_EQ(showingName(board), c.firstShows ? "q0" : "");
        // A full copy, so that a refused post can be compared with the whole earlier state and not
        // just its size.
        const Board before = board;
        auto outcome = board.post(notice("new", c.incoming, 100));
        if (!c.pushed) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind, BoardRefusal::Kind::Full);
            EXPECT_FALSE(outcome.error().error.empty());
            EXPECT_EQ(board, before);  // nothing half done
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().error;
        EXPECT_FALSE(outcome->replaced);
        EXPECT_EQ(outcome->pushedOut, std::vector<std::string>{*c.pushed});
        EXPECT_EQ(board.notice(*c.pushed), nullptr);
        EXPECT_NE(board.notice("new"), nullptr);
        EXPECT_EQ(board.notices().size(), Board::kMaxNotices);
    }
}

TEST(Board, ReplacingOnAFullBoardPushesNothingOut) {
    Board board;
    for (std::size_t i = 0; i < Board::kMaxNotices; ++i)
        post(board, notice("q" + std::to_string(i), P::Urgent));
    // The name is already on the board, so the count does not grow and no room is needed. This
    // breaks if post() checks for room before it looks for the name.
    auto outcome = board.post(notice("q3", P::Low));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->replaced);
    EXPECT_TRUE(outcome->pushedOut.empty());
}

// The end is inclusive: a notice put up at 0 for 8 seconds is still there at 7.999 and gone at 8.
// An empty ShowSeconds means the notice's own seconds are used, as does a measure that returns NaN
// or a negative number.
TEST(Board, EndsTheShowingNoticeAfterItsTimeUnlessHeld) {
    struct Case {
        const char* what;
        Notice n;
        ShowSeconds showSeconds;
        double stillUpAt;
        std::optional<double> goneAt;
    };
    const Case cases[] = {
        {"its seconds", notice("a", P::Normal, 0, 8), {}, 7.999, 8},
        {"the measure given", notice("a", P::Normal, 0, 8), [](const Notice&) { return 20.5; },
         20.4, 20.5},
        {"a measure that is no number falls back to seconds", notice("a", P::Normal, 0, 3),
         [](const Notice&) { return std::nan(""); }, 2.9, 3},
        {"a negative one too", notice("a", P::Normal, 0, 3), [](const Notice&) { return -1.0; },
         2.9, 3},
        {"held", notice("a", P::Normal, 0, 1, true), {}, 1e9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        post(board, c.n);
        // The same measure goes to advance() and nextChange(). With different ones, nextChange()
        // could name 8 as the end while advance() keeps the notice up until 20.5.
        EXPECT_TRUE(board.advance(Date{0}, false, c.showSeconds));
        EXPECT_FALSE(board.advance(Date{c.stillUpAt}, false, c.showSeconds));
        EXPECT_EQ(showingName(board), "a");
        if (c.goneAt) {
            EXPECT_EQ(board.nextChange(Date{0}, c.showSeconds), Date{*c.goneAt});
            EXPECT_TRUE(board.advance(Date{*c.goneAt}, false, c.showSeconds));
            EXPECT_TRUE(board.empty());
        } else {
            // A held notice has no timed end, so it gives a caller no time to wait for, even
            // though its seconds value is 1.
            EXPECT_EQ(board.nextChange(Date{0}, c.showSeconds), std::nullopt);
        }
    }
}

TEST(Board, AnEqualPriorityWaitsItsTurnAndTheNextStartsWhenTheFirstEnds) {
    Board board;
    post(board, notice("first", P::High, 0, 5));
    board.advance(Date{0}, false);
    post(board, notice("second", P::High, 1, 5));
    EXPECT_FALSE(board.advance(Date{2}, false));
    EXPECT_EQ(showingName(board), "first");
    EXPECT_TRUE(board.advance(Date{6}, false));
    EXPECT_EQ(showingName(board), "second");
    // The first was due at 5 but advance() ran at 6. The second counts from that call, not from
    // the due time or its own posting at 1, so a late call does not shorten it.
    EXPECT_EQ(board.showing()->shownAt, Date{6});
}

TEST(Board, AHigherPriorityTakesTheScreenAndThePreemptedOneReturnsInFull) {
    Board board;
    post(board, notice("low", P::Low, 0, 10));
    board.advance(Date{0}, false);
    post(board, notice("urgent", P::Urgent, 4, 5));
    EXPECT_TRUE(board.advance(Date{4}, false));
    EXPECT_EQ(showingName(board), "urgent");
    // Losing the screen clears shownAt, so the four seconds already shown are forgotten and the
    // notice is queued again.
    EXPECT_EQ(board.notice("low")->shownAt, std::nullopt);
    EXPECT_EQ(names(board), (std::vector<std::string>{"urgent", "low"}));

    // A held high one cannot keep an urgent one waiting either.
    post(board, notice("held", P::High, 5, 1, true));
    EXPECT_FALSE(board.advance(Date{5}, false));
    EXPECT_EQ(showingName(board), "urgent");

    // Urgent went up at 4 for 5 seconds, so it ends at 9. The same call that ends it puts the next
    // one up, with no empty step between.
    EXPECT_TRUE(board.advance(Date{9}, false));
    EXPECT_EQ(showingName(board), "held");
    post(board, notice("urgent2", P::Urgent, 20));
    EXPECT_TRUE(board.advance(Date{20}, false));
    EXPECT_EQ(showingName(board), "urgent2");
    EXPECT_TRUE(board.advance(Date{28}, false));
    // Being preempted did not drop the held notice: it went back to the queue and, being high,
    // returns ahead of "low".
    EXPECT_EQ(showingName(board), "held");
    EXPECT_TRUE(board.dismiss("held"));
    EXPECT_TRUE(board.advance(Date{30}, false));
    // The low one shows its whole ten seconds, from now.
    EXPECT_EQ(showingName(board), "low");
    EXPECT_EQ(board.showing()->shownAt, Date{30});
    EXPECT_EQ(board.nextChange(Date{30}), Date{40});
}

TEST(Board, AFocusCountdownHoldsBackLowAndNormalAndPutsThemBack) {
    Board board;
    post(board, notice("normal", P::Normal, 0, 8));
    post(board, notice("low", P::Low, 0, 8));
    board.advance(Date{0}, false);
    ASSERT_EQ(showingName(board), "normal");

    // The countdown starts: the showing normal one goes back into the queue.
    EXPECT_TRUE(board.advance(Date{3}, true));
    EXPECT_EQ(board.showing(), nullptr);
    EXPECT_EQ(names(board), (std::vector<std::string>{"normal", "low"}));
    // Time in the queue does not count against a notice: at 100 the normal one is far past its 8
    // seconds and still waits.
    EXPECT_FALSE(board.advance(Date{100}, true));

    // High and urgent ones still show.
    post(board, notice("high", P::High, 101, 2));
    EXPECT_TRUE(board.advance(Date{101}, true));
    EXPECT_EQ(showingName(board), "high");
    // High went up at 101 for 2 seconds and ends at 103. The screen then stays empty although two
    // notices are queued, because both are held back.
    EXPECT_TRUE(board.advance(Date{103}, true));
    EXPECT_EQ(board.showing(), nullptr);

    // After the countdown the normal one shows again, in full.
    EXPECT_TRUE(board.advance(Date{200}, false));
    EXPECT_EQ(showingName(board), "normal");
    EXPECT_EQ(board.nextChange(Date{200}), Date{208});
}

TEST(Board, DropsCardsWhoseLifetimeEnded) {
    Board board;
    ASSERT_TRUE(board.setCard(card("forever")));
    ASSERT_TRUE(board.setCard(card("short", 100, 10)));
    ASSERT_TRUE(board.setCard(card("long", 100, 60)));
    EXPECT_EQ(board.card("short")->expiresAt(), Date{110});
    EXPECT_EQ(board.card("forever")->expiresAt(), std::nullopt);
    EXPECT_EQ(board.nextChange(Date{100}), Date{110});
    EXPECT_FALSE(board.advance(Date{109.9}, false));
    // A dropped card counts as a change even with no notice on the board. Expiry is inclusive here
    // too: 109.9 keeps the card, 110 drops it.
    EXPECT_TRUE(board.advance(Date{110}, false));
    EXPECT_EQ(cardNames(board), (std::vector<std::string>{"forever", "long"}));
    // An update starts its lifetime again.
    ASSERT_TRUE(board.setCard(card("long", 150, 60)));
    EXPECT_FALSE(board.advance(Date{200}, false));
    EXPECT_EQ(board.nextChange(Date{200}), Date{210});
    EXPECT_TRUE(board.advance(Date{1e6}, false));
    EXPECT_EQ(cardNames(board), (std::vector<std::string>{"forever"}));
    EXPECT_EQ(board.nextChange(Date{1e6}), std::nullopt);
}

TEST(Board, NextChangeIsTheEarliestTimedEnd) {
    Board board;
    EXPECT_EQ(board.nextChange(Date{0}), std::nullopt);
    post(board, notice("queued"));
    EXPECT_EQ(board.nextChange(Date{0}), std::nullopt);  // waits for advance, not for a time
    board.advance(Date{0}, false);
    EXPECT_EQ(board.nextChange(Date{0}), Date{8});
    ASSERT_TRUE(board.setCard(card("c", 0, 10)));
    EXPECT_EQ(board.nextChange(Date{0}), Date{8});
    // Moves the card's end to -5 + 10 = 5, ahead of the notice's 8, so the earlier of the two is
    // reported whichever kind it belongs to.
    ASSERT_TRUE(board.setCard(card("c", -5, 10)));
    EXPECT_EQ(board.nextChange(Date{0}), Date{5});
    // Something already due is due now, never in the past.
    EXPECT_EQ(board.nextChange(Date{50}), Date{50});
}

TEST(Board, ATimeThatWentBackCountsFromNow) {
    Board board;
    post(board, notice("a", P::Normal, 1000));
    board.advance(Date{1000}, false);
    // The start at 1000 now lies in the future, so advance() resets it to 10 and reports a change.
    // Without that the notice would stay up until 1008 instead of 18.
    EXPECT_TRUE(board.advance(Date{10}, false));  // the clock was set back
    EXPECT_EQ(board.showing()->shownAt, Date{10});
    EXPECT_TRUE(board.advance(Date{18}, false));
    EXPECT_TRUE(board.empty());
}

TEST(Board, DismissesAndRemovesByNameAndSaysWhatIsNotThere) {
    Board board;
    post(board, notice("a", P::Low));
    post(board, notice("b", P::Urgent));
    ASSERT_TRUE(board.setCard(card("c")));

    auto missing = board.dismiss("x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (BoardRefusal{BoardRefusal::Kind::NotFound, "No notice is named \"x\".", "name"}));
    EXPECT_FALSE(board.dismiss("c"));  // a card is no notice
    // A name that could not be on the board is not repeated back.
    EXPECT_EQ(board.dismiss(std::string(65, 'x')).error().error, "No notice has that name.");
    // The byte 0xFF cannot occur in valid UTF-8, so repeating this name would put broken text into
    // the message.
    EXPECT_EQ(board.removeCard("a\"\xFF").error().error, "No card has that name.");
    auto noCard = board.removeCard("a");
    ASSERT_FALSE(noCard);
    EXPECT_EQ(noCard.error(),
              (BoardRefusal{BoardRefusal::Kind::NotFound, "No card is named \"a\".", "name"}));

    // Names come back in queue order, not arrival order: the urgent "b" precedes the low "a".
    // Cards are untouched, which is why "c" can still be removed below.
    EXPECT_EQ(board.dismissAll(), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(board.notices().empty());
    EXPECT_TRUE(board.dismissAll().empty());
    EXPECT_TRUE(board.removeCard("c"));
    EXPECT_TRUE(board.empty());
}

// Unlike notices, cards are not pushed out to make room: a new name on a full board is refused,
// while an update to a known name still works and keeps its position.
TEST(Board, KeepsCardsInFirstArrivalUpToTheBound) {
    Board board;
    for (std::size_t i = 0; i < Board::kMaxCards; ++i) {
        auto set = board.setCard(card("c" + std::to_string(i)));
        ASSERT_TRUE(set);
        EXPECT_FALSE(set->replaced);
    }
    auto full = board.setCard(card("one-more"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, BoardRefusal::Kind::Full);
    EXPECT_EQ(board.card("one-more"), nullptr);

    Card update = card("c1", 50);
    update.text = "Inbox 4";
    auto replaced = board.setCard(update);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->replaced);
    EXPECT_EQ(board.cards().at(1), update);
    EXPECT_EQ(board.cards().size(), Board::kMaxCards);
}

TEST(Board, MakesNamesNotOnTheBoard) {
    Board board;
    EXPECT_EQ(board.makeName(), "notice-1");
    post(board, notice("notice-2"));
    ASSERT_TRUE(board.setCard(card("notice-3")));
    // The number has moved on to 2, but notice-2 is taken by a notice and notice-3 by a card, so
    // both are skipped and 5 comes next.
    EXPECT_EQ(board.makeName(), "notice-4");
    EXPECT_EQ(board.nextNumber(), 5u);
    board.setNextNumber(2);
    // Making a name does not reserve it. Nothing was posted as notice-4, so counting again from 2
    // ends at the same name.
    EXPECT_EQ(board.makeName(), "notice-4");
}

TEST(Board, KeepsOnlyHeldNoticesAndCardsAcrossARestart) {
    Board board;
    post(board, notice("plain"));
    post(board, notice("held", P::Low, 0, 8, true));
    post(board, notice("held-up", P::Urgent, 0, 8, true));
    ASSERT_TRUE(board.setCard(card("c", 0, 100)));
    board.advance(Date{0}, false);
    board.setNextNumber(9);
    // The copy keeps which notice is up and the next number as well. A copy that lost the number
    // could hand out earlier names again after a restart.
    const Board kept = board.persistent();
    EXPECT_EQ(names(kept), (std::vector<std::string>{"held-up", "held"}));
    EXPECT_EQ(kept.showing()->name, "held-up");
    EXPECT_EQ(kept.cards(), board.cards());
    EXPECT_EQ(kept.nextNumber(), 9u);
}

TEST(Board, BuildsFromRecordsWithinTheBounds) {
    std::vector<Notice> notices;
    Notice up = notice("up", P::Low);
    up.shownAt = Date{3};
    notices.push_back(up);
    notices.push_back(notice("u", P::Urgent));
    notices.push_back(notice("u", P::Low));  // a second of the same name
    Notice second = notice("second-up");
    second.shownAt = Date{4};
    notices.push_back(second);
    for (std::size_t i = 0; i < Board::kMaxNotices + 5; ++i)
        notices.push_back(notice("n" + std::to_string(i)));
    std::vector<Card> cards{card("a"), card("a", 9)};
    for (std::size_t i = 0; i < Board::kMaxCards + 5; ++i)
        cards.push_back(card("c" + std::to_string(i)));

    // Where records clash the first wins: the later "u", the later "a" and the second notice
    // marked as showing are left out. What is over the bound is cut from the end.
    const Board board = Board::fromRecords(notices, cards);
    const auto read = board.notices();
    ASSERT_EQ(read.size(), Board::kMaxNotices);
    EXPECT_EQ(read[0], up);
    EXPECT_EQ(read[1].name, "u");
    EXPECT_EQ(read[1].priority, P::Urgent);
    EXPECT_EQ(board.notice("second-up"), nullptr);
    // In queue order the board holds "up", "u" and n0 to n29, which is 32 notices. If "second-up"
    // had been queued instead of dropped, the last would be n28.
    EXPECT_EQ(read.back().name, "n29");
    ASSERT_EQ(board.cards().size(), Board::kMaxCards);
    EXPECT_EQ(board.cards()[0], card("a"));
    EXPECT_EQ(board.cards()[1].name, "c0");

    // Read back in queue order, a board equals the one it was written from.
    Board posted;
    post(posted, notice("l", P::Low));
    post(posted, notice("h", P::High));
    post(posted, notice("n"));
    posted.advance(Date{0}, false);
    // notices() gives h, n, l although "l" was posted first. Rebuilding from that order must still
    // compare equal, so a save and reload does not look like a change.
    Board again = Board::fromRecords(posted.notices(), posted.cards());
    // fromRecords() receives just notices and cards, so the next number has to be carried over
    // separately.
    again.setNextNumber(posted.nextNumber());
    EXPECT_EQ(again, posted);
    // Same name, priority and text, but posted at 1 instead of 0: equality looks at the notices'
    // contents, not just their names and order.
    post(again, notice("l", P::Low, 1));
    EXPECT_NE(again, posted);
}

}  // namespace
}  // namespace velmora
