#pragma once
// Notices and cards: what the person's programs put on the desk besides the deck.
//
// A Notice interrupts, then goes away ("Build failed", "ON AIR"); a Card stays in the clock's
// rotation until it is removed or its lifetime ends ("Inbox 3", "21 °C"). Both are named, and a
// record posted with the name of one on the board replaces it in place, so that a sender can
// update or retract what it said.
//
// The Board holds both, bounded: at most kMaxCards cards, in order of first arrival, and at most
// kMaxNotices notices. The companion owns the one board and decides which notice shows: the
// first in queue order (priority, then arrival) that may show now. A higher priority takes the
// screen from a lower one at once; an equal one waits its turn. While a focus countdown runs only
// high and urgent notices show. A notice that is up stays for its showSeconds (at least its
// `seconds`, and long enough for its text to pass once), unless it is held, then leaves the
// board. Displays draw the board they are sent and keep no queue of their own.
//
// Thread: any; plain values and pure functions. A Board is used from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/model/date.h"
#include "kit/model/result.h"

namespace velmora {

enum class NoticePriority { Low, Normal, High, Urgent };

std::string_view rawValue(NoticePriority priority);  // "low", "normal", "high", "urgent"
std::optional<NoticePriority> noticePriorityFromRaw(std::string_view raw);

namespace board_limits {
inline constexpr std::size_t kMaxNameLength = 64;   // `A–Z a–z 0–9 . _ -`
inline constexpr std::size_t kMaxTextLength = 500;  // characters, after trimming
inline constexpr std::size_t kMaxIconNameLength = 64;
inline constexpr int kMinNoticeSeconds = 1;
inline constexpr int kMaxNoticeSeconds = 600;
inline constexpr int kDefaultNoticeSeconds = 8;
inline constexpr int kMinCardSeconds = 2;
inline constexpr int kMaxCardSeconds = 60;
inline constexpr int kDefaultCardSeconds = 6;
inline constexpr std::int64_t kMinCardLifetime = 10;                // seconds
inline constexpr std::int64_t kMaxCardLifetime = 30LL * 24 * 3600;  // 30 days
inline constexpr std::size_t kMaxChartValues = 40;
}  // namespace board_limits

struct Notice {
    std::string name;                  // 1–64 of `A–Z a–z 0–9 . _ -`
    std::string text;                  // 1–500 characters, trimmed, no control characters
    std::string icon;                  // an icon name; empty: none
    std::optional<std::string> color;  // "#RRGGBB" (upper-case hex once read); absent: white
    NoticePriority priority = NoticePriority::Normal;
    int seconds = board_limits::kDefaultNoticeSeconds;  // 1–600
    bool hold = false;                                  // stays until dismissed
    std::optional<int> progress;                        // 0–100: a bar on the bottom row
    std::string source;  // "agent", "cli", "http", "mqtt", "desktop:APP", "player", "microphone"
    Date postedAt;       // the last post under this name
    // Set on the notice that is up: since when. The board's showing notice, and only it, has it.
    std::optional<Date> shownAt;

    bool operator==(const Notice&) const = default;
};

struct Card {
    std::string name;
    std::string text;
    std::string icon;
    std::optional<std::string> color;
    std::optional<int> progress;                      // 0–100
    std::vector<double> chart;                        // up to 40 finite numbers; empty: none
    int seconds = board_limits::kDefaultCardSeconds;  // 2–60, per turn of the rotation
    std::optional<std::int64_t> lifetime;             // seconds after updatedAt; absent: forever
    std::string source;
    Date updatedAt;

    bool operator==(const Card&) const = default;

    // updatedAt + lifetime; absent for a card kept until removed.
    std::optional<Date> expiresAt() const;
};

// Why the board (or its keeper) did not do what was asked. The same sentence reaches every way in.
struct BoardRefusal {
    enum class Kind {
        BadField,  // a field out of range or of the wrong type: HTTP 422, CLI status 2
        NotFound,  // no notice or card of that name: HTTP 404, CLI status 1
        Full,      // no room, and nothing the new record may push out: HTTP 422
        NotSaved,  // board.json could not be written; nothing changed: HTTP 500
    };
    Kind kind = Kind::BadField;
    std::string error;  // a sentence: "priority must be one of low, normal, high, urgent."
    std::string field;  // the field it is about ("priority"); empty when none

    bool operator==(const BoardRefusal&) const = default;
};

// What a post did, for the sender's answer.
struct PostOutcome {
    bool replaced = false;               // a notice or card of that name was there
    std::vector<std::string> pushedOut;  // names of notices pushed out to make room
    bool operator==(const PostOutcome&) const = default;
};

// How long a notice stays up once it shows; the compositor's noticeShowSeconds() in the
// companion, so that a long text passes once. The default takes `seconds`.
using ShowSeconds = std::function<double(const Notice&)>;

class Board {
  public:
    static constexpr std::size_t kMaxCards = 64;
    static constexpr std::size_t kMaxNotices = 32;

    Board() = default;

    // In queue order: the showing one first, then by priority (highest first), then arrival.
    std::vector<Notice> notices() const;
    // In rotation order (first arrival).
    const std::vector<Card>& cards() const { return m_cards; }
    // The notice that is up, or null. The pointer lives until the next change.
    const Notice* showing() const;
    const Notice* notice(std::string_view name) const;
    const Card* card(std::string_view name) const;
    bool empty() const { return m_notices.empty() && m_cards.empty(); }

    // A name for a notice posted without one ("notice-17"), never one on the board.
    std::string makeName();

    // Adds a notice, or replaces the one of the same name in place (its place in the queue is
    // kept; a showing one keeps showing and its time starts again at `notice.postedAt`). A new
    // notice beyond kMaxNotices pushes out the oldest low one, then the oldest normal one, never
    // one of a higher priority than its own (nor the one showing); Full when there is none.
    // The notice's fields must be valid already (the request readers check them).
    Result<PostOutcome, BoardRefusal> post(Notice notice);
    Result<void, BoardRefusal> dismiss(std::string_view name);
    // Every notice's name, removed.
    std::vector<std::string> dismissAll();
    // Adds a card at the end of the rotation, or replaces the one of that name in place. Full
    // beyond kMaxCards.
    Result<PostOutcome, BoardRefusal> setCard(Card card);
    Result<void, BoardRefusal> removeCard(std::string_view name);

    // Lets time pass: drops cards whose lifetime ended, notices whose time up has passed, and
    // chooses the showing notice for `now` (a running focus countdown holds back low and normal
    // ones, and puts back a showing one). True when anything changed.
    bool advance(Date now, bool focusRunning, const ShowSeconds& showSeconds = {});
    // The earliest moment after `now` at which advance() may change something (a card's end, the
    // showing notice's end); absent when nothing is timed.
    std::optional<Date> nextChange(Date now, const ShowSeconds& showSeconds = {}) const;

    // Only held notices and cards are kept across a restart.
    Board persistent() const;

    // The counter behind makeName(), kept in board.json so that names are not reused at once.
    std::uint64_t nextNumber() const { return m_nextNumber; }
    void setNextNumber(std::uint64_t n) { m_nextNumber = n; }

    // Building a board that was read (board.json, the wire): notices in queue order and cards in
    // rotation order, as written. Records beyond the bounds, with duplicate names or a second
    // shownAt are dropped.
    static Board fromRecords(std::vector<Notice> notices, std::vector<Card> cards);

    // Equal when both hold the same notices in the same queue order, the same cards in the same
    // order and the same counter (the order of arrival between notices of different priorities,
    // which only a change of priority would bring out, is not compared).
    bool operator==(const Board& other) const;

  private:
    std::vector<Notice>::iterator findNotice(std::string_view name);
    std::vector<Card>::iterator findCard(std::string_view name);
    Notice* showingNotice();

    std::vector<Notice> m_notices;  // in arrival order
    std::vector<Card> m_cards;      // in rotation order
    std::uint64_t m_nextNumber = 1;
};

}  // namespace velmora
