/*
 * Keeps the desk's notices and cards and decides, as time passes, which notice is up. Notices are
 * stored in arrival order; queue order is worked out from priority when it is asked for, and the
 * notice that is up is marked by its shownAt and nothing else. Posting and dismissing edit the
 * lists without choosing what shows: that happens in advance(), which the owner calls after a
 * change and again at the moment nextChange() gives. At most one notice may carry shownAt, and
 * every function that sets or copies it keeps to that.
 */
#include "kit/model/board.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>

namespace velmora {

namespace {

// Indexed by the enum's value, so the order must be that of NoticePriority.
constexpr std::array<std::string_view, 4> kPriorityNames{"low", "normal", "high", "urgent"};

// How long `notice` stays up once it shows. A measure that is not a finite, non-negative number
// of seconds falls back to the notice's own `seconds`, so that a notice always ends.
double showFor(const Notice& notice, const ShowSeconds& showSeconds) {
    const double seconds = showSeconds ? showSeconds(notice) : double(notice.seconds);
    // Infinity or NaN would make the end test in advance() false for good, and a negative time
    // would end the notice as soon as it showed. Zero is accepted.
    if (!std::isfinite(seconds) || seconds < 0)
        return notice.seconds;
    return seconds;
}

// "No notice is named "x"." for a name that could be on the board; anything else (too long, not
// text, holding quotes or controls) is not repeated back.
std::string notFound(std::string_view what, std::string_view name) {
    const bool plain = !name.empty() && name.size() <= board_limits::kMaxNameLength &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                       });
    if (!plain)
        return "No " + std::string(what) + " has that name.";
    return "No " + std::string(what) + " is named \"" + std::string(name) + "\".";
}

}  // namespace

// The priority must be one of the four enumerators, since the index is not checked.
std::string_view rawValue(NoticePriority priority) {
    return kPriorityNames[static_cast<std::size_t>(priority)];
}

std::optional<NoticePriority> noticePriorityFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < kPriorityNames.size(); ++i) {
        if (kPriorityNames[i] == raw)
            return static_cast<NoticePriority>(i);
    }
    return std::nullopt;
}

std::optional<Date> Card::expiresAt() const {
    if (!lifetime)
        return std::nullopt;
    // Updated at 1000 with a lifetime of 60, a card ends at 1060; setting the card again with a
    // newer updatedAt moves the end along.
    return Date{updatedAt.seconds + static_cast<double>(*lifetime)};
}

std::vector<Notice> Board::notices() const {
    std::vector<Notice> out;
    out.reserve(m_notices.size());
    if (const Notice* up = showing())
        out.push_back(*up);
    // One pass per priority over the arrival order, so equal priorities stay in order of arrival.
    // With a low A, an urgent B and a low C that is up, arrived in that order, the result is C, B,
    // A.
    for (const NoticePriority priority : {NoticePriority::Urgent, NoticePriority::High,
                                          NoticePriority::Normal, NoticePriority::Low}) {
        for (const Notice& n : m_notices) {
            if (n.priority == priority && !n.shownAt)
                out.push_back(n);
        }
    }
    return out;
}

const Notice* Board::showing() const {
    auto it = std::find_if(m_notices.begin(), m_notices.end(),
                           [](const Notice& n) { return n.shownAt.has_value(); });
    return it == m_notices.end() ? nullptr : &*it;
}

Notice* Board::showingNotice() {
    // Shares the search with the const version. Dropping const is allowed because this function
    // runs on a Board that is not const.
    return const_cast<Notice*>(std::as_const(*this).showing());
}

const Notice* Board::notice(std::string_view name) const {
    auto it = std::find_if(m_notices.begin(), m_notices.end(),
                           [&](const Notice& n) { return n.name == name; });
    return it == m_notices.end() ? nullptr : &*it;
}

const Card* Board::card(std::string_view name) const {
    auto it =
        std::find_if(m_cards.begin(), m_cards.end(), [&](const Card& c) { return c.name == name; });
    return it == m_cards.end() ? nullptr : &*it;
}

std::vector<Notice>::iterator Board::findNotice(std::string_view name) {
    return std::find_if(m_notices.begin(), m_notices.end(),
                        [&](const Notice& n) { return n.name == name; });
}

std::vector<Card>::iterator Board::findCard(std::string_view name) {
    return std::find_if(m_cards.begin(), m_cards.end(),
                        [&](const Card& c) { return c.name == name; });
}

std::string Board::makeName() {
    // At most kMaxNotices + kMaxCards names are taken, so this ends within that many turns.
    for (;;) {
        std::string name = "notice-" + std::to_string(m_nextNumber);
        // The counter moves on even when the name turns out to be taken, so two calls in a row
        // give different names although nothing is reserved. After the largest value it starts
        // again at 1.
        m_nextNumber = m_nextNumber == UINT64_MAX ? 1 : m_nextNumber + 1;
        if (!notice(name) && !card(name))
            return name;
    }
}

Result<PostOutcome, BoardRefusal> Board::post(Notice notice) {
    // Replacing comes before the bound is checked, so a full board still takes updates. The record
    // keeps its place in arrival order, but a changed priority counts from the next look at the
    // queue.
    if (auto it = findNotice(notice.name); it != m_notices.end()) {
        // In place: the same place in the queue; a notice that is up stays up, from now on.
        notice.shownAt = it->shownAt ? std::optional<Date>(notice.postedAt) : std::nullopt;
        *it = std::move(notice);
        return PostOutcome{true, {}};
    }
    // A new notice enters as waiting whatever the caller set; advance() decides when it shows.
    notice.shownAt.reset();
    PostOutcome outcome;
    if (m_notices.size() >= kMaxNotices) {
        // The oldest low one, then the oldest normal one, never one above the new notice's
        // priority, never the one that is up.
        auto oldest = [&](NoticePriority priority) {
            // The list is in arrival order, so the first match is the oldest.
            return std::find_if(m_notices.begin(), m_notices.end(), [&](const Notice& n) {
                return n.priority == priority && !n.shownAt;
            });
        };
        auto victim = oldest(NoticePriority::Low);
        // On a board full of waiting normal notices, a new low one is refused while a high one
        // pushes out the oldest normal. High and urgent ones never give way.
        if (victim == m_notices.end() && notice.priority >= NoticePriority::Normal)
            victim = oldest(NoticePriority::Normal);
        if (victim == m_notices.end()) {
            return unexpected(
                BoardRefusal{BoardRefusal::Kind::Full,
                             "The board holds " + std::to_string(kMaxNotices) +
                                 " notices already, and none of them may give way to this one.",
                             {}});
        }
        // The name is copied before the erase destroys the notice.
        outcome.pushedOut.push_back(victim->name);
        m_notices.erase(victim);
    }
    m_notices.push_back(std::move(notice));
    return outcome;
}

Result<void, BoardRefusal> Board::dismiss(std::string_view name) {
    auto it = findNotice(name);
    if (it == m_notices.end()) {
        return unexpected(
            BoardRefusal{BoardRefusal::Kind::NotFound, notFound("notice", name), "name"});
    }
    // If this one was up, the screen stays without a notice until advance() picks the next.
    m_notices.erase(it);
    return {};
}

std::vector<std::string> Board::dismissAll() {
    std::vector<std::string> names;
    // The names are collected in queue order before the list is cleared.
    for (const Notice& n : notices())
        names.push_back(n.name);
    m_notices.clear();
    return names;
}

Result<PostOutcome, BoardRefusal> Board::setCard(Card card) {
    if (auto it = findCard(card.name); it != m_cards.end()) {
        *it = std::move(card);
        return PostOutcome{true, {}};
    }
    // Unlike notices, cards do not push each other out: a new one is refused until there is room.
    if (m_cards.size() >= kMaxCards) {
        return unexpected(BoardRefusal{
            BoardRefusal::Kind::Full,
            "The board holds " + std::to_string(kMaxCards) + " cards already; remove one first.",
            {}});
    }
    m_cards.push_back(std::move(card));
    return PostOutcome{};
}

Result<void, BoardRefusal> Board::removeCard(std::string_view name) {
    auto it = findCard(name);
    if (it == m_cards.end()) {
        return unexpected(
            BoardRefusal{BoardRefusal::Kind::NotFound, notFound("card", name), "name"});
    }
    m_cards.erase(it);
    return {};
}

bool Board::advance(Date now, bool focusRunning, const ShowSeconds& showSeconds) {
    bool changed = false;
    const std::size_t cardsBefore = m_cards.size();
    // A card is gone at the very moment it ends: updated at 100 with a lifetime of 10, it is
    // dropped when now is 110.
    std::erase_if(m_cards, [&](const Card& c) {
        const auto end = c.expiresAt();
        return end && *end <= now;
    });
    changed = m_cards.size() != cardsBefore;

    // Relies on the enumerators rising from Low to Urgent, as do the comparisons below.
    const auto mayShow = [&](const Notice& n) {
        return !focusRunning || n.priority >= NoticePriority::High;
    };

    if (Notice* up = showingNotice()) {
        if (*up->shownAt > now) {
            // The clock went back: the notice's time counts from now rather than from a moment
            // that may be days ahead.
            up->shownAt = now;
            changed = true;
        }
        // Up since 100 for 8 seconds, a notice leaves at 108. A held one skips this test but can
        // still be sent back to the queue.
        if (!up->hold && up->shownAt->seconds + showFor(*up, showSeconds) <= now.seconds) {
            // Turns the pointer into an iterator. The erase leaves `up` invalid, so it is not used
            // again in this block and is looked up afresh below.
            m_notices.erase(m_notices.begin() + (up - m_notices.data()));
            changed = true;
        } else if (!mayShow(*up)) {
            up->shownAt.reset();  // back into the queue, to show in full after the countdown
            changed = true;
        }
    }

    Notice* up = showingNotice();
    Notice* next = nullptr;
    for (Notice& n : m_notices) {
        // The strict comparison keeps the first arrival among equals.
        if (&n != up && mayShow(n) && (!next || n.priority > next->priority))
            next = &n;
    }
    if (next && (!up || next->priority > up->priority)) {
        // The old mark goes before the new one is set, so that two notices never carry shownAt
        // together.
        if (up)
            up->shownAt.reset();  // taken off the screen; it shows again later, in full
        next->shownAt = now;
        changed = true;
    }
    return changed;
}

std::optional<Date> Board::nextChange(Date now, const ShowSeconds& showSeconds) const {
    std::optional<Date> earliest;
    const auto consider = [&](Date at) {
        // An end that has already passed is reported as now, so an overdue change asks for
        // advance() at once.
        at = std::max(at, now);
        if (!earliest || at < *earliest)
            earliest = at;
    };
    for (const Card& c : m_cards) {
        if (const auto end = c.expiresAt())
            consider(*end);
    }
    // Waiting notices and the focus countdown have no moment here; a change to either needs its
    // own call to advance(). The measure should be the one advance() gets, or the two disagree on
    // the end.
    if (const Notice* up = showing(); up && !up->hold)
        consider(Date{up->shownAt->seconds + showFor(*up, showSeconds)});
    return earliest;
}

Board Board::persistent() const {
    Board kept;
    for (const Notice& n : m_notices) {
        // The copy keeps shownAt, so a held notice that was up is still up in the kept board.
        if (n.hold)
            kept.m_notices.push_back(n);
    }
    kept.m_cards = m_cards;
    kept.m_nextNumber = m_nextNumber;
    return kept;
}

Board Board::fromRecords(std::vector<Notice> notices, std::vector<Card> cards) {
    Board board;
    std::set<std::string, std::less<>> names;
    bool shown = false;
    for (Notice& n : notices) {
        if (board.m_notices.size() >= kMaxNotices)
            break;
        // A second record marked as up is dropped whole, not put in the queue. Skipped records do
        // not count toward the bound.
        if (names.count(n.name) || (n.shownAt && shown))
            continue;
        shown = shown || n.shownAt.has_value();
        names.insert(n.name);
        board.m_notices.push_back(std::move(n));
    }
    // Notices and cards are checked for duplicates separately, so one of each may share a name.
    names.clear();
    for (Card& c : cards) {
        if (board.m_cards.size() >= kMaxCards)
            break;
        if (!names.insert(c.name).second)
            continue;
        board.m_cards.push_back(std::move(c));
    }
    return board;
}

bool Board::operator==(const Board& other) const {
    // The cheap comparisons come first, since notices() copies both lists. A low A before a high B
    // equals B before A, as both queue up as B, A.
    return m_nextNumber == other.m_nextNumber && m_cards == other.m_cards &&
           m_notices.size() == other.m_notices.size() && notices() == other.notices();
}

}  // namespace velmora
