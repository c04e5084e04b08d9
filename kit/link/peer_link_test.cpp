#include "kit/link/peer_link.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <unordered_map>

#include "kit/link/testing/link_testing.h"
#include "kit/link/tls_identity.h"
#include "kit/link/verification_code.h"
#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

using testing::RawDevice;
using testing::TestDevice;
using testing::TestHost;
using testing::waitUntil;

WireMessage text(std::string t) {
    return WireMessage{WireMessage::Message{std::move(t), 2.5}};
}
WireMessage hello(std::string id) {
    return WireMessage{WireMessage::Hello{id, "Desk", 7}};
}

std::string textOf(const WireMessage& m) {
    const auto* msg = m.as<WireMessage::Message>();
    return msg ? msg->text : std::string("<other>");
}

TEST(PeerLink, PeerHandlesHaveIdentitySemantics) {
    const Peer a = Peer::create(QStringLiteral("same"));
    const Peer b = Peer::create(QStringLiteral("same"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a, Peer(a));
    std::unordered_map<Peer, int> byPeer{{a, 1}, {b, 2}};
    QHash<Peer, int> qt{{a, 1}, {b, 2}};
    EXPECT_EQ(byPeer.at(a), 1);
    EXPECT_EQ(qt.value(b), 2);
    EXPECT_TRUE(Peer().isNull());
}

struct NameCase {
    const char* name;
    QString requested;
    QString expected;
};

TEST(PeerLink, CutsDisplayNamesToSixtyCharactersAndSixtyThreeBytes) {
    const QString e = QStringLiteral("\u00e9");          // 2 bytes
    const QString euro = QStringLiteral("\u20ac");       // 3 bytes
    const QString accented = QStringLiteral("e\u0301");  // 1 character, 3 bytes
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // 18
    const QString pile = QStringLiteral("a") + QString(40, QChar(0x0301));  // 1 character, 81 B
    const NameCase cases[] = {
        {"70 ASCII characters keep the first 60", QString(70, QLatin1Char('x')),
         QString(60, QLatin1Char('x'))},
        {"empty becomes Velmora", QString(), QStringLiteral("Velmora")},
        {"short names are kept", QStringLiteral("Kitchen Mac"), QStringLiteral("Kitchen Mac")},
        {"21 three-byte characters fit exactly", euro.repeated(21), euro.repeated(21)},
        {"the 22nd three-byte character is dropped", euro.repeated(22), euro.repeated(21)},
        {"60 two-byte characters shrink to 31", e.repeated(60), e.repeated(31)},
        {"a combining accent stays with its letter", accented.repeated(40), accented.repeated(21)},
        {"emoji sequences are never split", family.repeated(4), family.repeated(3)},
        {"60 characters of 64 bytes lose the last one", QString(58, QLatin1Char('a')) + euro + euro,
         QString(58, QLatin1Char('a')) + euro},
        {"one character over 63 bytes keeps whole code points", pile,
         QStringLiteral("a") + QString(31, QChar(0x0301))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cut = PeerLink::displayNameFor(c.requested);
        EXPECT_EQ(cut, c.expected);
        EXPECT_LE(cut.toUtf8().size(), 63);
    }
    PeerLink link(PeerLink::Role::Host, QString(70, QLatin1Char('x')));
    EXPECT_EQ(link.displayName(), QString(60, QLatin1Char('x')));
}

// The main path: invitation with its context and the device's certificate fingerprint,
// acceptance, then messages both ways with the right sender.
TEST(PeerLink, AcceptsAnInvitationAndCarriesMessagesBothWays) {
    TestHost host;
    ASSERT_NE(host.link->port(), 0);
    struct Asked {
        Peer peer;
        std::optional<std::string> context;
        QByteArray fingerprint;
    };
    QList<Asked> asked;
    host.link->shouldAccept = [&](const Peer& p, const std::optional<std::string>& c,
                                  const QByteArray& f) {
        asked.append({p, c, f});
        return true;
    };
    QList<QList<Peer>> reports;
    host.link->onPeersChanged = [&](const QList<Peer>& peers) { reports.append(peers); };
    QList<Peer> hostConnected;
    host.link->onPeerConnected = [&](const Peer& p) { hostConnected.append(p); };

    TestDevice device(*host.link, QStringLiteral("dev-1"));
    Peer deviceSawHost;
    device.link->onPeerConnected = [&](const Peer& p) { deviceSawHost = p; };
    device.link->start();
    ASSERT_TRUE(waitUntil([&] { return device.connected() && !hostConnected.isEmpty(); }));

    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(DeviceIntro::decode(asked[0].context), (DeviceIntro{"dev-1", "Desk dev-1"}));
    EXPECT_EQ(readInviteCode(asked[0].context), (InviteCode{kCodeExchangeVersion, {}}));
    EXPECT_EQ(asked[0].fingerprint.size(), 32);
    EXPECT_EQ(asked[0].fingerprint, device.link->certificateFingerprint());
    EXPECT_EQ(hostConnected, QList<Peer>{asked[0].peer});
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], QList<Peer>{asked[0].peer});
    EXPECT_EQ(host.link->connectedPeers(), QList<Peer>{asked[0].peer});
    EXPECT_EQ(deviceSawHost.displayName(), QStringLiteral("Test Host"));

    EXPECT_TRUE(device.link->send(hello("dev-1")));
    ASSERT_TRUE(waitUntil([&] { return !host.received.isEmpty(); }));
    EXPECT_EQ(host.received[0].first, hello("dev-1"));
    EXPECT_EQ(host.received[0].second, asked[0].peer);

    EXPECT_TRUE(host.link->send(text("HELLO")));
    ASSERT_TRUE(waitUntil([&] { return !device.received.isEmpty(); }));
    EXPECT_EQ(device.received[0], text("HELLO"));
}

// Back-pressure: what a held peer sends waits outside the host (in the kernel, then in the
// device) while the host goes on serving; released, it all arrives, in order.
TEST(PeerLink, AHeldPeerIsNotReadUntilReleased) {
    TestHost host;
    TestDevice device(*host.link, QStringLiteral("dev-1"));
    device.link->start();
    ASSERT_TRUE(
        waitUntil([&] { return device.connected() && !host.link->connectedPeers().isEmpty(); }));
    const Peer peer = host.link->connectedPeers().front();

    host.link->holdReceiving(peer);
    constexpr int kMessages = 50;
    for (int i = 0; i < kMessages; ++i)
        EXPECT_TRUE(device.link->send(text(std::to_string(i))));
    // The host still serves: what it sends reaches the device, and after that round trip the
    // device's messages have long been written.
    EXPECT_TRUE(host.link->send(text("still here")));
    ASSERT_TRUE(waitUntil([&] { return !device.received.isEmpty(); }));
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(host.received.isEmpty());

    host.link->releaseReceiving(peer);
    ASSERT_TRUE(waitUntil([&] { return host.received.size() == kMessages; }));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(textOf(host.received[i].first), std::to_string(i));
    // Holding a peer that is not (or no longer) connected does nothing.
    host.link->holdReceiving(Peer::create(QString()));
    host.link->releaseReceiving(Peer::create(QString()));
}

// Decoding in the background, as a display does: a burst of states with notes between them,
// held back and then let in, arrives with every note in order and the newest state last among
// the states, and an owner slow with each message still leaves the event loop its turns.
TEST(PeerLink, DecodingInTheBackgroundKeepsTheOrderAndEndsOnTheNewestState) {
    TestHost host;
    QTemporaryDir deviceDir;
    PeerLinkOptions options = testing::localOptions(deviceDir.path());
    options.decodeInBackground = true;
    TestDevice device(*host.link, QStringLiteral("dev-1"), options, false);
    // Each note costs the owner a millisecond; a zero timer set at the first note runs between
    // two deliveries, not after the last.
    int notes = 0;
    int notesBeforeTimer = -1;
    device.link->onMessage = [&](const WireMessage& m, const Peer&) {
        device.received.append(m);
        if (!m.as<WireMessage::Message>())
            return;
        if (notes++ == 0)
            QTimer::singleShot(0, [&] { notesBeforeTimer = notes; });
        QElapsedTimer spent;
        spent.start();
        while (spent.elapsed() < 1) {
        }
    };
    device.link->start();
    ASSERT_TRUE(
        waitUntil([&] { return device.connected() && !host.link->connectedPeers().isEmpty(); }));
    device.link->holdReceiving(device.link->connectedPeers().front());

    constexpr int kStates = 2000;
    std::vector<std::string> sentNotes;
    for (int i = 1; i <= kStates; ++i) {
        EXPECT_TRUE(host.link->send(WireMessage{WireMessage::Snapshot{
            DeckState(i, {}, std::nullopt, Date{0}, DeckMode::Clock, Date{0})}}));
        if (i % 20 == 0) {
            sentNotes.push_back(std::to_string(i));
            EXPECT_TRUE(host.link->send(text(sentNotes.back())));
        }
    }
    device.link->releaseReceiving(device.link->connectedPeers().front());
    ASSERT_TRUE(waitUntil([&] { return notes == static_cast<int>(sentNotes.size()); }, 60000));

    std::vector<std::string> gotNotes;
    std::int64_t lastRevision = 0;
    for (const WireMessage& m : device.received) {
        if (const auto* snapshot = m.as<WireMessage::Snapshot>()) {
            EXPECT_GT(snapshot->state.revision, lastRevision);
            lastRevision = snapshot->state.revision;
        } else {
            gotNotes.push_back(textOf(m));
        }
    }
    EXPECT_EQ(gotNotes, sentNotes);
    EXPECT_EQ(lastRevision, kStates);  // sent just before the last note
    ASSERT_TRUE(waitUntil([&] { return notesBeforeTimer >= 0; }));
    EXPECT_LT(notesBeforeTimer, notes);
}

// A refused device gets no session and keeps inviting with the same context; each invitation
// is asked afresh.
TEST(PeerLink, DeclinedInvitationLeavesNoSessionAndIsAskedAgain) {
    TestHost host;
    QList<std::optional<std::string>> contexts;
    host.link->shouldAccept = [&](const Peer&, const std::optional<std::string>& c,
                                  const QByteArray&) {
        contexts.append(c);
        return false;
    };
    int reports = 0;
    host.link->onPeersChanged = [&](const QList<Peer>&) { ++reports; };
    TestDevice device(*host.link, QStringLiteral("dev-1"));
    device.link->start();
    ASSERT_TRUE(waitUntil([&] { return contexts.size() >= 3; }));
    EXPECT_EQ(contexts[0], contexts[2]);
    EXPECT_EQ(device.endings.front(), PeerLink::Ending::Declined);
    EXPECT_TRUE(host.link->connectedPeers().isEmpty());
    EXPECT_FALSE(device.connected());
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(host.link->send(text("NOBODY")));
}

std::span<const std::uint8_t> bytesOf(const QByteArray& b) {
    return {reinterpret_cast<const std::uint8_t*>(b.constData()),
            static_cast<std::size_t>(b.size())};
}

QByteArray commitmentOf(const QByteArray& host, const QByteArray& device, const QByteArray& nonce) {
    const auto c = codeCommitment(bytesOf(host), bytesOf(device), bytesOf(nonce));
    return c ? QByteArray(reinterpret_cast<const char*>(c->data()), qsizetype(c->size()))
             : QByteArray();
}

QByteArray randomNonce() {
    QByteArray b(static_cast<qsizetype>(kCodeNonceBytes), Qt::Uninitialized);
    QRandomGenerator::global()->generate(b.begin(), b.end());
    return b;
}

// What the device's link reported of each decline.
struct Declines {
    explicit Declines(PeerLink& link) {
        link.onDeclined = [this](const Peer& host, const HostDecline& d) {
            all.append(d);
            hosts.append(host.displayName());
        };
    }
    QList<HostDecline> all;
    QStringList hosts;
};

// The code exchange over real TLS, a host playing by the rules: it commits first, takes the
// device's value from the next invitation and only then reveals its own. The device shows the
// code both sides compute, naming the host and its address.
TEST(PeerLink, TheCodeExchangeRunsOverSuccessiveInvitations) {
    TestHost host;
    const QByteArray hostNonce = randomNonce();
    QList<InviteCode> seen;
    QByteArray deviceNonce;
    host.link->shouldAccept = [&](const Peer&, const std::optional<std::string>& c,
                                  const QByteArray& device) {
        const InviteCode code = readInviteCode(c);
        seen.append(code);
        const QByteArray commitment =
            commitmentOf(host.link->certificateFingerprint(), device, hostNonce);
        if (seen.size() > 1 && !code.deviceNonce.isEmpty()) {
            deviceNonce = code.deviceNonce;
            return InvitationAnswer::declined(DeclineReason::Waiting, commitment, hostNonce);
        }
        return InvitationAnswer::declined(DeclineReason::Waiting, commitment);
    };
    TestDevice device(*host.link, QStringLiteral("dev-1"));
    Declines declines(*device.link);
    device.link->start();
    ASSERT_TRUE(waitUntil(
        [&] { return !declines.all.isEmpty() && !declines.all.back().verificationCode.empty(); }));
    ASSERT_GE(seen.size(), 2);
    EXPECT_EQ(seen[0], (InviteCode{kCodeExchangeVersion, {}}));
    EXPECT_EQ(seen[1].deviceNonce, deviceNonce);
    EXPECT_EQ(declines.all.front().verificationCode, "") << "nothing before the reveal";
    const std::string expected = exchangeVerificationCode(
        bytesOf(host.link->certificateFingerprint()),
        bytesOf(device.link->certificateFingerprint()), bytesOf(hostNonce), bytesOf(deviceNonce));
    EXPECT_EQ(declines.all.back().verificationCode, expected);
    EXPECT_EQ(declines.all.back().reason, DeclineReason::Waiting);
    EXPECT_EQ(declines.all.back().address, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(declines.hosts.back(), QStringLiteral("127.0.0.1:%1").arg(host.link->port()));
    // Asked again, the device keeps its value and so the code.
    const qsizetype before = declines.all.size();
    ASSERT_TRUE(waitUntil([&] { return declines.all.size() >= before + 2; }));
    EXPECT_EQ(seen.back().deviceNonce, deviceNonce);
    EXPECT_EQ(declines.all.back().verificationCode, expected);
}

// A stranger posing as a host, trying to make the display show a code of its choosing: having
// seen the device's value it reveals another than it committed to (one guess per invitation), or
// it commits anew each time to try a fresh value. No code ever shows, and the device hands out
// only as many values as its budget allows.
TEST(PeerLink, AHostCannotChooseTheCodeTheDeviceShows) {
    TestHost host;
    const QByteArray committedTo = randomNonce();
    QSet<QByteArray> nonces;
    bool recommit = false;
    host.link->shouldAccept = [&](const Peer&, const std::optional<std::string>& c,
                                  const QByteArray& device) {
        const InviteCode code = readInviteCode(c);
        if (!code.deviceNonce.isEmpty())
            nonces.insert(code.deviceNonce);
        if (recommit)
            return InvitationAnswer::declined(DeclineReason::Waiting,
                                              randomNonce() + randomNonce());
        return InvitationAnswer::declined(
            DeclineReason::Waiting,
            commitmentOf(host.link->certificateFingerprint(), device, committedTo), randomNonce());
    };
    PeerLinkOptions options = testing::localOptions(QString());
    options.codeNonceBurst = 3;
    options.codeNonceRefill = std::chrono::hours(1);
    TestDevice device(*host.link, QStringLiteral("dev-1"), options, false);
    Declines declines(*device.link);
    device.link->start();
    ASSERT_TRUE(waitUntil([&] { return declines.all.size() >= 12; }));
    for (const HostDecline& d : declines.all)
        ASSERT_EQ(d.verificationCode, "");
    EXPECT_EQ(nonces.size(), 1) << "one commitment, one value";

    recommit = true;
    const qsizetype before = declines.all.size();
    ASSERT_TRUE(waitUntil([&] { return declines.all.size() >= before + 12; }));
    for (const HostDecline& d : declines.all)
        ASSERT_EQ(d.verificationCode, "");
    EXPECT_EQ(nonces.size(), 3) << "the burst, and no more within the hour";
}

// Unset shouldAccept accepts; send reaches all, one, or (for a peer that is gone) nobody;
// disconnect closes one session and reports the rest.
TEST(PeerLink, TwoDevicesSendToAllToOneAndDisconnect) {
    TestHost host;
    QList<QList<Peer>> reports;
    host.link->onPeersChanged = [&](const QList<Peer>& peers) { reports.append(peers); };
    TestDevice a(*host.link, QStringLiteral("a"));
    TestDevice b(*host.link, QStringLiteral("b"));
    a.link->start();
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 1; }));
    b.link->start();
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 2; }));
    const Peer peerA = host.link->connectedPeers()[0];
    const Peer peerB = host.link->connectedPeers()[1];

    EXPECT_TRUE(host.link->send(text("ALL")));
    EXPECT_TRUE(host.link->send(text("ONLY A"), QList<Peer>{peerA}));
    EXPECT_FALSE(host.link->send(text("NO ONE"), QList<Peer>{Peer::create({})}));
    // Order holds within a session, so once B has this, B would have had "ONLY A" already.
    EXPECT_TRUE(host.link->send(text("LAST")));
    ASSERT_TRUE(waitUntil([&] { return a.received.size() == 3 && b.received.size() == 2; }));
    EXPECT_EQ(textOf(a.received[0]), "ALL");
    EXPECT_EQ(textOf(a.received[1]), "ONLY A");
    EXPECT_EQ(textOf(b.received[0]), "ALL");
    EXPECT_EQ(textOf(b.received[1]), "LAST");

    reports.clear();
    host.link->disconnect(peerA);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0], QList<Peer>{peerB});
    EXPECT_EQ(host.link->connectedPeers(), QList<Peer>{peerB});
    ASSERT_TRUE(waitUntil([&] { return !a.endings.isEmpty(); }));
    EXPECT_EQ(a.endings.front(), PeerLink::Ending::Lost);
    EXPECT_FALSE(host.link->send(text("GONE"), QList<Peer>{peerA}));
    // The disconnected device invites again and gets a new handle.
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 2; }));
    EXPECT_FALSE(host.link->connectedPeers().contains(peerA));
}

// The unused-session lifetime: a TCP connection that never invites, be it silent or speaking
// plaintext, is closed and never reaches shouldAccept.
TEST(PeerLink, ClosesConnectionsThatNeverInviteOrSpeakPlaintext) {
    TestHost host;
    int asked = 0;
    host.link->shouldAccept = [&](const Peer&, const auto&, const auto&) { return ++asked, true; };
    QTcpSocket silent;
    QTcpSocket plaintext;
    silent.connectToHost(QHostAddress::LocalHost, host.link->port());
    plaintext.connectToHost(QHostAddress::LocalHost, host.link->port());
    ASSERT_TRUE(plaintext.waitForConnected(5000));
    plaintext.write(encodeFrame(FrameKind::Invite, R"({"deviceID":"p","name":"p"})"));
    ASSERT_TRUE(waitUntil([&] {
        return silent.state() == QAbstractSocket::UnconnectedState &&
               plaintext.state() == QAbstractSocket::UnconnectedState;
    }));
    EXPECT_EQ(asked, 0);
}

// A host that takes the TCP connection but never answers: the device gives up at its
// invitation time-out and tries again after the re-invitation delay.
TEST(PeerLink, DeviceGivesUpOnAnUnansweredInvitationAndTriesAgain) {
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&mute, &QTcpServer::newConnection, [&] {
        while (mute.hasPendingConnections()) {
            mute.nextPendingConnection();  // kept open, never read, closed with the server
            ++connections;
        }
    });
    QTemporaryDir dir;
    auto options = testing::localOptions(dir.path());
    options.inviteTimeout = std::chrono::milliseconds(200);
    PeerLink device(PeerLink::Role::Device, QStringLiteral("d"), options);
    device.setIntro(DeviceIntro{"d", "D"});
    device.setFixedHost(QStringLiteral("127.0.0.1"), mute.serverPort());
    QList<PeerLink::Ending> endings;
    device.onSessionEnded = [&](const Peer&, PeerLink::Ending e, const QString&) {
        endings.append(e);
    };
    device.start();
    ASSERT_TRUE(waitUntil([&] { return endings.size() >= 2 && connections >= 2; }));
    EXPECT_EQ(endings[0], PeerLink::Ending::TimedOut);
    EXPECT_EQ(endings[1], PeerLink::Ending::TimedOut);
    EXPECT_TRUE(device.connectedPeers().isEmpty());
}

struct TlsRefusal {
    const char* name;
    bool certificate;
    QSsl::SslProtocol protocol;
};

TEST(PeerLink, RefusesClientsWithoutCertificateOrTls13) {
    TestHost host;
    int asked = 0;
    host.link->shouldAccept = [&](const Peer&, const auto&, const auto&) { return ++asked, true; };
    const TlsRefusal cases[] = {
        {"no client certificate", false, QSsl::TlsV1_3},
        {"TLS 1.2", true, QSsl::TlsV1_2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice raw(c.certificate, c.protocol);
        raw.connectTo(host.link->port());
        EXPECT_NE(raw.invite(R"({"deviceID":"r","name":"r"})"), FrameKind::Accept);
        EXPECT_TRUE(raw.waitClosed());
    }
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(host.link->connectedPeers().isEmpty());
}

struct FrameFault {
    const char* name;
    QByteArray bytes;
};

// A broken frame ends that session only; a well-framed message that does not decode is dropped
// and the session goes on.
TEST(PeerLink, BadFramesCloseOnlyTheirSessionAndUndecodableDataIsDropped) {
    TestHost host;
    TestDevice good(*host.link, QStringLiteral("good"));
    good.link->start();
    ASSERT_TRUE(waitUntil([&] { return good.connected(); }));

    const FrameFault faults[] = {
        {"over 32 MiB", QByteArray("\x02\x00\x00\x01\x04", 5)},
        {"unknown kind", QByteArray("\x00\x00\x00\x00\x09", 5)},
        {"a second invitation", encodeFrame(FrameKind::Invite, "{}")},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        RawDevice raw;
        ASSERT_TRUE(raw.connectTo(host.link->port()));
        ASSERT_EQ(raw.invite({}), FrameKind::Accept);
        ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 2; }));
        raw.write(encodeFrame(FrameKind::Data, "not json"));
        raw.write(encodeFrame(FrameKind::Data, R"({"v":2,"msg":{"hello":{}}})"));
        raw.write(encodeFrame(FrameKind::Data, *WireCoding::encode(hello("raw"))));
        ASSERT_TRUE(waitUntil([&] { return !host.received.isEmpty(); }));
        EXPECT_EQ(host.received.size(), 1);
        EXPECT_EQ(host.received[0].first, hello("raw"));
        host.received.clear();

        raw.write(f.bytes);
        EXPECT_TRUE(raw.waitClosed());
        ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 1; }));
        good.received.clear();
        EXPECT_TRUE(host.link->send(text("STILL HERE")));
        ASSERT_TRUE(waitUntil([&] { return !good.received.isEmpty(); }));
    }
}

// Liveness: a peer that neither sends nor answers pings is dropped; a real device idle for as
// long stays, because the links ping each other.
TEST(PeerLink, DropsSilentPeersButKeepsIdleOnes) {
    auto options = testing::localOptions({});
    options.silenceLimit = std::chrono::milliseconds(300);
    QTemporaryDir dir;
    options.identityDirectory = dir.path();
    TestHost host(options, false);
    auto deviceOptions = options;
    deviceOptions.identityDirectory.clear();  // an identity in memory
    TestDevice idle(*host.link, QStringLiteral("idle"), deviceOptions, false);
    idle.link->start();
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 1; }));
    const Peer idlePeer = host.link->connectedPeers()[0];

    RawDevice mute;
    ASSERT_TRUE(mute.connectTo(host.link->port()));
    ASSERT_EQ(mute.invite({}), FrameKind::Accept);
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 2; }));
    // The mute client reads nothing and answers no ping.
    ASSERT_TRUE(mute.waitClosed());
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 1; }));
    EXPECT_EQ(host.link->connectedPeers(), QList<Peer>{idlePeer});
    EXPECT_TRUE(idle.endings.isEmpty());
}

TEST(PeerLink, HostKeepsItsIdentityInTheConfigFolderOnly) {
    QTemporaryDir home;
    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    auto options = testing::localOptions({});
    {
        PeerLink link(PeerLink::Role::Host, QStringLiteral("Host"), options);
        EXPECT_FALSE(QDir(home.filePath(QStringLiteral("config"))).exists());
        link.start();
        link.start();
        EXPECT_NE(link.port(), 0);
        auto stored =
            TlsIdentity::loadOrCreate(home.filePath(QStringLiteral("config/velmora")), {});
        ASSERT_TRUE(stored);
        EXPECT_EQ(certificateFingerprint(stored->certificate), link.certificateFingerprint());
    }
    EXPECT_FALSE(QDir(home.filePath(QStringLiteral("data"))).exists());
    qputenv("XDG_CONFIG_HOME", savedConfig);
    qputenv("XDG_DATA_HOME", savedData);
}

}  // namespace
}  // namespace velmora
