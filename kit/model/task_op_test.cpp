/*
 * The tests drive DeckState::apply with one kind of TaskOp at a time and check three things:
 * whether it reports a change, what the deck then holds, and which stamp it keeps. Fixture decks
 * carry the time 10 throughout, so an operation at 9 is late, one at 10 is a tie that passes, and
 * anything above is newer. The TaskOpStamps tests then cover the helpers that raise an operation's
 * time above a stamp or pull stamps back. The last test applies every payload kind twice, since a
 * repeated operation must report no change.
 */
#include "kit/model/task_op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace velmora {
namespace {

using namespace std::string_literals;

// The number is zero-padded to fill the last group of twelve digits, so id(7) ends in
// 000000000007. The 36 characters and the closing NUL fit in the 40 bytes. The parse result is
// dereferenced unchecked, so the text must stay a valid UUID.
Uuid id(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(buf);
}

// Tasks 1..n titled "T1".."Tn", created at time 10, task 1 current at time 10.
DeckState stateWith(int n) {
    std::vector<DeckTask> tasks;
    for (int i = 1; i <= n; ++i)
        tasks.emplace_back(id(i), "T" + std::to_string(i), false, Date{10});
    // An empty deck gets no current task, because id(1) would name a task that is not in the list.
    // No focus timer or look is passed, so those two start without a stamp, which the guard tests
    // rely on.
    return DeckState(0, std::move(tasks), n > 0 ? std::optional<Uuid>(id(1)) : std::nullopt,
                     Date{10}, DeckMode::Clock, Date{10});
}

// Titles come back in list order, so a single comparison checks both which tasks are left and how
// they are ordered.
std::vector<std::string> titles(const DeckState& s) {
    std::vector<std::string> out;
    for (const auto& t : s.tasks())
        out.push_back(t.title);
    return out;
}

TEST(TaskOpAdd, TrimsTitlesAndRefusesBlankOnes) {
    DeckState s;
    // U+2028 counts as white space too, so the title trims to nothing. The refusal must leave
    // id(1) unused, or the next add would fail as a duplicate.
    EXPECT_FALSE(s.apply(TaskOp::Add{id(1), " \n\t\u2028 ", false, Date{1}}));
    EXPECT_TRUE(s.apply(TaskOp::Add{id(1), "  Buy milk\n", false, Date{1}}));
    ASSERT_EQ(s.tasks().size(), 1u);
    // Comparing the whole task also checks that createdAt and updatedAt both take the operation's
    // time.
    EXPECT_EQ(s.tasks()[0], DeckTask(id(1), "Buy milk", false, Date{1}, Date{1}));
    EXPECT_EQ(s.revision, 0);  // only the owner raises it
}

// Whoever sends the operation (an agent, a device, the panel), the title is stored by the title
// rule: one line, no controls, no direction overrides.
TEST(TaskOpAdd, TitlesFollowTheTitleRule) {
    DeckState s;
    EXPECT_FALSE(s.apply(TaskOp::Add{id(1), "\u202E\x01\x1B", false, Date{1}}));
    // The line break becomes one space and the two spaces after it stay, which makes three. Only
    // the ESC byte is removed, so the "[2J" behind it remains as ordinary text.
    EXPECT_TRUE(s.apply(TaskOp::Add{id(1), "line1\n  2. [x] fake\x1B[2J", false, Date{1}}));
    EXPECT_EQ(s.tasks()[0].title, "line1   2. [x] fake[2J");

    EXPECT_TRUE(s.apply(TaskOp::Rename{id(1), "\u202Eevil\u202C\r\nname", Date{2}}));
    EXPECT_EQ(s.tasks()[0].title, "evil name");
    // What the rule takes out is no change of its own, and a rename to nothing readable is refused.
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(1), "evil\u2066 name\0"s, Date{3}}));
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(1), "\u2069\n", Date{3}}));
    EXPECT_EQ(s.tasks()[0].title, "evil name");
    // The refused renames at time 3 must not move the stamp, or they would hold off a real change
    // made between 2 and 3.
    EXPECT_EQ(s.tasks()[0].updatedAt, Date{2});
}

TEST(TaskOpAdd, RefusesAnIdAlreadyInTheList) {
    DeckState s = stateWith(2);
    s.apply(TaskOp::SetDone{id(2), true, Date{11}});
    // Neither the newer time nor makeCurrent gets a duplicate id through, and the existing title
    // is not overwritten.
    EXPECT_FALSE(s.apply(TaskOp::Add{id(2), "Other title", true, Date{20}}));
    EXPECT_EQ(titles(s), (std::vector<std::string>{"T1", "T2"}));
}

TEST(TaskOpAdd, BecomesCurrentWhenAskedOrWhenThereIsNone) {
    DeckState empty;
    // makeCurrent is false here, yet the task becomes current because the deck has none, and the
    // current stamp takes the time of the add.
    EXPECT_TRUE(empty.apply(TaskOp::Add{id(1), "First", false, Date{5}}));
    EXPECT_EQ(empty.currentID, id(1));
    EXPECT_EQ(empty.currentUpdatedAt, Date{5});

    DeckState s = stateWith(1);
    EXPECT_TRUE(s.apply(TaskOp::Add{id(2), "Second", false, Date{20}}));
    EXPECT_EQ(s.currentID, id(1));
    EXPECT_EQ(s.currentUpdatedAt, Date{10});

    // An older stamp still makes it current; the stamp keeps the newer value.
    EXPECT_TRUE(s.apply(TaskOp::Add{id(3), "Third", true, Date{3}}));
    EXPECT_EQ(s.currentID, id(3));
    EXPECT_EQ(s.currentUpdatedAt, Date{10});
    // The current stamp only moves forward: the add at 3 left it at 10, and this one at 30 raises
    // it to 30.
    EXPECT_TRUE(s.apply(TaskOp::Add{id(4), "Fourth", true, Date{30}}));
    EXPECT_EQ(s.currentUpdatedAt, Date{30});
    EXPECT_EQ(titles(s).back(), "Fourth");
}

TEST(TaskOpRename, FollowsTheTaskStampAndCanonicalEquality) {
    DeckState s = stateWith(1);
    EXPECT_TRUE(s.apply(TaskOp::Rename{id(1), "  New words ", Date{10}}));  // equal stamp passes
    EXPECT_EQ(s.tasks()[0].title, "New words");
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(1), "Older", Date{9}}));
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(1), " \n ", Date{50}}));
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(2), "Nobody", Date{50}}));
    // Renaming to the title already stored is no change even with a newer time, so updatedAt stays
    // at 10.
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(1), "New words", Date{50}}));
    EXPECT_EQ(s.tasks()[0].updatedAt, Date{10});

    EXPECT_TRUE(s.apply(TaskOp::Rename{id(1), "Caf\u00E9", Date{60}}));
    EXPECT_FALSE(s.apply(TaskOp::Rename{id(1), "Cafe\u0301", Date{70}}));  // same text, decomposed
    EXPECT_EQ(s.tasks()[0].title, "Caf\u00E9");
    EXPECT_EQ(s.tasks()[0].updatedAt, Date{60});
}

TEST(TaskOpSetDone, FollowsTheTaskStamp) {
    DeckState s = stateWith(1);
    // Rename and SetDone share the task's updatedAt, so this rename at 20 makes a SetDone at 19
    // too late although the done flag was never touched.
    EXPECT_TRUE(s.apply(TaskOp::Rename{id(1), "Renamed", Date{20}}));
    EXPECT_FALSE(s.apply(TaskOp::SetDone{id(1), true, Date{19}}));
    EXPECT_TRUE(s.apply(TaskOp::SetDone{id(1), true, Date{20}}));
    EXPECT_FALSE(s.apply(TaskOp::SetDone{id(1), true, Date{30}}));
    EXPECT_EQ(s.currentID, id(1));  // a completed task can stay current
    EXPECT_FALSE(s.apply(TaskOp::SetDone{id(9), false, Date{30}}));
}

TEST(TaskOpRemove, MovesTheCurrentTaskToItsNeighbour) {
    struct Case {
        const char* name;
        int count, current, removed, expectedCurrent;  // 0: none
    };
    // When the current task goes, the one after it takes over (2 gives 3). The last in the list
    // falls back to the one before (5 gives 4), and an emptied list has none.
    const Case cases[] = {
        {"middle current", 5, 2, 2, 3},
        {"last current", 5, 5, 5, 4},
        {"only task", 1, 1, 1, 0},
        {"another task", 5, 2, 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeckState s = stateWith(c.count);
        // Task 1 is already current in the one-task case, so this select reports no change there,
        // which is why its result is not checked.
        s.apply(TaskOp::Select{id(c.current), Date{10}});
        const Date stamp = s.currentUpdatedAt;
        EXPECT_TRUE(s.apply(TaskOp::Remove{id(c.removed), Date{-100}}));  // no stamp is compared
        EXPECT_EQ(s.currentID,
                  c.expectedCurrent ? std::optional<Uuid>(id(c.expectedCurrent)) : std::nullopt);
        // The replacement is chosen without moving the stamp, so a select made at the same time as
        // the earlier one can still win.
        EXPECT_EQ(s.currentUpdatedAt, stamp);
        EXPECT_EQ(s.task(id(c.removed)), nullptr);
        // Lookups still find every task after the positions shifted.
        for (const auto& t : s.tasks())
            EXPECT_EQ(s.task(t.id), &t);
    }
}

TEST(TaskOpClearCompleted, RemovesDoneTasksAndRepairsTheCurrentOne) {
    DeckState s = stateWith(4);
    EXPECT_FALSE(s.apply(TaskOp::ClearCompleted{Date{20}}));
    s.apply(TaskOp::Select{id(3), Date{11}});
    s.apply(TaskOp::SetDone{id(1), true, Date{12}});
    s.apply(TaskOp::SetDone{id(3), true, Date{12}});
    // Time 0 is older than every stamp in the deck and the operation still works, as it compares
    // none.
    EXPECT_TRUE(s.apply(TaskOp::ClearCompleted{Date{0}}));
    EXPECT_EQ(titles(s), (std::vector<std::string>{"T2", "T4"}));
    // With 1 and 3 gone the current task becomes 2, not the following 4. This differs from Remove,
    // where the next task takes over.
    EXPECT_EQ(s.currentID, id(2));
    EXPECT_EQ(s.currentUpdatedAt, Date{11});
    EXPECT_EQ(s.task(id(4))->title, "T4");

    DeckState all = stateWith(1);
    all.apply(TaskOp::SetDone{id(1), true, Date{12}});
    EXPECT_TRUE(all.apply(TaskOp::ClearCompleted{Date{13}}));
    EXPECT_FALSE(all.currentID);
}

TEST(TaskOpSelect, FollowsTheCurrentStamp) {
    DeckState s = stateWith(3);
    EXPECT_FALSE(s.apply(TaskOp::Select{id(9), Date{20}}));
    EXPECT_FALSE(s.apply(TaskOp::Select{id(2), Date{9}}));
    // Selecting the task that is already current is no change, so the stamp stays at 10 and not
    // 20.
    EXPECT_FALSE(s.apply(TaskOp::Select{id(1), Date{20}}));
    EXPECT_EQ(s.currentUpdatedAt, Date{10});
    s.apply(TaskOp::SetDone{id(2), true, Date{11}});
    EXPECT_TRUE(s.apply(TaskOp::Select{id(2), Date{10}}));  // completed tasks can be selected
}

TEST(TaskOpGuards, AClockRunningAheadHoldsOffOlderChanges) {
    DeckState s = stateWith(2);
    EXPECT_TRUE(s.apply(TaskOp::SetMode{DeckMode::Focus, Date{1000}}));  // a device ahead of time
    EXPECT_FALSE(s.apply(TaskOp::SetMode{DeckMode::Tasks, Date{999}}));
    EXPECT_TRUE(s.apply(TaskOp::SetMode{DeckMode::Tasks, Date{1000}}));
    EXPECT_FALSE(s.apply(TaskOp::SetMode{DeckMode::Tasks, Date{2000}}));

    EXPECT_TRUE(
        s.apply(TaskOp::SetFocus{FocusTimer(30), Date{-6e10}}));  // absent stamp: the distant past
    // The accepted change recorded its own time as the focus stamp, so an operation one second
    // earlier is now refused.
    EXPECT_FALSE(s.apply(TaskOp::SetFocus{FocusTimer(40), Date{-6e10 - 1}}));
    EXPECT_FALSE(s.apply(TaskOp::SetFocus{FocusTimer(30), Date{5}}));

    const Look stars{Backdrop::Stars, false, true};
    EXPECT_TRUE(s.apply(TaskOp::SetLook{stars, Date{500}}));
    EXPECT_FALSE(s.apply(TaskOp::SetLook{Look{}, Date{499}}));
    EXPECT_FALSE(s.apply(TaskOp::SetLook{stars, Date{600}}));
}

// The owner's own operations, stamped to win: each guarded field once held far ahead (a device's
// clock, or the owner's own clock before it was set right), then changed by an operation made
// at the real time.
TEST(TaskOpStamps, TheOwnersOperationsWinOverAStampAhead) {
    const Date ahead{1e9};
    const Date real{100};
    DeckState s = stateWith(2);
    ASSERT_TRUE(s.apply(TaskOp::Rename{id(1), "Device", ahead}));
    ASSERT_TRUE(s.apply(TaskOp::Select{id(2), ahead}));
    ASSERT_TRUE(s.apply(TaskOp::SetMode{DeckMode::Focus, ahead}));
    ASSERT_TRUE(s.apply(TaskOp::SetFocus{FocusTimer(30), ahead}));
    ASSERT_TRUE(s.apply(TaskOp::SetLook{Look{Backdrop::Fire, false, false}, ahead}));
    // Order matters, as both of the first two change task 1. The rename lifts its stamp from 1e12
    // to 1e12 + 1 milliseconds, so the SetDone after it must reach 1e12 + 2. That is why the guard
    // below is compared with "at least" and not "equal".
    const TaskOp ops[] = {
        TaskOp::Rename{id(1), "Mine", real},
        TaskOp::SetDone{id(1), true, real},
        TaskOp::Select{id(1), real},
        TaskOp::SetMode{DeckMode::Tasks, real},
        TaskOp::SetFocus{FocusTimer(10), real},
        TaskOp::SetLook{Look{}, real},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.payload.index());
        // The refusal is tried on a copy, so s still holds the stamp ahead when the guard is read.
        EXPECT_FALSE(DeckState(s).apply(op));  // the plain rule refuses it
        const auto guard = guardingStamp(s, op);
        ASSERT_TRUE(guard);
        EXPECT_GE(*guard, ahead);
        const TaskOp stamped = stampedToWin(s, op);
        EXPECT_EQ(stamped.at(), *Date::fromMilliseconds(std::floor(guard->seconds * 1000) + 1));
        EXPECT_TRUE(s.apply(stamped));
        // After the change the guard is read from the field just written, so it equals the stamp
        // the operation carried.
        EXPECT_EQ(guardingStamp(s, op), stamped.at());
    }
    // A stamp with a fraction of a millisecond: the next whole one.
    s.apply(TaskOp::SetMode{DeckMode::Clock, Date{3e9 + 0.0004}});
    // 3e9 + 0.0004 seconds is 3e12 + 0.4 milliseconds, which rounds down to 3e12 before one is
    // added.
    EXPECT_EQ(stampedToWin(s, TaskOp::SetMode{DeckMode::Focus, real}).at(),
              *Date::fromMilliseconds(3e12 + 1));
    // Later than the stamp it is compared with: the operation keeps its own.
    EXPECT_EQ(stampedToWin(s, TaskOp::SetMode{DeckMode::Clock, Date{4e9}}).at(), Date{4e9});
    // At the latest date that can be written, the stamp stays there (a tie goes to the operation).
    ASSERT_TRUE(s.apply(TaskOp::SetMode{DeckMode::Focus, Date::latest()}));
    const TaskOp last = stampedToWin(s, TaskOp::SetMode{DeckMode::Clock, real});
    EXPECT_EQ(last.at(), Date::latest());
    EXPECT_TRUE(s.apply(last));
    // Operations that compare no stamp keep theirs.
    for (const TaskOp& op :
         {TaskOp{TaskOp::Add{id(9), "New", false, real}}, TaskOp{TaskOp::Remove{id(1), real}},
          TaskOp{TaskOp::ClearCompleted{real}}, TaskOp{TaskOp::SetWallpaper{id(5), real}},
          TaskOp{TaskOp::Rename{id(9), "Missing", real}}}) {
        EXPECT_FALSE(guardingStamp(s, op));
        EXPECT_EQ(stampedToWin(s, op), op);
    }
}

TEST(TaskOpStamps, StampsAheadOfALimitAreBroughtBackToNow) {
    DeckState s = stateWith(3);
    s.apply(TaskOp::Rename{id(2), "Ahead", Date{5000}});
    s.apply(TaskOp::SetMode{DeckMode::Focus, Date{5000}});
    s.apply(TaskOp::SetFocus{FocusTimer(30), Date{50}});
    // A default Look still counts as a change on a deck whose look has no stamp, otherwise there
    // would be no look stamp to pull back below.
    s.apply(TaskOp::SetLook{Look{}, Date{5000}});
    // Stamps above 100 become 60, the present time and not the limit. The focus stamp of 50 is
    // within the limit and stays.
    const DeckState pulled = withStampsNoLaterThan(s, Date{100}, Date{60});
    EXPECT_EQ(pulled.tasks()[0].updatedAt, Date{10});
    EXPECT_EQ(pulled.tasks()[1].updatedAt, Date{60});
    EXPECT_EQ(pulled.tasks()[1].createdAt, Date{10});
    EXPECT_EQ(pulled.modeUpdatedAt, Date{60});
    EXPECT_EQ(pulled.currentUpdatedAt, Date{10});
    EXPECT_EQ(pulled.focusUpdatedAt, Date{50});
    EXPECT_EQ(pulled.lookUpdatedAt, Date{60});
    EXPECT_EQ(pulled.task(id(2))->title, "Ahead");  // the index follows the new list
    // A second pass finds no stamp above the limit and must return an equal deck.
    EXPECT_EQ(withStampsNoLaterThan(pulled, Date{100}, Date{60}), pulled);
}

TEST(TaskOpSetWallpaper, IgnoresStampsAndRefusesTheSameValue) {
    DeckState s;
    EXPECT_FALSE(s.apply(TaskOp::SetWallpaper{std::nullopt, Date{5}}));
    EXPECT_TRUE(s.apply(TaskOp::SetWallpaper{id(7), Date{5}}));
    // Time -1 is older than the previous change at 5 and still replaces the wallpaper, as only the
    // value is compared.
    EXPECT_TRUE(s.apply(TaskOp::SetWallpaper{id(8), Date{-1}}));
    EXPECT_FALSE(s.apply(TaskOp::SetWallpaper{id(8), Date{9}}));
    EXPECT_TRUE(s.apply(TaskOp::SetWallpaper{std::nullopt, Date{9}}));
    EXPECT_FALSE(s.wallpaperID);
}

TEST(TaskOp, EveryCaseAppliedTwiceChangesNothingTheSecondTime) {
    // Task 3 is done so that ClearCompleted has something to remove, since each operation must
    // succeed once.
    DeckState base = stateWith(3);
    base.apply(TaskOp::SetDone{id(3), true, Date{11}});
    const TaskOp ops[] = {
        TaskOp::Add{id(9), "New", true, Date{20}},
        TaskOp::Rename{id(2), "Renamed", Date{20}},
        TaskOp::SetDone{id(2), true, Date{20}},
        TaskOp::Remove{id(2), Date{20}},
        TaskOp::ClearCompleted{Date{20}},
        TaskOp::Select{id(2), Date{20}},
        TaskOp::SetMode{DeckMode::Wallpaper, Date{20}},
        TaskOp::SetWallpaper{id(5), Date{20}},
        TaskOp::SetFocus{FocusTimer(25).started(Date{20}, id(2)), Date{20}},
        TaskOp::SetLook{Look{Backdrop::Fire, true, true}, Date{20}},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.payload.index());
        DeckState s = base;
        EXPECT_TRUE(s.apply(op));
        const DeckState once = s;
        // The repeat fails because the id is taken, the task is gone or the value is already set.
        // The comparison that follows proves that a refusal leaves the stamps alone as well.
        EXPECT_FALSE(s.apply(op));
        EXPECT_EQ(s, once);
    }
}

}  // namespace
}  // namespace velmora
