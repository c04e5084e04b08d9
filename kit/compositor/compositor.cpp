// The layers, highest first: a request of this display (listening, thinking, the reply), the
// board's showing notice, a message from the companion, the link (before the first snapshot, or
// refused), the mode of the snapshot (in clock mode with the board's cards in turn).
// docs/display.md ("The compositor") describes each frame, the timings and the bounds; the
// constants below are the ones it names.

#include "kit/compositor/compositor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "kit/compositor/dot_font.h"
#include "kit/compositor/frame_parts.h"
#include "kit/compositor/palette.h"
#include "kit/compositor/scenes.h"

namespace velmora::compositor {

namespace {

constexpr double kScrollDotsPerSecond = 20;
constexpr double kTitleHoldSeconds = 1.5;  // a long title rests at its start before scrolling
constexpr double kHeadlineSeconds = 3;     // "NO DISCOVERY" before its reason scrolls by
constexpr int kTitleGap = 12;              // dots between the end of a title and its repeat
constexpr double kMessageMaxSeconds = 600;
constexpr double kEarlyToleranceSeconds = 1;  // a layer stamped up to 1 s ahead shows at once
constexpr double kTransitionSeconds = 0.3;
constexpr int kDayStartHour = 7;     // the sun's hours: 07:00 to 18:59 local time
constexpr int kNightStartHour = 19;  // the moon's hours: 19:00 to 06:59
constexpr double kBehindClockLevel = 0.45;

// Moments that are not finite, or beyond the dates the kit reads (8.64e12 s), count as 1970:
// the clock and the animations never see NaN or numbers too large to count in.
double secondsOf(Date d) {
    return d.isRepresentable() ? d.seconds : 0.0;
}

// Seconds from `since` to `at`, or a very large number when either is not finite.
double elapsed(Date since, Date at) {
    const double e = at.seconds - since.seconds;
    return std::isnan(e) ? 1e300 : e;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

void scaleFrame(Frame& frame, double k) {
    for (RGB8& d : frame.dots)
        d = scaled(d, k);
}

// How long one pass of a text of `width` dots takes: from entering at the right edge until
// its last dot has left at the left.
double passSeconds(int width) {
    return (width + kColumns) / kScrollDotsPerSecond;
}

// Where a long title is `seconds` after it became current: at rest at its start for a moment,
// then scrolling left until its repeat, kTitleGap dots behind it, stands where it began.
int titleShift(int width, double seconds) {
    const double travel = (width + kTitleGap) / kScrollDotsPerSecond;
    const double cycle = kTitleHoldSeconds + travel;
    double s = std::isfinite(seconds) && seconds > 0 ? std::fmod(seconds, cycle) : 0;
    if (s < kTitleHoldSeconds)
        return 0;
    return static_cast<int>(std::floor((s - kTitleHoldSeconds) * kScrollDotsPerSecond));
}

// One turn of titleShift for a text `width` dots wide: the rest and the way round.
double scrollTurnSeconds(int width) {
    return kTitleHoldSeconds + (width + kTitleGap) / kScrollDotsPerSecond;
}

// Draws one pass of a scrolling text `seconds` into it: it enters from the right edge.
void drawScrolling(Frame& frame, const GlyphRun& run, FontSize size, int y, double seconds,
                   RGB8 colour) {
    const int shift = static_cast<int>(std::floor(std::max(seconds, 0.0) * kScrollDotsPerSecond));
    drawRun(frame, run, size, kColumns - shift, y, colour);
}

// ---- The request layer ----

// How long a reply or error stays: one pass of its text. Zero for a text with nothing to show.
double replySeconds(const GlyphRun& run) {
    return run.count == 0 ? 0 : passSeconds(runWidth(run, FontSize::Large));
}

void drawListening(Frame& frame, double t) {
    drawIcon(frame, Icon::Microphone, 3, 4, palette::kRequest);
    // Level bars: eight bars whose heights follow a hashed level that changes ten times a
    // second, eased between steps so they move rather than jump.
    const double steps = t * 10;
    const auto step = static_cast<std::int64_t>(std::floor(steps));
    const double k = steps - std::floor(steps);
    for (int bar = 0; bar < 8; ++bar) {
        auto level = [&](std::int64_t s) {
            const std::uint64_t h = sceneHash(0x4C495354, static_cast<std::uint64_t>(bar),
                                              static_cast<std::uint64_t>(s));
            return static_cast<double>(h >> 11) * 0x1.0p-53;
        };
        const double v = level(step) + (level(step + 1) - level(step)) * k;
        const double shaped = bar == 0 || bar == 7 ? v * 0.5 : v;
        const int height = 1 + static_cast<int>(shaped * 11);
        const int top = 8 - (height + 1) / 2;
        const int x = 13 + bar * 3;
        for (int row = top; row < top + height; ++row) {
            const RGB8 c = row == top || row == top + height - 1 ? palette::kRequest
                                                                 : scaled(palette::kRequest, 0.7);
            frame.set(x, row, c);
            frame.set(x + 1, row, c);
        }
    }
}

void drawThinking(Frame& frame, double t) {
    // Three dots rising in turn, a wave travelling from left to right.
    for (int i = 0; i < 3; ++i) {
        double phase = t * 1.2 - i * 0.18;
        phase -= std::floor(phase);
        const double lift = std::max(0.0, std::sin(phase * 2 * std::numbers::pi));
        const int y = 7 - static_cast<int>(std::lround(lift * 3));
        const int x = 13 + i * 6;
        const RGB8 c = scaled(palette::kRequest, 0.55 + 0.45 * lift);
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                frame.set(x + dx, y + dy, c);
    }
}

// ---- The message layer ----

// The seconds a message asks for, bounded: not a number, negative or zero ask for nothing
// beyond one pass; anything beyond kMessageMaxSeconds is held to it.
double boundedMessageSeconds(double seconds) {
    if (!(seconds > 0))
        return 0;
    return std::min(seconds, kMessageMaxSeconds);
}

// The whole time a message shows: whole passes, at least one, as many as its seconds need.
double messageSeconds(const GlyphRun& run, double seconds) {
    if (run.count == 0)
        return 0;
    const double pass = passSeconds(runWidth(run, FontSize::Large));
    const double passes = std::max(1.0, std::ceil(boundedMessageSeconds(seconds) / pass));
    return passes * pass;
}

// ---- The link layer ----

// A dim row of dots with a bright one sweeping to and fro: something is under way.
void drawScanner(Frame& frame, double t, int y, RGB8 colour) {
    for (int x = 8; x <= 31; x += 3)
        frame.set(x, y, scaled(colour, 0.25));
    double phase = t / 2.4;
    phase -= std::floor(phase);
    const double sweep = phase < 0.5 ? phase * 2 : 2 - phase * 2;  // 0 → 1 → 0
    const int x = 8 + static_cast<int>(std::lround(sweep * 23));
    frame.set(x, y, colour);
    frame.set(x - 1, y, scaled(colour, 0.4));
    frame.set(x + 1, y, scaled(colour, 0.4));
}

// Whether a picture record holds its pixels: a short or malformed record shows the scene
// instead of an empty panel.
bool canSample(const WallpaperImage& p) {
    if (p.width <= 0 || p.height <= 0)
        return false;
    const auto pixels = static_cast<std::uint64_t>(p.rgb.size() / 3);
    return static_cast<std::uint64_t>(p.width) <= pixels / static_cast<std::uint64_t>(p.height);
}

// ---- Local time ----

struct LocalTime {
    int hour = 0;
    int minute = 0;
    int minuteOfDay = 0;
    std::int64_t second = 0;  // whole seconds since 1970 in local time
    double fraction = 0;      // of the current second
    bool night = false;       // the moon's hours (the icon), whatever the night's schedule says
};

LocalTime localTime(Date at, std::int32_t utcOffset) {
    LocalTime lt;
    const double local = secondsOf(at) + utcOffset;
    const double whole = std::floor(local);
    lt.second = static_cast<std::int64_t>(whole);
    lt.fraction = local - whole;
    const std::int64_t ofDay = floorMod(lt.second, 86400);
    lt.hour = static_cast<int>(ofDay / 3600);
    lt.minute = static_cast<int>((ofDay / 60) % 60);
    lt.minuteOfDay = static_cast<int>(ofDay / 60);
    lt.night = lt.hour < kDayStartHour || lt.hour >= kNightStartHour;
    return lt;
}

// ---- The notice layer ----

constexpr int kIconTop = 4;       // an icon beside one line of text, centred on the panel
constexpr int kTextTop = 4;       // the large font's seven rows, as messages are drawn
constexpr int kIconRoomLeft = 9;  // the text's room begins after the icon and one dark column
constexpr int kChartIconTop = 0;  // a card with a chart: icon and text on top, the chart below
constexpr int kChartTextTop = 0;
constexpr int kChartTop = 8;          // rows 8 to 15
constexpr int kMaxChartBarWidth = 5;  // a bar of four dots and a gap: few values stay a chart
constexpr double kBlinkHz = 2;        // the urgent mark

bool linkLetsBoardShow(const DisplayInput& input) {
    // The board is the person's: shown with the deck it came with, never over the frames that
    // say this display is not (or no longer) let in.
    using Phase = LinkView::Phase;
    const Phase phase = input.link.phase;
    return input.state && phase != Phase::Waiting && phase != Phase::Refused &&
           phase != Phase::Busy && phase != Phase::Outdated;
}

// "#RRGGBB" in either case; absent for anything else.
std::optional<RGB8> parseColour(const std::optional<std::string>& text) {
    if (!text || text->size() != 7 || (*text)[0] != '#')
        return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = hex((*text)[static_cast<std::size_t>(i + 1)]);
        if (v[i] < 0)
            return std::nullopt;
    }
    return RGB8{static_cast<std::uint8_t>(v[0] * 16 + v[1]),
                static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                static_cast<std::uint8_t>(v[4] * 16 + v[5])};
}

// The milliseconds an icon has been showing, for its animation.
std::int64_t iconMillis(double seconds) {
    if (!(seconds > 0))
        return 0;
    return static_cast<std::int64_t>(std::min(seconds, 1e12) * 1000);
}

// A number for a name, for Shown::detail: another notice or card is a change, the same one
// updated in place (a new progress, a new text) is not.
int nameKey(std::string_view name) {
    std::uint32_t h = 2166136261u;
    for (const char c : name)
        h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return static_cast<int>(h & 0x3FFFFFFF);
}

int textRoom(bool withIcon) {
    return withIcon ? kColumns - kIconRoomLeft : kColumns;
}

const IconImage* iconOf(const DisplayInput& input, const std::string& name) {
    return name.empty() ? nullptr : findIcon(name, input.icons.get());
}

// The notice's whole time up; see noticeShowSeconds. A text with nothing to show and no icon
// or bar has none.
double noticeSeconds(const Notice& n, const GlyphRun& run) {
    const double seconds =
        std::clamp(n.seconds, board_limits::kMinNoticeSeconds, board_limits::kMaxNoticeSeconds);
    const int width = runWidth(run, FontSize::Large);
    if (width <= textRoom(!n.icon.empty()))
        return seconds;
    // Whole turns of a long title: the text rests at its start, then scrolls round until its
    // repeat stands where it began. A turn is the same with or without an icon.
    const double turn = scrollTurnSeconds(width);
    return std::max(1.0, std::ceil(seconds / turn)) * turn;
}

// The board's showing notice while it is up at `at`, whatever the rules and layers say.
const Notice* upNotice(const DisplayInput& input, Date at) {
    if (!input.board || !linkLetsBoardShow(input))
        return nullptr;
    const Notice* n = input.board->showing();
    if (!n || !n->shownAt)
        return nullptr;
    const GlyphRun run = foldText(n->text);
    if (run.count == 0 && n->icon.empty() && !n->progress)
        return nullptr;
    const double e = elapsed(*n->shownAt, at);
    if (e < -kEarlyToleranceSeconds)
        return nullptr;
    if (!n->hold && !(e < noticeSeconds(*n, run)))
        return nullptr;
    return n;
}

bool focusRuns(const DisplayInput& input, Date at) {
    return input.state && input.state->timer().phase(at) == FocusTimer::Phase::Running;
}

// Whether `n`, up, may be drawn: at night only an urgent one; while a focus countdown runs only a
// high or urgent one (the companion holds the others back already; a board sent before the
// countdown began must not break it either).
bool noticeMayShow(const DisplayInput& input, Date at, const Notice& n, bool nightHours) {
    if (nightHours && n.priority != NoticePriority::Urgent)
        return false;
    if (n.priority < NoticePriority::High && focusRuns(input, at))
        return false;
    return true;
}

// Draws `run` in the large font at row `y` with its left edge at `x`, only where it falls in the
// columns from `left` to the panel's right edge.
void drawRunFrom(Frame& frame, int left, const GlyphRun& run, int x, int y, RGB8 colour) {
    if (left <= 0) {
        drawRun(frame, run, FontSize::Large, x, y, colour);
        return;
    }
    Frame scratch;
    drawRun(scratch, run, FontSize::Large, x, y, colour);
    for (int row = y; row < y + kLargeHeight && row < kRows; ++row)
        for (int column = left; column < kColumns; ++column)
            if (const RGB8 d = scratch.at(column, row); d != RGB8{})
                frame.set(column, row, d);
}

// A text wider than its room, from column `left`, `seconds` after it came up: resting at its
// start, then scrolling round like a long title.
void drawScrollingRound(Frame& frame, int left, const GlyphRun& run, int width, int y,
                        double seconds, RGB8 colour) {
    const int shift = titleShift(width, seconds);
    drawRunFrom(frame, left, run, left - shift, y, colour);
    drawRunFrom(frame, left, run, left - shift + width + kTitleGap, y, colour);
}

// A bar on the bottom row: the share lit in `colour`, the rest a dim track, so that 0 % reads
// as an empty bar rather than as nothing.
void drawProgress(Frame& frame, int percent, RGB8 colour) {
    const int lit = std::clamp(percent, 0, 100) * kColumns / 100;
    for (int x = 0; x < kColumns; ++x)
        frame.set(x, kRows - 1, x < lit ? colour : scaled(palette::kDim, 0.7));
}

void drawNotice(Frame& frame, const DisplayInput& input, const Notice& n, Date at) {
    const double e = std::max(0.0, elapsed(*n.shownAt, at));
    const IconImage* icon = iconOf(input, n.icon);
    if (icon && !icon->frames.empty())
        drawIcon(frame, 0, kIconTop, *icon, iconMillis(e));
    const bool withIcon = icon && !icon->frames.empty();
    const int left = withIcon ? kIconRoomLeft : 0;
    const int room = textRoom(withIcon);
    const RGB8 colour = parseColour(n.color).value_or(palette::kText);
    const GlyphRun run = foldText(n.text);
    const int width = runWidth(run, FontSize::Large);
    if (width <= room) {
        drawRun(frame, run, FontSize::Large, left + (room - width) / 2, kTextTop, colour);
    } else {
        drawScrollingRound(frame, left, run, width, kTextTop, e, colour);
    }
    if (n.progress)
        drawProgress(frame, *n.progress, parseColour(n.color).value_or(palette::kAccent));
    // The priority's mark on the top row: high a steady line, urgent a line blinking twice a
    // second from the moment it came up.
    if (n.priority == NoticePriority::High) {
        for (int x = 0; x < kColumns; ++x)
            frame.set(x, 0, scaled(palette::kAlert, 0.7));
    } else if (n.priority == NoticePriority::Urgent) {
        if (std::fmod(e * kBlinkHz, 1.0) < 0.5) {
            for (int x = 0; x < kColumns; ++x)
                frame.set(x, 0, palette::kError);
        }
    }
}

bool noticeAnimates(const DisplayInput& input, const Notice& n, Date at) {
    if (n.priority == NoticePriority::Urgent)
        return true;  // its mark blinks
    const IconImage* icon = iconOf(input, n.icon);
    if (icon && icon->frames.size() > 1)
        return true;
    const GlyphRun run = foldText(n.text);
    if (runWidth(run, FontSize::Large) > textRoom(icon && !icon->frames.empty()))
        return true;
    // Its end within the next second.
    return !n.hold && elapsed(*n.shownAt, at) + 1 >= noticeSeconds(n, run);
}

// ---- Cards ----

int cardSeconds(const Card& card) {
    return std::clamp(card.seconds, board_limits::kMinCardSeconds, board_limits::kMaxCardSeconds);
}

// Bars for the chart's values in rows kChartTop to the bottom, scaled to the values' range (the
// lowest one dot high, the highest the whole height; all alike: half the height), centred.
void drawChart(Frame& frame, const std::vector<double>& chart, RGB8 colour) {
    const int n = static_cast<int>(std::min(chart.size(), board_limits::kMaxChartValues));
    if (n == 0)
        return;
    double lo = 0;
    double hi = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        const double v = chart[static_cast<std::size_t>(i)];
        if (!std::isfinite(v))
            continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    if (!any)
        return;
    constexpr int height = kRows - kChartTop;
    const int step = std::clamp(kColumns / n, 1, kMaxChartBarWidth);
    const int barWidth = step >= 3 ? step - 1 : step;
    const int left = (kColumns - step * n + (step - barWidth)) / 2;
    for (int i = 0; i < n; ++i) {
        const double v = chart[static_cast<std::size_t>(i)];
        if (!std::isfinite(v))
            continue;
        const int h = hi > lo
                          ? 1 + static_cast<int>(std::lround((v - lo) / (hi - lo) * (height - 1)))
                          : height / 2;
        for (int dx = 0; dx < barWidth; ++dx) {
            const int x = left + i * step + dx;
            for (int k = 0; k < h; ++k)
                frame.set(x, kRows - 1 - k, k == h - 1 ? colour : scaled(colour, 0.55));
        }
    }
}

// Whether a message or a request wakes the night: from its start until the wake time has passed
// after it ended. A text with nothing to show wakes nothing.
bool woken(const DisplayInput& input, Date at) {
    const std::optional<int>& wake = input.light.night.wakeSeconds;
    if (!wake)
        return false;
    const double after = std::clamp(*wake, 0, kMaxWakeSeconds);
    if (input.request) {
        const RequestView& r = *input.request;
        if (r.kind == RequestView::Kind::Listening || r.kind == RequestView::Kind::Thinking)
            return true;
        const double shows = replySeconds(foldText(r.text));
        const double e = elapsed(r.since, at);
        if (shows > 0 && e >= -kEarlyToleranceSeconds && e < shows + after)
            return true;
    }
    if (input.message) {
        const MessageView& m = *input.message;
        const double shows = messageSeconds(foldText(m.text), m.seconds);
        const double e = elapsed(m.arrivedAt, at);
        if (shows > 0 && e >= -kEarlyToleranceSeconds && e < shows + after)
            return true;
    }
    // Of the notices only an urgent one shows at night, and it wakes it as a message does.
    if (input.board && linkLetsBoardShow(input)) {
        const Notice* n = input.board->showing();
        if (n && n->shownAt && n->priority == NoticePriority::Urgent) {
            const GlyphRun run = foldText(n->text);
            const double e = elapsed(*n->shownAt, at);
            if ((run.count > 0 || !n->icon.empty() || n->progress) &&
                e >= -kEarlyToleranceSeconds && (n->hold || e < noticeSeconds(*n, run) + after))
                return true;
        }
    }
    return false;
}

}  // namespace

// ---- Deciding what shows ----

Shown decide(const DisplayInput& input, Date at) {
    Shown shown;
    const LocalTime lt = localTime(at, input.utcOffsetSeconds);
    const bool nightHours = input.dimAtNight && inNight(input.light.night, lt.minuteOfDay);
    shown.night = nightHours && !woken(input, at);
    // The night's clock only: no message unless it wakes the night, and the plain clock in place
    // of the mode. The person's own request still shows, and the link's frames do.
    const bool clockOnly = shown.night && input.light.night.clockOnly;
    if (input.request) {
        const RequestView& r = *input.request;
        switch (r.kind) {
            case RequestView::Kind::Listening:
            case RequestView::Kind::Thinking:
                shown.layer = Layer::Request;
                shown.detail = static_cast<int>(r.kind);
                return shown;
            case RequestView::Kind::Reply:
            case RequestView::Kind::Error: {
                const double e = elapsed(r.since, at);
                if (e >= -kEarlyToleranceSeconds && e < replySeconds(foldText(r.text))) {
                    shown.layer = Layer::Request;
                    shown.detail = static_cast<int>(r.kind);
                    return shown;
                }
                break;
            }
        }
    }
    if (const Notice* n = upNotice(input, at); n && noticeMayShow(input, at, *n, nightHours)) {
        shown.layer = Layer::Notice;
        shown.detail = nameKey(n->name);
        return shown;
    }
    if (input.message && !clockOnly) {
        const MessageView& m = *input.message;
        const double e = elapsed(m.arrivedAt, at);
        if (e >= -kEarlyToleranceSeconds && e < messageSeconds(foldText(m.text), m.seconds)) {
            shown.layer = Layer::Message;
            // A new message is a change even if one was showing.
            const double millis = secondsOf(m.arrivedAt) * 1000;
            shown.detail =
                std::fabs(millis) < 9e15
                    ? static_cast<int>(
                          static_cast<std::uint64_t>(static_cast<std::int64_t>(millis)) & 0xFFFFF)
                    : 0;
            return shown;
        }
    }
    using Phase = LinkView::Phase;
    const Phase phase = input.link.phase;
    if (phase == Phase::Waiting || phase == Phase::Refused || phase == Phase::Busy ||
        phase == Phase::Outdated || !input.state) {
        shown.layer = Layer::Link;
        shown.detail = static_cast<int>(phase);
        return shown;
    }
    shown.layer = Layer::Mode;
    shown.offline = phase == Phase::Offline || phase == Phase::Searching;
    const DeckState& state = *input.state;
    if (clockOnly) {
        shown.mode = ModeFrame::Clock;
        shown.clockOnly = true;
        shown.detail = static_cast<int>(shown.mode);
        return shown;
    }
    switch (state.mode) {
        case DeckMode::Clock:
            shown.mode = ModeFrame::Clock;
            if (input.board) {
                if (const auto turn = cardTurn(input.board->cards(), at)) {
                    shown.mode = ModeFrame::Card;
                    shown.card = turn;
                    shown.detail = static_cast<int>(ModeFrame::Card) + 1 +
                                   nameKey(input.board->cards()[turn->index].name);
                    return shown;
                }
            }
            break;
        case DeckMode::Tasks:
            shown.mode = ModeFrame::Tasks;
            break;
        case DeckMode::Focus:
            shown.mode = ModeFrame::Focus;
            break;
        case DeckMode::Wallpaper: {
            const Look look = state.currentLook();
            const bool picture = look.showPicture && input.picture && state.wallpaperID &&
                                 *state.wallpaperID == input.picture->id &&
                                 canSample(*input.picture);
            shown.mode = picture ? ModeFrame::Picture : ModeFrame::Scene;
            break;
        }
    }
    shown.detail = static_cast<int>(shown.mode);
    return shown;
}

double noticeShowSeconds(const Notice& notice) {
    return noticeSeconds(notice, foldText(notice.text));
}

const Notice* shownNotice(const DisplayInput& input, Date at) {
    if (decide(input, at).layer != Layer::Notice)
        return nullptr;
    return input.board->showing();
}

std::optional<CardTurn> cardTurn(const std::vector<Card>& cards, Date at) {
    if (cards.empty())
        return std::nullopt;
    double period = kClockTurnSeconds;
    for (const Card& card : cards)
        period += cardSeconds(card);
    const double t = secondsOf(at);
    const double cycle = std::floor(t / period) * period;
    double start = cycle + kClockTurnSeconds;
    if (t < start)
        return std::nullopt;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const double end = start + cardSeconds(cards[i]);
        if (t < end)
            return CardTurn{i, Date{start}, Date{end}};
        start = end;
    }
    return std::nullopt;  // rounding at the cycle's very end: the next cycle's clock
}

std::int64_t shownKey(const Shown& s) {
    return (static_cast<std::int64_t>(s.layer) << 40) | (static_cast<std::int64_t>(s.detail) << 8) |
           (s.offline ? 2 : 0) | (s.night ? 1 : 0);
}

namespace {

// ---- The modes ----

// Lays `front` over `back` with a one-dot dark rim around everything lit in front, so that
// text stays readable over a moving scene.
void overlayWithRim(Frame& back, const Frame& front) {
    Frame out = back;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            if (front.at(column, row) == RGB8{})
                continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    out.set(column + dx, row + dy, RGB8{});
        }
    }
    for (std::size_t i = 0; i < out.dots.size(); ++i) {
        if (front.dots[i] != RGB8{})
            out.dots[i] = front.dots[i];
    }
    back = out;
}

void drawClockFace(Frame& frame, const DisplayInput& input, const LocalTime& lt);

void drawClock(Frame& frame, const DisplayInput& input, Date at, const LocalTime& lt, bool plain) {
    const Look look = input.state ? input.state->currentLook() : Look{};
    if (plain || !look.behindClock) {
        drawClockFace(frame, input, lt);
        return;
    }
    drawScene(frame, look.scene, at);
    scaleFrame(frame, kBehindClockLevel);
    Frame face;
    drawClockFace(face, input, lt);
    overlayWithRim(frame, face);
}

void drawClockFace(Frame& frame, const DisplayInput& input, const LocalTime& lt) {
    int hour = lt.hour;
    if (!input.use24Hour) {
        hour %= 12;
        if (hour == 0)
            hour = 12;
    }
    char hh[4];
    char mm[4];
    std::snprintf(hh, sizeof hh, input.use24Hour ? "%02d" : "%d", hour);
    std::snprintf(mm, sizeof mm, "%02d", lt.minute);
    // The colon shows in even seconds: the frame changes once a second at most.
    const bool colon = floorMod(lt.second, 2) == 0;
    const int hoursWidth = textWidth(hh, FontSize::Large);
    const int timeWidth = hoursWidth + 1 + 1 + 1 + textWidth(mm, FontSize::Large);
    const Icon icon = lt.night ? Icon::Moon : Icon::Sun;
    const RGB8 iconColour = lt.night ? palette::kMoon : palette::kSun;
    const int iconWidth = iconSize(icon).width;
    const int width = iconWidth + 3 + timeWidth;
    const int left = (kColumns - width) / 2;
    const int y = input.use24Hour ? 4 : 3;
    drawIcon(frame, icon, left, y, iconColour);
    const int timeLeft = left + iconWidth + 3;
    drawText(frame, hh, FontSize::Large, timeLeft, y, palette::kText);
    if (colon)
        drawText(frame, ":", FontSize::Large, timeLeft + hoursWidth + 1, y, palette::kText);
    drawText(frame, mm, FontSize::Large, timeLeft + hoursWidth + 3, y, palette::kText);
    if (!input.use24Hour) {
        const char* half = lt.hour < 12 ? "AM" : "PM";
        drawText(frame, half, FontSize::Small,
                 left + (iconWidth - textWidth(half, FontSize::Small)) / 2, 11, palette::kDim);
    }
}

struct TaskCounts {
    std::int64_t done = 0;
    std::int64_t total = 0;
};

TaskCounts countTasks(const std::vector<DeckTask>& tasks) {
    TaskCounts c;
    c.total = static_cast<std::int64_t>(tasks.size());
    for (const DeckTask& t : tasks)
        c.done += t.done ? 1 : 0;
    return c;
}

// "ALLOW ME ON <host>" on the top line of the waiting frame: still when it fits, otherwise
// resting at its start and then scrolling round, as a long title does.
GlyphRun hostLine(const LinkView& link) {
    return foldText("ALLOW ME ON " + link.codeHost);
}

bool hostLineScrolls(const LinkView& link) {
    return !link.codeHost.empty() && runWidth(hostLine(link), FontSize::Small) > kColumns;
}

void drawHostLine(Frame& frame, const LinkView& link, Date at) {
    const GlyphRun line = hostLine(link);
    const int width = runWidth(line, FontSize::Small);
    constexpr int y = 1;
    if (width <= kColumns) {
        drawRun(frame, line, FontSize::Small, (kColumns - width) / 2, y, palette::kAccent);
        return;
    }
    const int shift = titleShift(width, elapsed(link.since, at));
    drawRun(frame, line, FontSize::Small, -shift, y, palette::kAccent);
    drawRun(frame, line, FontSize::Small, -shift + width + kTitleGap, y, palette::kAccent);
}

// "NO" / "DISCOVERY" (too wide for one line) for kHeadlineSeconds, then the reason scrolled
// once in the large font, and again.
void drawNoDiscovery(Frame& frame, const LinkView& link, Date at) {
    const GlyphRun reason = foldText(link.discoveryProblem);
    const double cycle = kHeadlineSeconds + passSeconds(runWidth(reason, FontSize::Large));
    const double t = std::fmod(std::max(0.0, elapsed(link.discoveryProblemSince, at)), cycle);
    if (t < kHeadlineSeconds) {
        drawTextCentred(frame, "NO", FontSize::Small, 3, palette::kError);
        drawTextCentred(frame, "DISCOVERY", FontSize::Small, 9, palette::kError);
        return;
    }
    drawScrolling(frame, reason, FontSize::Large, 4, t - kHeadlineSeconds, palette::kText);
}

void drawTasks(Frame& frame, const DeckState& state, Date at) {
    const auto& tasks = state.tasks();
    const DeckTask* current = state.currentID ? state.task(*state.currentID) : nullptr;
    const TaskCounts counts = countTasks(tasks);
    if (!current) {
        if (counts.total > 0 && counts.done == counts.total) {
            drawTextCentred(frame, "ALL", FontSize::Large, 0, palette::kAccent);
            drawTextCentred(frame, "DONE", FontSize::Large, 9, palette::kAccent);
        } else {
            drawTextCentred(frame, "NO TASK", FontSize::Large, 4, palette::kDim);
        }
        return;
    }
    const GlyphRun title = foldText(current->title);
    const int width = runWidth(title, FontSize::Large);
    const RGB8 colour = current->done ? palette::kDim : palette::kText;
    constexpr int y = 2;
    if (width <= kColumns) {
        drawRun(frame, title, FontSize::Large, (kColumns - width) / 2, y, colour);
    } else {
        const int shift = titleShift(width, elapsed(state.currentUpdatedAt, at));
        drawRun(frame, title, FontSize::Large, -shift, y, colour);
        drawRun(frame, title, FontSize::Large, -shift + width + kTitleGap, y, colour);
    }
    // The place line: "2/5" at the left, a check and the number done at the right.
    const auto place = static_cast<std::int64_t>(current - tasks.data()) + 1;
    char placeText[48];
    std::snprintf(placeText, sizeof placeText, "%lld/%lld", static_cast<long long>(place),
                  static_cast<long long>(counts.total));
    char doneText[24];
    std::snprintf(doneText, sizeof doneText, "%lld", static_cast<long long>(counts.done));
    constexpr int lineY = 11;
    const int placeWidth = drawText(frame, placeText, FontSize::Small, 1, lineY, palette::kAccent);
    const int doneWidth = textWidth(doneText, FontSize::Small);
    const int checkWidth = iconSize(Icon::Check).width;
    const int doneLeft = kColumns - 1 - doneWidth;
    const int checkLeft = doneLeft - 1 - checkWidth;
    if (checkLeft > 1 + placeWidth + 2) {
        drawIcon(frame, Icon::Check, checkLeft, lineY, palette::kAccent);
        drawText(frame, doneText, FontSize::Small, doneLeft, lineY, palette::kDim);
    }
}

// A card in the clock's rotation, `e` seconds into its turn: its icon, its text (a wide one
// resting at its start, then scrolling round like a long title), its chart or its progress.
void drawCard(Frame& frame, const DisplayInput& input, const Card& card, double e) {
    const IconImage* icon = iconOf(input, card.icon);
    const bool withIcon = icon && !icon->frames.empty();
    const bool chart = !card.chart.empty();
    const int textTop = chart ? kChartTextTop : kTextTop;
    if (withIcon)
        drawIcon(frame, 0, chart ? kChartIconTop : kIconTop, *icon, iconMillis(e));
    const int left = withIcon ? kIconRoomLeft : 0;
    const int room = textRoom(withIcon);
    const std::optional<RGB8> own = parseColour(card.color);
    const RGB8 colour = own.value_or(palette::kText);
    const GlyphRun run = foldText(card.text);
    const int width = runWidth(run, FontSize::Large);
    if (width <= room) {
        drawRun(frame, run, FontSize::Large, left + (room - width) / 2, textTop, colour);
    } else {
        drawScrollingRound(frame, left, run, width, textTop, e, colour);
    }
    if (chart) {
        drawChart(frame, card.chart, own.value_or(palette::kAccent));
    } else if (card.progress) {
        drawProgress(frame, *card.progress, own.value_or(palette::kAccent));
    }
}

bool cardAnimates(const DisplayInput& input, const Card& card) {
    const IconImage* icon = iconOf(input, card.icon);
    if (icon && icon->frames.size() > 1)
        return true;
    return runWidth(foldText(card.text), FontSize::Large) > textRoom(icon && !icon->frames.empty());
}

// Whether the rotation moves on to the clock or another card before `at` + 1 s.
bool rotationDue(const DisplayInput& input, Date at) {
    if (!input.board || input.board->cards().empty())
        return false;
    const auto now = cardTurn(input.board->cards(), at);
    const auto soon = cardTurn(input.board->cards(), Date{secondsOf(at) + 1});
    return now.has_value() != soon.has_value() || (now && now->since != soon->since);
}

// Whether a finished run still calls for attention: its task is still the current one and not
// done (or it was started for no task at all).
bool timeUpShows(const FocusTimer& timer, const DeckState& state) {
    if (!timer.taskID)
        return true;
    if (!state.currentID || *state.currentID != *timer.taskID)
        return false;
    const DeckTask* task = state.task(*timer.taskID);
    return task && !task->done;
}

void drawBar(Frame& frame, double fraction, RGB8 colour) {
    const double lit = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0) * kColumns;
    for (int x = 0; x < kColumns; ++x) {
        const double part = std::clamp(lit - x, 0.0, 1.0);
        frame.set(x, kRows - 1,
                  part > 0 ? scaled(colour, 0.25 + 0.75 * part) : scaled(palette::kDim, 0.45));
    }
}

void drawFocus(Frame& frame, const DeckState& state, Date at, const LocalTime& lt) {
    const FocusTimer timer = state.timer();
    const FocusTimer::Phase phase = timer.phase(at);
    constexpr int y = 4;
    if (phase == FocusTimer::Phase::Finished && timeUpShows(timer, state)) {
        // Blinks twice a second.
        if (lt.fraction < 0.5)
            drawTextCentred(frame, "TIME UP", FontSize::Large, y, palette::kAlert);
        return;
    }
    const double duration = timer.duration();
    double left = phase == FocusTimer::Phase::Finished ? duration : timer.remainingAt(at);
    if (phase == FocusTimer::Phase::Idle)
        left = duration;
    const std::string text = FocusTimer::clockText(left);
    const double fraction = duration > 0 ? left / duration : 0;
    switch (phase) {
        case FocusTimer::Phase::Running:
            drawTextCentred(frame, text, FontSize::Large, y, palette::kFocus);
            drawBar(frame, fraction, palette::kFocus);
            break;
        case FocusTimer::Phase::Paused: {
            const int pauseWidth = iconSize(Icon::Pause).width;
            const int width = pauseWidth + 3 + textWidth(text, FontSize::Large);
            const int left0 = (kColumns - width) / 2;
            // The pause mark stays; the time blinks slowly between bright and dim.
            const bool bright = floorMod(lt.second, 2) == 0;
            drawIcon(frame, Icon::Pause, left0, y, palette::kFocus);
            drawText(frame, text, FontSize::Large, left0 + pauseWidth + 3, y,
                     bright ? palette::kFocus : palette::kDim);
            drawBar(frame, fraction, scaled(palette::kFocus, 0.6));
            break;
        }
        case FocusTimer::Phase::Idle:
        case FocusTimer::Phase::Finished:
            drawTextCentred(frame, text, FontSize::Large, y, palette::kDim);
            drawBar(frame, 1.0, palette::kDim);
            break;
    }
}

void drawPicture(Frame& frame, const std::vector<std::optional<RGB8>>& dots) {
    if (dots.size() != static_cast<std::size_t>(kDots))
        return;
    for (std::size_t i = 0; i < dots.size(); ++i)
        frame.dots[i] = dots[i].value_or(RGB8{});
}

}  // namespace

Frame composeShown(const DisplayInput& input, Date at, const Shown& shown,
                   const std::vector<std::optional<RGB8>>* sampledPicture) {
    Frame frame;
    const LocalTime lt = localTime(at, input.utcOffsetSeconds);
    const double t = secondsOf(at);
    switch (shown.layer) {
        case Layer::Request: {
            const RequestView& r = *input.request;
            switch (r.kind) {
                case RequestView::Kind::Listening:
                    drawListening(frame, t);
                    break;
                case RequestView::Kind::Thinking:
                    drawThinking(frame, t);
                    break;
                case RequestView::Kind::Reply:
                case RequestView::Kind::Error:
                    drawScrolling(
                        frame, foldText(r.text), FontSize::Large, 4, elapsed(r.since, at),
                        r.kind == RequestView::Kind::Error ? palette::kError : palette::kRequest);
                    break;
            }
            break;
        }
        case Layer::Notice:
            drawNotice(frame, input, *input.board->showing(), at);
            break;
        case Layer::Message: {
            const MessageView& m = *input.message;
            const GlyphRun run = foldText(m.text);
            const double pass = passSeconds(runWidth(run, FontSize::Large));
            const double e = std::max(0.0, elapsed(m.arrivedAt, at));
            drawScrolling(frame, run, FontSize::Large, 4, std::fmod(e, pass), palette::kText);
            break;
        }
        case Layer::Link:
            switch (input.link.phase) {
                case LinkView::Phase::Searching:
                    if (!input.link.discoveryProblem.empty()) {
                        drawNoDiscovery(frame, input.link, at);
                        break;
                    }
                    drawTextCentred(frame, "SEARCHING", FontSize::Small, 3, palette::kAccent);
                    drawScanner(frame, t, 11, palette::kAccent);
                    break;
                case LinkView::Phase::Connected:
                    drawTextCentred(frame, "SYNCING", FontSize::Small, 3, palette::kAccent);
                    drawScanner(frame, t, 11, palette::kAccent);
                    break;
                case LinkView::Phase::Offline:
                    drawTextCentred(frame, "OFFLINE", FontSize::Small, 3, palette::kError);
                    drawScanner(frame, t, 11, palette::kError);
                    break;
                case LinkView::Phase::Waiting:
                    if (const std::string& code = input.link.verificationCode; !code.empty()) {
                        if (input.link.codeHost.empty()) {
                            drawTextCentred(frame, "ALLOW ME", FontSize::Small, 1,
                                            palette::kAccent);
                        } else {
                            // Which companion shows the same code: a stranger posing as one
                            // shows up under another name or address.
                            drawHostLine(frame, input.link, at);
                        }
                        // Eight digits do not fit the panel in the large font.
                        const bool large = runWidth(foldText(code), FontSize::Large) <= kColumns;
                        drawTextCentred(frame, code, large ? FontSize::Large : FontSize::Small,
                                        large ? 8 : 9, palette::kText);
                    } else {
                        drawTextCentred(frame, "ALLOW ME", FontSize::Small, 3, palette::kAccent);
                        drawTextCentred(frame, "ON YOUR PC", FontSize::Small, 9, palette::kAccent);
                    }
                    break;
                case LinkView::Phase::Busy:
                    drawTextCentred(frame, "TOO MANY", FontSize::Small, 3, palette::kAccent);
                    drawTextCentred(frame, "REQUESTS", FontSize::Small, 9, palette::kAccent);
                    break;
                case LinkView::Phase::Outdated:
                    drawTextCentred(frame, "UPDATE", FontSize::Small, 3, palette::kError);
                    drawTextCentred(frame, "DISPLAY", FontSize::Small, 9, palette::kError);
                    break;
                case LinkView::Phase::Refused: {
                    drawIcon(frame, Icon::Cross, 3, 4, palette::kError);
                    drawText(frame, "REFUSED", FontSize::Small, 12, 5, palette::kError);
                    break;
                }
            }
            break;
        case Layer::Mode: {
            const DeckState& state = *input.state;
            switch (shown.mode) {
                case ModeFrame::Clock:
                    drawClock(frame, input, at, lt, shown.clockOnly);
                    break;
                case ModeFrame::Tasks:
                    drawTasks(frame, state, at);
                    break;
                case ModeFrame::Focus:
                    drawFocus(frame, state, at, lt);
                    break;
                case ModeFrame::Picture:
                    if (sampledPicture) {
                        drawPicture(frame, *sampledPicture);
                    } else {
                        drawPicture(frame, input.picture->sample(kColumns, kRows));
                    }
                    break;
                case ModeFrame::Scene:
                    drawScene(frame, state.currentLook().scene, at);
                    break;
                case ModeFrame::Card:
                    drawCard(frame, input, input.board->cards()[shown.card->index],
                             elapsed(shown.card->since, at));
                    break;
            }
            if (shown.offline) {
                // A small cross in the top right corner, on a dark margin so it reads on
                // anything.
                for (int row = 0; row < 4; ++row)
                    for (int column = kColumns - 4; column < kColumns; ++column)
                        frame.set(column, row, RGB8{});
                drawIcon(frame, Icon::Offline, kColumns - 3, 0, palette::kError);
            }
            break;
        }
    }
    if (shown.night)
        return applyLight(frame, input.light.night.brightnessPercent, input.light.night.warm);
    return applyLight(frame, input.light.brightnessPercent, false);
}

Frame compose(const DisplayInput& input, Date at) {
    return composeShown(input, at, decide(input, at), nullptr);
}

bool isAnimating(const DisplayInput& input, Date at) {
    const Shown s = decide(input, at);
    switch (s.layer) {
        case Layer::Request:
        case Layer::Message:
            return true;
        case Layer::Notice:
            return noticeAnimates(input, *input.board->showing(), at);
        case Layer::Link:
            if (s.detail == static_cast<int>(LinkView::Phase::Waiting))
                return !input.link.verificationCode.empty() && hostLineScrolls(input.link);
            return s.detail != static_cast<int>(LinkView::Phase::Refused) &&
                   s.detail != static_cast<int>(LinkView::Phase::Busy) &&
                   s.detail != static_cast<int>(LinkView::Phase::Outdated);
        case Layer::Mode:
            break;
    }
    const DeckState& state = *input.state;
    switch (s.mode) {
        case ModeFrame::Clock:
            return !s.clockOnly && (state.currentLook().behindClock || rotationDue(input, at));
        case ModeFrame::Card:
            return cardAnimates(input, input.board->cards()[s.card->index]) ||
                   rotationDue(input, at);
        case ModeFrame::Tasks: {
            const DeckTask* current = state.currentID ? state.task(*state.currentID) : nullptr;
            return current && runWidth(foldText(current->title), FontSize::Large) > kColumns;
        }
        case ModeFrame::Focus: {
            const FocusTimer timer = state.timer();
            switch (timer.phase(at)) {
                case FocusTimer::Phase::Running:
                    return true;
                case FocusTimer::Phase::Finished:
                    return timeUpShows(timer, state);
                case FocusTimer::Phase::Idle:
                case FocusTimer::Phase::Paused:
                    return false;
            }
            return false;
        }
        case ModeFrame::Picture:
            return false;
        case ModeFrame::Scene:
            return true;
    }
    return false;
}

// ---- Transitions ----

namespace {

double eased(double p) {
    return p * p * (3 - 2 * p);
}

Frame slide(const Frame& from, const Frame& to, double p) {
    Frame out;
    const int shift = static_cast<int>(std::lround(eased(p) * kColumns));
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const int source = column + shift;
            out.set(column, row,
                    source < kColumns ? from.at(source, row) : to.at(source - kColumns, row));
        }
    }
    return out;
}

Frame fade(const Frame& from, const Frame& to, double p) {
    Frame out;
    const double k = eased(p);
    for (std::size_t i = 0; i < out.dots.size(); ++i) {
        out.dots[i] = lerp(from.dots[i], to.dots[i], k);
    }
    return out;
}

}  // namespace

Frame Compositor::frame(const DisplayInput& input, Date at) {
    const Shown shown = decide(input, at);
    const std::vector<std::optional<RGB8>>* sampled = nullptr;
    if (shown.layer == Layer::Mode && shown.mode == ModeFrame::Picture) {
        // The picture's dots change only with the picture: sample once per picture.
        if (!m_picture || !(*m_picture == *input.picture)) {
            m_picture = *input.picture;
            m_pictureDots = m_picture->sample(kColumns, kRows);
        }
        sampled = &m_pictureDots;
    }
    const Frame now = composeShown(input, at, shown, sampled);
    const std::int64_t key = shownKey(shown);
    if (!m_shownKey) {
        m_shownKey = key;
        m_last = now;
        return now;
    }
    if (key != *m_shownKey) {
        // Two modes of the snapshot slide; everything else (a layer coming or going, night
        // falling) fades.
        const bool modes = (*m_shownKey >> 40) == static_cast<std::int64_t>(Layer::Mode) &&
                           shown.layer == Layer::Mode &&
                           ((*m_shownKey >> 8) & 0xFFFFFFFF) != shown.detail;
        m_slide = modes;
        m_from = m_last;
        m_changedAt = at;
        m_shownKey = key;
    }
    const double p = elapsed(m_changedAt, at) / kTransitionSeconds;
    Frame out = now;
    if (p >= 0 && p < 1)
        out = m_slide ? slide(m_from, now, p) : fade(m_from, now, p);
    m_last = out;
    return out;
}

bool Compositor::inTransition(Date at) const {
    const double p = elapsed(m_changedAt, at) / kTransitionSeconds;
    return m_shownKey && p >= 0 && p < 1;
}

bool Compositor::isAnimating(const DisplayInput& input, Date at) const {
    return inTransition(at) || compositor::isAnimating(input, at);
}

}  // namespace velmora::compositor
