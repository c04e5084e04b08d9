#include "companion/core/companion.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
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

    c->admission.disconnectDevice(QStringLiteral("one"));
    ASSERT_TRUE(
        waitUntil([&] { return !c->admission.connectedIDs().contains(QStringLiteral("one")); }));
    EXPECT_FALSE(c->admission.knownDevices()[0].allowed);
    EXPECT_EQ(c->admission.knownDevices()[0].lastSeen, clock);
    // It keeps inviting and keeps being refused, without a request.
    const auto endings = one->endings.size();
    ASSERT_TRUE(waitUntil([&] { return one->endings.size() > endings + 1; }));
    EXPECT_TRUE(c->admission.requests().empty());

    c->admission.forgetDevice(QStringLiteral("two"));
    ASSERT_TRUE(waitUntil([&] { return c->admission.connectedIDs().isEmpty(); }));
    ASSERT_EQ(c->admission.knownDevices().size(), 1u);
    // Its next invitation is a new request.
    ASSERT_TRUE(waitUntil([&] { return c->admission.requests().size() == 1; }));
    EXPECT_EQ(c->admission.requests()[0].id, "two");
    // Messages from peers that are no longer admitted change nothing.
    c->admission.reconnectDevice(QStringLiteral("one"));
    ASSERT_TRUE(
        waitUntil([&] { return c->admission.connectedIDs().contains(QStringLiteral("one")); }));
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
