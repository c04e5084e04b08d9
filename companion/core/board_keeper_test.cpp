/*
 * Drives a real BoardKeeper on the companion's own store and link, in a temporary folder, and
 * checks what it answers, writes to board.json and sends to test displays. A test builds a
 * KeeperRig through the fixture, feeds it JSON bodies turned into requests, then compares the
 * keeper's board with the file and with the boards a display received. Time mostly stands still: a
 * test moves the fixture's `clock` and calls advanceNow(), while messages to displays arrive as
 * the event loop turns and so are awaited with waitUntil. Dropping the rig and starting another on
 * the same folder plays a restart.
 */
#include "companion/core/board_keeper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <algorithm>
#include <memory>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/testing/link_testing.h"

namespace velmora {
namespace {

using velmora::testing::admittedDevice;
using velmora::testing::CompanionRig;
using velmora::testing::TestDevice;
using velmora::testing::waitUntil;

// Goes through the same reader as the real senders, so a body the reader refuses fails the test
// here. ASSERT_* cannot be used in a function that returns a value; on failure it records the
// error and hands back an empty request, and the test runs on.
NoticeRequest noticeRequest(const char* body) {
    auto doc = json::parse(body);
    EXPECT_TRUE(doc) << body;
    auto read = readNoticeRequest(doc.value_or(json::Json()));
    EXPECT_TRUE(read) << body << ": " << (read ? "" : read.error().error);
    return read ? *read : NoticeRequest{};
}

// The card's name is passed beside the body, not in it, as readCardRequest takes it.
CardRequest cardRequest(const char* name, const char* body) {
    auto doc = json::parse(body);
    EXPECT_TRUE(doc) << body;
    auto read = readCardRequest(doc.value_or(json::Json()), std::string(name));
    EXPECT_TRUE(read) << body << ": " << (read ? "" : read.error().error);
    return read ? *read : CardRequest{};
}

// Keeps the board's order, so a comparison with a list of names checks the order of the notices
// too.
std::vector<std::string> noticeNames(const Board& board) {
    std::vector<std::string> names;
    for (const Notice& n : board.notices())
        names.push_back(n.name);
    return names;
}

std::vector<std::string> cardNames(const Board& board) {
    std::vector<std::string> names;
    for (const Card& c : board.cards())
        names.push_back(c.name);
    return names;
}

// The boards a test device was sent, in order.
std::vector<Board> boardsOf(const TestDevice& device) {
    // Built afresh from `received` at each call, so clearing `received` restarts the count. The
    // result is a copy: keep it in a local before holding a pointer to one of its notices.
    std::vector<Board> boards;
    for (const WireMessage& m : device.received) {
        if (const auto* b = m.as<WireMessage::BoardUpdate>())
            boards.push_back(b->board);
    }
    return boards;
}

// The companion's parts with a keeper of the board on them, as the application owns them.
struct KeeperRig {
    // The same clock goes to the companion's parts and to the keeper, so that the focus countdown
    // and the board agree on the time. A clock already set in `options` is overwritten.
    KeeperRig(const QTemporaryDir& dir, std::function<Date()> clock, BoardKeeperOptions options)
        : parts(std::make_unique<CompanionRig>(dir, clock)) {
        options.clock = clock;
        keeper = std::make_unique<BoardKeeper>(parts->store, parts->link, parts->companion,
                                               std::move(options));
    }
    std::unique_ptr<CompanionRig> parts;
    std::unique_ptr<BoardKeeper> keeper;  // destroyed first, before the companion
};

// The base fixture gives the folder, the clock and the file helpers. They outlive a rig, which is
// what lets one test start several keepers one after the other on the same data.
class BoardKeeperTest : public velmora::testing::CompanionFolderTest {
  protected:
    // A second call in a test finds the board.json the first keeper left. The clock passed on
    // follows the fixture's `clock`, so moving that member later moves the running keeper's time
    // as well.
    std::unique_ptr<KeeperRig> startKeeper(BoardKeeperOptions options = {}) {
        return std::make_unique<KeeperRig>(dir, velmora::testing::clockOf(clock),
                                           std::move(options));
    }

    // A data folder that cannot be written: replaced by a file.
    void breakFolder() {
        // Takes board.json away with the folder; what the keeper holds in memory is then the one
        // copy of the board. An ASSERT that fails here leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(QDir(dataDir()).removeRecursively());
        QFile squatter(dataDir());
        ASSERT_TRUE(squatter.open(QIODevice::WriteOnly));
    }
    void mendFolder() {
        // The folder comes back empty: there is no board.json again until the keeper's next save.
        ASSERT_TRUE(QFile::remove(dataDir()));
        ASSERT_TRUE(QDir().mkpath(dataDir()));
    }

    // board.json as this version writes it, with `board`'s records and counter.
    void writeBoard(const Board& board, std::int64_t version = CompanionStore::kBoardVersion) {
        // The version is set on the finished document, so a test can pass kBoardVersion + 1 and
        // get a file whose records are well formed but whose version is too new.
        json::Json doc = json::write(board, json::DateForm::Iso8601, true);
        doc["version"] = version;
        write("board.json", doc.dump(2));
    }
    // Decodes the file itself instead of asking the store, so it shows what is on disk and not
    // what the companion remembers. A file that cannot be read fails the test and gives an empty
    // board.
    Board savedBoard() const {
        auto doc = json::parse(read("board.json"));
        EXPECT_TRUE(doc) << read("board.json");
        auto board = decodeBoard(doc.value_or(json::Json()), json::DateForm::Iso8601);
        EXPECT_TRUE(board) << read("board.json");
        return board ? *board : Board();
    }

    Notice notice(const char* name, bool hold = false, NoticePriority priority = {}) const {
        Notice n;
        n.name = name;
        n.text = name;
        n.hold = hold;
        n.priority = priority;
        n.source = "cli";
        n.postedAt = clock;
        return n;
    }
    // `updatedAgo` is in seconds before the fixture's now; a negative value puts the card in the
    // future, so -86400 is one day ahead.
    Card card(const char* name, std::optional<std::int64_t> lifetime = {},
              double updatedAgo = 0) const {
        Card c;
        c.name = name;
        c.text = name;
        c.lifetime = lifetime;
        c.source = "http";
        c.updatedAt = Date{clock.seconds - updatedAgo};
        return c;
    }
};

// ---- answers

TEST_F(BoardKeeperTest, AnswersSayWhatBecameOfEachRecord) {
    BoardKeeperOptions options;
    // "mail" is the one icon known here; other names must bring the sentence about a missing icon.
    options.iconKnown = [](const std::string& name) { return name == "mail"; };
    auto rig = startKeeper(options);
    BoardKeeper& keeper = *rig->keeper;

    // The rows run in order on one board, so each count depends on the rows before it. "build"
    // shows, "deploy" waits behind it, and "later" behind both. "notice-1" has normal priority and
    // goes ahead of the low "later", so it waits behind 2 (build, deploy), and "odd" behind 3.
    // Adding or moving a row changes the sentences after it.
    const struct {
        const char* body;
        const char* sentence;
        const char* name;
        bool created;
    } posts[] = {
        {R"({"name":"build","text":"Build failed","icon":"mail"})",
         R"(Posted notice "build"; it shows now.)", "build", true},
        {R"({"name":"deploy","text":"Deploying"})",
         R"(Posted notice "deploy"; it waits behind 1 notice.)", "deploy", true},
        {R"({"name":"later","text":"Later","priority":"low"})",
         R"(Posted notice "later"; it waits behind 2 notices.)", "later", true},
        {R"({"name":"build","text":"Build passed"})", R"(Replaced notice "build".)", "build",
         false},
        {R"({"text":"No name"})", R"(Posted notice "notice-1"; it waits behind 2 notices.)",
         "notice-1", true},
        {R"({"name":"odd","text":"Odd","icon":"nosuch","foo":1,"colour":"#FFFFFF"})",
         R"(Posted notice "odd"; it waits behind 3 notices. There is no icon "nosuch"; it shows without one. Ignored unknown fields: colour, foo.)",
         "odd", true},
    };
    for (const auto& p : posts) {
        SCOPED_TRACE(p.body);
        auto answer = keeper.notify(noticeRequest(p.body), "cli");
        // Must be an ASSERT: reading the sentence of a refused answer below would be undefined.
        ASSERT_TRUE(answer) << answer.error().error;
        EXPECT_EQ(answer->sentence, p.sentence);
        EXPECT_EQ(answer->name, p.name);
        EXPECT_EQ(answer->created, p.created);
    }
    const Notice* build = keeper.board().notice("build");
    ASSERT_NE(build, nullptr);
    EXPECT_EQ(build->text, "Build passed");
    EXPECT_EQ(build->source, "cli");
    EXPECT_EQ(build->postedAt, clock);
    // Compares addresses, not contents: the replaced notice is the board's own record and has kept
    // the screen. Both pointers point into the board, so they are used before the next change.
    EXPECT_EQ(keeper.board().showing(), build);

    const auto refused = keeper.dismiss(std::string("nope"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BoardRefusal::Kind::NotFound);
    // Without a name the showing notice goes, here "build".
    EXPECT_EQ(keeper.dismiss(std::nullopt)->sentence, R"(Dismissed notice "build".)");
    EXPECT_EQ(keeper.dismiss(std::string("later"))->sentence, R"(Dismissed notice "later".)");
    // Five notices were on the board (build, deploy, later, notice-1, odd) and two were dismissed
    // by name, which leaves 3.
    EXPECT_EQ(keeper.dismissAll()->sentence, "Dismissed 3 notices.");
    // Dismissing all of nothing succeeds with a sentence of its own, while dismissing the showing
    // notice when none shows is a refusal, as checked next.
    EXPECT_EQ(keeper.dismissAll()->sentence, "There are no notices to dismiss.");
    const auto noneShowing = keeper.dismiss(std::nullopt);
    ASSERT_FALSE(noneShowing);
    EXPECT_EQ(noneShowing.error(),
              (BoardRefusal{BoardRefusal::Kind::NotFound, "No notice is showing.", {}}));

    auto set = keeper.setCard(cardRequest("inbox", R"({"text":"Inbox 3"})"), "http");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->sentence, R"(Set card "inbox".)");
    EXPECT_TRUE(set->created);
    // Moves the time so that the check of updatedAt below can tell the replacement's stamp from
    // the first one's.
    clock.seconds += 5;
    set =
        keeper.setCard(cardRequest("inbox", R"({"text":"Inbox 4","icon":"nosuch","x":1})"), "mqtt");
    ASSERT_TRUE(set);
    EXPECT_EQ(
        set->sentence,
        R"(Replaced card "inbox". There is no icon "nosuch"; it shows without one. Ignored unknown field: x.)");
    EXPECT_FALSE(set->created);
    EXPECT_EQ(keeper.board().card("inbox")->updatedAt, clock);
    EXPECT_EQ(keeper.board().card("inbox")->source, "mqtt");
    EXPECT_EQ(keeper.removeCard("inbox")->sentence, R"(Removed card "inbox".)");
    const auto gone = keeper.removeCard("inbox");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, BoardRefusal::Kind::NotFound);

    // A full queue: the oldest low notice that is not showing makes room, and the sender hears;
    // a higher priority takes the screen at once.
    for (int i = 0; i < static_cast<int>(Board::kMaxNotices); ++i) {
        const std::string body =
            R"({"name":"low-)" + std::to_string(i) + R"(","text":"Low","priority":"low"})";
        ASSERT_TRUE(keeper.notify(noticeRequest(body.c_str()), "cli"));
    }
    // "low-0" was posted to an empty board and has the screen, so the oldest low notice that may
    // go is "low-1". The new one has normal priority, takes the screen from "low-0", and the count
    // stays at kMaxNotices.
    auto pushing = keeper.notify(noticeRequest(R"({"name":"new","text":"New"})"), "cli");
    ASSERT_TRUE(pushing);
    EXPECT_EQ(pushing->sentence,
              R"(Posted notice "new"; it shows now. It pushed out notice "low-1".)");
    EXPECT_EQ(keeper.board().notices().size(), Board::kMaxNotices);
}

// ---- saving

// Cards and held notices are in board.json before anyone sees them; when it cannot be written
// nothing changes, and what does not persist goes on without a save.
TEST_F(BoardKeeperTest, ChangesToWhatPersistsAreSavedFirstOrNotAtAll) {
    auto rig = startKeeper();
    BoardKeeper& keeper = *rig->keeper;
    std::vector<std::string> fileAtChange;
    // Reads the file from inside the signal: a change announced before its save would record the
    // old contents here, and the checks below would fail.
    QObject::connect(&keeper, &BoardKeeper::boardChanged,
                     [&] { fileAtChange.push_back(read("board.json")); });

    ASSERT_TRUE(keeper.setCard(cardRequest("inbox", R"({"text":"Inbox 3"})"), "http"));
    ASSERT_EQ(fileAtChange.size(), 1u);
    EXPECT_NE(fileAtChange[0].find("Inbox 3"), std::string::npos) << fileAtChange[0];
    ASSERT_TRUE(
        keeper.notify(noticeRequest(R"({"name":"door","text":"Door open","hold":true})"), "mqtt"));
    EXPECT_NE(fileAtChange.back().find("Door open"), std::string::npos);
    const std::string saved = read("board.json");
    ASSERT_TRUE(keeper.notify(noticeRequest(R"({"name":"build","text":"Build failed"})"), "cli"));
    EXPECT_EQ(read("board.json"), saved);  // a notice that is not held is not saved
    // The board also holds "build" now, so the file matches persistent() and not the whole board.
    EXPECT_EQ(savedBoard(), keeper.board().persistent());

    breakFolder();
    // A copy on purpose: board() returns a reference, which would follow the changes it is meant
    // to be compared with.
    const Board before = keeper.board();
    const auto changes = fileAtChange.size();
    const auto expectNotSaved = [&](const Result<BoardAnswer, BoardRefusal>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, BoardRefusal::Kind::NotSaved);
        // rfind with position 0 tests the start of the text: the result is 0 when the sentence
        // begins with the prefix.
        EXPECT_EQ(r.error().error.rfind("Couldn't save board.json: ", 0), 0u) << r.error().error;
        EXPECT_NE(r.error().error.find("is not a folder"), std::string::npos) << r.error().error;
    };
    expectNotSaved(keeper.setCard(cardRequest("temp", R"({"text":"21 C"})"), "http"));
    expectNotSaved(
        keeper.notify(noticeRequest(R"({"name":"alarm","text":"A","hold":true})"), "cli"));
    expectNotSaved(keeper.dismiss(std::string("door")));
    expectNotSaved(keeper.removeCard("inbox"));
    // "build" is not held and could go without a save, but "door" cannot. The whole call is
    // refused and "build" stays too, which the comparison with `before` checks.
    expectNotSaved(keeper.dismissAll());
    EXPECT_EQ(keeper.board(), before);
    EXPECT_EQ(fileAtChange.size(), changes);
    EXPECT_TRUE(
        rig->parts->store.saveFailure().startsWith(QStringLiteral("Couldn't save board.json")))
        << rig->parts->store.saveFailure().toStdString();
    // Notices that are not held need no file.
    ASSERT_TRUE(keeper.notify(noticeRequest(R"({"name":"quick","text":"Quick"})"), "cli"));
    ASSERT_TRUE(keeper.dismiss(std::string("build")));

    mendFolder();
    // The folder was emptied, yet this one change brings "inbox" and "door" back into the file as
    // well, because a save writes the whole persistent part and not just the new card.
    ASSERT_TRUE(keeper.setCard(cardRequest("temp", R"({"text":"21 C"})"), "http"));
    EXPECT_TRUE(rig->parts->store.saveFailure().isEmpty());
    EXPECT_EQ(savedBoard(), keeper.board().persistent());

    // After a restart: the cards and the held notice, nothing else.
    rig.reset();
    // The old rig is reset first. A plain assignment would build the new keeper on the folder
    // while the old one still lived.
    rig = startKeeper();
    EXPECT_EQ(cardNames(rig->keeper->board()), (std::vector<std::string>{"inbox", "temp"}));
    EXPECT_EQ(noticeNames(rig->keeper->board()), std::vector<std::string>{"door"});
    EXPECT_EQ(rig->keeper->board().notice("door")->source, "mqtt");
}

TEST_F(BoardKeeperTest, LoadingKeepsCardsAndHeldNoticesThatHaveNotExpired) {
    // "old" was updated 60 s ago with 10 s to live, so it ended 50 s ago; "fresh" has 3540 s left;
    // "forever" has no lifetime, so 400 days do not matter. "ring" is lost although it is urgent:
    // being held is what keeps a notice, not its priority.
    Board stored = Board::fromRecords(
        {notice("door", true), notice("build"), notice("ring", false, NoticePriority::Urgent)},
        {card("old", 10, 60), card("fresh", 3600, 60), card("forever", {}, 86400 * 400),
         card("ahead", 10, -86400)});
    stored.setNextNumber(41);
    writeBoard(stored);
    const std::string file = read("board.json");

    auto rig = startKeeper();
    const Board& board = rig->keeper->board();
    EXPECT_EQ(noticeNames(board), std::vector<std::string>{"door"});
    EXPECT_EQ(cardNames(board), (std::vector<std::string>{"fresh", "forever", "ahead"}));
    EXPECT_EQ(read("board.json"), file);  // nothing is written until a change
    auto made = rig->keeper->notify(noticeRequest(R"({"text":"Named for me"})"), "agent");
    ASSERT_TRUE(made);
    // The stored counter names the next unnamed notice, so names made before the restart are not
    // handed out again.
    EXPECT_EQ(made->name, "notice-41");

    // A card saved while the clock ran a day ahead lives its lifetime from now, not a day more.
    EXPECT_EQ(board.card("ahead")->updatedAt, clock);
    // The 10 s count from the load, when the stamp was pulled back to now. With the stamp as
    // saved, "ahead" would live another 86410 s.
    clock.seconds += 10;
    rig->keeper->advanceNow();
    EXPECT_EQ(cardNames(rig->keeper->board()), (std::vector<std::string>{"fresh", "forever"}));
}

// A broken file reads as an empty board and is replaced by the next save; a file of a newer
// version is never written over, and cards and held notices wait until it is moved away.
TEST_F(BoardKeeperTest, BrokenAndNewerBoardFiles) {
    // Covers a syntax error, a wrong top-level type, a field of the wrong type and a version that
    // is not a number. The rig lives for one round, so each file is met by a new keeper.
    for (const char* broken : {"{not json", "[]", R"({"notices":5,"cards":[]})",
                               R"({"version":"2","cards":[]})", "\xFF\xFE"}) {
        SCOPED_TRACE(broken);
        write("board.json", broken);
        auto rig = startKeeper();
        EXPECT_TRUE(rig->keeper->board().empty());
        // Starting leaves the broken file as it was; the first save is what replaces it.
        EXPECT_EQ(read("board.json"), broken);
        ASSERT_TRUE(rig->keeper->setCard(cardRequest("inbox", R"({"text":"Inbox"})"), "cli"));
        EXPECT_EQ(cardNames(savedBoard()), std::vector<std::string>{"inbox"});
    }

    Board newer = Board::fromRecords({notice("door", true)}, {card("inbox")});
    // The records themselves are valid, so the version alone is why the keeper starts empty.
    writeBoard(newer, CompanionStore::kBoardVersion + 1);
    const std::string file = read("board.json");
    auto rig = startKeeper();
    BoardKeeper& keeper = *rig->keeper;
    EXPECT_TRUE(keeper.board().empty());
    const auto refused = keeper.setCard(cardRequest("temp", R"({"text":"21 C"})"), "cli");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BoardRefusal::Kind::NotSaved);
    EXPECT_NE(refused.error().error.find("newer version"), std::string::npos)
        << refused.error().error;
    EXPECT_FALSE(keeper.notify(noticeRequest(R"({"name":"a","text":"A","hold":true})"), "cli"));
    ASSERT_TRUE(keeper.notify(noticeRequest(R"({"name":"b","text":"B"})"), "cli"));
    EXPECT_EQ(read("board.json"), file);
    EXPECT_EQ(noticeNames(keeper.board()), std::vector<std::string>{"b"});

    // The keeper is still running when the file is moved away, and the next change saves without a
    // restart. The new file holds "temp" alone: nothing is merged from the newer one.
    ASSERT_TRUE(QFile::rename(path("board.json"), path("board.newer.json")));
    ASSERT_TRUE(keeper.setCard(cardRequest("temp", R"({"text":"21 C"})"), "cli"));
    EXPECT_EQ(cardNames(savedBoard()), std::vector<std::string>{"temp"});
    EXPECT_NE(read("board.json").find("\"version\": 1"), std::string::npos) << read("board.json");
    EXPECT_EQ(read("board.newer.json"), file);
}

// ---- time

TEST_F(BoardKeeperTest, ACardsLifetimeEndsAndStaysEndedAcrossARestart) {
    auto rig = startKeeper();
    auto device = admittedDevice(*rig->parts, QStringLiteral("one"));
    ASSERT_TRUE(
        rig->keeper->setCard(cardRequest("deploy", R"({"text":"Deploy","lifetime":10})"), "cli"));
    ASSERT_TRUE(rig->keeper->setCard(cardRequest("inbox", R"({"text":"Inbox"})"), "cli"));
    ASSERT_TRUE(
        rig->keeper->setCard(cardRequest("temp", R"({"text":"21 C","lifetime":20})"), "cli"));
    // Waits until the display has caught up, so that the wait after the clock moves looks at a
    // board sent for that change.
    ASSERT_TRUE(waitUntil([&] {
        const auto boards = boardsOf(*device);
        return !boards.empty() && boards.back() == rig->keeper->board();
    }));

    QSignalSpy changes(rig->keeper.get(), &BoardKeeper::boardChanged);
    // Lands exactly on the end of "deploy": a card is gone once its full lifetime has passed, not
    // just after it. "temp" has 10 s left.
    clock.seconds += 10;
    rig->keeper->advanceNow();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(cardNames(rig->keeper->board()), (std::vector<std::string>{"inbox", "temp"}));
    EXPECT_EQ(cardNames(savedBoard()), (std::vector<std::string>{"inbox", "temp"}));
    ASSERT_TRUE(waitUntil([&] {
        const auto boards = boardsOf(*device);
        return !boards.empty() && cardNames(boards.back()) == cardNames(rig->keeper->board());
    }));

    // The file still names "temp" when its lifetime ends while the companion is not running.
    rig.reset();
    // Now 20 s have passed since "temp" was set, its whole lifetime, the last 10 with no keeper
    // running.
    clock.seconds += 10;
    rig = startKeeper();
    EXPECT_EQ(cardNames(rig->keeper->board()), std::vector<std::string>{"inbox"});
}

// The keeper's own timer ends a notice when its time is up and the displays are told.
TEST_F(BoardKeeperTest, TheTimerEndsANoticeAndTheDisplaysAreTold) {
    // Built by hand because startKeeper() would put in the fixture's clock, which stands still,
    // and the keeper's timer has to reach a real end.
    auto rig = std::make_unique<KeeperRig>(
        dir, [] { return Date::now(); }, BoardKeeperOptions{});
    auto device = admittedDevice(*rig->parts, QStringLiteral("one"));
    ASSERT_TRUE(rig->keeper->notify(noticeRequest(R"({"name":"blink","text":"Blink","seconds":1})"),
                                    "cli"));
    // Nothing calls advanceNow() here, so it must be the keeper's own timer that removes the
    // notice.
    ASSERT_TRUE(waitUntil([&] { return rig->keeper->board().empty(); }));
    ASSERT_TRUE(waitUntil([&] {
        const auto boards = boardsOf(*device);
        // Two boards at least: one with the notice and one without it. Checking for an empty last
        // board alone would not show that the display ever had the notice.
        return boards.size() >= 2 && boards.back().empty();
    }));
    EXPECT_EQ(noticeNames(boardsOf(*device).front()), std::vector<std::string>{"blink"});
}

TEST_F(BoardKeeperTest, FocusHoldsBackNormalNoticesAndLetsUrgentOnesShow) {
    auto rig = startKeeper();
    BoardKeeper& keeper = *rig->keeper;
    Companion& deck = rig->parts->companion;
    ASSERT_TRUE(keeper.notify(noticeRequest(R"({"name":"mail","text":"Mail"})"), "cli"));
    EXPECT_EQ(keeper.board().showing()->name, "mail");

    // Focus starts: the notice that showed goes back to the queue.
    ASSERT_TRUE(deck.startFocus(std::nullopt, std::nullopt).changed());
    // Checked straight after startFocus() with no turn of the event loop: the keeper has followed
    // the countdown by the time the call returns.
    EXPECT_EQ(keeper.board().showing(), nullptr);
    auto held = keeper.notify(noticeRequest(R"({"name":"build","text":"Build failed"})"), "cli");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->sentence, R"(Posted notice "build"; it waits for the focus countdown to end.)");
    auto urgent =
        keeper.notify(noticeRequest(R"({"name":"fire","text":"Fire","priority":"urgent"})"), "cli");
    ASSERT_TRUE(urgent);
    EXPECT_EQ(urgent->sentence, R"(Posted notice "fire"; it shows now.)");

    // The urgent one's time passes; the others still wait for the countdown.
    clock.seconds += 8;
    keeper.advanceNow();
    EXPECT_EQ(keeper.board().showing(), nullptr);
    // The two ways to leave the screen differ: "fire" had its time and is gone, while "mail" was
    // interrupted by the focus and is still in the queue, ahead of the later "build".
    EXPECT_EQ(noticeNames(keeper.board()), (std::vector<std::string>{"mail", "build"}));

    // The countdown ends by itself: what waited shows.
    clock.seconds += 25 * 60;
    keeper.advanceNow();
    ASSERT_NE(keeper.board().showing(), nullptr);
    EXPECT_EQ(keeper.board().showing()->name, "mail");

    // Started again and stopped: the board follows the deck without being told.
    ASSERT_TRUE(deck.startFocus(std::nullopt, std::nullopt).changed());
    EXPECT_EQ(keeper.board().showing(), nullptr);
    ASSERT_TRUE(deck.stopFocus().changed());
    ASSERT_NE(keeper.board().showing(), nullptr);
    EXPECT_EQ(keeper.board().showing()->name, "mail");
}

// ---- the displays

TEST_F(BoardKeeperTest, DisplaysGetTheBoardAfterHelloAndTheirDismissals) {
    auto rig = startKeeper();
    BoardKeeper& keeper = *rig->keeper;
    auto device = admittedDevice(*rig->parts, QStringLiteral("one"));
    ASSERT_TRUE(keeper.setCard(cardRequest("inbox", R"({"text":"Inbox 3"})"), "http"));
    ASSERT_TRUE(keeper.notify(noticeRequest(R"({"name":"build","text":"Build failed"})"), "cli"));
    // The paced message for these two changes has to arrive before `received` is cleared; a late
    // one would be taken for the answer to the hello.
    ASSERT_TRUE(waitUntil([&] {
        const auto boards = boardsOf(*device);
        return !boards.empty() && boards.back() == keeper.board();
    }));
    device->received.clear();

    // Hello: the state, then the board.
    device->link->send(WireMessage{WireMessage::Hello{"one", "Desk one", 0}});
    ASSERT_TRUE(waitUntil([&] { return !boardsOf(*device).empty(); }));
    const auto snapshot =
        std::find_if(device->received.begin(), device->received.end(),
                     [](const WireMessage& m) { return m.as<WireMessage::Snapshot>(); });
    const auto board =
        std::find_if(device->received.begin(), device->received.end(),
                     [](const WireMessage& m) { return m.as<WireMessage::BoardUpdate>(); });
    // Compares positions in one list: the snapshot must stand before the board. If none came, its
    // iterator is the end and the check fails. The wait above makes sure there is a board to read.
    EXPECT_LT(snapshot, board);
    EXPECT_EQ(board->as<WireMessage::BoardUpdate>()->board, keeper.board());

    // A dismissal of a name that is not there is ignored; one of the notice removes it, and every
    // display is sent the board without it.
    QSignalSpy changes(&keeper, &BoardKeeper::boardChanged);
    // The unknown name goes first, so it has been handled by the time "build" is gone. A count of
    // 1 then shows that it made no change.
    device->link->send(WireMessage{WireMessage::Dismiss{"nope"}});
    device->link->send(WireMessage{WireMessage::Dismiss{"build"}});
    ASSERT_TRUE(waitUntil([&] { return keeper.board().notice("build") == nullptr; }));
    EXPECT_EQ(changes.count(), 1);
    ASSERT_TRUE(waitUntil([&] {
        const auto boards = boardsOf(*device);
        return boards.back().notices().empty() &&
               cardNames(boards.back()) == cardNames(keeper.board());
    }));

    // A dismissal that cannot be saved changes nothing, and the displays are sent the board
    // again, so that the one that hid the notice shows it again.
    ASSERT_TRUE(
        keeper.notify(noticeRequest(R"({"name":"door","text":"Door","hold":true})"), "cli"));
    ASSERT_TRUE(waitUntil([&] { return boardsOf(*device).back() == keeper.board(); }));
    // The board sent again after the failed dismissal equals the last one, so its contents cannot
    // show that it came; the number of messages can.
    const auto sent = boardsOf(*device).size();
    breakFolder();
    device->link->send(WireMessage{WireMessage::Dismiss{"door"}});
    ASSERT_TRUE(waitUntil([&] { return boardsOf(*device).size() > sent; }));
    EXPECT_NE(boardsOf(*device).back().notice("door"), nullptr);
    EXPECT_NE(keeper.board().notice("door"), nullptr);
    mendFolder();

    // A peer that is not admitted cannot dismiss.
    ASSERT_TRUE(keeper.notify(noticeRequest(R"({"name":"mail","text":"Mail"})"), "cli"));
    // Handed to the companion directly, not over the link, so the result can be checked at once
    // without a wait.
    rig->parts->companion.handleMessage(WireMessage{WireMessage::Dismiss{"mail"}},
                                        Peer::create(QStringLiteral("stranger")));
    EXPECT_NE(keeper.board().notice("mail"), nullptr);
}

// Changes that come faster than the pace reach the displays as far fewer messages, the last one
// always the newest board.
TEST_F(BoardKeeperTest, BoardsAreSentPacedTheNewestLast) {
    BoardKeeperOptions options;
    options.pace = std::chrono::milliseconds(100);
    auto rig = startKeeper(options);
    BoardKeeper& keeper = *rig->keeper;
    auto device = admittedDevice(*rig->parts, QStringLiteral("one"));
    // Asks for the text as well as for equality with the keeper's board, so the wait is tied to
    // the one change the test names.
    const auto newestArrived = [&](const std::string& text) {
        const auto boards = boardsOf(*device);
        return !boards.empty() && boards.back() == keeper.board() &&
               boards.back().notice("count") && boards.back().notice("count")->text == text;
    };

    // 100 changes at once: one message.
    for (int i = 1; i <= 100; ++i) {
        // The loop never returns to the event loop, so no timer can fire until the wait. One
        // message in all also shows that the first change is not sent from inside notify().
        const std::string body = R"({"name":"count","text":"Count )" + std::to_string(i) + "\"}";
        ASSERT_TRUE(keeper.notify(noticeRequest(body.c_str()), "cli"));
    }
    ASSERT_TRUE(waitUntil([&] { return newestArrived("Count 100"); }));
    EXPECT_EQ(boardsOf(*device).size(), 1u);

    // 100 changes with the event loop turning between them: no more than one message a pace.
    const std::size_t before = boardsOf(*device).size();
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 1; i <= 100; ++i) {
        const std::string body = R"({"name":"count","text":"Again )" + std::to_string(i) + "\"}";
        ASSERT_TRUE(keeper.notify(noticeRequest(body.c_str()), "cli"));
        // Lets the pace timer fire between changes, which is what could produce many messages.
        QCoreApplication::processEvents();
    }
    // Whole paces, rounded down, and taken before the wait. The 2 added below stand for the
    // message at the start and the one still pending at the end: in 250 ms, sends at 0, 100 and
    // 200 and a last one at 300 make 4, which is 2 + 2.
    const auto paces = static_cast<std::size_t>(elapsed.elapsed() / options.pace.count());
    ASSERT_TRUE(waitUntil([&] { return newestArrived("Again 100"); }));
    EXPECT_LE(boardsOf(*device).size() - before, paces + 2);
}

}  // namespace
}  // namespace velmora
