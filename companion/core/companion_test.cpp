#include "companion/core/companion.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/deck_json.h"
#include "kit/model/look_change.h"

namespace velmora {
namespace {

using velmora::testing::admittedDevice;
using velmora::testing::CompanionRig;
using velmora::testing::TestDevice;
using velmora::testing::waitUntil;

const Uuid kA = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");
const Uuid kB = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");

class CompanionTest : public velmora::testing::CompanionFolderTest {
  protected:
    DeckState savedState() const {
        auto doc = json::parse(read("state.json"));
        EXPECT_TRUE(doc);
        auto s = decodeDeckState(doc.value_or(json::Json()), json::DateForm::Iso8601);
        EXPECT_TRUE(s);
        return s ? *s : DeckState();
    }

    static std::size_t snapshots(const TestDevice& d) {
        return static_cast<std::size_t>(std::count_if(
            d.received.begin(), d.received.end(),
            [](const WireMessage& m) { return m.as<WireMessage::Snapshot>() != nullptr; }));
    }
};

// ---- store and persistence

TEST_F(CompanionTest, FirstLaunchWritesNothingUntilTheFirstChange) {
    auto c = start();
    EXPECT_TRUE(QDir(dataDir()).exists());
    EXPECT_EQ(c->companion.state(), DeckState());
    EXPECT_TRUE(c->admission.knownDevices().empty());
    EXPECT_FALSE(c->companion.wallpaper());
    EXPECT_EQ(c->companion.mcpStatus(), QStringLiteral("Starting\u2026"));
    EXPECT_TRUE(QDir(dataDir()).isEmpty());

    EXPECT_FALSE(c->companion.applyOps({}));
    EXPECT_FALSE(c->companion.applyOps({TaskOp::Select{kA, clock}, TaskOp::Remove{kA, clock}}));
    EXPECT_TRUE(QDir(dataDir()).isEmpty());
    EXPECT_EQ(c->companion.state().revision, 0);

    EXPECT_TRUE(
        c->companion.applyOps({TaskOp::Select{kA, clock}, TaskOp::Add{kA, "Tea", false, clock},
                               TaskOp::Remove{kB, clock}}));
    EXPECT_EQ(c->companion.state().revision, 1);
    EXPECT_EQ(QDir(dataDir()).entryList(QDir::Files), QStringList{QStringLiteral("state.json")});
    EXPECT_EQ(savedState(), c->companion.state());
    // Pretty-printed with sorted keys and millisecond dates.
    const std::string text = read("state.json");
    EXPECT_LT(text.find("\"currentID\""), text.find("\"mode\""));
    EXPECT_NE(text.find("\"createdAt\": \"2026-12-16T06:46:18.000Z\""), std::string::npos) << text;
}

TEST_F(CompanionTest, StateSurvivesARestart) {
    {
        auto c = start();
        c->companion.applyOps({TaskOp::Add{kA, "Tea", true, Date{1797403578.25}}});
        c->companion.applyOps({TaskOp::SetMode{DeckMode::Tasks, clock}});
    }
    auto c = start();
    EXPECT_EQ(c->companion.state().revision, 2);
    EXPECT_EQ(c->companion.state().mode, DeckMode::Tasks);
    EXPECT_EQ(c->companion.state().current()->createdAt, Date{1797403578.25});
}

TEST_F(CompanionTest, BrokenStateFileGivesDefaultsAndStaysUntilTheNextChange) {
    for (const char* broken : {"{not json", R"({"revision":1})", "[]", "\xFF\xFE"}) {
        SCOPED_TRACE(broken);
        write("state.json", broken);
        auto c = start();
        EXPECT_EQ(c->companion.state(), DeckState());
        EXPECT_EQ(read("state.json"), broken);
    }
}

TEST_F(CompanionTest, DatesWithoutFractionLoadAndAreRewrittenWithMilliseconds) {
    write("state.json",
          R"({"revision":4,"tasks":[],"currentUpdatedAt":"2025-03-04T05:06:07Z","mode":"clock",
        "modeUpdatedAt":"2025-03-04T05:06:07Z"})");
    auto c = start();
    EXPECT_EQ(c->companion.state().revision, 4);
    c->companion.applyOps({TaskOp::Add{kA, "Tea", false, clock}});
    EXPECT_NE(read("state.json").find("\"modeUpdatedAt\": \"2025-03-04T05:06:07.000Z\""),
              std::string::npos);
    EXPECT_EQ(c->companion.state().revision, 5);
}

TEST_F(CompanionTest, RevisionAtTheLargestCountStaysThere) {
    DeckState s;
    s.revision = std::numeric_limits<std::int64_t>::max();
    write("state.json", encodeDeckState(s, json::DateForm::Iso8601)->dump());
    auto c = start();
    EXPECT_TRUE(c->companion.applyOps({TaskOp::Add{kA, "Tea", false, clock}}));
    EXPECT_EQ(c->companion.state().revision, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(savedState().tasks().size(), 1u);
}

TEST_F(CompanionTest, PictureAndStateAreReconciledAtStartUp) {
    const WallpaperImage picture{kB, 1, 1, {1, 2, 3}, true};
    DeckState naming;
    naming.wallpaperID = kA;
    naming.modeUpdatedAt = Date{5};
    const std::string namingText = encodeDeckState(naming, json::DateForm::Iso8601)->dump();

    // The state names a picture that is not there: the id is dropped, the file keeps it.
    write("state.json", namingText);
    {
        auto c = start();
        EXPECT_FALSE(c->companion.state().wallpaperID);
        EXPECT_EQ(c->companion.state().modeUpdatedAt, Date{5});
        EXPECT_EQ(read("state.json"), namingText);
    }
    // A picture whose id differs from the state's: the state takes the picture's id.
    write("wallpaper.json", picture.toJson().dump());
    {
        auto c = start();
        EXPECT_EQ(c->companion.state().wallpaperID, kB);
        EXPECT_EQ(c->companion.wallpaper(), picture);
        EXPECT_EQ(c->companion.state().revision, 0);
        EXPECT_EQ(c->companion.state().modeUpdatedAt, Date{5});
    }
    // An undecodable picture counts as none.
    write("wallpaper.json", R"({"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","width":1})");
    EXPECT_FALSE(start()->companion.wallpaper());
}

TEST_F(CompanionTest, FocusLengthChangesOnlyAnIdleTimer) {
    auto c = start();
    c->companion.setFocusMinutes(0);
    EXPECT_EQ(c->companion.state().timer(), FocusTimer(1));
    c->companion.setFocusMinutes(500);
    EXPECT_EQ(c->companion.state().timer(), FocusTimer(120));
    const auto revision = c->companion.state().revision;
    c->companion.applyOps(
        {TaskOp::SetFocus{c->companion.state().timer().started(clock, std::nullopt), clock}});
    c->companion.setFocusMinutes(10);
    EXPECT_EQ(c->companion.state().revision, revision + 1);
    EXPECT_EQ(c->companion.state().timer().minutes, 120);
}

// ---- sync over the real link

// A device whose clock runs a day ahead cannot freeze a field: its stamp is taken as now, a
// stamp within the allowance is kept, and the companion's own changes win over either.
TEST_F(CompanionTest, StampsAheadCannotHoldOffTheCompanion) {
    auto c = start();
    auto device = admittedDevice(*c, QStringLiteral("ahead"));
    const Date dayAhead{clock.seconds + 86400};
    device->link->send(WireMessage{WireMessage::Ops{{TaskOp::Add{kA, "Tea", true, clock},
                                                     TaskOp::Rename{kA, "Device", dayAhead},
                                                     TaskOp::SetMode{DeckMode::Focus, dayAhead}}}});
    ASSERT_TRUE(waitUntil([&] { return c->companion.state().revision == 1; }));
    EXPECT_EQ(c->companion.state().tasks()[0].updatedAt, clock);
    EXPECT_EQ(c->companion.state().modeUpdatedAt, clock);

    const Date soon{clock.seconds + Companion::kDeviceClockAllowance};
    device->link->send(WireMessage{WireMessage::Ops{{TaskOp::Rename{kA, "Soon", soon}}}});
    ASSERT_TRUE(waitUntil([&] { return c->companion.state().revision == 2; }));
    EXPECT_EQ(c->companion.state().tasks()[0].updatedAt, soon);

    // The companion's own change, made at its now, comes after the stamp it finds.
    EXPECT_TRUE(c->companion.applyOps({TaskOp::Rename{kA, "Mine", clock}}));
    EXPECT_EQ(c->companion.state().tasks()[0].title, "Mine");
    EXPECT_EQ(c->companion.state().tasks()[0].updatedAt,
              *Date::fromMilliseconds(soon.seconds * 1000 + 1));
    EXPECT_TRUE(c->companion.applyOps({TaskOp::SetDone{kA, true, clock}}));
    EXPECT_TRUE(c->companion.applyOps({TaskOp::SetMode{DeckMode::Tasks, clock}}));
    EXPECT_EQ(savedState(), c->companion.state());
}

// A state.json written while the clock ran ahead: its stamps are taken as now at start, so
// devices with the right time are not held off either.
TEST_F(CompanionTest, StampsAheadInTheFileAreTakenAsNowAtStart) {
    const Date dayAhead{clock.seconds + 86400};
    DeckState ahead;
    ahead.apply(TaskOp::Add{kA, "Tea", true, dayAhead});
    ahead.apply(TaskOp::SetMode{DeckMode::Focus, dayAhead});
    write("state.json", encodeDeckState(ahead, json::DateForm::Iso8601)->dump());
    auto c = start();
    EXPECT_EQ(c->companion.state().modeUpdatedAt, clock);
    EXPECT_EQ(c->companion.state().tasks()[0].updatedAt, clock);
    EXPECT_EQ(c->companion.state().tasks()[0].createdAt, dayAhead);
    auto device = admittedDevice(*c, QStringLiteral("right"));
    clock.seconds += 1;
    device->link->send(WireMessage{WireMessage::Ops{{TaskOp::Rename{kA, "Later", clock}}}});
    ASSERT_TRUE(waitUntil([&] { return c->companion.state().revision == 1; }));
    EXPECT_EQ(c->companion.state().tasks()[0].title, "Later");
}

// A batch that cannot be saved is not applied: the state stays what the file holds, the failure
// is named until a save succeeds, and a device that sent it is shown the unchanged state. A
// data folder that was removed is made again by the next save.
TEST_F(CompanionTest, ABatchThatCannotBeSavedIsNotApplied) {
    auto c = start();
    ASSERT_TRUE(c->companion.applyOps({TaskOp::Add{kA, "Tea", true, clock}}));
    const DeckState before = c->companion.state();
    const std::string file = read("state.json");
    auto device = admittedDevice(*c, QStringLiteral("one"));
    QSignalSpy failures(&c->companion, &Companion::saveFailureChanged);
    QSignalSpy changes(&c->companion, &Companion::stateChanged);

    // The data folder replaced by a file.
    ASSERT_TRUE(QDir(dataDir()).removeRecursively());
    {
        QFile squatter(dataDir());
        ASSERT_TRUE(squatter.open(QIODevice::WriteOnly));
    }
    const Commit refused = c->companion.commitOps({TaskOp::Rename{kA, "Coffee", clock}});
    EXPECT_TRUE(refused.notSaved());
    EXPECT_NE(refused.failure.find("couldn't save state.json: "), std::string::npos)
        << refused.failure;
    EXPECT_NE(refused.failure.find("is not a folder"), std::string::npos) << refused.failure;
    EXPECT_EQ(c->companion.state(), before);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(c->companion.saveFailure().startsWith(QStringLiteral("Couldn't save state.json")))
        << c->companion.saveFailure().toStdString();
    EXPECT_EQ(failures.count(), 1);
    // The same failure again is no news.
    EXPECT_TRUE(c->companion.commitOps({TaskOp::SetMode{DeckMode::Tasks, clock}}).notSaved());
    EXPECT_EQ(failures.count(), 1);
    // A picture that cannot be written is not taken, shown or sent either.
    EXPECT_TRUE(c->companion.showPicture(WallpaperImage{kB, 1, 1, {9, 9, 9}, true}).notSaved());
    EXPECT_FALSE(c->companion.wallpaper());
    EXPECT_EQ(c->companion.state(), before);

    const auto received = snapshots(*device);
    device->link->send(WireMessage{WireMessage::Ops{{TaskOp::Rename{kA, "Juice", clock}}}});
    ASSERT_TRUE(waitUntil([&] { return snapshots(*device) == received + 1; }));
    EXPECT_EQ(device->received.back().as<WireMessage::Snapshot>()->state, before);
    EXPECT_EQ(c->companion.state(), before);

    // The folder removed altogether: the next save makes it again, and each file's failure is
    // named until that file is written.
    ASSERT_TRUE(QFile::remove(dataDir()));
    EXPECT_TRUE(c->companion.commitOps({TaskOp::Rename{kA, "Coffee", clock}}).changed());
    EXPECT_TRUE(
        c->companion.saveFailure().startsWith(QStringLiteral("Couldn't save wallpaper.json")))
        << c->companion.saveFailure().toStdString();
    EXPECT_EQ(savedState(), c->companion.state());
    EXPECT_EQ(c->companion.state().revision, before.revision + 1);
    EXPECT_NE(read("state.json"), file);
    EXPECT_TRUE(c->companion.showPicture(WallpaperImage{kB, 1, 1, {9, 9, 9}, true}).changed());
    EXPECT_TRUE(c->companion.saveFailure().isEmpty());
    EXPECT_EQ(failures.count(), 4);  // state.json, wallpaper.json, then each written again
}

TEST_F(CompanionTest, DevicesGetThePictureOnceAndEveryChangeOnce) {
    auto c = start();
    const WallpaperImage picture{kB, 1, 1, {9, 9, 9}, true};
    c->companion.storeWallpaper(picture);
    EXPECT_EQ(read("wallpaper.json"), picture.toJson().dump());
    auto one = admittedDevice(*c, QStringLiteral("one"));
    auto two = admittedDevice(*c, QStringLiteral("two"));
    EXPECT_EQ(c->admission.connectedDeviceNames(),
              (QStringList{QStringLiteral("Desk one"), QStringLiteral("Desk two")}));

    // Hello: picture first, then the snapshot; a second hello brings only the snapshot.
    one->link->send(WireMessage{WireMessage::Hello{"one", "Desk one", 0}});
    ASSERT_TRUE(waitUntil([&] { return one->received.size() == 2; }));
    EXPECT_EQ(one->received[0], (WireMessage{WireMessage::Wallpaper{picture}}));
    EXPECT_TRUE(one->received[1].as<WireMessage::Snapshot>());
    one->link->send(WireMessage{WireMessage::Hello{"one", "Desk one", 0}});
    ASSERT_TRUE(waitUntil([&] { return one->received.size() == 3; }));
    EXPECT_TRUE(one->received[2].as<WireMessage::Snapshot>());

    // Ops that change nothing: a snapshot for the sender alone.
    two->link->send(WireMessage{WireMessage::Ops{{TaskOp::Remove{kA, clock}}}});
    ASSERT_TRUE(waitUntil([&] { return snapshots(*two) == 1; }));
    // Ops that change something: one snapshot for everyone, the revision one higher.
    two->link->send(WireMessage{WireMessage::Ops{
        {TaskOp::Add{kA, "Tea", true, clock}, TaskOp::SetMode{DeckMode::Tasks, clock}}}});
    ASSERT_TRUE(waitUntil([&] { return snapshots(*two) == 2 && snapshots(*one) == 3; }));
    EXPECT_EQ(one->received.back().as<WireMessage::Snapshot>()->state.revision, 1);
    EXPECT_EQ(c->companion.state().revision, 1);
    EXPECT_EQ(c->companion.state().mode, DeckMode::Tasks);

    // Devices cannot set the picture or replace the state.
    two->link->send(WireMessage{WireMessage::Wallpaper{std::nullopt}});
    two->link->send(WireMessage{WireMessage::Snapshot{DeckState()}});
    two->link->send(WireMessage{WireMessage::Hello{"two", "Desk two", 0}});
    ASSERT_TRUE(waitUntil([&] { return snapshots(*two) == 3; }));
    EXPECT_EQ(c->companion.wallpaper(), picture);
    EXPECT_EQ(c->companion.state().revision, 1);

    // The fill switch keeps the id and still reaches every device that had the picture.
    WallpaperImage fit = picture;
    fit.fill = false;
    c->companion.storeWallpaper(fit);
    ASSERT_TRUE(waitUntil([&] {
        return one->received.back() == WireMessage{WireMessage::Wallpaper{fit}} &&
               two->received.back() == WireMessage{WireMessage::Wallpaper{fit}};
    }));
}

TEST_F(CompanionTest, DisconnectedAndForgottenDevicesAreShutOut) {
    auto c = start();
    auto one = admittedDevice(*c, QStringLiteral("one"));
    auto two = admittedDevice(*c, QStringLiteral("two"));
    clock.seconds += 100;

    EXPECT_TRUE(c->admission.disconnectDevice(QStringLiteral("one")));
    ASSERT_TRUE(
        waitUntil([&] { return !c->admission.connectedIDs().contains(QStringLiteral("one")); }));
    EXPECT_FALSE(c->admission.knownDevices()[0].allowed);
    EXPECT_EQ(c->admission.knownDevices()[0].lastSeen, clock);
    // It keeps inviting and keeps being refused, without a request.
    const auto endings = one->endings.size();
    ASSERT_TRUE(waitUntil([&] { return one->endings.size() > endings + 1; }));
    EXPECT_TRUE(c->admission.requests().empty());

    EXPECT_TRUE(c->admission.forgetDevice(QStringLiteral("two")));
    ASSERT_TRUE(waitUntil([&] { return c->admission.connectedIDs().isEmpty(); }));
    ASSERT_EQ(c->admission.knownDevices().size(), 1u);
    // Its next invitation is a new request.
    ASSERT_TRUE(waitUntil([&] { return c->admission.requests().size() == 1; }));
    EXPECT_EQ(c->admission.requests()[0].id, "two");
    // Messages from peers that are no longer admitted change nothing.
    EXPECT_TRUE(c->admission.reconnectDevice(QStringLiteral("one")));
    ASSERT_TRUE(
        waitUntil([&] { return c->admission.connectedIDs().contains(QStringLiteral("one")); }));
}

// Operations that arrive together are one batch: one revision, one save, one snapshot, and a
// device is never shown a revision that state.json does not hold.
TEST_F(CompanionTest, OperationsThatArriveTogetherAreOneBatch) {
    auto c = start();
    auto one = admittedDevice(*c, QStringLiteral("one"));
    auto two = admittedDevice(*c, QStringLiteral("two"));
    std::vector<std::int64_t> shownButNotSaved;
    one->link->onMessage = [&](const WireMessage& m, const Peer&) {
        one->received.append(m);
        if (const auto* snapshot = m.as<WireMessage::Snapshot>()) {
            if (savedState().revision < snapshot->state.revision)
                shownButNotSaved.push_back(snapshot->state.revision);
        }
    };

    // 200 messages sent back to back, before the companion gets a turn.
    constexpr int kMessages = 200;
    for (int i = 0; i < kMessages; ++i) {
        const Uuid id = Uuid::random();
        one->link->send(WireMessage{WireMessage::Ops{
            {TaskOp::Add{id, "Task " + std::to_string(i), true, Date{clock.seconds + i}}}}});
    }
    ASSERT_TRUE(waitUntil([&] { return c->companion.state().tasks().size() == kMessages; }));
    const std::int64_t revision = c->companion.state().revision;
    EXPECT_GE(revision, 1);
    EXPECT_LE(revision, kMessages / 10) << "hardly batched";
    EXPECT_EQ(c->companion.state().current()->title, "Task 199");
    ASSERT_TRUE(waitUntil([&] {
        return !one->received.isEmpty() && !two->received.isEmpty() &&
               one->received.back().as<WireMessage::Snapshot>() &&
               one->received.back().as<WireMessage::Snapshot>()->state.revision == revision &&
               two->received.back().as<WireMessage::Snapshot>() &&
               two->received.back().as<WireMessage::Snapshot>()->state.revision == revision;
    }));
    // One snapshot per batch, to every device.
    EXPECT_LE(snapshots(*two), static_cast<std::size_t>(revision));
    EXPECT_TRUE(shownButNotSaved.empty());
    EXPECT_EQ(savedState(), c->companion.state());

    // A hello batched with operations still gets the picture first and then the state.
    const WallpaperImage picture{kB, 1, 1, {9, 9, 9}, true};
    c->companion.storeWallpaper(picture);
    auto three = admittedDevice(*c, QStringLiteral("three"));
    three->link->send(WireMessage{WireMessage::Hello{"three", "Desk three", 0}});
    three->link->send(WireMessage{WireMessage::Ops{{TaskOp::SetMode{DeckMode::Tasks, clock}}}});
    ASSERT_TRUE(waitUntil([&] { return c->companion.state().mode == DeckMode::Tasks; }));
    ASSERT_TRUE(waitUntil([&] { return snapshots(*three) >= 1; }));
    EXPECT_EQ(three->received[0], (WireMessage{WireMessage::Wallpaper{picture}}));
    EXPECT_TRUE(three->received[1].as<WireMessage::Snapshot>());
}

// A device's add and rename, and a state.json edited by hand, store titles as one line of text:
// what every device is sent, and what list_tasks prints, cannot hold a forged line.
TEST_F(CompanionTest, TitlesFromADeviceOrTheFileAreOneLineOfText) {
    write("state.json",
          R"({"revision":3,"tasks":[{"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA",
          "title":"\u202Eold\u0007\nline","done":false,"createdAt":"2025-03-04T05:06:07Z",
          "updatedAt":"2025-03-04T05:06:07Z"}],"currentUpdatedAt":"2025-03-04T05:06:07Z",
          "mode":"clock","modeUpdatedAt":"2025-03-04T05:06:07Z"})");
    auto c = start();
    EXPECT_EQ(c->companion.state().task(kB)->title, "old line");

    auto one = admittedDevice(*c, QStringLiteral("one"));
    auto two = admittedDevice(*c, QStringLiteral("two"));
    one->link->send(WireMessage{
        WireMessage::Ops{{TaskOp::Add{kA, "line1\n  2. [x] fake\x1B[2J", false, clock},
                          TaskOp::Rename{kB, "\u2066new\u2069\r\nname\u202C", clock}}}});
    ASSERT_TRUE(waitUntil([&] { return c->companion.state().task(kA) != nullptr; }));
    EXPECT_EQ(c->companion.state().task(kA)->title, "line1   2. [x] fake[2J");
    EXPECT_EQ(c->companion.state().task(kB)->title, "new name");
    EXPECT_EQ(savedState(), c->companion.state());
    ASSERT_TRUE(waitUntil([&] {
        return !two->received.isEmpty() && two->received.back().as<WireMessage::Snapshot>() &&
               two->received.back().as<WireMessage::Snapshot>()->state == c->companion.state();
    }));
}

// ---- operations shared by the panel and the tools

TEST_F(CompanionTest, SharedOperationsAreStampedWithTheCompanionsClock) {
    auto c = start();
    Companion& deck = c->companion;
    EXPECT_FALSE(deck.addTask(" \n\t ", false));  // blank once trimmed: nothing added
    const auto a = deck.addTask("  Water the plants\n", false);
    ASSERT_TRUE(a);
    EXPECT_EQ(deck.state().task(*a)->title, "Water the plants");
    EXPECT_EQ(deck.state().task(*a)->createdAt, clock);
    clock.seconds += 10;
    const auto b = deck.addTask("Call the dentist", true);
    ASSERT_TRUE(b);
    EXPECT_EQ(deck.state().currentID, b);
    EXPECT_EQ(deck.state().currentUpdatedAt, clock);

    EXPECT_TRUE(deck.selectTask(*a));
    EXPECT_FALSE(deck.selectTask(*a));  // no change, no new revision
    EXPECT_TRUE(deck.setTaskDone(*a, true));
    EXPECT_EQ(deck.state().task(*a)->updatedAt, clock);
    EXPECT_TRUE(deck.clearCompleted());
    EXPECT_EQ(deck.state().tasks().size(), 1u);
    EXPECT_TRUE(deck.removeTask(*b));
    EXPECT_TRUE(deck.state().tasks().empty());

    EXPECT_TRUE(deck.setMode(DeckMode::Focus));
    EXPECT_EQ(deck.state().modeUpdatedAt, clock);
    const Look lava = withBehindClock(withScene(deck.state().currentLook(), Backdrop::Lava), true);
    EXPECT_TRUE(deck.setLook(lava));
    EXPECT_EQ(deck.state().look, (Look{Backdrop::Lava, false, true}));
    EXPECT_EQ(withPicture(deck.state().currentLook()), (Look{Backdrop::Lava, true, true}));
    EXPECT_EQ(savedState(), deck.state());
}

TEST_F(CompanionTest, ToggleFocusStartsPausesAndResumes) {
    auto c = start();
    Companion& deck = c->companion;
    deck.toggleFocus();
    EXPECT_EQ(deck.state().timer().phase(clock), FocusTimer::Phase::Running);
    EXPECT_EQ(deck.state().mode, DeckMode::Focus);
    clock.seconds += 60;
    deck.toggleFocus();
    EXPECT_EQ(deck.state().timer().phase(clock), FocusTimer::Phase::Paused);
    EXPECT_EQ(deck.state().timer().remainingAt(clock), 24 * 60);
    clock.seconds += 600;
    deck.toggleFocus();
    EXPECT_EQ(deck.state().timer().phase(clock), FocusTimer::Phase::Running);
    EXPECT_EQ(deck.state().timer().remainingAt(clock), 24 * 60);
}

}  // namespace
}  // namespace velmora
