// What the display keeps of what the companion sends, and what the person's actions send back.
#include "display/display_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::display {
namespace {

using compositor::LinkView;
using compositor::RequestView;
using Phase = LinkView::Phase;

constexpr Date kT{1'800'000'000};

Date later(double seconds) {
    return Date{kT.seconds + seconds};
}

Uuid id(std::uint8_t n) {
    std::array<std::uint8_t, 16> b{};
    b[15] = n;
    return Uuid(b);
}

DeckState deck(std::int64_t revision, std::vector<DeckTask> tasks, std::optional<Uuid> current,
               DeckMode mode = DeckMode::Tasks) {
    return DeckState(revision, std::move(tasks), current, kT, mode, kT);
}

WireMessage snapshot(DeckState s) {
    return WireMessage{WireMessage::Snapshot{std::move(s)}};
}

std::vector<TaskOp> opsOf(const std::optional<WireMessage>& m) {
    const auto* ops = m ? m->as<WireMessage::Ops>() : nullptr;
    return ops ? ops->ops : std::vector<TaskOp>{};
}

// Four tasks, the second done, the third current.
DisplayModel withTasks(DeckMode mode = DeckMode::Tasks) {
    DisplayModel m;
    m.linkConnected(kT);
    m.receive(
        snapshot(deck(3,
                      {DeckTask(id(1), "one", false, kT), DeckTask(id(2), "two", true, kT),
                       DeckTask(id(3), "three", false, kT), DeckTask(id(4), "four", true, kT)},
                      id(3), mode)),
        kT);
    return m;
}

TEST(DisplayModelLink, PhasesFollowTheLinkAndTheDisplaysHistory) {
    struct Case {
        const char* name;
        bool admittedBefore;
        std::vector<std::string> events;
        Phase expected;
    };
    const std::vector<Case> cases{
        {"a new display is declined until allowed", false, {"declined"}, Phase::Waiting},
        {"a display let in before is refused", true, {"declined"}, Phase::Refused},
        {"connected", false, {"declined", "connected"}, Phase::Connected},
        {"after a snapshot, a lost session keeps the state",
         false,
         {"connected", "snapshot", "lost"},
         Phase::Offline},
        {"without a snapshot, a lost session looks again",
         false,
         {"connected", "lost"},
         Phase::Searching},
        {"the companion vanishing while deciding", false, {"declined", "failed"}, Phase::Searching},
        {"failures while offline stay offline",
         false,
         {"connected", "snapshot", "lost", "failed", "failed"},
         Phase::Offline},
        {"refused after being disconnected",
         false,
         {"connected", "snapshot", "lost", "declined"},
         Phase::Refused},
    };
    for (const auto& c : cases) {
        DisplayModel m;
        m.setAdmittedBefore(c.admittedBefore);
        double t = 0;
        for (const auto& e : c.events) {
            t += 1;
            if (e == "declined")
                m.linkDeclined(later(t));
            if (e == "connected")
                m.linkConnected(later(t));
            if (e == "lost")
                m.linkLost(later(t));
            if (e == "failed")
                m.linkFailed(later(t));
            if (e == "snapshot")
                m.receive(snapshot(deck(1, {}, std::nullopt)), later(t));
        }
        EXPECT_EQ(m.input().link.phase, c.expected) << c.name;
    }
}

// A companion that says why: the reason decides, whatever the display's history; waiting shows
// the request's code once the exchange made one, with the companion it is for. No reason: the
// history decides, with the certificate's older code.
TEST(DisplayModelLink, TheDeclinesReasonDecidesWhatIsShown) {
    const std::string host = "Desk PC at 192.168.1.10";
    const struct {
        const char* name;
        bool admittedBefore;
        DeclineReason reason;
        std::string requestCode;
        Phase phase;
        std::string shownCode;
        std::string shownHost;
    } cases[] = {
        {"waiting, new display", false, DeclineReason::Waiting, "1234 5678", Phase::Waiting,
         "1234 5678", host},
        {"waiting, let in before (forgotten)", true, DeclineReason::Waiting, "1234 5678",
         Phase::Waiting, "1234 5678", host},
        {"waiting, no code yet (or a companion that cannot make one)", false,
         DeclineReason::Waiting, "", Phase::Waiting, "", ""},
        {"refused, new display", false, DeclineReason::Refused, "", Phase::Refused, "", ""},
        {"too many requests", false, DeclineReason::TooManyRequests, "", Phase::Busy, "", ""},
        {"update the display", false, DeclineReason::UpdateDisplay, "", Phase::Outdated, "", ""},
        {"no reason, new display", false, DeclineReason::Unspecified, "", Phase::Waiting, "304 898",
         ""},
        {"no reason, let in before", true, DeclineReason::Unspecified, "", Phase::Refused,
         "304 898", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayModel m;
        m.setVerificationCode("304 898");
        m.setAdmittedBefore(c.admittedBefore);
        m.linkDeclined(later(1), c.reason, c.requestCode, host);
        EXPECT_EQ(m.input().link.phase, c.phase);
        EXPECT_EQ(m.input().link.verificationCode, c.shownCode);
        EXPECT_EQ(m.input().link.codeHost, c.shownHost);
    }
    // Waiting, then refused by the person: the panel says so at once.
    DisplayModel m;
    m.linkDeclined(later(1), DeclineReason::Waiting, "1234 5678", host);
    EXPECT_FALSE(m.linkDeclined(later(3), DeclineReason::Waiting, "1234 5678", host));
    EXPECT_TRUE(m.linkDeclined(later(5), DeclineReason::Refused));
    EXPECT_EQ(m.input().link.phase, Phase::Refused);
}

// Two companions decline the display in turn: one that has no code for it (yet) does not take
// away the code of the other's request; the same companion without a code does (its request
// started over), and another companion's code replaces it with its own name.
TEST(DisplayModelLink, ACodeStaysWithItsCompanion) {
    DisplayModel m;
    m.linkDeclined(later(1), DeclineReason::Waiting, "1234 5678", "Desk PC at 10.0.0.2");
    EXPECT_FALSE(m.linkDeclined(later(2), DeclineReason::Waiting, "", "Laptop at 10.0.0.3"));
    EXPECT_EQ(m.input().link.verificationCode, "1234 5678");
    EXPECT_EQ(m.input().link.codeHost, "Desk PC at 10.0.0.2");
    EXPECT_TRUE(
        m.linkDeclined(later(3), DeclineReason::Waiting, "8765 4321", "Laptop at 10.0.0.3"));
    EXPECT_EQ(m.input().link.codeHost, "Laptop at 10.0.0.3");
    EXPECT_TRUE(m.linkDeclined(later(4), DeclineReason::Waiting, "", "Laptop at 10.0.0.3"));
    EXPECT_EQ(m.input().link.verificationCode, "");
    EXPECT_EQ(m.input().link.codeHost, "");
}

TEST(DisplayModelLink, NamesTheCompanionByNameAndAddress) {
    EXPECT_EQ(codeHostText("Desk PC", "192.168.1.10"), "Desk PC at 192.168.1.10");
    EXPECT_EQ(codeHostText("127.0.0.1:7879", "127.0.0.1"), "127.0.0.1:7879");
    EXPECT_EQ(codeHostText("fe80::1", "fe80::1"), "fe80::1");
    EXPECT_EQ(codeHostText("Desk PC", ""), "Desk PC");
    EXPECT_EQ(codeHostText("", "10.0.0.2"), "10.0.0.2");
    EXPECT_EQ(codeHostText(std::string(100, 'x'), "10.0.0.2"),
              std::string(63, 'x') + " at 10.0.0.2");
}

TEST(DisplayModelLink, RepeatedDeclinesKeepTheirSinceAndOfflineSinceTheLoss) {
    DisplayModel m;
    EXPECT_TRUE(m.linkDeclined(later(1)));
    EXPECT_FALSE(m.linkDeclined(later(3)));  // the link invites again every 2 s
    EXPECT_EQ(m.input().link.since, later(1));
    m.linkConnected(later(5));
    m.receive(snapshot(deck(1, {}, std::nullopt)), later(5));
    m.linkLost(later(9));
    m.linkFailed(later(12));
    EXPECT_EQ(m.input().link.phase, Phase::Offline);
    EXPECT_EQ(m.input().link.since, later(9));
    EXPECT_TRUE(m.input().state);  // the last state stays on the panel
}

TEST(DisplayModelSnapshots, AnOlderSnapshotOfTheSameSessionIsDropped) {
    DisplayModel m;
    m.linkConnected(kT);
    EXPECT_TRUE(m.receive(snapshot(deck(5, {DeckTask(id(1), "new", false, kT)}, id(1))), kT));
    EXPECT_FALSE(m.receive(snapshot(deck(4, {DeckTask(id(1), "old", false, kT)}, id(1))), kT));
    EXPECT_EQ(m.input().state->current()->title, "new");
    // The same revision again (an answer to ops that changed nothing there) is taken.
    EXPECT_TRUE(m.receive(snapshot(deck(5, {DeckTask(id(1), "again", false, kT)}, id(1))), kT));
    EXPECT_EQ(m.input().state->current()->title, "again");
    // A companion that lost its state starts again from a lower revision in a new session.
    m.linkLost(later(1));
    m.linkConnected(later(2));
    EXPECT_TRUE(m.receive(snapshot(deck(0, {}, std::nullopt)), later(2)));
    EXPECT_EQ(m.input().state->revision, 0);
}

TEST(DisplayModelSnapshots, TitlesAndTextsAreCutAtCharacterBoundaries) {
    EXPECT_EQ(clipText("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(clipText("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
    EXPECT_EQ(clipText("abc", 5), "abc");
    EXPECT_EQ(clipText("", 0), "");

    std::string longTitle;
    for (int i = 0; i < 1000; ++i)
        longTitle += "\xC3\xA9";  // é, two bytes
    DisplayModel m;
    m.linkConnected(kT);
    m.receive(snapshot(deck(1, {DeckTask(id(1), longTitle, false, kT)}, id(1))), kT);
    const std::string& kept = m.input().state->tasks()[0].title;
    EXPECT_EQ(kept.size(), kMaxTitleCharacters * 2);
    EXPECT_EQ(kept, clipText(longTitle, kMaxTitleCharacters));

    m.receive(WireMessage{WireMessage::Message{std::string(100000, 'x'), 5}}, kT);
    EXPECT_EQ(m.input().message->text.size(), kMaxTextCharacters);
}

TEST(DisplayModelMessages, SecondsAreMadeFiniteAndBoundedAndBlankTextsIgnored) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases{
        {6, 6},
        {0, 0},
        {-3, 0},
        {std::nan(""), 0},
        {inf, 0},
        {-inf, 0},
        {365.0 * 86400, kMaxMessageSeconds},
        {1e300, kMaxMessageSeconds},
        {0.001, 0.001},
    };
    for (const auto& [given, kept] : cases) {
        DisplayModel m;
        EXPECT_TRUE(m.receive(WireMessage{WireMessage::Message{"HI", given}}, later(1)));
        EXPECT_EQ(m.input().message->seconds, kept) << given;
        EXPECT_EQ(m.input().message->arrivedAt, later(1));
    }
    DisplayModel m;
    EXPECT_FALSE(m.receive(WireMessage{WireMessage::Message{" \n\t", 5}}, kT));
    EXPECT_FALSE(m.input().message);
}

TEST(DisplayModelRequests, OnlyTheRequestAskedIsAnsweredAndOnlyOnce) {
    DisplayModel m;
    m.linkConnected(kT);
    // A status for a request this display never made.
    EXPECT_FALSE(m.receive(
        WireMessage{WireMessage::VoiceStatusUpdate{id(9), VoiceStatus::reply("HELLO")}}, kT));
    EXPECT_FALSE(m.input().request);

    EXPECT_TRUE(m.startListening(kT));
    EXPECT_EQ(m.input().request->kind, RequestView::Kind::Listening);
    const auto sent = m.ask("  what next?  ", later(1));
    ASSERT_TRUE(sent);
    const auto* voice = sent->as<WireMessage::Voice>();
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->transcript, "what next?");
    EXPECT_EQ(m.input().request->kind, RequestView::Kind::Thinking);

    EXPECT_FALSE(m.receive(
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::thinking()}}, later(2)));
    EXPECT_TRUE(
        m.receive(WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::reply("TEA")}},
                  later(3)));
    EXPECT_EQ(m.input().request->kind, RequestView::Kind::Reply);
    EXPECT_EQ(m.input().request->text, "TEA");
    EXPECT_EQ(m.input().request->since, later(3));
    // Late or repeated statuses for it change nothing.
    EXPECT_FALSE(m.receive(
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::thinking()}}, later(4)));
    EXPECT_FALSE(m.receive(
        WireMessage{WireMessage::VoiceStatusUpdate{voice->id, VoiceStatus::error("X")}}, later(4)));
    EXPECT_EQ(m.input().request->text, "TEA");

    // Two asks: the first one's answer no longer counts.
    m.startListening(later(5));
    const auto first = m.ask("one", later(5));
    m.startListening(later(6));
    const auto second = m.ask("two", later(6));
    EXPECT_FALSE(m.receive(WireMessage{WireMessage::VoiceStatusUpdate{
                               first->as<WireMessage::Voice>()->id, VoiceStatus::reply("1")}},
                           later(7)));
    EXPECT_TRUE(m.receive(WireMessage{WireMessage::VoiceStatusUpdate{
                              second->as<WireMessage::Voice>()->id, VoiceStatus::error("BUSY")}},
                          later(7)));
    EXPECT_EQ(m.input().request->kind, RequestView::Kind::Error);
}

TEST(DisplayModelRequests, AQuestionWithoutAnswerEndsInAnError) {
    DisplayModel m;
    m.linkConnected(kT);
    m.startListening(kT);
    EXPECT_FALSE(m.ask(" \n ", kT));  // blank: nothing sent, listening ends
    EXPECT_FALSE(m.input().request);

    m.startListening(kT);
    ASSERT_TRUE(m.ask("are you there", kT));
    EXPECT_FALSE(m.tick(later(kRequestAnswerSeconds - 1)));
    EXPECT_TRUE(m.tick(later(kRequestAnswerSeconds + 1)));
    EXPECT_EQ(m.input().request->kind, RequestView::Kind::Error);
    EXPECT_EQ(m.input().request->text, "NO ANSWER");

    m.startListening(later(200));
    ASSERT_TRUE(m.ask("again", later(200)));
    m.linkLost(later(201));
    EXPECT_EQ(m.input().request->text, "CONNECTION LOST");
}

TEST(DisplayModelActions, CompletingMarksTheCurrentTaskAndBringsUpTheNextOpenOne) {
    DisplayModel m = withTasks();
    // The current task is the third; the fourth is done, so the next open one is the first.
    EXPECT_EQ(opsOf(m.completeCurrentTask(later(1))),
              (std::vector<TaskOp>{TaskOp::SetDone{id(3), true, later(1)},
                                   TaskOp::Select{id(1), later(1)}}));

    DisplayModel only;
    only.receive(snapshot(deck(1, {DeckTask(id(1), "last", false, kT)}, id(1))), kT);
    EXPECT_EQ(opsOf(only.completeCurrentTask(kT)),
              (std::vector<TaskOp>{TaskOp::SetDone{id(1), true, kT}}));

    DisplayModel done;
    done.receive(snapshot(deck(1, {DeckTask(id(1), "done", true, kT)}, id(1))), kT);
    EXPECT_FALSE(done.completeCurrentTask(kT));
    EXPECT_FALSE(DisplayModel().completeCurrentTask(kT));  // no snapshot yet
}

TEST(DisplayModelActions, NextAndPreviousPassOverDoneTasksAndWrap) {
    DisplayModel m = withTasks();
    EXPECT_EQ(opsOf(m.selectTask(1, kT)), (std::vector<TaskOp>{TaskOp::Select{id(1), kT}}));
    EXPECT_EQ(opsOf(m.selectTask(-1, kT)), (std::vector<TaskOp>{TaskOp::Select{id(1), kT}}));

    // From the clock, the panel switches to tasks too.
    DisplayModel clock = withTasks(DeckMode::Clock);
    EXPECT_EQ(
        opsOf(clock.selectTask(1, kT)),
        (std::vector<TaskOp>{TaskOp::Select{id(1), kT}, TaskOp::SetMode{DeckMode::Tasks, kT}}));

    // Without a current task: next is the first open one, previous the last.
    DisplayModel none;
    none.receive(snapshot(deck(1,
                               {DeckTask(id(1), "a", true, kT), DeckTask(id(2), "b", false, kT),
                                DeckTask(id(3), "c", false, kT)},
                               std::nullopt)),
                 kT);
    EXPECT_EQ(opsOf(none.selectTask(1, kT)), (std::vector<TaskOp>{TaskOp::Select{id(2), kT}}));
    EXPECT_EQ(opsOf(none.selectTask(-1, kT)), (std::vector<TaskOp>{TaskOp::Select{id(3), kT}}));

    // Every task done: all of them take turns.
    DisplayModel allDone;
    allDone.receive(
        snapshot(deck(1, {DeckTask(id(1), "a", true, kT), DeckTask(id(2), "b", true, kT)}, id(1))),
        kT);
    EXPECT_EQ(opsOf(allDone.selectTask(1, kT)), (std::vector<TaskOp>{TaskOp::Select{id(2), kT}}));

    DisplayModel empty;
    empty.receive(snapshot(deck(1, {}, std::nullopt)), kT);
    EXPECT_FALSE(empty.selectTask(1, kT));
}

TEST(DisplayModelActions, FocusStartsPausesResumesAndRestartsAfterTheEnd) {
    DisplayModel m = withTasks(DeckMode::Clock);
    const auto start = opsOf(m.toggleFocus(kT));
    ASSERT_EQ(start.size(), 2u);
    const auto* set = start[0].as<TaskOp::SetFocus>();
    ASSERT_TRUE(set);
    EXPECT_EQ(set->timer, FocusTimer(25).started(kT, id(3)));
    EXPECT_EQ(start[1], TaskOp(TaskOp::SetMode{DeckMode::Focus, kT}));

    const FocusTimer running = FocusTimer(25).started(kT, id(3));
    DeckState s = deck(4, {DeckTask(id(3), "three", false, kT)}, id(3), DeckMode::Focus);
    s.focus = running;
    DisplayModel r;
    r.receive(snapshot(s), kT);
    EXPECT_EQ(opsOf(r.toggleFocus(later(60))),
              (std::vector<TaskOp>{TaskOp::SetFocus{running.paused(later(60)), later(60)}}));

    s.focus = running.paused(later(60));
    DisplayModel p;
    p.receive(snapshot(s), kT);
    EXPECT_EQ(opsOf(p.toggleFocus(later(100))),
              (std::vector<TaskOp>{TaskOp::SetFocus{
                  running.paused(later(60)).started(later(100), id(3)), later(100)}}));

    s.focus = running;  // ran out at 25 minutes
    DisplayModel f;
    f.receive(snapshot(s), kT);
    const Date after = later(26 * 60);
    EXPECT_EQ(opsOf(f.toggleFocus(after)),
              (std::vector<TaskOp>{TaskOp::SetFocus{FocusTimer(25).started(after, id(3)), after}}));
}

TEST(DisplayModelActions, ModesAndScenesGoRound) {
    DisplayModel m = withTasks(DeckMode::Wallpaper);
    EXPECT_EQ(opsOf(m.nextMode(kT)), (std::vector<TaskOp>{TaskOp::SetMode{DeckMode::Clock, kT}}));
    DisplayModel c = withTasks(DeckMode::Clock);
    EXPECT_EQ(opsOf(c.nextMode(kT)), (std::vector<TaskOp>{TaskOp::SetMode{DeckMode::Tasks, kT}}));
    // Not in picture mode: the first press goes there.
    EXPECT_EQ(opsOf(c.nextScene(kT)),
              (std::vector<TaskOp>{TaskOp::SetMode{DeckMode::Wallpaper, kT}}));

    // Scenes in order; after the last one the picture, when there is one.
    WallpaperImage picture{id(50), 1, 1, {1, 2, 3}, true};
    DeckState s = deck(1, {}, std::nullopt, DeckMode::Wallpaper);
    s.look = Look{Backdrop::Drive, false, false};
    s.wallpaperID = picture.id;
    DisplayModel p;
    p.receive(snapshot(s), kT);
    EXPECT_EQ(opsOf(p.nextScene(kT)),
              (std::vector<TaskOp>{TaskOp::SetLook{Look{Backdrop::Rain, false, false}, kT}}))
        << "the picture named by the state has not arrived: round to the first scene";
    p.receive(WireMessage{WireMessage::Wallpaper{picture}}, kT);
    EXPECT_EQ(opsOf(p.nextScene(kT)),
              (std::vector<TaskOp>{TaskOp::SetLook{Look{Backdrop::Drive, true, false}, kT}}));
    s.look = Look{Backdrop::Drive, true, false};
    p.receive(snapshot(s), kT);
    EXPECT_EQ(opsOf(p.nextScene(kT)),
              (std::vector<TaskOp>{TaskOp::SetLook{Look{Backdrop::Rain, false, false}, kT}}));
    s.look = Look{Backdrop::Rain, false, true};
    p.receive(snapshot(s), kT);
    EXPECT_EQ(opsOf(p.nextScene(kT)),
              (std::vector<TaskOp>{TaskOp::SetLook{Look{Backdrop::Stars, false, true}, kT}}));
}

// Thousands of tasks, malformed pictures and statuses out of place cost nothing special.
Notice notice(std::string name, Date shownAt, NoticePriority priority = NoticePriority::Normal) {
    Notice n;
    n.name = std::move(name);
    n.text = "Build failed";
    n.priority = priority;
    n.source = "cli";
    n.postedAt = shownAt;
    n.shownAt = shownAt;
    return n;
}

WireMessage boardOf(std::vector<Notice> notices, std::vector<Card> cards = {}) {
    return WireMessage{
        WireMessage::BoardUpdate{Board::fromRecords(std::move(notices), std::move(cards))}};
}

std::optional<std::string> dismissed(const std::optional<WireMessage>& m) {
    const auto* d = m ? m->as<WireMessage::Dismiss>() : nullptr;
    return d ? std::optional<std::string>(d->name) : std::nullopt;
}

TEST(DisplayModelBoard, TheBoardIsKeptAsItCameAndTheKeyDismissesTheNoticeThatShows) {
    DisplayModel m = withTasks(DeckMode::Clock);
    // Nothing on the panel: nothing to dismiss.
    EXPECT_FALSE(m.dismissNotice(kT));
    Notice queued = notice("queued", kT);
    queued.shownAt.reset();
    Card card;
    card.name = "inbox";
    card.text = "Inbox 3";
    card.source = "http";
    card.updatedAt = kT;
    const WireMessage board = boardOf({notice("build", kT), queued}, {card});
    EXPECT_TRUE(m.receive(board, kT));
    ASSERT_TRUE(m.input().board);
    EXPECT_EQ(*m.input().board, board.as<WireMessage::BoardUpdate>()->board);
    EXPECT_FALSE(m.receive(board, later(0.5)));  // the same board again changes nothing
    EXPECT_EQ(dismissed(m.dismissNotice(later(1))), "build");
    // Once its time is over, or while the person's own request covers it, nothing is sent.
    EXPECT_FALSE(m.dismissNotice(later(60)));
    m.startListening(later(2));
    EXPECT_FALSE(m.dismissNotice(later(2)));
    m.cancelListening();
    // A board whose only notice is queued, and an empty one.
    EXPECT_TRUE(m.receive(boardOf({queued}), later(3)));
    EXPECT_FALSE(m.dismissNotice(later(3)));
    EXPECT_TRUE(m.receive(boardOf({}), later(4)));
    EXPECT_FALSE(m.dismissNotice(later(4)));
    EXPECT_TRUE(m.input().board->empty());
}

TEST(DisplayModelBoard, ANoticeHeldBackIsNotDismissedByTheKey) {
    // A running focus countdown holds a normal notice back: the key completes the task.
    DisplayModel m = withTasks(DeckMode::Focus);
    DeckState running = *m.input().state;
    running.revision = 4;
    running.focus = FocusTimer(25, later(900), 1500, id(3));
    m.receive(snapshot(running), kT);
    m.receive(boardOf({notice("mail", kT)}), kT);
    EXPECT_FALSE(m.dismissNotice(later(1)));
    m.receive(boardOf({notice("disk", kT, NoticePriority::High)}), kT);
    EXPECT_EQ(dismissed(m.dismissNotice(later(1))), "disk");
}

TEST(DisplayModelBoard, ANoticeCountsFromItsArrivalWhenTheClocksDisagree) {
    struct Case {
        const char* name;
        double shownAt;  // on the companion's clock, from kT (the display's moment of arrival)
        double countedFrom;
    };
    const Case cases[] = {
        {"clocks that agree", -0.4, -0.4},
        {"a display joining late", -5, -5},
        {"the display's clock 30 s behind", 30, 0},
        {"the display's clock 30 s ahead", -30, 0},
    };
    for (const Case& c : cases) {
        DisplayModel m = withTasks(DeckMode::Clock);
        m.receive(boardOf({notice("n", later(c.shownAt))}), kT);
        EXPECT_EQ(m.input().board->showing()->shownAt, later(c.countedFrom)) << c.name;
        EXPECT_EQ(dismissed(m.dismissNotice(later(1))), "n") << c.name;
        // The same notice in a later board (a card changed) keeps its moment.
        m.receive(boardOf({notice("n", later(c.shownAt))}), later(2));
        EXPECT_EQ(m.input().board->showing()->shownAt, later(c.countedFrom)) << c.name;
    }
}

TEST(DisplayModelBoard, TheFramesAreDrawnWithTheShelfOfTheIconsReceived) {
    DisplayModel m;
    IconImage image;
    image.frames.resize(1);
    image.frames[0].dots[0] = RGB8{1, 2, 3};
    EXPECT_EQ(m.input().icons, m.icons());
    EXPECT_TRUE(m.receive(WireMessage{WireMessage::Icon{"cat", image}}, kT));
    EXPECT_EQ(m.input().icons, m.icons());
    const compositor::SharedIcons drawnWith = m.input().icons;
    EXPECT_TRUE(m.receive(WireMessage{WireMessage::Icon{"cat", std::nullopt}}, kT));
    EXPECT_EQ(m.input().icons, m.icons());
    // The shelf a frame was drawn with does not change under it.
    EXPECT_EQ(drawnWith->count("cat"), 1u);
    EXPECT_EQ(m.input().icons->count("cat"), 0u);
}

TEST(DisplayModelHostile, LargeAndOddInputIsKeptBoundedAndUsable) {
    std::vector<DeckTask> tasks;
    for (int i = 0; i < 20000; ++i) {
        std::array<std::uint8_t, 16> b{};
        b[0] = static_cast<std::uint8_t>(i >> 8);
        b[1] = static_cast<std::uint8_t>(i);
        b[2] = 1;
        tasks.emplace_back(Uuid(b), std::string(300, 'a' + i % 26), i % 2 == 0, kT);
    }
    const Uuid last = tasks.back().id;
    DisplayModel m;
    m.linkConnected(kT);
    EXPECT_TRUE(m.receive(snapshot(deck(1, tasks, last)), kT));
    EXPECT_EQ(m.input().state->tasks().size(), 20000u);
    EXPECT_EQ(m.input().state->tasks()[5].title.size(), kMaxTitleCharacters);
    EXPECT_EQ(opsOf(m.selectTask(1, kT)).size(), 1u);
    EXPECT_EQ(opsOf(m.completeCurrentTask(kT)).size(), 2u);

    // A picture whose bytes do not match its size is kept as sent (the sampler skips it).
    WallpaperImage shortPicture{id(7), 100, 100, {1, 2, 3}, false};
    EXPECT_TRUE(m.receive(WireMessage{WireMessage::Wallpaper{shortPicture}}, kT));
    EXPECT_TRUE(m.receive(WireMessage{WireMessage::Wallpaper{std::nullopt}}, kT));
    EXPECT_FALSE(m.input().picture);
    // Messages only a display sends change nothing here.
    EXPECT_FALSE(m.receive(WireMessage{WireMessage::Hello{"x", "y", 1}}, kT));
    EXPECT_FALSE(m.receive(WireMessage{WireMessage::Ops{}}, kT));
    EXPECT_FALSE(m.receive(WireMessage{WireMessage::Voice{id(1), "hi"}}, kT));
}

}  // namespace
}  // namespace velmora::display
