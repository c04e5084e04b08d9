#pragma once
// The display's frame compositor: given everything a display knows and a moment, one frame of
// 40 x 16 lit dots. No clock of its own and no Qt: the same input and the same moment give the
// same frame. Scenes draw their randomness from generators seeded by the scene and advanced by
// time, so a frame at a given moment can always be drawn again.
// Thread: any; a Compositor is used from one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kit/compositor/icons.h"
#include "kit/compositor/night_light.h"
#include "kit/model/board.h"
#include "kit/model/date.h"
#include "kit/model/deck.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora::compositor {

inline constexpr int kColumns = 40;
inline constexpr int kRows = 16;
inline constexpr int kDots = kColumns * kRows;

// One frame: a colour per dot, row-major from the top left. Black is an unlit dot; the window
// draws unlit dots itself.
struct Frame {
    std::array<RGB8, kDots> dots{};

    bool operator==(const Frame&) const = default;

    RGB8 at(int column, int row) const {
        return dots[static_cast<std::size_t>(row * kColumns + column)];
    }
    // Dots outside the panel are ignored, so drawing may run over the edges.
    void set(int column, int row, RGB8 colour) {
        if (column >= 0 && column < kColumns && row >= 0 && row < kRows)
            dots[static_cast<std::size_t>(row * kColumns + column)] = colour;
    }
    // The 1,920 bytes R, G, B of each dot in order (the form of --frame-stream).
    std::span<const std::uint8_t, kDots * 3> bytes() const {
        return std::span<const std::uint8_t, kDots * 3>(
            reinterpret_cast<const std::uint8_t*>(dots.data()), kDots * 3);
    }
};
static_assert(sizeof(RGB8) == 3 && sizeof(Frame) == kDots * 3);

// What the display knows of its link to the companion.
struct LinkView {
    enum class Phase {
        Searching,  // looking for the companion (discovery or connecting to --host)
        Waiting,    // invited, waiting for the person to allow it on the computer
        Refused,    // declined by the companion
        Busy,       // declined without being listed: the companion has too many requests
        Outdated,   // declined: this display's software must be updated before it can be allowed
        Connected,
        Offline,  // was connected, the connection is lost; reconnecting
    };
    Phase phase = Phase::Searching;
    // The short code that lets a person compare this display with the request the companion
    // shows; empty when there is none.
    std::string verificationCode;
    // Which companion the code is for, as the person can tell it ("Desk PC at 192.168.1.10");
    // empty when unknown. Shown above the code, scrolling when it is too wide.
    std::string codeHost;
    // Since when the phase holds (offline since, waiting since, ...).
    Date since = Date::distantPast();
    // Why the companion cannot be found on the network and what to do, for people; empty while
    // discovery works or is not used. Searching then shows "NO DISCOVERY" and this text in turn,
    // counted from discoveryProblemSince.
    std::string discoveryProblem;
    Date discoveryProblemSince = Date::distantPast();
};

// A message from the companion being shown.
struct MessageView {
    std::string text;
    double seconds = 0;  // as received; any value, the compositor bounds it
    Date arrivedAt;
};

// The state of a typed or spoken request this display made.
struct RequestView {
    enum class Kind { Listening, Thinking, Reply, Error };
    Kind kind = Kind::Listening;
    std::string text;  // the reply or failure text; empty while listening and thinking
    Date since;        // when this kind began
};

struct DisplayInput {
    std::optional<DeckState> state;         // the last snapshot; absent before the first one
    std::optional<WallpaperImage> picture;  // the last picture received
    std::optional<MessageView> message;
    std::optional<RequestView> request;
    LinkView link;
    std::int32_t utcOffsetSeconds = 0;  // the local time zone's offset at the moment drawn
    bool use24Hour = true;
    bool dimAtNight = true;  // false: never night, whatever light.night says
    LightSettings light;     // brightness by day, the night's hours and look
    // The board of notices and cards as the companion last sent it: its showing notice first,
    // with shownAt. Absent before the first one. The display draws it and decides nothing.
    std::optional<Board> board;
    // The person's own icons as the display has received them; null when there are none.
    SharedIcons icons;
};

// How long a notice stays up once it shows: at least its `seconds` (held to 1..600) and, when
// its text is wider than the room it is drawn in (beside its icon when it names one), whole
// passes of its text, at least one. The companion's board ends a notice with it, so that the
// display and the companion agree; a held notice stays until it is dismissed whatever this says.
double noticeShowSeconds(const Notice& notice);

// The notice drawn at `at`: the board's showing notice while it is up and the display may show
// it (at night only an urgent one; while a focus countdown runs only a high or urgent one), and
// no request of the person covers it. Null otherwise. The dismiss key dismisses this one.
const Notice* shownNotice(const DisplayInput& input, Date at);

// The clock's rotation in clock mode, a pure function of the cards and the moment: the clock for
// kClockTurnSeconds, then each card for its `seconds` (held to 2..60), in order, looping, counted
// from 1970-01-01T00:00:00Z. Absent while the clock shows (and always without cards).
inline constexpr double kClockTurnSeconds = 10;
struct CardTurn {
    std::size_t index = 0;  // into the cards
    Date since;             // when this card's turn began
    Date until;             // when it ends
};
std::optional<CardTurn> cardTurn(const std::vector<Card>& cards, Date at);

// The frame for `input` at `at`, with no transition: a pure function.
Frame compose(const DisplayInput& input, Date at);

// Whether the frame may change before `at` + 1 s without the input changing: true while
// something moves (a scene, scrolling, blinking, a countdown's bar); false for a plain clock,
// whose frame changes once a second at most.
bool isAnimating(const DisplayInput& input, Date at);

// compose() with the short slides and fades between layers and modes. Keeps what was showing
// before the last change so that a change is not a cut. The first frame never transitions.
// Also keeps the last picture's sampled dots, so that a picture is sampled once, not per frame.
class Compositor {
  public:
    Frame frame(const DisplayInput& input, Date at);

    // Whether a transition started by frame() is still running at `at`.
    bool inTransition(Date at) const;
    // isAnimating(input, at), or a transition in progress: redraw at 30 frames a second.
    bool isAnimating(const DisplayInput& input, Date at) const;

  private:
    std::optional<std::int64_t> m_shownKey;  // what was showing (layer and mode) at the last call
    Frame m_from{};                          // the frame the current transition starts from
    Date m_changedAt = Date::distantPast();  // when the current transition began
    bool m_slide = false;                    // the current transition slides (else it fades)
    Frame m_last{};
    std::optional<WallpaperImage> m_picture;  // the picture whose dots are below
    std::vector<std::optional<RGB8>> m_pictureDots;
};

// `frame` with every dot at `percent` (held to 0..100) of its brightness, then warmed (less
// green, much less blue) when `warm`. At 100 % and not warm the frame is unchanged. compose()
// applies the display's brightness and night with it; an output with a brightness of its own
// applies that to the frames it is given.
Frame applyLight(const Frame& frame, int percent, bool warm);

// Writes `frame` as a 40 x 16 8-bit RGB PNG; empty on failure. Used by --frame-out and tests.
std::string encodePng(const Frame& frame);
// Reads a PNG written by encodePng (or any 40 x 16 8-bit RGB PNG); absent otherwise.
std::optional<Frame> decodePng(std::span<const std::uint8_t> png);

}  // namespace velmora::compositor
