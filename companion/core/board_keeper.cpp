#include "companion/core/board_keeper.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <utility>

#include "companion/core/companion.h"
#include "companion/core/companion_store.h"
#include "kit/link/peer_link.h"
#include "kit/model/text.h"

namespace velmora {

namespace {

// The longest wait on the timer; a later change is waited for in steps, so that a clock that
// jumped is caught up with within this.
constexpr double kMaxTimerSeconds = 3600;
// A sender's unknown fields named in the answer: at most this many, each cut to this length.
constexpr std::size_t kMaxIgnoredNamed = 10;
constexpr std::size_t kMaxIgnoredLength = 64;

std::string inQuotes(const std::string& name) {
    return "\"" + name + "\"";
}

// What persists, compared as records: the counter behind made names alone is not worth a save.
bool samePersistent(const Board& a, const Board& b) {
    const Board pa = a.persistent();
    const Board pb = b.persistent();
    return pa.notices() == pb.notices() && pa.cards() == pb.cards();
}

// A sender's field name as the answer shows it: one line of plain text, not too long.
std::string fieldForAnswer(const std::string& field) {
    std::string clean = text::titleText(field);
    if (clean.size() > kMaxIgnoredLength) {
        std::size_t cut = kMaxIgnoredLength;
        while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80)
            --cut;
        clean = clean.substr(0, cut) + "\u2026";
    }
    return clean.empty() ? std::string("?") : clean;
}

std::string ignoredSentence(const std::vector<std::string>& ignored) {
    if (ignored.empty())
        return {};
    std::string out = ignored.size() == 1 ? "Ignored unknown field: " : "Ignored unknown fields: ";
    const std::size_t named = std::min(ignored.size(), kMaxIgnoredNamed);
    for (std::size_t i = 0; i < named; ++i) {
        if (i > 0)
            out += ", ";
        out += fieldForAnswer(ignored[i]);
    }
    if (ignored.size() > named)
        out += " and " + std::to_string(ignored.size() - named) + " more";
    return out + ".";
}

std::string pushedOutSentence(const std::vector<std::string>& names) {
    if (names.empty())
        return {};
    std::string out = names.size() == 1 ? "It pushed out notice " : "It pushed out notices ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += inQuotes(names[i]);
    }
    return out + ".";
}

void append(std::string& sentence, const std::string& more) {
    if (more.empty())
        return;
    sentence += ' ';
    sentence += more;
}

BoardRefusal boardNotSaved(const SaveError& error) {
    return BoardRefusal{BoardRefusal::Kind::NotSaved,
                        "Couldn't save " + QFileInfo(error.path).fileName().toStdString() + ": " +
                            error.reason.toStdString() + ".",
                        {}};
}

}  // namespace

BoardKeeper::BoardKeeper(CompanionStore& store, PeerLink& link, Companion& companion,
                         BoardKeeperOptions options, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_link(link),
      m_companion(companion),
      m_options(std::move(options)) {
    // Only what persists is taken from the file (a notice that was not held is gone after a
    // restart, whatever the file says); what expired meanwhile is dropped now and from the file
    // with the next save.
    Board loaded = m_store.loadBoard().value_or(Board());
    Board board = loaded.persistent();
    board.setNextNumber(loaded.nextNumber());
    const Date at = now();
    // A card saved while this computer's clock ran ahead would outlive its lifetime by as much:
    // its last update is taken as now.
    for (const Card& card : loaded.cards()) {
        if (at < card.updatedAt) {
            Card fresh = card;
            fresh.updatedAt = at;
            (void)board.setCard(std::move(fresh));
        }
    }
    board.advance(at, focusRunning(at), m_options.showSeconds);
    m_board = std::move(board);

    m_tick.setSingleShot(true);
    connect(&m_tick, &QTimer::timeout, this, &BoardKeeper::advanceNow);
    m_pace.setSingleShot(true);
    connect(&m_pace, &QTimer::timeout, this, &BoardKeeper::sendNow);
    // A focus countdown that started or ended (or any other change of the deck) may change
    // which notice may show.
    connect(&m_companion, &Companion::stateChanged, this, &BoardKeeper::advanceNow);
    connect(&m_companion, &Companion::deviceGreeted, this, &BoardKeeper::sendTo);
    connect(&m_companion, &Companion::dismissRequested, this, &BoardKeeper::dismissFromDevice);
    schedule();
}

BoardKeeper::~BoardKeeper() = default;

json::Json BoardKeeper::boardJson() const {
    return json::write(m_board, json::DateForm::Iso8601);
}

bool BoardKeeper::focusRunning(Date at) const {
    return m_companion.state().timer().phase(at) == FocusTimer::Phase::Running;
}

// ---- the operations

Result<BoardAnswer, BoardRefusal> BoardKeeper::notify(NoticeRequest request,
                                                      const std::string& source) {
    advanceNow();
    const Date at = now();
    Board next = m_board;
    Notice notice = std::move(request.notice);
    notice.name = request.name ? *request.name : next.makeName();
    notice.source = source;
    notice.postedAt = at;
    notice.shownAt.reset();
    const std::string name = notice.name;
    const std::string icon = notice.icon;
    auto posted = next.post(std::move(notice));
    if (!posted)
        return unexpected(posted.error());
    next.advance(at, focusRunning(at), m_options.showSeconds);
    if (auto refused = commit(std::move(next)))
        return unexpected(*refused);

    BoardAnswer answer{{}, name, !posted->replaced};
    if (posted->replaced) {
        answer.sentence = "Replaced notice " + inQuotes(name) + ".";
    } else {
        answer.sentence = "Posted notice " + inQuotes(name) + "; " + noticeStanding(name);
    }
    append(answer.sentence, pushedOutSentence(posted->pushedOut));
    append(answer.sentence, iconSentence(icon));
    append(answer.sentence, ignoredSentence(request.ignored));
    return answer;
}

Result<BoardAnswer, BoardRefusal> BoardKeeper::dismiss(const std::optional<std::string>& name) {
    advanceNow();
    std::string target;
    if (name) {
        target = *name;
    } else if (const Notice* shown = m_board.showing()) {
        target = shown->name;
    } else {
        return unexpected(BoardRefusal{BoardRefusal::Kind::NotFound, "No notice is showing.", {}});
    }
    Board next = m_board;
    if (auto removed = next.dismiss(target); !removed)
        return unexpected(removed.error());
    const Date at = now();
    next.advance(at, focusRunning(at), m_options.showSeconds);
    if (auto refused = commit(std::move(next)))
        return unexpected(*refused);
    return BoardAnswer{"Dismissed notice " + inQuotes(target) + ".", target, false};
}

Result<BoardAnswer, BoardRefusal> BoardKeeper::dismissAll() {
    advanceNow();
    Board next = m_board;
    const std::vector<std::string> names = next.dismissAll();
    if (names.empty())
        return BoardAnswer{"There are no notices to dismiss.", {}, false};
    if (auto refused = commit(std::move(next)))
        return unexpected(*refused);
    if (names.size() == 1)
        return BoardAnswer{"Dismissed notice " + inQuotes(names.front()) + ".", names.front(),
                           false};
    return BoardAnswer{"Dismissed " + std::to_string(names.size()) + " notices.", {}, false};
}

Result<BoardAnswer, BoardRefusal> BoardKeeper::setCard(CardRequest request,
                                                       const std::string& source) {
    advanceNow();
    const Date at = now();
    Board next = m_board;
    Card card = std::move(request.card);
    card.source = source;
    card.updatedAt = at;
    const std::string name = card.name;
    const std::string icon = card.icon;
    auto set = next.setCard(std::move(card));
    if (!set)
        return unexpected(set.error());
    next.advance(at, focusRunning(at), m_options.showSeconds);
    if (auto refused = commit(std::move(next)))
        return unexpected(*refused);
    BoardAnswer answer{(set->replaced ? "Replaced card " : "Set card ") + inQuotes(name) + ".",
                       name, !set->replaced};
    append(answer.sentence, iconSentence(icon));
    append(answer.sentence, ignoredSentence(request.ignored));
    return answer;
}

Result<BoardAnswer, BoardRefusal> BoardKeeper::removeCard(const std::string& name) {
    advanceNow();
    Board next = m_board;
    if (auto removed = next.removeCard(name); !removed)
        return unexpected(removed.error());
    if (auto refused = commit(std::move(next)))
        return unexpected(*refused);
    return BoardAnswer{"Removed card " + inQuotes(name) + ".", name, false};
}

std::string BoardKeeper::noticeStanding(const std::string& name) const {
    const Notice* shown = m_board.showing();
    if (shown && shown->name == name)
        return "it shows now.";
    const Notice* notice = m_board.notice(name);
    const Date at = now();
    if (notice && notice->priority <= NoticePriority::Normal && focusRunning(at))
        return "it waits for the focus countdown to end.";
    const std::vector<Notice> queue = m_board.notices();
    const auto found =
        std::find_if(queue.begin(), queue.end(), [&](const Notice& n) { return n.name == name; });
    const auto ahead = static_cast<std::size_t>(found - queue.begin());
    return "it waits behind " + std::to_string(ahead) + (ahead == 1 ? " notice." : " notices.");
}

std::string BoardKeeper::iconSentence(const std::string& icon) const {
    if (icon.empty() || !m_options.iconKnown || m_options.iconKnown(icon))
        return {};
    return "There is no icon " + inQuotes(icon) + "; it shows without one.";
}

// ---- changes, time and sending

std::optional<BoardRefusal> BoardKeeper::commit(Board next, bool timed) {
    if (next == m_board)
        return std::nullopt;
    if (!samePersistent(next, m_board)) {
        Board kept = next.persistent();
        kept.setNextNumber(next.nextNumber());
        // The store names the failure (saveFailure) until a save of board.json succeeds.
        if (auto saved = m_store.saveBoard(kept); !saved && !timed)
            return boardNotSaved(saved.error());
    }
    m_board = std::move(next);
    afterChange();
    return std::nullopt;
}

void BoardKeeper::afterChange() {
    schedule();
    queueSend();
    Q_EMIT boardChanged();
}

void BoardKeeper::advanceNow() {
    const Date at = now();
    Board next = m_board;
    if (next.advance(at, focusRunning(at), m_options.showSeconds))
        (void)commit(std::move(next), true);
    schedule();
}

void BoardKeeper::schedule() {
    const Date at = now();
    std::optional<Date> next = m_board.nextChange(at, m_options.showSeconds);
    // The end of a focus countdown lets the notices it holds back show.
    if (!m_board.notices().empty() && focusRunning(at)) {
        const auto& ends = m_companion.state().timer().endsAt;
        if (ends && (!next || *ends < *next))
            next = ends;
    }
    if (!next) {
        m_tick.stop();
        return;
    }
    double wait = next->seconds - at.seconds;
    // A change that should have come already (a clock set back meanwhile) is looked at again a
    // little later rather than at once, so that the timer cannot spin.
    if (!(wait > 0))
        wait = 1;
    wait = std::min(wait, kMaxTimerSeconds);
    m_tick.start(static_cast<int>(std::ceil(wait * 1000)));
}

void BoardKeeper::queueSend() {
    if (m_pace.isActive())
        return;
    // Changes made together go as one message on the next turn of the event loop; later ones
    // no sooner than the pace after the previous message, the newest board only.
    using std::chrono::milliseconds;
    const milliseconds since =
        m_sinceSend.isValid() ? milliseconds(m_sinceSend.elapsed()) : m_options.pace;
    m_pace.start(std::max(milliseconds(0), m_options.pace - since));
}

void BoardKeeper::sendNow() {
    m_pace.stop();
    m_sinceSend.start();
    m_link.send(WireMessage{WireMessage::BoardUpdate{m_board}});
}

void BoardKeeper::sendTo(const Peer& peer) {
    m_link.send(WireMessage{WireMessage::BoardUpdate{m_board}}, QList<Peer>{peer});
}

void BoardKeeper::dismissFromDevice(const std::string& name) {
    // A display that dismissed a notice already gone (another display, the time) is simply late.
    if (!m_board.notice(name))
        return;
    // A dismissal that cannot be saved changes nothing: the displays are sent the board again,
    // so that one that hid the notice shows it again.
    if (!dismiss(name))
        queueSend();
}

}  // namespace velmora
