#include "kit/compositor/compositor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kit/compositor/compositor_testing.h"
#include "kit/compositor/dot_font.h"
#include "kit/compositor/palette.h"
#include "kit/compositor/scenes.h"

namespace velmora::compositor {
namespace {

using namespace fixtures;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int litDots(const Frame& f) {
    int n = 0;
    for (const RGB8& d : f.dots)
        n += d == RGB8{} ? 0 : 1;
    return n;
}

DisplayInput clockInput() {
    return connected(makeState(DeckMode::Clock));
}

DisplayInput withMessage(double seconds, std::string text = "HELLO") {
    DisplayInput input = clockInput();
    input.message = MessageView{std::move(text), seconds, at(0)};
    return input;
}

// ---- PNG ----

TEST(CompositorPng, RoundTripsEveryDot) {
    Frame frame;
    for (int i = 0; i < kDots; ++i) {
        frame.dots[static_cast<std::size_t>(i)] =
            RGB8{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                 static_cast<std::uint8_t>(255 - i)};
    }
    const std::string png = encodePng(frame);
    ASSERT_FALSE(png.empty());
    const auto back = decodePng(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, frame);
}

std::string chunk(const char* type, const std::string& data) {
    std::string out;
    const auto put = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<char>(v >> s));
    };
    put(static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return out;
}

// A PNG as another writer might make it: every row with its own filter type, the compressed
// data split over two IDAT chunks and an ancillary chunk between them.
std::string filteredPng(const Frame& frame, std::uint8_t width = 40, std::uint8_t type = 2) {
    std::string raw;
    const auto bytes = frame.bytes();
    for (int row = 0; row < kRows; ++row) {
        const int filter = row % 5;
        raw.push_back(static_cast<char>(filter));
        for (int i = 0; i < kColumns * 3; ++i) {
            const int x = bytes[static_cast<std::size_t>(row * 120 + i)];
            const int a = i >= 3 ? bytes[static_cast<std::size_t>(row * 120 + i - 3)] : 0;
            const int b = row > 0 ? bytes[static_cast<std::size_t>((row - 1) * 120 + i)] : 0;
            const int c =
                row > 0 && i >= 3 ? bytes[static_cast<std::size_t>((row - 1) * 120 + i - 3)] : 0;
            int predictor = 0;
            if (filter == 1)
                predictor = a;
            if (filter == 2)
                predictor = b;
            if (filter == 3)
                predictor = (a + b) / 2;
            if (filter == 4) {
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            raw.push_back(static_cast<char>((x - predictor) & 0xFF));
        }
    }
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf size = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(size);
    const std::string header{
        0, 0, 0, static_cast<char>(width), 0, 0, 0, 16, 8, static_cast<char>(type), 0, 0, 0};
    return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", packed.substr(0, 10)) + chunk("tEXt", std::string("a\0b", 3)) +
           chunk("IDAT", packed.substr(10)) + chunk("IEND", "");
}

std::optional<Frame> decode(const std::string& png) {
    return decodePng(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
}

TEST(CompositorPng, ReadsEveryFilterTypeAndSplitData) {
    Frame frame;
    for (int i = 0; i < kDots; ++i) {
        frame.dots[static_cast<std::size_t>(i)] =
            RGB8{static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 11),
                 static_cast<std::uint8_t>(i / 3)};
    }
    const auto back = decode(filteredPng(frame));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, frame);
}

TEST(CompositorPng, RefusesWhatIsNotA40By16RgbPng) {
    const Frame frame = compose(clockInput(), at(0));
    const std::string good = encodePng(frame);
    ASSERT_TRUE(decode(good));
    EXPECT_FALSE(decode(""));
    EXPECT_FALSE(decode("\x89PNG"));
    for (std::size_t cut = 0; cut < good.size(); cut += 3)
        EXPECT_FALSE(decode(good.substr(0, cut))) << cut;
    std::string badCrc = good;
    badCrc[30] ^= 1;
    EXPECT_FALSE(decode(badCrc));
    EXPECT_FALSE(decode(filteredPng(frame, 41)));     // another width
    EXPECT_FALSE(decode(filteredPng(frame, 40, 6)));  // RGBA
    // A chunk claiming more bytes than there are.
    std::string longChunk = good;
    longChunk[33 + 3] = '\x7F';
    EXPECT_FALSE(decode(longChunk));
}

// ---- Bounds ----

TEST(CompositorBounds, HostileMessageSecondsShowAtLeastOnePassAndAlwaysEnd) {
    const Frame withoutMessage = compose(clockInput(), at(0));
    // One pass of "HELLO" (29 dots) at 20 dots a second: 69 dots, 3.45 s.
    const double pass = 3.45;
    for (double seconds : {0.0, -5.0, -kInf, kNaN, 1e-300, 1.0}) {
        SCOPED_TRACE(seconds);
        const DisplayInput input = withMessage(seconds);
        EXPECT_NE(compose(input, at(1)), withoutMessage);
        EXPECT_TRUE(isAnimating(input, at(pass - 0.05)));
        EXPECT_NE(compose(input, at(pass - 0.2)), compose(clockInput(), at(pass - 0.2)));
        EXPECT_EQ(compose(input, at(pass + 0.05)), compose(clockInput(), at(pass + 0.05)));
    }
    for (double seconds : {kInf, 3.15e7, 1e300, std::numeric_limits<double>::max()}) {
        SCOPED_TRACE(seconds);
        const DisplayInput input = withMessage(seconds);
        EXPECT_NE(compose(input, at(300)), compose(clockInput(), at(300)));
        // Held to ten minutes: gone by then, whatever was asked.
        EXPECT_EQ(compose(input, at(600 + pass)), compose(clockInput(), at(600 + pass)));
    }
    // Seconds that need more than one pass: whole passes while time is left.
    const DisplayInput seven = withMessage(7.5);  // three passes, 10.35 s
    EXPECT_NE(compose(seven, at(10.2)), compose(clockInput(), at(10.2)));
    EXPECT_EQ(compose(seven, at(10.4)), compose(clockInput(), at(10.4)));
}

TEST(CompositorBounds, MessagesWithNothingToShowOrOutOfTimeAreSkipped) {
    const Frame plain = compose(clockInput(), at(0));
    EXPECT_EQ(compose(withMessage(6, "   \n "), at(0.5)), plain);
    EXPECT_EQ(compose(withMessage(6, ""), at(0.5)), plain);
    DisplayInput old = withMessage(6);
    old.message->arrivedAt = Date::distantPast();
    EXPECT_EQ(compose(old, at(0)), plain);
    DisplayInput future = withMessage(6);
    future.message->arrivedAt = at(3600);
    EXPECT_EQ(compose(future, at(0)), plain);
    DisplayInput nan = withMessage(6);
    nan.message->arrivedAt = Date{kNaN};
    EXPECT_EQ(compose(nan, at(0)), plain);
}

TEST(CompositorBounds, MomentsThatAreNotFiniteDrawSomething) {
    for (double t : {kNaN, kInf, -kInf, 1e300, -1e300}) {
        for (DeckMode mode : kAllDeckModes) {
            DeckState state = makeState(mode, {"A"}, 0);
            state.focus = FocusTimer(25, Date{t}, 1500, taskId(0));
            const DisplayInput input = connected(state);
            const Frame a = compose(input, Date{t});
            EXPECT_GT(litDots(a), 0) << t;
            EXPECT_EQ(a, compose(input, Date{t}));
            (void)isAnimating(input, Date{t});
        }
        for (auto kind : {RequestView::Kind::Listening, RequestView::Kind::Thinking,
                          RequestView::Kind::Reply}) {
            DisplayInput input = clockInput();
            input.request = RequestView{kind, "REPLY", Date{t}};
            input.message = MessageView{"HI", t, Date{t}};
            EXPECT_EQ(compose(input, Date{t}), compose(input, Date{t}));
        }
    }
}

TEST(CompositorBounds, HugeTitlesAndListsCostOnlyWhatShows) {
    // A megabyte title: the frame is the frame of its first glyphs.
    std::string huge(1 << 20, 'x');
    const DisplayInput big = connected(makeState(DeckMode::Tasks, {huge}, 0));
    const std::string kept(GlyphRun::kMaxGlyphs, 'x');
    const DisplayInput small = connected(makeState(DeckMode::Tasks, {kept + "y"}, 0));
    EXPECT_EQ(compose(big, at(0.5)), compose(small, at(0.5)));
    EXPECT_TRUE(isAnimating(big, at(0.5)));
    // A megabyte of invalid bytes and of combining marks.
    for (char c : {'\xFF', '\xCC'}) {
        std::string bad(1 << 20, c);
        const DisplayInput input = connected(makeState(DeckMode::Tasks, {bad}, 0));
        EXPECT_GT(litDots(compose(input, at(0.5))), 0);
    }
    // Ten thousand tasks: the place line reads "9999/10000", which leaves no room for the done
    // count.
    std::vector<std::string> titles(10000, "Task");
    const DisplayInput many = connected(makeState(DeckMode::Tasks, titles, 9998, 4000));
    const Frame shown = compose(many, at(0));
    Frame line;
    drawText(line, "9999/10000", FontSize::Small, 1, 11, palette::kAccent);
    for (int row = 11; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column)
            EXPECT_EQ(shown.at(column, row), line.at(column, row)) << column << "," << row;
    }
}

TEST(CompositorBounds, PicturesThatCannotBeSampledShowTheScene) {
    DeckState state = makeState(DeckMode::Wallpaper);
    state.look = Look{Backdrop::Fire, true, false};
    const WallpaperImage good = testPicture(true);
    state.wallpaperID = good.id;
    DisplayInput sceneOnly = connected(state);
    const Frame scene = compose(sceneOnly, at(0));

    std::vector<WallpaperImage> bad(6, good);
    bad[0].rgb.pop_back();  // one byte short
    bad[1].width = 0;
    bad[2].height = -4;
    bad[3].width = std::numeric_limits<std::int64_t>::max();
    bad[4].rgb.clear();
    bad[5].id = taskId(1);  // another picture than the one to show
    for (const WallpaperImage& p : bad) {
        DisplayInput input = sceneOnly;
        input.picture = p;
        EXPECT_EQ(compose(input, at(0)), scene);
    }
    DisplayInput shown = sceneOnly;
    shown.picture = good;
    EXPECT_NE(compose(shown, at(0)), scene);
    EXPECT_FALSE(isAnimating(shown, at(0)));
    // The person asked for the scene.
    shown.state->look = Look{Backdrop::Fire, false, false};
    EXPECT_EQ(compose(shown, at(0)), scene);
}

// ---- Determinism and time ----

TEST(CompositorTime, TheSameInputAndMomentGiveTheSameFrame) {
    for (Backdrop scene : kAllBackdrops) {
        SCOPED_TRACE(std::string(rawValue(scene)));
        DeckState state = makeState(DeckMode::Wallpaper);
        state.look = Look{scene, false, false};
        const DisplayInput input = connected(state);
        const Frame a = compose(input, at(12.34));
        EXPECT_EQ(a, compose(input, at(12.34)));
        // Frames are 1/30 s: within one the picture stands still, the next one moves.
        const double start = std::floor((kMorning + 12.34) * 30) / 30 - kMorning;
        EXPECT_EQ(compose(input, at(start + 0.001)), compose(input, at(start + 0.03)));
        EXPECT_NE(compose(input, at(start)), compose(input, at(start + 1.0 / 30 + 0.001)));
        EXPECT_GT(litDots(a), 20);
    }
    EXPECT_EQ(sceneFrameIndex(Date{1.0}), 30);
    EXPECT_EQ(sceneFrameIndex(Date{-0.01}), -1);
    EXPECT_EQ(sceneFrameIndex(Date{kNaN}), 0);
}

TEST(CompositorTime, NightDimsTheWholeFrameUnlessTurnedOff) {
    DisplayInput input = clockInput();
    input.utcOffsetSeconds = 12 * 3600;  // 22:30
    const Frame dimmed = compose(input, at(0));
    input.dimAtNight = false;
    const Frame bright = compose(input, at(0));
    EXPECT_EQ(litDots(dimmed), litDots(bright));
    for (std::size_t i = 0; i < bright.dots.size(); ++i)
        EXPECT_LE(dimmed.dots[i].r, bright.dots[i].r);
    EXPECT_NE(dimmed, bright);
    // By day nothing changes.
    DisplayInput day = clockInput();
    const Frame a = compose(day, at(0));
    day.dimAtNight = false;
    EXPECT_EQ(a, compose(day, at(0)));
}

TEST(CompositorTime, TimeUpBlinksUntilTheTaskIsDoneOrAnotherIsCurrent) {
    DeckState state = makeState(DeckMode::Focus, {"Plan", "Write"}, 1);
    state.focus = FocusTimer(25, at(-10), 1500, taskId(1));
    const Frame on = compose(connected(state), at(0.2));
    const Frame off = compose(connected(state), at(0.7));
    EXPECT_NE(on, off);
    EXPECT_EQ(litDots(off), 0);
    EXPECT_TRUE(isAnimating(connected(state), at(0.2)));

    DeckState done = makeState(DeckMode::Focus, {"Plan", "Write"}, 1, 2);
    done.focus = state.focus;
    DeckState other = makeState(DeckMode::Focus, {"Plan", "Write"}, 0);
    other.focus = state.focus;
    for (const DeckState& s : {done, other}) {
        EXPECT_EQ(compose(connected(s), at(0.2)), compose(connected(s), at(0.7)));
        EXPECT_FALSE(isAnimating(connected(s), at(0.2)));
        EXPECT_NE(compose(connected(s), at(0.2)), on);
    }
}

TEST(CompositorTime, AnimatingOnlyWhileSomethingMoves) {
    struct Case {
        const char* name;
        DisplayInput input;
        bool animating;
    };
    auto focus = [](FocusTimer timer) {
        DeckState s = makeState(DeckMode::Focus, {"A"}, 0);
        s.focus = timer;
        return connected(s);
    };
    auto scene = [](bool picture) {
        DeckState s = makeState(DeckMode::Wallpaper);
        s.look = Look{Backdrop::Rain, picture, false};
        return connected(s);
    };
    DeckState behind = makeState(DeckMode::Clock);
    behind.look = Look{Backdrop::Rain, true, true};
    DisplayInput refused;
    refused.link.phase = LinkView::Phase::Refused;
    DisplayInput searching;
    DisplayInput listening = clockInput();
    listening.request = RequestView{RequestView::Kind::Listening, "", at(0)};
    const Case cases[] = {
        {"plain clock", clockInput(), false},
        {"clock with a scene behind", connected(behind), true},
        {"short title", connected(makeState(DeckMode::Tasks, {"Short"}, 0)), false},
        {"long title", connected(makeState(DeckMode::Tasks, {"A much longer title"}, 0)), true},
        {"focus running", focus(FocusTimer(25, at(100), 1500, std::nullopt)), true},
        {"focus paused", focus(FocusTimer(25, std::nullopt, 100, std::nullopt)), false},
        {"focus idle", focus(FocusTimer(25)), false},
        {"scene", scene(false), true},
        {"picture absent: the scene", scene(true), true},
        {"refused", refused, false},
        {"searching", searching, true},
        {"message", withMessage(6), true},
        {"listening", listening, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAnimating(c.input, at(0.1)), c.animating) << c.name;
}

TEST(CompositorTime, ClockAndCountdownFollowTheMomentAfterTheLinkIsLost) {
    DeckState state = makeState(DeckMode::Focus, {"A"}, 0);
    state.focus = FocusTimer(25, at(600), 1500, taskId(0));
    DisplayInput online = connected(state);
    DisplayInput offline = online;
    offline.link.phase = LinkView::Phase::Offline;
    // The countdown keeps counting; only the corner differs.
    for (double t : {0.0, 61.0, 299.5}) {
        const Frame a = compose(online, at(t));
        const Frame b = compose(offline, at(t));
        int differing = 0;
        for (int row = 0; row < kRows; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                if (a.at(column, row) != b.at(column, row)) {
                    ++differing;
                    EXPECT_GE(column, kColumns - 4);
                    EXPECT_LT(row, 4);
                }
            }
        }
        EXPECT_GT(differing, 0);
    }
    EXPECT_NE(compose(offline, at(0)), compose(offline, at(61)));
}

// ---- Transitions ----

TEST(CompositorTransitions, ModesSlideLayersFadeAndTheFirstFrameIsNeverATransition) {
    const DisplayInput clock = clockInput();
    const DisplayInput tasks = connected(makeState(DeckMode::Tasks, {"Plan"}, 0));
    Compositor compositor;
    EXPECT_EQ(compositor.frame(tasks, at(0)), compose(tasks, at(0)));
    EXPECT_FALSE(compositor.inTransition(at(0)));
    EXPECT_EQ(compositor.frame(tasks, at(0.1)), compose(tasks, at(0.1)));

    // Tasks to clock: a slide, over within 0.3 s.
    const Frame from = compose(tasks, at(1));
    const Frame start = compositor.frame(clock, at(1));
    EXPECT_EQ(start, from);  // the change begins where the old frame stood
    const Frame middle = compositor.frame(clock, at(1.15));
    EXPECT_NE(middle, compose(clock, at(1.15)));
    EXPECT_NE(middle, compose(tasks, at(1.15)));
    EXPECT_TRUE(compositor.inTransition(at(1.15)));
    EXPECT_TRUE(compositor.isAnimating(clock, at(1.15)));
    // A slide moves dots without mixing colours: every dot of the middle frame is a dot of
    // one of the two frames.
    for (const RGB8& d : middle.dots) {
        bool known = d == RGB8{};
        for (const RGB8& e : from.dots)
            known = known || d == e;
        for (const RGB8& e : compose(clock, at(1.15)).dots)
            known = known || d == e;
        EXPECT_TRUE(known);
    }
    EXPECT_EQ(compositor.frame(clock, at(1.31)), compose(clock, at(1.31)));
    EXPECT_FALSE(compositor.isAnimating(clock, at(1.31)));

    // A message arriving fades in over the clock.
    DisplayInput message = clock;
    message.message = MessageView{"HI", 6, at(2)};
    compositor.frame(clock, at(2));
    const Frame fading = compositor.frame(message, at(2.1));
    EXPECT_NE(fading, compose(message, at(2.1)));
    EXPECT_EQ(compositor.frame(message, at(2.5)), compose(message, at(2.5)));
}

TEST(CompositorTransitions, AClockGoingBackwardsEndsTheTransition) {
    Compositor compositor;
    const DisplayInput clock = clockInput();
    const DisplayInput tasks = connected(makeState(DeckMode::Tasks, {"Plan"}, 0));
    compositor.frame(clock, at(10));
    compositor.frame(tasks, at(10.1));
    EXPECT_EQ(compositor.frame(tasks, at(5)), compose(tasks, at(5)));
}

TEST(CompositorTransitions, APictureIsSampledOnceButChangesShowAtOnce) {
    DeckState state = makeState(DeckMode::Wallpaper);
    WallpaperImage picture = testPicture(true);
    state.wallpaperID = picture.id;
    DisplayInput input = connected(state);
    input.picture = picture;
    Compositor compositor;
    EXPECT_EQ(compositor.frame(input, at(0)), compose(input, at(0)));
    input.picture->fill = false;
    EXPECT_EQ(compositor.frame(input, at(1)), compose(input, at(1)));
    input.picture->rgb[0] ^= 0xFF;
    EXPECT_EQ(compositor.frame(input, at(2)), compose(input, at(2)));
}

}  // namespace
}  // namespace velmora::compositor
