#include "kit/model/deck.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const Uuid kA = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
const Uuid kB = *Uuid::parse("00000000-0000-4000-8000-00000000000B");

TEST(DeckState, StartsEmptyAtTheDistantPast) {
    const DeckState s;
    EXPECT_EQ(s.revision, 0);
    EXPECT_TRUE(s.tasks().empty());
    EXPECT_FALSE(s.currentID);
    EXPECT_EQ(s.currentUpdatedAt, Date::distantPast());
    EXPECT_EQ(s.modeUpdatedAt, Date::distantPast());
    EXPECT_EQ(s.mode, DeckMode::Clock);
    EXPECT_FALSE(s.focus || s.focusUpdatedAt || s.look || s.lookUpdatedAt || s.wallpaperID);
}

TEST(DeckState, QueriesFallBackToDefaults) {
    DeckState s(0, {DeckTask(kA, "One", false, Date{1})}, kB, Date{0}, DeckMode::Tasks, Date{0});
    EXPECT_FALSE(s.current());  // names a task that is no longer there
    s.currentID = kA;
    ASSERT_TRUE(s.current());
    EXPECT_EQ(s.current()->title, "One");
    EXPECT_EQ(s.current()->updatedAt,
              Date{1});  // a task made without an update time takes createdAt
    EXPECT_EQ(s.timer(), FocusTimer(25, std::nullopt, 1500, std::nullopt));
    EXPECT_EQ(s.currentLook(), (Look{Backdrop::Rain, true, false}));
    EXPECT_EQ(s.task(kB), nullptr);
}

TEST(DeckState, LookupFindsTheFirstOfDuplicatedIds) {
    // Only a state read from outside can hold a duplicated id; lookups take the first.
    const DeckState s(
        0, {DeckTask(kA, "First", false, Date{1}), DeckTask(kA, "Second", false, Date{2})}, kA,
        Date{0}, DeckMode::Clock, Date{0});
    EXPECT_EQ(s.task(kA)->title, "First");
}

TEST(DeckEnums, RawValuesAndLabels) {
    EXPECT_EQ(deckModeFromRaw("wallpaper"), DeckMode::Wallpaper);
    EXPECT_FALSE(deckModeFromRaw("SCENE"));
    EXPECT_FALSE(deckModeFromRaw("Clock"));
    for (auto m : kAllDeckModes)
        EXPECT_EQ(deckModeFromRaw(rawValue(m)), m);
    for (auto b : kAllBackdrops)
        EXPECT_EQ(backdropFromRaw(rawValue(b)), b);
    EXPECT_EQ(label(Backdrop::Drive), "DRIVE");
    EXPECT_FALSE(backdropFromRaw("RAIN"));  // the label is not a raw value
}

}  // namespace
}  // namespace velmora
