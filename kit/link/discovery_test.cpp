// Discovery against the real Avahi daemon. scripts/test.sh starts one confined to the loopback
// interface (scripts/test-services.sh) and says so with VELMORA_TEST_AVAHI=1; without it the
// test that needs the daemon skips itself with the reason, so no test ever relies on a daemon
// with another configuration.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdlib>

#include "kit/link/dns_sd.h"
#include "kit/link/testing/link_testing.h"

namespace velmora {
namespace {

using testing::TestDevice;
using testing::TestHost;
using testing::waitUntil;

// One resolved line of `avahi-browse -rpt`: =;IFACE;PROTO;NAME;TYPE;DOMAIN;HOST;ADDR;PORT;TXT
struct Resolved {
    QString interface, name, address, txt;
    quint16 port = 0;
};

QList<Resolved> browseWithAvahiBrowse() {
    QProcess p;
    p.start(
        QStringLiteral("avahi-browse"),
        {QStringLiteral("--resolve"), QStringLiteral("--parsable"), QStringLiteral("--terminate"),
         QStringLiteral("--no-db-lookup"), QString::fromLatin1(kServiceType)});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    QList<Resolved> out;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(';');
        if (f.size() < 10 || f[0] != "=")
            continue;
        out.append({QString::fromUtf8(f[1]), QString::fromUtf8(f[3]), QString::fromUtf8(f[7]),
                    QString::fromUtf8(f[9]), f[8].toUShort()});
    }
    return out;
}

#define SKIP_WITHOUT_TEST_AVAHI()                                                    \
    do {                                                                             \
        if (qgetenv("VELMORA_TEST_AVAHI") != "1") {                                  \
            const QByteArray why = qgetenv("VELMORA_TEST_AVAHI_SKIP");               \
            GTEST_SKIP() << "no avahi-daemon confined to loopback: "                 \
                         << (why.isEmpty() ? "run the tests through scripts/test.sh" \
                                           : why.toStdString());                     \
        }                                                                            \
    } while (false)

// Points this process's system bus at `path`, where nothing listens (yet). The D-Bus library
// reads the address once, so only in a child process.
void useSystemBusAt(const QString& path) {
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(path));
}

// The socket of the system bus the test command's daemon is on.
QString systemBusSocket() {
    const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const QByteArray prefix = "unix:path=";
    if (address.startsWith(prefix))
        return QFile::decodeName(address.mid(prefix.size()).split(',').front());
    return QStringLiteral("/run/dbus/system_bus_socket");
}

// A device that browses, and tries the host on this computer at `localPort`.
std::unique_ptr<PeerLink> browsingDevice(const QString& id, quint16 localPort) {
    auto options = testing::localOptions({});
    options.localHostPort = localPort;
    auto device = std::make_unique<PeerLink>(PeerLink::Role::Device, id, options);
    device->setIntro(DeviceIntro{id.toStdString(), id.toStdString()});
    return device;
}

TEST(Discovery, AvahiResolvesTheHostAndTheDeviceRoleFindsIt) {
    SKIP_WITHOUT_TEST_AVAHI();
    QTemporaryDir dir;
    auto options = testing::localOptions(dir.path());
    options.advertise = true;
    // Unique per run, without spaces, so avahi-browse prints it unescaped.
    const QString name = QStringLiteral("VelmoraTest-%1").arg(QCoreApplication::applicationPid());
    PeerLink host(PeerLink::Role::Host, name, options);
    QList<Peer> connected;
    host.onPeerConnected = [&](const Peer& p) { connected.append(p); };
    host.start();
    ASSERT_NE(host.port(), 0);

    Resolved found;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Resolved& r : browseWithAvahiBrowse()) {
                if (r.name == name)
                    found = r;
            }
            return !found.name.isEmpty();
        },
        60000));
    EXPECT_EQ(found.interface, QStringLiteral("lo"));
    EXPECT_EQ(found.address, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(found.port, host.port());
    EXPECT_EQ(found.txt, QStringLiteral("\"role=host\""));

    // The device role browses (no fixed host), resolves, and invites.
    auto deviceOptions = testing::localOptions({});
    PeerLink device(PeerLink::Role::Device, QStringLiteral("finder"), deviceOptions);
    device.setIntro(DeviceIntro{"finder", "Finder"});
    device.start();
    // Other hosts and devices on loopback (other tests) may be found too: this device's session
    // with ours is the one that counts, and ours announced its own name.
    const auto sawOurs = [&] {
        for (const Peer& p : device.connectedPeers())
            if (p.displayName() == name)
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(sawOurs, 60000));
    EXPECT_FALSE(connected.isEmpty());
}

// Runs in a child process (see below) where the system bus address leads nowhere. Both sides say
// why discovery fails; a device given the address, and one that browses in vain, both reach the
// host: the second at 127.0.0.1 on the port it was told is this computer's.
[[noreturn]] void serveWithoutDaemon() {
    QTemporaryDir dir;
    useSystemBusAt(dir.filePath(QStringLiteral("no-bus")));
    auto options = testing::localOptions(dir.path());
    options.advertise = true;
    options.discoveryRetryDelay = std::chrono::milliseconds(20);  // retried many times meanwhile
    TestHost host(options, false);
    QList<DiscoveryStatus> hostStatus;
    host.link->onDiscoveryChanged = [&](const DiscoveryStatus& s) { hostStatus.append(s); };
    TestDevice device(*host.link, QStringLiteral("by-address"));
    device.link->start();
    auto finder = browsingDevice(QStringLiteral("finder"), host.link->port());
    finder->start();
    const bool served = waitUntil([&] {
        return host.link->connectedPeers().size() == 2 && !finder->connectedPeers().isEmpty();
    });
    // Where nothing answers as a host (each connection is closed at once), the local host is
    // tried again and again, and none of that is news to the device's owner.
    QTcpServer nobody;
    nobody.listen(QHostAddress::LocalHost, 0);
    int tries = 0;
    QObject::connect(&nobody, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = nobody.nextPendingConnection()) {
            ++tries;
            s->abort();
            s->deleteLater();
        }
    });
    auto seeker = browsingDevice(QStringLiteral("seeker"), nobody.serverPort());
    int seekerEndings = 0;
    seeker->onSessionEnded = [&](const Peer&, PeerLink::Ending, const QString&) {
        ++seekerEndings;
    };
    seeker->start();
    const bool triedAgain = waitUntil([&] { return tries >= 3; });
    const DiscoveryStatus advertising = host.link->discovery();
    const DiscoveryStatus browsing = finder->discovery();
    int code = 0;
    if (!served || !host.link->isRunning())
        code = 1;
    else if (advertising.state != DiscoveryStatus::State::Failed || advertising.reason.isEmpty())
        code = 2;
    else if (browsing.state != DiscoveryStatus::State::Failed || browsing.reason.isEmpty())
        code = 3;
    else if (device.link->discovery().state != DiscoveryStatus::State::Off)
        code = 4;  // a device given its host does not browse
    else if (hostStatus.size() > 1)
        code = 5;  // failing again for the same reason is no news
    else if (!triedAgain || seekerEndings != 0)
        code = 6;
    std::fflush(nullptr);
    std::_Exit(code);
}

// Runs in a child process with no bus: a host told not to advertise never reaches for Avahi,
// so nothing about advertising is logged, and it serves devices that know its address.
[[noreturn]] void serveWithoutAdvertising() {
    QTemporaryDir dir;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("no-bus"))));
    static bool mentionedAdvertising = false;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        mentionedAdvertising |= text.contains(QStringLiteral("advertis"));
    });
    auto options = testing::localOptions(dir.path());
    options.advertise = false;
    TestHost host(options, false);
    TestDevice device(*host.link, QStringLiteral("by-address"));
    device.link->start();
    const bool served = waitUntil([&] { return !host.link->connectedPeers().isEmpty(); });
    std::_Exit(served && !mentionedAdvertising ? 0 : 1);
}

TEST(DiscoveryDeathTest, AHostThatDoesNotAdvertiseNeverReachesForAvahi) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveWithoutAdvertising(), ::testing::ExitedWithCode(0), "");
}

// No daemon: the failure is logged with the fixed text, and devices that know the address
// still connect. A child process, because the D-Bus library reads the bus address once.
TEST(DiscoveryDeathTest, WithoutADaemonLogsAndKeepsServingByAddress) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveWithoutDaemon(), ::testing::ExitedWithCode(0),
                "Velmora: advertising failed: .*Velmora: browsing failed: ");
}

// Runs in a child process whose system bus appears only after the host started: advertising
// fails, then resumes by itself, and a browsing device finds the host.
[[noreturn]] void advertiseOnceTheBusAppears() {
    QTemporaryDir dir;
    const QString bus = dir.filePath(QStringLiteral("bus"));
    const QString real = systemBusSocket();
    useSystemBusAt(bus);
    auto options = testing::localOptions(dir.path());
    options.advertise = true;
    options.discoveryRetryDelay = std::chrono::milliseconds(100);
    const QString name = QStringLiteral("VelmoraLate-%1").arg(QCoreApplication::applicationPid());
    PeerLink host(PeerLink::Role::Host, name, options);
    host.start();
    const bool failedFirst = host.discovery().state == DiscoveryStatus::State::Failed;
    const bool linked = QFile::link(real, bus);
    const bool published =
        waitUntil([&] { return host.discovery().state == DiscoveryStatus::State::Working; }, 60000);
    auto finder = browsingDevice(QStringLiteral("late-finder"), 0);
    finder->start();
    const bool found = waitUntil(
        [&] {
            for (const Peer& p : finder->connectedPeers())
                if (p.displayName() == name)
                    return true;
            return false;
        },
        60000);
    std::fflush(nullptr);
    std::_Exit(!failedFirst ? 1 : !linked ? 2 : !published ? 3 : !found ? 4 : 0);
}

TEST(DiscoveryDeathTest, AdvertisingResumesWhenTheDaemonCanBeReached) {
    SKIP_WITHOUT_TEST_AVAHI();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(advertiseOnceTheBusAppears(), ::testing::ExitedWithCode(0),
                "Velmora: advertising failed: .*Velmora: advertising resumed");
}

// A host on this computer that browsing finds too is reached twice (127.0.0.1 and its
// announcement); the device keeps one session, and the host sees the other end.
TEST(Discovery, AHostReachedTwoWaysKeepsOneSession) {
    SKIP_WITHOUT_TEST_AVAHI();
    QTemporaryDir dir;
    auto options = testing::localOptions(dir.path());
    options.advertise = true;
    const QString name = QStringLiteral("VelmoraTwice-%1").arg(QCoreApplication::applicationPid());
    PeerLink host(PeerLink::Role::Host, name, options);
    // Other tests' devices on loopback may find this host too: only this device's sessions count.
    const QString id = QStringLiteral("twice-%1").arg(QCoreApplication::applicationPid());
    QSet<Peer> ours;
    int accepted = 0;
    host.shouldAccept = [&](const Peer& peer, const std::optional<std::string>& context,
                            const QByteArray&) {
        if (context && context->find(id.toStdString()) != std::string::npos) {
            ours.insert(peer);
            ++accepted;
        }
        return InvitationAnswer{true};
    };
    host.start();
    ASSERT_TRUE(waitUntil([&] { return host.discovery().state == DiscoveryStatus::State::Working; },
                          60000));
    auto device = browsingDevice(id, host.port());
    device->start();
    const auto oursConnected = [&] {
        int n = 0;
        for (const Peer& p : host.connectedPeers())
            n += ours.contains(p);
        return n;
    };
    const auto sessionsWithHost = [&] {
        int n = 0;
        for (const Peer& p : device->connectedPeers())
            n += p.displayName() == name;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return accepted >= 2; }, 60000));
    EXPECT_TRUE(waitUntil([&] { return oursConnected() == 1; }));
    EXPECT_EQ(sessionsWithHost(), 1);
}

}  // namespace
}  // namespace velmora
