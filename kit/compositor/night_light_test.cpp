// Brightness and the night: the schedule's hours across midnight, the night's forms in compose(),
// a message that wakes the night, and the light applied to a frame.
#include "kit/compositor/night_light.h"

#include <gtest/gtest.h>

#include "kit/compositor/compositor.h"
#include "kit/compositor/compositor_testing.h"

namespace velmora::compositor {
namespace {

using namespace fixtures;

constexpr int hm(int hours, int minutes) {
    return hours * 60 + minutes;
}

struct ScheduleCase {
    const char* name;
    NightSchedule night;
    int minute;
    bool isNight;
};

NightSchedule hours(int start, int end, bool enabled = true) {
    NightSchedule n;
    n.startMinute = start;
    n.endMinute = end;
    n.enabled = enabled;
    return n;
}

const ScheduleCase kScheduleCases[] = {
    // The default is the moon's hours: 19:00 up to 06:59 inclusive.
    {"default: 18:59 is day", NightSchedule{}, hm(18, 59), false},
    {"default: 19:00 is night", NightSchedule{}, hm(19, 0), true},
    {"default: midnight is night", NightSchedule{}, 0, true},
    {"default: 06:59 is night", NightSchedule{}, hm(6, 59), true},
    {"default: 07:00 is day", NightSchedule{}, hm(7, 0), false},
    {"across midnight: 23:59", hours(hm(22, 0), hm(6, 30)), hm(23, 59), true},
    {"across midnight: 06:29", hours(hm(22, 0), hm(6, 30)), hm(6, 29), true},
    {"across midnight: the end is day", hours(hm(22, 0), hm(6, 30)), hm(6, 30), false},
    {"across midnight: 21:59", hours(hm(22, 0), hm(6, 30)), hm(21, 59), false},
    {"within a day: 13:00", hours(hm(13, 0), hm(15, 0)), hm(13, 0), true},
    {"within a day: 15:00", hours(hm(13, 0), hm(15, 0)), hm(15, 0), false},
    {"within a day: 02:00", hours(hm(13, 0), hm(15, 0)), hm(2, 0), false},
    {"from midnight", hours(0, hm(5, 0)), 0, true},
    {"to midnight: 23:59", hours(hm(20, 0), 0), hm(23, 59), true},
    {"to midnight: 00:00", hours(hm(20, 0), 0), 0, false},
    {"a minute past the day wraps", hours(hm(22, 0), hm(6, 0)), kMinutesPerDay + hm(1, 0), true},
    {"a negative minute wraps", hours(hm(22, 0), hm(6, 0)), -30, true},
    {"off", hours(hm(19, 0), hm(7, 0), false), hm(23, 0), false},
    // A night that begins and ends at the same minute has no length: never night.
    {"start equals end", hours(hm(22, 0), hm(22, 0)), hm(22, 0), false},
};

TEST(NightSchedule, HoursAcrossMidnight) {
    for (const ScheduleCase& c : kScheduleCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inNight(c.night, c.minute), c.isNight);
    }
}

TEST(NightLight, ApplyLightScalesThenWarms) {
    Frame frame;
    frame.set(0, 0, RGB8{200, 100, 50});
    frame.set(39, 15, RGB8{255, 255, 255});
    EXPECT_EQ(applyLight(frame, 100, false), frame);
    EXPECT_EQ(applyLight(frame, 250, false), frame);  // held to 100 %
    EXPECT_EQ(applyLight(frame, 0, false), Frame{});
    EXPECT_EQ(applyLight(frame, -5, false), Frame{});
    const Frame half = applyLight(frame, 50, false);
    EXPECT_EQ(half.at(0, 0), (RGB8{100, 50, 25}));
    EXPECT_EQ(half.at(1, 0), RGB8{});  // unlit stays unlit
    const Frame warm = applyLight(frame, 100, true);
    const RGB8 white = warm.at(39, 15);
    EXPECT_EQ(white.r, 255);
    EXPECT_LT(white.b, white.g);
    EXPECT_LT(white.g, white.r);
}

// At 22:30 local time, under a night from 22:00 to 06:30.
DisplayInput atNight(DisplayInput input) {
    input.utcOffsetSeconds = 12 * 3600;
    input.light.night.startMinute = hm(22, 0);
    input.light.night.endMinute = hm(6, 30);
    return input;
}

DisplayInput tasks() {
    return connected(makeState(DeckMode::Tasks, {"Plan", "Email"}, 1));
}

// The frame as by day: the same moment with the night turned off.
Frame dayLook(DisplayInput input, Date moment) {
    input.dimAtNight = false;
    return compose(input, moment);
}

TEST(NightLight, BrightnessAndTheNightLevelScaleTheWholeFrame) {
    const Frame full = dayLook(atNight(tasks()), at(0));
    DisplayInput input = tasks();
    input.light.brightnessPercent = 30;
    EXPECT_EQ(compose(input, at(0)), applyLight(full, 30, false));
    // At night the night's own level and tint count instead of the day's brightness.
    input = atNight(input);
    input.light.night.brightnessPercent = 60;
    input.light.night.warm = true;
    EXPECT_EQ(compose(input, at(0)), applyLight(full, 60, true));
    // Off, the night is the day.
    input.light.night.enabled = false;
    EXPECT_EQ(compose(input, at(0)), applyLight(full, 30, false));
}

TEST(NightLight, ClockOnlyShowsThePlainClockAndHoldsMessagesBack) {
    DisplayInput input = atNight(connected(makeState(DeckMode::Wallpaper)));
    input.state->look =
        Look{Backdrop::Fire, false, true};  // a scene that also runs behind the clock
    input.light.night.clockOnly = true;
    DisplayInput plainClock = atNight(connected(makeState(DeckMode::Clock)));
    plainClock.light.night.clockOnly = true;
    EXPECT_EQ(compose(input, at(0)), compose(plainClock, at(0)));
    EXPECT_FALSE(isAnimating(input, at(0)));  // no scene, so a frame a second
    // Before 22:00 the mode shows again.
    input.utcOffsetSeconds = 11 * 3600;
    EXPECT_TRUE(isAnimating(input, at(0)));
    input.utcOffsetSeconds = 12 * 3600;

    // A message does not wake it unless the night says so...
    DisplayInput withMessage = input;
    withMessage.message = MessageView{"HELLO", 0, at(0)};
    EXPECT_EQ(compose(withMessage, at(1)), compose(input, at(1)));
    // ...but the person's own request shows, at the night's level.
    DisplayInput asking = input;
    asking.request = RequestView{RequestView::Kind::Thinking, {}, at(0)};
    EXPECT_EQ(compose(asking, at(0.3)), applyLight(dayLook(asking, at(0.3)), 45, false));
}

TEST(NightLight, AMessageWakesTheNightWhileItShowsAndForTheWakeTime) {
    DisplayInput input = atNight(tasks());
    input.light.night.clockOnly = true;
    input.light.night.warm = true;
    input.light.night.wakeSeconds = 30;
    input.message = MessageView{"HELLO", 0, at(0)};
    // "HELLO" is 29 dots wide: one pass of (29 + 40) / 20 = 3.45 s.
    const double ends = 3.45;
    EXPECT_EQ(compose(input, at(1)), dayLook(input, at(1)));
    EXPECT_NE(compose(input, at(1)), dayLook(atNight(tasks()), at(1)));  // the message itself shows
    // After the message the mode shows as by day until the wake time has passed.
    EXPECT_EQ(compose(input, at(ends + 29)), dayLook(atNight(tasks()), at(ends + 29)));
    DisplayInput asleep = input;
    asleep.message.reset();
    EXPECT_EQ(compose(input, at(ends + 31)), compose(asleep, at(ends + 31)));
    EXPECT_NE(compose(asleep, at(ends + 31)), dayLook(atNight(tasks()), at(ends + 31)));

    // Waking fades in rather than cutting.
    Compositor compositor;
    const Frame before = compositor.frame(asleep, at(-1));
    compositor.frame(input, at(0.1));
    const Frame fading = compositor.frame(input, at(0.25));
    EXPECT_TRUE(compositor.inTransition(at(0.25)));
    EXPECT_NE(fading, before);
    EXPECT_NE(fading, compose(input, at(0.25)));

    // With no wake time set the message shows at the night's level, its tint, and only while
    // the night is not clock only.
    input.light.night.wakeSeconds.reset();
    EXPECT_EQ(compose(input, at(1)), compose(asleep, at(1)));
    input.light.night.clockOnly = false;
    EXPECT_EQ(compose(input, at(1)), applyLight(dayLook(input, at(1)), 45, true));
}

TEST(NightLight, ARequestWakesTheNightUntilItsReplyHasScrolledAndTheWakeTime) {
    DisplayInput input = atNight(tasks());
    input.light.night.wakeSeconds = 0;
    input.request = RequestView{RequestView::Kind::Listening, {}, at(0)};
    EXPECT_EQ(compose(input, at(100)), dayLook(input, at(100)));
    input.request = RequestView{RequestView::Kind::Reply, "OK", at(0)};
    // "OK" is 11 dots wide: one pass of 2.55 s, and no wake time after it.
    EXPECT_EQ(compose(input, at(2.5)), dayLook(input, at(2.5)));
    EXPECT_EQ(compose(input, at(2.6)), applyLight(dayLook(input, at(2.6)), 45, false));
}

}  // namespace
}  // namespace velmora::compositor
