// The frame compositor: one frame of every mode, scene and layer. Each iteration draws the
// frame 1/30 s after the previous one, as the display does while something moves.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/compositor/compositor.h"
#include "kit/compositor/compositor_testing.h"

namespace velmora::compositor {
namespace {

using namespace fixtures;

DisplayInput withTasks(int count, std::string title, int current) {
    std::vector<std::string> titles(static_cast<std::size_t>(count), "Task with an ordinary title");
    if (current >= 0)
        titles[static_cast<std::size_t>(current)] = std::move(title);
    return connected(makeState(DeckMode::Tasks, titles, current, count / 3));
}

DisplayInput withFocus(FocusTimer timer) {
    DeckState s = makeState(DeckMode::Focus, {"Plan", "Write"}, 1);
    s.focus = timer;
    return connected(s);
}

DisplayInput withScene(Backdrop scene) {
    DeckState s = makeState(DeckMode::Wallpaper);
    s.look = Look{scene, false, false};
    return connected(s);
}

DisplayInput withPicture(bool fill) {
    DeckState s = makeState(DeckMode::Wallpaper);
    WallpaperImage p = testPicture(fill);
    // The largest picture conversion makes: 160 x 160.
    p.height = 160;
    p.rgb.resize(160 * 160 * 3, 90);
    s.wallpaperID = p.id;
    DisplayInput input = connected(s);
    input.picture = p;
    return input;
}

DisplayInput withRequest(RequestView::Kind kind, std::string text = {}) {
    DisplayInput input = connected(makeState(DeckMode::Clock));
    input.request = RequestView{kind, std::move(text), at(0)};
    return input;
}

void runCompose(benchmark::State& state, const DisplayInput& input) {
    double t = 0;
    for (auto _ : state) {
        Frame f = compose(input, at(t));
        benchmark::DoNotOptimize(f);
        t += 1.0 / 30;
        if (t > 2.5)
            t = 0;  // stays within the message's and the reply's time on screen
    }
}

void runCompositor(benchmark::State& state, const DisplayInput& input) {
    Compositor compositor;
    double t = 0;
    for (auto _ : state) {
        Frame f = compositor.frame(input, at(t));
        benchmark::DoNotOptimize(f);
        t += 1.0 / 30;
    }
}

void BM_ComposeClock(benchmark::State& state) {
    DisplayInput input = connected(makeState(DeckMode::Clock));
    input.use24Hour = state.range(0) != 0;
    runCompose(state, input);
}
BENCHMARK(BM_ComposeClock)->ArgName("24h")->Arg(1)->Arg(0);

void BM_ComposeClockBehindScene(benchmark::State& state) {
    DeckState s = makeState(DeckMode::Clock);
    s.look = Look{Backdrop::Fire, false, true};
    runCompose(state, connected(s));
}
BENCHMARK(BM_ComposeClockBehindScene);

void BM_ComposeTasksShortTitle(benchmark::State& state) {
    runCompose(state, withTasks(static_cast<int>(state.range(0)), "Email",
                                static_cast<int>(state.range(0)) / 2));
}
BENCHMARK(BM_ComposeTasksShortTitle)->ArgName("tasks")->Arg(5)->Arg(1000)->Arg(10000);

void BM_ComposeTasksLongTitle(benchmark::State& state) {
    const std::string title(static_cast<std::size_t>(state.range(0)), 'w');
    runCompose(state, withTasks(5, title, 2));
}
BENCHMARK(BM_ComposeTasksLongTitle)->ArgName("bytes")->Arg(60)->Arg(1 << 20);

void BM_ComposeTasksAccentedTitle(benchmark::State& state) {
    runCompose(state, withTasks(5, "Crème brûlée für Zoë und Łukasz, 日本", 2));
}
BENCHMARK(BM_ComposeTasksAccentedTitle);

void BM_ComposeTasksNoTask(benchmark::State& state) {
    runCompose(state, withTasks(5, "", -1));
}
BENCHMARK(BM_ComposeTasksNoTask);

void BM_ComposeFocus(benchmark::State& state) {
    const FocusTimer timers[] = {
        FocusTimer(25, at(445), 1500, taskId(1)),      // running
        FocusTimer(25, std::nullopt, 754, taskId(1)),  // paused
        FocusTimer(25),                                // idle
        FocusTimer(25, at(-30), 1500, taskId(1)),      // TIME UP
    };
    runCompose(state, withFocus(timers[state.range(0)]));
}
BENCHMARK(BM_ComposeFocus)->ArgName("running0_paused1_idle2_timeup3")->DenseRange(0, 3);

void BM_ComposePicture(benchmark::State& state) {
    runCompose(state, withPicture(state.range(0) != 0));
}
BENCHMARK(BM_ComposePicture)->ArgName("fill")->Arg(1)->Arg(0);

// The display draws through a Compositor, which samples a picture once.
void BM_CompositorPicture(benchmark::State& state) {
    runCompositor(state, withPicture(state.range(0) != 0));
}
BENCHMARK(BM_CompositorPicture)->ArgName("fill")->Arg(1)->Arg(0);

void BM_ComposeScene(benchmark::State& state) {
    runCompose(state, withScene(kAllBackdrops[static_cast<std::size_t>(state.range(0))]));
}
BENCHMARK(BM_ComposeScene)->ArgName("rain0_stars1_lava2_fire3_drive4")->DenseRange(0, 4);

void BM_ComposeMessage(benchmark::State& state) {
    DisplayInput input = connected(makeState(DeckMode::Clock));
    input.message = MessageView{"Stand up and stretch, it has been an hour", 6, at(0)};
    runCompose(state, input);
}
BENCHMARK(BM_ComposeMessage);

void BM_ComposeRequest(benchmark::State& state) {
    const auto kind = static_cast<RequestView::Kind>(state.range(0));
    runCompose(state, withRequest(kind, "It is sunny and twelve degrees outside"));
}
BENCHMARK(BM_ComposeRequest)->ArgName("listen0_think1_reply2_error3")->DenseRange(0, 3);

// A notice of the longest text a board takes (500 characters) scrolling beside an animated icon
// of the person's own, with a bar and the urgent mark, over a full queue.
void BM_ComposeNotice(benchmark::State& state) {
    std::vector<Notice> notices{
        makeNotice("up", std::string(500, 'n'), NoticePriority::Urgent, at(0), "beacon")};
    notices.front().progress = 40;
    for (std::size_t i = 1; i < Board::kMaxNotices; ++i)
        notices.push_back(
            makeNotice("q" + std::to_string(i), "Queued", NoticePriority::Low, std::nullopt));
    runCompose(state, withBoard(connected(makeState(DeckMode::Clock)), std::move(notices)));
}
BENCHMARK(BM_ComposeNotice);

// The clock's rotation with the most cards a board holds, on a card with a chart of 40 values.
void BM_ComposeCardChart(benchmark::State& state) {
    std::vector<Card> cards;
    for (std::size_t i = 0; i < Board::kMaxCards; ++i) {
        Card c = makeCard("c" + std::to_string(i), "Load " + std::to_string(i), "envelope");
        for (int v = 0; v < 40; ++v)
            c.chart.push_back(v * 7 % 13);
        cards.push_back(std::move(c));
    }
    const DisplayInput input = withBoard(connected(makeState(DeckMode::Clock)), {}, cards);
    const Date start = cardMoment(cards, 63);
    double t = 0;
    for (auto _ : state) {
        Frame f = compose(input, Date{start.seconds + t});
        benchmark::DoNotOptimize(f);
        t += 1.0 / 30;
        if (t > 5.9)
            t = 0;  // stays on the last card
    }
}
BENCHMARK(BM_ComposeCardChart);

void BM_ComposeLinkWaiting(benchmark::State& state) {
    DisplayInput input;
    input.link.phase = LinkView::Phase::Waiting;
    input.link.verificationCode = "004 217";
    runCompose(state, input);
}
BENCHMARK(BM_ComposeLinkWaiting);

// A Compositor switching modes every frame: always in a slide.
void BM_CompositorSliding(benchmark::State& state) {
    const DisplayInput a = connected(makeState(DeckMode::Clock));
    const DisplayInput b = withScene(Backdrop::Rain);
    Compositor compositor;
    double t = 0;
    int n = 0;
    for (auto _ : state) {
        Frame f = compositor.frame((n++ / 5) % 2 ? a : b, at(t));
        benchmark::DoNotOptimize(f);
        t += 1.0 / 30;
    }
}
BENCHMARK(BM_CompositorSliding);

void BM_EncodePng(benchmark::State& state) {
    const Frame frame = compose(withScene(Backdrop::Fire), at(0));
    for (auto _ : state) {
        std::string png = encodePng(frame);
        benchmark::DoNotOptimize(png);
    }
}
BENCHMARK(BM_EncodePng);

}  // namespace
}  // namespace velmora::compositor
