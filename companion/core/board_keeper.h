#pragma once
// The companion's board of notices and cards (kit/model/board.h), and keeping every admitted
// display in step with it.
//
// Every way in (the MCP tools, the command line through the control interface, the HTTP API on
// the endpoint, later MQTT and the desktop) calls the same five operations here, with requests
// already read by readNoticeRequest/readCardRequest, and gets the same answers: a sentence on
// success, a BoardRefusal otherwise. Nothing is half applied.
//
// A change that touches what survives a restart (a card, a held notice) is saved to board.json
// first (CompanionStore); when that write fails nothing changes and the refusal is NotSaved.
// After every change the whole board goes to every connected display as the wire message
// `board`, paced: changes that come faster than Options::pace apart are sent together, the
// newest board only. A display's hello gets the board too (Companion::deviceGreeted), and its
// `dismiss` removes the notice it names (Companion::dismissRequested); a name that is not on the
// board is ignored. Time passes on a timer of its own: the showing notice is chosen and ended,
// cards whose lifetime ended are dropped, each a change like any other.
//
// Saving: only the persistent part (Board::persistent(), with nextNumber) is written, and only
// when a change alters it; the counter behind made names rides along with the next such save.
// Time's own changes (a card's lifetime ending, the showing notice chosen) take effect even when
// their save fails: what expired is dropped again at the next start, and the next save writes
// the whole board. A board.json from a newer version is kept untouched (CompanionStore): the
// keeper starts with an empty board, notices that are not held still come and go, and every
// change to cards or held notices is refused as NotSaved until the file is moved away.
//
// Ownership: owned by the application; borrows the store, the link and the companion (for the
// focus countdown and the devices' messages), which must outlive it.
// Thread: main (event loop) only.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kit/model/board.h"
#include "kit/model/board_json.h"
#include "kit/model/date.h"
#include "kit/model/result.h"

namespace velmora {

class Companion;
class CompanionStore;
class PeerLink;
class Peer;

// A successful change, in the style of the tools' answers: "Posted notice "build"; it shows
// now.", "Replaced card "inbox".", with what was ignored or pushed out after it.
struct BoardAnswer {
    std::string sentence;
    std::string name;      // the notice's or card's name (a made one when the sender gave none)
    bool created = false;  // a new record rather than a replaced one (HTTP 201 against 200)
};

struct BoardKeeperOptions {
    std::function<Date()> clock = [] { return Date::now(); };
    // The least time between two `board` messages to the displays.
    std::chrono::milliseconds pace{50};
    // How long a notice stays up; the compositor's noticeShowSeconds unless a test says otherwise.
    ShowSeconds showSeconds;
    // Whether an icon name is known (built-in or the person's); an unknown icon is kept and the
    // answer says the notice or card shows without one.
    std::function<bool(const std::string&)> iconKnown;
};

class BoardKeeper final : public QObject {
    Q_OBJECT

  public:
    // Loads board.json (dropping what expired, and every notice that was not held).
    BoardKeeper(CompanionStore& store, PeerLink& link, Companion& companion,
                BoardKeeperOptions options = {}, QObject* parent = nullptr);
    ~BoardKeeper() override;

    const Board& board() const { return m_board; }
    // The board's one JSON form with ISO 8601 dates, as GET /api/board and list_board give it.
    json::Json boardJson() const;

    // `source` is who sent it ("agent", "cli", "http", …).
    Result<BoardAnswer, BoardRefusal> notify(NoticeRequest request, const std::string& source);
    // No name: the notice showing (NotFound when none shows).
    Result<BoardAnswer, BoardRefusal> dismiss(const std::optional<std::string>& name);
    Result<BoardAnswer, BoardRefusal> dismissAll();
    Result<BoardAnswer, BoardRefusal> setCard(CardRequest request, const std::string& source);
    Result<BoardAnswer, BoardRefusal> removeCard(const std::string& name);

    // Sends the board to one display now (after its hello).
    void sendTo(const Peer& peer);

    // Lets time pass up to the clock's now at once: what the timer does at each timed change
    // (a card's end, the showing notice's end, the focus countdown's end). For a clock that
    // jumped, and for tests that move theirs.
    void advanceNow();

  Q_SIGNALS:
    // After every change of the board, once the change is in effect.
    void boardChanged();

  private:
    Date now() const { return m_options.clock(); }
    bool focusRunning(Date at) const;
    // Makes `next` the board: saved first when what persists differs from the board's; on a
    // failed save nothing changes and the refusal says why. `timed`: time's own change, which
    // takes effect whatever the save did.
    std::optional<BoardRefusal> commit(Board next, bool timed = false);
    void afterChange();
    void schedule();
    void queueSend();
    void sendNow();
    void dismissFromDevice(const std::string& name);
    // The sentence of a posted notice: whether it shows now, or what it waits for.
    std::string noticeStanding(const std::string& name) const;
    std::string iconSentence(const std::string& icon) const;

    CompanionStore& m_store;
    PeerLink& m_link;
    Companion& m_companion;
    BoardKeeperOptions m_options;
    Board m_board;
    QTimer m_tick;              // the next timed change (nextChange)
    QTimer m_pace;              // a pending `board` message
    QElapsedTimer m_sinceSend;  // since the last `board` message to every display
};

}  // namespace velmora
