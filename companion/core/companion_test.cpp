#include "companion/core/companion.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "companion/core/testing/companion_testing.h"
#include "kit/link/testing/link_testing.h"
#include "kit/model/deck_json.h"

namespace velmora {
namespace {

using velmora::testing::admittedDevice;

using velmora::testing::TestDevice;
using velmora::testing::waitUntil;

const Uuid kA = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");
const Uuid kB = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");

std::string intro(const std::string& id, const std::string& name) {
    return DeviceIntro{id, name}.encode();
}

class CompanionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Settings live under XDG_CONFIG_HOME; each test starts from none.
        QSettings(QStringLiteral("Velmora"), QStringLiteral("Velmora")).clear();
    }

    std::unique_ptr<Companion> start() {
        CompanionOptions o = velmora::testing::companionOptions(dir, clock);
        return std::make_unique<Companion>(o);
    }

    QString dataDir() const { return dir.filePath(QStringLiteral("data")); }
    QString path(const char* name) const {
        return dataDir() + QLatin1Char('/') + QLatin1String(name);
    }
    bool exists(const char* name) const { return QFile::exists(path(name)); }
    std::string read(const char* name) const {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    void write(const char* name, const std::string& text) {
        QDir().mkpath(dataDir());
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }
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

    QTemporaryDir dir;
    Date clock{1797403578};
};

// ---- store and persistence

TEST_F(CompanionTest, FirstLaunchWritesNothingUntilTheFirstChange) {
    auto c = start();
    EXPECT_TRUE(QDir(dataDir()).exists());
    EXPECT_EQ(c->state(), DeckState());
    EXPECT_TRUE(c->knownDevices().empty());
    EXPECT_FALSE(c->wallpaper());
    EXPECT_EQ(c->mcpStatus(), QStringLiteral("Starting\u2026"));
    EXPECT_TRUE(QDir(dataDir()).isEmpty());

    EXPECT_FALSE(c->applyOps({}));
    EXPECT_FALSE(c->applyOps({TaskOp::Select{kA, clock}, TaskOp::Remove{kA, clock}}));
    EXPECT_TRUE(QDir(dataDir()).isEmpty());
    EXPECT_EQ(c->state().revision, 0);

    EXPECT_TRUE(c->applyOps({TaskOp::Select{kA, clock}, TaskOp::Add{kA, "Tea", false, clock},
                             TaskOp::Remove{kB, clock}}));
    EXPECT_EQ(c->state().revision, 1);
    EXPECT_EQ(QDir(dataDir()).entryList(QDir::Files), QStringList{QStringLiteral("state.json")});
    EXPECT_EQ(savedState(), c->state());
    // Pretty-printed with sorted keys and millisecond dates.
    const std::string text = read("state.json");
    EXPECT_LT(text.find("\"currentID\""), text.find("\"mode\""));
    EXPECT_NE(text.find("\"createdAt\": \"2026-12-16T06:46:18.000Z\""), std::string::npos) << text;
}

TEST_F(CompanionTest, StateSurvivesARestart) {
    {
        auto c = start();
        c->applyOps({TaskOp::Add{kA, "Tea", true, Date{1797403578.25}}});
        c->applyOps({TaskOp::SetMode{DeckMode::Tasks, clock}});
    }
    auto c = start();
    EXPECT_EQ(c->state().revision, 2);
    EXPECT_EQ(c->state().mode, DeckMode::Tasks);
    EXPECT_EQ(c->state().current()->createdAt, Date{1797403578.25});
}

TEST_F(CompanionTest, BrokenStateFileGivesDefaultsAndStaysUntilTheNextChange) {
    for (const char* broken : {"{not json", R"({"revision":1})", "[]", "\xFF\xFE"}) {
        SCOPED_TRACE(broken);
        write("state.json", broken);
        auto c = start();
        EXPECT_EQ(c->state(), DeckState());
        EXPECT_EQ(read("state.json"), broken);
    }
}

TEST_F(CompanionTest, DatesWithoutFractionLoadAndAreRewrittenWithMilliseconds) {
    write("state.json",
          R"({"revision":4,"tasks":[],"currentUpdatedAt":"2025-03-04T05:06:07Z","mode":"clock",
        "modeUpdatedAt":"2025-03-04T05:06:07Z"})");
    auto c = start();
    EXPECT_EQ(c->state().revision, 4);
    c->applyOps({TaskOp::Add{kA, "Tea", false, clock}});
    EXPECT_NE(read("state.json").find("\"modeUpdatedAt\": \"2025-03-04T05:06:07.000Z\""),
              std::string::npos);
    EXPECT_EQ(c->state().revision, 5);
}

TEST_F(CompanionTest, RevisionAtTheLargestCountStaysThere) {
    DeckState s;
    s.revision = std::numeric_limits<std::int64_t>::max();
    write("state.json", encodeDeckState(s, json::DateForm::Iso8601)->dump());
    auto c = start();
    EXPECT_TRUE(c->applyOps({TaskOp::Add{kA, "Tea", false, clock}}));
    EXPECT_EQ(c->state().revision, std::numeric_limits<std::int64_t>::max());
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
        EXPECT_FALSE(c->state().wallpaperID);
        EXPECT_EQ(c->state().modeUpdatedAt, Date{5});
        EXPECT_EQ(read("state.json"), namingText);
    }
    // A picture whose id differs from the state's: the state takes the picture's id.
    write("wallpaper.json", picture.toJson().dump());
    {
        auto c = start();
        EXPECT_EQ(c->state().wallpaperID, kB);
        EXPECT_EQ(c->wallpaper(), picture);
        EXPECT_EQ(c->state().revision, 0);
        EXPECT_EQ(c->state().modeUpdatedAt, Date{5});
    }
    // An undecodable picture counts as none.
    write("wallpaper.json", R"({"id":"6FA459EA-EE8A-4CA4-894E-DB77E160355E","width":1})");
    EXPECT_FALSE(start()->wallpaper());
}

TEST_F(CompanionTest, SettingsFallBackToDefaultsWithoutBeingWrittenBack) {
    {
        QSettings settings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
        settings.setValue(QStringLiteral("voiceAgent"), QStringLiteral("eliza"));
        settings.setValue(QStringLiteral("fastVoiceModel"), QStringLiteral("maybe"));
        settings.setValue(QStringLiteral("customVoiceCommand"), QStringLiteral("my-agent --quick"));
    }
    auto c = start();
    EXPECT_EQ(c->voiceAgent(), VoiceAgent::Claude);
    EXPECT_TRUE(c->fastVoiceModel());
    EXPECT_EQ(c->customVoiceCommand(), QStringLiteral("my-agent --quick"));
    QSettings settings(QStringLiteral("Velmora"), QStringLiteral("Velmora"));
    EXPECT_EQ(settings.value(QStringLiteral("voiceAgent")).toString(), QStringLiteral("eliza"));

    c->setVoiceAgent(VoiceAgent::Grok);
    c->setFastVoiceModel(false);
    settings.sync();
    EXPECT_EQ(settings.value(QStringLiteral("voiceAgent")).toString(), QStringLiteral("grok"));
    auto again = start();
    EXPECT_FALSE(again->fastVoiceModel());
    EXPECT_EQ(again->voiceAgent(), VoiceAgent::Grok);
}

TEST_F(CompanionTest, FocusLengthChangesOnlyAnIdleTimer) {
    auto c = start();
    c->setFocusMinutes(0);
    EXPECT_EQ(c->state().timer(), FocusTimer(1));
    c->setFocusMinutes(500);
    EXPECT_EQ(c->state().timer(), FocusTimer(120));
    const auto revision = c->state().revision;
    c->applyOps({TaskOp::SetFocus{c->state().timer().started(clock, std::nullopt), clock}});
    c->setFocusMinutes(10);
    EXPECT_EQ(c->state().revision, revision + 1);
    EXPECT_EQ(c->state().timer().minutes, 120);
}

// ---- admission

TEST_F(CompanionTest, InvitationsFromUnknownDevicesWaitAsOneRequest) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    EXPECT_FALSE(c->handleInvitation(peer, std::nullopt, {}));
    EXPECT_FALSE(c->handleInvitation(peer, intro("", "No id"), {}));
    EXPECT_FALSE(c->handleInvitation(peer, std::string("garbage"), {}));
    EXPECT_TRUE(c->requests().empty());

    for (int i = 0; i < 3; ++i) {
        clock.seconds += 1;
        EXPECT_FALSE(c->handleInvitation(peer, intro("ipad", "Desk " + std::to_string(i)),
                                         QByteArray(32, 'a')));
    }
    ASSERT_EQ(c->requests().size(), 1u);
    EXPECT_EQ(c->requests()[0].name, "Desk 2");
    EXPECT_EQ(c->requests()[0].lastSeen, clock);
    EXPECT_FALSE(exists("devices.json"));
}

TEST_F(CompanionTest, RequestsExpireThirtySecondsAfterTheLastInvitation) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    c->handleInvitation(peer, intro("old", "Old"), {});
    clock.seconds += 10;
    c->handleInvitation(peer, intro("fresh", "Fresh"), {});
    clock.seconds += 25;  // "old" asked 35 s ago, "fresh" 25 s ago
    c->expireRequests();
    ASSERT_EQ(c->requests().size(), 1u);
    EXPECT_EQ(c->requests()[0].id, "fresh");
}

TEST_F(CompanionTest, AllowDenyAndTheirEffectOnLaterInvitations) {
    auto c = start();
    const Peer peer = Peer::create(QString());
    const QByteArray cert(32, '\x11');
    c->handleInvitation(peer, intro("ipad", "Desk"), cert);
    c->handleInvitation(peer, intro("phone", "Phone"), {});
    const Date asked = clock;
    clock.seconds += 5;

    c->allowRequest(QStringLiteral("ipad"));
    c->denyRequest(QStringLiteral("phone"));
    c->allowRequest(QStringLiteral("nobody"));
    EXPECT_TRUE(c->requests().empty());
    ASSERT_EQ(c->knownDevices().size(), 2u);
    EXPECT_EQ(c->knownDevices()[0],
              (KnownDevice{"ipad", "Desk", true, asked, cert.toHex().toStdString()}));
    EXPECT_FALSE(c->knownDevices()[1].allowed);
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->size(), 2u);

    EXPECT_TRUE(c->handleInvitation(peer, intro("ipad", "Desk renamed"), cert));
    EXPECT_TRUE(c->isAdmitted(peer));
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->at(0).name, "Desk renamed");

    const Peer other = Peer::create(QString());
    EXPECT_FALSE(
        c->handleInvitation(other, intro("phone", "Phone"), {}));  // denied: refused silently
    EXPECT_TRUE(c->requests().empty());
    EXPECT_FALSE(c->isAdmitted(other));
}

TEST_F(CompanionTest, AnAllowedDeviceIsPinnedToItsCertificate) {
    auto c = start();
    const QByteArray cert(32, '\x11');
    c->handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), cert);
    c->allowRequest(QStringLiteral("ipad"));

    // Someone else claiming the identifier: refused, and no request is listed.
    const Peer impostor = Peer::create(QString());
    EXPECT_FALSE(c->handleInvitation(impostor, intro("ipad", "Desk"), QByteArray(32, '\x22')));
    EXPECT_TRUE(c->requests().empty());
    EXPECT_FALSE(c->isAdmitted(impostor));
    EXPECT_EQ(c->knownDevices()[0].name, "Desk");
    EXPECT_TRUE(c->handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), cert));
}

TEST_F(CompanionTest, DevicesFromOlderFilesTakeTheFirstCertificateTheyArriveWith) {
    write("devices.json",
          R"([{"id":"ipad","name":"Desk","allowed":true,"lastSeen":"2025-03-04T05:06:07Z"}])");
    auto c = start();
    const QByteArray first(32, '\x33');
    EXPECT_TRUE(c->handleInvitation(Peer::create(QString()), intro("ipad", "Desk"), first));
    EXPECT_EQ(c->knownDevices()[0].fingerprint, first.toHex().toStdString());
    EXPECT_EQ(decodeKnownDevices(read("devices.json"))->at(0).fingerprint,
              first.toHex().toStdString());
    EXPECT_FALSE(c->handleInvitation(Peer::create(QString()), intro("ipad", "Desk"),
                                     QByteArray(32, '\x44')));
}

TEST_F(CompanionTest, AcceptedPeersStayMappedUntilTheyConnect) {
    auto c = start();
    c->handleInvitation(Peer::create(QString()), intro("a", "A"), {});
    c->handleInvitation(Peer::create(QString()), intro("b", "B"), {});
    c->allowRequest(QStringLiteral("a"));
    c->allowRequest(QStringLiteral("b"));
    const Peer a1 = Peer::create(QString()), a2 = Peer::create(QString()),
               b = Peer::create(QString());
    ASSERT_TRUE(c->handleInvitation(a1, intro("a", "A"), {}));
    ASSERT_TRUE(c->handleInvitation(b, intro("b", "B"), {}));
    // A report listing only a1 arrives before b's session is connected: b keeps its mapping.
    c->handlePeersChanged({a1});
    EXPECT_TRUE(c->isAdmitted(b));
    c->handlePeersChanged({a1, b});
    EXPECT_EQ(c->connectedIDs(), (QSet<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // The same device on two peers counts once.
    ASSERT_TRUE(c->handleInvitation(a2, intro("a", "A"), {}));
    c->handlePeersChanged({a1, b, a2});
    EXPECT_EQ(c->connectedIDs().size(), 2);
    EXPECT_EQ(c->connectedDeviceNames(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    clock.seconds += 60;
    c->handlePeersChanged({b});
    EXPECT_EQ(c->connectedIDs(), (QSet<QString>{QStringLiteral("b")}));
    EXPECT_EQ(c->knownDevices()[0].lastSeen, clock);  // "a" just left
    // An accepted peer that never connects is dropped once its session could no longer connect.
    const Peer late = Peer::create(QString());
    ASSERT_TRUE(c->handleInvitation(late, intro("a", "A"), {}));
    clock.seconds += 31;
    c->handlePeersChanged({b});
    EXPECT_FALSE(c->isAdmitted(late));
}

// ---- sync over the real link

TEST_F(CompanionTest, DevicesGetThePictureOnceAndEveryChangeOnce) {
    auto c = start();
    const WallpaperImage picture{kB, 1, 1, {9, 9, 9}, true};
    c->storeWallpaper(picture);
    EXPECT_EQ(read("wallpaper.json"), picture.toJson().dump());
    auto one = admittedDevice(*c, QStringLiteral("one"));
    auto two = admittedDevice(*c, QStringLiteral("two"));
    EXPECT_EQ(c->connectedDeviceNames(),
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
    EXPECT_EQ(c->state().revision, 1);
    EXPECT_EQ(c->state().mode, DeckMode::Tasks);

    // Devices cannot set the picture or replace the state.
    two->link->send(WireMessage{WireMessage::Wallpaper{std::nullopt}});
    two->link->send(WireMessage{WireMessage::Snapshot{DeckState()}});
    two->link->send(WireMessage{WireMessage::Hello{"two", "Desk two", 0}});
    ASSERT_TRUE(waitUntil([&] { return snapshots(*two) == 3; }));
    EXPECT_EQ(c->wallpaper(), picture);
    EXPECT_EQ(c->state().revision, 1);

    // The fill switch keeps the id and still reaches every device that had the picture.
    WallpaperImage fit = picture;
    fit.fill = false;
    c->storeWallpaper(fit);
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

    c->disconnectDevice(QStringLiteral("one"));
    ASSERT_TRUE(waitUntil([&] { return !c->connectedIDs().contains(QStringLiteral("one")); }));
    EXPECT_FALSE(c->knownDevices()[0].allowed);
    EXPECT_EQ(c->knownDevices()[0].lastSeen, clock);
    // It keeps inviting and keeps being refused, without a request.
    const auto endings = one->endings.size();
    ASSERT_TRUE(waitUntil([&] { return one->endings.size() > endings + 1; }));
    EXPECT_TRUE(c->requests().empty());

    c->forgetDevice(QStringLiteral("two"));
    ASSERT_TRUE(waitUntil([&] { return c->connectedIDs().isEmpty(); }));
    ASSERT_EQ(c->knownDevices().size(), 1u);
    // Its next invitation is a new request.
    ASSERT_TRUE(waitUntil([&] { return c->requests().size() == 1; }));
    EXPECT_EQ(c->requests()[0].id, "two");
    // Messages from peers that are no longer admitted change nothing.
    c->reconnectDevice(QStringLiteral("one"));
    ASSERT_TRUE(waitUntil([&] { return c->connectedIDs().contains(QStringLiteral("one")); }));
}

}  // namespace
}  // namespace velmora
