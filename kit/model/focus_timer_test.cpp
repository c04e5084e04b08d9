/*
 * Pins down the countdown's rules by comparing plain values: a test builds a timer, asks for its
 * phase or its successor at a Date it names, and checks the fields. No clock is read, so the
 * moments are small round numbers that can be worked out by hand. The four-field constructor sets
 * up states directly, such as a finished or over-long timer, while the one-argument constructor
 * brings in the clamping. The later tests cover the length ladder, the clock text and lengths so
 * extreme that their seconds exceed 64 bits.
 */
#include "kit/model/focus_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {
namespace {

using Phase = FocusTimer::Phase;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Uuid::parse returns an optional that is dereferenced unchecked while the program starts, so both
// texts must stay valid UUIDs.
const Uuid kTaskA = *Uuid::parse("00000000-0000-4000-8000-00000000000A");
const Uuid kTaskB = *Uuid::parse("00000000-0000-4000-8000-00000000000B");

TEST(FocusTimer, FreshTimersClampTheirLength) {
    struct Case {
        std::int64_t minutes, expectedMinutes;
    };
    for (auto c :
         {Case{0, 1}, Case{-5, 1}, Case{25, 25}, Case{500, 120}, Case{kMin, 1}, Case{kMax, 120}}) {
        SCOPED_TRACE(c.minutes);
        const FocusTimer t(c.minutes);
        EXPECT_EQ(t.minutes, c.expectedMinutes);
        // The remainder has to follow the clamped length, not the requested one: 500 gives 120
        // minutes and 7200 seconds. Any smaller remainder would make the fresh timer read as
        // Paused.
        EXPECT_EQ(t.remaining, c.expectedMinutes * 60.0);
        EXPECT_FALSE(t.endsAt);
        EXPECT_FALSE(t.taskID);
        EXPECT_EQ(t.phase(Date{0}), Phase::Idle);
    }
}

TEST(FocusTimer, PhaseFollowsEndTimeAndRemainder) {
    EXPECT_EQ(FocusTimer(25, std::nullopt, 1500, std::nullopt).phase(Date{0}), Phase::Idle);
    // Without an end time, half a second short of the full 1500 is enough to count as Paused.
    EXPECT_EQ(FocusTimer(25, std::nullopt, 1499.5, std::nullopt).phase(Date{0}), Phase::Paused);
    // Nothing left is still Paused here, because Finished requires an end time.
    EXPECT_EQ(FocusTimer(25, std::nullopt, 0, std::nullopt).phase(Date{0}), Phase::Paused);
    const FocusTimer running(25, Date{100}, 1500, std::nullopt);
    EXPECT_EQ(running.phase(Date{99.9}), Phase::Running);
    // The end moment itself already counts as Finished; Running holds only before it.
    EXPECT_EQ(running.phase(Date{100}), Phase::Finished);
    EXPECT_EQ(running.remainingAt(Date{100}), 0);
    // A hundred seconds past the end gives 0, not -100.
    EXPECT_EQ(running.remainingAt(Date{200}), 0);
    EXPECT_EQ(running.remainingAt(Date{40}), 60);
}

TEST(FocusTimer, PauseAndResumeKeepTheLeftoverAndTheTask) {
    // Seconds of a day: 10:00:00, 10:07:30 and 11:00:00.
    const Date ten{36000}, tenOhSevenThirty{36450}, eleven{39600};
    const FocusTimer running(25, tenOhSevenThirty, 1500, kTaskA);
    const FocusTimer paused = running.paused(ten);
    // 36450 - 36000 leaves 450, which replaces the run's length of 1500 in the same field.
    EXPECT_EQ(paused.remaining, 450);
    EXPECT_FALSE(paused.endsAt);
    EXPECT_EQ(paused.phase(ten), Phase::Paused);
    // Resuming an hour later runs only the leftover, to 39600 + 450 = 40050, and ignores the task
    // passed in.
    const FocusTimer resumed = paused.started(eleven, kTaskB);
    EXPECT_EQ(resumed.endsAt, Date{eleven.seconds + 450});
    EXPECT_EQ(resumed.taskID, kTaskA);
    EXPECT_EQ(resumed.phase(eleven), Phase::Running);
}

TEST(FocusTimer, StartingAnythingButAPausedTimerRunsTheFullLength) {
    const Date now{1000};
    const FocusTimer idle(25);
    const FocusTimer finished(25, Date{900}, 1500, kTaskA);
    const FocusTimer running(25, Date{1100}, 1500, kTaskA);
    // Each of the three ends at 1000 + 1500 = 2500. The running one had 100 seconds to go and
    // loses them: starting again is a restart, not a resume.
    for (const auto& t : {idle, finished, running}) {
        const FocusTimer s = t.started(now, kTaskB);
        EXPECT_EQ(s.endsAt, Date{2500});
        EXPECT_EQ(s.remaining, 1500);
        EXPECT_EQ(s.taskID, kTaskB);
    }
    EXPECT_FALSE(finished.started(now, std::nullopt).taskID);
}

TEST(FocusTimer, PausingAnythingButARunningTimerChangesNothing) {
    const Date now{1000};
    // The last timer ends exactly at now, so it is already Finished and keeps its end time.
    for (const auto& t : {FocusTimer(25), FocusTimer(25, std::nullopt, 10, kTaskA),
                          FocusTimer(25, Date{1000}, 1500, kTaskA)}) {
        EXPECT_EQ(t.paused(now), t);
    }
}

TEST(FocusTimer, PausedAtTheVeryEndIsFinishedOnceStarted) {
    const FocusTimer atEnd(25, std::nullopt, 0, kTaskA);
    EXPECT_EQ(atEnd.phase(Date{5}), Phase::Paused);
    const FocusTimer s = atEnd.started(Date{5}, std::nullopt);
    // The leftover of 0 puts the end at 5 + 0, so the timer is Finished the moment it starts.
    EXPECT_EQ(s.endsAt, Date{5});
    EXPECT_EQ(s.phase(Date{5}), Phase::Finished);
}

TEST(FocusTimer, ResetKeepsTheLengthAndDropsTheRest) {
    EXPECT_EQ(FocusTimer(40, Date{7}, 12, kTaskA).reset(), FocusTimer(40));
    // The four-field constructor lets 500 through, but reset() builds its result with the clamping
    // one, giving 120.
    EXPECT_EQ(FocusTimer(500, Date{7}, 12, kTaskA).reset(), FocusTimer(120));
}

TEST(FocusTimer, StepsAlongTheLadder) {
    struct Case {
        std::int64_t minutes, by, expected;
    };
    // From 1, twelve steps up are nine to 10 and then 15, 20, 25. From 120, twenty-two steps down
    // reach 10 and the twenty-third gives 9. In the last row, with n = kMax / 5, one step drops
    // the remainder 2, n - 2 steps of five reach 10, and the final step gives 9.
    const Case cases[] = {
        {25, 1, 30},
        {25, -1, 20},
        {12, 1, 15},
        {12, -1, 10},
        {10, 1, 15},
        {10, -1, 9},
        {1, -1, 1},
        {120, 1, 120},
        {2, -3, 1},
        {118, 1, 120},
        {200, 0, 120},
        {-7, 0, 1},
        {9, 2, 15},
        {1, 12, 25},
        {120, -23, 9},
        {125, -1, 120},
        {123, -1, 120},
        {130, -2, 120},
        {-50, 3, 1},
        {-50, 60, 10},
        // Counts and lengths no real control produces: no overflow, no endless walk.
        {25, kMax, 120},
        {25, kMin, 1},
        {kMax, -1, 120},
        {kMax, kMin, 1},
        {kMin, kMax, 1},
        {kMin, 1, 1},
        {kMax, 1, 120},
        {kMin, -1, 1},
        {kMax, -(kMax / 5), 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minutes << " by " << c.by);
        EXPECT_EQ(FocusTimer::step(c.minutes, c.by), c.expected);
    }
}

TEST(FocusTimer, StepMatchesTheStepByStepWalk) {
    // The walk outside the ladder is jumped over; it must land where walking one step at a time
    // does.
    auto walk = [](std::int64_t m, std::int64_t by) {
        std::int64_t c = m;
        for (std::int64_t i = 0; i < (by < 0 ? -by : by); ++i) {
            if (by > 0) {
                c += c < 10 ? 1 : 5 - (c % 5);
            } else {
                // Exactly 10 belongs to the single steps on the way down, giving 9, though on the
                // way up it jumps to 15. Off the ladder, 12 first drops to 10.
                c -= c <= 10 ? 1 : ((c % 5) != 0 ? (c % 5) : 5);
            }
        }
        // Clamped only after the whole walk, so steps spent outside the range count: 130 by -2
        // passes 125 and ends at 120, where clamping first would give 110.
        return std::clamp<std::int64_t>(c, 1, 120);
    };
    // Strides of 7 still meet every remainder modulo 5.
    for (std::int64_t m = -150; m <= 300; m += 7) {
        for (std::int64_t by = -120; by <= 120; ++by) {
            ASSERT_EQ(FocusTimer::step(m, by), walk(m, by)) << m << " by " << by;
        }
    }
}

TEST(FocusTimer, ClockTextRoundsSecondsUpward) {
    struct Case {
        double seconds;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Minutes are not folded into hours, so 3600 reads "60:00". The largest count,
    // 9223372036854775807 seconds, is 153722867280912930 minutes and 7 seconds.
    const Case cases[] = {
        {1500, "25:00"},
        {59.2, "1:00"},
        {9, "0:09"},
        {3600, "60:00"},
        {0, "0:00"},
        {0.01, "0:01"},
        {61, "1:01"},
        // Values a timer never holds: shown as zero or as the largest count, never undefined.
        {-5.5, "0:00"},
        {std::nan(""), "0:00"},
        {-inf, "0:00"},
        {inf, "153722867280912930:07"},
        {1e300, "153722867280912930:07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(FocusTimer::clockText(c.seconds), c.text);
    }
}

TEST(FocusTimer, LengthsBeyondSixtyFourBitSecondsDoNotOverflow) {
    // minutes * 60 saturates at the largest count instead of wrapping.
    EXPECT_EQ(FocusTimer(kMax, std::nullopt, 1e300, std::nullopt).phase(Date{0}), Phase::Idle);
    EXPECT_EQ(FocusTimer(kMax, std::nullopt, 100, std::nullopt).phase(Date{0}), Phase::Paused);
    // A remainder of 0 is not short of a hugely negative length, so this reads as Idle, not
    // Paused.
    EXPECT_EQ(FocusTimer(kMin, std::nullopt, 0, std::nullopt).phase(Date{0}), Phase::Idle);
    const FocusTimer started =
        FocusTimer(kMax, std::nullopt, 1e300, std::nullopt).started(Date{0}, std::nullopt);
    EXPECT_EQ(started.remaining, 9223372036854775807.0);
    EXPECT_EQ(started.phase(Date{0}), Phase::Running);
    // duration() multiplies as a double and so does not saturate, unlike the remainder of a
    // started timer above.
    EXPECT_EQ(FocusTimer(kMax, std::nullopt, 0, std::nullopt).duration(),
              9223372036854775807.0 * 60);
}

}  // namespace
}  // namespace velmora
