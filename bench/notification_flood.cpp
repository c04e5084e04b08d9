// The desktop notifications watch under a flood (bench/README.md, "Desktop notifications"):
// a private session bus with a notification server, the watch with one program allowed, and
// 10,000 Notify calls in 10 s from one connection (400 programs; one call in 100 with a 1 MB
// body). Reports the process's resident memory before, at its peak and after, what the watch
// remembered and dropped, and how long one allowed notification takes from its call to the
// board after the flood.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "companion/desktop/notification_watch.h"
#include "companion/desktop/testing/private_bus.h"

namespace {

// VmRSS or VmHWM of this process, in MB.
double memory(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field) + 1).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using namespace velmora;
    // The number of calls, 1,000 a second: 10,000 unless given.
    const int count = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000000) : 10000;
    testing::PrivateBus bus;
    if (!bus.isRunning()) {
        std::fprintf(stderr, "dbus-daemon did not start\n");
        return 77;
    }
    testing::RecordingNotificationService server(bus.connect(QStringLiteral("server")));
    // The server keeps nothing, so that what grows is the watch's (and the bus connections').
    QObject::connect(&server, &testing::RecordingNotificationService::notified, &server,
                     [&server] { server.notifications.clear(); });
    QTemporaryDir dir;
    NotificationWatchOptions options;
    options.settingsFile = dir.filePath(QStringLiteral("velmora.conf"));
    options.busAddress = bus.address();
    options.readDesktopDoNotDisturb = false;
    std::size_t posts = 0;
    bool mailSeen = false;
    options.post = [&](NoticeRequest request, const std::string&) {
        ++posts;
        mailSeen = mailSeen || request.notice.text == "After the flood";
    };
    NotificationWatch watch(options);
    (void)watch.allow("Mail", true);
    // "off" as the second argument: the same flood with the watch off, for the bus's own share.
    const bool watching = !(argc > 2 && std::string_view(argv[2]) == "off");
    (void)watch.setWatching(watching);
    if (watching && !QTest::qWaitFor([&] { return watch.monitoring(); }, 10000)) {
        std::fprintf(stderr, "the watch did not become a monitor: %s\n", watch.problem().c_str());
        return 1;
    }
    QDBusConnection client = bus.connect(QStringLiteral("flood"));
    const QString huge(1024 * 1024, QLatin1Char('z'));
    const auto notify = [&](const QString& appName, const QString& summary, const QString& body) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"),
            QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        call << appName << uint(0) << QString() << summary << body << QStringList() << QVariantMap()
             << -1;
        return client.asyncCall(call);
    };
    QCoreApplication::processEvents();
    const double before = memory("VmRSS:");
    QElapsedTimer clock;
    clock.start();
    std::vector<QDBusPendingCall> calls;
    calls.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        // 1,000 a second.
        while (clock.elapsed() < i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        calls.push_back(notify(QStringLiteral("app%1").arg(i % 400),
                               QStringLiteral("summary %1").arg(i),
                               i % 100 == 0 ? huge : QStringLiteral("body")));
    }
    const qint64 sent = clock.elapsed();
    (void)QTest::qWaitFor(
        [&] {
            return std::all_of(calls.begin(), calls.end(),
                               [](const QDBusPendingCall& call) { return call.isFinished(); });
        },
        60000);
    const auto refused = std::count_if(calls.begin(), calls.end(),
                                       [](const QDBusPendingCall& call) { return call.isError(); });
    calls.clear();
    QElapsedTimer latency;
    latency.start();
    (void)notify(QStringLiteral("Mail"), QStringLiteral("After the flood"), QStringLiteral(""));
    (void)QTest::qWaitFor([&] { return mailSeen || !watching; }, 10000);
    const double toBoard = double(latency.nsecsElapsed()) / 1e6;
    QTest::qWait(200);
    std::printf("flood: %d calls in %.1f s (%lld refused by the bus)\n", count, double(sent) / 1000,
                static_cast<long long>(refused));
    std::printf("posted %zu; programs remembered %zu (of 400 seen)\n", posts,
                watch.settings().programs.size());
    std::printf("allowed notification after the flood: %s in %.1f ms\n",
                !watching  ? "(the watch is off)"
                : mailSeen ? "on the board"
                           : "NOT SEEN",
                toBoard);
    std::printf("VmRSS before %.1f MB, after %.1f MB; VmHWM %.1f MB\n", before, memory("VmRSS:"),
                memory("VmHWM:"));
    return mailSeen || !watching ? 0 : 1;
}
