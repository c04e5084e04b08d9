// Hostile clients against the real host link on 127.0.0.1, each attack bounded in count and
// time. The host runs in a child process (so its memory is its own) with the link's default
// limits, or with them lifted (--unbounded, close to the link before they existed: 32 MiB
// invitations, no caps on connections or queues, accept never resumed in practice). While
// each attack runs, a real device invites the host and the time to its acceptance is taken.
//
//   link_abuse [--unbounded] [pending|idle|reader ...]   (all three without names)
//
// Prints one line per attack: the host's resident memory at its peak and at the end, and how
// long the real device waited.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kit/link/testing/link_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool unbounded = false;

WireMessage snapshotOf(std::int64_t revision, int tasks) {
    std::vector<DeckTask> list;
    for (int i = 0; i < tasks; ++i)
        list.emplace_back(Uuid::random(), "Task " + std::to_string(i) + std::string(60, 't'), false,
                          Date{1797403578.0 + i});
    DeckState state;
    state.revision = revision;
    state.setTasks(std::move(list));
    return WireMessage{WireMessage::Snapshot{state}};
}

// The host process: production limits (or none), a snapshot to every connected device every
// 10 ms when `snapshots` is set. Prints its port and serves until killed.
[[noreturn]] void runHost(bool snapshots, rlim_t openFiles) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min(openFiles, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
    testing::ensureApplication();
    testing::TestHost host([](PeerLinkOptions& o) {
        o.inviteDeadline = 30s;
        o.silenceLimit = 30s;
        if (unbounded) {
            o.maxInvitationBytes = kMaxFramePayloadBytes;
            o.maxUnadmitted = 1 << 30;
            o.maxUnadmittedPerAddress = 1 << 30;
            o.maxUnadmittedBytes = qint64(1) << 40;
            o.maxConnections = 1 << 30;
            o.acceptRetryDelay = std::chrono::hours(1);
            o.socketWriteThreshold = qint64(1) << 40;
            o.maxUnsentBytes = qint64(1) << 40;
            o.sendStallLimit = std::chrono::hours(1);
        }
    });
    QElapsedTimer clock;
    clock.start();
    host.link->onPeersChanged = [&](const QList<Peer>& peers) {
        std::fprintf(stderr, "host: %lld devices connected at %.1f s\n", qlonglong(peers.size()),
                     double(clock.elapsed()) / 1000);
    };
    const quint16 port = host.link->port();
    std::printf("%u\n", unsigned(port));
    std::fflush(stdout);
    QTimer sender;
    std::int64_t revision = 0;
    // About 150 kB per snapshot: some 15 MB/s to each device.
    const WireMessage base = snapshotOf(0, 1000);
    QObject::connect(&sender, &QTimer::timeout, [&] {
        WireMessage m = base;
        std::get<WireMessage::Snapshot>(m.payload).state.revision = ++revision;
        host.link->send(m);
    });
    if (snapshots)
        sender.start(10);
    QCoreApplication::exec();
    std::_Exit(0);
}

// The host in a process of its own (this program again, with --serve), so that its memory
// and CPU time are its own.
struct Host {
    QProcess process;
    pid_t pid = -1;
    quint16 port = 0;
    Host(bool snapshots, rlim_t openFiles) {
        QStringList args{QStringLiteral("--serve"), QString::number(snapshots ? 1 : 0),
                         QString::number(openFiles)};
        if (unbounded)
            args.append(QStringLiteral("--unbounded"));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(), args);
        if (!process.waitForReadyRead(60000))
            std::abort();
        port = quint16(process.readLine().trimmed().toUInt());
        pid = pid_t(process.processId());
    }
    ~Host() {
        process.kill();
        process.waitForFinished();
    }
    long kB(const char* field) const {
        QFile f(QStringLiteral("/proc/%1/status").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.startsWith(field))
                return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ')[0].toLong();
        return -1;
    }
    double cpuSeconds() const {
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const QList<QByteArray> fields = f.readAll().split(')').value(1).trimmed().split(' ');
        return double(fields.value(11).toLong() + fields.value(12).toLong()) /
               double(::sysconf(_SC_CLK_TCK));
    }
};

// Runs the event loop for `ms`.
void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// A real device invites; milliseconds until accepted, or -1 after 10 s.
qint64 realDeviceWait(quint16 port) {
    QTemporaryDir dir;
    auto options = testing::localOptions(dir.path());
    options.silenceLimit = 30s;
    PeerLink device(PeerLink::Role::Device, QStringLiteral("real"), options);
    device.setIntro(DeviceIntro{"real", "Real Desk"});
    device.setFixedHost(QStringLiteral("127.0.0.1"), port);
    QElapsedTimer t;
    t.start();
    device.start();
    while (device.connectedPeers().isEmpty() && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return device.connectedPeers().isEmpty() ? -1 : t.elapsed();
}

void report(const char* attack, const Host& host, long peakKB, qint64 waited,
            const std::string& extra) {
    std::printf("%-8s %-9s host rss peak %6ld kB, end %6ld kB; real device %s%s\n", attack,
                unbounded ? "unbounded" : "limits", std::max(peakKB, host.kB("VmHWM:")),
                host.kB("VmRSS:"),
                waited < 0 ? "NOT answered in 10 s"
                           : ("answered in " + std::to_string(waited) + " ms").c_str(),
                extra.c_str());
    std::fflush(stdout);
}

// 50 connections each sending all but one byte of a 32 MiB invitation (for 10 s at most), then
// 50 more sending all but one byte of the largest invitation the limits allow.
void pendingInvitations() {
    Host host(false, 1024);
    std::vector<std::unique_ptr<testing::RawDevice>> clients;
    for (int i = 0; i < 50; ++i) {
        clients.push_back(std::make_unique<testing::RawDevice>());
        clients.back()->connectTo(host.port);
    }
    const QByteArray chunk(256 * 1024, 'x');
    std::vector<qint64> sent(clients.size(), -5);
    QElapsedTimer t;
    t.start();
    bool more = true;
    while (more && t.elapsed() < 10000) {
        more = false;
        for (size_t i = 0; i < clients.size(); ++i) {
            QSslSocket& s = clients[i]->socket();
            if (s.state() != QAbstractSocket::ConnectedState ||
                sent[i] >= kMaxFramePayloadBytes - 1)
                continue;
            more = true;
            if (s.bytesToWrite() + s.encryptedBytesToWrite() > 1 << 20)
                continue;
            if (sent[i] < 0) {
                QByteArray header(5, 0);
                header[0] = char(kMaxFramePayloadBytes >> 24);
                header[4] = char(FrameKind::Invite);
                s.write(header);
                sent[i] = 0;
            }
            const qint64 n = std::min<qint64>(chunk.size(), kMaxFramePayloadBytes - 1 - sent[i]);
            s.write(chunk.constData(), n);
            sent[i] += n;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    long peak = host.kB("VmHWM:");
    const qint64 waited = realDeviceWait(host.port);
    int open = 0;
    for (auto& c : clients)
        open += c->socket().state() == QAbstractSocket::ConnectedState;
    report("pending", host, peak, waited,
           "; 32 MiB invitations still open: " + std::to_string(open) + "/50");

    std::vector<std::unique_ptr<testing::RawDevice>> small;
    for (int i = 0; i < 50; ++i) {
        small.push_back(std::make_unique<testing::RawDevice>());
        if (small.back()->connectTo(host.port)) {
            QByteArray header(5, 0);
            header[2] = char((16 * 1024) >> 8);
            header[4] = char(FrameKind::Invite);
            small.back()->write(header + QByteArray(16 * 1024 - 1, 'x'));
        }
    }
    pump(2000);
    const qint64 waited2 = realDeviceWait(host.port);
    open = 0;
    for (auto& c : small)
        open += c->socket().state() == QAbstractSocket::ConnectedState;
    report("pending", host, peak, waited2,
           "; then 50 x 16 KiB-1: open " + std::to_string(open) + "/50");
}

// 1,063 idle TCP connections against a host whose open-file limit is 1,024.
void idleConnections() {
    Host host(false, 1024);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 1063; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, host.port);
    }
    const double cpu0 = host.cpuSeconds();
    pump(5000);
    const double cpu = host.cpuSeconds() - cpu0;
    int open = 0;
    for (auto& s : idle)
        open += s->state() == QAbstractSocket::ConnectedState;
    const qint64 waited = realDeviceWait(host.port);
    char extra[160];
    std::snprintf(extra, sizeof extra,
                  "; host cpu %.2f s in the 5 s after connecting; %d/1063 still connected", cpu,
                  open);
    report("idle", host, 0, waited, extra);
}

// An admitted device that stops reading while the host sends a snapshot every 10 ms; 60 s,
// past the 30 s stall limit.
void nonReadingDevice() {
    Host host(true, 1024);
    testing::RawDevice lagging;
    lagging.limitReading(4096);
    lagging.connectTo(host.port);
    lagging.invite({});
    QTimer pinger;  // it keeps talking, so it never falls silent
    QObject::connect(&pinger, &QTimer::timeout,
                     [&] { lagging.write(encodeFrame(FrameKind::Ping, {})); });
    pinger.start(1000);
    long peak = 0;
    long at10 = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        peak = std::max(peak, host.kB("VmRSS:"));
        if (at10 == 0 && t.elapsed() >= 10000)
            at10 = host.kB("VmRSS:");
    }
    const qint64 heldByDevice =
        lagging.socket().bytesAvailable() + lagging.socket().encryptedBytesAvailable();
    bool ended = lagging.socket().state() != QAbstractSocket::ConnectedState;
    if (!ended) {
        // Reading without a bound again for half a second: still open after it, the session was
        // kept.
        lagging.limitReading(0);
        (void)testing::waitUntil([] { return false; }, 500);
        ended = lagging.socket().state() != QAbstractSocket::ConnectedState;
    }
    const qint64 waited = realDeviceWait(host.port);
    report("reader", host, peak, waited,
           "; rss at 10 s " + std::to_string(at10) + " kB; lagging session " +
               (ended ? "ended" : "still open") + " after 60 s; the device holds " +
               std::to_string(heldByDevice) + " B unread");
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--serve") {
        velmora::unbounded = argc >= 5 && std::string(argv[4]) == "--unbounded";
        velmora::runHost(std::string(argv[2]) == "1", rlim_t(std::stoul(argv[3])));
    }
    std::vector<std::string> attacks;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--unbounded")
            velmora::unbounded = true;
        else
            attacks.push_back(a);
    }
    if (attacks.empty())
        attacks = {"pending", "idle", "reader"};
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;  // this side holds the attackers' descriptors
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::signal(SIGPIPE, SIG_IGN);
    velmora::testing::ensureApplication();
    for (const std::string& a : attacks) {
        if (a == "pending")
            velmora::pendingInvitations();
        else if (a == "idle")
            velmora::idleConnections();
        else if (a == "reader")
            velmora::nonReadingDevice();
        else {
            std::fprintf(stderr, "usage: link_abuse [--unbounded] [pending|idle|reader ...]\n");
            return 2;
        }
    }
    return 0;
}
