// Discovery against the real Avahi daemon. scripts/test.sh starts one confined to the loopback
// interface (scripts/test-services.sh) and says so with VELMORA_TEST_AVAHI=1; without it the
// test that needs the daemon skips itself with the reason, so no test ever relies on a daemon
// with another configuration.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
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

TEST(Discovery, AvahiResolvesTheHostAndTheDeviceRoleFindsIt) {
    if (qgetenv("VELMORA_TEST_AVAHI") != "1") {
        const QByteArray why = qgetenv("VELMORA_TEST_AVAHI_SKIP");
        GTEST_SKIP() << "no avahi-daemon confined to loopback: "
                     << (why.isEmpty() ? "run the tests through scripts/test.sh"
                                       : why.toStdString());
    }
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
    ASSERT_TRUE(waitUntil([&] { return !connected.isEmpty(); }, 60000));
    ASSERT_TRUE(waitUntil([&] { return !device.connectedPeers().isEmpty(); }));
    // Other hosts on loopback may be found too; ours announced its own name.
    bool sawOurs = false;
    for (const Peer& p : device.connectedPeers())
        sawOurs |= p.displayName() == name;
    EXPECT_TRUE(sawOurs);
}

// Runs in a child process (see below) where the system bus address leads nowhere.
[[noreturn]] void serveWithoutDaemon() {
    QTemporaryDir dir;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS",
            "unix:path=" + QFile::encodeName(dir.filePath(QStringLiteral("no-bus"))));
    auto options = testing::localOptions(dir.path());
    options.advertise = true;
    TestHost host(options, false);
    TestDevice device(*host.link, QStringLiteral("by-address"));
    device.link->start();
    const bool served = waitUntil([&] { return !host.link->connectedPeers().isEmpty(); });
    std::fflush(nullptr);
    std::_Exit(served && host.link->isRunning() ? 0 : 1);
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
                "Velmora: advertising failed: ");
}

}  // namespace
}  // namespace velmora
