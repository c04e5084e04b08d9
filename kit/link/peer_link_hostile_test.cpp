// The host link against hostile clients on 127.0.0.1: oversized invitations, floods of
// connections that never get admitted, devices that stop reading, and certificates of the
// wrong kind. The clients are made with the link's own TLS code (RawDevice). Limits are lowered
// through PeerLinkOptions so that each attack is small; nothing here depends on timing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "kit/link/peer_link.h"
#include "kit/link/testing/link_testing.h"
#include "kit/wire/wire_coding.h"

namespace velmora {
namespace {

using testing::RawDevice;
using testing::TestDevice;
using testing::TestHost;
using testing::waitUntil;

WireMessage scrolled(std::string t) {
    return WireMessage{WireMessage::Message{std::move(t), 2.5}};
}

QByteArray header(std::uint32_t length, FrameKind kind) {
    QByteArray h;
    h.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8));
    h.append(char(length)).append(char(kind));
    return h;
}

// An invitation context of exactly `size` bytes that still reads as a DeviceIntro.
QByteArray introOfSize(qsizetype size) {
    QByteArray intro = R"({"deviceID":"big","name":"")";
    intro.insert(intro.size() - 2, QByteArray(size - intro.size(), 'x'));
    return intro;
}

std::unique_ptr<TestHost> hostWith(const std::function<void(PeerLinkOptions&)>& adjust) {
    return std::make_unique<TestHost>(adjust);
}

int stillOpen(const std::vector<std::unique_ptr<RawDevice>>& clients) {
    int open = 0;
    for (const auto& c : clients)
        open += c->socket().state() == QAbstractSocket::ConnectedState;
    return open;
}

struct InvitationSize {
    const char* name;
    qsizetype contextBytes;
    bool answered;
};

// Before admission a frame may hold an invitation and no more; once admitted, a session takes
// frames up to the protocol's 32 MiB again.
TEST(PeerLinkHostile, InvitationsAreLimitedInSizeButAdmittedSessionsAreNot) {
    auto host = hostWith([](PeerLinkOptions& o) { o.maxInvitationBytes = 1024; });
    QList<std::optional<std::string>> asked;
    host->link->shouldAccept = [&](const Peer&, const std::optional<std::string>& c,
                                   const QByteArray&) {
        asked.append(c);
        return true;
    };
    const InvitationSize cases[] = {
        {"at the limit", 1024, true},
        {"one byte over", 1025, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        RawDevice raw;
        ASSERT_TRUE(raw.connectTo(host->link->port()));
        const auto answer = raw.invite(introOfSize(c.contextBytes));
        EXPECT_EQ(answer == FrameKind::Accept, c.answered);
        EXPECT_EQ(asked.size(), c.answered ? 1 : 0);
        if (!c.answered) {
            EXPECT_TRUE(raw.waitClosed());
            continue;
        }
        EXPECT_EQ(asked[0], introOfSize(c.contextBytes).toStdString());
        // A message of 2 MiB after admission arrives whole.
        const WireMessage big{WireMessage::Hello{"big", std::string(2 << 20, 'n'), 1}};
        raw.write(encodeFrame(FrameKind::Data, *WireCoding::encode(big)));
        ASSERT_TRUE(waitUntil([&] { return !host->received.isEmpty(); }));
        EXPECT_EQ(host->received.back().first, big);
    }
}

// A device's header is judged before its payload: announcing a 32 MiB invitation ends the
// connection at once, before a byte of it is buffered.
TEST(PeerLinkHostile, AnnouncingAHugeInvitationClosesTheConnection) {
    TestHost host;
    RawDevice raw;
    ASSERT_TRUE(raw.connectTo(host.link->port()));
    raw.write(header(kMaxFramePayloadBytes, FrameKind::Invite) + QByteArray(1000, 'x'));
    EXPECT_TRUE(raw.waitClosed());
}

// Many connections from one address, each holding all but one byte of an invitation: the
// oldest give way to newcomers, so a real device from the same address is still admitted.
TEST(PeerLinkHostile, AFloodOfPendingInvitationsDoesNotKeepARealDeviceOut) {
    auto host = hostWith([](PeerLinkOptions& o) {
        o.maxInvitationBytes = 2048;
        o.maxUnadmittedPerAddress = 4;
        o.inviteDeadline = std::chrono::minutes(10);  // only the limits may close them
    });
    QList<std::optional<std::string>> asked;
    host->link->shouldAccept = [&](const Peer&, const std::optional<std::string>& c,
                                   const QByteArray&) {
        asked.append(c);
        return true;
    };
    std::vector<std::unique_ptr<RawDevice>> attackers;
    for (int i = 0; i < 10; ++i) {
        attackers.push_back(std::make_unique<RawDevice>());
        RawDevice& a = *attackers.back();
        ASSERT_TRUE(a.connectTo(host->link->port()));
        a.write(header(2048, FrameKind::Invite) + QByteArray(2047, 'x'));
    }
    // Only the newest four of one address are held.
    ASSERT_TRUE(waitUntil([&] { return stillOpen(attackers) == 4; }));
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(attackers[size_t(i)]->socket().state(), QAbstractSocket::ConnectedState) << i;

    TestDevice device(*host->link, QStringLiteral("real"));
    device.link->start();
    ASSERT_TRUE(waitUntil([&] { return device.connected(); }));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(DeviceIntro::decode(asked[0]), (DeviceIntro{"real", "Desk real"}));
    // The device took the place of the oldest attacker.
    ASSERT_TRUE(waitUntil([&] { return stillOpen(attackers) == 3; }));
    EXPECT_EQ(attackers[6]->socket().state(), QAbstractSocket::UnconnectedState);
}

// The total count of unadmitted connections holds across addresses too (all are 127.0.0.1
// here, so the per-address count is set out of the way).
TEST(PeerLinkHostile, TheOldestUnadmittedConnectionGivesWayAtTheTotalLimit) {
    auto host = hostWith([](PeerLinkOptions& o) {
        o.maxUnadmitted = 3;
        o.maxUnadmittedPerAddress = 100;
        o.inviteDeadline = std::chrono::minutes(10);
    });
    std::vector<std::unique_ptr<RawDevice>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<RawDevice>());
        ASSERT_TRUE(idle.back()->connectTo(host->link->port()));
    }
    ASSERT_TRUE(waitUntil([&] { return stillOpen(idle) == 3; }));
    EXPECT_TRUE(idle[0]->waitClosed());
    EXPECT_TRUE(idle[1]->waitClosed());
    // Admitted sessions do not count: a device is still let in, and stays.
    TestDevice device(*host->link, QStringLiteral("real"));
    device.link->start();
    ASSERT_TRUE(waitUntil([&] { return device.connected(); }));
    EXPECT_EQ(host->link->connectedPeers().size(), 1);
}

// What unadmitted connections hold together is capped; the one holding the most gives way,
// not the newest or the smallest.
TEST(PeerLinkHostile, UnadmittedConnectionsShareAByteBudgetAndTheLargestGivesWay) {
    auto host = hostWith([](PeerLinkOptions& o) {
        o.maxUnadmittedBytes = 3100;
        o.maxUnadmittedPerAddress = 100;
        o.inviteDeadline = std::chrono::minutes(10);
    });
    // Held: the 5-byte header and the payload so far (605, 705, 805, 905, 105: 3125 in all).
    const int sent[] = {600, 700, 800, 900, 100};
    std::vector<std::unique_ptr<RawDevice>> clients;
    for (int n : sent) {
        clients.push_back(std::make_unique<RawDevice>());
        ASSERT_TRUE(clients.back()->connectTo(host->link->port()));
        clients.back()->write(header(4000, FrameKind::Invite) + QByteArray(n, 'x'));
    }
    EXPECT_TRUE(clients[3]->waitClosed());
    // The others hold 2220 bytes together and stay; a real device still fits beside them.
    EXPECT_EQ(stillOpen(clients), 4);
    TestDevice device(*host->link, QStringLiteral("real"));
    device.link->start();
    ASSERT_TRUE(waitUntil([&] { return device.connected(); }));
    EXPECT_EQ(stillOpen(clients), 4);
}

// The connection limit counts every session holding a descriptor. Unadmitted connections give
// way to newcomers; admitted devices never do: once only they remain, newcomers are refused.
TEST(PeerLinkHostile, TheConnectionLimitSparesAdmittedDevices) {
    TestHost host([](PeerLinkOptions& o) {
        o.maxConnections = 2;
        o.inviteDeadline = std::chrono::minutes(10);
    });
    TestDevice a(*host.link, QStringLiteral("a"));
    a.link->start();
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 1; }));
    RawDevice first;
    ASSERT_TRUE(first.connectTo(host.link->port()));
    RawDevice second;
    ASSERT_TRUE(second.connectTo(host.link->port()));
    EXPECT_TRUE(first.waitClosed());
    TestDevice b(*host.link, QStringLiteral("b"));
    b.link->start();
    ASSERT_TRUE(waitUntil([&] { return host.link->connectedPeers().size() == 2; }));
    EXPECT_TRUE(second.waitClosed());
    RawDevice refused;
    refused.connectTo(host.link->port());
    EXPECT_TRUE(refused.waitClosed());
    EXPECT_TRUE(a.connected());
    EXPECT_TRUE(b.connected());
    EXPECT_TRUE(a.endings.isEmpty());
    EXPECT_TRUE(b.endings.isEmpty());
}

// Runs in a child process whose open-file limit is lowered under the host: connections wait in
// the listen queue while accept fails for want of descriptors. The listener logs that, keeps
// its port, and serves a device once descriptors are free again.
[[noreturn]] void acceptThroughDescriptorExhaustion() {
    static int acceptFailures = 0;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        if (text.startsWith(QStringLiteral("Velmora: accepting failed: ")))
            ++acceptFailures;
    });
    TestHost host([](PeerLinkOptions& o) {
        o.maxConnections = 100000;  // so that the descriptors run out first
        o.acceptRetryDelay = std::chrono::milliseconds(20);
        o.inviteDeadline = std::chrono::minutes(10);
    });
    const quint16 port = host.link->port();
    // Queued in the kernel: the event loop has not run, so the host has taken none yet.
    std::vector<std::unique_ptr<QTcpSocket>> queued;
    for (int i = 0; i < 12; ++i) {
        queued.push_back(std::make_unique<QTcpSocket>());
        queued.back()->connectToHost(QHostAddress::LocalHost, port);
        if (!queued.back()->waitForConnected(5000))
            std::_Exit(2);
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowestFree + 3);
    ::setrlimit(RLIMIT_NOFILE, &low);
    const bool failed = waitUntil([&] { return acceptFailures > 0; });
    const bool stillListening = host.link->port() == port;
    ::setrlimit(RLIMIT_NOFILE, &saved);
    queued.clear();
    TestDevice device(*host.link, QStringLiteral("after"));
    device.link->start();
    const bool served = waitUntil([&] { return device.connected(); });
    std::fprintf(stderr, "failed=%d listening=%d served=%d logged=%d\n", failed, stillListening,
                 served, acceptFailures);
    std::fflush(nullptr);
    std::_Exit(failed && stillListening && served ? 0 : 1);
}

TEST(PeerLinkHostileDeathTest, AcceptingResumesAfterTheDescriptorsRanOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(acceptThroughDescriptorExhaustion(), ::testing::ExitedWithCode(0), "");
}

WireMessage snapshot(std::int64_t revision, int tasks) {
    DeckState state;
    state.revision = revision;
    std::vector<DeckTask> list;
    for (int i = 0; i < tasks; ++i)
        list.emplace_back(Uuid::random(), std::string(80, 't'), false, Date{1700000000.0});
    state.setTasks(std::move(list));
    return WireMessage{WireMessage::Snapshot{state}};
}

// An admitted device whose reading is held back to a few KiB, so TCP pushes back on the host.
struct LaggingDevice {
    explicit LaggingDevice(const PeerLink& host) {
        raw.limitReading(4096);
        connected = raw.connectTo(host.port()) && raw.invite({}) == FrameKind::Accept;
    }
    RawDevice raw;
    bool connected = false;
};

// Lets the sockets move what they can, so that the kernel's buffers fill as they would.
void letSocketsRun() {
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Snapshots for a device that reads slowly: the host hands the socket only a little at a time
// and keeps one snapshot waiting, the newest; the device, once it reads, sees the revisions
// rise and ends with the last one, having skipped the ones that were stale before they left.
TEST(PeerLinkHostile, ANewerSnapshotReplacesAnUnsentOlderOne) {
    TestHost host([](PeerLinkOptions& o) {
        o.socketWriteThreshold = 64 * 1024;
        o.maxUnsentBytes = qint64(256) << 20;
        o.silenceLimit = std::chrono::minutes(10);
        o.sendStallLimit = std::chrono::minutes(10);
    });
    LaggingDevice device(*host.link);
    ASSERT_TRUE(device.connected);
    // About 12 MB in all: TCP holds a few MB for a receiver that does not read (its receive
    // buffer does not grow then), so most of these find an older one still queued.
    constexpr int kSnapshots = 80;
    for (int revision = 1; revision <= kSnapshots; ++revision) {
        ASSERT_TRUE(host.link->send(snapshot(revision, 1000)));
        letSocketsRun();
    }
    device.raw.limitReading(0);
    QList<std::int64_t> revisions;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Frame& f : device.raw.takeFrames()) {
                const auto m = WireCoding::decode(f.payload.toStdString());
                if (f.kind == FrameKind::Data && m && m->as<WireMessage::Snapshot>())
                    revisions.append(m->as<WireMessage::Snapshot>()->state.revision);
            }
            return !revisions.isEmpty() && revisions.back() == kSnapshots;
        },
        60000))
        << revisions.size() << " snapshots, the last "
        << (revisions.isEmpty() ? -1 : revisions.back()) << "; connected "
        << host.link->connectedPeers().size();
    EXPECT_LT(revisions.size(), kSnapshots);
    EXPECT_TRUE(std::is_sorted(revisions.begin(), revisions.end()));
    EXPECT_EQ(std::adjacent_find(revisions.begin(), revisions.end()), revisions.end());
}

// Messages that replace nothing pile up for a device that does not read, until the unsent
// bound ends its session; other devices are unaffected.
TEST(PeerLinkHostile, ADeviceThatDoesNotReadIsEndedAtTheUnsentBound) {
    TestHost host([](PeerLinkOptions& o) {
        o.maxUnsentBytes = 1 << 20;
        o.socketWriteThreshold = 64 * 1024;
        o.silenceLimit = std::chrono::minutes(10);
        o.sendStallLimit = std::chrono::minutes(10);
    });
    TestDevice reader(*host.link, QStringLiteral("reader"));
    reader.link->start();
    ASSERT_TRUE(waitUntil([&] { return reader.connected(); }));
    LaggingDevice lagging(*host.link);
    ASSERT_TRUE(lagging.connected);
    ASSERT_EQ(host.link->connectedPeers().size(), 2);
    const Peer laggingPeer = host.link->connectedPeers()[1];
    const WireMessage note{WireMessage::Message{std::string(100 * 1024, 'm'), 2}};
    int sent = 0;
    for (; sent < 1000 && host.link->connectedPeers().contains(laggingPeer); ++sent) {
        host.link->send(note, QList<Peer>{laggingPeer});
        letSocketsRun();
    }
    EXPECT_LT(sent, 1000);  // 100 MB would not have fitted anywhere
    EXPECT_FALSE(host.link->send(note, QList<Peer>{laggingPeer}));
    lagging.raw.limitReading(0);
    EXPECT_TRUE(lagging.raw.waitClosed());
    EXPECT_TRUE(host.link->send(scrolled("STILL HERE")));
    ASSERT_TRUE(waitUntil([&] { return !reader.received.isEmpty(); }));
    EXPECT_TRUE(reader.endings.isEmpty());
}

// A frame larger than the unsent bound (a snapshot may reach 32 MiB) on its way to a device
// that takes it in slowly: the pong to the device's ping and a message sent meanwhile queue
// behind it rather than ending the session, and the device then reads all three in order.
TEST(PeerLinkHostile, AFrameLargerThanTheUnsentBoundDoesNotEndItsReadersSession) {
    TestHost host([](PeerLinkOptions& o) {
        o.maxUnsentBytes = 1 << 20;
        o.silenceLimit = std::chrono::minutes(10);
        o.sendStallLimit = std::chrono::minutes(10);
    });
    LaggingDevice lagging(*host.link);
    ASSERT_TRUE(lagging.connected);
    const Peer peer = host.link->connectedPeers()[0];
    // 16 MB: more than TCP holds for a receiver that does not read, so most of it waits here.
    const std::string big(16 << 20, 'b');
    ASSERT_TRUE(host.link->send(WireMessage{WireMessage::Message{big, 2}}, QList<Peer>{peer}));
    letSocketsRun();
    lagging.raw.write(encodeFrame(FrameKind::Ping, QByteArray("p1")));
    QTest::qWait(1000);  // the host reads the ping and queues its pong
    ASSERT_TRUE(host.link->connectedPeers().contains(peer)) << "ended for the pong";
    EXPECT_TRUE(host.link->send(scrolled("AFTER"), QList<Peer>{peer}));
    lagging.raw.limitReading(0);
    QList<Frame> frames;
    EXPECT_TRUE(waitUntil(
        [&] {
            frames += lagging.raw.takeFrames();
            return frames.size() >= 3;
        },
        60000))
        << frames.size() << " frames";
    ASSERT_EQ(frames.size(), 3);
    const auto first = WireCoding::decode(frames[0].payload.toStdString());
    ASSERT_TRUE(first && first->as<WireMessage::Message>());
    EXPECT_EQ(first->as<WireMessage::Message>()->text.size(), big.size());
    EXPECT_EQ(frames[1].kind, FrameKind::Pong);
    EXPECT_EQ(frames[1].payload, QByteArray("p1"));
    const auto last = WireCoding::decode(frames[2].payload.toStdString());
    ASSERT_TRUE(last && last->as<WireMessage::Message>());
    EXPECT_EQ(last->as<WireMessage::Message>()->text, "AFTER");
    EXPECT_TRUE(host.link->connectedPeers().contains(peer));
}

// A device that keeps pinging (so it never falls silent) but reads nothing: once nothing of
// the backlog has moved for the stall limit, its session ends. An idle device that reads stays.
TEST(PeerLinkHostile, ADeviceThatPingsButNeverReadsIsEndedAfterTheStallLimit) {
    TestHost host([](PeerLinkOptions& o) {
        o.maxUnsentBytes = qint64(256) << 20;
        o.sendStallLimit = std::chrono::milliseconds(300);
        o.silenceLimit = std::chrono::minutes(1);
    });
    // Silence limits out of the way: sending 12 MB may hold the event loop a while here.
    QTemporaryDir readerDir;
    auto readerOptions = testing::localOptions(readerDir.path());
    readerOptions.silenceLimit = std::chrono::minutes(1);
    TestDevice reader(*host.link, QStringLiteral("reader"), readerOptions, false);
    reader.link->start();
    ASSERT_TRUE(waitUntil([&] { return reader.connected(); }));
    LaggingDevice lagging(*host.link);
    ASSERT_TRUE(lagging.connected);
    const Peer laggingPeer = host.link->connectedPeers()[1];
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout,
                     [&] { lagging.raw.write(encodeFrame(FrameKind::Ping, {})); });
    pinger.start(50);
    // 12 MB: more than TCP holds for a receiver that does not read.
    ASSERT_TRUE(host.link->send(WireMessage{WireMessage::Message{std::string(12 << 20, 'm'), 2}},
                                QList<Peer>{laggingPeer}));
    ASSERT_TRUE(waitUntil([&] { return !host.link->connectedPeers().contains(laggingPeer); }));
    pinger.stop();
    EXPECT_TRUE(host.link->connectedPeers().size() == 1 && reader.connected());
    EXPECT_TRUE(reader.endings.isEmpty());
}

// Peers present EC P-256 certificates; a client with an RSA key or another curve completes
// the TLS handshake (nothing is checked against an authority) and is then refused unasked.
TEST(PeerLinkHostile, RefusesCertificatesWithKeysOtherThanP256) {
    TestHost host;
    int asked = 0;
    host.link->shouldAccept = [&](const Peer&, const auto&, const auto&) { return ++asked, true; };
    for (const char* kind : {"RSA", "P-384"}) {
        SCOPED_TRACE(kind);
        RawDevice raw(testing::foreignIdentity(kind));
        raw.connectTo(host.link->port());
        EXPECT_NE(raw.invite(R"({"deviceID":"r","name":"r"})"), FrameKind::Accept);
        EXPECT_TRUE(raw.waitClosed());
    }
    EXPECT_EQ(asked, 0);
    // A P-256 client is let in, so the refusals above were about the key.
    RawDevice good;
    ASSERT_TRUE(good.connectTo(host.link->port()));
    EXPECT_EQ(good.invite(R"({"deviceID":"g","name":"g"})"), FrameKind::Accept);
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace velmora
